// The harness side of the Win32 stand-in: what tests read back from applications.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::win32 {

// Every OutputDebugStringA call of a process, in order, one string per call. `process` is the
// kernel stand-in's process object.
std::vector<std::string> debug_output(const void* process);
void clear_debug_output(const void* process);  // also when the process goes away

// What GetLastError returns for a failed call that ended with this NTSTATUS, as Windows
// converts it (ERROR_MR_MID_NOT_FOUND for statuses it has no conversion for).
std::uint32_t win32_error_from_status(std::int32_t status);

}  // namespace sim::win32
