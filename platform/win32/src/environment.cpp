// The environment of a process: GetEnvironmentVariableA over the process's record, which the
// harness fills when it creates the process. The host's environment is never read.
#include <windows.h>

#include <cstring>

#include "engine/engine.h"
#include "sim/desktop.h"
#include "sim/files.h"
#include "sim/kernel.h"

extern "C" {

DWORD WINAPI GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize) {
  sim::Engine* engine = sim::Engine::current();
  if (!lpName || (nSize && !lpBuffer)) {
    // Windows reads the name and writes the buffer without checking them first.
    if (engine && engine->self())
      engine->fail("GetEnvironmentVariableA: bad pointer (an access violation on Windows)");
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  sim::win32::Desktop* d = sim::win32::Desktop::current();
  sim::kernel::Kernel* k = sim::kernel::Kernel::current();
  const sim::win32::ProcessRecord* record =
      d ? &d->process(k ? k->current_process() : nullptr) : nullptr;
  if (record) {
    for (const auto& [name, value] : record->environment) {
      if (!sim::win32::same_name(name, lpName)) continue;
      // A variable that is set but empty returns 0 and leaves the last error alone, as on
      // Windows: a caller clears the last error first to tell it from a missing one.
      if (nSize > value.size()) {
        std::memcpy(lpBuffer, value.c_str(), value.size() + 1);
        return static_cast<DWORD>(value.size());
      }
      return static_cast<DWORD>(value.size() + 1);
    }
  }
  SetLastError(ERROR_ENVVAR_NOT_FOUND);
  return 0;
}

}  // extern "C"
