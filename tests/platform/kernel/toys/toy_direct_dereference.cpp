// Toy driver: Dereferences mapped registers instead of using the register routines.
#include "toy.h"

NTSTATUS toy_control(PDEVICE_OBJECT device, PIRP irp, ULONG code, PVOID buffer, ULONG in_length,
                     ULONG out_length, ULONG_PTR* information) {
  PHYSICAL_ADDRESS base;
  base.QuadPart = TOY_REGISTERS;
  volatile ULONG* r = (volatile ULONG*)MmMapIoSpace(base, TOY_REGISTERS_SIZE, MmNonCached);
  *(PULONG)buffer = *r;
  *information = 4;
  return STATUS_SUCCESS;
}
