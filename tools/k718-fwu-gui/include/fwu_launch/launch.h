// Booting a machine folder for the updater: the driver installed from its INF, the boards
// started, and the updater's WinMain running in an elevated process.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "sim/clock.h"
#include "sim/files.h"

namespace fwu_launch {

struct Options {
  std::filesystem::path machine = "out/machine";  // made with factory contents on first use
  std::filesystem::path driver;                   // the driver module
  std::filesystem::path inf;                      // its installation file
  std::filesystem::path program;                  // the updater's program image
  std::string command_line;                       // passed to WinMain as it is
  bool paced = false;                             // virtual time follows the wall clock
  // The system time at power-on (UTC); unset: the host's UTC clock now.
  std::optional<sim::win32::FileTime> system_time;
  // Drive letters besides C: (the machine folder's drive_c) and Z: (the host's root).
  sim::win32::DriveMap drives;
  // Puts the firmware files of `k718-machine firmware` into C:\firmware when that folder is
  // missing, so that a person finds something to write.
  bool firmware_files = true;
};

// The folder of C:\firmware on the host.
std::filesystem::path firmware_folder(const std::filesystem::path& machine_folder);

// The arguments after "--", joined with one blank each, as a command line.
std::string join_command_line(const std::vector<std::string>& args);

// The host folder that C: stands for on a machine folder's machine.
std::filesystem::path drive_c(const std::filesystem::path& machine_folder);

// A system time given as YYYY-MM-DDTHH:MM:SSZ; false when it is not one.
bool parse_system_time(const std::string& text, sim::win32::FileTime* out);

struct Updater {
  std::unique_ptr<machine::Machine> machine;
  machine::Process* process = nullptr;  // the elevated process that runs the updater
  sim::Thread* main = nullptr;          // its WinMain
};

// Boots the folder's machine and starts the updater; a null machine and the reason in *why
// when a step fails. The caller holds the folder's lock.
Updater launch(const Options& options, std::string* why);

}  // namespace fwu_launch
