// What a machine's description says about user mode: drives, clocks, and what a process
// starts with. Free of <windows.h>: machine::MachineSpec holds one.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/clock.h"
#include "sim/files.h"

namespace sim::win32 {

// Environment variables in the order they are set; names compare in any case.
using Environment = std::vector<std::pair<std::string, std::string>>;

struct UserSpec {
  DriveMap drives = FileSystem::default_drives();  // Z: -> /
  UserClockSpec clock;
  // Every process starts here unless the harness says otherwise at its creation.
  std::string start_directory = "Z:\\";
  // And with this environment: nothing of the host's environment is ever read.
  Environment environment;
};

}  // namespace sim::win32
