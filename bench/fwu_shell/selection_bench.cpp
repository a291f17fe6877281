// A selection change on the carrier as a person makes it: the 66-byte info record clocked out
// of the EPCS one signal edge per control request (about 1,700 requests), then the two version
// reads. Wall time per selection (fwu_selection_wall_ms) and the virtual time it stands for.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "machine/machine.h"
#include "sim/desktop.h"
#include "sim/operator.h"
#include "sim/win32.h"
#include "sim/window_manager.h"

namespace {

constexpr int kTreeId = 124;

struct Rig {
  std::unique_ptr<machine::Machine> m;
  std::unique_ptr<sim::win32::Operator> op;
  machine::Process* process = nullptr;
};

// The tree item with this text, as the operator sees it.
std::uintptr_t item(const Rig& r, const std::string& text, std::uintptr_t* tree) {
  const sim::win32::Snapshot s = r.op->snapshot();
  for (const sim::win32::WindowView& w : s.windows) {
    if (w.process != r.process->kernel_process()) continue;
    const sim::win32::WindowView* t = w.child(kTreeId);
    if (!t) continue;
    *tree = t->handle;
    if (const sim::win32::TreeItemView* i = t->item(text)) return i->handle;
  }
  return 0;
}

bool select(Rig& r, const std::string& text) {
  std::uintptr_t tree = 0;
  const std::uintptr_t i = item(r, text, &tree);
  return i && r.op->select(tree, i) && r.m->run_until_input().finished();
}

void BM_CarrierSelection(benchmark::State& state) {
  machine::MachineSpec spec;
  machine::BoardSpec board;
  board.board.mezzanine = board::Mezzanine::K742;
  spec.boards.push_back(board);
  Rig r;
  std::string why;
  r.m = machine::boot(spec, machine::DriverImage::from_module(K718_DRIVER_MODULE),
                      K718_DRIVER_INF, &why);
  if (!r.m) {
    state.SkipWithError(why.c_str());
    return;
  }
  r.op = std::make_unique<sim::win32::Operator>(r.m->desktop());
  r.process = &r.m->create_process("k718_fwu", true);
  if (!r.m->start_program(*r.process, machine::ProgramImage::from_module(K718_FWU_PROGRAM), "",
                          &why) ||
      !r.m->run_until_input().finished() || !select(r, "k742")) {
    state.SkipWithError(("the updater did not start: " + why).c_str());
    return;
  }
  double wall_ms = 0;
  double virtual_ms = 0;
  std::int64_t selections = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool away = select(r, "k742");
    state.ResumeTiming();
    const sim::Nanos v0 = r.m->engine().now();
    const auto t0 = std::chrono::steady_clock::now();
    const bool back = select(r, "k718_0");
    const auto t1 = std::chrono::steady_clock::now();
    if (!away || !back) {
      state.SkipWithError("a selection did not complete");
      return;
    }
    wall_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    virtual_ms += double(r.m->engine().now() - v0) / 1e6;
    selections++;
  }
  if (selections == 0) return;
  state.counters["fwu_selection_wall_ms"] = wall_ms / double(selections);
  state.counters["fwu_selection_virtual_ms"] = virtual_ms / double(selections);
}

BENCHMARK(BM_CarrierSelection)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
