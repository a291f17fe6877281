// Driver entry, the driver-wide state, and the creation of each board's device object.
#include "k718.h"

BOOLEAN wdm6_available;
UCHAR next_number;
PRING_BUFFER free_numbers;
KSPIN_LOCK numbering_lock;
ULONG numbers_issued;

// Installs the driver's routines and prepares the driver-wide numbering.
// PASSIVE_LEVEL, system process; blocks on nothing. Always succeeds: a missing store of
// free numbers is created again when a number is first given back.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  wdm6_available = FALSE;
  if (IoIsWdmVersionAvailable(6, 0)) {
    wdm6_available = TRUE;
  }
  next_number = 0;
  numbers_issued = 0;
  KeInitializeSpinLock(&numbering_lock);

  DriverObject->DriverExtension->AddDevice = add_device;
  DriverObject->DriverUnload = driver_unload;
  DriverObject->MajorFunction[IRP_MJ_CREATE] = dispatch_create;
  DriverObject->MajorFunction[IRP_MJ_CLOSE] = dispatch_close;
  DriverObject->MajorFunction[IRP_MJ_READ] = dispatch_read;
  DriverObject->MajorFunction[IRP_MJ_WRITE] = dispatch_write;
  DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_device_control;
  DriverObject->MajorFunction[IRP_MJ_POWER] = dispatch_power;
  DriverObject->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;

  free_numbers = create_ring_buffer(FREE_NUMBERS_SIZE);
  return STATUS_SUCCESS;
}

// Creates the board's unnamed device object with its extension and attaches it above the
// bus driver's physical device object. PASSIVE_LEVEL; blocks on nothing.
NTSTATUS add_device(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
  PDEVICE_OBJECT device = NULL;
  NTSTATUS status = IoCreateDevice(DriverObject, sizeof(DEVICE_EXTENSION), NULL,
                                   FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &device);
  if (!NT_SUCCESS(status)) {
    return status;
  }

  PDEVICE_EXTENSION extension = (PDEVICE_EXTENSION)device->DeviceExtension;
  RtlZeroMemory(extension, sizeof(DEVICE_EXTENSION));
  extension->physical_device = PhysicalDeviceObject;
  extension->lower_device = NULL;
  extension->self_device = device;

  device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;

  // Allocated now, so that a power-up never lacks the work item that finishes it.
  extension->power_work_item = IoAllocateWorkItem(device);
  if (extension->power_work_item == NULL) {
    IoDeleteDevice(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  extension->lower_device = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
  if (extension->lower_device == NULL) {
    IoFreeWorkItem(extension->power_work_item);
    IoDeleteDevice(device);
    return STATUS_NO_SUCH_DEVICE;
  }

  POWER_STATE power;
  power.DeviceState = PowerDeviceD0;
  extension->device_power_state = PowerDeviceD0;
  PoSetPowerState(device, DevicePowerState, power);

  device->Flags &= ~DO_DEVICE_INITIALIZING;

  KeInitializeDpc(&extension->dpc, deferred_service, extension);
  KeInitializeEvent(&extension->capture_stopped_event, SynchronizationEvent, FALSE);
  KeInitializeEvent(&extension->thread_stop_event, SynchronizationEvent, FALSE);
  KeInitializeMutex(&extension->dsp_mutex, 0);
  KeInitializeEvent(&extension->block_arrived_event, SynchronizationEvent, FALSE);
  KeInitializeMutex(&extension->channel_mutex, 0);
  initialize_gate(extension);
  // Initialised once for the device's life: a start (also one after a stop) leaves it alone,
  // since a DSP transaction may be waiting on it across the stop and the new start.
  KeInitializeEvent(&extension->doorbell_event, SynchronizationEvent, FALSE);
  return STATUS_SUCCESS;
}

// Releases the driver-wide store when no removal did: the last removal frees it, but a driver
// whose boards never got a device object (or that never saw a board) still holds it.
// PASSIVE_LEVEL; no device object of the driver exists any more.
VOID driver_unload(PDRIVER_OBJECT DriverObject) {
  PRING_BUFFER store = free_numbers;
  free_numbers = NULL;
  free_ring_buffer(store);
}
