// Scheduling: waits and wakes, the processor thread, preemption, deadlock, failure, teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace {

using sim::Engine;
using sim::EngineConfig;
using sim::Nanos;
using sim::Outcome;
using sim::Thread;
using sim::ThreadKind;

// Tests that compare seeds or preemption settings on purpose must not have them replaced by a
// K718_SEED / K718_PREEMPT replay.
class NoSeedOverride {
 public:
  // Copies each value before unsetting the variable, since the pointer from getenv need not stay
  // valid afterwards. The tests declare this object ahead of their first Engine, so that the
  // engines are built without the variables.
  NoSeedOverride() {
    for (Saved& v : saved_) {
      if (const char* value = std::getenv(v.name)) {
        v.value = value;
        v.had = true;
        unsetenv(v.name);
      }
    }
  }
  // Puts back only what was set before, so later tests in the same process see the environment
  // they would have seen without this object.
  ~NoSeedOverride() {
    for (Saved& v : saved_)
      if (v.had) setenv(v.name, v.value.c_str(), 1);
  }

 private:
  // The had flag keeps a variable that was set to an empty value apart from one that was not set
  // at all.
  struct Saved {
    const char* name;
    std::string value;
    bool had = false;
  };
  Saved saved_[2] = {{"K718_SEED", {}, {}}, {"K718_PREEMPT", {}, {}}};
};

// With preemption left at 0.0 a charge does not switch threads at random; at 1.0 ordinary threads
// switch at every point. The other settings, the time slice among them, keep the engine's
// defaults.
EngineConfig config_with(std::uint64_t seed, double preemption = 0.0) {
  EngineConfig c;
  c.seed = seed;
  c.preemption = preemption;
  return c;
}

// Records "name@time" entries in the order the simulation produced them.
struct Log {
  Engine& engine;
  std::vector<std::string> lines;
  // The time is read when the entry is added, so a step logged before its charge carries the time
  // at which the step began: "A@1000" is A's second step of 1000 ns.
  void add(const std::string& what) { lines.push_back(what + "@" + std::to_string(engine.now())); }
};

// ---- block / wake / time-out ----------------------------------------------------------------

struct WaitCase {
  const char* name;
  Nanos deadline;  // relative to the start of the wait; kNever for none
  Nanos wake_at;   // when an event wakes the thread; kNever for never
  bool expect_woken;
  // Absolute simulated time, unlike the deadline. The waiter charges 1000 ns before it waits, so a
  // deadline of 5000 that passes gives 6000 here.
  Nanos expect_return;
};

// GoogleTest finds this overload by the argument's type and uses it to print the parameter;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const WaitCase& c, std::ostream* os) {
  *os << c.name;
}

class BlockWake : public ::testing::TestWithParam<WaitCase> {};

// The waiter moves to 1000 ns, blocks, and records both the result and the time of its return. A
// wake gives true at the wake's time and a time-out gives false at the deadline; a deadline equal
// to the current time ends the wait without the clock moving.
TEST_P(BlockWake, ReturnsWhetherWokenAndWhen) {
  const WaitCase& c = GetParam();
  Engine engine(config_with(7));
  SCOPED_TRACE(sim::seed_note(engine));
  int object = 0;
  // Starts as the opposite of what is expected, so the test fails if the thread never gets to
  // store a result.
  bool woken = !c.expect_woken;
  Nanos returned = 0;
  Thread* t = engine.spawn("waiter", [&] {
    engine.charge(1000);
    // kNever must be passed on unchanged: with the current time added it would no longer be the
    // value that means no deadline.
    const Nanos deadline = c.deadline == sim::kNever ? sim::kNever : engine.now() + c.deadline;
    woken = engine.block("test wait", &object, deadline);
    returned = engine.now();
  });
  // Queued before the run starts, hence ahead of the time-out that block() adds later. In the tie
  // case both fall at 3000 (1000 + 2000), and the order of queueing decides that the wait counts
  // as woken.
  if (c.wake_at != sim::kNever) engine.at(c.wake_at, [&] { engine.wake(t); });
  ASSERT_EQ(engine.run_until_finished(t), Outcome::Finished) << engine.report();
  EXPECT_EQ(woken, c.expect_woken);
  EXPECT_EQ(returned, c.expect_return);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockWake,
    ::testing::Values(WaitCase{"woken_before_deadline", 5000, 3000, true, 3000},
                      WaitCase{"deadline_passes_first", 5000, 9000, false, 6000},
                      // Same time: the wake was scheduled first, so it runs first.
                      WaitCase{"wake_scheduled_before_the_wait_at_its_deadline", 2000, 3000, true,
                               3000},
                      WaitCase{"no_deadline_woken", sim::kNever, 123456, true, 123456},
                      WaitCase{"deadline_already_passed", 0, sim::kNever, false, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

// A wake is not stored up for a later wait, so code that blocks must check its condition first.
// Here the wait runs its full length: 100 ns of charge and 500 ns of waiting end at 600.
TEST(Wake, OnRunnableThreadIsNotRemembered) {
  Engine engine(config_with(3));
  SCOPED_TRACE(sim::seed_note(engine));
  Thread* sleeper = nullptr;
  bool woken = true;
  sleeper = engine.spawn("sleeper", [&] {
    engine.charge(100);
    // The earlier wake() found this thread runnable and must not end this wait.
    woken = engine.block("late", nullptr, engine.now() + 500);
  });
  engine.wake(sleeper);  // from outside, before the run: the thread is runnable
  ASSERT_EQ(engine.run_until_finished(sleeper), Outcome::Finished) << engine.report();
  EXPECT_FALSE(woken);
  EXPECT_EQ(engine.now(), 600u);
}

// sleep_until() ignores wakes. The one at 2'000 must neither shorten the sleep nor move its end.
TEST(Wake, DoesNotEndASleepAndSleepEndsExactly) {
  Engine engine(config_with(3));
  SCOPED_TRACE(sim::seed_note(engine));
  Nanos ended = 0;
  Thread* t = engine.spawn("sleeper", [&] {
    engine.sleep_until(10'000);
    ended = engine.now();
  });
  engine.at(2'000, [&] { engine.wake(t); });
  ASSERT_EQ(engine.run_until_finished(t), Outcome::Finished) << engine.report();
  EXPECT_EQ(ended, 10'000u);
}

// A wait that ends by a wake can leave its time-out behind in the queue. That time-out belongs to
// the first wait only; if it ended whichever wait is current, the second would return at 1'000
// instead of 5'000.
TEST(Wake, StaleTimeoutOfAnEarlierWaitDoesNotEndALaterOne) {
  Engine engine(config_with(5));
  SCOPED_TRACE(sim::seed_note(engine));
  Thread* t = nullptr;
  std::vector<bool> results;
  t = engine.spawn("waiter", [&] {
    results.push_back(engine.block("first", nullptr, 1'000));   // woken at 500
    results.push_back(engine.block("second", nullptr, 5'000));  // the 1'000 time-out is stale
    // Stores the time check beside the two results, so a single comparison covers both how the
    // waits ended and when.
    results.push_back(engine.now() == 5'000);
  });
  engine.at(500, [&] { engine.wake(t); });
  ASSERT_EQ(engine.run_until_finished(t), Outcome::Finished) << engine.report();
  EXPECT_EQ(results, (std::vector<bool>{true, false, true}));
}

// ---- the processor thread ------------------------------------------------------------------

// A worker charges in steps; an event makes the processor runnable in the middle of them.
// The processor must run at the worker's next point, and the worker must go on right after
// the processor blocks, although another thread is runnable all along.
TEST(Processor, RunsAtNextPointAndReturnsToTheInterruptedThread) {
  // The seed decides which worker starts, so several seeds are tried and the expected order is
  // built from the first log entry.
  for (std::uint64_t seed : {1, 2, 3, 4, 5, 6}) {
    Engine engine(config_with(seed));
    SCOPED_TRACE(sim::seed_note(engine));
    Log log{engine, {}};
    Thread* processor = nullptr;
    // The first pass through the loop comes from the thread's start and not from an interrupt, so
    // it is not logged.
    bool first = true;
    processor = engine.spawn(
        "processor",
        [&] {
          for (;;) {
            if (!first) log.add("P");
            first = false;
            engine.block("interrupt", nullptr);
          }
        },
        ThreadKind::Processor);
    auto worker_body = [&](const std::string& name) {
      // The name is captured by value because the parameter is gone by the time the thread runs;
      // the engine and the log outlive the run and can be references.
      return [&, name] {
        for (int i = 0; i < 4; ++i) {
          log.add(name);
          engine.charge(1000);
        }
      };
    };
    Thread* a = engine.spawn("A", worker_body("A"));
    Thread* b = engine.spawn("B", worker_body("B"));
    // 1'500 falls inside the charge that takes the first worker from 1000 to 2000. A charge is not
    // cut short, so the processor gets its turn at 2000.
    engine.at(1'500, [&] { engine.wake(processor); });
    ASSERT_EQ(engine.run_until([&] { return a->finished() && b->finished(); }), Outcome::Finished)
        << engine.report();
    // Whichever worker ran first was interrupted at its charge that passed 1'500.
    const char who = log.lines.at(0)[0];
    const std::string w(1, who);
    const std::string other(1, who == 'A' ? 'B' : 'A');
    // Two workers with four entries each and one from the processor make nine, so six are there to
    // copy. They reach just far enough to show the other worker starting after the first has
    // ended.
    const std::vector<std::string> head(log.lines.begin(), log.lines.begin() + 6);
    EXPECT_EQ(head, (std::vector<std::string>{w + "@0", w + "@1000", "P@2000", w + "@2000",
                                              w + "@3000", other + "@4000"}));
  }
}

TEST(Processor, WokenByAThreadRunsBeforeThatThreadGoesOnAndBeforeAnyOther) {
  Engine engine(config_with(11));
  SCOPED_TRACE(sim::seed_note(engine));
  std::vector<std::string> order;
  Thread* processor = nullptr;
  bool served = false;
  processor = engine.spawn(
      "processor",
      [&] {
        // The processor has to be in this wait before T wakes it, since a wake on a runnable
        // thread is lost. The test relies on a runnable processor being chosen ahead of T.
        engine.block("idle", nullptr);
        order.push_back("P");
        served = true;
        engine.block("idle", nullptr);
      },
      ThreadKind::Processor);
  Thread* t = engine.spawn("T", [&] {
    engine.wake(processor);  // waking never switches by itself
    order.push_back("T1");
    // The point at which the switch takes place: the processor is runnable by now, runs until it
    // blocks again, and T then goes on with T2.
    engine.yield();
    order.push_back("T2");
  });
  engine.spawn("U", [&] { order.push_back("U"); });
  // The processor ends up blocked again and does not finish, so the served flag stands in for its
  // end.
  ASSERT_EQ(engine.run_until([&] { return served && t->finished(); }), Outcome::Finished)
      << engine.report();
  // U may run before T (a free choice), but never between T1, P and T2.
  std::vector<std::string> without_u;
  for (auto& s : order)
    if (s != "U") without_u.push_back(s);
  EXPECT_EQ(without_u, (std::vector<std::string>{"T1", "P", "T2"}));
  // The run may stop before U has had a turn. find() then returns the end, and the position is the
  // size of the list, which rightly counts as after T2.
  auto pos = [&](const char* s) {
    return std::find(order.begin(), order.end(), s) - order.begin();
  };
  EXPECT_TRUE(pos("U") < pos("T1") || pos("U") > pos("T2"));
}

// Preemption is at 1.0, which would make an ordinary thread give way at each charge. The processor
// passes three charges with A and B runnable and must still log its three entries in a row.
TEST(Processor, IsNeverPreempted) {
  Engine engine(config_with(9, 1.0));
  SCOPED_TRACE(sim::seed_note(engine));
  std::vector<std::string> order;
  engine.spawn(
      "processor",
      [&] {
        for (int i = 0; i < 3; ++i) {
          order.push_back("P");
          engine.charge(10);
        }
      },
      ThreadKind::Processor);
  engine.spawn("A", [&] { order.push_back("A"); });
  engine.spawn("B", [&] { order.push_back("B"); });
  ASSERT_EQ(engine.run_until([&] { return order.size() == 5; }), Outcome::Finished)
      << engine.report();
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
            (std::vector<std::string>{"P", "P", "P"}));
}

// ---- preemption and choice -----------------------------------------------------------------

std::string interleaving(std::uint64_t seed, double preemption) {
  Engine engine(config_with(seed, preemption));
  SCOPED_TRACE(sim::seed_note(engine));
  std::string out;
  for (char name : {'a', 'b'}) {
    // The name is captured by value: the threads run only after the loop, when the loop variable
    // no longer exists.
    engine.spawn(std::string(1, name), [&, name] {
      for (int i = 0; i < 3; ++i) {
        out.push_back(name);
        engine.charge(10);
      }
    });
  }
  // The condition never holds, so the run goes on until both threads have finished and nothing is
  // left to do. The engine reports that as Deadlock, which is the normal end here.
  EXPECT_EQ(engine.run_until([] { return false; }), Outcome::Deadlock);
  return out;
}

// The string holds one letter per step, so it shows the switches directly. Which letter comes
// first depends on the seed, hence two accepted answers for each setting.
TEST(Preemption, OffRunsEachThreadToItsEndFullSwitchesAtEveryPoint) {
  NoSeedOverride no_override;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed=" + std::to_string(seed));
    const std::string off = interleaving(seed, 0.0);
    EXPECT_TRUE(off == "aaabbb" || off == "bbbaaa") << off;
    const std::string full = interleaving(seed, 1.0);
    EXPECT_TRUE(full == "ababab" || full == "bababa") << full;
  }
}

// A thread that never waits must not keep the others from running, as each would have its
// own processor; with slicing off it does, and only the time limit ends the run.
TEST(TimeSlice, BusyThreadGivesWayAfterItsSlice) {
  struct Case {
    Nanos slice;
    Outcome expect;
    Nanos other_ran_by;  // kNever: the other thread never ran
  };
  for (const Case& c :
       {Case{1'000'000, Outcome::Finished, 1'000'000}, Case{250'000, Outcome::Finished, 250'000},
        Case{0, Outcome::TimeLimit, sim::kNever}}) {
    EngineConfig config = config_with(13);
    // A slice of 0 turns slicing off. The spinner then keeps the processor for good, and the other
    // thread is expected not to get past its first wait.
    config.time_slice = c.slice;
    Engine engine(config);
    SCOPED_TRACE(sim::seed_note(engine) + " slice=" + std::to_string(c.slice));
    Nanos other_ran = sim::kNever;
    bool spinner_started = false;
    engine.spawn("spinner", [&] {
      spinner_started = true;
      for (;;) engine.charge(1000);
    });
    Thread* other = engine.spawn("other", [&] {
      engine.block("start", nullptr, 1);  // let the spinner go first
      other_ran = engine.now();
    });
    // The limit of 50 ms is what ends the case without slicing; both other cases finish long
    // before it.
    EXPECT_EQ(engine.run_until_finished(other, 50'000'000), c.expect) << engine.report();
    EXPECT_TRUE(spinner_started);
    // A slice can end only at a point, and the spinner has one every 1000 ns, so the other thread
    // may run up to one charge later than the slice says.
    if (c.other_ran_by == sim::kNever)
      EXPECT_EQ(other_ran, sim::kNever);
    else
      EXPECT_LE(other_ran, c.other_ran_by + 1000);
  }
}

// Interrupts served in the middle of a slice do not give the interrupted thread a new one.
TEST(TimeSlice, InterruptsDoNotRenewTheSlice) {
  Engine engine(config_with(14));
  SCOPED_TRACE(sim::seed_note(engine));
  Thread* processor = engine.spawn(
      "processor",
      [&] {
        for (;;) engine.block("interrupt", nullptr);
      },
      ThreadKind::Processor);
  // The event queues itself again every 100'000 ns. It is a std::function so that the lambda can
  // refer to itself, and it is captured by reference, so it must stay alive for the whole run.
  std::function<void()> tick = [&] {
    engine.wake(processor);
    engine.after(100'000, tick);
  };
  engine.after(100'000, tick);
  Nanos other_ran = sim::kNever;
  engine.spawn("spinner", [&] {
    for (;;) engine.charge(1000);
  });
  Thread* other = engine.spawn("other", [&] {
    engine.block("start", nullptr, 1);
    other_ran = engine.now();
  });
  EXPECT_EQ(engine.run_until_finished(other, 50'000'000), Outcome::Finished) << engine.report();
  // If an interrupt restarted the slice, a slice longer than the 100'000 ns between interrupts
  // would not run out, and the run above would hit its time limit.
  EXPECT_LE(other_ran, engine.config().time_slice + 1000);
}

// Only the first thread to run in each engine is counted. With a fair choice the spread around 100
// is about 8, so 60 leaves wide room, while a thread that is passed over or strongly disfavoured
// still fails. The seeds are fixed, so the counts repeat from run to run.
TEST(Choice, EveryRunnableThreadCanGoFirst) {
  NoSeedOverride no_override;
  int first[3] = {0, 0, 0};
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    Engine engine(config_with(seed));
    SCOPED_TRACE(sim::seed_note(engine));
    int who = -1;
    for (int i = 0; i < 3; ++i)
      engine.spawn("t" + std::to_string(i), [&, i] {
        if (who < 0) who = i;
      });
    // All three threads run to their end before this returns, so who has been set and is a valid
    // index below.
    ASSERT_EQ(engine.run_until([] { return false; }), Outcome::Deadlock);
    ++first[who];
  }
  for (int count : first) EXPECT_GT(count, 60);  // 100 expected each
}

// A busy scenario: threads with random charges, timed waits woken by each other and by
// events, sleeps and spawns from events, under preemption.
std::pair<std::uint64_t, std::uint64_t> busy_trace(std::uint64_t seed) {
  EngineConfig c = config_with(seed, 0.3);
  Engine engine(c);
  SCOPED_TRACE(sim::seed_note(engine));
  std::vector<Thread*> workers;
  int object = 0;
  for (int i = 0; i < 5; ++i) {
    // Spawning from outside does not run the thread, so the vector holds all five workers before
    // the first body reads its size. It is captured by reference for that reason.
    workers.push_back(engine.spawn("worker" + std::to_string(i), [&engine, &workers, &object] {
      // All workers draw from the engine's own generator, which follows the seed. They share one
      // sequence, so a change in the order of threads also changes the later draws and soon shows
      // in the trace.
      auto& rng = engine.rng(sim::Stream::Test);
      for (int k = 0; k < 200; ++k) {
        engine.charge(1 + rng.below(2000));
        if (rng.chance(0.2)) engine.wake(workers[rng.below(workers.size())]);
        // Each wait here has a deadline. The wakes go to random workers and may miss, so without
        // one a worker could stay blocked and the run would not finish.
        if (rng.chance(0.1)) engine.block("busy", &object, engine.now() + rng.below(5000));
        if (rng.chance(0.05)) engine.sleep_until(engine.now() + rng.below(3000));
        if (rng.chance(0.02))
          engine.after(rng.below(4000), [&engine, &workers] {
            engine.wake(workers[engine.rng(sim::Stream::Test).below(workers.size())]);
          });
      }
    }));
  }
  engine.after(10'000, [&] { engine.spawn("late", [&] { engine.charge(50); }); });
  EXPECT_EQ(engine.run_until([&] {
    for (auto* w : workers)
      if (!w->finished()) return false;
    return true;
  }),
            Outcome::Finished)
      << engine.report();
  // The hash is compared between runs; the switch count lets the caller see that the scenario
  // really did interleave.
  return {engine.trace_hash(), engine.switch_count()};
}

// The first two runs must agree in both hash and switch count. For the other seed only the hash
// has to differ, as two different schedules may well contain the same number of switches.
TEST(Determinism, SameSeedSameTraceOtherSeedOtherTrace) {
  NoSeedOverride no_override;
  const auto a = busy_trace(42);
  const auto b = busy_trace(42);
  const auto c = busy_trace(43);
  EXPECT_EQ(a, b) << "seed=42 (replay with K718_SEED=42)";
  EXPECT_NE(a.first, c.first) << "seeds 42 and 43";
  EXPECT_GT(a.second, 100u);
}

// ---- time limit ---------------------------------------------------------------------------

TEST(TimeLimit, StopsASpinningThreadAndALaterRunGoesOn) {
  Engine engine(config_with(2));
  SCOPED_TRACE(sim::seed_note(engine));
  int steps = 0;
  Thread* t = engine.spawn("spinner", [&] {
    while (steps < 100) {
      ++steps;
      engine.charge(1000);
    }
  });
  // The run goes on at 10'000 itself and stops at the first point past it.
  EXPECT_EQ(engine.run_until([] { return false; }, 10'000), Outcome::TimeLimit);
  // Ten steps bring the clock to exactly 10'000, which is not yet past the limit. The eleventh
  // charge ends at 11'000 and stops the run there, with the thread suspended inside that charge;
  // the next run takes up the remaining 89 steps.
  EXPECT_EQ(engine.now(), 11'000u);
  EXPECT_EQ(steps, 11);
  EXPECT_EQ(engine.run_until_finished(t), Outcome::Finished) << engine.report();
  EXPECT_EQ(steps, 100);
}

// With no thread to run, the clock can stop exactly at the limit and not beyond it. The event at
// 50'000 stays queued for the second run.
TEST(TimeLimit, IdleEngineJumpsToTheLimitWhenSomethingLaterIsDue) {
  Engine engine(config_with(2));
  SCOPED_TRACE(sim::seed_note(engine));
  bool ran = false;
  engine.at(50'000, [&] { ran = true; });
  EXPECT_EQ(engine.run_until([&] { return ran; }, 20'000), Outcome::TimeLimit);
  EXPECT_EQ(engine.now(), 20'000u);
  EXPECT_EQ(engine.run_until([&] { return ran; }), Outcome::Finished);
  EXPECT_EQ(engine.now(), 50'000u);
}

// ---- deadlock ------------------------------------------------------------------------------

std::string deadlock_report() {
  Engine engine(config_with(77));
  SCOPED_TRACE(sim::seed_note(engine));
  auto* mutex_a = new int(0);  // heap objects: their addresses differ between the two calls
  auto* mutex_b = new int(0);
  engine.spawn("left", [&] {
    engine.charge(500);
    engine.block("mutex A", mutex_a);
  });
  engine.spawn("right", [&] {
    // The sleep to 1000 and the charge of 200 put the start of this wait at 1200, the time the
    // report must give. The left thread blocks at 500.
    engine.sleep_until(1000);
    engine.charge(200);
    engine.block("mutex B", mutex_b);
  });
  engine.spawn("done", [] {});
  engine.spawn(
      "processor", [&] { engine.block("interrupt", nullptr); }, ThreadKind::Processor);
  const Outcome o = engine.run_until([] { return false; });
  EXPECT_EQ(o, Outcome::Deadlock);
  EXPECT_FALSE(engine.failed());
  // The text is taken while the engine and its blocked threads still exist; the string itself does
  // not depend on them and can be returned.
  std::string report = engine.report();
  delete mutex_a;
  delete mutex_b;
  return report;
}

TEST(Deadlock, ReportNamesEveryLiveThreadItsWaitAndSince) {
  NoSeedOverride no_override;
  const std::string r = deadlock_report();
  for (const char* needle :
       {"deadlock", "seed=77 (replay with K718_SEED=77)", "\"left\" system blocked on \"mutex A\"",
        "\"right\" system blocked on \"mutex B\"", "since 500 ns", "since 1200 ns",
        "\"processor\" processor blocked on \"interrupt\"", "(1 finished)"}) {
    EXPECT_NE(r.find(needle), std::string::npos) << "missing '" << needle << "' in\n" << r;
  }
  EXPECT_EQ(r.find("\"done\""), std::string::npos) << r;
  // Objects print as numbers that do not depend on addresses.
  EXPECT_NE(r.find("object#1"), std::string::npos) << r;
  EXPECT_NE(r.find("object#2"), std::string::npos) << r;
  // The second call builds a new engine and new heap objects. Equal text means that neither
  // addresses nor anything else outside the seed gets into the report.
  EXPECT_EQ(r, deadlock_report());
}

TEST(Deadlock, IsNotDeclaredWhileATimeoutIsPending) {
  Engine engine(config_with(4));
  SCOPED_TRACE(sim::seed_note(engine));
  Thread* t = engine.spawn("waiter", [&] { engine.block("long wait", nullptr, 9'000'000'000); });
  EXPECT_EQ(engine.run_until_finished(t), Outcome::Finished) << engine.report();
  // The clock jumps over the nine seconds, so the test does not take that long. The value is also
  // too large for 32 bits.
  EXPECT_EQ(engine.now(), 9'000'000'000u);
}

// ---- failure -------------------------------------------------------------------------------

struct Sentinel {
  // The flag must outlive the engine, because the engine's destructor is what unwinds suspended
  // threads. The tests therefore declare their flags outside the block that holds the engine.
  bool* destroyed;
  ~Sentinel() { *destroyed = true; }
};

// fail() does not return on a simulated thread, and the thread's stack stays as it was. Its local
// object is destroyed only with the engine, and after_fail must remain false even through that
// unwinding.
TEST(Fail, FromAFiberStopsTheRunAndNeverResumesIt) {
  bool destroyed = false;
  bool after_fail = false;
  int other_steps = 0;
  {
    Engine engine(config_with(21, 0.5));
    SCOPED_TRACE(sim::seed_note(engine));
    engine.spawn("checker", [&] {
      Sentinel s{&destroyed};
      engine.charge(3000);
      engine.fail("bug check 0x7f");
      after_fail = true;
    });
    engine.spawn("other", [&] {
      for (;;) {
        ++other_steps;
        engine.charge(100);
      }
    });
    EXPECT_EQ(engine.run_until([] { return false; }), Outcome::Failed);
    EXPECT_TRUE(engine.failed());
    // The clock and the other thread's step count are kept to show that the second run_until()
    // returns Failed without running anything.
    const Nanos at_failure = engine.now();
    const int steps_at_failure = other_steps;
    const std::string r = engine.report();
    EXPECT_NE(r.find("bug check 0x7f"), std::string::npos) << r;
    EXPECT_NE(r.find("on thread \"checker\""), std::string::npos) << r;
    EXPECT_NE(r.find(sim::seed_note(engine)), std::string::npos) << r;
    EXPECT_NE(r.find("\"checker\" system abandoned"), std::string::npos) << r;
    // A failed engine stays failed: nothing more runs.
    EXPECT_EQ(engine.run_until([] { return false; }), Outcome::Failed);
    EXPECT_EQ(engine.now(), at_failure);
    EXPECT_EQ(other_steps, steps_at_failure);
    EXPECT_FALSE(destroyed);  // the abandoned fiber keeps its stack until the engine goes
  }
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(after_fail);
}

// fail_soft() returns to its caller, so one event can report twice. The first message is kept, as
// later ones may only be consequences of it.
TEST(Fail, FirstFailureWins) {
  Engine engine(config_with(1));
  SCOPED_TRACE(sim::seed_note(engine));
  engine.at(10, [&] {
    engine.fail_soft("first");
    engine.fail_soft("second");
  });
  EXPECT_EQ(engine.run_until([] { return false; }), Outcome::Failed);
  const std::string r = engine.report();
  EXPECT_NE(r.find("first"), std::string::npos) << r;
  EXPECT_EQ(r.find("second"), std::string::npos) << r;
}

// Inside an event fail() leaves the callback at once. The event at 200 is already queued but must
// not run, and the clock stays at the time of the failure.
TEST(Fail, FromAnEventEndsTheEventAndTheRun) {
  Engine engine(config_with(1));
  SCOPED_TRACE(sim::seed_note(engine));
  bool rest_of_event = false;
  bool later_event = false;
  engine.at(100, [&] {
    engine.fail("device fell off the bus");
    rest_of_event = true;
  });
  engine.at(200, [&] { later_event = true; });
  EXPECT_EQ(engine.run_until([] { return false; }), Outcome::Failed);
  EXPECT_FALSE(rest_of_event);
  EXPECT_FALSE(later_event);
  EXPECT_EQ(engine.now(), 100u);
  EXPECT_NE(engine.report().find("in a timed event at 100 ns"), std::string::npos)
      << engine.report();
}

TEST(Fail, SoftFromAFiberStopsAtTheNextPoint) {
  Engine engine(config_with(1));
  SCOPED_TRACE(sim::seed_note(engine));
  int steps = 0;
  engine.spawn("t", [&] {
    engine.fail_soft("soft");
    ++steps;  // fail_soft returns
    engine.charge(1);
    ++steps;  // but the run stopped at that point
  });
  EXPECT_EQ(engine.run_until([] { return false; }), Outcome::Failed);
  EXPECT_EQ(steps, 1);
}

// Outside the run there is no thread or event to abandon, so fail() throws to its caller instead.
// The engine is marked as failed all the same.
TEST(Fail, OutsideTheSimulationThrows) {
  Engine engine(config_with(1));
  SCOPED_TRACE(sim::seed_note(engine));
  EXPECT_THROW(engine.fail("outside"), sim::Failure);
  EXPECT_TRUE(engine.failed());
}

// The exception does not pass through run_until() to the test: the engine turns it into a failure
// and puts its text in the report.
TEST(Fail, UncaughtExceptionOnAThreadIsAFailure) {
  Engine engine(config_with(1));
  SCOPED_TRACE(sim::seed_note(engine));
  engine.spawn("thrower", [&] {
    engine.charge(5);
    throw std::runtime_error("bad state");
  });
  EXPECT_EQ(engine.run_until([] { return false; }), Outcome::Failed);
  EXPECT_NE(engine.report().find("bad state"), std::string::npos) << engine.report();
}

// ---- teardown ------------------------------------------------------------------------------

TEST(Teardown, UnwindsEverySuspendedFiber) {
  // One flag for each state in which a thread can be when the engine goes: blocked, asleep,
  // stopped inside a charge, and spawned but not yet run.
  bool blocked = false, sleeping = false, at_point = false, never_started = false;
  {
    Engine engine(config_with(8));
    SCOPED_TRACE(sim::seed_note(engine));
    engine.spawn("blocked", [&] {
      Sentinel s{&blocked};
      engine.block("forever", nullptr);
    });
    engine.spawn("sleeping", [&] {
      Sentinel s{&sleeping};
      engine.sleep_until(1'000'000'000);
    });
    // Lets the first two threads reach their waits before the spinner exists. The next run then
    // ends on its time limit with the spinner stopped at a point.
    ASSERT_EQ(engine.run_for(1), sim::Outcome::Finished);
    engine.spawn("at point", [&] {
      Sentinel s{&at_point};
      for (;;) engine.charge(100);
    });
    ASSERT_EQ(engine.run_until([] { return false; }, 5'000), Outcome::TimeLimit);
    auto owned = std::make_shared<Sentinel>(&never_started);
    engine.spawn("never started", [owned] {});
    // Leaves the copy in the thread's closure as the only owner. The flag can now turn true only
    // when the engine destroys a closure that was never called.
    owned.reset();
    EXPECT_FALSE(blocked || sleeping || at_point || never_started);
  }
  EXPECT_TRUE(blocked);
  EXPECT_TRUE(sleeping);
  EXPECT_TRUE(at_point);
  EXPECT_TRUE(never_started);
}

// Stacks of finished threads are reused: live threads must never share one, whatever the
// order in which threads end.
TEST(Teardown, ShortLivedThreadsNeverShareAStack) {
  Engine engine(config_with(17, 0.2));
  SCOPED_TRACE(sim::seed_note(engine));
  int corrupted = 0;
  int finished = 0;
  engine.spawn("spawner", [&] {
    for (int i = 0; i < 700; ++i) {
      engine.spawn("child", [&, i] {
        // volatile keeps the compiler from dropping the writes or assuming the values at the later
        // check, so the bytes really go to this thread's stack and are read back from it.
        volatile unsigned char buffer[8192];
        for (unsigned k = 0; k < sizeof buffer; ++k) buffer[k] = static_cast<unsigned char>(i + k);
        // The wait between filling and checking gives other threads time to run on their stacks.
        // Children start about 100 ns apart and wait up to 50'000, so many are alive at once, and
        // the random lengths make them end out of order.
        engine.block("a while", nullptr,
                     engine.now() + engine.rng(sim::Stream::Test).below(50'000));
        for (unsigned k = 0; k < sizeof buffer; ++k)
          if (buffer[k] != static_cast<unsigned char>(i + k)) {
            ++corrupted;
            break;
          }
        ++finished;
      });
      engine.charge(100);
    }
  });
  ASSERT_EQ(engine.run_until([&] { return finished == 700; }), Outcome::Finished)
      << engine.report();
  EXPECT_EQ(corrupted, 0);
}

// The pointer is set for threads and for events alike, and is null both before the run and after
// it.
TEST(Current, IsTheRunningEngineOnlyDuringTheRun) {
  Engine engine(config_with(1));
  SCOPED_TRACE(sim::seed_note(engine));
  Engine* seen_on_thread = nullptr;
  Engine* seen_in_event = nullptr;
  engine.spawn("t", [&] { seen_on_thread = Engine::current(); });
  engine.at(5, [&] { seen_in_event = Engine::current(); });
  EXPECT_EQ(Engine::current(), nullptr);
  engine.run_for(10);
  EXPECT_EQ(seen_on_thread, &engine);
  EXPECT_EQ(seen_in_event, &engine);
  EXPECT_EQ(Engine::current(), nullptr);
}

TEST(Misuse, BlockOutsideAThreadAborts) {
  Engine engine(config_with(1));
  SCOPED_TRACE(sim::seed_note(engine));
  // The statement of a death test runs in a child process, so the abort, and in the second case
  // the added event, leave this engine as it was.
  EXPECT_DEATH(engine.block("nope", nullptr), "block\\(\\) called outside a simulated thread");
  EXPECT_DEATH(
      {
        engine.at(1, [&] { engine.block("nope", nullptr); });
        engine.run_for(10);
      },
      "called from a timed event");
}

TEST(Misuse, SecondProcessorAborts) {
  Engine engine(config_with(1));
  SCOPED_TRACE(sim::seed_note(engine));
  engine.spawn(
      "p1", [] {}, ThreadKind::Processor);
  // The first processor has only been spawned and has not run yet; the limit applies at the spawn
  // itself, not at the start of the thread.
  EXPECT_DEATH(engine.spawn(
                   "p2", [] {}, ThreadKind::Processor),
               "at most one");
}

}  // namespace
