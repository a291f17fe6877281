// Toy driver: Returns from a dispatch routine at DISPATCH_LEVEL.
#include "toy.h"

NTSTATUS toy_control(PDEVICE_OBJECT device, PIRP irp, ULONG code, PVOID buffer, ULONG in_length,
                     ULONG out_length, ULONG_PTR* information) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return STATUS_SUCCESS;
}
