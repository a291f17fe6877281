// The PnP manager and the power manager: what they send to a board's stack, in the order
// Windows sends it, always from a system thread at PASSIVE_LEVEL.
#include <wdm.h>

#include <cstring>

#include "machine/inf.h"
#include "machine_impl.h"

namespace machine {

namespace {

#ifndef STATUS_DEVICE_BUSY
// Drives a board's driver stack through its life: install, add, start, stop, power changes and
// both kinds of removal. Machine's entry points decide which boards bind and hand over to a system
// thread, where MachineImpl loads the driver and calls AddDevice. Each later step builds a stack
// location, sends it to the top of the stack, waits, and moves slot.state according to the answer.
// All removal paths for a board with a stack end in send_final_remove, which also waits for the
// driver to unload. The slot's state, gone and remove_pending fields decide which steps are still
// allowed.
constexpr NTSTATUS STATUS_DEVICE_BUSY = static_cast<NTSTATUS>(0x80000011L);
#endif
#ifndef STATUS_INVALID_DEVICE_STATE
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = static_cast<NTSTATUS>(0xC0000184L);
#endif
#ifndef STATUS_NO_MATCH
constexpr NTSTATUS STATUS_NO_MATCH = static_cast<NTSTATUS>(0xC0000272L);
#endif

// A CM_RESOURCE_LIST with one full descriptor of `count` partial descriptors.
class ResourceList {
 public:
  // The WDM structures end in one-element arrays, so the size is summed from member offsets plus
  // room for `count` descriptors. Adding 7 before dividing by 8 rounds up to whole words: 61 bytes
  // take 8 words. A count of 0 still gets one descriptor, and the storage starts zeroed.
  explicit ResourceList(std::size_t count)
      : words_((offsetof(CM_RESOURCE_LIST, List) +
                offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList) +
                offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors) +
                (count ? count : 1) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) + 7) /
                   8,
               0) {}
  // The pointer is good only while this object lives, so start() keeps both lists in locals until
  // its request has completed.
  PCM_RESOURCE_LIST get() { return reinterpret_cast<PCM_RESOURCE_LIST>(words_.data()); }

 private:
  std::vector<std::uint64_t> words_;  // 8-byte aligned storage
};

// The descriptors of a list's first full descriptor. Indexed through a pointer: indexing the
// one-element array member itself lets the compiler assume an index of 0.
PCM_PARTIAL_RESOURCE_DESCRIPTOR descriptors(PCM_RESOURCE_LIST list) {
  return list->List[0].PartialResourceList.PartialDescriptors;
}

// `count` must be the number of ranges plus one if the interrupt is reported, by the same test as
// below, since both lists were allocated for exactly that many descriptors.
void fill_lists(const BoardSlot& slot, PCM_RESOURCE_LIST raw, PCM_RESOURCE_LIST translated,
                ULONG count) {
  for (PCM_RESOURCE_LIST list : {raw, translated}) {
    list->Count = 1;
    list->List[0].InterfaceType = PCIBus;
    list->List[0].BusNumber = static_cast<ULONG>(slot.info.bus);
    list->List[0].PartialResourceList.Version = 1;
    list->List[0].PartialResourceList.Revision = 1;
    list->List[0].PartialResourceList.Count = count;
  }
  ULONG n = 0;
  for (const SlotInfo::Range& r : slot.info.ranges) {
    // Memory and port ranges are identical in both lists; only the interrupt differs between raw
    // and translated.
    for (PCM_RESOURCE_LIST list : {raw, translated}) {
      CM_PARTIAL_RESOURCE_DESCRIPTOR& d = descriptors(list)[n];
      d.ShareDisposition = CmResourceShareDeviceExclusive;
      if (r.is_port) {
        d.Type = CmResourceTypePort;
        d.Flags = CM_RESOURCE_PORT_IO | CM_RESOURCE_PORT_16_BIT_DECODE;
        d.u.Port.Start.QuadPart = static_cast<LONGLONG>(r.base);
        d.u.Port.Length = r.length;
      } else {
        d.Type = CmResourceTypeMemory;
        d.Flags =
            CM_RESOURCE_MEMORY_READ_WRITE | (r.prefetchable ? CM_RESOURCE_MEMORY_PREFETCHABLE : 0);
        d.u.Memory.Start.QuadPart = static_cast<LONGLONG>(r.base);
        d.u.Memory.Length = r.length;
      }
    }
    ++n;
  }
  if (slot.spec.has_interrupt && slot.info.vector) {
    // Raw: the line as the interrupt controller numbers it; translated: the vector and IRQL
    // the kernel connects.
    CM_PARTIAL_RESOURCE_DESCRIPTOR& r = descriptors(raw)[n];
    CM_PARTIAL_RESOURCE_DESCRIPTOR& t = descriptors(translated)[n];
    for (CM_PARTIAL_RESOURCE_DESCRIPTOR* d : {&r, &t}) {
      d->Type = CmResourceTypeInterrupt;
      d->ShareDisposition = CmResourceShareShared;
      d->Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
    }
    const USHORT line = static_cast<USHORT>(slot.info.vector & 0xFF);
    r.u.Interrupt.Level = line;
    r.u.Interrupt.Vector = line;
    // The raw descriptor allows every processor; the translated one carries the slot's own
    // affinity, for use when connecting the interrupt.
    r.u.Interrupt.Affinity = static_cast<KAFFINITY>(-1);
    t.u.Interrupt.Level = slot.info.irql;
    t.u.Interrupt.Vector = slot.info.vector;
    t.u.Interrupt.Affinity = static_cast<KAFFINITY>(slot.affinity);
  }
}

// Zeroing the whole location makes parameters the caller does not set arrive as 0 instead of stack
// garbage.
IO_STACK_LOCATION pnp_stack(UCHAR minor) {
  IO_STACK_LOCATION stack;
  std::memset(&stack, 0, sizeof stack);
  stack.MajorFunction = IRP_MJ_PNP;
  stack.MinorFunction = minor;
  return stack;
}

}  // namespace

// Loads the driver once and calls AddDevice for each selected board. Boards are left in Added; the
// start request is a separate step.
std::int32_t MachineImpl::install(const DriverImage& image, const std::string& service_name,
                                  const std::function<bool(BoardSlot&)>& binds) {
  // Only one function driver is held at a time. A pointer left from a driver that has since
  // unloaded does not block a new installation.
  if (function_driver && kernel->driver_loaded(function_driver)) return STATUS_INVALID_DEVICE_STATE;
  std::vector<BoardSlot*> bound;
  // Only boards still on the bus with a PDO and no driver stack in place qualify; the caller's
  // predicate is asked last.
  for (auto& s : slots)
    if (s->pdo && !s->gone &&
        (s->state == BoardState::Present || s->state == BoardState::Removed) && binds(*s))
      bound.push_back(s.get());
  if (bound.empty()) return STATUS_NO_MATCH;
  // Widens character by character, which is right for ASCII names only.
  service = std::u16string(service_name.begin(), service_name.end());
  NTSTATUS status = STATUS_SUCCESS;
  // An entry point means the driver is linked into the program; otherwise its module is loaded
  // from disk.
  if (image.entry)
    function_driver = kernel->load_builtin_driver(
        reinterpret_cast<sim::kernel::DriverInitRoutine>(image.entry), service, &status);
  else
    function_driver = kernel->load_driver(image.module.string(), service, &status);
  // A null driver must never be reported as success, so a success status is replaced here.
  if (!function_driver) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  // Lets the kernel drop the driver when its last device is deleted, the event settle_unload()
  // waits for.
  kernel->set_unload_when_unused(function_driver, true);
  std::int32_t result = STATUS_SUCCESS;
  for (BoardSlot* s : bound) {
    const std::int32_t added = add_device(*s);
    // The first failure is the one reported, but the remaining boards still get their AddDevice
    // call.
    if (!NT_SUCCESS(added) && NT_SUCCESS(result)) result = added;
  }
  return result;
}

std::int32_t MachineImpl::add_device(BoardSlot& slot) {
  slot.bound = true;
  const NTSTATUS status = kernel->call_add_device(function_driver, slot.pdo);
  // On failure the state is left alone, so the board does not count as having a stack.
  if (!NT_SUCCESS(status)) return status;
  kernel->set_device_security(slot.pdo, slot.admin_only);
  slot.state = BoardState::Added;
  return status;
}

std::int32_t MachineImpl::start(BoardSlot& slot) {
  // Applies the same interrupt test as fill_lists(); if the two disagreed, the lists would be
  // sized wrongly.
  const ULONG count = static_cast<ULONG>(slot.info.ranges.size()) +
                      (slot.spec.has_interrupt && slot.info.vector ? 1 : 0);
  ResourceList raw(count), translated(count);
  fill_lists(slot, raw.get(), translated.get(), count);
  IO_STACK_LOCATION stack = pnp_stack(IRP_MN_START_DEVICE);
  stack.Parameters.StartDevice.AllocatedResources = raw.get();
  stack.Parameters.StartDevice.AllocatedResourcesTranslated = translated.get();
  // PnP requests start out as STATUS_NOT_SUPPORTED, so one that no driver handles comes back as a
  // failure rather than an accidental success.
  const sim::kernel::IrpResult r =
      kernel->send_irp_and_wait(kernel->top_of_stack(slot.pdo), stack, STATUS_NOT_SUPPORTED);
  if (NT_SUCCESS(r.status)) {
    slot.state = BoardState::Started;
    return r.status;
  }
  // A failed start leaves the stack attached, so the board goes back to Added. If the
  // specification asks for it, the removal follows at once, yet the caller still gets the status
  // of the start.
  slot.state = BoardState::Added;
  if (spec.remove_after_failed_start) {
    send_final_remove(slot);
  }
  return r.status;
}

std::int32_t MachineImpl::pnp(BoardSlot& slot, std::uint8_t minor) {
  if (!slot.pdo) return STATUS_NO_SUCH_DEVICE;
  // Start needs resource lists and remove needs the teardown around the request, so neither can be
  // sent as a bare minor code.
  if (minor == IRP_MN_START_DEVICE) return start(slot);
  if (minor == IRP_MN_REMOVE_DEVICE) {
    send_final_remove(slot);
    return STATUS_SUCCESS;
  }
  IO_STACK_LOCATION stack = pnp_stack(minor);
  const sim::kernel::IrpResult r =
      kernel->send_irp_and_wait(kernel->top_of_stack(slot.pdo), stack, STATUS_NOT_SUPPORTED);
  if (NT_SUCCESS(r.status)) {
    // Stop is the one minor code on this path that changes the state; queries and cancels leave it
    // as it was.
    if (minor == IRP_MN_STOP_DEVICE) slot.state = BoardState::Stopped;
  }
  return r.status;
}

// Ends a board's stack, whether or not the board is still on the bus. Without a PDO there is
// nothing left to do, so a repeated call after the PDO is deleted is harmless.
void MachineImpl::send_final_remove(BoardSlot& slot) {
  if (!slot.pdo) return;
  // With nothing attached the PDO is itself the top of the stack, and no request is sent.
  const bool had_stack = kernel->top_of_stack(slot.pdo) != slot.pdo;
  if (had_stack) {
    IO_STACK_LOCATION stack = pnp_stack(IRP_MN_REMOVE_DEVICE);
    kernel->send_irp_and_wait(kernel->top_of_stack(slot.pdo), stack, STATUS_NOT_SUPPORTED);
    // By the time the remove request completes, the function driver must have detached. If
    // something is still above the PDO, that is recorded as a problem and the teardown goes on.
    if (kernel->top_of_stack(slot.pdo) != slot.pdo)
      problems.push_back("board " + std::to_string(slot.index) +
                         ": the function driver kept its device attached after "
                         "IRP_MN_REMOVE_DEVICE");
  }
  // Cleared so that a handle-close callback still registered finds nothing to do.
  slot.remove_pending = false;
  settle_unload();
  if (slot.gone) {
    // The device has left the bus: its PDO goes too.
    kernel->on_handles_closed(slot.pdo, {});
    delete_pdo(slot);
    slot.state = BoardState::Removed;
  } else {
    // Still on the bus: the PDO stays, ready for a driver to be installed again.
    slot.state = BoardState::Present;
    // Back in Present and unbound, the board can be picked by install() again.
    slot.bound = false;
  }
}

void MachineImpl::settle_unload() {
  // The kernel unloads a driver from a thread of its own once its last device is deleted;
  // the removal is over when that has happened too.
  if (!function_driver) return;
  // Another board still has a stack on this driver, so no unload is due and waiting would be
  // pointless.
  for (const auto& s : slots)
    if (s->pdo && kernel->top_of_stack(s->pdo) != s->pdo) return;
  // Sleeping one time unit per pass lets the unloading thread run. The limit of 1000 passes keeps
  // a driver that never unloads from hanging the removal.
  for (int i = 0; i < 1000 && kernel->driver_loaded(function_driver); ++i)
    engine->sleep_until(engine->now() + 1);
}

// With `orderly` false the handle check and the query are skipped and the stack is removed
// directly.
std::int32_t MachineImpl::remove(BoardSlot& slot, bool orderly) {
  if (!slot.pdo || slot.state == BoardState::Present || slot.state == BoardState::Removed)
    return STATUS_INVALID_DEVICE_STATE;
  // After a surprise removal the final request is already on its way or waits for the last handle
  // to close, so a second removal must not be started.
  if (slot.state == BoardState::SurpriseRemoved) return STATUS_DELETE_PENDING;
  if (orderly) {
    // An orderly removal is vetoed while any handle is open on the stack.
    if (kernel->open_handles(slot.pdo) != 0) return STATUS_DEVICE_BUSY;
    IO_STACK_LOCATION stack = pnp_stack(IRP_MN_QUERY_REMOVE_DEVICE);
    const sim::kernel::IrpResult q =
        kernel->send_irp_and_wait(kernel->top_of_stack(slot.pdo), stack, STATUS_NOT_SUPPORTED);
    // A driver lower or higher in the stack may already have prepared for removal, so a veto is
    // followed by the cancel request, and the board keeps its state.
    if (!NT_SUCCESS(q.status)) {
      IO_STACK_LOCATION cancel = pnp_stack(IRP_MN_CANCEL_REMOVE_DEVICE);
      kernel->send_irp_and_wait(kernel->top_of_stack(slot.pdo), cancel, STATUS_NOT_SUPPORTED);
      return q.status;
    }
  }
  send_final_remove(slot);
  return STATUS_SUCCESS;
}

std::int32_t MachineImpl::surprise(BoardSlot& slot) {
  if (!slot.pdo || slot.gone) return STATUS_NO_SUCH_DEVICE;
  // Set before the board is told: from here on SlotHost refuses DMA and turns interrupt requests
  // into releases, even if the board reacts while being removed.
  slot.gone = true;
  slot.board->surprise_remove();
  if (slot.spec.has_interrupt && slot.info.vector)
    kernel->set_interrupt_line(slot.info.vector, false, static_cast<std::uint32_t>(slot.index + 1));
  kernel->set_device_removed(slot.pdo, true);
  const bool has_stack = kernel->top_of_stack(slot.pdo) != slot.pdo;
  // Here no request is sent at all, and the slot goes directly to Removed.
  if (!has_stack || slot.state == BoardState::Present) {
    // Nothing above the PDO: it simply goes.
    delete_pdo(slot);
    slot.state = BoardState::Removed;
    return STATUS_SUCCESS;
  }
  if (slot.state == BoardState::Added) {
    // A stack that never started is removed without the surprise-removal request.
    send_final_remove(slot);
    return STATUS_SUCCESS;
  }
  IO_STACK_LOCATION stack = pnp_stack(IRP_MN_SURPRISE_REMOVAL);
  const sim::kernel::IrpResult r =
      kernel->send_irp_and_wait(kernel->top_of_stack(slot.pdo), stack, STATUS_NOT_SUPPORTED);
  // Set before the final removal below, which overwrites it with Removed. The other order would
  // leave a finished board looking half removed.
  slot.state = BoardState::SurpriseRemoved;
  slot.remove_pending = true;
  if (kernel->open_handles(slot.pdo) == 0) {
    send_final_remove(slot);
  } else {
    // IRP_MN_REMOVE_DEVICE follows the close of the last handle, sent from a system thread
    // of its own as the PnP manager does (the closing thread may be an application's).
    kernel->on_handles_closed(slot.pdo, [this, &slot] {
      // The flag makes the final request go out once: it is cleared before the thread is spawned,
      // so a further callback returns here.
      if (!slot.remove_pending) return;
      slot.remove_pending = false;
      engine->spawn("pnp: remove after surprise removal",
                    [this, &slot] { send_final_remove(slot); });
    });
  }
  // Reports the answer to the surprise-removal request, not the outcome of the final removal that
  // may have run since.
  return r.status;
}

std::int32_t MachineImpl::stop(BoardSlot& slot) {
  // Only a started board can be stopped, so a second stop is refused without troubling the stack.
  if (slot.state != BoardState::Started) return STATUS_INVALID_DEVICE_STATE;
  IO_STACK_LOCATION query = pnp_stack(IRP_MN_QUERY_STOP_DEVICE);
  const sim::kernel::IrpResult q =
      kernel->send_irp_and_wait(kernel->top_of_stack(slot.pdo), query, STATUS_NOT_SUPPORTED);
  if (!NT_SUCCESS(q.status)) {
    // Drivers that accepted the query may be holding requests back; the cancel lets them carry on,
    // and the board remains Started.
    IO_STACK_LOCATION cancel = pnp_stack(IRP_MN_CANCEL_STOP_DEVICE);
    kernel->send_irp_and_wait(kernel->top_of_stack(slot.pdo), cancel, STATUS_NOT_SUPPORTED);
    return q.status;
  }
  IO_STACK_LOCATION stop_stack = pnp_stack(IRP_MN_STOP_DEVICE);
  const sim::kernel::IrpResult r =
      kernel->send_irp_and_wait(kernel->top_of_stack(slot.pdo), stop_stack, STATUS_NOT_SUPPORTED);
  if (NT_SUCCESS(r.status)) slot.state = BoardState::Stopped;
  return r.status;
}

// `state` is read as a system or a device power state depending on `system`, so the same number
// means different things in the two cases. The slot's PnP state is not changed.
std::int32_t MachineImpl::power(BoardSlot& slot, std::uint8_t minor, bool system, int state) {
  IO_STACK_LOCATION stack;
  std::memset(&stack, 0, sizeof stack);
  stack.MajorFunction = IRP_MJ_POWER;
  stack.MinorFunction = minor;
  stack.Parameters.Power.Type = system ? SystemPowerState : DevicePowerState;
  if (system)
    stack.Parameters.Power.State.SystemState = static_cast<SYSTEM_POWER_STATE>(state);
  else
    stack.Parameters.Power.State.DeviceState = static_cast<DEVICE_POWER_STATE>(state);
  // Only a system request to leave the working state is marked as going to sleep. Waking up and
  // all device requests carry PowerActionNone.
  stack.Parameters.Power.ShutdownType =
      system && state != PowerSystemWorking ? PowerActionSleep : PowerActionNone;
  const sim::kernel::IrpResult r =
      kernel->send_irp_and_wait(kernel->top_of_stack(slot.pdo), stack, STATUS_NOT_SUPPORTED);
  return r.status;
}

// ---- installing -----------------------------------------------------------------------------

Result Machine::install(const DriverImage& image, const std::filesystem::path& inf_path) {
  MachineImpl& m = *impl_;
  std::string error;
  std::optional<Inf> inf = Inf::load(inf_path, &error);
  // Loading fails before a thread is started or a slot touched, so the machine is unchanged.
  if (!inf) {
    Result r;
    r.status = STATUS_INVALID_PARAMETER;
    r.report = "the INF cannot be used: " + error;
    return r;
  }
  // Bindings are decided before the thread runs: they only read the board's IDs.
  std::string service;
  // Filled by position in m.slots but read by s.index in the predicate below, so a slot's index
  // must equal its position.
  std::vector<bool> binds(m.slots.size(), false);
  for (std::size_t i = 0; i < m.slots.size(); ++i) {
    std::optional<InfBinding> b = inf->match(m.slots[i]->hardware_ids);
    // A model that matches but names no service has no driver to load, so it counts as no match.
    if (!b || b->service.empty()) continue;
    binds[i] = true;
    m.slots[i]->admin_only = b->admin_only;
    service = b->service;
  }
  // Without this check a run with no match would go on to load a driver under an empty service
  // name.
  if (service.empty()) {
    Result r;
    r.status = STATUS_NO_MATCH;
    r.report = "no model of " + inf_path.string() + " matches a board";
    return r;
  }
  return m.on_system_thread("pnp: install", [&m, &image, service, binds] {
    return m.install(image, service, [&binds](BoardSlot& s) { return binds[s.index]; });
  });
}

Result Machine::install_service(const DriverImage& image, std::string service) {
  MachineImpl& m = *impl_;
  // No INF is involved, so a restriction left by an earlier installation must not carry over. The
  // predicate accepts every board, but install() still skips those that are gone or already have a
  // stack.
  for (auto& s : m.slots) s->admin_only = false;
  return m.on_system_thread("pnp: install", [&m, &image, service] {
    return m.install(image, service, [](BoardSlot&) { return true; });
  });
}

}  // namespace machine
