// The Win32 stand-in as an application sees it.
#include <cstdio>
#include <cstring>

#include "probe_fixture.h"
#include "sim/desktop.h"
#include "sim/win32.h"

using namespace probe_test;

namespace {

// Runs Win32 calls inside simulated processes and checks results, last errors and byte counts as
// an application would see them. Most tests start a machine, pass a lambda to in_app and open the
// probe device there; its driver completes requests with a status the test chooses, which tells
// the driver's answers from those of the calls themselves. The remaining tests cover threads,
// time, debug output and the bare status conversion. A fatal assertion inside a lambda leaves only
// that lambda, so the code after in_app still runs.
HANDLE open_probe(const char* name = "\\\\.\\PROBE0") {
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

struct ErrorCase {
  std::uint32_t status;
  BOOL result;
  DWORD error;     // checked when result is FALSE
  DWORD returned;  // bytes the caller is told about
};

class ErrorMapping : public ::testing::TestWithParam<ErrorCase> {};

// The request tells the driver which status to complete with and to report 8 bytes. Each output
// starts from a known value, so the test can tell written from untouched.
TEST_P(ErrorMapping, DeviceIoControlReportsTheStatusAsWindowsDoes) {
  const ErrorCase c = GetParam();
  auto m = started(spec());
  in_app(*m, [&] {
    HANDLE h = open_probe();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    probe::CompleteWith request{static_cast<std::int32_t>(c.status), 8};
    unsigned char reply[16];
    std::memset(reply, 0, sizeof reply);
    SetLastError(12345);
    // Not a plausible count, so an expected 0 proves that the call stored it.
    DWORD returned = 777;
    const BOOL ok = DeviceIoControl(h, probe::kCompleteWith, &request, sizeof request, reply,
                                    sizeof reply, &returned, nullptr);
    EXPECT_EQ(ok, c.result);
    if (!c.result) {
      EXPECT_EQ(GetLastError(), c.error);
    } else {
      EXPECT_EQ(GetLastError(), 12345u) << "success leaves the last error alone";
    }
    EXPECT_EQ(returned, c.returned);
    // What the driver wrote arrives whenever the status is not an error.
    EXPECT_EQ(reply[0], c.returned ? 0xAB : 0);
    CloseHandle(h);
  });
}

// The top two bits of a status give its severity: 0 success, 1 informational, 2 warning, 3 error.
// 0x80000005 is a warning, so the call returns FALSE yet still delivers 8 bytes. In 0xC0070015 the
// facility is 7 and the low word 0x15 is the Win32 error itself, 21. The last row has no mapping
// of its own and gets the general fallback.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ErrorMapping,
    ::testing::Values(ErrorCase{0x00000000u, TRUE, 0, 8},                 // STATUS_SUCCESS
                      ErrorCase{0x40000000u, TRUE, 0, 8},                 // informational
                      ErrorCase{0x80000005u, FALSE, ERROR_MORE_DATA, 8},  // BUFFER_OVERFLOW
                      ErrorCase{0xC0000022u, FALSE, ERROR_ACCESS_DENIED, 0},
                      ErrorCase{0xC0000001u, FALSE, ERROR_GEN_FAILURE, 0},
                      ErrorCase{0xC000000Du, FALSE, ERROR_INVALID_PARAMETER, 0},
                      ErrorCase{0xC00000BBu, FALSE, ERROR_NOT_SUPPORTED, 0},
                      ErrorCase{0xC0000010u, FALSE, ERROR_INVALID_FUNCTION, 0},
                      ErrorCase{0xC0000034u, FALSE, ERROR_FILE_NOT_FOUND, 0},
                      ErrorCase{0xC000000Eu, FALSE, ERROR_FILE_NOT_FOUND, 0},
                      ErrorCase{0xC000009Au, FALSE, ERROR_NO_SYSTEM_RESOURCES, 0},
                      ErrorCase{0xC0070015u, FALSE, ERROR_NOT_READY, 0},  // carries a Win32 code
                      ErrorCase{0xC0001234u, FALSE, ERROR_MR_MID_NOT_FOUND, 0}),
    [](const auto& info) {
      // "status_" and eight hex digits are 15 characters, which with the terminator fill the
      // buffer exactly. A longer prefix needs a larger array. Test names must be unique, so each
      // status can appear only once.
      char name[16];
      std::snprintf(name, sizeof name, "status_%08X", info.param.status);
      return std::string(name);
    });

TEST(DeviceIoControl, ArgumentErrorsNeverReachTheDriver) {
  auto m = started(spec());
  in_app(*m, [&] {
    HANDLE h = open_probe();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Status 0 would make the driver succeed, so a FALSE below comes from the call's own argument
    // checks.
    probe::CompleteWith request{0, 0};
    // Without an OVERLAPPED, the pointer for the returned byte count is required.
    EXPECT_FALSE(DeviceIoControl(h, probe::kCompleteWith, &request, sizeof request, nullptr, 0,
                                 nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // An OVERLAPPED is refused even with every other argument in order.
    OVERLAPPED overlapped{};
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(h, probe::kCompleteWith, &request, sizeof request, nullptr, 0,
                                 &returned, &overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(DeviceIoControl(INVALID_HANDLE_VALUE, probe::kCompleteWith, &request,
                                 sizeof request, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // An unknown code is the driver's to refuse.
    EXPECT_FALSE(
        DeviceIoControl(h, probe::code(0x9FF), nullptr, 0, nullptr, 0, &returned, nullptr));
    // This is the error that status 0xC0000010 maps to in the table above, so the refusal came
    // from the driver and not from the argument checks.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(CloseHandle(h)) << "a handle closes once";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  });
}

// An injected failure answers FALSE with the chosen error and no bytes; the driver never sees
// the request, and the calls around it go through.
TEST(DeviceIoControl, AnInjectedFailureNeverReachesTheDriver) {
  auto m = started(spec());
  sim::win32::FaultPlan& faults = m->desktop().faults();
  // Calls are counted from 1: the first goes through, the second gets the injected error and the
  // third reaches the driver again.
  faults.fail_nth(sim::win32::Fault::DeviceIoControl, 2, ERROR_NO_SYSTEM_RESOURCES);
  in_app(*m, [&] {
    HANDLE h = open_probe();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The driver would refuse this code: a success shows it did not get the request.
    probe::CompleteWith fails{static_cast<std::int32_t>(0xC0000001u), 0};
    probe::CompleteWith succeeds{0, 0};
    DWORD returned = 77;
    EXPECT_TRUE(DeviceIoControl(h, probe::kCompleteWith, &succeeds, sizeof succeeds, nullptr, 0,
                                &returned, nullptr));
    SetLastError(0);
    // Reset so that the 0 expected below must have been stored by the failing call.
    returned = 77;
    EXPECT_FALSE(DeviceIoControl(h, probe::kCompleteWith, &succeeds, sizeof succeeds, nullptr, 0,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
    EXPECT_EQ(returned, 0u);
    EXPECT_FALSE(DeviceIoControl(h, probe::kCompleteWith, &fails, sizeof fails, nullptr, 0,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE)) << "the driver's answer";
    EXPECT_TRUE(CloseHandle(h));
  });
  // The injected call counts as a call too: three made, one of them failed by the plan.
  EXPECT_EQ(faults.calls(sim::win32::Fault::DeviceIoControl), 3u);
  EXPECT_EQ(faults.injected(sim::win32::Fault::DeviceIoControl), 1u);
}

TEST(DeviceIoControl, TheCodesAccessBitsNeedTheHandlesAccess) {
  auto m = started(spec());
  // CTL_CODE keeps the required access in bits 14 and 15. Here the code is 0x22 << 16 | 2 << 14 |
  // 0x9FE << 2 = 0x22A7F8.
  const DWORD write_code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x9FE, METHOD_BUFFERED, FILE_WRITE_ACCESS);
  struct Case {
    DWORD access;
    DWORD error;  // the driver refuses the unknown code when the request reaches it
  } cases[] = {
      {GENERIC_READ, ERROR_ACCESS_DENIED},
      {GENERIC_READ | GENERIC_WRITE, ERROR_INVALID_FUNCTION},
      {GENERIC_ALL, ERROR_INVALID_FUNCTION},
  };
  in_app(*m, [&] {
    for (const Case& c : cases) {
      HANDLE h = CreateFileA("\\\\.\\PROBE0", c.access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      // Opening succeeds for every access in the table; the read-only handle is refused only when
      // the request asks for write access.
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      DWORD returned = 0;
      EXPECT_FALSE(DeviceIoControl(h, write_code, nullptr, 0, nullptr, 0, &returned, nullptr));
      // Two different errors tell who answered: access denied means the call stopped the request,
      // invalid function means that the driver saw it.
      EXPECT_EQ(GetLastError(), c.error) << "access " << std::hex << c.access;
      CloseHandle(h);
    }
  });
}

struct NameCase {
  const char* test;
  const char* name;
  DWORD error;           // 0: opens
  const char16_t* file;  // the file part the driver sees
};

class Names : public ::testing::TestWithParam<NameCase> {};

TEST_P(Names, CreateFileResolvesTheDeviceNamespace) {
  const NameCase c = GetParam();
  auto m = started(spec());
  in_app(*m, [&] {
    HANDLE h = open_probe(c.name);
    if (c.error) {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.error);
      // Leaves only the lambda; there is no handle to close on this path.
      return;
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    char16_t name[128] = {};
    DWORD returned = 0;
    ASSERT_TRUE(
        DeviceIoControl(h, probe::kLastName, nullptr, 0, name, sizeof name, &returned, nullptr));
    // The count is in bytes and a char16_t takes two: "\TALVEKA_CFG" is 12 characters, so 24
    // bytes. The length comes from the count, so no terminator is needed.
    EXPECT_EQ(std::u16string(name, returned / 2), std::u16string(c.file));
    CloseHandle(h);
  });
}

// Only names with the "\\.\" prefix reach a device. The prefix and the device name are not part of
// what the driver sees, so opening the device itself gives an empty file part. "PROBE0" alone is
// an ordinary relative path and fails like the path on C:.
INSTANTIATE_TEST_SUITE_P(
    Forms, Names,
    ::testing::Values(NameCase{"device", "\\\\.\\PROBE0", 0, u""},
                      NameCase{"file_part", "\\\\.\\PROBE0\\TALVEKA_CFG", 0, u"\\TALVEKA_CFG"},
                      NameCase{"lower_case", "\\\\.\\probe0", 0, u""},
                      NameCase{"no_such_device", "\\\\.\\PROBE7", ERROR_FILE_NOT_FOUND, u""},
                      NameCase{"file_system", "C:\\data\\file.bin", ERROR_PATH_NOT_FOUND, u""},
                      NameCase{"bare_name", "PROBE0", ERROR_PATH_NOT_FOUND, u""}),
    [](const auto& info) { return std::string(info.param.test); });

TEST(CreateFile, RefusesWhatTheStandInDoesNotOffer) {
  auto m = started(spec());
  in_app(*m, [&] {
    EXPECT_EQ(CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The fifth argument, the creation disposition, has no valid value 0; CREATE_NEW, the lowest,
    // is 1.
    EXPECT_EQ(CreateFileA("\\\\.\\PROBE0", GENERIC_READ, 0, nullptr, 0, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CreateFileA("\\\\.\\PROBE0", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  });
}

TEST(LastError, BelongsToEachSimulatedThread) {
  auto m = started(spec());
  machine::Process& app = m->create_process("app", true);
  DWORD seen_a = 0, seen_b = 0;
  sim::Thread* a = m->spawn(app, "a", [&] {
    SetLastError(111);
    // The sleep has to come between setting and reading the error, since without it b might not
    // run in that gap and a shared error value would go unnoticed.
    Sleep(20);  // b runs meanwhile and fails a call
    seen_a = GetLastError();
  });
  sim::Thread* b = m->spawn(app, "b", [&] {
    EXPECT_EQ(GetLastError(), 0u) << "a new thread starts without an error";
    EXPECT_EQ(open_probe("\\\\.\\PROBE9"), INVALID_HANDLE_VALUE);
    seen_b = GetLastError();
  });
  // The lambdas write to locals by reference, so both threads must have ended before the values
  // are read.
  ASSERT_TRUE(m->run().finished());  // until every user thread has ended
  EXPECT_TRUE(a->finished());
  EXPECT_TRUE(b->finished());
  EXPECT_EQ(seen_a, 111u);
  EXPECT_EQ(seen_b, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Time, SleepEndsOnAClockTickAndTheTickCountFollowsTicks) {
  machine::MachineSpec s = spec();
  // In nanoseconds, so 15.625 ms. A Sleep(10) begun at time 0 is due at 10 ms, ends on the tick at
  // 15.625 ms, and leaves GetTickCount at 15.
  s.engine.clock_tick = 15'625'000;
  auto m = started(s);
  in_app(*m, [&] {
    sim::Engine& e = m->engine();
    const sim::Nanos start = e.now();
    Sleep(10);
    const sim::Nanos after = e.now();
    EXPECT_GE(after, start + 10 * machine::kMillisecond);
    EXPECT_EQ(after % s.engine.clock_tick, 0u) << "woken on a tick";
    // Waiting for the next tick may add less than one full tick to the requested time.
    EXPECT_LT(after, start + 10 * machine::kMillisecond + s.engine.clock_tick);
    EXPECT_EQ(GetTickCount(), static_cast<DWORD>(after / machine::kMillisecond));
    const DWORD before_tick = GetTickCount();
    // The sleep has just ended on a tick, so 1 ms of work cannot reach the next one, 15.625 ms
    // later.
    e.charge(1'000'000);  // a millisecond of work, still inside the same tick
    EXPECT_EQ(GetTickCount(), before_tick);
    Sleep(0);
  });
}

TEST(DebugOutput, IsKeptPerProcessLineByLine) {
  auto m = started(spec());
  machine::Process& first = m->create_process("first", true);
  machine::Process& second = m->create_process("second", false);
  ASSERT_TRUE(m->run_in_process(first, [] {
                 OutputDebugStringA("open_dev: no devices, exit.\n");
                 OutputDebugStringA("second line");
               }).finished());
  ASSERT_TRUE(m->run_in_process(second, [] { OutputDebugStringA("other\n"); }).finished());
  // Each call makes one entry, with its newline kept and none added to the text that lacks one.
  EXPECT_EQ(first.debug_output(),
            (std::vector<std::string>{"open_dev: no devices, exit.\n", "second line"}));
  EXPECT_EQ(second.debug_output(), std::vector<std::string>{"other\n"});
}

TEST(DebugOutput, BelongsToTheMachinesDesktop) {
  // Serves only as a lookup key once its machine is gone, and must not be dereferenced then.
  const void* gone_process = nullptr;
  {
    auto m = started(spec());
    machine::Process& p = m->create_process("earlier", true);
    gone_process = p.kernel_process();
    ASSERT_TRUE(
        m->run_in_process(p, [] { OutputDebugStringA("from the first machine"); }).finished());
    ASSERT_EQ(m->desktop().processes().size(), 1u) << "a record appears on first use";
    EXPECT_EQ(m->desktop().processes()[0]->kernel_process, gone_process);
  }
  auto m = started(spec());
  EXPECT_TRUE(m->desktop().processes().empty());
  // Done before the next process is created, because a new kernel process could be given the same
  // address.
  EXPECT_TRUE(sim::win32::debug_output(gone_process).empty()) << "the output went with its machine";
  machine::Process& p = m->create_process("later", true);
  EXPECT_TRUE(p.debug_output().empty());
  // Adds output directly, without running the process, so that the clear below has something to
  // remove.
  m->desktop().process(p.kernel_process()).debug_output.push_back("x");
  sim::win32::clear_debug_output(p.kernel_process());
  EXPECT_TRUE(p.debug_output().empty());
}

// Calls the conversion directly, with two statuses that the device table does not cover.
TEST(StatusConversion, WithoutADevice) {
  EXPECT_EQ(sim::win32::win32_error_from_status(0), 0u);
  EXPECT_EQ(sim::win32::win32_error_from_status(static_cast<std::int32_t>(0xC0000008u)),
            static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(sim::win32::win32_error_from_status(static_cast<std::int32_t>(0xC0000011u)),
            static_cast<std::uint32_t>(ERROR_HANDLE_EOF));
}

}  // namespace
