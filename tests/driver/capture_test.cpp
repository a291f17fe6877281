// DMA capture and the read path: starting and stopping the channel (bounded stops), raw reads
// of the capture ring, line reads, interleaved reads of whole groups, and writes.
#include "driver_fixture.h"

#include "k718_ioctl.h"

namespace k718test {
namespace {

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dm_.m().start_boards().ok());
    ext_ = dm_.ext();
    ASSERT_NE(ext_, nullptr);
  }
  void TearDown() override { EXPECT_EQ(dm_.finish(), "") << dm_.m().seed_note(); }
  void in_kernel(std::function<void()> body) {
    machine::Result r = dm_.kernel_call(std::move(body));
    ASSERT_TRUE(r.finished()) << r.report;
  }
  void in_app(std::function<void()> body) {
    machine::Result r = dm_.app(std::move(body));
    ASSERT_TRUE(r.finished()) << r.report;
  }

  DriverMachine dm_{machine_spec({board_spec(board::Mezzanine::None)})};
  PDEVICE_EXTENSION ext_ = nullptr;
};

TEST_F(CaptureTest, StopWithoutDmaReturnsAtOnce) {
  sim::Nanos took = 1;
  in_kernel([&] {
    ext_->capture_mode = CAPTURE_FOR_THREAD;  // as left by a start whose DMA did not run
    sim::Nanos t0 = dm_.now();
    stop_capture(ext_);
    took = dm_.now() - t0;
  });
  EXPECT_LT(took, kMillisecond);
  EXPECT_EQ(ext_->capture_mode, CAPTURE_IDLE);
}

TEST_F(CaptureTest, RawCaptureIsReadAsFramesAndStopEmptiesTheRing) {
  NTSTATUS started = -1, again = 0;
  in_kernel([&] {
    started = start_capture(ext_, CAPTURE_RAW);
    again = start_capture(ext_, CAPTURE_RAW);  // the channel is busy now
  });
  ASSERT_EQ(started, STATUS_SUCCESS);
  EXPECT_EQ(again, STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(ext_->dma_running);
  machine::Result r = dm_.m().run_until(
      [&] { return dm_.harness().stream_counters().dma_interrupts >= 2; }, 10 * kSecond);
  ASSERT_TRUE(r.finished()) << r.report;

  in_app([&] {
    Opened raw = open_board(0);
    ASSERT_TRUE(raw.ok());
    ReadResult got = read_board(raw, 4096);
    EXPECT_EQ(got.status, 0);
    ASSERT_EQ(got.returned, 4096u);
    for (int f = 0; f < 16; f++) {
      EXPECT_EQ(got.data[256 * f], FRAME_MARK) << f;
    }
    // Closing any handle ends a raw capture.
    close_board(raw);
  });
  EXPECT_FALSE(ext_->dma_running);
  EXPECT_EQ(ext_->capture_mode, CAPTURE_IDLE);
  EXPECT_EQ(ext_->capture_ring->in - ext_->capture_ring->out, 0u);
}

// A board that reads all ones proves nothing about its DMA: the stop is bounded, but the
// channel stays marked running until its abort is seen done, which the DPC brings about at
// the first block after the board answers again.
TEST_F(CaptureTest, StopOnABoardReadingAllOnesKeepsTheDmaUntilItsAbortIsSeen) {
  in_kernel([&] {
    KeWaitForSingleObject(&ext_->channel_mutex, Executive, KernelMode, FALSE, NULL);
    EXPECT_EQ(start_capture(ext_, CAPTURE_RAW), STATUS_SUCCESS);
    KeReleaseMutex(&ext_->channel_mutex, FALSE);
  });
  dm_.m().run_for(50 * kMillisecond);
  dm_.harness().set_gone(true);
  sim::Nanos took = 0;
  in_kernel([&] {
    sim::Nanos t0 = dm_.now();
    stop_capture(ext_);
    took = dm_.now() - t0;
  });
  EXPECT_LT(took, 2 * kSecond);
  EXPECT_EQ(ext_->capture_mode, CAPTURE_IDLE);
  EXPECT_TRUE(ext_->dma_running) << "no abort reached the board";
  dm_.harness().set_gone(false);
  dm_.m().run_for(100 * kMillisecond);
  EXPECT_FALSE(ext_->dma_running) << "aborted once the board answered";
  EXPECT_EQ(dm_.harness().bridge_register(DMACSR) & DMACSR0_DONE, DMACSR0_DONE);
  std::uint64_t written = dm_.harness().stream_counters().bytes_to_host;
  dm_.m().run_for(100 * kMillisecond);
  EXPECT_EQ(dm_.harness().stream_counters().bytes_to_host, written);
}

TEST_F(CaptureTest, StopThatNeverSeesItsInterruptIsBounded) {
  in_kernel([&] { ASSERT_EQ(start_capture(ext_, CAPTURE_RAW), STATUS_SUCCESS); });
  // The channel stalls and its interrupt is masked: neither the event nor the done bit helps
  // until the bound is reached.
  dm_.harness().stall_dma(true);
  sim::Nanos took = 0;
  in_kernel([&] {
    BRIDGE_REGISTER_CHANGE change{ext_, INTCSR, 0, INTCSR_DMA0_ENABLE};
    KeSynchronizeExecution(ext_->interrupt, modify_bridge_register, &change);
    sim::Nanos t0 = dm_.now();
    stop_capture(ext_);
    took = dm_.now() - t0;
    change.set_mask = INTCSR_DMA0_ENABLE;
    change.clear_mask = 0;
    KeSynchronizeExecution(ext_->interrupt, modify_bridge_register, &change);
  });
  EXPECT_LT(took, 3 * kSecond);
  EXPECT_EQ(ext_->capture_mode, CAPTURE_IDLE);
  dm_.harness().stall_dma(false);
}

TEST_F(CaptureTest, ReadRefusals) {
  // Line rings only serve reads while the capture thread runs; pretend it does.
  struct Case {
    const char* name;
    std::u16string channel;
    bool thread, synch;
    DEVICE_POWER_STATE power;
    std::uint32_t length;
    bool ok;
  };
  const Case cases[] = {
      {"zero length", line_in(0), true, false, PowerDeviceD0, 0, false},
      {"not in D0", line_in(0), true, false, PowerDeviceD3, 16, false},
      {"line channel", line_in(2), true, false, PowerDeviceD0, 16, true},
      {"output channel", line_out(2), true, false, PowerDeviceD0, 16, false},
      {"synch on line 5", line_in(5), true, true, PowerDeviceD0, 16, false},
      {"synch on line 0", line_in(0), true, true, PowerDeviceD0, 16, true},
      {"raw stream on any channel", line_out(1), false, false, PowerDeviceD0, 16, true},
  };
  for (const Case& c : cases) {
    in_app([&] {
      Opened h = open_board(0, c.channel);
      ASSERT_TRUE(h.ok()) << c.name;
      ext_->capture_thread_running = c.thread;
      ext_->synch_mode = c.synch;
      ext_->device_power_state = c.power;
      ReadResult r = read_board(h, c.length);
      ext_->capture_thread_running = FALSE;
      ext_->synch_mode = FALSE;
      ext_->device_power_state = PowerDeviceD0;
      EXPECT_EQ(r.status >= 0, c.ok) << c.name;
      EXPECT_EQ(r.returned, 0u) << c.name;  // every ring is empty
      close_board(h);
    });
  }
}

TEST_F(CaptureTest, InterleavedReadTakesOnlyWholeGroups) {
  // Lines 0 to 7 hold 20, 14, 30 ... bytes: the emptiest (line 1, 7 samples) bounds the read.
  const ULONG fills[8] = {20, 14, 30, 16, 18, 40, 22, 24};
  in_kernel([&] {
    for (int k = 0; k < 8; k++) {
      std::vector<std::uint8_t> bytes(fills[k]);
      for (ULONG b = 0; b < fills[k]; b++) bytes[b] = std::uint8_t(16 * k + b);
      ring_put(ext_->line_records[k].ring, bytes.data(), fills[k]);
    }
  });
  struct Step {
    std::uint32_t length;
    std::uint32_t returned;
  };
  // 100 bytes hold 6 groups; then one sample is left on line 1, so one group; then none.
  const Step steps[] = {{100, 96}, {100, 16}, {100, 0}};
  in_app([&] {
    Opened h = open_board(0, line_in(0));
    ASSERT_TRUE(h.ok());
    ext_->capture_thread_running = TRUE;
    ext_->synch_mode = TRUE;
    int group = 0;
    for (const Step& s : steps) {
      ReadResult r = read_board(h, s.length);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.returned, s.returned);
      for (std::uint32_t j = 0; j < s.returned / 16; j++, group++) {
        for (int k = 0; k < 8; k++) {
          EXPECT_EQ(r.data[16 * j + 2 * k], std::uint8_t(16 * k + 2 * group)) << group << "/" << k;
          EXPECT_EQ(r.data[16 * j + 2 * k + 1], std::uint8_t(16 * k + 2 * group + 1));
        }
      }
      for (std::uint32_t b = s.returned; b < s.length; b++) {
        EXPECT_EQ(r.data[b], 0xEE) << b;
      }
    }
    ext_->capture_thread_running = FALSE;
    ext_->synch_mode = FALSE;
    close_board(h);
  });
  // Every ring lost the same number of bytes.
  for (int k = 0; k < 8; k++) {
    PRING_BUFFER ring = ext_->line_records[k].ring;
    EXPECT_EQ(ring->in - ring->out, fills[k] - 14) << k;
  }
}

TEST_F(CaptureTest, WriteReportsTheWholeLengthAndChangesNothing) {
  in_app([&] {
    Opened h = open_board(0, line_out(0));
    ASSERT_TRUE(h.ok());
    std::vector<std::uint8_t> data(1000, 0x42);
    std::uint32_t written = 0;
    EXPECT_EQ(sim::kernel::Kernel::current()->user_write(h.handle, data.data(), 1000, &written), 0);
    EXPECT_EQ(written, 1000u);
    close_board(h);
  });
  EXPECT_EQ(ext_->capture_ring->in, 0u);
}

}  // namespace
}  // namespace k718test

namespace k718test {
namespace {

// The whole path on the board's own stream: a configuration channel starts the capture, the
// thread fills the started line's ring, and a read on the line channel takes the audio.
TEST(LineRead, AudioOfAStartedLineReachesItsChannel) {
  DriverMachine dm(machine_spec({board_spec(board::Mezzanine::K742)}));
  ASSERT_TRUE(dm.m().start_boards().ok());
  PDEVICE_EXTENSION ext = dm.ext();
  machine::Result r = dm.app([&] {
    Opened cfg = open_board(0, u"TALVEKA_CFG");
    Opened line = open_board(0, line_in(2));  // line 2 of unit 0
    ASSERT_TRUE(cfg.ok());
    ASSERT_TRUE(line.ok());
    ext->line_records[2].state = LINE_STARTED;
    sim::Engine& e = sim::kernel::Kernel::current()->engine();
    e.sleep_until(e.now() + 300 * kMillisecond);
    ULONG counted = ext->line_records[2].byte_counter;
    EXPECT_GT(counted, 0u);
    EXPECT_EQ(counted % FRAME_PAYLOAD, 0u);
    ReadResult got = read_board(line, 0x20000);
    EXPECT_EQ(got.status, 0);
    EXPECT_GE(got.returned, counted);
    EXPECT_EQ(got.returned % FRAME_PAYLOAD, 0u);
    EXPECT_EQ(ULONG(ext->line_records[3].byte_counter), 0u);  // a stopped line gets nothing
    close_board(line);
    close_board(cfg);
  });
  ASSERT_TRUE(r.finished()) << r.report;
  EXPECT_GT(dm.harness().stream_counters().line_bytes[2], 0u);
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

}  // namespace
}  // namespace k718test

namespace k718test {
namespace {

// A raw capture started or stopped from a line handle (the capture codes take any handle with a
// record) while configuration channels come and go: whatever the interleaving, once every
// handle is closed no DMA runs, and the driver's capture state says the same as the hardware.
class RawCaptureRace : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(RawCaptureRace, LineHandleStartsAndStopsBesideConfigurationOpensAndCloses) {
  machine::MachineSpec spec = machine_spec({board_spec(board::Mezzanine::None)});
  spec.engine.seed = GetParam();
  spec.engine.preemption = 0.3;
  DriverMachine dm(std::move(spec));
  ASSERT_TRUE(dm.m().start_boards().ok());
  PDEVICE_EXTENSION ext = dm.ext();
  machine::Process& app = dm.m().create_process("recorder");
  sim::Rng& rng = dm.m().engine().rng(sim::Stream::Test);
  bool line_done = false, config_done = false;
  sim::Thread* liner = dm.m().spawn(app, "line", [&] {
    sim::kernel::Kernel& k = *sim::kernel::Kernel::current();
    Opened line = open_board(0, line_in(0));
    ASSERT_TRUE(line.ok());
    for (int i = 0; i < 60; i++) {
      std::uint32_t command = rng.below(2) ? K718_CAPTURE_START : K718_CAPTURE_STOP;
      std::uint32_t n = 0;
      k.user_device_io_control(line.handle, IOCTL_MZRW_START_INPUT_DMA, &command, sizeof(command),
                               nullptr, 0, &n);
      sim::Engine& e = dm.m().engine();
      e.sleep_until(e.now() + sim::Nanos(rng.below(3 * kMillisecond)));
    }
    close_board(line);
    line_done = true;
  });
  sim::Thread* configurer = dm.m().spawn(app, "config", [&] {
    for (int i = 0; i < 40; i++) {
      Opened cfg = open_board(0, u"TALVEKA_CFG");
      sim::Engine& e = dm.m().engine();
      e.sleep_until(e.now() + sim::Nanos(rng.below(4 * kMillisecond)));
      close_board(cfg);
    }
    config_done = true;
  });
  machine::Result r =
      dm.m().run_until([&] { return liner->finished() && configurer->finished(); }, 600 * kSecond);
  ASSERT_TRUE(r.finished()) << r.report;
  ASSERT_TRUE(line_done && config_done) << dm.m().seed_note();
  EXPECT_EQ(ext->capture_mode, CAPTURE_IDLE) << dm.m().seed_note();
  EXPECT_FALSE(ext->dma_running) << dm.m().seed_note();
  EXPECT_EQ(ext->capture_thread, nullptr) << dm.m().seed_note();
  EXPECT_EQ(dm.harness().bridge_register(DMACSR) & DMACSR0_DONE, DMACSR0_DONE)
      << "channel 0 is idle with every handle closed; " << dm.m().seed_note();
  std::uint64_t before = dm.harness().stream_counters().bytes_to_host;
  dm.m().run_for(50 * kMillisecond);
  EXPECT_EQ(dm.harness().stream_counters().bytes_to_host, before)
      << "nothing writes into host memory; " << dm.m().seed_note();
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

// Seeds 6 and 13 left the channel running with the driver believing it idle.
INSTANTIATE_TEST_SUITE_P(Seeds, RawCaptureRace, ::testing::Range<std::uint64_t>(1, 17));

}  // namespace
}  // namespace k718test
