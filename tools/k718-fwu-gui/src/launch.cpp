/*
 * Turns a machine folder and a set of options into a running updater. The settings are gathered in
 * one spec, the spec is booted into a machine, and the program is then started in a process of
 * that machine. Each step needs the one before it, so the first failure ends the launch with its
 * reason. The helpers supply host paths, the command line and the power-on time.
 */
#include "fwu_launch/launch.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "board/firmware_files.h"

namespace fwu_launch {

// No quotes are added, so an argument's own blanks look like separators: "a  b" and "c" give "a  b
// c".
std::string join_command_line(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}

std::filesystem::path drive_c(const std::filesystem::path& machine_folder) {
  return machine_folder / "drive_c";
}

std::filesystem::path firmware_folder(const std::filesystem::path& machine_folder) {
  return drive_c(machine_folder) / "firmware";
}

bool parse_system_time(const std::string& text, sim::win32::FileTime* out) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char z = 0;
  int used = 0;
  // %n is not counted in the seven conversions; it stores the length read, so trailing text after
  // the Z is refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &y, &mo, &d, &h, &mi, &s, &z,
                  &used) != 7 ||
      z != 'Z' || used != static_cast<int>(text.size()))
    return false;
  if (y < 1601 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
  const std::chrono::year_month_day date{std::chrono::year{y}, std::chrono::month{unsigned(mo)},
                                         std::chrono::day{unsigned(d)}};
  // Catches days the month lacks: 2023-02-29 passes the ranges above but fails here.
  if (!date.ok()) return false;
  *out = sim::win32::file_time(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), h, mi, s);
  return true;
}

namespace {

sim::win32::FileTime host_utc_now() {
  using namespace std::chrono;
  const auto since = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  // FileTime counts 100 ns units, ten to a microsecond.
  return sim::win32::kFileTimeUnixEpoch + since * 10;
}

}  // namespace

Updater launch(const Options& options, std::string* why) {
  Updater u;
  machine::MachineSpec spec = machine::MachineSpec::from_folder(options.machine);
  spec.engine.paced = options.paced;
  spec.user.clock.system_time_start = options.system_time ? *options.system_time : host_utc_now();
  const std::filesystem::path c = drive_c(options.machine);
  std::error_code ec;
  std::filesystem::create_directories(c, ec);
  if (ec) {
    *why = "cannot make " + c.string() + ": " + ec.message();
    return u;
  }
  // An existing folder is left alone, so its contents survive later launches.
  if (options.firmware_files && !std::filesystem::exists(firmware_folder(options.machine)))
    board::write_firmware_files(firmware_folder(options.machine));
  spec.user.drives['C'] = std::filesystem::absolute(c);
  // Comes after C: is set, so an entry for C here would replace drive_c.
  for (const auto& [letter, folder] : options.drives) spec.user.drives[letter] = folder;
  spec.user.start_directory = "C:\\";

  std::string reason;
  // The spec is moved away here; every setting must be made before this call.
  u.machine = machine::boot(std::move(spec), machine::DriverImage::from_module(options.driver),
                            options.inf, &reason);
  if (!u.machine) {
    *why = "the machine did not boot: " + reason;
    return u;
  }
  u.process = &u.machine->create_process("k718_fwu", machine::ProcessStart{});
  u.main = u.machine->start_program(*u.process, machine::ProgramImage::from_module(options.program),
                                    options.command_line, &reason);
  if (!u.main) {
    *why = "the updater did not start: " + reason;
    // A null machine is the sign of failure, so callers test it before using process.
    u.machine.reset();
  }
  return u;
}

}  // namespace fwu_launch
