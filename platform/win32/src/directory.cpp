// The current directory of a process: GetCurrentDirectoryA and SetCurrentDirectoryA, and the
// harness's view of the same record.
#include <windows.h>

#include <cstring>

#include "engine/engine.h"
#include "sim/desktop.h"
#include "sim/files.h"
#include "sim/kernel.h"

namespace sim::win32 {

namespace {

// The current directory buffer holds the path, its final backslash and the terminator.
constexpr std::size_t kMaxCurrentDirectory = kMaxPath - 2;

}  // namespace

std::uint32_t set_current_directory(Desktop& desktop, const void* process, std::string_view path) {
  ProcessRecord& record = desktop.process(process);
  WindowsPath full;
  if (std::uint32_t error = full_path(path, record.current_directory, &full)) return error;
  full.trailing_separator = false;
  const std::string text = full.text();
  if (text.size() > kMaxCurrentDirectory) return ERROR_FILENAME_EXCED_RANGE;
  HostPath host;
  if (std::uint32_t error = desktop.files().resolve(full, &host)) return error;
  if (!host.exists) return ERROR_FILE_NOT_FOUND;
  if (!host.directory) return ERROR_DIRECTORY;
  record.current_directory = text;
  return 0;
}

std::string current_directory(Desktop& desktop, const void* process) {
  return desktop.process(process).current_directory;
}

std::uint32_t host_path(Desktop& desktop, const void* process, std::string_view windows_path,
                        HostPath* out) {
  return desktop.files().to_host(windows_path, desktop.process(process).current_directory, out);
}

}  // namespace sim::win32

namespace {

const void* calling_process() {
  sim::kernel::Kernel* k = sim::kernel::Kernel::current();
  return k ? k->current_process() : nullptr;
}

// Windows faults on a bad pointer; the stand-in ends the run and names the call.
void access_violation(const char* call) {
  if (sim::Engine* e = sim::Engine::current(); e && e->self())
    e->fail(std::string(call) + ": bad buffer pointer (an access violation on Windows)");
}

}  // namespace

extern "C" {

DWORD WINAPI GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer) {
  sim::win32::Desktop* d = sim::win32::Desktop::current();
  if (!d) return 0;
  const std::string dir = sim::win32::current_directory(*d, calling_process());
  if (nBufferLength > dir.size()) {
    if (!lpBuffer) {
      access_violation("GetCurrentDirectoryA");
      return 0;
    }
    std::memcpy(lpBuffer, dir.c_str(), dir.size() + 1);
    return static_cast<DWORD>(dir.size());
  }
  return static_cast<DWORD>(dir.size() + 1);
}

BOOL WINAPI SetCurrentDirectoryA(LPCSTR lpPathName) {
  sim::win32::Desktop* d = sim::win32::Desktop::current();
  if (!lpPathName || !d) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (const std::uint32_t error =
          sim::win32::set_current_directory(*d, calling_process(), lpPathName)) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
