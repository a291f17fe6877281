// Toy driver: Frees a block twice.
#include "toy.h"

// Both frees pass the tag the block was allocated with, so the repeated free is the mistake under
// test.
NTSTATUS toy_control(PDEVICE_OBJECT device, PIRP irp, ULONG code, PVOID buffer, ULONG in_length,
                     ULONG out_length, ULONG_PTR* information) {
  PVOID p = ExAllocatePoolWithTag(NonPagedPool, 32, TOY_TAG);
  ExFreePoolWithTag(p, TOY_TAG);
  ExFreePoolWithTag(p, TOY_TAG);
  return STATUS_SUCCESS;
}
