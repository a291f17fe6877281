// Control requests of the board: the request frame, the memory window, board information and the
// EEPROM and flash packets of both DSPs.
#include <wdm.h>

#include "k718.h"

// IRP_MJ_DEVICE_CONTROL. PASSIVE_LEVEL, caller's thread; completes every request itself.
NTSTATUS dispatch_device_control(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_INVALID_PARAMETER;
}
