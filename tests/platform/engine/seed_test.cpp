// Seeds and streams: the generator, stream independence, the K718_SEED and K718_PREEMPT
// overrides.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace {

using sim::Engine;
using sim::EngineConfig;
using sim::Rng;
using sim::Stream;

// Advances the caller's generator, since rng comes in by reference: a second call on the same one
// continues the sequence instead of repeating it.
std::vector<std::uint64_t> draws(Rng& rng, int n) {
  std::vector<std::uint64_t> out;
  for (int i = 0; i < n; ++i) out.push_back(rng.next());
  return out;
}

TEST(Rng, SameSeedSameSequenceOtherSeedOther) {
  Rng a(5), b(5), c(6), zero(0);
  const auto da = draws(a, 16);
  EXPECT_EQ(da, draws(b, 16));
  EXPECT_NE(da, draws(c, 16));
  // Seed 0 must still give a live generator (an all-zero xoshiro state would stick at 0).
  const auto dz = draws(zero, 16);
  EXPECT_NE(dz, std::vector<std::uint64_t>(16, 0));
}

TEST(Rng, BelowStaysInRangeAndCoversIt) {
  Rng rng(99);
  // A bound of 0 leaves no value below it, so the test pins the result to 0, the same as for a
  // bound of 1.
  EXPECT_EQ(rng.below(0), 0u);
  EXPECT_EQ(rng.below(1), 0u);
  // The last bound does not fit in a signed 64-bit integer, so it exercises the top bit of the
  // range arithmetic.
  for (std::uint64_t n : {2ull, 3ull, 7ull, 1000ull, (1ull << 63) + 1}) {
    SCOPED_TRACE("n=" + std::to_string(n));
    for (int i = 0; i < 2000; ++i) ASSERT_LT(rng.below(n), n);
  }
  // 60,000 draws over six values average 10,000 each with a standard deviation of about 91, so a
  // margin of 1,000 catches real bias and not noise.
  int counts[6] = {};
  for (int i = 0; i < 60'000; ++i) ++counts[rng.below(6)];
  for (int c : counts) {
    EXPECT_GT(c, 9'000);
    EXPECT_LT(c, 11'000);
  }
}

TEST(Rng, UnitAndChance) {
  Rng rng(3);
  // lo and hi start at the opposite ends of the range, so the first draw replaces both.
  double lo = 1, hi = 0, sum = 0;
  for (int i = 0; i < 20'000; ++i) {
    const double u = rng.unit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    lo = std::min(lo, u);
    hi = std::max(hi, u);
    sum += u;
  }
  EXPECT_LT(lo, 0.01);
  EXPECT_GT(hi, 0.99);
  EXPECT_NEAR(sum / 20'000, 0.5, 0.02);
  int hits = 0;
  // Each true adds 1. The expected count is 20,000 * 0.25 = 5,000 with a standard deviation of
  // about 61, well inside the margin of 400.
  for (int i = 0; i < 20'000; ++i) hits += rng.chance(0.25);
  EXPECT_NEAR(hits, 5'000, 400);
  // Certain outcomes draw nothing, so a zero probability leaves the stream as it was.
  Rng x(8), y(8);
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(x.chance(0.0));
    EXPECT_TRUE(x.chance(1.0));
  }
  // x has made twenty chance() calls and y none, so equal next values show that none of those
  // calls consumed a draw.
  EXPECT_EQ(x.next(), y.next());
}

// Both replay settings are cleared for these tests and put back afterwards.
class SeedEnv : public ::testing::Test {
 protected:
  // Runs before each test body, so an engine built there sees only the settings that the test
  // itself makes.
  void SetUp() override {
    for (Saved& v : saved_) {
      const char* old = std::getenv(v.name);
      v.had = old != nullptr;
      // The text is copied before unsetenv(), which may invalidate the pointer from getenv(). The
      // had flag keeps a variable set to an empty string apart from one that was not set.
      if (v.had) v.value = old;
      unsetenv(v.name);
    }
  }
  // Runs even after a fatal assertion in the body, so a setenv() made by one test does not leak
  // into the next.
  void TearDown() override {
    for (Saved& v : saved_) {
      if (v.had)
        setenv(v.name, v.value.c_str(), 1);
      else
        unsetenv(v.name);
    }
  }

 private:
  struct Saved {
    const char* name;
    bool had = false;
    std::string value;
  };
  // SetUp() and TearDown() loop over this array, so another variable needs only an entry and a
  // larger size.
  Saved saved_[2] = {{"K718_SEED", false, {}}, {"K718_PREEMPT", false, {}}};
};

TEST_F(SeedEnv, StreamsAreIndependentAndDifferPerSeed) {
  EngineConfig c;
  c.seed = 1234;
  Engine a(c), b(c);
  // Drawing from one stream leaves the others untouched.
  for (int i = 0; i < 50; ++i) a.rng(Stream::Hardware).next();
  // a has drawn fifty times from Hardware and b not at all. Had the streams shared state, the
  // Schedule draws would differ here.
  EXPECT_EQ(draws(a.rng(Stream::Schedule), 8), draws(b.rng(Stream::Schedule), 8));
  std::vector<std::vector<std::uint64_t>> heads;
  for (Stream s : {Stream::Schedule, Stream::Hardware, Stream::Fault, Stream::Test})
    heads.push_back(draws(b.rng(s), 4));
  // Starting j at i + 1 compares each pair once: four streams make six pairs.
  for (std::size_t i = 0; i < heads.size(); ++i)
    for (std::size_t j = i + 1; j < heads.size(); ++j) EXPECT_NE(heads[i], heads[j]);
  c.seed = 1235;
  Engine other(c);
  // The temporary engine lives until the end of the full expression, so the generator reference
  // stays valid while draws() uses it.
  EXPECT_NE(draws(other.rng(Stream::Fault), 4),
            draws(Engine(EngineConfig{}).rng(Stream::Fault), 4));
}

struct EnvCase {
  const char* env;  // nullptr: not set
  std::uint64_t expect;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of EnvCase.
// The null check is needed because streaming a null char pointer is undefined.
void PrintTo(const EnvCase& c, std::ostream* os) {
  *os << "K718_SEED=" << (c.env == nullptr ? "(unset)" : c.env) << " -> " << c.expect;
}

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one from SeedEnv.
class SeedOverride : public SeedEnv, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(SeedOverride, EnvironmentReplacesTheConfiguredSeed) {
  // Must come before the engine is built, because construction is when the environment is read.
  if (GetParam().env != nullptr) setenv("K718_SEED", GetParam().env, 1);
  EngineConfig c;
  c.seed = 77;
  Engine engine(c);
  EXPECT_EQ(engine.seed(), GetParam().expect);
  const std::string s = std::to_string(GetParam().expect);
  EXPECT_EQ(sim::seed_note(engine), "seed=" + s + " (replay with K718_SEED=" + s + ")");
  // The override drives the streams, not just the printed number.
  EngineConfig direct;
  direct.seed = GetParam().expect;
  // Without this the reference engine would take the override as well, and the comparison would no
  // longer set the environment against the configuration.
  unsetenv("K718_SEED");
  Engine reference(direct);
  EXPECT_EQ(engine.rng(Stream::Schedule).next(), reference.rng(Stream::Schedule).next());
}

// An empty value counts as not set and keeps 77. Hexadecimal works with either case of prefix and
// digits, as in 0x1F = 1 * 16 + 15 = 31, and the largest 64-bit value is accepted.
INSTANTIATE_TEST_SUITE_P(Cases, SeedOverride,
                         ::testing::Values(EnvCase{nullptr, 77}, EnvCase{"", 77},
                                           EnvCase{"12345", 12345}, EnvCase{"0x1F", 31},
                                           EnvCase{"0XfFfF", 65535},
                                           EnvCase{"18446744073709551615", ~0ull}),
                         [](const auto& info) {
                           // Test names must be unique, and both the unset and the empty case
                           // expect 77, so they get words of their own.
                           if (info.param.env == nullptr) return std::string("unset");
                           if (*info.param.env == '\0') return std::string("empty");
                           return "value" + std::to_string(info.param.expect);
                         });

TEST_F(SeedEnv, MalformedOverrideAborts) {
  // In order: trailing text, a prefix without digits, a sign, a value above the 64-bit maximum,
  // and no number at all.
  for (const char* bad : {"12abc", "0x", "-5", "99999999999999999999", "seed"}) {
    SCOPED_TRACE(bad);
    setenv("K718_SEED", bad, 1);
    // The statement runs in a child process, so the loop goes on after each abort. The pattern
    // requires the error output to name the variable.
    EXPECT_DEATH(Engine{}, "K718_SEED");
  }
}

struct PreemptCase {
  const char* env;  // nullptr: not set
  double configured;
  double expect;
  const char* note;  // what seed_note() says for seed 77
};

void PrintTo(const PreemptCase& c, std::ostream* os) {
  *os << "K718_PREEMPT=" << (c.env == nullptr ? "(unset)" : c.env) << " over " << c.configured;
}

class PreemptOverride : public SeedEnv, public ::testing::WithParamInterface<PreemptCase> {};

TEST_P(PreemptOverride, EnvironmentReplacesTheConfiguredProbability) {
  const PreemptCase& c = GetParam();
  if (c.env != nullptr) setenv("K718_PREEMPT", c.env, 1);
  EngineConfig config;
  config.seed = 77;
  config.preemption = c.configured;
  Engine engine(config);
  // An exact comparison, so parsing the text must yield the same double as the literal in the
  // case.
  EXPECT_EQ(engine.config().preemption, c.expect);
  // The flag tells where the value came from, not whether it changed anything: "0" counts as set,
  // an empty string does not.
  EXPECT_EQ(engine.preemption_from_environment(), c.env != nullptr && *c.env != '\0');
  EXPECT_EQ(sim::seed_note(engine), c.note);
}

// The note leaves the probability out only when it is 0 and did not come from the environment.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreemptOverride,
    ::testing::Values(
        PreemptCase{nullptr, 0.0, 0.0, "seed=77 (replay with K718_SEED=77)"},
        PreemptCase{"", 0.0, 0.0, "seed=77 (replay with K718_SEED=77)"},
        // The test's own value is part of the replay line too.
        PreemptCase{nullptr, 0.3, 0.3,
                    "seed=77 preemption=0.3 (replay with K718_SEED=77 K718_PREEMPT=0.3)"},
        PreemptCase{"0.2", 0.0, 0.2,
                    "seed=77 preemption=0.2 (replay with K718_SEED=77 K718_PREEMPT=0.2)"},
        PreemptCase{"1", 0.3, 1.0,
                    "seed=77 preemption=1 (replay with K718_SEED=77 K718_PREEMPT=1)"},
        PreemptCase{".05", 0.0, 0.05,
                    "seed=77 preemption=0.05 (replay with K718_SEED=77 K718_PREEMPT=0.05)"},
        // Turned off from outside: replaying without the setting would turn it back on.
        PreemptCase{"0", 0.3, 0.0,
                    "seed=77 preemption=0 (replay with K718_SEED=77 K718_PREEMPT=0)"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The setting reaches the scheduler: two threads that charge three times each run one after
// the other without preemption and alternate at every point with it certain.
TEST_F(SeedEnv, PreemptionFromTheEnvironmentDrivesTheSchedule) {
  // Each call builds a new engine, which picks up the environment as it is at that moment.
  auto order = [] {
    EngineConfig config;
    config.seed = 5;
    Engine engine(config);
    std::string out;
    for (char name : {'a', 'b'}) {
      // name is captured by value because the loop variable is gone by the time the thread runs.
      engine.spawn(std::string(1, name), [&, name] {
        for (int i = 0; i < 3; ++i) {
          out.push_back(name);
          engine.charge(10);
        }
      });
    }
    // The condition never holds, so the run goes on until both threads have ended.
    engine.run_until([] { return false; });
    return out;
  };
  const std::string off = order();
  // Which thread starts is the scheduler's choice, so either order passes.
  EXPECT_TRUE(off == "aaabbb" || off == "bbbaaa") << off;
  setenv("K718_PREEMPT", "1", 1);
  const std::string on = order();
  EXPECT_TRUE(on == "ababab" || on == "bababa") << on;
}

TEST_F(SeedEnv, MalformedPreemptionAborts) {
  // Covers values outside 0 to 1, trailing text and stray punctuation. strtod() alone would accept
  // "1e-1", "inf" and "+0.5", so the parser has to be stricter than that.
  for (const char* bad :
       {"-0.1", "1.5", "abc", "0.2x", "1e-1", ".", "0,2", "0..1", "inf", "+0.5"}) {
    SCOPED_TRACE(bad);
    setenv("K718_PREEMPT", bad, 1);
    EXPECT_DEATH(Engine{}, "K718_PREEMPT");
  }
}

}  // namespace
