// Figures of the engine: what a fiber switch and a fast-path charge cost in wall time, how
// many switches a busy scenario makes per wall second, and whether its trace is reproducible.
// A fiber switch is also set against an OS-thread hand-off measured in the same run, a ratio
// that a busy or slow machine moves far less than the absolute time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/engine.h"

namespace {

using WallClock = std::chrono::steady_clock;

double wall_ns(WallClock::time_point start) {
  return std::chrono::duration<double, std::nano>(WallClock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Two OS threads hand a turn to each other through one mutex and one condition variable, as a
// thread-per-simulated-thread engine would have to; wall ns per hand-off.
double thread_handoff_ns(int rounds) {
  std::mutex mutex;
  std::condition_variable changed;
  bool others_turn = false;
  std::thread other([&] {
    for (int i = 0; i < rounds; ++i) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return others_turn; });
      others_turn = false;
      changed.notify_one();
    }
  });
  const auto start = WallClock::now();
  for (int i = 0; i < rounds; ++i) {
    std::unique_lock lock(mutex);
    others_turn = true;
    changed.notify_one();
    changed.wait(lock, [&] { return !others_turn; });
  }
  const double ns = wall_ns(start);
  other.join();
  return ns / (2.0 * rounds);
}

constexpr int kHandoffRounds = 5'000;

void thread_handoff(benchmark::State& state) {
  std::vector<double> per_handoff;
  for (auto _ : state) per_handoff.push_back(thread_handoff_ns(kHandoffRounds));
  state.counters["thread_handoff_ns"] = median(per_handoff);
}
BENCHMARK(thread_handoff)->Iterations(5)->Unit(benchmark::kMillisecond);

// Two threads hand control to each other with wake() and block(): every hand-off is one
// switch away from a fiber and one into the other. Each repetition also measures the thread
// hand-off right after, so that the ratio compares the two under the same load.
void fiber_switch(benchmark::State& state) {
  constexpr int kRounds = 200'000;
  std::vector<double> per_switch;
  std::vector<double> vs_handoff;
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
    const double switch_ns = wall_ns(start) / static_cast<double>(engine.switch_count());
    per_switch.push_back(switch_ns);
    vs_handoff.push_back(switch_ns / thread_handoff_ns(kHandoffRounds));
  }
  // The medians of the repetitions: a stray interruption of the OS thread does not count.
  state.counters["fiber_switch_ns"] = median(per_switch);
  state.counters["fiber_switch_vs_thread_handoff"] = median(vs_handoff);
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
