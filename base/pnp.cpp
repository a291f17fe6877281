// Plug and Play: start (resources, PCI location, interrupt, then bring-up), removal, and
// passing every other request down to the bus driver.
#include "k718.h"

// PCI configuration mechanism #1
#define PCI_CONFIG_ADDRESS_PORT 0xCF8
#define PCI_CONFIG_DATA_PORT 0xCFC
#define PCI_CONFIG_ENABLE 0x80000000
#define PCI_DEVICES_PER_BUS 32
#define PCI_BAR0_OFFSET 0x10
#define PCI_BAR_COUNT 6
#define PCI_DEVICE_UNKNOWN 0xFF
#define PCI_CONFIG_BUS_SHIFT 16
#define PCI_CONFIG_DEVICE_SHIFT 11
#define DEVICE_ADDRESS_DEVICE_SHIFT 16  // DevicePropertyAddress: device number in bits 23..16

// Completion routine of forward_and_wait: keeps the request for the waiting sender.
// IRQL <= DISPATCH_LEVEL.
static NTSTATUS forward_done(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  if (Irp->PendingReturned) {
    KeSetEvent((PKEVENT)Context, 0, FALSE);
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes a request to TargetDevice and waits until it is done; the caller still owns the
// request and completes it. PASSIVE_LEVEL; blocks on the request's completion.
NTSTATUS forward_and_wait(PDEVICE_OBJECT TargetDevice, PIRP Irp) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(Irp);
  IoSetCompletionRoutine(Irp, forward_done, &event, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(TargetDevice, Irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    status = Irp->IoStatus.Status;
  }
  return status;
}

// Reads base address register 0 of function 0 of a device through mechanism #1, with the
// IRQL raised so that nothing else uses the address port in between. PASSIVE_LEVEL.
static ULONG probe_bar0(UCHAR Bus, ULONG Device) {
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  PULONG address_port = (PULONG)(ULONG_PTR)PCI_CONFIG_ADDRESS_PORT;
  PULONG data_port = (PULONG)(ULONG_PTR)PCI_CONFIG_DATA_PORT;
  ULONG previous = READ_PORT_ULONG(address_port);
  WRITE_PORT_ULONG(address_port, PCI_CONFIG_ENABLE | ((ULONG)Bus << PCI_CONFIG_BUS_SHIFT) |
                                     (Device << PCI_CONFIG_DEVICE_SHIFT) | PCI_BAR0_OFFSET);
  ULONG value = READ_PORT_ULONG(data_port);
  WRITE_PORT_ULONG(address_port, previous);
  KeLowerIrql(irql);
  return value;
}

// Finds the board's PCI bus and device numbers. The bus search compares base address
// register 0; without a usable value of it (no request, failed read, 0 or all ones) the
// device stays unknown. PASSIVE_LEVEL; waits for the configuration read.
static VOID find_pci_location(PDEVICE_OBJECT DeviceObject, PDEVICE_EXTENSION Extension) {
  ULONG bars[PCI_BAR_COUNT];
  RtlZeroMemory(bars, sizeof(bars));
  BOOLEAN have_bar0 = FALSE;
  PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
  if (irp != NULL &&
      read_config(DeviceObject, PCI_BAR0_OFFSET, bars, sizeof(bars), irp) == STATUS_SUCCESS) {
    have_bar0 = bars[0] != 0 && bars[0] != REGISTER_ALL_ONES;
  }

  ULONG value = 0;
  ULONG length = 0;
  NTSTATUS status = IoGetDeviceProperty(Extension->physical_device, DevicePropertyBusNumber,
                                        sizeof(value), &value, &length);
  if (!NT_SUCCESS(status) || length != sizeof(value)) {
    return;
  }
  Extension->pci_bus = (UCHAR)value;

  status = IoGetDeviceProperty(Extension->physical_device, DevicePropertyAddress, sizeof(value),
                               &value, &length);
  if (NT_SUCCESS(status)) {
    if (length == sizeof(value)) {
      Extension->pci_device = (UCHAR)(value >> DEVICE_ADDRESS_DEVICE_SHIFT);
    }
    return;
  }
  Extension->pci_device = PCI_DEVICE_UNKNOWN;
  if (!have_bar0) {
    return;
  }
  for (ULONG d = 0; d < PCI_DEVICES_PER_BUS; d++) {
    if (probe_bar0(Extension->pci_bus, d) == bars[0]) {
      Extension->pci_device = (UCHAR)d;
      return;
    }
  }
}

// Releases the interrupt and the windows (at a stop, a surprise removal and a removal; a start
// releases what may be left before it takes the new resources). The order keeps the DPC away from a
// disconnected interrupt: mark the board closing (the DPC then never unmasks again), mask the
// bridge's PCI interrupt under the interrupt lock (no ISR claims or queues after it), let a DPC
// already queued finish, disconnect, and flush once more before the windows go. PASSIVE_LEVEL;
// waits for queued DPCs.
static VOID release_interrupt_and_windows(PDEVICE_EXTENSION Extension) {
  Extension->board_closing = TRUE;
  if (Extension->interrupt != NULL) {
    KeSynchronizeExecution(Extension->interrupt, disable_board_interrupt, Extension);
    KeFlushQueuedDpcs();
    PKINTERRUPT interrupt = Extension->interrupt;
    Extension->interrupt = NULL;
    IoDisconnectInterrupt(interrupt);
    KeFlushQueuedDpcs();
  }
  for (int k = 0; k < WINDOW_COUNT; k++) {
    PMEMORY_WINDOW window = &Extension->windows[k];
    if (!window->is_port && window->physical_start.QuadPart != 0 && window->mapped != NULL) {
      MmUnmapIoSpace(window->mapped, (SIZE_T)window->length);
      window->mapped = NULL;
    }
  }
}

// Takes the board's resources: PCI location, windows, interrupt. Does not complete the
// request. PASSIVE_LEVEL; waits for configuration requests.
NTSTATUS start_device(PDEVICE_OBJECT DeviceObject, PDEVICE_EXTENSION Extension, PIRP Irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  release_interrupt_and_windows(Extension);
  RtlZeroMemory(Extension->windows, sizeof(Extension->windows));

  find_pci_location(DeviceObject, Extension);
  query_bus_interface(Extension);

  ULONG vector = 0;
  KIRQL level = 0;
  KAFFINITY affinity = 0;
  KINTERRUPT_MODE mode = LevelSensitive;
  BOOLEAN found = FALSE;

  PCM_RESOURCE_LIST raw = stack->Parameters.StartDevice.AllocatedResources;
  PCM_RESOURCE_LIST translated = stack->Parameters.StartDevice.AllocatedResourcesTranslated;
  if (raw != NULL && translated != NULL && raw->Count > 0 && translated->Count > 0) {
    PCM_PARTIAL_RESOURCE_LIST raw_list = &raw->List[0].PartialResourceList;
    PCM_PARTIAL_RESOURCE_LIST translated_list = &translated->List[0].PartialResourceList;
    ULONG count =
        raw_list->Count < translated_list->Count ? raw_list->Count : translated_list->Count;
    // The lists are variable-length records declared with one-element arrays: index through
    // pointers to their first element, never through the declared array.
    PCM_PARTIAL_RESOURCE_DESCRIPTOR raw_descriptors = raw_list->PartialDescriptors;
    PCM_PARTIAL_RESOURCE_DESCRIPTOR translated_descriptors = translated_list->PartialDescriptors;
    int k = 0;
    for (ULONG i = 0; i < count; i++) {
      PCM_PARTIAL_RESOURCE_DESCRIPTOR r = raw_descriptors + i;
      PCM_PARTIAL_RESOURCE_DESCRIPTOR t = translated_descriptors + i;
      switch (r->Type) {
        case CmResourceTypePort:
        case CmResourceTypeMemory: {
          if (k >= WINDOW_COUNT) {
            break;  // the board has six base address registers; more cannot be ours
          }
          PMEMORY_WINDOW window = &Extension->windows[k];
          // The descriptor is packed: copy the address as a value, not as a record.
          window->physical_start.QuadPart = t->u.Generic.Start.QuadPart;
          window->length = t->u.Generic.Length;
          window->is_port = t->Type == CmResourceTypePort;
          if (t->Type == CmResourceTypeMemory) {
            window->prefetchable = (t->Flags & CM_RESOURCE_MEMORY_PREFETCHABLE) != 0;
            window->mapped = MmMapIoSpace(window->physical_start, (SIZE_T)window->length,
                                          window->prefetchable ? MmWriteCombined : MmNonCached);
          }
          k++;
          break;
        }
        case CmResourceTypeInterrupt:
          vector = t->u.Interrupt.Vector;
          level = (KIRQL)t->u.Interrupt.Level;
          affinity = t->u.Interrupt.Affinity;
          mode = r->Flags == CM_RESOURCE_INTERRUPT_LATCHED ? Latched : LevelSensitive;
          found = TRUE;
          break;
        default:
          break;
      }
    }
  }

  if (Extension->windows[WINDOW_BRIDGE].mapped == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  ULONG intcsr = bridge_read(Extension, INTCSR);
  if (intcsr != REGISTER_ALL_ONES) {
    bridge_write(Extension, INTCSR, intcsr & ~INTCSR_PCI_INT_ENABLE);
  }
  // doorbell_event was initialised once by add_device and is not initialised again here: a DSP
  // transaction may be waiting on it across a stop and this new start. Every step clears it
  // before ringing, so no stale answer survives.

  if (found) {
    NTSTATUS status = IoConnectInterrupt(&Extension->interrupt, interrupt_service, Extension, NULL,
                                         vector, level, level, mode, TRUE, affinity, FALSE);
    if (!NT_SUCCESS(status)) {
      Extension->interrupt = NULL;  // the board runs without; DSP commands end by time-out
    }
  }
  // From here on the DPC may unmask again: the interrupt it would unmask through is the new one
  // (or there is none, and then no DPC runs).
  Extension->board_closing = FALSE;
  if (Extension->interrupt != NULL) {
    KeSynchronizeExecution(Extension->interrupt, enable_board_interrupt, Extension);
  }
  return STATUS_SUCCESS;
}

// Removal work on the hardware, the numbers and the links: disconnects the interrupt,
// unmaps the windows, gives back the numbers bring-up took and deletes its links.
// PASSIVE_LEVEL. The device object itself goes after the request has passed down.
VOID release_hardware(PDEVICE_OBJECT DeviceObject) {
  PDEVICE_EXTENSION extension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  release_interrupt_and_windows(extension);
  release_bus_interface(extension);  // no DPC can run any more

  if (extension->names_held & NAME_PRIMARY_NUMBER) {
    give_back_device_number(extension->primary_number);
  }
  if (extension->names_held & NAME_SECONDARY_NUMBER) {
    give_back_device_number(extension->secondary_number);
  }
  if (extension->names_held & NAME_PRIMARY_LINK) {
    IoDeleteSymbolicLink(&extension->primary_link);
  }
  if (extension->names_held & NAME_SECONDARY_LINK) {
    IoDeleteSymbolicLink(&extension->secondary_link);
  }
  extension->names_held = 0;
  if (extension->primary_interface.Buffer != NULL) {
    RtlFreeUnicodeString(&extension->primary_interface);
  }
  if (extension->secondary_interface.Buffer != NULL) {
    RtlFreeUnicodeString(&extension->secondary_interface);
  }
  free_numbers_if_all_back();

  if (extension->system_state_handle != NULL) {
    PoUnregisterSystemState(extension->system_state_handle);
    extension->system_state_handle = NULL;
  }
}

// Stop for a rebalance: the capture is paused (its DMA aborted while the board still decodes
// its ranges) and remembered for the new start, then the interrupt and the windows go: the
// PnP manager may give the ranges to another device until the start. Under channel_mutex, so
// that an open or a close either finishes with the hardware before or finds it released.
// PASSIVE_LEVEL; waits for channel_mutex, the bounded DMA abort and queued DPCs.
static VOID stop_hardware(PDEVICE_EXTENSION Extension) {
  KeWaitForSingleObject(&Extension->channel_mutex, Executive, KernelMode, FALSE, NULL);
  pause_capture(Extension);
  release_interrupt_and_windows(Extension);
  KeReleaseMutex(&Extension->channel_mutex, FALSE);
}

// Surprise removal: the board is gone. The capture is stopped (the abort is attempted in case
// the board still hears it) and nothing is resumed; the interrupt is disconnected and the
// windows unmapped, so that nothing touches the hardware again. PASSIVE_LEVEL; waits as
// stop_hardware.
static VOID give_up_hardware(PDEVICE_EXTENSION Extension) {
  KeWaitForSingleObject(&Extension->channel_mutex, Executive, KernelMode, FALSE, NULL);
  stop_capture(Extension);
  forget_paused_capture(Extension, CAPTURE_FOR_THREAD);
  forget_paused_capture(Extension, CAPTURE_RAW);
  release_interrupt_and_windows(Extension);
  KeReleaseMutex(&Extension->channel_mutex, FALSE);
}

// After a start: the capture a stop paused starts again if a channel still wants it.
// PASSIVE_LEVEL; waits for channel_mutex.
static VOID resume_after_start(PDEVICE_EXTENSION Extension) {
  KeWaitForSingleObject(&Extension->channel_mutex, Executive, KernelMode, FALSE, NULL);
  resume_capture(Extension);
  KeReleaseMutex(&Extension->channel_mutex, FALSE);
}

// IRP_MJ_PNP. The start request is completed once, with the outcome of start and bring-up,
// so that the routine returns the request's own status. PASSIVE_LEVEL, in the PnP thread;
// blocks on the bus driver, on bring-up's waits and on removal's waits.
NTSTATUS dispatch_pnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PDEVICE_EXTENSION extension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  NTSTATUS status;

  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      status = forward_and_wait(extension->lower_device, Irp);
      if (NT_SUCCESS(status)) {
        status = start_device(DeviceObject, extension, Irp);
      }
      if (NT_SUCCESS(status)) {
        status = bring_up_board(extension);
      }
      if (NT_SUCCESS(status)) {
        if (extension->system_state_handle == NULL) {
          extension->system_state_handle =
              PoRegisterSystemState(NULL, ES_SYSTEM_REQUIRED | ES_CONTINUOUS);
        }
        resume_after_start(extension);
        open_gate(extension);  // requests held since a query-stop go on
        status = STATUS_SUCCESS;
      } else {
        close_gate(extension);  // a board that failed its start serves nothing; removal follows
      }
      Irp->IoStatus.Status = status;
      Irp->IoStatus.Information = 0;
      IoCompleteRequest(Irp, IO_NO_INCREMENT);
      return status;

    case IRP_MN_REMOVE_DEVICE: {
      close_gate(extension);
      tear_down_board(extension);
      release_hardware(DeviceObject);
      Irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(Irp);
      PDEVICE_OBJECT lower = extension->lower_device;
      status = IoCallDriver(lower, Irp);
      IoDetachDevice(lower);
      // No power-up is under way: the PnP manager sends no removal while a power request of
      // the device is outstanding.
      IoFreeWorkItem(extension->power_work_item);
      extension->power_work_item = NULL;
      IoDeleteDevice(extension->self_device);
      return status;
    }

    case IRP_MN_QUERY_STOP_DEVICE:
      // New requests wait for the start; those under way finish first.
      hold_gate(extension);
      Irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(Irp);
      return IoCallDriver(extension->lower_device, Irp);

    case IRP_MN_CANCEL_STOP_DEVICE:
      open_gate(extension);
      Irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(Irp);
      return IoCallDriver(extension->lower_device, Irp);

    case IRP_MN_STOP_DEVICE:
      stop_hardware(extension);  // before the bus driver turns the decoding off
      Irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(Irp);
      return IoCallDriver(extension->lower_device, Irp);

    case IRP_MN_SURPRISE_REMOVAL:
      close_gate(extension);
      give_up_hardware(extension);
      Irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(Irp);
      return IoCallDriver(extension->lower_device, Irp);

    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      Irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(Irp);
      return IoCallDriver(extension->lower_device, Irp);

    default:
      IoSkipCurrentIrpStackLocation(Irp);
      return IoCallDriver(extension->lower_device, Irp);
  }
}
