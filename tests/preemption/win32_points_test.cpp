// The user-mode interlocked operations are scheduling points: threads of one process which check
// and then act without the atomic step meet under preemption for some seed, and never without
// it. (Their results are tested with the rest of the Win32 stand-in.)
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "engine/engine.h"

namespace {

constexpr int kRounds = 20;

struct Shared {
  int counter = 0;
  LONG word = 0;
};

struct InterlockedCase {
  const char* name;
  void (*call)(Shared&);
};

void PrintTo(const InterlockedCase& c, std::ostream* os) {
  *os << c.name;
}

const InterlockedCase kCases[] = {
    {"InterlockedIncrement", [](Shared& s) { InterlockedIncrement(&s.word); }},
    {"InterlockedDecrement", [](Shared& s) { InterlockedDecrement(&s.word); }},
    {"InterlockedExchange", [](Shared& s) { InterlockedExchange(&s.word, 1); }},
    {"InterlockedCompareExchange", [](Shared& s) { InterlockedCompareExchange(&s.word, 1, 0); }},
};

struct Race {
  sim::Outcome outcome;
  int lost;
  std::uint64_t trace;
  std::string seed;
};

// Two application threads read the counter, make the call and write the counter plus one.
Race race(const InterlockedCase& c, std::uint64_t seed, double preemption) {
  sim::EngineConfig config;
  config.seed = seed;
  config.preemption = preemption;
  config.time_slice = 0;
  sim::Engine engine(config);
  Shared s;
  int finished = 0;
  for (const char* name : {"worker", "window"}) {
    engine.spawn(
        name,
        [&] {
          for (int round = 0; round < kRounds; ++round) {
            const int seen = s.counter;
            c.call(s);
            s.counter = seen + 1;
          }
          finished++;
        },
        sim::ThreadKind::User);
  }
  Race out{};
  out.seed = sim::seed_note(engine);
  out.outcome = engine.run_until([&] { return finished == 2; });
  out.lost = 2 * kRounds - s.counter;
  out.trace = engine.trace_hash();
  return out;
}

class InterlockedPoint : public ::testing::TestWithParam<InterlockedCase> {
 protected:
  // The seeds and probabilities here are chosen on purpose; a replay setting would change them.
  void SetUp() override {
    for (Saved& v : saved_) {
      const char* value = std::getenv(v.name);
      v.had = value != nullptr;
      if (v.had) v.value = value;
      unsetenv(v.name);
    }
  }
  void TearDown() override {
    for (Saved& v : saved_)
      if (v.had) setenv(v.name, v.value.c_str(), 1);
  }

 private:
  struct Saved {
    const char* name;
    bool had;
    std::string value;
  };
  Saved saved_[2] = {{"K718_SEED", false, {}}, {"K718_PREEMPT", false, {}}};
};

TEST_P(InterlockedPoint, AnotherThreadGetsInOnlyUnderPreemption) {
  int interleaved = 0;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    const Race off = race(GetParam(), seed, 0.0);
    ASSERT_EQ(off.outcome, sim::Outcome::Finished) << off.seed;
    EXPECT_EQ(off.lost, 0) << off.seed;
    const Race on = race(GetParam(), seed, 0.5);
    ASSERT_EQ(on.outcome, sim::Outcome::Finished) << on.seed;
    interleaved += on.lost > 0 ? 1 : 0;
  }
  EXPECT_GT(interleaved, 0) << GetParam().name << " never let the other thread in";
  const Race a = race(GetParam(), 11, 0.5);
  const Race b = race(GetParam(), 11, 0.5);
  EXPECT_EQ(a.trace, b.trace) << a.seed;
  EXPECT_EQ(a.lost, b.lost) << a.seed;
}

INSTANTIATE_TEST_SUITE_P(Win32, InterlockedPoint, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
