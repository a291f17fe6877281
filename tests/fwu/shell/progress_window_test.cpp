// The progress window and its channel, driven by stand-in workers whose scripts the tests
// choose (stand_in_workers.cpp). The operation is the carrier's serial number (service mode),
// which needs no file: serial_num_thread runs the script.
#include "shell_fixture.h"

#include <algorithm>
#include <regex>

using namespace shelltest;
using board::Mezzanine;

namespace {

class Progress : public ShellTest {
 public:
  // Starts the updater in service mode with this worker script, selects the carrier and asks
  // for a new serial number; the run stops when the progress window is up.
  void start_operation(const std::string& script) {
    boot({carrier()});
    start("857", {{"K718_FWU_STAND_IN", script}});
    select("k718_0");
    type(kSerial, "42");
    ASSERT_TRUE(op().click(main().handle, kSerialWrite));
    run_until([this] { return progress_window().has_value(); });
  }

  std::optional<WindowView> progress_window() const {
    for (const WindowView& w : windows())
      if (w.child(kProgressBar)) return w;
    return std::nullopt;
  }
  WindowView bar() const {
    std::optional<WindowView> p = progress_window();
    EXPECT_TRUE(p) << "no progress window";
    const WindowView* b = p ? p->child(kProgressBar) : nullptr;
    return b ? *b : WindowView{};
  }

  void run_until(const std::function<bool()>& done, sim::Nanos limit = 3600 * kSecond) {
    machine::Result r = m().run_until(done, limit);
    ASSERT_TRUE(r.finished()) << r.report << "\n" << m().seed_note();
  }
  // Runs until the worker has written this many lines that match the pattern.
  void run_until_lines(const std::string& pattern, std::size_t count = 1) {
    const std::regex re(pattern);
    run_until([&] {
      std::size_t n = 0;
      for (const std::string& l : process_->debug_output())
        if (std::regex_search(l, re)) n++;
      return n >= count;
    });
  }

  // The worker's wait for each request: code and milliseconds, -1 for a wait that ran out.
  struct Wait {
    long code;
    long ms;
    bool served;
  };
  std::vector<Wait> waits() const {
    std::vector<Wait> v;
    const std::regex re(
        "serial_num_thread: request (-?[0-9]+) (served|not served) after ([0-9]+) ms\n");
    std::smatch m;
    for (const std::string& l : process_->debug_output())
      if (std::regex_match(l, m, re))
        v.push_back({std::stol(m[1]), std::stol(m[3]), m[2] == "served"});
    return v;
  }
};

// A tick is 15.625 ms, the timer's 10 ms end on ticks: a request is served within one tick.
constexpr long kTickMs = 16;

TEST_F(Progress, TheWindowStandsInFrontAndIgnoresKeysAndCloseCommands) {
  start_operation("w60000 e");
  std::optional<WindowView> p = progress_window();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text, "setting up serial number");
  EXPECT_EQ(p->owner, main().handle);
  EXPECT_FALSE(main().reachable) << "the main window is disabled";
  EXPECT_EQ(op().click(main().handle, kDspOpen).status, OperatorStatus::NotReachable);
  EXPECT_EQ(op().close_box(p->handle).status, OperatorStatus::NoSuchControl) << "no close box";
  for (sim::win32::Key key :
       {sim::win32::Key::Enter, sim::win32::Key::Escape, sim::win32::Key::AltF4}) {
    ASSERT_TRUE(op().press(p->handle, key));
    m().run_for(100 * kMillisecond);
    EXPECT_TRUE(progress_window()) << "a key closed the progress window";
  }
  settle();
  EXPECT_FALSE(progress_window()) << "request 5 closes it";
  EXPECT_TRUE(main().reachable);
  expect_no_box();
  EXPECT_EQ(buttons(), "1011011");
}

TEST_F(Progress, EachRequestIsServedOncePerTick) {
  start_operation("r1000/10 s s s t25 s w1000 e");
  run_until_lines("request 3 served", 4);
  const WindowView b = bar();
  EXPECT_EQ(b.low, 0);
  EXPECT_EQ(b.high, 1000);
  EXPECT_EQ(b.step, 25);
  EXPECT_EQ(b.position, 55);
  settle();
  const std::vector<Wait> w = waits();
  ASSERT_EQ(w.size(), 7u);
  for (const Wait& x : w) {
    EXPECT_TRUE(x.served) << "request " << x.code;
    EXPECT_GE(x.ms, 1) << "request " << x.code << " is served on the next tick, not at once";
    EXPECT_LE(x.ms, kTickMs) << "request " << x.code;
  }
  EXPECT_FALSE(progress_window());
  expect_no_box();
}

// A value that is not a request is left alone and the event is not set for it: the worker waits
// the whole 10 s, then the next request is served as usual.
TEST_F(Progress, UnknownCodesAreIgnoredWithoutTheEvent) {
  for (long code : {6L, 9L, 255L, -1L}) {
    SCOPED_TRACE("code " + std::to_string(code));
    start_operation("p" + std::to_string(code) + " s e");
    settle();
    const std::vector<Wait> w = waits();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].code, code);
    EXPECT_FALSE(w[0].served);
    EXPECT_GE(w[0].ms, 10000);
    EXPECT_LE(w[0].ms, 10000 + kTickMs);
    // The code was left in the channel and the next request took its place.
    EXPECT_TRUE(w[1].served);
    EXPECT_TRUE(w[2].served);
    EXPECT_FALSE(progress_window());
    expect_no_box();
    TearDown();
  }
}

// Request 4 on a bar that a phase of the workers' sizes filled shows it empty again (its
// position is held at 1000 in the new range, and the step past the maximum starts over); on a
// fresh bar it stays at 0. The step is left at -10 until the next request 1.
TEST_F(Progress, RestartEmptiesAFilledBarAndLeavesAFreshOneEmpty) {
  struct Case {
    const char* name;
    const char* script;
    int steps_before;  // request 3 served before the restart
  } cases[] = {
      {"a filled bar", "r5000/500 s s s s s s s s s s b w1000 r500/5 s w1000 e", 10},
      {"a bar filled to exactly 1000", "r1000/250 s s s s b w1000 r500/5 s w1000 e", 4},
      {"a fresh bar", "b w1000 r500/5 s w1000 e", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_operation(c.script);
    if (c.steps_before > 0) {
      run_until_lines("request 3 served", static_cast<std::size_t>(c.steps_before));
      EXPECT_GT(bar().position, 0);
    }
    run_until_lines("request 4 served");
    WindowView b = bar();
    EXPECT_EQ(b.low, 0);
    EXPECT_EQ(b.high, 1000);
    EXPECT_EQ(b.step, -10);
    EXPECT_EQ(b.position, 0);
    run_until_lines("request 3 served", static_cast<std::size_t>(c.steps_before) + 1);
    b = bar();
    EXPECT_EQ(b.high, 500);
    EXPECT_EQ(b.step, 5);
    EXPECT_EQ(b.position, 5) << "the new phase starts from empty";
    settle();
    expect_no_box();
    TearDown();
  }
}

// A window that does not serve a request within 10 s holds the worker up no longer. The stand-in
// stalls the window by posting request 5 while it goes on: the window joins it and serves
// nothing more, so each later wait runs out, and the window closes once the worker has ended.
TEST_F(Progress, TheTenSecondWaitRunsOutWithAStalledWindow) {
  start_operation("p5 s s e");
  const sim::Nanos posted = now();
  settle();
  const std::vector<Wait> w = waits();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_TRUE(w[0].served);
  for (std::size_t i = 1; i < w.size(); i++) {
    EXPECT_FALSE(w[i].served) << "wait " << i;
    EXPECT_GE(w[i].ms, 10000) << "wait " << i;
    EXPECT_LE(w[i].ms, 10000 + kTickMs) << "wait " << i;
  }
  EXPECT_GE(now() - posted, 30 * kSecond);
  EXPECT_FALSE(progress_window());
  EXPECT_TRUE(main().reachable);
  expect_no_box();
}

TEST_F(Progress, TheEndOfTheOperation) {
  struct Case {
    const char* name;
    const char* script;
    bool failed;
  } cases[] = {
      {"a worker that fails at once", "f e", true},
      {"a worker that fails after its steps", "r10/1 s s f e", true},
      {"a worker that succeeds", "r10/1 s s e", false},
      {"a worker that does nothing", "e", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_operation(c.script);
    settle();
    if (c.failed) {
      EXPECT_TRUE(progress_window()) << "the box comes before the window closes";
      if (std::string(c.script) == "f e") {
        EXPECT_EQ(bar().position, 0) << "the bar never moved";
      }
      expect_box({"Update failed.", "Error", kIconError, Box::Owner::Progress});
    }
    expect_no_box();
    EXPECT_FALSE(progress_window());
    EXPECT_TRUE(main().reachable);
    const std::vector<Wait> w = waits();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back().code, 5);
    EXPECT_TRUE(w.back().served);
    TearDown();
  }
}

// Without its thread, its event or its window the operation does not start, and says so.
TEST_F(Progress, AnOperationThatCannotStart) {
  struct Case {
    const char* name;
    std::function<void(ShellTest&)> fault;
    Box box;
  } cases[] = {
      {"the thread cannot start",
       [](ShellTest& t) {
         t.m().desktop().faults().fail_always(sim::win32::Fault::CreateThread,
                                              ERROR_NOT_ENOUGH_MEMORY);
       },
       {"Failed to start thread.", "DialogBox failure", kIconError, Box::Owner::Progress}},
      {"the event cannot be made",
       [](ShellTest& t) {
         t.m().desktop().faults().fail_always(sim::win32::Fault::CreateEventA,
                                              ERROR_NO_SYSTEM_RESOURCES);
       },
       {"Failed to start thread.", "DialogBox failure", kIconError, Box::Owner::Progress}},
      {"the progress window cannot be created",
       [](ShellTest& t) {
         t.m().desktop().windows().faults().failing_dialogs.push_back(
             sim::win32::ResourceId{true, 136, {}});
       },
       {"Unable to create dialog.", "DialogBox failure", kIconError, Box::Owner::Main}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boot({carrier()});
    start("857", {{"K718_FWU_STAND_IN", "e"}});
    select("k718_0");
    type(kSerial, "42");
    c.fault(*this);
    click(kSerialWrite);
    expect_box(c.box);
    expect_no_box();
    EXPECT_FALSE(progress_window());
    EXPECT_TRUE(main().reachable);
    EXPECT_EQ(take_debug(), Lines{}) << "no worker ran";
    TearDown();
  }
}

}  // namespace
