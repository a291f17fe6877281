// The shared frame of every toy driver.
#include "toy.h"

// Creates the device, its link and the dispatch table at load, then turns each control request
// into a toy_control call and completes the request with the result. A toy that defines toy_entry
// or toy_unload replaces the weak version at link time. Unload calls toy_unload first, while the
// device still exists, and only then removes the link and the device.
__attribute__((weak)) NTSTATUS toy_entry(PDRIVER_OBJECT driver) {
  return STATUS_SUCCESS;
}
__attribute__((weak)) VOID toy_unload(PDRIVER_OBJECT driver) {}

static NTSTATUS toy_complete(PDEVICE_OBJECT device, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

static NTSTATUS toy_device_control(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG_PTR information = 0;
  NTSTATUS status = toy_control(device, irp, stack->Parameters.DeviceIoControl.IoControlCode,
                                irp->AssociatedIrp.SystemBuffer,
                                stack->Parameters.DeviceIoControl.InputBufferLength,
                                stack->Parameters.DeviceIoControl.OutputBufferLength, &information);
  // The toy has taken charge of the request, so the frame must not touch or complete it from here
  // on.
  if (status == STATUS_PENDING) return STATUS_PENDING;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

static VOID toy_driver_unload(PDRIVER_OBJECT driver) {
  toy_unload(driver);
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, L"\\DosDevices\\Toy");
  IoDeleteSymbolicLink(&link);
  if (driver->DeviceObject != NULL) IoDeleteDevice(driver->DeviceObject);
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, L"\\Device\\Toy");
  RtlInitUnicodeString(&link, L"\\DosDevices\\Toy");
  PDEVICE_OBJECT device = NULL;
  NTSTATUS status = IoCreateDevice(driver, 64, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                                   FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  device->Flags |= DO_BUFFERED_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  status = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(device);
    return status;
  }
  driver->MajorFunction[IRP_MJ_CREATE] = toy_complete;
  driver->MajorFunction[IRP_MJ_CLOSE] = toy_complete;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = toy_device_control;
  driver->DriverUnload = toy_driver_unload;
  // Runs after the device exists and the table is filled, so a toy can use driver->DeviceObject or
  // replace a dispatch entry. On failure the link and device are removed here, because a driver
  // whose entry fails is not unloaded.
  status = toy_entry(driver);
  if (!NT_SUCCESS(status)) {
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(device);
  }
  return status;
}
