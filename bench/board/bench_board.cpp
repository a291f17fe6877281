// The capture path of the board models: 16 lines at 96 kHz through DMA channel 0 into a
// 1 MiB ring of 4096 descriptors, with a host that acknowledges each block interrupt as an
// interrupt service routine would. Figure: stream_model_mb_per_s, megabytes of capture stream
// moved into host memory per wall-clock second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "board/board.h"
#include "board/harness.h"
#include "engine/engine.h"

namespace {

constexpr std::uint32_t kBase = 0x10000000;
constexpr std::uint32_t kRing = kBase, kChain = kBase + 0x100000;

class Host : public board::HostBus {
 public:
  explicit Host(sim::Engine& e) : engine_(e), memory(0x110000) {}
  sim::Engine& engine() override { return engine_; }
  bool dma_read(std::uint32_t a, void* d, std::size_t n) override {
    if (a < kBase || a - kBase + n > memory.size()) return false;
    std::memcpy(d, memory.data() + (a - kBase), n);
    return true;
  }
  bool dma_write(std::uint32_t a, const void* s, std::size_t n) override {
    if (a < kBase || a - kBase + n > memory.size()) return false;
    std::memcpy(memory.data() + (a - kBase), s, n);
    return true;
  }
  void set_interrupt(bool asserted) override {
    if (!asserted) return;
    engine_.after(3'000, [this] {
      // Interrupt service: read INTCSR, acknowledge the channel 0 interrupt.
      if (board->bar_read(0, 0x68, 4) & (1u << 21)) {
        board->bar_write(0, 0xA8, 1, board->bar_read(0, 0xA8, 1) | 0x08);
        ++blocks;
      }
    });
  }
  void put(std::uint32_t a, std::uint32_t v) { std::memcpy(memory.data() + (a - kBase), &v, 4); }

  sim::Engine& engine_;
  std::vector<std::uint8_t> memory;
  board::Board* board = nullptr;
  std::uint64_t blocks = 0;
};

// One step of the mailbox channel from the host side.
bool step(sim::Engine& e, board::Board& b, std::uint32_t code, std::uint32_t word) {
  b.bar_write(0, 0x5C, 4, word);
  b.bar_write(0, 0x60, 4, code);
  e.run_until([&] { return b.bar_read(0, 0x64, 4) != 0; }, 100'000'000);
  std::uint32_t a = b.bar_read(0, 0x64, 4);
  b.bar_write(0, 0x64, 4, a);
  return a == 8;
}

void BM_StreamModel(benchmark::State& state) {
  sim::Engine engine;
  Host host(engine);
  board::BoardDescription d;
  d.mezzanine = board::Mezzanine::K742;
  auto b = board::Board::create(d, host);
  host.board = b.get();
  b->power_on();
  b->config_write(0x04, 2, 0x0007);
  b->bar_write(2, 0, 1, 0);  // release the DSPs
  engine.run_for(200'000'000);
  for (std::uint32_t unit = 0; unit < 2; ++unit) {
    b->bar_write(2, 0, 1, unit);
    bool ok = step(engine, *b, 1, 0x0401) && step(engine, *b, 4, 96000);
    if (!ok) {
      state.SkipWithError("sample rate not accepted");
      return;
    }
  }
  for (std::uint32_t i = 0; i < 4096; ++i) {
    std::uint32_t desc = kChain + 16 * i;
    host.put(desc, kRing + 256 * i);
    host.put(desc + 4, 0);
    host.put(desc + 8, 256);
    host.put(desc + 12, (kChain + 16 * ((i + 1) % 4096)) | (((i + 1) % 64 == 0) ? 0xD : 0x9));
  }
  b->bar_write(0, 0x68, 4, b->bar_read(0, 0x68, 4) | 0x100 | (1u << 18));
  b->bar_write(0, 0x80, 4, (1u << 17) | (1u << 10) | (1u << 9));
  b->bar_write(0, 0xB4, 4, 0);
  b->bar_write(0, 0x90, 4, kChain | 1);
  b->bar_write(0, 0xA8, 1, 1);
  b->bar_write(0, 0xA8, 1, 3);
  board::Harness& h = b->harness();
  std::uint64_t start = h.stream_counters().bytes_to_host;
  for (auto _ : state) {
    engine.run_for(1'000'000'000);  // one virtual second of capture
  }
  auto c = h.stream_counters();
  double moved = static_cast<double>(c.bytes_to_host - start);
  state.counters["stream_model_mb_per_s"] =
      benchmark::Counter(moved / 1e6, benchmark::Counter::kIsRate);
  // What the stream carries per virtual second (a check on the rate, not a speed).
  state.counters["stream_model_virtual_mb_per_s"] = benchmark::Counter(
      moved / 1e6 / static_cast<double>(state.iterations()), benchmark::Counter::kDefaults);
  state.counters["stream_model_frames_dropped"] = static_cast<double>(c.frames_dropped);
}
BENCHMARK(BM_StreamModel)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
