// Figures of the engine: what a fiber switch and a fast-path charge cost in wall time, how
// many switches a busy scenario makes per wall second, and whether its trace is reproducible.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/engine.h"

namespace {

using WallClock = std::chrono::steady_clock;

double wall_ns(WallClock::time_point start) {
  return std::chrono::duration<double, std::nano>(WallClock::now() - start).count();
}

// Two threads hand control to each other with wake() and block(): every hand-off is one
// switch away from a fiber and one into the other.
void fiber_switch(benchmark::State& state) {
  constexpr int kRounds = 200'000;
  std::vector<double> per_switch;
  for (auto _ : state) {
    sim::Engine engine;
    sim::Thread* ping = nullptr;
    sim::Thread* pong = nullptr;
    ping = engine.spawn("ping", [&] {
      for (int i = 0; i < kRounds; ++i) {
        engine.wake(pong);
        engine.block("pong", nullptr);
      }
      engine.wake(pong);
    });
    pong = engine.spawn("pong", [&] {
      for (int i = 0; i < kRounds; ++i) {
        engine.wake(ping);
        engine.block("ping", nullptr);
      }
    });
    // Two fiber creations among 400'000 switches do not show in the figure.
    const auto start = WallClock::now();
    engine.run_until([&] { return ping->finished(); });
    per_switch.push_back(wall_ns(start) / static_cast<double>(engine.switch_count()));
  }
  // The median of the repetitions: a stray interruption of the OS thread does not count.
  std::sort(per_switch.begin(), per_switch.end());
  state.counters["fiber_switch_ns"] = per_switch[per_switch.size() / 2];
}
BENCHMARK(fiber_switch)->Iterations(5)->Unit(benchmark::kMillisecond);

// One thread charging with nothing due, no other thread and no preemption.
void charge_fast_path(benchmark::State& state) {
  constexpr int kCharges = 20'000'000;
  double total_ns = 0;
  double total = 0;
  for (auto _ : state) {
    sim::Engine engine;
    engine.at(sim::kNever - 1, [] {});  // something pending, far away
    double ns = 0;
    engine.spawn("poller", [&] {
      const auto start = WallClock::now();
      for (int i = 0; i < kCharges; ++i) engine.charge(800);
      ns = wall_ns(start);
    });
    engine.run_for(static_cast<sim::Nanos>(kCharges) * 800);
    total_ns += ns;
    total += kCharges;
  }
  state.counters["charge_fast_path_ns"] = total_ns / total;
}
BENCHMARK(charge_fast_path)->Iterations(3)->Unit(benchmark::kMillisecond);

// Short-lived threads: spawn, run briefly, end; stacks of ended threads are reused.
void thread_spawn(benchmark::State& state) {
  constexpr int kThreads = 20'000;
  double total_ns = 0;
  double total = 0;
  for (auto _ : state) {
    sim::Engine engine;
    int ran = 0;
    engine.spawn("spawner", [&] {
      for (int i = 0; i < kThreads; ++i) {
        engine.spawn("child", [&] {
          ++ran;
          engine.charge(10);
        });
        engine.charge(1000);
      }
    });
    const auto start = WallClock::now();
    engine.run_until([&] { return ran == kThreads; });
    total_ns += wall_ns(start);
    total += kThreads;
  }
  state.counters["thread_spawn_ns"] = total_ns / total;
}
BENCHMARK(thread_spawn)->Iterations(3)->Unit(benchmark::kMillisecond);

// Threads with random charges, timed waits, wakes, sleeps and events under preemption.
struct BusyResult {
  std::uint64_t hash;
  std::uint64_t switches;
  double wall_ns;
};

BusyResult busy(std::uint64_t seed, int steps) {
  sim::EngineConfig config;
  config.seed = seed;
  config.preemption = 0.3;
  sim::Engine engine(config);
  std::vector<sim::Thread*> workers;
  int object = 0;
  for (int i = 0; i < 8; ++i) {
    workers.push_back(engine.spawn("worker", [&engine, &workers, &object, steps] {
      auto& rng = engine.rng(sim::Stream::Test);
      for (int k = 0; k < steps; ++k) {
        engine.charge(1 + rng.below(2000));
        if (rng.chance(0.2)) engine.wake(workers[rng.below(workers.size())]);
        if (rng.chance(0.1)) engine.block("busy", &object, engine.now() + rng.below(5000));
        if (rng.chance(0.05)) engine.sleep_until(engine.now() + rng.below(3000));
        if (rng.chance(0.02))
          engine.after(rng.below(4000), [&engine, &workers] {
            engine.wake(workers[engine.rng(sim::Stream::Test).below(workers.size())]);
          });
      }
    }));
  }
  const auto start = WallClock::now();
  engine.run_until([&] {
    for (auto* w : workers)
      if (!w->finished()) return false;
    return true;
  });
  return {engine.trace_hash(), engine.switch_count(), wall_ns(start)};
}

void engine_switches(benchmark::State& state) {
  double ns = 0, switches = 0;
  for (auto _ : state) {
    const BusyResult r = busy(state.iterations() + 1, 100'000);
    ns += r.wall_ns;
    switches += static_cast<double>(r.switches);
  }
  state.counters["engine_switches_per_s"] = switches / (ns * 1e-9);
}
BENCHMARK(engine_switches)->Iterations(3)->Unit(benchmark::kMillisecond);

void trace_hash(benchmark::State& state) {
  bool same = true;
  for (auto _ : state) {
    const BusyResult a = busy(20261218, 20'000);
    const BusyResult b = busy(20261218, 20'000);
    same = same && a.hash == b.hash && a.switches == b.switches;
  }
  state.counters["trace_hash_deterministic"] = same ? 1 : 0;
}
BENCHMARK(trace_hash)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
