// The probe: a small function driver that the machine's tests install in place of the real
// one. It records what the PnP and power managers send it, passes everything down as a well
// behaved function driver does, owns the power policy of its device (device requests follow
// system requests), and answers a few control codes that let a test see what it saw.
#include <wdm.h>

#include <cstring>

#include "probe_ioctl.h"

namespace {

// Stands as a pass-through function driver on top of a device stack and keeps a record of what
// reaches it. DriverEntry fills the dispatch table, and add_device creates the device, attaches it
// and publishes a link under which applications can open it. PnP and power requests are logged in
// the device extension before they are refused, forwarded or held until the lower drivers finish;
// dispatch_control later copies that record out. The extension is the state these routines share,
// and it lives until remove() deletes the device, so nothing may use it after that. A system power
// change runs as a chain: dispatch_power, system_done, a device request that comes back through
// dispatch_power, then device_request_done.
struct Extension {
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT lower;
  // Property queries and device power requests name this object rather than lower:
  // PoRequestPowerIrp sends its request to the top of the stack, so it passes through this driver
  // too.
  PDEVICE_OBJECT pdo;
  // Points into name_buffer, as link points into link_buffer, so the text has to live as long as
  // the extension.
  UNICODE_STRING name;
  UNICODE_STRING link;
  WCHAR name_buffer[48];
  WCHAR link_buffer[48];
  probe::Resources resources;
  probe::Events events;
  // Bit mask of probe::kRefuse flags. A set bit makes the matching query fail here without
  // reaching the lower drivers.
  ULONG refusals;
  WCHAR last_name[128];
  // Counted in characters, not bytes; last_name carries no terminator, so this is the sole record
  // of where the name ends.
  USHORT last_name_length;
  PVOID system_state;  // keeps the system awake while the device is started
};

LONG g_devices = 0;  // per image: a fresh load starts numbering again

// True from Windows Vista on. Older systems need PoCallDriver and a PoStartNextPowerIrp for each
// power request, and without the latter the next power request would never be delivered; the power
// code asks here to choose between the two protocols.
bool wdm6() {
  return IoIsWdmVersionAvailable(6, 0) != FALSE;
}

void log_event(Extension* e, UCHAR major, UCHAR minor, UCHAR system, UCHAR state) {
  // Once 64 events are stored, later ones are dropped, so the log keeps the earliest requests and
  // count never passes the end of the array.
  if (e->events.count >= probe::kMaxEvents) return;
  probe::Event& ev = e->events.event[e->events.count++];
  ev.major = major;
  ev.minor = minor;
  ev.system = system;
  ev.state = state;
}

// "\Device\MachineProbe<n>" and "\DosDevices\PROBE<n>" without a formatting routine.
void make_name(WCHAR* out, const char* prefix, LONG number) {
  // Handles numbers 0 to 99: 7 gives the single digit "7", while 12 gives '0' + 1 and then '0' +
  // 2. The caller's 48 characters hold the longest prefix used here (20 characters), two digits
  // and the terminator.
  int i = 0;
  for (; prefix[i]; ++i) out[i] = static_cast<WCHAR>(prefix[i]);
  if (number >= 10) out[i++] = static_cast<WCHAR>('0' + number / 10);
  out[i++] = static_cast<WCHAR>('0' + number % 10);
  out[i] = 0;
}

// The event is needed only if the lower driver returned STATUS_PENDING, because otherwise
// forward_and_wait does not wait. Returning STATUS_MORE_PROCESSING_REQUIRED stops completion at
// this level, so the request belongs to the driver again and must be completed a second time by
// complete().
NTSTATUS signal_done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  if (irp->PendingReturned) KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Must run where blocking is allowed. The event lives on this stack, which is sound because a
// pended request is waited for before the function returns. On return the request is not yet
// completed towards its sender, and its current stack location is this driver's again.
NTSTATUS forward_and_wait(Extension* e, PIRP irp) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, signal_done, &event, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(e->lower, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    // STATUS_PENDING only said that the answer would come later; the final status is in the
    // request itself.
    status = irp->IoStatus.Status;
  }
  return status;
}

// The status is returned from the argument and not read back from the request, which may be freed
// as soon as IoCompleteRequest has been called.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Gives the request away: the lower driver reuses this driver's stack location and no completion
// routine runs here, so the caller must not touch the request afterwards.
NTSTATUS pass_down(Extension* e, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(e->lower, irp);
}

void record_descriptor(const CM_PARTIAL_RESOURCE_DESCRIPTOR& d, probe::Descriptor* out) {
  // Clearing first leaves the fields of the other kind at zero: an interrupt has no start or
  // length, a range no vector, level or affinity.
  std::memset(out, 0, sizeof *out);
  out->type = d.Type;
  out->share = d.ShareDisposition;
  out->flags = d.Flags;
  if (d.Type == CmResourceTypeInterrupt) {
    out->vector = d.u.Interrupt.Vector;
    out->level = d.u.Interrupt.Level;
    out->affinity = d.u.Interrupt.Affinity;
  } else {
    // Port and memory descriptors share the Generic layout of start and length, so one branch
    // serves both.
    out->start = static_cast<std::uint64_t>(d.u.Generic.Start.QuadPart);
    out->length = d.u.Generic.Length;
  }
}

void record_list(PCM_RESOURCE_LIST list, std::uint32_t* count, probe::Descriptor* out) {
  *count = 0;
  // A device without resources may get a null list. The count is then 0 and the descriptor array
  // is left as it was, so readers must go by the count.
  if (!list || list->Count == 0) return;
  const CM_PARTIAL_RESOURCE_LIST& partial = list->List[0].PartialResourceList;
  *count = partial.Count;
  // Through a pointer: indexing the one-element array member lets the compiler assume 0.
  const CM_PARTIAL_RESOURCE_DESCRIPTOR* d = partial.PartialDescriptors;
  // The count reports what the list held, but at most 16 descriptors are stored: a list of 20
  // gives a count of 20 and 16 records. Readers have to apply both limits.
  for (ULONG i = 0; i < partial.Count && i < probe::kMaxDescriptors; ++i)
    record_descriptor(d[i], &out[i]);
}

NTSTATUS start(Extension* e, PIRP irp) {
  // The bus driver must start the device first; its resources and properties are read once the
  // start has come back up.
  NTSTATUS status = forward_and_wait(e, irp);
  probe::Resources& r = e->resources;
  // Counts failed starts too, and goes on counting across a stop and restart, since the extension
  // survives both.
  ++r.starts;
  r.lower_start_status = status;
  if (NT_SUCCESS(status)) {
    // Still valid here because signal_done halted the completion at this driver's stack location.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    record_list(stack->Parameters.StartDevice.AllocatedResources, &r.raw_count, r.raw);
    record_list(stack->Parameters.StartDevice.AllocatedResourcesTranslated, &r.translated_count,
                r.translated);
    ULONG length = 0;
    // Status and length are stored even when the query fails, so a test can tell a refused
    // property from one whose value is 0.
    r.bus_status = IoGetDeviceProperty(e->pdo, DevicePropertyBusNumber, sizeof r.bus_number,
                                       &r.bus_number, &length);
    r.bus_length = length;
    length = 0;
    r.address_status =
        IoGetDeviceProperty(e->pdo, DevicePropertyAddress, sizeof r.address, &r.address, &length);
    r.address_length = length;
    // A restart after a stop finds the earlier registration still in place; registering again
    // would lose the first handle, and remove() could release only one.
    if (!e->system_state)
      e->system_state = PoRegisterSystemState(nullptr, ES_SYSTEM_REQUIRED | ES_CONTINUOUS);
  }
  return complete(irp, status);
}

NTSTATUS remove(Extension* e, PIRP irp) {
  if (e->system_state) PoUnregisterSystemState(e->system_state);
  e->system_state = nullptr;
  IoDeleteSymbolicLink(&e->link);
  // Set before passing down, because the request is no longer this driver's afterwards.
  irp->IoStatus.Status = STATUS_SUCCESS;
  NTSTATUS status = pass_down(e, irp);
  // The order matters: the lower drivers see the removal while this device is still attached, then
  // it is detached, then deleted. IoDeleteDevice comes last because e lies inside the device; the
  // status was saved in a local for the same reason.
  IoDetachDevice(e->lower);
  IoDeleteDevice(e->self);
  return status;
}

NTSTATUS dispatch_pnp(PDEVICE_OBJECT device, PIRP irp) {
  auto* e = static_cast<Extension*>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Logged before the switch, so refused requests appear too, and because remove() ends the life
  // of the extension that holds the log.
  log_event(e, IRP_MJ_PNP, stack->MinorFunction, 0, 0);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      return start(e, irp);
    case IRP_MN_REMOVE_DEVICE:
      return remove(e, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
      // A refused query is completed on the spot and never reaches the bus driver. Accepted ones
      // get STATUS_SUCCESS before going down, which tells the drivers below that this one agrees.
      if (e->refusals & probe::kRefuseQueryRemove) return complete(irp, STATUS_UNSUCCESSFUL);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return pass_down(e, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
      if (e->refusals & probe::kRefuseQueryStop) return complete(irp, STATUS_UNSUCCESSFUL);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return pass_down(e, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      irp->IoStatus.Status = STATUS_SUCCESS;
      return pass_down(e, irp);
    default:
      // Requests not handled here keep the status they arrived with; writing one would claim an
      // answer this driver did not give.
      return pass_down(e, irp);
  }
}

// ---- power: the probe owns its device's power policy -----------------------------------------

NTSTATUS call_lower_power(Extension* e, PIRP irp) {
  return wdm6() ? IoCallDriver(e->lower, irp) : PoCallDriver(e->lower, irp);
}

void device_request_done(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
  // Runs when the device request has finished. The system request that caused it was held back as
  // the context and is completed now, with the status the lower drivers gave it, so the system
  // transition does not finish before the device's.
  PIRP system_irp = static_cast<PIRP>(context);
  if (!wdm6()) PoStartNextPowerIrp(system_irp);
  IoCompleteRequest(system_irp, IO_NO_INCREMENT);
}

NTSTATUS system_done(PDEVICE_OBJECT device, PIRP irp, PVOID) {
  auto* e = static_cast<Extension*>(device->DeviceExtension);
  // When the lower drivers failed the system request no device request is made. Returning a status
  // other than STATUS_MORE_PROCESSING_REQUIRED lets completion continue; dispatch_power has
  // already marked the request pending.
  if (!NT_SUCCESS(irp->IoStatus.Status)) {
    if (!wdm6()) PoStartNextPowerIrp(irp);
    return irp->IoStatus.Status;
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  POWER_STATE wanted;
  // Working maps to D0 and the sleep, hibernate and shutdown states to D3. For S3
  // (PowerSystemSleeping3, value 4) the log gains three entries: the system request with state 4,
  // this 0xFF entry with D3 (also 4), and the device request when it arrives in dispatch_power.
  wanted.DeviceState = stack->Parameters.Power.State.SystemState <= PowerSystemWorking
                           ? PowerDeviceD0
                           : PowerDeviceD3;
  log_event(e, 0xFF, IRP_MN_SET_POWER, 0, static_cast<UCHAR>(wanted.DeviceState));
  NTSTATUS status =
      PoRequestPowerIrp(e->pdo, IRP_MN_SET_POWER, wanted, device_request_done, irp, nullptr);
  // STATUS_PENDING means the device request is on its way and device_request_done will finish the
  // system request. With another status that callback does not run, so the system request must be
  // completed here or the transition would hang.
  if (status != STATUS_PENDING) {
    if (!wdm6()) PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  // Keeps the system request from completing further: it is either waiting for device_request_done
  // or has just been completed above.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS dispatch_power(PDEVICE_OBJECT device, PIRP irp) {
  auto* e = static_cast<Extension*>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const bool system = stack->Parameters.Power.Type == SystemPowerState;
  log_event(e, IRP_MJ_POWER, stack->MinorFunction, system ? 1 : 0,
            system ? static_cast<UCHAR>(stack->Parameters.Power.State.SystemState)
                   : static_cast<UCHAR>(stack->Parameters.Power.State.DeviceState));
  // The flag refuses system and device queries alike. Before Vista the power manager must be told
  // to go on even for a refused request, and before it is completed.
  if (stack->MinorFunction == IRP_MN_QUERY_POWER && (e->refusals & probe::kRefuseQueryPower)) {
    if (!wdm6()) PoStartNextPowerIrp(irp);
    return complete(irp, STATUS_UNSUCCESSFUL);
  }
  if (stack->MinorFunction == IRP_MN_SET_POWER && system) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, system_done, nullptr, TRUE, TRUE, TRUE);
    // Marked before the request is sent, since it may complete at once. Having marked it, the
    // routine must return STATUS_PENDING whatever the lower driver answered.
    IoMarkIrpPending(irp);
    call_lower_power(e, irp);
    return STATUS_PENDING;
  }
  if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER)
    irp->IoStatus.Status = STATUS_SUCCESS;
  // System set requests have returned above, so State holds a device state here.
  if (stack->MinorFunction == IRP_MN_SET_POWER)
    PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
  // Has to come before the stack location is skipped, while the request still points at this
  // driver's own location.
  if (!wdm6()) PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return call_lower_power(e, irp);
}

// ---- applications ------------------------------------------------------------------------------

NTSTATUS dispatch_create(PDEVICE_OBJECT device, PIRP irp) {
  auto* e = static_cast<Extension*>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  e->last_name_length = 0;
  if (stack->FileObject) {
    const UNICODE_STRING& n = stack->FileObject->FileName;
    USHORT chars = n.Length / sizeof(WCHAR);
    // Longer names are cut to 127 characters without an error. Length is in bytes, so a Length of
    // 20 means 10 characters.
    if (chars > 127) chars = 127;
    for (USHORT i = 0; i < chars; ++i) e->last_name[i] = n.Buffer[i];
    e->last_name_length = chars;
  }
  return complete(irp, STATUS_SUCCESS);
}

NTSTATUS dispatch_close(PDEVICE_OBJECT, PIRP irp) {
  return complete(irp, STATUS_SUCCESS);
}

NTSTATUS config_request(Extension* e, probe::ConfigRequest* request) {
  // This device's own StackSize covers every driver below it, which is where the request is sent.
  PIRP irp = IoAllocateIrp(e->self->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  // A PnP request starts as not supported; if no driver below handles it, that is the answer the
  // test sees.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = request->write ? IRP_MN_WRITE_CONFIG : IRP_MN_READ_CONFIG;
  next->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
  next->Parameters.ReadWriteConfig.Buffer = request->data;
  next->Parameters.ReadWriteConfig.Offset = request->offset;
  next->Parameters.ReadWriteConfig.Length = request->length;
  IoSetCompletionRoutine(
      irp,
      [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
        // Signals without looking at PendingReturned: this request was allocated here, so nothing
        // above needs completing. Stopping completion leaves it intact until its status is read
        // and IoFreeIrp releases it.
        KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
      },
      &event, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(e->lower, irp);
  request->pended = status == STATUS_PENDING;
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
  }
  request->status = status;
  request->information = static_cast<std::uint32_t>(irp->IoStatus.Information);
  IoFreeIrp(irp);
  // Success means the request was sent. What the bus driver answered is in request->status, so a
  // refused configuration access still returns its record to the test.
  return STATUS_SUCCESS;
}

NTSTATUS dispatch_control(PDEVICE_OBJECT device, PIRP irp) {
  auto* e = static_cast<Extension*>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case probe::kCompleteWith: {
      if (in < sizeof(probe::CompleteWith)) return complete(irp, STATUS_INVALID_PARAMETER);
      probe::CompleteWith request;
      // Copied out first because input and reply share one system buffer, and the fill below
      // overwrites it.
      std::memcpy(&request, buffer, sizeof request);
      // Never more than the caller's output buffer: information 100 with room for 16 returns 16
      // bytes.
      const ULONG n = request.information < out ? request.information : out;
      std::memset(buffer, 0xAB, n);
      return complete(irp, request.status, n);
    }
    case probe::kResources:
      if (out < sizeof(probe::Resources)) return complete(irp, STATUS_BUFFER_TOO_SMALL);
      std::memcpy(buffer, &e->resources, sizeof(probe::Resources));
      return complete(irp, STATUS_SUCCESS, sizeof(probe::Resources));
    case probe::kConfig: {
      if (in < sizeof(probe::ConfigRequest) || out < sizeof(probe::ConfigRequest))
        return complete(irp, STATUS_INVALID_PARAMETER);
      auto* request = reinterpret_cast<probe::ConfigRequest*>(buffer);
      // The fill shows which bytes a read really delivered. A write keeps its data, which came in
      // with the request.
      if (!request->write) std::memset(request->data, 0x5A, sizeof request->data);
      const NTSTATUS status = config_request(e, request);
      return complete(irp, status, NT_SUCCESS(status) ? sizeof(probe::ConfigRequest) : 0);
    }
    case probe::kEvents:
      if (out < sizeof(probe::Events)) return complete(irp, STATUS_BUFFER_TOO_SMALL);
      std::memcpy(buffer, &e->events, sizeof(probe::Events));
      return complete(irp, STATUS_SUCCESS, sizeof(probe::Events));
    case probe::kSetRefusals:
      if (in < sizeof(ULONG)) return complete(irp, STATUS_INVALID_PARAMETER);
      std::memcpy(&e->refusals, buffer, sizeof(ULONG));
      return complete(irp, STATUS_SUCCESS);
    case probe::kLastName: {
      const ULONG bytes = e->last_name_length * sizeof(WCHAR);
      if (out < bytes) return complete(irp, STATUS_BUFFER_TOO_SMALL);
      std::memcpy(buffer, e->last_name, bytes);
      return complete(irp, STATUS_SUCCESS, bytes);
    }
    case probe::kLeak:
      return complete(irp, ExAllocatePoolWithTag(NonPagedPool, 64, 0x6B61654Cu) ? STATUS_SUCCESS
                                                                                : STATUS_NO_MEMORY);
    default:
      return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  // The first device gets 0. The number is not given back if a later step fails or the device is
  // removed.
  const LONG number = InterlockedIncrement(&g_devices) - 1;
  WCHAR name[48];
  make_name(name, "\\Device\\MachineProbe", number);
  UNICODE_STRING device_name;
  RtlInitUnicodeString(&device_name, name);
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), &device_name, FILE_DEVICE_UNKNOWN,
                                   FILE_DEVICE_SECURE_OPEN, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  auto* e = static_cast<Extension*>(device->DeviceExtension);
  std::memset(e, 0, sizeof *e);
  e->self = device;
  e->pdo = pdo;
  // The local name ends with this call, so the string that e->name describes is copied into the
  // extension.
  std::memcpy(e->name_buffer, name, sizeof name);
  RtlInitUnicodeString(&e->name, e->name_buffer);
  make_name(e->link_buffer, "\\DosDevices\\PROBE", number);
  RtlInitUnicodeString(&e->link, e->link_buffer);
  e->lower = IoAttachDeviceToDeviceStack(device, pdo);
  // Failures from here on undo the earlier steps in reverse; a device left behind would stay
  // attached to nothing.
  if (!e->lower) {
    IoDeleteDevice(device);
    return STATUS_NO_SUCH_DEVICE;
  }
  status = IoCreateSymbolicLink(&e->link, &e->name);
  if (!NT_SUCCESS(status)) {
    IoDetachDevice(e->lower);
    IoDeleteDevice(device);
    return status;
  }
  // DO_POWER_PAGABLE asks for power requests at PASSIVE_LEVEL. DO_DEVICE_INITIALIZING is cleared
  // last, since the I/O manager refuses opens while it is set.
  device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

// Has nothing to free, as remove() has already deleted the devices, but it must exist: a driver
// without an unload routine cannot be unloaded.
void unload(PDRIVER_OBJECT) {}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  // Major functions not set here keep the I/O manager's default, which fails them with
  // STATUS_INVALID_DEVICE_REQUEST.
  driver->DriverExtension->AddDevice = add_device;
  driver->DriverUnload = unload;
  driver->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
  driver->MajorFunction[IRP_MJ_POWER] = dispatch_power;
  driver->MajorFunction[IRP_MJ_CREATE] = dispatch_create;
  driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_close;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_control;
  return STATUS_SUCCESS;
}
