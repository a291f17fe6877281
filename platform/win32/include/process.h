// Thread start from the C run-time library, over CreateThread.
#pragma once

#include <cstdint>

// The calling convention of start routines; the Linux stand-in has only one.
#ifndef __stdcall
#define __stdcall
#endif

extern "C" {

// Returns the thread's handle (close it with CloseHandle), or 0 when the thread cannot be
// started; GetLastError then says why.
std::uintptr_t _beginthreadex(void* security, unsigned stack_size,
                              unsigned(__stdcall* start_address)(void*), void* arglist,
                              unsigned initflag, unsigned* thrdaddr);
[[noreturn]] void _endthreadex(unsigned retval);

}  // extern "C"
