// Toy driver: Frees a block with another tag.
#include "toy.h"

NTSTATUS toy_control(PDEVICE_OBJECT device, PIRP irp, ULONG code, PVOID buffer, ULONG in_length,
                     ULONG out_length, ULONG_PTR* information) {
  PVOID p = ExAllocatePoolWithTag(NonPagedPool, 32, TOY_TAG);
  ExFreePoolWithTag(p, 0x656b6146);
  return STATUS_SUCCESS;
}
