// The board's PCI configuration space, reached through the bus driver below the board with
// IRP_MN_READ_CONFIG and IRP_MN_WRITE_CONFIG.
#include "k718.h"

// Transfer record of a configuration request made at DISPATCH_LEVEL. Such a caller cannot
// wait: if the bus driver pends the request, the caller gives up on it and the completion
// routine frees the request and this record, so that nothing writes into a stack that is
// gone.
typedef struct _CONFIG_TRANSFER {
  volatile LONG state;  // CONFIG_WAITING, CONFIG_ABANDONED or CONFIG_COMPLETED
  ULONG length;
  UCHAR data[8];  // grows with the allocation
} CONFIG_TRANSFER, *PCONFIG_TRANSFER;

#define CONFIG_WAITING 0
#define CONFIG_ABANDONED 1
#define CONFIG_COMPLETED 2

// Completion of a request whose sender waits at PASSIVE_LEVEL: wake it and keep the request.
// Any IRQL up to DISPATCH_LEVEL.
static NTSTATUS config_done(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  KeSetEvent((PKEVENT)Context, 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Completion of a request sent at DISPATCH_LEVEL. When its sender has already given up,
// the request and its transfer record end here. Any IRQL up to DISPATCH_LEVEL.
static NTSTATUS config_done_at_dpc(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PCONFIG_TRANSFER transfer = (PCONFIG_TRANSFER)Context;
  if (InterlockedCompareExchange(&transfer->state, CONFIG_COMPLETED, CONFIG_WAITING) ==
      CONFIG_ABANDONED) {
    IoFreeIrp(Irp);
    ExFreePoolWithTag(transfer, K718_POOL_TAG);
  }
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

// DISPATCH_LEVEL form of config_request: the data travels in a pool record so that a
// request that the bus driver pends can be left to finish on its own.
static NTSTATUS config_request_at_dpc(PDEVICE_EXTENSION extension, UCHAR Minor, ULONG Offset,
                                      PVOID Buffer, ULONG Length, PIRP Irp) {
  PCONFIG_TRANSFER transfer = (PCONFIG_TRANSFER)ExAllocatePoolWithTag(
      NonPagedPool, FIELD_OFFSET(CONFIG_TRANSFER, data) + Length + 1, K718_POOL_TAG);
  if (transfer == NULL) {
    IoFreeIrp(Irp);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  transfer->state = CONFIG_WAITING;
  transfer->length = Length;
  if (Minor == IRP_MN_WRITE_CONFIG) {
    RtlCopyMemory(transfer->data, Buffer, Length);
  }
  prepare_config_request(Irp, Minor, transfer->data, Offset, Length);
  IoSetCompletionRoutine(Irp, config_done_at_dpc, transfer, TRUE, TRUE, TRUE);

  NTSTATUS status = IoCallDriver(extension->lower_device, Irp);
  if (status == STATUS_PENDING) {
    if (InterlockedCompareExchange(&transfer->state, CONFIG_ABANDONED, CONFIG_WAITING) ==
        CONFIG_WAITING) {
      return STATUS_UNSUCCESSFUL;  // the completion routine frees both
    }
    status = Irp->IoStatus.Status;
  }
  if (Minor == IRP_MN_READ_CONFIG) {
    RtlCopyMemory(Buffer, transfer->data, Length);
  }
  IoFreeIrp(Irp);
  ExFreePoolWithTag(transfer, K718_POOL_TAG);
  return status == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Sends one configuration request down the stack and waits for it; frees the request.
// PASSIVE_LEVEL (waits on the request's completion) or DISPATCH_LEVEL (never waits).
static NTSTATUS config_request(PDEVICE_OBJECT DeviceObject, UCHAR Minor, ULONG Offset, PVOID Buffer,
                               ULONG Length, PIRP Irp) {
  PDEVICE_EXTENSION extension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    return config_request_at_dpc(extension, Minor, Offset, Buffer, Length, Irp);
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
// request, which is always freed. PASSIVE_LEVEL or DISPATCH_LEVEL (see config_request).
NTSTATUS read_config(PDEVICE_OBJECT DeviceObject, ULONG Offset, PVOID Buffer, ULONG Length,
                     PIRP Irp) {
  return config_request(DeviceObject, IRP_MN_READ_CONFIG, Offset, Buffer, Length, Irp);
}

// Writes the first Length (at most 4) bytes of Value at Offset. PASSIVE_LEVEL or
// DISPATCH_LEVEL (see config_request).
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
