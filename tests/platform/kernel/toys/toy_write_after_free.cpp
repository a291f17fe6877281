// Toy driver: Writes into a block after freeing it.
#include "toy.h"

NTSTATUS toy_control(PDEVICE_OBJECT device, PIRP irp, ULONG code, PVOID buffer, ULONG in_length,
                     ULONG out_length, ULONG_PTR* information) {
  PUCHAR p = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, 32, TOY_TAG);
  ExFreePoolWithTag(p, TOY_TAG);
  p[5] = 1;
  // Enough freeing afterwards that the stale block leaves the quarantine.
  for (int i = 0; i < 20; ++i) {
    PVOID q = ExAllocatePoolWithTag(NonPagedPool, 1 << 20, TOY_TAG);
    ExFreePoolWithTag(q, TOY_TAG);
  }
  return STATUS_SUCCESS;
}
