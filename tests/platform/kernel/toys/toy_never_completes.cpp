// Toy driver: Leaves a request pending for ever.
#include "toy.h"

// Marks each control request pending without queueing or completing it; toy_entry installs this
// routine over the frame's own, which keeps toy_control out of the path.
static NTSTATUS control(PDEVICE_OBJECT device, PIRP irp) {
  IoMarkIrpPending(irp);
  return STATUS_PENDING;
}
NTSTATUS toy_entry(PDRIVER_OBJECT driver) {
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = control;
  return STATUS_SUCCESS;
}

NTSTATUS toy_control(PDEVICE_OBJECT device, PIRP irp, ULONG code, PVOID buffer, ULONG in_length,
                     ULONG out_length, ULONG_PTR* information) {
  return STATUS_INVALID_DEVICE_REQUEST;
}
