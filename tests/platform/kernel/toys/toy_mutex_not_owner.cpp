// Toy driver: Releases a mutex it does not hold.
#include "toy.h"

static KMUTEX mutex;
NTSTATUS toy_control(PDEVICE_OBJECT device, PIRP irp, ULONG code, PVOID buffer, ULONG in_length,
                     ULONG out_length, ULONG_PTR* information) {
  KeInitializeMutex(&mutex, 0);
  KeReleaseMutex(&mutex, FALSE);
  return STATUS_SUCCESS;
}
