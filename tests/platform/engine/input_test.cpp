// Waiting for input: a run in which only the operator can make progress is Idle, not a
// deadlock; a run with no input waiter and nothing due still deadlocks.
#include <gtest/gtest.h>

#include <string>

#include "engine/engine.h"

namespace {

using sim::Engine;
using sim::Nanos;
using sim::Outcome;
using sim::Thread;

constexpr Nanos kMs = 1'000'000;

bool never() {
  return false;
}

// Who is blocked when the run runs dry, and how the run must end.
struct DryCase {
  const char* name;
  bool input_waiter;
  bool plain_waiter;
  Outcome outcome;
};

class RunsDry : public ::testing::TestWithParam<DryCase> {};

TEST_P(RunsDry, IsIdleOnlyWhenSomeoneWaitsForInput) {
  const DryCase c = GetParam();
  Engine engine;
  SCOPED_TRACE(sim::seed_note(engine));
  int token = 0;
  if (c.input_waiter) engine.spawn("window", [&] { engine.block_for_input("GetMessage", &token); });
  if (c.plain_waiter) engine.spawn("worker", [&] { engine.block("event", &token); });
  engine.spawn("busy", [&] { engine.charge(5 * kMs); });
  EXPECT_EQ(engine.run_until(never), c.outcome);
  EXPECT_EQ(engine.now(), 5 * kMs) << "time stops where activity ran out";
  const std::string report = engine.report();
  if (c.outcome == Outcome::Idle) {
    EXPECT_NE(report.find("idle:"), std::string::npos) << report;
    EXPECT_NE(report.find("\"window\" system waiting for input on \"GetMessage\""),
              std::string::npos)
        << report;
  } else {
    EXPECT_NE(report.find("deadlock:"), std::string::npos) << report;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waiters, RunsDry,
    ::testing::Values(DryCase{"only_an_input_waiter", true, false, Outcome::Idle},
                      DryCase{"input_and_plain_waiters", true, true, Outcome::Idle},
                      DryCase{"only_a_plain_waiter", false, true, Outcome::Deadlock}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InputWait, EndsByWakeOrDeadlineLikeBlock) {
  Engine engine;
  SCOPED_TRACE(sim::seed_note(engine));
  int token = 0;
  bool timed_out_result = true;
  Nanos timed_out_at = 0;
  Thread* window = engine.spawn("window", [&] {
    timed_out_result = engine.block_for_input("GetMessage", &token, 40 * kMs);
    timed_out_at = engine.now();
    engine.block_for_input("GetMessage", &token);
  });
  // A deadline is activity: the run jumps to it instead of going idle first.
  EXPECT_EQ(engine.run_until(never), Outcome::Idle);
  EXPECT_FALSE(timed_out_result);
  EXPECT_EQ(timed_out_at, 40 * kMs);
  EXPECT_TRUE(engine.waiting_for_input(window));
  EXPECT_STREQ(engine.state_name(window), "waiting for input");
  // The operator acts from outside: the thread goes on, and the run finishes.
  engine.wake(window);
  EXPECT_FALSE(engine.waiting_for_input(window));
  EXPECT_EQ(engine.run_until_finished(window), Outcome::Finished);
}

TEST(InputWait, IsNoInputWaitOnceWoken) {
  Engine engine;
  SCOPED_TRACE(sim::seed_note(engine));
  int token = 0;
  Thread* window = nullptr;
  window = engine.spawn("window", [&] {
    EXPECT_TRUE(engine.block_for_input("GetMessage", &token));
    engine.block("plain wait", &token);  // not for input: this one deadlocks the run
  });
  engine.spawn("operator", [&] {
    engine.sleep_until(10 * kMs);
    engine.wake(window);
  });
  EXPECT_EQ(engine.run_until(never), Outcome::Deadlock);
  EXPECT_FALSE(engine.waiting_for_input(window));
}

TEST(InputWait, IsNormalInATimedRun) {
  Engine engine;
  int token = 0;
  engine.spawn("window", [&] { engine.block_for_input("GetMessage", &token); });
  EXPECT_EQ(engine.run_for(100 * kMs), Outcome::Finished);
  EXPECT_EQ(engine.now(), 100 * kMs);
}

TEST(InputWait, OutcomeHasAName) {
  EXPECT_STREQ(sim::to_string(Outcome::Idle), "Idle");
}

}  // namespace
