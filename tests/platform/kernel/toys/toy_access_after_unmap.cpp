// Toy driver: Reads a register through a mapping it has unmapped.
#include "toy.h"

NTSTATUS toy_control(PDEVICE_OBJECT device, PIRP irp, ULONG code, PVOID buffer, ULONG in_length,
                     ULONG out_length, ULONG_PTR* information) {
  PHYSICAL_ADDRESS base;
  base.QuadPart = TOY_REGISTERS;
  PUCHAR r = (PUCHAR)MmMapIoSpace(base, TOY_REGISTERS_SIZE, MmNonCached);
  MmUnmapIoSpace(r, TOY_REGISTERS_SIZE);
  READ_REGISTER_ULONG((volatile ULONG*)r);
  return STATUS_SUCCESS;
}
