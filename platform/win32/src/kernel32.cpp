// kernel32 pieces: device handles, synchronous device I/O, events, threads and waits, last
// error, sleeping, debug output.
//
// Every entry point is a thin layer over the kernel stand-in's user/kernel boundary; what
// belongs to the simulated thread (its last error) lives in the engine's thread slot.
#include <process.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "sim/desktop.h"
#include "sim/kernel.h"
#include "sim/win32.h"

namespace {

constexpr std::int32_t kStatusEndOfFile = static_cast<std::int32_t>(0xC0000011u);

sim::Thread* current_thread() {
  sim::Engine* engine = sim::Engine::current();
  return engine ? engine->self() : nullptr;
}

void set_error(DWORD error) {
  if (sim::Thread* t = current_thread())
    t->set_slot(sim::kSlotWin32, reinterpret_cast<void*>(static_cast<std::uintptr_t>(error)));
  else if (sim::win32::Desktop* d = sim::win32::Desktop::current())
    d->outside_last_error = error;
}

BOOL fail(DWORD error) {
  set_error(error);
  return FALSE;
}

BOOL fail_status(std::int32_t status) {
  return fail(sim::win32::win32_error_from_status(status));
}

sim::kernel::Kernel* kernel_for_user_call() {
  sim::kernel::Kernel* k = sim::kernel::Kernel::current();
  if (!k || !current_thread()) return nullptr;
  return k;
}

// NT_SUCCESS: success and informational statuses.
bool succeeded(std::int32_t status) {
  return status >= 0;
}
// NT_ERROR: the severity bits are both set; warnings still return data.
bool is_error(std::int32_t status) {
  return (static_cast<std::uint32_t>(status) >> 30) == 3;
}

// The fault plan of the running machine's desktop: true, with the error set, when this call
// is to fail.
bool injected(sim::win32::Fault site) {
  sim::win32::Desktop* d = sim::win32::Desktop::current();
  std::uint32_t error = 0;
  if (!d || !d->faults().hit(site, &error)) return false;
  set_error(error);
  return true;
}

HANDLE start_thread(LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    LPDWORD thread_id) {
  if (!start || (flags & ~STACK_SIZE_PARAM_IS_A_RESERVATION) != 0) {
    set_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  sim::kernel::Kernel* k = kernel_for_user_call();
  if (!k) {
    set_error(ERROR_INVALID_FUNCTION);
    return nullptr;
  }
  // A thread that cannot start fails as Windows fails it when its stack cannot be committed.
  if (injected(sim::win32::Fault::CreateThread)) return nullptr;
  HANDLE handle = nullptr;
  std::uint32_t id = 0;
  const std::int32_t status =
      k->user_create_thread([start, parameter] { return start(parameter); }, &handle, &id);
  if (!succeeded(status)) {
    fail_status(status);
    return nullptr;
  }
  if (thread_id) *thread_id = id;
  return handle;
}

bool is_device_path(std::string_view name) {
  return name.size() > 4 && name.substr(0, 4) == "\\\\.\\";
}

}  // namespace

extern "C" {

DWORD WINAPI GetLastError(void) {
  if (sim::Thread* t = current_thread())
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(t->slot(sim::kSlotWin32)));
  sim::win32::Desktop* d = sim::win32::Desktop::current();
  return d ? d->outside_last_error : 0;
}

void WINAPI SetLastError(DWORD dwErrCode) {
  set_error(dwErrCode);
}

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  if (!lpFileName || dwCreationDisposition < CREATE_NEW ||
      dwCreationDisposition > TRUNCATE_EXISTING || (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED)) {
    set_error(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  sim::kernel::Kernel* k = kernel_for_user_call();
  if (!k) {
    set_error(ERROR_INVALID_FUNCTION);
    return INVALID_HANDLE_VALUE;
  }
  const std::string_view name(lpFileName);
  // The machine has no file system: only the device namespace can be opened.
  if (!is_device_path(name)) {
    set_error(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // GENERIC_ALL grants both directions; other rights have no meaning for a device here.
  DWORD access = dwDesiredAccess & (GENERIC_READ | GENERIC_WRITE);
  if (dwDesiredAccess & GENERIC_ALL) access |= GENERIC_READ | GENERIC_WRITE;
  sim::kernel::Handle handle = nullptr;
  const std::int32_t status = k->user_open(name, access, &handle);
  if (!succeeded(status)) {
    fail_status(status);
    return INVALID_HANDLE_VALUE;
  }
  // A successful open clears the last error, as for an open of an existing object.
  set_error(ERROR_SUCCESS);
  return handle;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
  sim::kernel::Kernel* k = kernel_for_user_call();
  if (!k || hObject == nullptr || hObject == INVALID_HANDLE_VALUE)
    return fail(ERROR_INVALID_HANDLE);
  const std::int32_t status = k->user_close(hObject);
  if (!succeeded(status)) return fail_status(status);
  return TRUE;
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                            DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                            LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
  // Only synchronous handles exist, where the count of bytes returned is required.
  if (lpOverlapped || !lpBytesReturned) return fail(ERROR_INVALID_PARAMETER);
  if ((nInBufferSize && !lpInBuffer) || (nOutBufferSize && !lpOutBuffer)) {
    *lpBytesReturned = 0;
    return fail(ERROR_INVALID_PARAMETER);
  }
  sim::kernel::Kernel* k = kernel_for_user_call();
  if (!k || hDevice == nullptr || hDevice == INVALID_HANDLE_VALUE) {
    *lpBytesReturned = 0;
    return fail(ERROR_INVALID_HANDLE);
  }
  // An injected failure, as when the system cannot take the request (no resources for it).
  if (injected(sim::win32::Fault::DeviceIoControl)) {
    *lpBytesReturned = 0;
    return FALSE;
  }
  std::uint32_t returned = 0;
  const std::int32_t status = k->user_device_io_control(
      hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, &returned);
  if (succeeded(status)) {
    *lpBytesReturned = returned;
    return TRUE;
  }
  // A warning (a reply that did not fit) still delivers the bytes the driver returned.
  *lpBytesReturned = is_error(status) ? 0 : returned;
  return fail_status(status);
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
  if (lpOverlapped || !lpNumberOfBytesRead) return fail(ERROR_INVALID_PARAMETER);
  *lpNumberOfBytesRead = 0;
  if (nNumberOfBytesToRead && !lpBuffer) return fail(ERROR_INVALID_PARAMETER);
  sim::kernel::Kernel* k = kernel_for_user_call();
  if (!k || hFile == nullptr || hFile == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  std::uint32_t returned = 0;
  const std::int32_t status = k->user_read(hFile, lpBuffer, nNumberOfBytesToRead, &returned);
  // A synchronous read at the end of the data succeeds with nothing read.
  if (status == kStatusEndOfFile) return TRUE;
  if (succeeded(status)) {
    *lpNumberOfBytesRead = returned;
    return TRUE;
  }
  if (!is_error(status)) *lpNumberOfBytesRead = returned;
  return fail_status(status);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  if (lpOverlapped || !lpNumberOfBytesWritten) return fail(ERROR_INVALID_PARAMETER);
  *lpNumberOfBytesWritten = 0;
  if (nNumberOfBytesToWrite && !lpBuffer) return fail(ERROR_INVALID_PARAMETER);
  sim::kernel::Kernel* k = kernel_for_user_call();
  if (!k || hFile == nullptr || hFile == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  std::uint32_t returned = 0;
  const std::int32_t status = k->user_write(hFile, lpBuffer, nNumberOfBytesToWrite, &returned);
  if (succeeded(status)) {
    *lpNumberOfBytesWritten = returned;
    return TRUE;
  }
  if (!is_error(status)) *lpNumberOfBytesWritten = returned;
  return fail_status(status);
}

void WINAPI Sleep(DWORD dwMilliseconds) {
  sim::Engine* engine = sim::Engine::current();
  if (!engine || !engine->self()) return;
  if (dwMilliseconds == 0) {
    engine->yield();
    return;
  }
  if (dwMilliseconds == INFINITE) {
    // Nothing ends this wait: alone, the thread is a deadlock of the run, as it would hang.
    // block() gives false only when the engine is being torn down.
    while (engine->block("Sleep(INFINITE)", nullptr)) {
    }
    return;
  }
  // The wait ends on the first clock tick at or after the requested time.
  const sim::Nanos due = engine->now() + sim::Nanos{dwMilliseconds} * 1'000'000;
  engine->sleep_until(engine->next_tick_after(due - 1));
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                           BOOL bInitialState, LPCSTR lpName) {
  (void)lpEventAttributes;
  // Named events would need an object namespace for user mode, which no application here uses.
  if (lpName) {
    set_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  sim::kernel::Kernel* k = kernel_for_user_call();
  if (!k) {
    set_error(ERROR_INVALID_FUNCTION);
    return nullptr;
  }
  if (injected(sim::win32::Fault::CreateEventA)) return nullptr;
  HANDLE handle = nullptr;
  const std::int32_t status =
      k->user_create_event(bManualReset != FALSE, bInitialState != FALSE, &handle);
  if (!succeeded(status)) {
    fail_status(status);
    return nullptr;
  }
  // An unnamed event is always new: the last error says so.
  set_error(ERROR_SUCCESS);
  return handle;
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
  sim::kernel::Kernel* k = kernel_for_user_call();
  if (!k) return fail(ERROR_INVALID_HANDLE);
  const std::int32_t status = k->user_set_event(hEvent);
  return succeeded(status) ? TRUE : fail_status(status);
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
  sim::kernel::Kernel* k = kernel_for_user_call();
  if (!k) return fail(ERROR_INVALID_HANDLE);
  const std::int32_t status = k->user_reset_event(hEvent);
  return succeeded(status) ? TRUE : fail_status(status);
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  sim::kernel::Kernel* k = kernel_for_user_call();
  if (!k) {
    set_error(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  const std::int32_t status = k->user_wait(hHandle, dwMilliseconds);
  if (status == 0) return WAIT_OBJECT_0;
  if (status == static_cast<std::int32_t>(WAIT_TIMEOUT)) return WAIT_TIMEOUT;  // STATUS_TIMEOUT
  fail_status(status);
  return WAIT_FAILED;
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId) {
  (void)lpThreadAttributes;
  (void)dwStackSize;
  return start_thread(lpStartAddress, lpParameter, dwCreationFlags, lpThreadId);
}

void WINAPI ExitThread(DWORD dwExitCode) {
  sim::kernel::Kernel* k = kernel_for_user_call();
  if (!k) {
    std::fprintf(stderr, "ExitThread called outside a simulated user thread\n");
    std::abort();
  }
  k->user_exit_thread(dwExitCode);
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  if (!lpExitCode) return fail(ERROR_INVALID_PARAMETER);
  sim::kernel::Kernel* k = kernel_for_user_call();
  if (!k) return fail(ERROR_INVALID_HANDLE);
  std::uint32_t code = 0;
  const std::int32_t status = k->user_thread_exit_code(hThread, &code);
  if (!succeeded(status)) return fail_status(status);
  *lpExitCode = code;
  return TRUE;
}

DWORD WINAPI GetCurrentThreadId(void) {
  sim::Thread* t = current_thread();
  // Thread identifiers are multiples of 4, as Windows hands them out.
  return t ? t->id() * 4 : 0;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
  sim::win32::Desktop* d = sim::win32::Desktop::current();
  sim::kernel::Kernel* k = kernel_for_user_call();
  const void* process = k ? k->current_process() : nullptr;
  sim::win32::ProcessRecord* record = d && process ? d->find_process(process) : nullptr;
  if (lpModuleName || !record || !record->instance) {
    set_error(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return static_cast<HMODULE>(record->instance);
}

void WINAPI OutputDebugStringA(LPCSTR lpOutputString) {
  if (!lpOutputString) return;
  sim::win32::Desktop* d = sim::win32::Desktop::current();
  if (!d) return;
  sim::kernel::Kernel* k = sim::kernel::Kernel::current();
  const void* process = k ? k->current_process() : nullptr;
  d->process(process).debug_output.emplace_back(lpOutputString);
}

// ---- the C run-time library's thread start ----------------------------------------------------

std::uintptr_t _beginthreadex(void* security, unsigned stack_size,
                              unsigned(__stdcall* start_address)(void*), void* arglist,
                              unsigned initflag, unsigned* thrdaddr) {
  (void)security;
  (void)stack_size;
  DWORD id = 0;
  HANDLE h = start_thread(start_address, arglist, initflag, &id);
  if (!h) return 0;
  if (thrdaddr) *thrdaddr = id;
  return reinterpret_cast<std::uintptr_t>(h);
}

void _endthreadex(unsigned retval) {
  ExitThread(retval);
}

}  // extern "C"
