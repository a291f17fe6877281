// Toy driver: Keeps an allocation past its unload.
#include "toy.h"

// The pointer is tested and then dropped, so no later code can free the 48 bytes; a failed
// allocation fails the load instead.
NTSTATUS toy_entry(PDRIVER_OBJECT driver) {
  return ExAllocatePoolWithTag(NonPagedPool, 48, TOY_TAG) ? STATUS_SUCCESS
                                                          : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS toy_control(PDEVICE_OBJECT device, PIRP irp, ULONG code, PVOID buffer, ULONG in_length,
                     ULONG out_length, ULONG_PTR* information) {
  return STATUS_INVALID_DEVICE_REQUEST;
}
