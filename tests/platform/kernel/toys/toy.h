// Skeleton of the toy drivers: a legacy driver that names its device in DriverEntry
// (\Device\Toy, reached as \\.\Toy), completes create and close, and hands every control request
// to the toy's own toy_control. Each toy is one faulty or probing behaviour.
#pragma once

#include <wdm.h>

#define TOY_TAG 0x20796f54u /* "Toy " */
#define TOY_IOCTL(n) CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800 + (n), METHOD_BUFFERED, FILE_ANY_ACCESS)
// Physical address of the toy device's register window (the tests put a model there).
#define TOY_REGISTERS 0xFE000000ull
#define TOY_REGISTERS_SIZE 0x100

// The toy's control request: returns the status to complete with, or STATUS_PENDING when the
// toy took care of the request itself.
NTSTATUS toy_control(PDEVICE_OBJECT device, PIRP irp, ULONG code, PVOID buffer, ULONG in_length,
                     ULONG out_length, ULONG_PTR* information);
// Optional set-up at entry and clean-up at unload (weak defaults do nothing).
NTSTATUS toy_entry(PDRIVER_OBJECT driver);
VOID toy_unload(PDRIVER_OBJECT driver);
