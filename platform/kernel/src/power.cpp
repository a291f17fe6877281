// The power manager's calls: PoCallDriver and the serialisation of power requests without
// WDM 6.0, PoStartNextPowerIrp, PoRequestPowerIrp, PoSetPowerState and the system-state
// registrations.
#include "kernel_impl.h"

using namespace sim::kernel;
using sim::ThreadKind;

namespace sim::kernel {

// Each entry is copied out and popped before the driver is called, because that call can reach
// PoStartNextPowerIrp and append to power_ready. The inner loop picks up such additions before the
// thread blocks again.
void Kernel::Impl::power_worker_main() {
  for (;;) {
    while (!power_ready.empty()) {
      auto [dev, irp] = power_ready.front();
      power_ready.pop_front();
      // This goes straight to call_driver, since PoStartNextPowerIrp has already put the request
      // in the device's active slot.
      call_driver(dev, irp, true);
    }
    engine.block("power manager: no queued power request", &power_ready);
  }
}

}  // namespace sim::kernel

// Slot 0 serialises system requests and slot 1 device requests, so one kind never waits for the
// other. -1 means not serialised, as for IRP_MN_WAIT_WAKE.
static int power_queue_index(PIO_STACK_LOCATION s) {
  if (s->MajorFunction != IRP_MJ_POWER) return -1;
  if (s->MinorFunction != IRP_MN_SET_POWER && s->MinorFunction != IRP_MN_QUERY_POWER) return -1;
  return s->Parameters.Power.Type == SystemPowerState ? 0 : 1;
}

extern "C" NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  auto& k = K();
  k.check_irp(Irp, "PoCallDriver");
  if (!k.wdm_available) {
    // The receiver's parameters are in the next location, as call_driver has not run yet.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    int q = power_queue_index(next);
    if (q >= 0) {
      DeviceRecord* rec = k.record(DeviceObject);
      // A request that is already active for this device passes through instead of queueing behind
      // itself.
      if (rec->power_active[q] != nullptr && rec->power_active[q] != Irp) {
        // Serialised: the request waits for PoStartNextPowerIrp of the active one, and to its
        // sender it is pending.
        rec->power_queue[q].push_back(Irp);
        // Locations count from 1 and downwards. With CurrentLocation 3 the receiver's is 2, which
        // is index 1 here.
        irp_private(Irp)->pm_pending[Irp->CurrentLocation - 2] = 1;
        return STATUS_PENDING;
      }
      // The slot is claimed before the call, so another request of this kind sent from inside the
      // driver queues.
      rec->power_active[q] = Irp;
    }
  }
  return k.call_driver(DeviceObject, Irp, true);
}

extern "C" VOID PoStartNextPowerIrp(PIRP Irp) {
  auto& k = K();
  k.check_irp(Irp, "PoStartNextPowerIrp");
  if (k.wdm_available) return;
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(Irp);
  // CurrentLocation above StackCount means no driver holds a location, so this test must come
  // before s is read.
  if (Irp->CurrentLocation > Irp->StackCount || s->DeviceObject == nullptr) return;
  int q = power_queue_index(s);
  if (q < 0) return;
  DeviceRecord* rec = k.record(s->DeviceObject);
  // Only the active request frees the slot. A repeated call for the same request ends here.
  if (rec->power_active[q] != Irp) return;
  rec->power_active[q] = nullptr;
  if (!rec->power_queue[q].empty()) {
    PIRP next = rec->power_queue[q].front();
    rec->power_queue[q].pop_front();
    // The successor becomes active before the worker runs, so a request arriving in between queues
    // behind it.
    rec->power_active[q] = next;
    k.power_ready.emplace_back(s->DeviceObject, next);
    // A new worker starts by draining power_ready, so only an existing one needs waking.
    if (k.power_worker == nullptr) {
      Kernel::Impl* kp = &k;
      k.power_worker = k.engine.spawn(
          "power manager", [kp] { kp->power_worker_main(); }, ThreadKind::System);
    } else {
      k.engine.wake(k.power_worker);
    }
  }
}

extern "C" NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                      POWER_STATE PowerState,
                                      PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context,
                                      PIRP* Irp) {
  auto& k = K();
  k.require_irql(DISPATCH_LEVEL, "PoRequestPowerIrp");
  k.engine.charge(k.costs.kernel_call);
  if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
      MinorFunction != IRP_MN_WAIT_WAKE)
    return STATUS_INVALID_PARAMETER_2;
  // The request enters at the top of the device stack and needs that device's StackSize, while
  // power_target keeps the device the caller named.
  PDEVICE_OBJECT top = DeviceObject;
  while (top->AttachedDevice) top = top->AttachedDevice;
  PIRP irp = k.allocate_irp(top->StackSize, IrpPrivate::Owner::PowerRequest);
  IrpPrivate* p = irp_private(irp);
  p->power_callback = CompletionFunction;
  p->power_context = Context;
  p->power_target = DeviceObject;
  p->power_minor = MinorFunction;
  p->power_state = PowerState;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
  s->MajorFunction = IRP_MJ_POWER;
  s->MinorFunction = MinorFunction;
  if (MinorFunction == IRP_MN_WAIT_WAKE) {
    s->Parameters.WaitWake.PowerState = PowerState.SystemState;
  } else {
    s->Parameters.Power.Type = DevicePowerState;
    s->Parameters.Power.State = PowerState;
  }
  // The pointer is handed out before sending, and irp is not touched afterwards, because the
  // request may complete during the call.
  if (Irp) *Irp = irp;
  PoCallDriver(top, irp);
  return STATUS_PENDING;
}

// Returns the previous device state and stores the new one. For a system state nothing is stored
// and the result is zeroed.
extern "C" POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                       POWER_STATE State) {
  auto& k = K();
  k.require_irql(DISPATCH_LEVEL, "PoSetPowerState");
  POWER_STATE old{};
  DeviceRecord* rec = k.record(DeviceObject);
  if (Type == DevicePowerState) {
    old.DeviceState = static_cast<DEVICE_POWER_STATE>(rec->power_state);
    rec->power_state = State.DeviceState;
  }
  return old;
}

extern "C" PVOID PoRegisterSystemState(PVOID StateHandle, EXECUTION_STATE Flags) {
  auto& k = K();
  k.require_irql(APC_LEVEL, "PoRegisterSystemState");
  if (StateHandle != nullptr) {
    for (auto& [id, flags] : k.system_states)
      if (reinterpret_cast<PVOID>(id) == StateHandle) {
        flags = Flags;
        return StateHandle;
      }
    return nullptr;
  }
  // Handles are made-up numbers, never null: a counter of 3 gives 0x5030. Null stays free to mean
  // failure.
  std::uint64_t id = 0x5000 + 0x10 * k.next_system_state++;
  k.system_states.emplace_back(id, Flags);
  return reinterpret_cast<PVOID>(id);
}

extern "C" VOID PoUnregisterSystemState(PVOID StateHandle) {
  auto& k = K();
  for (auto it = k.system_states.begin(); it != k.system_states.end(); ++it) {
    if (reinterpret_cast<PVOID>(it->first) == StateHandle) {
      k.system_states.erase(it);
      return;
    }
  }
  // Any handle not in the list, null included, ends here.
  k.bug_check("INVALID_SYSTEM_STATE_HANDLE", "PoUnregisterSystemState",
              hex(reinterpret_cast<std::uintptr_t>(StateHandle)));
}
