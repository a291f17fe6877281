// DMA channel 0 walking a descriptor chain in host memory, with its interrupt and its abort.
#include "rig.h"

namespace board_test {
namespace {

std::uint8_t capture_byte(Rig& rig, std::uint32_t offset) {
  return rig.host.memory[offset];
}

TEST(Dma, CircularChainFillsTheRingWithOneInterruptPer64Descriptors) {
  Rig rig;
  rig.boot();
  Capture capture(rig);
  capture.start();
  ASSERT_TRUE(capture.run_until_interrupts(80)) << rig.seed();
  // Every interrupt came after a further 64 descriptors (the service acknowledges it 3 µs
  // later, before the next 64 are done).
  for (std::size_t k = 0; k < capture.descriptors_at_interrupt.size(); ++k) {
    EXPECT_EQ(capture.descriptors_at_interrupt[k], 64 * (k + 1)) << "interrupt " << k;
  }
  auto c = rig.h->stream_counters();
  EXPECT_EQ(c.dma_interrupts, 80u);
  // The frames of one audio round are complete together: a few may follow the 80th block.
  EXPECT_GE(c.descriptors, 80u * 64);
  EXPECT_LT(c.descriptors, 80u * 64 + 8);
  EXPECT_EQ(c.bytes_to_host, c.descriptors * 256);
  // The ring wrapped: every 256 bytes of it start a frame.
  for (std::uint32_t i = 0; i < Capture::kDescriptors; ++i) {
    ASSERT_EQ(capture.ring()[256 * i], 0x55) << "descriptor " << i;
  }
  // The channel reports where it is; done stays clear while it runs.
  EXPECT_EQ(rig.r(DMACSR, 1) & 0x11, 0x01u);
  EXPECT_EQ(rig.r(DMADPR0) & ~0xFu, Capture::kChain + 16 * (c.descriptors % 4096));
  // Frames reached host memory in order, each after it was complete, within a few µs.
  auto stamps = rig.h->frame_stamps();
  ASSERT_EQ(stamps.size(), c.descriptors);
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    EXPECT_EQ(stamps[i].sequence, i);
    EXPECT_EQ(stamps[i].bus_address, Capture::kRing + 256 * (i % 4096));
    EXPECT_GE(stamps[i].written, stamps[i].produced);
    EXPECT_LE(stamps[i].written - stamps[i].produced, 10'000u);
  }
}

TEST(Dma, AbortEndsDoneWithOneInterrupt) {
  Rig rig;
  rig.boot();
  Capture capture(rig);
  capture.start();
  ASSERT_TRUE(capture.run_until_interrupts(2));
  rig.run_for(30'000'000);  // part way into the next block
  std::uint64_t before = rig.h->stream_counters().descriptors;
  EXPECT_EQ(before % 64 != 0, true);
  int interrupts = capture.interrupts;
  rig.w(DMACSR, rig.r(DMACSR) | 4);
  rig.run_for(1'000'000'000);
  EXPECT_EQ(capture.interrupts, interrupts + 1) << "the abort's done interrupt, once";
  EXPECT_EQ(rig.r(DMACSR, 1) & 0x10, 0x10u) << "done";
  EXPECT_EQ(rig.h->stream_counters().descriptors, before);
  // A new start begins again at the chain's first descriptor.
  std::size_t stamps = rig.h->frame_stamps().size();
  capture.start();
  ASSERT_TRUE(capture.run_until_interrupts(interrupts + 2));
  EXPECT_EQ(rig.h->frame_stamps()[stamps].bus_address, Capture::kRing);
}

TEST(Dma, ChainEndAndBlockMode) {
  Rig rig;
  rig.boot();
  // Three descriptors, the last one ends the chain.
  std::uint32_t chain = Capture::kChain;
  for (std::uint32_t i = 0; i < 3; ++i) {
    rig.host.put_word(chain + 16 * i, Capture::kRing + 0x1000 * i);
    rig.host.put_word(chain + 16 * i + 4, 0);
    rig.host.put_word(chain + 16 * i + 8, 512);
    rig.host.put_word(chain + 16 * i + 12, (chain + 16 * (i + 1)) | (i == 2 ? 0xB : 0x9));
  }
  rig.w(INTCSR, rig.r(INTCSR) | 0x100);
  rig.w(DMAMODE0, (1u << 17) | (1u << 10) | (1u << 9));
  rig.w(DMADPR0, chain | 1);
  rig.w(DMACSR, 1, 1);
  rig.w(DMACSR, 3, 1);
  rig.engine.run_until([&] { return rig.host.line; }, 1'000'000'000);
  EXPECT_TRUE(rig.host.line) << "done interrupt at the end of the chain";
  EXPECT_EQ(rig.r(DMACSR, 1) & 0x10, 0x10u);
  EXPECT_EQ(rig.h->stream_counters().bytes_to_host, 1536u);
  EXPECT_EQ(capture_byte(rig, 0x2000), 0x55);
  rig.w(DMACSR, 0x09, 1);
  EXPECT_FALSE(rig.host.line);
  // Block mode: one transfer of DMASIZ0 bytes to DMAPADR0.
  rig.w(DMAMODE0, (1u << 17) | (1u << 10));
  rig.w(0x84, Capture::kRing + 0x10000);
  rig.w(0x8C, 256);
  rig.w(DMADPR0, 0x8);
  rig.w(DMACSR, 3, 1);
  rig.engine.run_until([&] { return rig.host.line; }, 1'000'000'000);
  EXPECT_EQ(capture_byte(rig, 0x10000), 0x55);
  EXPECT_EQ(rig.h->stream_counters().bytes_to_host, 1792u);
}

TEST(Dma, BadAddressesStallsAndPowerStates) {
  Rig rig;
  rig.boot();
  Capture capture(rig);
  rig.host.put_word(Capture::kChain + 16 * 5, 0x00001000);  // descriptor 5 points outside memory
  capture.start();
  rig.run_for(1'000'000'000);
  auto c = rig.h->stream_counters();
  EXPECT_EQ(c.dma_faults, 1u);
  EXPECT_EQ(c.descriptors, 5u);
  EXPECT_EQ(rig.r(DMACSR, 1) & 0x10, 0x10u) << "the channel stopped";
  EXPECT_NE(rig.board->config_read(6, 2) & 0x2000, 0u) << "received master abort";

  Rig other;
  other.boot();
  Capture c2(other);
  c2.start();
  ASSERT_TRUE(c2.run_until_interrupts(1));
  other.h->stall_dma(true);
  std::uint64_t d = other.h->stream_counters().descriptors;
  other.run_for(2'000'000'000);
  EXPECT_EQ(other.h->stream_counters().descriptors, d) << "no progress while stalled";
  EXPECT_GT(other.h->stream_counters().frames_dropped, 0u) << "the FIFO overflowed";
  other.h->stall_dma(false);
  other.run_for(100'000'000);
  EXPECT_GT(other.h->stream_counters().descriptors, d);
  // In D3 the channel makes no progress; back in D0 it goes on.
  other.board->config_write(0x44, 4, 3);
  d = other.h->stream_counters().descriptors;
  other.run_for(1'000'000'000);
  EXPECT_EQ(other.h->stream_counters().descriptors, d);
  other.board->config_write(0x44, 4, 0);
  other.run_for(100'000'000);
  EXPECT_GT(other.h->stream_counters().descriptors, d);
}

}  // namespace
}  // namespace board_test

namespace board_test {
namespace {

// As a driver does around a system sleep: stop the capture, D3, D0, start it again.
TEST(Dma, ACaptureStoppedBeforeD3StartsAgainAfterD0) {
  Rig rig;
  rig.boot();
  Capture capture(rig);
  capture.start();
  ASSERT_TRUE(capture.run_until_interrupts(1));
  rig.w(DMACSR, rig.r(DMACSR) | 4);
  rig.run_for(1'000'000);
  ASSERT_EQ(rig.r(DMACSR, 1) & 0x10, 0x10u);
  rig.board->config_write(0x44, 4, 3);
  rig.run_for(1'000'000'000);
  rig.board->config_write(0x44, 4, 0);
  std::uint64_t before = rig.h->stream_counters().descriptors;
  capture.start();
  rig.run_for(200'000'000);
  EXPECT_GT(rig.h->stream_counters().descriptors, before + 100);
}

}  // namespace
}  // namespace board_test
