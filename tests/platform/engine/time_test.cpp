// Virtual time: timed events, run_for, clock ticks, charges outside the run, paced mode.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"

namespace {

using sim::Engine;
using sim::EngineConfig;
using sim::Nanos;
using sim::Outcome;
using sim::Thread;

TEST(Events, RunInTimeOrderAndSameTimeInTheOrderScheduled) {
  Engine engine;
  SCOPED_TRACE(sim::seed_note(engine));
  std::vector<std::string> order;
  // Builds a callback that logs its label with the virtual time it ran at. name is copied into the
  // callback because the parameter dies when record returns.
  auto record = [&](std::string name) {
    return [&order, &engine, name] { order.push_back(name + "@" + std::to_string(engine.now())); };
  };
  engine.at(300, record("c"));
  engine.at(100, record("a1"));
  engine.at(200, record("b"));
  engine.at(100, record("a2"));
  // The clock still reads 0, so this is due at 100 like a1 and a2, and runs third because it was
  // queued third.
  engine.after(100, record("a3"));
  // Scheduled from an event for its own time: after everything already due then.
  engine.at(200, [&] {
    // Queued after b for the same time, so it runs second at 200; the b3 it adds then goes behind
    // it, still at 200 and ahead of c.
    order.push_back("b2@" + std::to_string(engine.now()));
    engine.at(200, record("b3"));
  });
  EXPECT_EQ(engine.run_for(1000), Outcome::Finished);
  EXPECT_EQ(order, (std::vector<std::string>{"a1@100", "a2@100", "a3@100", "b@200", "b2@200",
                                             "b3@200", "c@300"}));
  // The clock moves on to the end of the requested span, although the last event ran at 300.
  EXPECT_EQ(engine.now(), 1000u);
}

TEST(Events, CancelRemovesOnlyPendingEvents) {
  Engine engine;
  SCOPED_TRACE(sim::seed_note(engine));
  std::vector<int> ran;
  const sim::EventId first = engine.at(10, [&] { ran.push_back(1); });
  const sim::EventId second = engine.at(20, [&] { ran.push_back(2); });
  sim::EventId third = 0;
  third = engine.at(30, [&] { ran.push_back(3); });
  // An event may cancel a later one.
  engine.at(25, [&] { EXPECT_TRUE(engine.cancel(third)); });
  EXPECT_TRUE(engine.cancel(second));
  EXPECT_FALSE(engine.cancel(second));  // already cancelled
  // Four events were scheduled and one cancelled. The event at 25 that cancels the third counts
  // too.
  EXPECT_EQ(engine.pending_events(), 3u);
  EXPECT_EQ(engine.run_for(100), Outcome::Finished);
  // Event 2 was cancelled before the run and event 3 from the callback at 25, so only the first
  // leaves a trace.
  EXPECT_EQ(ran, std::vector<int>{1});
  EXPECT_FALSE(engine.cancel(first));  // already ran
  EXPECT_FALSE(engine.cancel(12345));  // never existed
  EXPECT_EQ(engine.pending_events(), 0u);
}

TEST(Events, InThePastRunAtTheNextOpportunityAndSelfIsNull) {
  Engine engine;
  SCOPED_TRACE(sim::seed_note(engine));
  Nanos ran_at = 0;
  bool self_null = false;
  engine.spawn("t", [&] {
    // Puts the clock at 5000, so the event below is asked for 4000 ns in the past.
    engine.charge(5000);
    engine.at(1000, [&] {
      ran_at = engine.now();
      self_null = engine.self() == nullptr && engine.in_event();
    });
    // The late event runs within this charge, after the clock has moved: it sees 5000 + 1 = 5001,
    // not the 1000 it asked for.
    engine.charge(1);
  });
  EXPECT_EQ(engine.run_for(10'000), Outcome::Finished);
  EXPECT_EQ(ran_at, 5001u);
  EXPECT_TRUE(self_null);
}

TEST(Events, MaySpawnAndWakeThreads) {
  Engine engine;
  SCOPED_TRACE(sim::seed_note(engine));
  // No time-out is given, so only the wake() from the event lets this thread finish.
  Thread* waiter = engine.spawn("waiter", [&] { engine.block("event", nullptr); });
  Nanos child_ran = 0;
  engine.at(700, [&] {
    engine.wake(waiter);
    engine.spawn("child", [&] { child_ran = engine.now(); });
  });
  EXPECT_EQ(engine.run_until_finished(waiter), Outcome::Finished) << engine.report();
  // The previous run stops as soon as the waiter is done, perhaps before the child had its turn. A
  // run of length 0 lets the child run without moving the clock past 700.
  EXPECT_EQ(engine.run_for(0), Outcome::Finished);
  EXPECT_EQ(child_ran, 700u);
}

TEST(RunFor, ExecutesEventsUpToTheEndAndNoFurther) {
  Engine engine;
  SCOPED_TRACE(sim::seed_note(engine));
  std::vector<Nanos> ran;
  for (Nanos t : {999, 1000, 1001}) engine.at(t, [&ran, t] { ran.push_back(t); });
  EXPECT_EQ(engine.run_for(1000), Outcome::Finished);
  // The end of the span is inclusive: the event at exactly 1000 runs, the one at 1001 stays queued
  // for the next call.
  EXPECT_EQ(ran, (std::vector<Nanos>{999, 1000}));
  EXPECT_EQ(engine.now(), 1000u);
  EXPECT_EQ(engine.run_for(1), Outcome::Finished);
  EXPECT_EQ(ran.size(), 3u);
}

TEST(RunFor, IdleThreadsAreNotADeadlock) {
  Engine engine;
  SCOPED_TRACE(sim::seed_note(engine));
  engine.spawn("worker", [&] { engine.block("work item", nullptr); });
  // With no events left and its only thread blocked, run_for() still reaches its end time and
  // reports success.
  EXPECT_EQ(engine.run_for(50'000), Outcome::Finished);
  EXPECT_EQ(engine.now(), 50'000u);
  // The same idle state is a deadlock for run_until(): the condition is false and nothing remains
  // that could change it.
  EXPECT_EQ(engine.run_until([] { return false; }), Outcome::Deadlock);
}

struct TickCase {
  Nanos tick;
  Nanos t;
  Nanos expect;
};

void PrintTo(const TickCase& c, std::ostream* os) {
  *os << "tick " << c.tick << ", t " << c.t << " -> " << c.expect;
}

// Each case builds an engine with its own tick length and asks for the first tick after t.
class NextTick : public ::testing::TestWithParam<TickCase> {};

TEST_P(NextTick, IsStrictlyAfter) {
  EngineConfig c;
  c.clock_tick = GetParam().tick;
  Engine engine(c);
  SCOPED_TRACE(sim::seed_note(engine));
  EXPECT_EQ(engine.next_tick_after(GetParam().t), GetParam().expect);
}

// A time already on a tick moves to the next one: 10,000,000,000 is exactly 640 ticks of
// 15,625,000, so the answer is tick 641 at 10,015,625,000. Near the end of the range the result is
// kNever instead of wrapping around, and a tick length of 0 returns t unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, NextTick,
    ::testing::Values(TickCase{15'625'000, 0, 15'625'000}, TickCase{15'625'000, 1, 15'625'000},
                      TickCase{15'625'000, 15'624'999, 15'625'000},
                      TickCase{15'625'000, 15'625'000, 31'250'000},
                      TickCase{15'625'000, 10'000'000'000, 10'015'625'000},
                      TickCase{1'000'000, 2'500'000, 3'000'000},
                      TickCase{1'000'000, sim::kNever - 5, sim::kNever}, TickCase{0, 1234, 1234}),
    [](const auto& info) {
      return "tick" + std::to_string(info.param.tick) + "_at" + std::to_string(info.param.t);
    });

TEST(Outside, ChargeAdvancesTimeAndRunsDueEvents) {
  Engine engine;
  SCOPED_TRACE(sim::seed_note(engine));
  Nanos ran_at = 0;
  Thread* waiter = engine.spawn("waiter", [&] { engine.block("x", nullptr, 200); });
  // spawn() alone does not execute the body, so this run is what gets the waiter into block() and
  // starts its time-out at 0.
  engine.run_for(0);  // the waiter is blocked until 200 now
  engine.at(150, [&] { ran_at = engine.now(); });
  // The clock is now at 100, short of the event at 150.
  engine.charge(100);
  EXPECT_EQ(ran_at, 0u);
  engine.charge(100);
  EXPECT_EQ(engine.now(), 200u);
  // The charge moves the clock from 100 to 200 in one step and then runs what came due, so the
  // event for 150 reads 200.
  EXPECT_EQ(ran_at, 200u);
  EXPECT_STREQ(engine.state_name(waiter), "runnable");  // its time-out came due as well
  EXPECT_EQ(engine.self(), nullptr);
}

TEST(Outside, WakeBeforeTheRun) {
  Engine engine;
  SCOPED_TRACE(sim::seed_note(engine));
  bool woken = false;
  // Keeps the result of block(), which the test expects to be true after a wake().
  Thread* t = engine.spawn("t", [&] { woken = engine.block("x", nullptr); });
  engine.run_for(0);
  EXPECT_STREQ(engine.state_name(t), "blocked");
  // Called with no run in progress: the thread becomes ready here, but continues only inside
  // run_until_finished().
  engine.wake(t);
  EXPECT_EQ(engine.run_until_finished(t), Outcome::Finished);
  EXPECT_TRUE(woken);
}

// ---- paced mode ----------------------------------------------------------------------------

using WallClock = std::chrono::steady_clock;

// Gives elapsed real time in the same unit as engine.now(), so the two can be compared directly.
// The steady clock does not jump when the system time is set.
Nanos wall_since(WallClock::time_point start) {
  return static_cast<Nanos>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(WallClock::now() - start).count());
}

TEST(Paced, NeverRunsAheadOfTheWallClock) {
  EngineConfig c;
  c.paced = true;
  Engine engine(c);
  SCOPED_TRACE(sim::seed_note(engine));
  std::vector<std::pair<Nanos, Nanos>> samples;  // (virtual, wall) since the run began
  // Declared before the callbacks so that they can capture it, and set just before the run, which
  // is when they first execute.
  WallClock::time_point start;
  Thread* t = engine.spawn("sleeper", [&] {
    for (int i = 1; i <= 6; ++i) {
      engine.sleep_until(i * 5'000'000ull);
      samples.emplace_back(engine.now(), wall_since(start));
      for (int k = 0; k < 100; ++k) engine.charge(10'000);  // 1 ms of charged work
      samples.emplace_back(engine.now(), wall_since(start));
    }
  });
  engine.at(12'000'000, [&] { samples.emplace_back(engine.now(), wall_since(start)); });
  start = WallClock::now();
  ASSERT_EQ(engine.run_until_finished(t), Outcome::Finished) << engine.report();
  // Six rounds with two samples each, plus the one from the event at 12 ms, make 13.
  ASSERT_EQ(samples.size(), 13u);
  for (auto [virt, wall] : samples) EXPECT_GE(wall, virt);
  // The last round sleeps until 30 ms and then charges 100 * 10,000 ns = 1 ms, so at least 31 ms
  // of real time must have passed.
  EXPECT_GE(wall_since(start), 31'000'000u);
}

// Pacing only holds the OS thread back: the run makes the same switches and choices.
TEST(Paced, MakesTheSameRunAsUnpaced) {
  // Runs one fixed workload and returns its trace hash and switch count, so two runs can be
  // compared as a whole.
  auto run = [](bool paced) {
    EngineConfig c;
    c.seed = 5;
    c.paced = paced;
    c.preemption = 0.3;
    c.time_slice = 2'000'000;
    Engine engine(c);
    for (int i = 0; i < 3; ++i) {
      engine.spawn("worker", [&engine] {
        // The three workers share this stream, so one change in their interleaving alters who gets
        // which number and spreads through the rest of the run.
        auto& rng = engine.rng(sim::Stream::Test);
        while (engine.now() < 20'000'000) {
          // below() may return 0; the added 1 makes each pass advance the clock, so the loop ends.
          engine.charge(1 + rng.below(50'000));
          if (rng.chance(0.1)) engine.sleep_until(engine.now() + rng.below(1'000'000));
        }
      });
    }
    engine.after(7'000'000, [] {});
    // Leaves room after the workers' limit of 20 ms for a last charge of at most 50 us and a sleep
    // of under 1 ms.
    EXPECT_EQ(engine.run_for(25'000'000), Outcome::Finished) << engine.report();
    return std::make_pair(engine.trace_hash(), engine.switch_count());
  };
  EXPECT_EQ(run(true), run(false)) << "seed=5";
}

TEST(Paced, PostFromAnotherThreadWakesTheEngine) {
  EngineConfig c;
  c.paced = true;
  Engine engine(c);
  SCOPED_TRACE(sim::seed_note(engine));
  Thread* t = engine.spawn("operator input", [&] { engine.block("input", nullptr); });
  std::atomic<bool> posted{false};
  const auto start = WallClock::now();
  std::thread viewer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Set before the post, so the flag is already true by the time the waiter can finish.
    posted = true;
    // The OS thread does not call wake() itself: it hands the call over through post(), and the
    // engine runs it.
    engine.post([&] { engine.wake(t); });
  });
  // Paced, an idle engine waits for input instead of declaring a deadlock.
  EXPECT_EQ(engine.run_until_finished(t), Outcome::Finished) << engine.report();
  // The thread's lambda refers to locals of this test, so it must end before they go out of scope.
  viewer.join();
  EXPECT_TRUE(posted);
  // start was taken before the thread began its 10 ms sleep, so the wait cannot measure shorter.
  EXPECT_GE(wall_since(start), 10'000'000u);
}

TEST(Post, UnpacedRunsAtTheNextSchedulerTurn) {
  Engine engine;
  SCOPED_TRACE(sim::seed_note(engine));
  Nanos ran_at = sim::kNever;
  Thread* t = engine.spawn("t", [&] {
    engine.charge(400);
    engine.post([&] { ran_at = engine.now(); });
    // The posted function runs within this charge, after the clock went from 400 to 500. Running
    // inside post() would give 400, and waiting for the next charge 600.
    engine.charge(100);
    engine.charge(100);
  });
  EXPECT_EQ(engine.run_until_finished(t), Outcome::Finished);
  EXPECT_EQ(ran_at, 500u);
}

}  // namespace
