// User mode's clocks and environment as an application sees them.
#include <cstring>
#include <string>

#include "sim/clock.h"
#include "sim/desktop.h"
#include "user_fixture.h"

using namespace user_test;
using sim::win32::file_time;

namespace {

// ---- the tick count
// ------------------------------------------------------------------------------

TEST(TickCount, WrapsAt32BitsWhileTheLongCountGoesOn) {
  // The application starts near 2^32 - 300 = 4294966996 and reads about 2^32 + 200 after its
  // sleep. GetTickCount keeps the low 32 bits, about 200, while GetTickCount64 carries on past the
  // wrap.
  machine::MachineSpec s;
  // The count is the description's at power-on; firmware and boot loader take their time
  // before an application runs, so it starts 300 ms before the wrap then.
  s.user.clock.tick_count_start = 0x100000000ull - 300 - s.firmware_time / machine::kMillisecond;
  machine::Machine m(s);
  in_app(m, [&] {
    const DWORD before = GetTickCount();
    const ULONGLONG before64 = GetTickCount64();
    EXPECT_EQ(static_cast<DWORD>(before64), before);
    EXPECT_LT(before64, 0x100000000ull);
    Sleep(500);
    const DWORD after = GetTickCount();
    const ULONGLONG after64 = GetTickCount64();
    EXPECT_LT(after, before) << "the 32-bit count wrapped";
    // The usual unsigned difference still measures the wait across the wrap.
    EXPECT_GE(static_cast<DWORD>(after - before), 500u);
    // Modulo 2^32, 200 - 4294966996 is 500, so the subtraction needs no special case for the wrap.
    // The upper bound leaves less than 16 ms for a sleep that ends on a later clock tick.
    EXPECT_LT(static_cast<DWORD>(after - before), 500u + 16u);
    EXPECT_GE(after64, 0x100000000ull);
    EXPECT_EQ(static_cast<DWORD>(after64), after);
    EXPECT_EQ(after64 - before64, static_cast<DWORD>(after - before));
  });
}

TEST(TickCount, ATestSetsItAtRunTimeAndItMovesInTicks) {
  machine::Machine m(machine::MachineSpec{});
  in_app(m, [&] {
    Sleep(100);
    // This value is 16 below the wrap. An advance of 20, for example, gives 0x100000004: the
    // 32-bit count reads 4 and the upper half of the long count becomes 1.
    m.desktop().clock().set_tick_count(0xFFFFFFF0u);
    EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
    m.engine().charge(1'000'000);  // a millisecond of work inside the same tick
    EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
    Sleep(20);  // at least one tick later: across the wrap
    EXPECT_LT(GetTickCount(), 0xFFFFFFF0u);
    EXPECT_EQ(GetTickCount64() >> 32, 1u);
  });
}

// ---- system time and local time
// -------------------------------------------------------------------

struct Civil {
  // The weekday stands before the day, as in SYSTEMTIME, and counts from Sunday as 0. The braced
  // values in the tests depend on this order: {2012, 3, 0, 4, 21, 30, 0} is Sunday 4 March,
  // 21:30:00.
  WORD year, month, day_of_week, day, hour, minute, second;
};

// Milliseconds are left out, so a comparison holds anywhere within the expected second; a test
// that cares about them checks wMilliseconds itself.
Civil civil(const SYSTEMTIME& t) {
  return {t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

// Each field has its own non-fatal check, so one failure shows every field that differs, with the
// label telling which reading it was.
void expect_time(const SYSTEMTIME& t, Civil want, const char* what) {
  const Civil got = civil(t);
  EXPECT_EQ(got.year, want.year) << what;
  EXPECT_EQ(got.month, want.month) << what;
  EXPECT_EQ(got.day_of_week, want.day_of_week) << what;
  EXPECT_EQ(got.day, want.day) << what;
  EXPECT_EQ(got.hour, want.hour) << what;
  EXPECT_EQ(got.minute, want.minute) << what;
  EXPECT_EQ(got.second, want.second) << what;
}

TEST(SystemTime, UtcAndLocalTimeDifferJustAfterLocalMidnightEastOfGreenwich) {
  // The firmware time is in nanoseconds and a file time counts steps of 100 ns, hence the division
  // by 100 in the start time below.
  machine::MachineSpec s;
  // 21:30 UTC on Sunday 4 March 2012 is 00:30 on Monday 5 March three hours east. The
  // description gives the time at power-on, before the firmware's time.
  s.user.clock.system_time_start =
      file_time(2012, 3, 4, 21, 30, 0) - static_cast<sim::win32::FileTime>(s.firmware_time / 100);
  // The bias is in minutes and is what must be added to local time to get UTC, so east of
  // Greenwich it is negative: 21:30 + 180 minutes is 00:30 on the next day, and the weekday moves
  // from 0 to 1.
  s.user.clock.time_zone_bias = -180;
  machine::Machine m(s);
  in_app(m, [&] {
    SYSTEMTIME utc{}, local{};
    GetSystemTime(&utc);
    GetLocalTime(&local);
    expect_time(utc, {2012, 3, 0, 4, 21, 30, 0}, "UTC");
    expect_time(local, {2012, 3, 1, 5, 0, 30, 0}, "local");
    // The expected seconds stay at 0 because the start-up delay and the sleep's overshoot together
    // remain below one second.
    Sleep(60'000);
    GetSystemTime(&utc);
    GetLocalTime(&local);
    expect_time(utc, {2012, 3, 0, 4, 21, 31, 0}, "UTC a minute later");
    expect_time(local, {2012, 3, 1, 5, 0, 31, 0}, "local a minute later");
  });
}

TEST(SystemTime, FollowsVirtualTimeOnTicksAndCanBeSet) {
  machine::Machine m(machine::MachineSpec{});
  in_app(m, [&] {
    SYSTEMTIME t{};
    GetSystemTime(&t);
    EXPECT_EQ(t.wYear, 2024);  // the description's default
    EXPECT_EQ(t.wMonth, 1);
    EXPECT_EQ(t.wDay, 15);

    // Set 10 ms before midnight, so that the short sleep below carries into every field up to the
    // month: Monday 29 February becomes Tuesday 1 March. A calendar without the leap day could not
    // give this result.
    m.desktop().clock().set_system_time(file_time(2016, 2, 29, 23, 59, 59, 990));
    GetSystemTime(&t);
    expect_time(t, {2016, 2, 1, 29, 23, 59, 59}, "as set");
    EXPECT_EQ(t.wMilliseconds, 990);
    m.engine().charge(1'000'000);
    SYSTEMTIME same{};
    GetSystemTime(&same);
    EXPECT_EQ(same.wMilliseconds, 990) << "the time moves on clock ticks";
    Sleep(10);
    GetSystemTime(&t);
    expect_time(t, {2016, 3, 2, 1, 0, 0, 0}, "past midnight of a leap day");

    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    // The high half is widened before the shift, since shifting a 32-bit DWORD by 32 is undefined.
    // The exact comparison that follows works because the clock stands still between ticks.
    const auto as_number = static_cast<sim::win32::FileTime>(
        (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    EXPECT_EQ(as_number, m.desktop().clock().system_time());
    EXPECT_EQ(sim::win32::civil_time(as_number).minute, 0);
  });
}

// Two cases build their input with file_time, so an error shared with civil_time could cancel out
// in the date. The weekday is the independent check: 2000 has a 29 February and 2100 has none, and
// wrongly counting one in 2100 would turn Monday 1 March into a Tuesday.
TEST(SystemTime, CivilTimeOfKnownInstants) {
  struct Case {
    sim::win32::FileTime time;
    int year, month, day, day_of_week;
  } cases[] = {
      {0, 1601, 1, 1, 1},  // FILETIME zero was a Monday
      {sim::win32::kFileTimeUnixEpoch, 1970, 1, 1, 4},
      {file_time(2000, 2, 29), 2000, 2, 29, 2},
      {file_time(2100, 3, 1), 2100, 3, 1, 1},
  };
  for (const Case& c : cases) {
    const sim::win32::CivilTime t = sim::win32::civil_time(c.time);
    EXPECT_EQ(t.year, c.year);
    EXPECT_EQ(t.month, c.month);
    EXPECT_EQ(t.day, c.day);
    EXPECT_EQ(t.day_of_week, c.day_of_week) << c.year;
  }
}

// ---- environment variables
// -------------------------------------------------------------------------

TEST(Environment, IsTheProcesssOwnWithWindowsReturnConventions) {
  // One process gets an environment of its own and the other gets none, so it falls back to the
  // description's. Neither may see the other's variables.
  machine::MachineSpec s;
  s.user.environment = {{"SystemRoot", "C:\\Windows"}};
  machine::Machine m(s);
  machine::ProcessStart start;
  start.environment = sim::win32::Environment{{"K718_MODE", "service"}, {"Empty", ""}};
  machine::Process& own = m.create_process("own environment", start);
  machine::Process& plain = m.create_process("description's");

  in_process(m, own, [&] {
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    // On success the result is the length without the terminator, 7 for "service".
    EXPECT_EQ(GetEnvironmentVariableA("k718_mode", buffer, sizeof buffer), 7u) << "any case";
    EXPECT_STREQ(buffer, "service");
    // Too small: the size needed with the terminator, and nothing copied.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(GetEnvironmentVariableA("K718_MODE", buffer, 7), 8u);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(GetEnvironmentVariableA("K718_MODE", nullptr, 0), 8u);
    // Eight bytes are the exact fit, seven letters and the terminator. A result below the buffer
    // size means success, and a larger one is the size to allocate.
    EXPECT_EQ(GetEnvironmentVariableA("K718_MODE", buffer, 8), 7u);

    // An empty value and a missing variable both return 0, so only the last error tells them
    // apart. The marker 1234 shows whether the call touched it.
    SetLastError(1234);
    EXPECT_EQ(GetEnvironmentVariableA("EMPTY", buffer, sizeof buffer), 0u);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(GetLastError(), 1234u) << "set but empty: the last error is left alone";

    EXPECT_EQ(GetEnvironmentVariableA("SystemRoot", buffer, sizeof buffer), 0u)
        << "the harness gave this process its own environment";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
  });
  in_process(m, plain, [&] {
    char buffer[32];
    EXPECT_EQ(GetEnvironmentVariableA("SYSTEMROOT", buffer, sizeof buffer), 10u);
    EXPECT_STREQ(buffer, "C:\\Windows");
    // Nothing of the host's environment reaches a process.
    for (const char* host : {"PATH", "HOME", "K718_SEED"}) {
      EXPECT_EQ(GetEnvironmentVariableA(host, buffer, sizeof buffer), 0u) << host;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND)) << host;
    }
  });
}

}  // namespace
