// Toy driver: Reads the toy device's registers: the healthy toy of the benchmark and of the image
// tests.
#include "toy.h"

static PUCHAR registers;
static LONG requests;  // a global, to show that every load of the image starts afresh

NTSTATUS toy_entry(PDRIVER_OBJECT driver) {
  PHYSICAL_ADDRESS base;
  base.QuadPart = TOY_REGISTERS;
  registers = (PUCHAR)MmMapIoSpace(base, TOY_REGISTERS_SIZE, MmNonCached);
  return registers != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

VOID toy_unload(PDRIVER_OBJECT driver) {
  MmUnmapIoSpace(registers, TOY_REGISTERS_SIZE);
}

NTSTATUS toy_control(PDEVICE_OBJECT device, PIRP irp, ULONG code, PVOID buffer, ULONG in_length,
                     ULONG out_length, ULONG_PTR* information) {
  if (code == TOY_IOCTL(0) && out_length >= 4) {
    *(PULONG)buffer = READ_REGISTER_ULONG((volatile ULONG*)registers);
    *information = 4;
    return STATUS_SUCCESS;
  }
  if (code == TOY_IOCTL(1) && out_length >= 4) {
    *(PLONG)buffer = InterlockedIncrement(&requests);
    *information = 4;
    return STATUS_SUCCESS;
  }
  if (code == TOY_IOCTL(2) && in_length >= 8 && out_length >= 4) {
    // input: offset, width; output: the value read
    ULONG offset = ((PULONG)buffer)[0], width = ((PULONG)buffer)[1];
    ULONG v = width == 1   ? READ_REGISTER_UCHAR(registers + offset)
              : width == 2 ? READ_REGISTER_USHORT((volatile USHORT*)(registers + offset))
                           : READ_REGISTER_ULONG((volatile ULONG*)(registers + offset));
    *(PULONG)buffer = v;
    *information = 4;
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_DEVICE_REQUEST;
}
