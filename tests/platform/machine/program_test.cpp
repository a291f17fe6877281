// Programs as loadable images, and running a machine until every process waits for input.
#include <string>
#include <vector>

#include "probe_fixture.h"
#include "sim/win32.h"

using namespace probe_test;

namespace {

// Built anew from the same module path at each call, so the two starts in the first test share a
// file but no image object.
machine::ProgramImage counter() {
  return machine::ProgramImage::from_module(COUNTER_PROGRAM_PATH);
}

// A process that printed nothing gives an empty string, so the comparison fails with a readable
// message where front() on an empty vector would be undefined.
std::string first_line(const machine::Process& p) {
  const std::vector<std::string> lines = p.debug_output();
  return lines.empty() ? std::string() : lines.front();
}

// ---- program images
// ------------------------------------------------------------------------------

// Two processes run the same image, one after the other or at the same time: each sees its
// own, zeroed globals.
class SameImage : public ::testing::TestWithParam<bool> {};

// With the parameter false, a runs to its end before b starts; with true, both are live during the
// program's Sleep(1000). Either way g_starts must go from 0 to 1 in each process, so both lines
// say starts=1 and both exit codes are 40 + 1 = 41. A global shared between runs or left over from
// the first would show as starts=2 and 42 in b.
TEST_P(SameImage, EachProcessStartsFromZeroedGlobals) {
  const bool at_once = GetParam();
  auto m = started(spec());
  machine::Process& a = m->create_process("first", true);
  machine::Process& b = m->create_process("second", true);
  std::string why;
  const std::string args = at_once ? "stay" : "";
  sim::Thread* ta = m->start_program(a, counter(), args, &why);
  ASSERT_NE(ta, nullptr) << why;
  if (!at_once) {
    ASSERT_TRUE(m->run_until_finished(ta).finished());
  }
  sim::Thread* tb = m->start_program(b, counter(), args, &why);
  ASSERT_NE(tb, nullptr) << why;
  if (at_once) {
    // The program prints its line just before the long sleep, so stopping here catches a after
    // WinMain has begun and before it ends. The instances have to be compared now, because
    // instance() is null again once a process has ended.
    ASSERT_TRUE(m->run_until([&] { return !a.debug_output().empty(); }).finished());
    EXPECT_NE(a.instance(), b.instance()) << "a second live instance is a copy";
  }
  machine::Result r = m->run();
  ASSERT_TRUE(r.finished()) << r.report;
  // The empty argument string of the sequential case must arrive as cmd=[]. The last field,
  // own=yes, says that GetModuleHandleA(nullptr) gave the program its own hInstance, which a
  // second live copy could get wrong.
  EXPECT_EQ(first_line(a), "starts=1 cmd=[" + args + "] show=10 prev=null own=yes");
  EXPECT_EQ(first_line(b), "starts=1 cmd=[" + args + "] show=10 prev=null own=yes");
  EXPECT_TRUE(a.ended());
  EXPECT_TRUE(b.ended());
  EXPECT_EQ(a.exit_code(), 41u);
  EXPECT_EQ(b.exit_code(), 41u);
}

INSTANTIATE_TEST_SUITE_P(Runs, SameImage, ::testing::Values(false, true), [](const auto& info) {
  return std::string(info.param ? "at_the_same_time" : "one_after_the_other");
});

TEST(Program, InstanceReachesTheImagesSymbolsUntilTheProcessEnds) {
  auto m = started(spec());
  machine::Process& p = m->create_process("app", true);
  EXPECT_EQ(p.instance(), nullptr);
  EXPECT_EQ(p.exit_code(), 259u) << "STILL_ACTIVE before it has run";
  // No run call comes between this start and the reads below, so the instance and its symbols must
  // be in place when start_program returns.
  sim::Thread* main = m->start_program(p, counter(), "stay");
  ASSERT_NE(main, nullptr);
  void* instance = p.instance();
  ASSERT_NE(instance, nullptr);
  // The lookup returns an untyped address, so the cast has to match the type of g_marker in
  // counter.cpp. Its extern "C" there keeps the plain name findable.
  auto* marker = static_cast<int*>(sim::win32::image_symbol(instance, "g_marker"));
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(*marker, 0x718);
  EXPECT_EQ(sim::win32::image_symbol(instance, "no_such_symbol"), nullptr);
  EXPECT_EQ(sim::win32::image_symbol(&p, "g_marker"), nullptr) << "not an instance";
  EXPECT_FALSE(p.ended());
  EXPECT_EQ(p.exit_code(), 259u);
  EXPECT_EQ(m->start_program(p, counter()), nullptr) << "one program per process";
  ASSERT_TRUE(m->run().finished());
  EXPECT_TRUE(p.ended());
  // The saved instance value serves only as a key from here on. The marker pointer led into the
  // image that is now closed and must not be read again.
  EXPECT_EQ(p.instance(), nullptr);
  EXPECT_EQ(sim::win32::image_symbol(instance, "g_marker"), nullptr) << "the image is closed";
  EXPECT_EQ(m->spawn(p, "late", [] {}), nullptr) << "an ended process starts no thread";
}

// The "leave" argument makes the program keep an event and a handle to PROBE0. The process's own
// count covers both, while the device's count covers just the second. The kernel process is
// fetched before the run and queried after the end, so it has to outlast its program.
TEST(Program, EndClosesTheHandlesItLeftOpen) {
  auto m = started(spec());
  machine::Process& p = m->create_process("app", true);
  auto* kp = static_cast<sim::kernel::Process*>(p.kernel_process());
  ASSERT_NE(m->start_program(p, counter(), "leave"), nullptr);
  ASSERT_TRUE(m->run().finished());
  EXPECT_TRUE(p.ended());
  EXPECT_EQ(kp->open_handle_count(), 0u);
  EXPECT_EQ(m->kernel().open_handles(m->pdo(0)), 0u) << "the driver saw the close";
  EXPECT_TRUE(m->remove_board(0).ok()) << "no handle holds the stack";
}

// Both refusals use the same process as the successful start at the end: a failed start must not
// use up the single program a process may run. Each refusal returns null and puts its reason in
// why.
TEST(Program, AModuleThatCannotRunIsRefused) {
  auto m = started(spec());
  machine::Process& p = m->create_process("app", true);
  std::string why;
  EXPECT_EQ(m->start_program(p, machine::ProgramImage::from_module("/nonexistent.so"), "", &why),
            nullptr);
  EXPECT_NE(why.find("cannot load"), std::string::npos) << why;
  // The probe driver is a module without WinMain.
  EXPECT_EQ(m->start_program(p, machine::ProgramImage::from_module(PROBE_DRIVER_PATH), "", &why),
            nullptr);
  EXPECT_NE(why.find("no WinMain"), std::string::npos) << why;
  EXPECT_NE(m->start_program(p, counter()), nullptr) << "the process is still free to run one";
  EXPECT_TRUE(m->run().finished());
}

// ---- waiting for input -------------------------------------------------------------------------

// A thread body that waits for the operator, as a window thread in its message loop does.
std::function<void()> message_loop(machine::Machine& m, int* token) {
  // Blocks once and does not loop, so a single wake lets the body return and the thread finish.
  return [&m, token] { m.engine().block_for_input("GetMessage", token); };
}

// The app waits for input after 50 ms and the window of the other process at once, but that
// process also has a worker busy until 200 ms. The run therefore has to last 200 ms and stop
// before the 300 ms limit, long before the system thread's hour is over.
TEST(RunUntilInput, ReturnsAsSoonAsEveryProcessWaitsForInput) {
  auto m = started(spec());
  int token = 0;
  machine::Process& app = m->create_process("app", true);
  machine::Process& other = m->create_process("other", true);
  m->spawn(app, "app: main", [&] {
    Sleep(50);
    m->engine().block_for_input("GetMessage", &token);
  });
  sim::Thread* worker = m->spawn(other, "other: worker", [] { Sleep(200); });
  sim::Thread* window = m->spawn(other, "other: window", message_loop(*m, &token));
  // Kernel activity far in the future does not hold the run back.
  m->spawn_system("later",
                  [&] { m->engine().sleep_until(m->engine().now() + 3600 * machine::kSecond); });
  // Installing the driver and starting the board come before this point, so the limit applies to
  // the difference and not to the absolute time.
  const sim::Nanos start = m->engine().now();
  machine::Result r = m->run_until_input();
  // Finished means here that the awaited state was reached, not that the threads ended: the window
  // thread is still blocked.
  EXPECT_EQ(r.outcome, sim::Outcome::Finished) << r.report;
  EXPECT_TRUE(worker->finished()) << "a process with a busy thread is not waiting for input";
  EXPECT_TRUE(m->engine().waiting_for_input(window));
  EXPECT_LT(m->engine().now() - start, 300 * machine::kMillisecond);
  // The operator's turn: the machine stays put until someone acts.
  m->engine().wake(window);
  EXPECT_EQ(m->run_until_input().outcome, sim::Outcome::Finished);
  EXPECT_TRUE(window->finished());
}

TEST(RunUntilInput, OnlyInputWaitersLeftIsIdleNotADeadlock) {
  auto m = started(spec());
  int token = 0;
  machine::Process& app = m->create_process("app", true);
  m->spawn(app, "app: window", message_loop(*m, &token));
  // A plain run() does not take waiting for input as its goal, so it ends Idle, and the report has
  // to name the reason.
  machine::Result r = m->run();
  EXPECT_EQ(r.outcome, sim::Outcome::Idle) << r.report;
  EXPECT_NE(r.report.find("waiting for input"), std::string::npos) << r.report;
  EXPECT_EQ(m->problems(), "") << "idle is no problem";
}

TEST(RunUntilInput, AProcessStuckElsewhereMakesTheRunIdleWithTheReport) {
  auto m = started(spec());
  int token = 0;
  machine::Process& app = m->create_process("app", true);
  machine::Process& stuck = m->create_process("stuck", true);
  m->spawn(app, "app: window", message_loop(*m, &token));
  // Nothing ever sets this event, so the wait cannot end, and it is a wait for an object rather
  // than for input. One such process is enough to keep run_until_input() from Finished, even
  // though the other one is at its message wait.
  m->spawn(stuck, "stuck: main", [] {
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(ev, INFINITE);
  });
  machine::Result r = m->run_until_input();
  EXPECT_EQ(r.outcome, sim::Outcome::Idle) << r.report;
  EXPECT_NE(r.report.find("\"stuck: main\" user blocked"), std::string::npos) << r.report;
}

}  // namespace
