// Capture figures of the driver on a simulated two-unit board: sixteen lines at 96 kHz read
// every 20 ms for 10 virtual minutes (bytes lost, 99th percentile of the latency from DMA write
// to line ring, wall-clock seconds per virtual minute), and the capture thread's wake-ups while a
// configuration channel is open and the board streams nothing.
#include <windows.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "board/harness.h"
#include "machine/machine.h"

#include "capture_measure.h"
#include "k718_ioctl.h"

namespace {

std::unique_ptr<machine::Machine> boot_board(std::string* why) {
  machine::MachineSpec spec;
  machine::BoardSpec b;
  b.board.mezzanine = board::Mezzanine::K742;
  spec.boards.push_back(b);
  return machine::boot(spec, machine::DriverImage::from_module(K718_DRIVER_MODULE), K718_DRIVER_INF,
                       why);
}

void BM_Capture16x96k10min(benchmark::State& state) {
  for (auto _ : state) {
    std::string why;
    std::unique_ptr<machine::Machine> m = boot_board(&why);
    if (!m) {
      state.SkipWithError(("boot: " + why).c_str());
      return;
    }
    k718test::CaptureSettings settings;
    settings.duration = 600 * machine::kSecond;
    // The lines' counters are sampled every millisecond: the latency figure is rounded up to
    // that, and the wall time includes the sampling's own requests (16 per millisecond).
    settings.sample_period = machine::kMillisecond;
    auto wall_start = std::chrono::steady_clock::now();
    k718test::CaptureFigures f = k718test::CaptureSession(*m, settings).run();
    double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    if (!f.set_up || !f.failure.empty()) {
      state.SkipWithError(("capture: " + f.failure).c_str());
      return;
    }
    state.counters["capture_dropped_bytes_16x96k_10min"] = double(f.lost_bytes());
    state.counters["capture_latency_p99_virtual_ms"] = f.latency_p99_ms;
    state.counters["capture_latency_max_virtual_ms"] = f.latency_max_ms;
    state.counters["capture_wall_s_per_virtual_min"] = wall / 10.0;
    state.counters["capture_board_frames_dropped"] = double(f.board_frames_dropped);
    state.counters["capture_frames_unmatched"] = double(f.frames_unmatched);
    state.counters["capture_stamp_gaps"] = double(f.stamp_gaps);
    state.counters["capture_latency_max_at_virtual_s"] = double(f.latency_max_written) / 1e9;
    m->shutdown();
  }
}
BENCHMARK(BM_Capture16x96k10min)->Iterations(1)->Unit(benchmark::kSecond);

// Wake-ups of the capture thread per virtual second while a configuration channel is open and
// the board delivers nothing (its DMA stalled): every fiber switch into a thread of the driver's
// system process is one wake-up, and nothing else runs meanwhile.
void BM_CaptureIdleWakeups(benchmark::State& state) {
  for (auto _ : state) {
    std::string why;
    std::unique_ptr<machine::Machine> m = boot_board(&why);
    if (!m) {
      state.SkipWithError(("boot: " + why).c_str());
      return;
    }
    machine::Process& p = m->create_process("idle");
    HANDLE cfg = INVALID_HANDLE_VALUE;
    m->run_in_process(p, [&] {
      cfg = CreateFileA("\\\\.\\718_0\\TALVEKA_CFG", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                        OPEN_EXISTING, 0, nullptr);
    });
    if (cfg == INVALID_HANDLE_VALUE) {
      state.SkipWithError("configuration channel");
      return;
    }
    m->board(0).harness().stall_dma(true);
    m->run_for(machine::kSecond);  // the stream already in flight is used up
    const sim::Nanos span = 20 * machine::kSecond;
    std::uint64_t switches = m->engine().switch_count();
    m->run_for(span);
    // A wake-up is a switch to the thread and one back to the scheduler.
    double wakeups = double(m->engine().switch_count() - switches) / 2.0;
    state.counters["capture_idle_wakeups_per_s"] = wakeups / (double(span) / 1e9);
    m->board(0).harness().stall_dma(false);
    m->run_in_process(p, [&] { CloseHandle(cfg); });
    m->shutdown();
  }
}
BENCHMARK(BM_CaptureIdleWakeups)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
