// Figures of the kernel stand-in: the wall time of one user-mode control request round trip
// (handle lookup, access check, system buffer with marker bytes, IRP, dispatch into a toy
// driver that reads one register of a toy device, completion, copy back), measured with the
// verifier on as in every run, beside a real ioctl system call of this machine (FIONREAD on a
// pipe) measured in the same run.
#include <benchmark/benchmark.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "engine/engine.h"
#include "sim/kernel.h"

namespace {

using WallClock = std::chrono::steady_clock;

constexpr std::uint64_t kToyRegisters = 0xFE000000ull;  // where the toy driver maps its device
constexpr std::uint32_t kReadRegister = (0x22u << 16) | (0x800u << 2);  // TOY_IOCTL(0)
constexpr int kBatch = 20'000;
constexpr int kBatches = 25;

struct ToyDevice : sim::kernel::IoHandler {
  std::uint32_t value = 0x718;
  std::uint32_t read(std::uint64_t, unsigned) override { return value++; }
  void write(std::uint64_t, unsigned, std::uint32_t) override {}
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Wall ns per FIONREAD on a pipe, batch by batch.
std::vector<double> syscall_batches() {
  int fds[2];
  if (pipe(fds) != 0) return {0.0};
  std::vector<double> out;
  for (int b = 0; b < kBatches; ++b) {
    int n = 0;
    auto start = WallClock::now();
    for (int i = 0; i < kBatch; ++i) {
      ioctl(fds[0], FIONREAD, &n);
      benchmark::DoNotOptimize(n);
    }
    out.push_back(std::chrono::duration<double, std::nano>(WallClock::now() - start).count() /
                  kBatch);
  }
  close(fds[0]);
  close(fds[1]);
  return out;
}

void control_request(benchmark::State& state) {
  std::vector<double> request_ns, syscall_ns;
  bool ok = true;
  for (auto _ : state) {
    sim::Engine engine;
    sim::kernel::Kernel kernel(engine);
    ToyDevice device;
    kernel.map_mmio(kToyRegisters, 0x100, device);
    sim::Thread* loader = engine.spawn(
        "load", [&] { ok = kernel.load_driver(K718_TOY_REGISTER, u"toy") != nullptr; });
    engine.run_until_finished(loader);
    if (!ok) {
      state.SkipWithError("toy driver did not load");
      return;
    }
    sim::kernel::Process* app = kernel.create_process("bench.exe", true);
    sim::Thread* user = kernel.spawn_user_thread(app, "requests", [&] {
      sim::kernel::Handle h;
      if (kernel.user_open("\\\\.\\Toy", sim::kernel::kGenericRead, &h) != 0) {
        ok = false;
        return;
      }
      std::uint32_t reply = 0, returned = 0;
      // warm-up: the thread's request and system buffer are made once and then reused
      for (int i = 0; i < 1000; ++i)
        kernel.user_device_io_control(h, kReadRegister, nullptr, 0, &reply, 4, &returned);
      for (int b = 0; b < kBatches; ++b) {
        auto start = WallClock::now();
        for (int i = 0; i < kBatch; ++i) {
          if (kernel.user_device_io_control(h, kReadRegister, nullptr, 0, &reply, 4, &returned) !=
                  0 ||
              returned != 4)
            ok = false;
        }
        request_ns.push_back(
            std::chrono::duration<double, std::nano>(WallClock::now() - start).count() / kBatch);
      }
      kernel.user_close(h);
    });
    engine.run_until_finished(user);
    auto s = syscall_batches();
    syscall_ns.insert(syscall_ns.end(), s.begin(), s.end());
  }
  if (!ok || request_ns.empty()) {
    state.SkipWithError("control requests failed");
    return;
  }
  double request = median(request_ns), syscall = median(syscall_ns);
  state.counters["control_request_ns"] = request;
  state.counters["syscall_ns"] = syscall;
  state.counters["control_request_vs_syscall"] = syscall > 0 ? request / syscall : 0;
}
BENCHMARK(control_request)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
