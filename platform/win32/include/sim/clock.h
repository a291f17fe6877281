// The clocks of user mode: the tick count, the system time (UTC) and the local time.
//
// All three follow virtual time and move on clock ticks, as Windows updates them from its
// clock interrupt. Free of <windows.h>.
#pragma once

#include <chrono>
#include <cstdint>

#include "engine/engine.h"

namespace sim::win32 {

// A FILETIME as one number: 100-ns units since 1 January 1601, UTC.
using FileTime = std::int64_t;

constexpr FileTime kFileTimePerSecond = 10'000'000;
// 1601-01-01 to 1970-01-01.
constexpr FileTime kFileTimeUnixEpoch = 11'644'473'600LL * kFileTimePerSecond;

// The FILETIME of a UTC date and time of day.
constexpr FileTime file_time(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                             int second = 0, int millisecond = 0) {
  using namespace std::chrono;
  const sys_days date{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
  const std::int64_t unix_seconds =
      date.time_since_epoch().count() * 86'400LL + hour * 3'600LL + minute * 60LL + second;
  return kFileTimeUnixEpoch + unix_seconds * kFileTimePerSecond + millisecond * 10'000LL;
}

// Where the system time of a machine starts unless its description says otherwise.
constexpr FileTime kDefaultSystemTime = file_time(2024, 1, 15, 10, 0, 0);

// A date and time split as SYSTEMTIME holds it.
struct CivilTime {
  int year = 1601;
  int month = 1;
  int day_of_week = 1;  // 0 = Sunday
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};
CivilTime civil_time(FileTime time);  // time >= 0

struct UserClockSpec {
  FileTime system_time_start = kDefaultSystemTime;  // the system time at power-on
  std::uint64_t tick_count_start = 0;               // GetTickCount64 at power-on, ms
  // Minutes, with Windows' sign: UTC = local time + bias (east of Greenwich it is negative).
  std::int32_t time_zone_bias = 0;
};

class UserClock {
 public:
  UserClock(Engine& engine, const UserClockSpec& spec);

  // Milliseconds, as of the last clock tick. GetTickCount is the low 32 bits, so it wraps.
  std::uint64_t tick_count() const;
  // From now on the count goes on from `ms` (a test sets it just below the wrap).
  void set_tick_count(std::uint64_t ms);

  // UTC, as of the last clock tick.
  FileTime system_time() const;
  void set_system_time(FileTime time);
  // Starts the system time from the host's UTC clock: for the launcher and the command line,
  // never for tests, whose runs must not depend on the day they run.
  void set_system_time_from_host();

  std::int32_t time_zone_bias() const { return bias_minutes_; }
  void set_time_zone_bias(std::int32_t minutes) { bias_minutes_ = minutes; }
  FileTime local_time() const;

 private:
  Nanos last_tick() const;
  Engine& engine_;
  std::uint64_t tick_base_;  // tick count at virtual time 0 (modulo 2^64)
  FileTime system_base_;     // system time at virtual time 0
  std::int32_t bias_minutes_;
};

}  // namespace sim::win32
