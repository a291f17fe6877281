// kernel32's objects as an application sees them: one handle table per process for files,
// events and threads; event and thread semantics with time-outs in virtual time; injected faults.
#include <process.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "probe_fixture.h"
#include "sim/desktop.h"

using namespace probe_test;

namespace {

// Opens the driver's device for this process. A failure gives INVALID_HANDLE_VALUE and not null,
// so a plain null test on the result would miss it.
HANDLE open_probe() {
  return CreateFileA("\\\\.\\PROBE0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The second argument of CreateEventA selects manual reset. With FALSE a successful wait takes the
// signal away again.
HANDLE auto_event(BOOL signalled = FALSE) {
  return CreateEventA(nullptr, FALSE, signalled, nullptr);
}
// Stays signalled until ResetEvent, however many waits succeed in between.
HANDLE manual_event(BOOL signalled = FALSE) {
  return CreateEventA(nullptr, TRUE, signalled, nullptr);
}

// Turns a handle into a number, so that tests can check which slot of the table it names.
std::uintptr_t value(HANDLE h) {
  return reinterpret_cast<std::uintptr_t>(h);
}

// A thread start routine that runs a test's closure.
DWORD WINAPI run_closure(LPVOID p) {
  // The parameter is a pointer to the caller's function object, so the closure runs in place and
  // not as a copy.
  return (*static_cast<std::function<DWORD()>*>(p))();
}

// Only the address of the closure is handed over. The closure, and what it captures by reference,
// must therefore live until the thread has finished with it.
HANDLE start(std::function<DWORD()>* body) {
  return CreateThread(nullptr, 0, run_closure, body, 0, nullptr);
}

// The engine's virtual clock. It moves with simulated work and sleeps, not with the time the test
// takes to run.
sim::Nanos now() {
  return sim::Engine::current()->now();
}

// ---- one name space ----------------------------------------------------------------------------

TEST(HandleTable, FilesEventsAndThreadsShareOneNameSpace) {
  auto m = started(spec());
  in_app(*m, [&] {
    HANDLE e1 = auto_event();
    HANDLE file = open_probe();
    std::function<DWORD()> body = [] { return DWORD{0}; };
    HANDLE thread = start(&body);
    // The file is compared with INVALID_HANDLE_VALUE because a failed CreateFileA is not null,
    // while events and threads fail with null.
    ASSERT_TRUE(e1 && file != INVALID_HANDLE_VALUE && thread);
    // Handles are multiples of four and the first slot is 4, so three objects of different kinds
    // get 4, 8 and 12 from the one table.
    EXPECT_EQ(value(e1), 4u);
    EXPECT_EQ(value(file), 8u);
    EXPECT_EQ(value(thread), 12u);
    // The lowest free slot is taken first, whatever kind the new object is.
    ASSERT_TRUE(CloseHandle(file));
    ASSERT_TRUE(CloseHandle(e1));
    // Slots 4 and 8 are free now. The new event takes 4 although a file was closed first, the file
    // takes 8, and the next event skips the thread's 12 and gets 16.
    HANDLE e2 = manual_event();
    EXPECT_EQ(value(e2), 4u);
    HANDLE file2 = open_probe();
    EXPECT_EQ(value(file2), 8u);
    HANDLE e3 = auto_event();
    EXPECT_EQ(value(e3), 16u);
    for (HANDLE h : {e2, file2, e3, thread}) EXPECT_TRUE(CloseHandle(h));
  });
}

TEST(HandleTable, CountsPerKindFollowOpensAndCloses) {
  auto m = started(spec());
  machine::Process& p = m->create_process("app", true);
  // Kept outside the closure so that the counts can be read again after the application's part has
  // ended.
  auto* kp = static_cast<sim::kernel::Process*>(p.kernel_process());
  ASSERT_TRUE(m->run_in_process(p, [&] {
                 HANDLE a = auto_event();
                 HANDLE b = manual_event();
                 HANDLE f = open_probe();
                 EXPECT_EQ(kp->open_handle_count(sim::kernel::HandleKind::Event), 2u);
                 EXPECT_EQ(kp->open_handle_count(sim::kernel::HandleKind::File), 1u);
                 EXPECT_EQ(kp->open_handle_count(), 3u);
                 CloseHandle(a);
                 CloseHandle(f);
                 EXPECT_EQ(kp->open_handle_count(sim::kernel::HandleKind::Event), 1u);
                 EXPECT_EQ(kp->open_handle_count(sim::kernel::HandleKind::File), 0u);
                 CloseHandle(b);
               }).finished());
  EXPECT_EQ(kp->open_handle_count(), 0u);
  // The same balance seen from the driver's side: closing the file handle has also released the
  // device.
  EXPECT_EQ(m->kernel().open_handles(m->pdo(0)), 0u);
}

// Every call that takes a handle, given one of the wrong kind, a closed one or one that never
// existed: ERROR_INVALID_HANDLE, and nothing reaches the driver or the object.
enum class Given { Event, File, Thread, Closed, Unknown, Unaligned };

// One row of the table: a call by name and the kind of bad handle it is given.
struct Misuse {
  const char* call;
  Given given;
};

class HandleMisuse : public ::testing::TestWithParam<Misuse> {};

TEST_P(HandleMisuse, FailsWithInvalidHandle) {
  const Misuse c = GetParam();
  auto m = started(spec());
  in_app(*m, [&] {
    std::function<DWORD()> body = [] { return DWORD{0}; };
    HANDLE h = nullptr;
    switch (c.given) {
      case Given::Event:
        h = manual_event(TRUE);
        break;
      case Given::File:
        h = open_probe();
        break;
      case Given::Thread:
        h = start(&body);
        break;
      case Given::Closed:
        // Created signalled, so a wait that still reached the closed object would succeed at once
        // and show itself as a wrong result.
        h = manual_event(TRUE);
        ASSERT_TRUE(CloseHandle(h));
        break;
      case Given::Unknown:
        // Properly aligned but far beyond the few slots this process has used, so it tests the
        // lookup and not the alignment.
        h = reinterpret_cast<HANDLE>(std::uintptr_t{0x400});
        break;
      case Given::Unaligned:
        // Fills the first slot, handle 4. A lookup that dropped the low bits of 5 would land on
        // this live event and succeed.
        manual_event(TRUE);
        h = reinterpret_cast<HANDLE>(std::uintptr_t{5});
        break;
    }
    ASSERT_TRUE(h != nullptr && h != INVALID_HANDLE_VALUE);
    const std::string call = c.call;
    SetLastError(0);
    // Starts as TRUE so that a call name matching no branch below fails the test instead of
    // passing unnoticed.
    BOOL ok = TRUE;
    // A value no call here would return, so the DeviceIoControl branch can see that the byte count
    // was really set to 0.
    DWORD n = 77;
    unsigned char buffer[4] = {};
    if (call == "DeviceIoControl") {
      ok = DeviceIoControl(h, probe::kCompleteWith, nullptr, 0, buffer, sizeof buffer, &n, nullptr);
      EXPECT_EQ(n, 0u);
    } else if (call == "ReadFile") {
      ok = ReadFile(h, buffer, sizeof buffer, &n, nullptr);
    } else if (call == "WriteFile") {
      ok = WriteFile(h, buffer, sizeof buffer, &n, nullptr);
    } else if (call == "SetEvent") {
      ok = SetEvent(h);
    } else if (call == "ResetEvent") {
      ok = ResetEvent(h);
    } else if (call == "GetExitCodeThread") {
      ok = GetExitCodeThread(h, &n);
    } else if (call == "WaitForSingleObject") {
      // WaitForSingleObject reports failure through its own return value, so it is checked here
      // and then turned into the common flag.
      EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
      ok = FALSE;
    } else if (call == "CloseHandle") {
      ok = CloseHandle(h);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  });
}

// The wrong kinds are listed by hand because each call accepts a different set: threads can be
// waited on, files cannot. CloseHandle has no row there since it takes every kind.
std::vector<Misuse> misuses() {
  std::vector<Misuse> out = {
      {"DeviceIoControl", Given::Event},
      {"DeviceIoControl", Given::Thread},
      {"ReadFile", Given::Event},
      {"WriteFile", Given::Thread},
      {"SetEvent", Given::File},
      {"SetEvent", Given::Thread},
      {"ResetEvent", Given::File},
      {"ResetEvent", Given::Thread},
      {"GetExitCodeThread", Given::Event},
      {"GetExitCodeThread", Given::File},
      {"WaitForSingleObject", Given::File},
  };
  // A handle that is closed, unknown or unaligned is wrong for every call, so these are crossed: 8
  // calls by 3 states give 24 rows, 35 with the 11 above.
  for (const char* call : {"DeviceIoControl", "ReadFile", "WriteFile", "SetEvent", "ResetEvent",
                           "GetExitCodeThread", "WaitForSingleObject", "CloseHandle"})
    for (Given g : {Given::Closed, Given::Unknown, Given::Unaligned}) out.push_back({call, g});
  return out;
}

// These words become part of test names, where GoogleTest allows only letters, digits and
// underscores.
const char* given_name(Given g) {
  switch (g) {
    case Given::Event:
      return "event";
    case Given::File:
      return "file";
    case Given::Thread:
      return "thread";
    case Given::Closed:
      return "closed";
    case Given::Unknown:
      return "unknown";
    case Given::Unaligned:
      return "unaligned";
  }
  // Reached only by a value that is none of the enumerators, as every one of them returns above.
  return "?";
}

// GoogleTest finds this function through the type of its argument, so it has to stay in the
// namespace of Misuse.
void PrintTo(const Misuse& c, std::ostream* os) {
  *os << c.call << " on " << given_name(c.given);
}

// Makes names such as SetEvent_on_file, which must be unique within the suite; a row listed twice
// would clash.
INSTANTIATE_TEST_SUITE_P(Calls, HandleMisuse, ::testing::ValuesIn(misuses()), [](const auto& info) {
  return std::string(info.param.call) + "_on_" + given_name(info.param.given);
});

// ---- events
// --------------------------------------------------------------------------------------

// Two threads wait on one event; the test's thread sets it (and maybe again) and counts who woke.
struct WakeCase {
  const char* name;
  // True for manual reset, where one set releases every waiter; false for auto reset, where each
  // set releases one.
  bool manual;
  int sets;
  int woken_after_sets;  // waiters released once the event was set `sets` times
};

void PrintTo(const WakeCase& c, std::ostream* os) {
  *os << c.name;
}

class EventWake : public ::testing::TestWithParam<WakeCase> {};

TEST_P(EventWake, ReleasesWaitersAsItsTypeSays) {
  const WakeCase c = GetParam();
  auto m = started(spec());
  in_app(*m, [&] {
    HANDLE ev = c.manual ? manual_event() : auto_event();
    int woken = 0;
    // Both threads run this one closure and count in the same variable, so the test sees how many
    // woke but not which.
    std::function<DWORD()> waiter = [&] {
      const DWORD r = WaitForSingleObject(ev, INFINITE);
      if (r == WAIT_OBJECT_0) ++woken;
      return r;
    };
    HANDLE a = start(&waiter);
    HANDLE b = start(&waiter);
    // Lets both threads reach their wait first. An event set earlier would be consumed by
    // whichever thread arrived next, and the test would show nothing about releasing waiters.
    Sleep(20);  // both are waiting now
    EXPECT_EQ(woken, 0);
    for (int i = 0; i < c.sets; ++i) {
      ASSERT_TRUE(SetEvent(ev));
      // An event holds one signal and does not count. The pause lets a waiter take it before the
      // next set; two sets in a row could otherwise merge into one.
      Sleep(20);
    }
    EXPECT_EQ(woken, c.woken_after_sets);
    // An auto-reset event that released a waiter is not signalled any more; a manual one is.
    EXPECT_EQ(WaitForSingleObject(ev, 0), c.manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    // Release whoever still waits, so that the process can end.
    for (int i = woken; i < 2; ++i) {
      SetEvent(ev);
      Sleep(20);
    }
    EXPECT_EQ(woken, 2);
    for (HANDLE h : {a, b, ev}) CloseHandle(h);
  });
}

INSTANTIATE_TEST_SUITE_P(Types, EventWake,
                         ::testing::Values(WakeCase{"auto_one_set_wakes_one", false, 1, 1},
                                           WakeCase{"auto_two_sets_wake_two", false, 2, 2},
                                           WakeCase{"manual_one_set_wakes_all", true, 1, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Event, InitialStateResetAndAutoResetByAWait) {
  auto m = started(spec());
  in_app(*m, [&] {
    HANDLE on_auto = auto_event(TRUE);
    HANDLE on_manual = manual_event(TRUE);
    HANDLE off = manual_event(FALSE);
    ASSERT_TRUE(on_auto && on_manual && off);
    EXPECT_EQ(GetLastError(), 0u) << "a new unnamed event clears the last error";
    EXPECT_EQ(WaitForSingleObject(on_auto, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(on_auto, 0), WAIT_TIMEOUT) << "the wait reset it";
    EXPECT_EQ(WaitForSingleObject(on_manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(on_manual, 0), WAIT_OBJECT_0) << "manual stays signalled";
    EXPECT_TRUE(ResetEvent(on_manual));
    EXPECT_EQ(WaitForSingleObject(on_manual, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(off, 0), WAIT_TIMEOUT);
    // Setting the event twice leaves the same single signalled state as setting it once.
    EXPECT_TRUE(SetEvent(off));
    EXPECT_TRUE(SetEvent(off)) << "setting a signalled event succeeds";
    EXPECT_EQ(WaitForSingleObject(off, 0), WAIT_OBJECT_0);
    // Named events are not supported: the call returns null and takes no slot, and the error says
    // the parameter is invalid.
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "named"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    for (HANDLE h : {on_auto, on_manual, off}) CloseHandle(h);
  });
}

// ---- time-outs in virtual time
// -------------------------------------------------------------------

struct TimeoutCase {
  DWORD milliseconds;
  // Moves the start of the wait off the tick, so that the rounding is tested from more than one
  // phase of the clock.
  sim::Nanos start_offset;  // past a tick boundary
};

void PrintTo(const TimeoutCase& c, std::ostream* os) {
  *os << c.milliseconds << " ms from " << c.start_offset << " ns past a tick";
}

class WaitTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(WaitTimeout, EndsOnTheFirstTickAtOrAfterTheTimeOut) {
  const TimeoutCase c = GetParam();
  auto m = started(spec());
  // Taken from the engine's configuration, so the checks hold whatever tick length is set.
  const sim::Nanos tick = m->engine().config().clock_tick;
  in_app(*m, [&] {
    HANDLE ev = manual_event();
    // A sleep ends on a tick, which gives the wait a known starting phase. Without it the offset
    // added next would have no fixed meaning.
    Sleep(1);  // on a tick now
    m->engine().charge(c.start_offset);
    const sim::Nanos begin = now();
    EXPECT_EQ(WaitForSingleObject(ev, c.milliseconds), WAIT_TIMEOUT);
    const sim::Nanos end = now();
    if (c.milliseconds == 0) {
      EXPECT_LT(end - begin, tick) << "a zero time-out only tests";
    } else {
      // A wait of 10 ms begun 3 ms past a tick is due 13 ms past that tick, and it ends on the
      // first tick from there on. The end is never early, and it is late by less than one whole
      // tick.
      EXPECT_EQ(end % tick, 0u) << "ends on a tick";
      EXPECT_GE(end, begin + sim::Nanos{c.milliseconds} * machine::kMillisecond);
      EXPECT_LT(end, begin + sim::Nanos{c.milliseconds} * machine::kMillisecond + tick);
    }
    CloseHandle(ev);
  });
}

INSTANTIATE_TEST_SUITE_P(Durations, WaitTimeout,
                         ::testing::Values(TimeoutCase{0, 0}, TimeoutCase{1, 0},
                                           TimeoutCase{10, 3 * machine::kMillisecond},
                                           TimeoutCase{16, 0}, TimeoutCase{10'000, 7'000}),
                         [](const auto& info) {
                           // Gives names such as 10ms_plus_3000000ns. Both numbers are needed to
                           // keep the names apart when two rows share a time-out.
                           return std::to_string(info.param.milliseconds) + "ms_plus_" +
                                  std::to_string(info.param.start_offset) + "ns";
                         });

TEST(Wait, EndedByAnEventIsNotRoundedAndInfiniteNeverTimesOut) {
  auto m = started(spec());
  in_app(*m, [&] {
    HANDLE ev = auto_event();
    sim::Nanos set_at = 0;
    std::function<DWORD()> setter = [&] {
      Sleep(600'000);  // ten minutes of virtual time
      // Moves the clock off the tick on which the sleep ended. The event is then set between
      // ticks, and a wake-up held back to the next tick could be told from an immediate one.
      m->engine().charge(1'234);
      set_at = now();
      SetEvent(ev);
      return DWORD{0};
    };
    HANDLE t = start(&setter);
    EXPECT_EQ(WaitForSingleObject(ev, INFINITE), WAIT_OBJECT_0);
    EXPECT_GE(now(), set_at);
    EXPECT_LT(now() - set_at, machine::kMillisecond) << "woken by the event, not by a tick";
    // The setter's closure lives in this scope, so its thread must have ended before the scope
    // does.
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    CloseHandle(ev);
  });
}

// Nothing else can run and an infinite wait has no timer to end it. The engine sees that no
// progress is possible and stops the run instead of hanging the test.
TEST(Wait, OnAnEventNobodySetsIsADeadlock) {
  auto m = started(spec());
  machine::Result r = m->run_in_process(true, [] {
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(ev, INFINITE);
  });
  EXPECT_EQ(r.outcome, sim::Outcome::Deadlock) << r.report;
  // The report names the process, its elevation and the waiting thread, which is what leads to the
  // cause.
  EXPECT_NE(r.report.find("app (elevated): main"), std::string::npos) << r.report;
}

// ---- threads
// -------------------------------------------------------------------------------------

[[noreturn]] void exit_seven() {
  ExitThread(7);
}

DWORD exit_from_deep_inside() {
  // No return statement is needed: exit_seven never comes back, so the thread ends two calls deep
  // and skips the rest of its start routine.
  exit_seven();
}

// Changes the caller's variable, which proves both that the argument arrived and how often the
// routine ran.
unsigned __stdcall crt_start(void* p) {
  *static_cast<int*>(p) += 1;
  return 42;
}

unsigned __stdcall crt_end(void*) {
  // Ends the thread here with code 9; control does not come back to return a value.
  _endthreadex(9);
}

TEST(Thread, HandleIsSignalledAtItsEndAndKeepsTheExitCode) {
  auto m = started(spec());
  in_app(*m, [&] {
    // Holds the thread inside its body, so the checks for a running thread cannot race with its
    // end.
    HANDLE go = auto_event();
    std::function<DWORD()> body = [&] {
      WaitForSingleObject(go, INFINITE);
      return DWORD{1234};
    };
    DWORD id = 0;
    // Calls CreateThread directly because start() gives no way to receive the identifier.
    HANDLE t = CreateThread(nullptr, 0, run_closure, &body, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(id % 4, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    // While the thread runs its exit code reads as STILL_ACTIVE, so the code alone cannot prove an
    // end. The wait on the handle can.
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(t, 50), WAIT_TIMEOUT);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0) << "an ended thread stays signalled";
    // The thread is gone; its handle still holds the object and its exit code.
    Sleep(100);
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 1234u);
    ASSERT_TRUE(CloseHandle(t));
    // Closing removed the handle from the table, so the exit code can no longer be reached through
    // it.
    EXPECT_FALSE(GetExitCodeThread(t, &code));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(go);
  });
}

// A thread can return or call an exit function, under either CreateThread or _beginthreadex. All
// four ways must leave their code in the handle's object.
TEST(Thread, ExitCodesFromEveryWayOfEnding) {
  auto m = started(spec());
  in_app(*m, [&] {
    std::function<DWORD()> returns = [] { return DWORD{5}; };
    std::function<DWORD()> exits = [] { return exit_from_deep_inside(); };
    int counter = 0;
    unsigned crt_id = 0;
    // _beginthreadex returns an integer and gives 0 on failure, so after the cast the same null
    // check serves all four entries.
    const HANDLE threads[] = {
        start(&returns),
        start(&exits),
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, crt_start, &counter, 0, &crt_id)),
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, crt_end, nullptr, 0, nullptr)),
    };
    // In the order of the array above: returned 5, ExitThread(7), returned 42, _endthreadex(9).
    const DWORD expected[] = {5, 7, 42, 9};
    for (int i = 0; i < 4; ++i) {
      ASSERT_NE(threads[i], nullptr) << i;
      EXPECT_EQ(WaitForSingleObject(threads[i], INFINITE), WAIT_OBJECT_0) << i;
      DWORD code = 0;
      ASSERT_TRUE(GetExitCodeThread(threads[i], &code)) << i;
      EXPECT_EQ(code, expected[i]) << i;
      CloseHandle(threads[i]);
    }
    EXPECT_EQ(counter, 1);
    EXPECT_NE(crt_id, 0u);
  });
}

TEST(Thread, BelongsToTheCallingProcessAndOutlivesAClosedHandle) {
  auto m = started(spec());
  machine::Process& p = m->create_process("owner", true);
  machine::Process& other = m->create_process("other", true);
  // Outlives the main thread, which ends first.
  std::function<DWORD()> body = [] {
    // Keeps the worker asleep until the main thread has written its line, which makes the order of
    // the output certain.
    Sleep(100);
    OutputDebugStringA("from the worker");
    return DWORD{0};
  };
  ASSERT_TRUE(m->run_in_process(p, [&] {
                 HANDLE t = start(&body);
                 // Closing gives up this reference only; the running thread goes on without any
                 // handle to it.
                 ASSERT_TRUE(CloseHandle(t)) << "closing the handle does not stop the thread";
                 OutputDebugStringA("main is done");
               }).finished());
  // Machine::run waits for every user thread, the worker too.
  ASSERT_TRUE(m->run().finished());
  EXPECT_EQ(p.debug_output(), (std::vector<std::string>{"main is done", "from the worker"}));
  // The worker's output went to the process that created it and not to another one on the same
  // machine.
  EXPECT_TRUE(other.debug_output().empty());
}

TEST(Thread, ArgumentsItRefuses) {
  auto m = started(spec());
  in_app(*m, [&] {
    std::function<DWORD()> body = [] { return DWORD{0}; };
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Starting suspended is not supported. The call refuses it instead of starting the thread at
    // once, which would run the body before the caller expects it.
    EXPECT_EQ(CreateThread(nullptr, 0, run_closure, &body, CREATE_SUSPENDED, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A stack size of 1 MiB with the reservation flag is accepted, so not every creation flag is
    // refused.
    HANDLE t = CreateThread(nullptr, 1 << 20, run_closure, &body, STACK_SIZE_PARAM_IS_A_RESERVATION,
                            nullptr);
    ASSERT_NE(t, nullptr);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  });
}

// ---- injected faults
// -----------------------------------------------------------------------------

TEST(Faults, CreateEventFailsWhereInjected) {
  auto m = started(spec());
  sim::win32::FaultPlan& faults = m->desktop().faults();
  // The count starts at 1, so the first creation works, the second fails with the given code and
  // the third works again.
  faults.fail_nth(sim::win32::Fault::CreateEventA, 2, ERROR_NO_SYSTEM_RESOURCES);
  in_app(*m, [&] {
    HANDLE first = auto_event();
    EXPECT_NE(first, nullptr);
    SetLastError(0);
    EXPECT_EQ(auto_event(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
    HANDLE third = auto_event();
    EXPECT_NE(third, nullptr);
    // The first event has handle 4 and the next free slot is 8. A failed call that had kept a slot
    // would push this one to 12.
    EXPECT_EQ(value(third), 8u) << "the failed call took no slot";
    CloseHandle(first);
    CloseHandle(third);
  });
  // The failed call counts as a call too: 3 made, 1 of them injected.
  EXPECT_EQ(faults.calls(sim::win32::Fault::CreateEventA), 3u);
  EXPECT_EQ(faults.injected(sim::win32::Fault::CreateEventA), 1u);
}

TEST(Faults, AThreadThatCannotStartNeverRuns) {
  auto m = started(spec());
  m->desktop().faults().fail_always(sim::win32::Fault::CreateThread, ERROR_NOT_ENOUGH_MEMORY);
  // Taken before the application starts, so the later count can be compared without knowing what
  // threads the machine already has.
  const std::size_t threads_before = m->engine().threads().size();
  int ran = 0;
  in_app(*m, [&] {
    std::function<DWORD()> body = [&] {
      ++ran;
      return DWORD{0};
    };
    // Real identifiers are multiples of four, so a 1 that is still there afterwards shows the
    // variable was not written.
    DWORD id = 1;
    EXPECT_EQ(CreateThread(nullptr, 0, run_closure, &body, 0, &id), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(id, 1u) << "no identifier for a thread that does not exist";
    SetLastError(0);
    // The fault planned for CreateThread also stops _beginthreadex, which reports it as 0. Had the
    // routine run, it would have raised the counter it is given.
    EXPECT_EQ(_beginthreadex(nullptr, 0, crt_start, &ran, 0, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  });
  // Lets the machine run until nothing is left to do, so a thread started by mistake would get its
  // turn before the counter is checked.
  ASSERT_TRUE(m->run().finished());
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(m->engine().threads().size(), threads_before + 1) << "only the app's main thread";
  // The same body now runs once, which shows that the earlier failures came from the fault alone.
  m->desktop().faults().clear(sim::win32::Fault::CreateThread);
  in_app(*m, [&] {
    std::function<DWORD()> body = [&] {
      ++ran;
      return DWORD{0};
    };
    HANDLE t = start(&body);
    ASSERT_NE(t, nullptr);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  });
  EXPECT_EQ(ran, 1);
}

// ---- interlocked calls -------------------------------------------------------------------------

TEST(Interlocked, ReturnValuesAndResults) {
  struct Case {
    const char* call;
    LONG start;
    std::function<LONG(LONG volatile*)> op;
    // Exchange and compare-exchange return the value from before the call, increment and decrement
    // the value after it, so this equals the start value only for the first two.
    LONG returned;
    LONG after;
  };
  // Compare-exchange with 0 and 0 serves as a read: it stores 0 only where 0 already is, so the
  // word never changes. Incrementing 0x7FFFFFFF wraps to 0x80000000, the lowest LONG, without an
  // error.
  const Case cases[] = {
      {"exchange", 5, [](LONG volatile* w) { return InterlockedExchange(w, 9); }, 5, 9},
      {"compare-exchange, equal", 5,
       [](LONG volatile* w) { return InterlockedCompareExchange(w, 9, 5); }, 5, 9},
      {"compare-exchange, different", 5,
       [](LONG volatile* w) { return InterlockedCompareExchange(w, 9, 4); }, 5, 5},
      {"compare-exchange as a read", 7,
       [](LONG volatile* w) { return InterlockedCompareExchange(w, 0, 0); }, 7, 7},
      {"compare-exchange as a read of 0", 0,
       [](LONG volatile* w) { return InterlockedCompareExchange(w, 0, 0); }, 0, 0},
      {"increment", -1, [](LONG volatile* w) { return InterlockedIncrement(w); }, 0, 0},
      {"increment past the top", 0x7FFFFFFF,
       [](LONG volatile* w) { return InterlockedIncrement(w); }, LONG(0x80000000),
       LONG(0x80000000)},
      {"decrement", 0, [](LONG volatile* w) { return InterlockedDecrement(w); }, -1, -1},
  };
  auto m = started(spec());
  in_app(*m, [&] {
    for (const Case& c : cases) {
      // A fresh word for every row, so no result carries over. It is checked separately from the
      // returned value, since the two differ for an exchange: 5 returned, 9 stored.
      LONG volatile word = c.start;
      const sim::Nanos before = now();
      EXPECT_EQ(c.op(&word), c.returned) << c.call;
      EXPECT_EQ(word, c.after) << c.call;
      // Each call costs a locked operation's time.
      EXPECT_GT(now(), before) << c.call;
    }
  });
}

// A thread that polls a word with interlocked reads lets time pass and the writer run: without
// the scheduling point and its cost it would hold the machine forever.
TEST(Interlocked, APollingThreadLetsTheWriterRun) {
  auto m = started(spec());
  in_app(*m, [&] {
    // Static variables need no capture, but they keep their values between runs in one process, so
    // both are set to 0 before the thread starts.
    static LONG volatile flag;
    static LONG volatile polls;
    flag = 0;
    polls = 0;
    std::function<DWORD()> body = [] {
      while (InterlockedCompareExchange(&flag, 0, 0) == 0) polls = polls + 1;
      return DWORD{7};
    };
    HANDLE poller = start(&body);
    ASSERT_TRUE(poller);
    // Virtual time passes only if the poller's calls cost time. If they did not, this sleep would
    // never end.
    Sleep(20);
    // The returned old value of 0 confirms that nothing else had released the poller.
    EXPECT_EQ(InterlockedExchange(&flag, 1), 0);
    // The limit of one second turns a poller that misses the change into a failed check instead of
    // an endless run.
    EXPECT_EQ(WaitForSingleObject(poller, 1000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(poller, &code));
    EXPECT_EQ(code, 7u);
    // Shows that the thread really was spinning during the sleep and did not see the flag on one
    // of its first reads.
    EXPECT_GT(polls, 1000);
    CloseHandle(poller);
  });
}

}  // namespace
