// The board's PCI configuration space, reached through the bus driver below the board: with
// IRP_MN_READ_CONFIG and IRP_MN_WRITE_CONFIG at PASSIVE_LEVEL, and through the bus driver's
// standard interface at DISPATCH_LEVEL, where configuration requests are not allowed.
#include "k718.h"

// Completion of a request whose sender waits at PASSIVE_LEVEL: wake it and keep the request.
// Any IRQL up to DISPATCH_LEVEL.
static NTSTATUS config_done(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  KeSetEvent((PKEVENT)Context, 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Fills the next stack location of a configuration request.
static VOID prepare_config_request(PIRP Irp, UCHAR Minor, PVOID Buffer, ULONG Offset,
                                   ULONG Length) {
  Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(Irp);
  stack->MajorFunction = IRP_MJ_PNP;
  stack->MinorFunction = Minor;
  stack->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
  stack->Parameters.ReadWriteConfig.Buffer = Buffer;
  stack->Parameters.ReadWriteConfig.Offset = Offset;
  stack->Parameters.ReadWriteConfig.Length = Length;
}

// Sends one configuration request down the stack and waits for it; frees the request.
// PASSIVE_LEVEL only: Windows takes configuration requests below DISPATCH_LEVEL, and code at
// DISPATCH_LEVEL uses the bus interface instead (bus_read_config, bus_write_config).
static NTSTATUS config_request(PDEVICE_OBJECT DeviceObject, UCHAR Minor, ULONG Offset, PVOID Buffer,
                               ULONG Length, PIRP Irp) {
  PDEVICE_EXTENSION extension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    IoFreeIrp(Irp);
    return STATUS_UNSUCCESSFUL;
  }

  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  prepare_config_request(Irp, Minor, Buffer, Offset, Length);
  IoSetCompletionRoutine(Irp, config_done, &event, TRUE, TRUE, TRUE);

  NTSTATUS status = IoCallDriver(extension->lower_device, Irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    status = Irp->IoStatus.Status;
  }
  IoFreeIrp(Irp);
  return status == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Reads Length bytes of configuration space at Offset into Buffer with the caller's
// request, which is always freed. PASSIVE_LEVEL.
NTSTATUS read_config(PDEVICE_OBJECT DeviceObject, ULONG Offset, PVOID Buffer, ULONG Length,
                     PIRP Irp) {
  return config_request(DeviceObject, IRP_MN_READ_CONFIG, Offset, Buffer, Length, Irp);
}

// Writes the first Length (at most 4) bytes of Value at Offset. PASSIVE_LEVEL.
NTSTATUS write_config(PDEVICE_OBJECT DeviceObject, ULONG Offset, ULONG Value, ULONG Length) {
  PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
  if (irp == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (Length > sizeof(Value)) {
    Length = sizeof(Value);
  }
  return config_request(DeviceObject, IRP_MN_WRITE_CONFIG, Offset, &Value, Length, irp);
}

// {496B8280-6F25-11D0-BEAF-08002BE2092F}, the bus driver's standard interface.
static const GUID BUS_INTERFACE_STANDARD_GUID = {
    0x496B8280, 0x6F25, 0x11D0, {0xBE, 0xAF, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};

// Asks the bus driver for its standard interface, once: a later start keeps the one it has. A
// bus driver that offers none leaves the DPC without configuration access (it then switches
// the PCI abort interrupt off). PASSIVE_LEVEL; waits for the bus driver.
VOID query_bus_interface(PDEVICE_EXTENSION Extension) {
  if (Extension->bus_interface_held) {
    return;
  }
  PIRP irp = IoAllocateIrp(Extension->self_device->StackSize, FALSE);
  if (irp == NULL) {
    return;
  }
  RtlZeroMemory(&Extension->bus_interface, sizeof(Extension->bus_interface));
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = IRP_MJ_PNP;
  stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
  stack->Parameters.QueryInterface.InterfaceType = &BUS_INTERFACE_STANDARD_GUID;
  stack->Parameters.QueryInterface.Size = sizeof(BUS_INTERFACE_STANDARD);
  stack->Parameters.QueryInterface.Version = 1;
  stack->Parameters.QueryInterface.Interface = (PINTERFACE)&Extension->bus_interface;
  stack->Parameters.QueryInterface.InterfaceSpecificData = NULL;
  IoSetCompletionRoutine(irp, config_done, &event, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(Extension->lower_device, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    status = irp->IoStatus.Status;
  }
  IoFreeIrp(irp);
  Extension->bus_interface_held = NT_SUCCESS(status) &&
                                  Extension->bus_interface.GetBusData != NULL &&
                                  Extension->bus_interface.SetBusData != NULL;
  if (NT_SUCCESS(status) && !Extension->bus_interface_held &&
      Extension->bus_interface.InterfaceDereference != NULL) {
    Extension->bus_interface.InterfaceDereference(Extension->bus_interface.Context);
  }
}

// Gives the interface's reference back. PASSIVE_LEVEL; nothing may use it afterwards (the DPC
// is flushed and the interrupt disconnected first).
VOID release_bus_interface(PDEVICE_EXTENSION Extension) {
  if (!Extension->bus_interface_held) {
    return;
  }
  Extension->bus_interface_held = FALSE;
  if (Extension->bus_interface.InterfaceDereference != NULL) {
    Extension->bus_interface.InterfaceDereference(Extension->bus_interface.Context);
  }
}

// IRQL <= DISPATCH_LEVEL; blocks on nothing.
BOOLEAN bus_read_config(PDEVICE_EXTENSION Extension, ULONG Offset, PVOID Buffer, ULONG Length) {
  if (!Extension->bus_interface_held) {
    return FALSE;
  }
  return Extension->bus_interface.GetBusData(Extension->bus_interface.Context,
                                             PCI_WHICHSPACE_CONFIG, Buffer, Offset,
                                             Length) == Length;
}

// IRQL <= DISPATCH_LEVEL; blocks on nothing.
BOOLEAN bus_write_config(PDEVICE_EXTENSION Extension, ULONG Offset, PVOID Buffer, ULONG Length) {
  if (!Extension->bus_interface_held) {
    return FALSE;
  }
  return Extension->bus_interface.SetBusData(Extension->bus_interface.Context,
                                             PCI_WHICHSPACE_CONFIG, Buffer, Offset,
                                             Length) == Length;
}
