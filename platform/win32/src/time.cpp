// kernel32 time: the tick count, the system time and the local time, from the desktop's clock.
//
// None of these calls charges time or is a scheduling point: on Windows they read a page the
// kernel updates on every clock tick, without a system call.
#include <windows.h>

#include <chrono>

#include "engine/engine.h"
#include "sim/clock.h"
#include "sim/desktop.h"

namespace sim::win32 {

namespace {

constexpr FileTime kFileTimePerDay = 86'400 * kFileTimePerSecond;
constexpr FileTime kFileTimePerMillisecond = 10'000;

}  // namespace

CivilTime civil_time(FileTime time) {
  using namespace std::chrono;
  const FileTime since_unix = time - kFileTimeUnixEpoch;
  std::int64_t day_count = since_unix / kFileTimePerDay;
  FileTime in_day = since_unix % kFileTimePerDay;
  if (in_day < 0) {
    in_day += kFileTimePerDay;
    --day_count;
  }
  const sys_days date{days{day_count}};
  const year_month_day ymd{date};
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.day_of_week = static_cast<int>(weekday{date}.c_encoding());
  const std::int64_t ms = in_day / kFileTimePerMillisecond;
  c.hour = static_cast<int>(ms / 3'600'000);
  c.minute = static_cast<int>(ms / 60'000 % 60);
  c.second = static_cast<int>(ms / 1'000 % 60);
  c.millisecond = static_cast<int>(ms % 1'000);
  return c;
}

UserClock::UserClock(Engine& engine, const UserClockSpec& spec)
    : engine_(engine),
      tick_base_(spec.tick_count_start),
      system_base_(spec.system_time_start),
      bias_minutes_(spec.time_zone_bias) {}

// Windows moves its tick count and its system time in the clock interrupt, so both read the
// time of the last tick.
Nanos UserClock::last_tick() const {
  const Nanos tick = engine_.config().clock_tick;
  const Nanos now = engine_.now();
  return tick ? now - now % tick : now;
}

std::uint64_t UserClock::tick_count() const {
  return tick_base_ + last_tick() / 1'000'000;
}

void UserClock::set_tick_count(std::uint64_t ms) {
  // Unsigned arithmetic: the base may lie "below zero" modulo 2^64.
  tick_base_ = ms - last_tick() / 1'000'000;
}

FileTime UserClock::system_time() const {
  return system_base_ + static_cast<FileTime>(last_tick() / 100);
}

void UserClock::set_system_time(FileTime time) {
  system_base_ = time - static_cast<FileTime>(last_tick() / 100);
}

void UserClock::set_system_time_from_host() {
  const auto since_unix = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  set_system_time(kFileTimeUnixEpoch + since_unix.count() / 100);
}

FileTime UserClock::local_time() const {
  return system_time() - static_cast<FileTime>(bias_minutes_) * 60 * kFileTimePerSecond;
}

}  // namespace sim::win32

namespace {

void fill(LPSYSTEMTIME out, sim::win32::FileTime time) {
  const sim::win32::CivilTime c = sim::win32::civil_time(time);
  out->wYear = static_cast<WORD>(c.year);
  out->wMonth = static_cast<WORD>(c.month);
  out->wDayOfWeek = static_cast<WORD>(c.day_of_week);
  out->wDay = static_cast<WORD>(c.day);
  out->wHour = static_cast<WORD>(c.hour);
  out->wMinute = static_cast<WORD>(c.minute);
  out->wSecond = static_cast<WORD>(c.second);
  out->wMilliseconds = static_cast<WORD>(c.millisecond);
}

// A null output pointer faults on Windows; here it ends the run with the call's name.
bool check_output(const void* out, const char* call) {
  if (out) return true;
  if (sim::Engine* e = sim::Engine::current(); e && e->self())
    e->fail(std::string(call) + ": null output pointer (an access violation on Windows)");
  return false;
}

sim::win32::UserClock* clock_of_machine() {
  sim::win32::Desktop* d = sim::win32::Desktop::current();
  return d ? &d->clock() : nullptr;
}

}  // namespace

extern "C" {

ULONGLONG WINAPI GetTickCount64(void) {
  if (sim::win32::UserClock* c = clock_of_machine()) return c->tick_count();
  // A bare engine (engine tests) has no desktop: the count starts at 0.
  sim::Engine* engine = sim::Engine::current();
  if (!engine) return 0;
  const sim::Nanos tick = engine->config().clock_tick;
  const sim::Nanos now = engine->now();
  return (tick ? now - now % tick : now) / 1'000'000;
}

DWORD WINAPI GetTickCount(void) {
  return static_cast<DWORD>(GetTickCount64());
}

void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  if (!check_output(lpSystemTime, "GetSystemTime")) return;
  sim::win32::UserClock* c = clock_of_machine();
  fill(lpSystemTime, c ? c->system_time() : sim::win32::kDefaultSystemTime);
}

void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  if (!check_output(lpSystemTime, "GetLocalTime")) return;
  sim::win32::UserClock* c = clock_of_machine();
  fill(lpSystemTime, c ? c->local_time() : sim::win32::kDefaultSystemTime);
}

void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
  if (!check_output(lpSystemTimeAsFileTime, "GetSystemTimeAsFileTime")) return;
  sim::win32::UserClock* c = clock_of_machine();
  const auto t = static_cast<std::uint64_t>(c ? c->system_time() : sim::win32::kDefaultSystemTime);
  lpSystemTimeAsFileTime->dwLowDateTime = static_cast<DWORD>(t);
  lpSystemTimeAsFileTime->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

}  // extern "C"
