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

// A symbol that the program image of an instance exports (dlsym on that loaded copy); null
// when the instance is no image loaded by the running desktop or lacks the symbol.
void* image_symbol(const void* instance, const char* name);

// Calls the image's WinMain(instance, NULL, command_line, show) on the calling simulated
// thread and returns its result. False (nothing called) when the image exports no WinMain.
bool run_win_main(void* instance, char* command_line, int show, int* result);

// What GetLastError returns for a failed call that ended with this NTSTATUS, as Windows
// converts it (ERROR_MR_MID_NOT_FOUND for statuses it has no conversion for).
std::uint32_t win32_error_from_status(std::int32_t status);

}  // namespace sim::win32
