// Power requests. The driver owns its board's power policy and follows the system: the board is
// in D0 while the system works and in D3 while it sleeps or is off. Going down, a running capture
// is stopped and remembered and the PCI function is put into the new state; coming up, after the
// bus driver has powered the board, the function is put back into D0 and the capture resumes in
// the mode it had.
#include "k718.h"

// PCI power management registers (configuration space).
#define PCI_CAPABILITIES_POINTER 0x34
#define PCI_CAP_ID_MASK 0x000000FF
#define PCI_CAP_ID_POWER_MANAGEMENT 0x01
#define PCI_CAP_NEXT_SHIFT 8
#define PCI_CAP_NEXT_MASK 0x000000FF
#define PCI_PM_D1_SUPPORT 0x02000000  // capability header bit 25
#define PCI_PM_D2_SUPPORT 0x04000000  // capability header bit 26
#define PCI_PM_CONTROL_OFFSET 4       // control and status, after the capability header
#define PCI_PM_STATE_MASK 0x00000003  // power state field: 0 = D0 ... 3 = D3
#define PCI_CONFIG_ABSENT 0xFFFFFFFF

// A well-formed capability list has at most 48 entries: each takes at least 4 bytes of the 192
// bytes after the standard header. A longer walk can only be a list that loops.
#define PCI_MAX_CAPABILITIES 48

// Calls the next driver down with a power request, the way the running system wants it.
static NTSTATUS call_lower_power(PDEVICE_EXTENSION Extension, PIRP Irp) {
  if (wdm6_available) {
    return IoCallDriver(Extension->lower_device, Irp);
  }
  return PoCallDriver(Extension->lower_device, Irp);
}

// Before WDM 6.0 each power request must let the power manager send the next one.
static void start_next_power_irp(PIRP Irp) {
  if (!wdm6_available) {
    PoStartNextPowerIrp(Irp);
  }
}

// One 32-bit configuration read with its own request; FALSE when no request could be allocated
// or the bus driver failed the read. PASSIVE_LEVEL; waits for the bus driver.
static BOOLEAN read_config_word(PDEVICE_EXTENSION Extension, ULONG Offset, PULONG Value) {
  PIRP request = IoAllocateIrp(Extension->self_device->StackSize, FALSE);
  if (request == NULL) {
    return FALSE;
  }
  *Value = PCI_CONFIG_ABSENT;
  return NT_SUCCESS(read_config(Extension->self_device, Offset, Value, sizeof(ULONG), request));
}

// Offset of the PCI power-management capability in configuration space, 0 when the function has
// none, a read fails, or the list is malformed. PASSIVE_LEVEL; waits for the bus driver.
USHORT find_pm_capability(PDEVICE_EXTENSION Extension) {
  ULONG value = 0;
  if (!read_config_word(Extension, PCI_CAPABILITIES_POINTER, &value) ||
      value == PCI_CONFIG_ABSENT) {
    return 0;
  }
  ULONG pointer = value & 0xFFFF;
  for (ULONG entries = 0; pointer != 0 && entries < PCI_MAX_CAPABILITIES; entries++) {
    if (!read_config_word(Extension, pointer, &value) || value == PCI_CONFIG_ABSENT) {
      return 0;
    }
    if ((value & PCI_CAP_ID_MASK) == PCI_CAP_ID_POWER_MANAGEMENT) {
      return (USHORT)pointer;
    }
    pointer = (value >> PCI_CAP_NEXT_SHIFT) & PCI_CAP_NEXT_MASK;
  }
  return 0;
}

// Puts the PCI function into a device power state through its power-management control and
// status register; the register's other bits go back as they were read. PASSIVE_LEVEL; waits
// for the bus driver.
NTSTATUS set_pci_power_state(PDEVICE_EXTENSION Extension, DEVICE_POWER_STATE State) {
  USHORT capability = find_pm_capability(Extension);
  if (capability == 0) {
    return STATUS_UNSUCCESSFUL;
  }
  ULONG field;
  switch (State) {
    case PowerDeviceD0:
      field = 0;
      break;
    case PowerDeviceD1:
    case PowerDeviceD2: {
      ULONG header = 0;
      if (!read_config_word(Extension, capability, &header)) {
        return STATUS_UNSUCCESSFUL;
      }
      ULONG needed = State == PowerDeviceD1 ? PCI_PM_D1_SUPPORT : PCI_PM_D2_SUPPORT;
      if ((header & needed) == 0) {
        return STATUS_UNSUCCESSFUL;
      }
      field = State == PowerDeviceD1 ? 1 : 2;
      break;
    }
    case PowerDeviceD3:
      field = 3;
      break;
    default:
      return STATUS_UNSUCCESSFUL;
  }
  ULONG control = 0;
  if (!read_config_word(Extension, capability + PCI_PM_CONTROL_OFFSET, &control)) {
    return STATUS_UNSUCCESSFUL;
  }
  control = (control & ~(ULONG)PCI_PM_STATE_MASK) | field;
  return write_config(Extension->self_device, capability + PCI_PM_CONTROL_OFFSET, control,
                      sizeof(ULONG));
}

// Hands a power request to the next driver unchanged. PASSIVE_LEVEL.
NTSTATUS pass_power_down(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PDEVICE_EXTENSION extension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  start_next_power_irp(Irp);
  IoSkipCurrentIrpStackLocation(Irp);
  return call_lower_power(extension, Irp);
}

// The passive half of a power-up, in a worker thread: puts the function into D0, resumes the
// capture that power-down stopped, records D0, and only then completes the request.
// PASSIVE_LEVEL (work item); waits for configuration requests and for channel_mutex (held by
// an open or a close for at most the capture thread's exit and the bounded DMA stop).
static VOID finish_power_up(PDEVICE_OBJECT DeviceObject, PVOID Context) {
  PDEVICE_EXTENSION extension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  PIRP irp = (PIRP)Context;

  USHORT capability = find_pm_capability(extension);
  if (capability != 0) {
    ULONG control = 0;
    if (read_config_word(extension, capability + PCI_PM_CONTROL_OFFSET, &control)) {
      control &= ~(ULONG)PCI_PM_STATE_MASK;
      write_config(extension->self_device, capability + PCI_PM_CONTROL_OFFSET, control,
                   sizeof(ULONG));
    }
  }

  // The resume decision and the start are made under channel_mutex, so that a close running
  // now either ends the thread before it (no resume) or finds the resumed capture and stops it.
  KeWaitForSingleObject(&extension->channel_mutex, Executive, KernelMode, FALSE, NULL);
  resume_capture(extension);
  KeReleaseMutex(&extension->channel_mutex, FALSE);

  POWER_STATE power;
  power.DeviceState = PowerDeviceD0;
  extension->device_power_state = PowerDeviceD0;
  PoSetPowerState(extension->self_device, DevicePowerState, power);

  start_next_power_irp(irp);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Completion of the device power-up request: the bus driver has powered the board. A bus
// driver may complete it at DISPATCH_LEVEL, where neither the configuration requests nor the
// mutex of the power-up may be used: the request is kept (set_power marked it pending) and
// finished by a work item. Any IRQL up to DISPATCH_LEVEL; blocks on nothing.
NTSTATUS device_power_up_done(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PDEVICE_EXTENSION extension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  IoQueueWorkItem(extension->power_work_item, finish_power_up, DelayedWorkQueue, Irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A system request waiting for the device request made on its behalf. The power manager may
// finish the device request before PoRequestPowerIrp returns (inside the completion of the
// system request) or later; whichever of system_power_done and device_power_request_done comes
// second finishes the system request, so that it is never completed from inside its own
// completion.
typedef struct _SYSTEM_POWER_WAIT {
  PIRP system_request;
  volatile LONG stage;
} SYSTEM_POWER_WAIT, *PSYSTEM_POWER_WAIT;

#define WAIT_REQUESTING 0  // PoRequestPowerIrp has not returned yet
#define WAIT_PENDING 1     // system_power_done has returned; the callback completes
#define WAIT_ANSWERED 2    // the callback ran first; system_power_done completes

// Callback of the device power request made for a system request: finishes the system request
// with the status the bus driver gave it, unless system_power_done is still on its way out and
// does that itself. Runs where the power manager calls it, at or below DISPATCH_LEVEL; blocks on
// nothing.
VOID device_power_request_done(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                               POWER_STATE PowerState, PVOID Context, PIO_STATUS_BLOCK IoStatus) {
  PSYSTEM_POWER_WAIT wait = (PSYSTEM_POWER_WAIT)Context;
  if (InterlockedCompareExchange(&wait->stage, WAIT_ANSWERED, WAIT_REQUESTING) == WAIT_REQUESTING) {
    return;
  }
  PIRP system_request = wait->system_request;
  ExFreePoolWithTag(wait, K718_POOL_TAG);
  start_next_power_irp(system_request);
  IoCompleteRequest(system_request, IO_NO_INCREMENT);
}

// Callback used when no SYSTEM_POWER_WAIT could be allocated: Context is the system request.
// At or below DISPATCH_LEVEL; blocks on nothing.
static VOID device_power_request_done_direct(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                             POWER_STATE PowerState, PVOID Context,
                                             PIO_STATUS_BLOCK IoStatus) {
  PIRP system_request = (PIRP)Context;
  start_next_power_irp(system_request);
  IoCompleteRequest(system_request, IO_NO_INCREMENT);
}

// Completion of a system set-power request in the bus driver: asks for the matching device
// state (D0 for the working state, D3 for any other) and keeps the system request open until
// that device request has finished. At or below DISPATCH_LEVEL; blocks on nothing.
NTSTATUS system_power_done(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PDEVICE_EXTENSION extension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  if (Irp->PendingReturned) {
    IoMarkIrpPending(Irp);
  }
  NTSTATUS status = Irp->IoStatus.Status;
  if (!NT_SUCCESS(status)) {
    start_next_power_irp(Irp);
    return status;
  }

  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  POWER_STATE device_state;
  device_state.DeviceState = stack->Parameters.Power.State.SystemState <= PowerSystemWorking
                                 ? PowerDeviceD0
                                 : PowerDeviceD3;
  PSYSTEM_POWER_WAIT wait = (PSYSTEM_POWER_WAIT)ExAllocatePoolWithTag(
      NonPagedPool, sizeof(SYSTEM_POWER_WAIT), K718_POOL_TAG);
  if (wait == NULL) {
    // No record: the callback completes the system request whenever it comes, and this
    // routine leaves the request to it.
    NTSTATUS direct = PoRequestPowerIrp(extension->physical_device, IRP_MN_SET_POWER, device_state,
                                        device_power_request_done_direct, Irp, NULL);
    if (direct != STATUS_PENDING) {
      start_next_power_irp(Irp);
      Irp->IoStatus.Status = direct;
      return direct;
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  wait->system_request = Irp;
  wait->stage = WAIT_REQUESTING;
  NTSTATUS result = PoRequestPowerIrp(extension->physical_device, IRP_MN_SET_POWER, device_state,
                                      device_power_request_done, wait, NULL);
  if (result != STATUS_PENDING) {
    // No device request exists, so no callback comes: the system request ends here with the
    // status of the refusal.
    ExFreePoolWithTag(wait, K718_POOL_TAG);
    start_next_power_irp(Irp);
    Irp->IoStatus.Status = result;
    return result;
  }
  if (InterlockedCompareExchange(&wait->stage, WAIT_PENDING, WAIT_REQUESTING) == WAIT_ANSWERED) {
    // The device request is already done: the system request's completion simply goes on.
    ExFreePoolWithTag(wait, K718_POOL_TAG);
    start_next_power_irp(Irp);
    return STATUS_SUCCESS;
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// IRP_MN_SET_POWER for a system or a device state. PASSIVE_LEVEL (power pageable device); a
// power-down waits for channel_mutex, for the capture to stop and for configuration requests.
NTSTATUS set_power(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PDEVICE_EXTENSION extension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

  if (stack->Parameters.Power.Type == SystemPowerState) {
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, system_power_done, NULL, TRUE, TRUE, TRUE);
    IoMarkIrpPending(Irp);
    call_lower_power(extension, Irp);
    return STATUS_PENDING;
  }

  if (stack->Parameters.Power.Type != DevicePowerState) {
    return pass_power_down(DeviceObject, Irp);
  }

  DEVICE_POWER_STATE wanted = stack->Parameters.Power.State.DeviceState;
  Irp->IoStatus.Status = STATUS_SUCCESS;

  if (wanted == extension->device_power_state) {
    return pass_power_down(DeviceObject, Irp);
  }

  if (wanted > extension->device_power_state) {
    // Less power: the board stops its work before the bus driver takes the power away.
    POWER_STATE power;
    power.DeviceState = wanted;
    PoSetPowerState(extension->self_device, DevicePowerState, power);
    extension->device_power_state = wanted;
    // Saved and stopped under channel_mutex, as opens and closes see the mode and the thread.
    KeWaitForSingleObject(&extension->channel_mutex, Executive, KernelMode, FALSE, NULL);
    pause_capture(extension);
    KeReleaseMutex(&extension->channel_mutex, FALSE);
    set_pci_power_state(extension, wanted);
    return pass_power_down(DeviceObject, Irp);
  }

  // More power: the bus driver powers the board first; the rest happens on completion.
  IoMarkIrpPending(Irp);
  IoCopyCurrentIrpStackLocationToNext(Irp);
  IoSetCompletionRoutine(Irp, device_power_up_done, NULL, TRUE, TRUE, TRUE);
  call_lower_power(extension, Irp);
  return STATUS_PENDING;
}

// IRP_MJ_POWER. PASSIVE_LEVEL (the device object is power pageable). Before WDM 6.0 every query
// for a power change is refused, which keeps the system from sleeping while a board is present.
NTSTATUS dispatch_power(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
      return set_power(DeviceObject, Irp);
    case IRP_MN_QUERY_POWER:
      if (wdm6_available) {
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return pass_power_down(DeviceObject, Irp);
      }
      PoStartNextPowerIrp(Irp);
      Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
      IoCompleteRequest(Irp, IO_NO_INCREMENT);
      return STATUS_UNSUCCESSFUL;
    default:
      return pass_power_down(DeviceObject, Irp);
  }
}
