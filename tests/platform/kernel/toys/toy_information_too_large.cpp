// Toy driver: Reports more bytes than the caller's buffer holds.
#include "toy.h"

NTSTATUS toy_control(PDEVICE_OBJECT device, PIRP irp, ULONG code, PVOID buffer, ULONG in_length,
                     ULONG out_length, ULONG_PTR* information) {
  *information = out_length + 1;
  return STATUS_SUCCESS;
}
