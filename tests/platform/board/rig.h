// A board on a small fake bus: host memory is a byte array at a fixed bus address, the
// interrupt line is recorded, and register accesses go straight to the board.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <optional>
#include <vector>

#include "board/board.h"
#include "board/factory.h"
#include "board/harness.h"
#include "engine/engine.h"

namespace board_test {

using board::Bytes;

class FakeHost : public board::HostBus {
 public:
  static constexpr std::uint32_t kBase = 0x10000000;
  explicit FakeHost(sim::Engine& engine, std::size_t size = 4 << 20)
      : engine_(engine), memory(size) {}
  sim::Engine& engine() override { return engine_; }
  bool dma_read(std::uint32_t address, void* destination, std::size_t length) override {
    if (!inside(address, length)) return false;
    std::memcpy(destination, memory.data() + (address - kBase), length);
    return true;
  }
  bool dma_write(std::uint32_t address, const void* source, std::size_t length) override {
    if (!inside(address, length)) return false;
    std::memcpy(memory.data() + (address - kBase), source, length);
    return true;
  }
  void set_interrupt(bool asserted) override {
    line = asserted;
    if (asserted) ++raised;
    if (on_interrupt) on_interrupt(asserted);
  }
  bool inside(std::uint32_t address, std::size_t length) const {
    return address >= kBase && address - kBase + length <= memory.size();
  }
  std::uint32_t word(std::uint32_t address) const {
    std::uint32_t v;
    std::memcpy(&v, memory.data() + (address - kBase), 4);
    return v;
  }
  void put_word(std::uint32_t address, std::uint32_t v) {
    std::memcpy(memory.data() + (address - kBase), &v, 4);
  }

  sim::Engine& engine_;
  std::vector<std::uint8_t> memory;
  bool line = false;
  int raised = 0;
  std::function<void(bool)> on_interrupt;
};

// Bridge offsets and bits as the bridge's data book names them (written here afresh).
constexpr std::uint32_t MBOX0 = 0x40, MBOX1 = 0x44, MBOX4 = 0x50, MBOX5 = 0x54, MBOX6 = 0x58,
                        MBOX7 = 0x5C, P2LDBELL = 0x60, L2PDBELL = 0x64, INTCSR = 0x68, CNTRL = 0x6C,
                        DMAMODE0 = 0x80, DMADPR0 = 0x90, DMAMODE1 = 0x94, DMACSR = 0xA8,
                        DMADAC0 = 0xB4, OPQIS = 0x30, OPQIM = 0x34;

class Rig {
 public:
  explicit Rig(board::BoardDescription description = {}, std::uint64_t seed = 7)
      : engine(config(seed)), host(engine) {
    board = board::Board::create(description, host);
    h = &board->harness();
  }
  ~Rig() {
    // Every failing test names the seed that replays it.
    if (::testing::Test::HasFailure()) std::cerr << seed() << "\n";
  }
  static sim::EngineConfig config(std::uint64_t seed) {
    sim::EngineConfig c;
    c.seed = seed;
    return c;
  }
  // Power on with decoding and bus mastering on, as the bus driver leaves it.
  void power_on() {
    board->power_on();
    board->config_write(0x04, 2, 0x0007);
  }
  // Power on and release the DSPs as a reset would; wait until they are up.
  void boot() {
    power_on();
    board->bar_write(2, 0, 1, 0x00);
    run_for(150'000'000);
  }
  void run_for(sim::Nanos t) { engine.run_for(t); }
  std::uint32_t r(std::uint32_t offset, unsigned width = 4) {
    return board->bar_read(0, offset, width);
  }
  void w(std::uint32_t offset, std::uint32_t value, unsigned width = 4) {
    board->bar_write(0, offset, width, value);
  }
  std::string seed() const { return sim::seed_note(engine); }

  // One step of the DSP channel: the word into mailbox 7 (when given), the step code into the
  // doorbell, then the answer from the doorbell to the host, written back to clear it.
  std::optional<std::uint32_t> step(std::uint32_t code, std::optional<std::uint32_t> word = {},
                                    sim::Nanos limit = 100'000'000) {
    if (word) w(MBOX7, *word);
    w(P2LDBELL, code);
    engine.run_until([&] { return r(L2PDBELL) != 0; }, limit);
    std::uint32_t a = r(L2PDBELL);
    if (a == 0) return std::nullopt;
    w(L2PDBELL, a);
    return a;
  }
  static std::uint32_t pack(const std::uint8_t* p, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n && i < 4; ++i) v |= std::uint32_t{p[i]} << (8 * i);
    if (n > 0 && n < 4) v <<= 8 * (4 - n);
    return v;
  }
  // A whole write transaction; false on any unexpected answer.
  bool dsp_write(int unit, std::uint32_t header, const Bytes& data) {
    board->bar_write(2, 0, 1, static_cast<std::uint32_t>(unit));
    if (step(1, header) != 8u) return false;
    std::size_t i = 0;
    while (data.size() - i > 4) {
      if (step(2, pack(&data[i], 4)) != 8u) return false;
      i += 4;
    }
    return step(4, pack(data.data() + i, data.size() - i)) == 8u;
  }
  // A whole read transaction of n bytes; nullopt on failure.
  std::optional<Bytes> dsp_read(int unit, std::uint32_t header, std::size_t n) {
    board->bar_write(2, 0, 1, static_cast<std::uint32_t>(unit));
    if (step(5, header) != 8u) return std::nullopt;
    if (step(0x40) != 1u) return std::nullopt;
    r(MBOX7);
    auto a = step(8);
    if (!a || n == 0) return std::nullopt;
    Bytes out(n);
    std::size_t got = 0;
    for (;;) {
      std::uint32_t v = r(MBOX7);
      std::size_t k = std::min<std::size_t>(4, n - got);
      if (k < 4) v >>= 8 * (4 - k);
      for (std::size_t b = 0; b < k; ++b) out[got + b] = static_cast<std::uint8_t>(v >> (8 * b));
      if (*a == 4) return out;
      if (*a != 2) return std::nullopt;
      a = step(8);
      got += k;
      if (!a || got >= n) return std::nullopt;
    }
  }
  static std::uint32_t header(std::uint8_t op, std::uint8_t cls, std::uint8_t param = 0,
                              std::uint8_t spare = 0) {
    return op | (cls << 8) | (param << 16) | (std::uint32_t{spare} << 24);
  }
  static void swap_halves(Bytes& b) {
    for (std::size_t i = 0; i + 4 <= b.size(); i += 4) {
      std::swap(b[i], b[i + 2]);
      std::swap(b[i + 1], b[i + 3]);
    }
  }

  sim::Engine engine;
  FakeHost host;
  std::unique_ptr<board::Board> board;
  board::Harness* h;
};

}  // namespace board_test

namespace board_test {

// A capture set up as a driver does: a circular chain of 4096 descriptors of 256 bytes over a
// 1 MiB ring, an interrupt after every 64th; a fake interrupt service that acknowledges the
// channel 0 interrupt and counts it.
struct Capture {
  static constexpr std::uint32_t kRing = FakeHost::kBase;
  static constexpr std::uint32_t kChain = FakeHost::kBase + 0x200000;
  static constexpr std::uint32_t kDescriptors = 4096;

  explicit Capture(Rig& rig) : rig(rig) {
    for (std::uint32_t i = 0; i < kDescriptors; ++i) {
      std::uint32_t d = kChain + 16 * i;
      std::uint32_t next = kChain + 16 * ((i + 1) % kDescriptors);
      rig.host.put_word(d, kRing + 256 * i);
      rig.host.put_word(d + 4, 0);
      rig.host.put_word(d + 8, 256);
      rig.host.put_word(d + 12, next | (((i + 1) % 64 == 0) ? 0xD : 0x9));
    }
    rig.host.on_interrupt = [this](bool asserted) {
      if (!asserted || !(this->rig.h->bridge_register(INTCSR) & (1u << 21))) return;
      descriptors_at_interrupt.push_back(this->rig.h->stream_counters().descriptors);
      // Acknowledge from an event, as an interrupt service routine would, a little later.
      this->rig.engine.after(3'000, [this] {
        std::uint32_t v = this->rig.r(INTCSR);
        if (!(v & (1u << 21))) return;
        this->rig.w(DMACSR, this->rig.r(DMACSR, 1) | 0x08, 1);
        ++interrupts;
      });
    };
  }
  void start() {
    rig.w(INTCSR, rig.r(INTCSR) | 0x100 | (1u << 18));
    rig.w(DMAMODE0, (rig.r(DMAMODE0) & ~(1u << 18)) | (1u << 17) | (1u << 10) | (1u << 9));
    rig.w(DMADAC0, 0);
    rig.w(DMADPR0, kChain | 1);
    std::uint32_t v = rig.r(DMACSR);
    rig.w(DMACSR, v | 1);
    rig.w(DMACSR, v | 3);
  }
  bool run_until_interrupts(int n, sim::Nanos limit = 60'000'000'000) {
    rig.engine.run_until([&] { return interrupts >= n; }, limit);
    return interrupts >= n;
  }
  const std::uint8_t* ring() const { return rig.host.memory.data(); }

  Rig& rig;
  int interrupts = 0;
  std::vector<std::uint64_t> descriptors_at_interrupt;
};

}  // namespace board_test
