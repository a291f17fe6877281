// Power requests: the board follows the system between D0 and D3.
#include <wdm.h>

#include "k718.h"

// IRP_MJ_POWER. PASSIVE_LEVEL (the device object is power pageable).
NTSTATUS dispatch_power(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  DEVICE_EXTENSION* ext = (DEVICE_EXTENSION*)DeviceObject->DeviceExtension;
  PoStartNextPowerIrp(Irp);
  IoSkipCurrentIrpStackLocation(Irp);
  return PoCallDriver(ext->lower_device, Irp);
}
