// The DSP command channel's cost: complete 4096-byte reads (one flash block of the K806, the
// largest transaction the updater makes) per wall-clock second, and the virtual time of one
// word's doorbell round trip.
#include "k718.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "machine/machine.h"
#include "sim/kernel.h"

namespace {

constexpr ULONG kBlock = 4096;
constexpr ULONG kHandshakeSteps = 3;  // header, start, first step before the data words

struct Rig {
  std::unique_ptr<machine::Machine> m;
  PDEVICE_EXTENSION ext = nullptr;
};

Rig make_rig() {
  machine::MachineSpec spec;
  machine::BoardSpec board;
  board.board.mezzanine = board::Mezzanine::K806;
  spec.boards.push_back(board);
  Rig rig;
  rig.m = std::make_unique<machine::Machine>(spec);
  rig.m->install_service(machine::DriverImage::in_process(&DriverEntry));
  rig.m->start_boards();
  PDEVICE_OBJECT top = rig.m->top(0);
  rig.ext = top != nullptr ? static_cast<PDEVICE_EXTENSION>(top->DeviceExtension) : nullptr;
  return rig;
}

DSP_COMMAND flash_read_header() {
  DSP_COMMAND header;
  header.opcode = 0xA3;  // read a block of the K806's flash, from address 0
  header.cmd_class = 0;
  header.parameter = 0;
  header.spare = 0;
  return header;
}

void BM_DspRead4096(benchmark::State& state) {
  Rig rig = make_rig();
  if (rig.ext == nullptr) {
    state.SkipWithError("board did not start");
    return;
  }
  std::vector<UCHAR> buffer(kBlock);
  sim::Nanos virtual_total = 0;
  std::int64_t failures = 0;
  for (auto _ : state) {
    rig.m->run_in_kernel([&] {
      sim::Nanos t0 = rig.m->engine().now();
      if (dsp_read(rig.ext, 1, FALSE, flash_read_header(), buffer.data(), kBlock) !=
          STATUS_SUCCESS) {
        failures++;
      }
      virtual_total += rig.m->engine().now() - t0;
    });
  }
  if (failures != 0) state.SkipWithError("a DSP read failed");
  double words = double(kBlock / 4 + kHandshakeSteps);
  state.counters["dsp_read_4096_per_s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["dsp_word_round_trip_virtual_us"] =
      double(virtual_total) / 1000.0 / (double(state.iterations()) * words);
  rig.m->shutdown();
}
BENCHMARK(BM_DspRead4096)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
