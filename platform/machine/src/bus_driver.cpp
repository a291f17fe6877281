// The PCI bus driver: one physical device object per board, at the bottom of the board's
// stack. It answers what a function driver sends down to its bus: start, the removal family,
// configuration reads and writes, and power requests.
#include <wdm.h>

#include <cstring>

#include "machine_impl.h"

namespace machine {

namespace {

// Requests are bounded by the 256 bytes of conventional configuration space; a transfer reaching
// past them is refused rather than shortened.
constexpr ULONG kConfigSpaceSize = 256;
constexpr UCHAR kPciCommand = 0x04;
// These bits are set together on a successful start and cleared together on stop or removal,
// always by read-modify-write, so the other command bits keep their values.
constexpr USHORT kCommandDecode = 0x0007;  // I/O space, memory space, bus master

// The device extension holds a pointer and nothing more: all state of the board stays in its
// BoardSlot, which therefore has to outlive the device object.
struct PdoExtension {
  BoardSlot* slot;
};

// Valid only once enumerate has filled in the extension; there is no null check, and both dispatch
// routines start here.
BoardSlot& slot_of(PDEVICE_OBJECT device) {
  return *static_cast<PdoExtension*>(device->DeviceExtension)->slot;
}

// Configuration space as the bus driver serves it. A request that does not lie entirely
// inside the function's 256 bytes is refused whole, so that a caller never mistakes a
// partly served buffer for the registers' contents.
NTSTATUS transfer_config(BoardSlot& slot, bool write, ULONG space, PVOID buffer, ULONG offset,
                         ULONG length, ULONG_PTR* done) {
  *done = 0;
  // The space is checked before the length, so even an empty transfer to another space is refused
  // with STATUS_NOT_SUPPORTED.
  if (space != PCI_WHICHSPACE_CONFIG) return STATUS_NOT_SUPPORTED;
  // An empty transfer succeeds with *done at 0, whatever its buffer and offset are.
  if (length == 0) return STATUS_SUCCESS;
  // The offset is tested first, so the subtraction cannot wrap, and comparing the length with the
  // remainder avoids an overflow in offset + length. At offset 252, a length of 4 passes (256 -
  // 252 = 4) and 5 is refused.
  if (!buffer || offset >= kConfigSpaceSize || length > kConfigSpaceSize - offset)
    return STATUS_INVALID_PARAMETER;
  auto* bytes = static_cast<UCHAR*>(buffer);
  ULONG at = 0;
  // Each pass moves one access and advances by its width. Offset 5 with length 7, for example,
  // becomes one byte at 5, two bytes at 6 and four bytes at 8.
  while (at < length) {
    const ULONG where = offset + at;
    const ULONG left = length - at;
    // The widest naturally aligned access that fits, as the bus driver issues them.
    const unsigned width = (where % 4 == 0 && left >= 4)   ? 4
                           : (where % 2 == 0 && left >= 2) ? 2
                                                           : 1;
    if (write) {
      std::uint32_t value = 0;
      // Bytes are assembled in little-endian order, the lowest address in the lowest bits.
      // Widening to 32 bits before the shift keeps a fourth byte of 0x80 or more out of the sign
      // bit of an int.
      for (unsigned i = 0; i < width; ++i) value |= std::uint32_t{bytes[at + i]} << (8 * i);
      slot.config_write(where, width, value);
    } else {
      const std::uint32_t value = slot.config_read(where, width);
      for (unsigned i = 0; i < width; ++i) bytes[at + i] = static_cast<UCHAR>(value >> (8 * i));
    }
    at += width;
  }
  *done = length;
  return STATUS_SUCCESS;
}

// The offset of the power-management capability, 0 when there is none. The walk is bounded:
// a malformed list must not hang the bus driver.
std::uint32_t pm_capability(BoardSlot& slot) {
  // Bit 4 of the status register says whether the function has a capability list at all; without
  // it the pointer at 0x34 means nothing.
  if (!(slot.board->config_read(0x06, 2) & 0x10)) return 0;
  // The two low bits of a capability pointer are reserved, so they are masked off here and at each
  // further hop.
  std::uint32_t p = slot.board->config_read(0x34, 1) & 0xFC;
  // Above the 64-byte standard header, 192 bytes are left, room for 48 capabilities of at least
  // four bytes. A longer walk must have looped; a zero pointer ends the list normally.
  for (int hops = 0; p && hops < 48; ++hops) {
    // One 16-bit read gives the capability ID in the low byte and the next pointer in the high
    // byte: 0x5001 is power management (ID 0x01) with the next entry at 0x50.
    const std::uint32_t header = slot.board->config_read(p, 2);
    if ((header & 0xFF) == 0x01) return p;
    p = (header >> 8) & 0xFC;
  }
  return 0;
}

// Moves the function to a D-state through the control/status register, four bytes into the
// capability. Without that capability, or for a state outside D0 to D3, nothing is written and the
// caller is not told.
void set_pci_power(BoardSlot& slot, DEVICE_POWER_STATE state) {
  const std::uint32_t p = pm_capability(slot);
  if (!p || state < PowerDeviceD0 || state > PowerDeviceD3) return;
  const std::uint32_t pmcsr = slot.config_read(p + 4, 2);
  // The enumeration starts at PowerDeviceD0 = 1 while the register counts from 0, so PowerDeviceD3
  // (4) is written as 3. Only the two state bits are replaced.
  slot.config_write(p + 4, 2, (pmcsr & ~0x3u) | static_cast<std::uint32_t>(state - PowerDeviceD0));
}

// Completes a request later, from a system thread, after the board's answer delay. The work
// runs when the answer is given, so that it sees the board as it is then.
void answer_later(BoardSlot& slot, PIRP irp, std::function<NTSTATUS(ULONG_PTR*)> work) {
  // The caller must have marked the IRP pending already and must return STATUS_PENDING without
  // touching the IRP again, because the spawned thread owns it from here on.
  MachineImpl& m = *slot.machine;
  ++slot.outstanding;
  // The due time is taken now, not in the new thread, so a late start of that thread does not
  // lengthen the delay.
  const Nanos due = m.engine->now() + slot.spec.pend_delay;
  // The lambda keeps the slot and the machine by reference, so both must live until the answer has
  // been given; the work is moved in, because the caller's frame is gone by then.
  m.engine->spawn("pci: answer", [&slot, &m, irp, due, work = std::move(work)] {
    m.engine->sleep_until(due);
    ULONG_PTR information = 0;
    const NTSTATUS status = work(&information);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    // The count drops before the completion, so completion routines that run inside
    // IoCompleteRequest no longer see this request as outstanding. Completion comes last because
    // the IRP may be freed by it.
    --slot.outstanding;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  });
}

// Finishes an IRP inside the dispatch call. The status is returned from the parameter, since the
// IRP must not be read once it is completed. Callers that want to keep the Information value have
// to pass it, as it is otherwise set to 0.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Answers a start with the status configured for the board. Both the immediate and the pended path
// run the same work, so decoding is switched on when the answer is given; a failing status leaves
// the command register alone.
NTSTATUS pdo_start(BoardSlot& slot, PIRP irp) {
  const NTSTATUS result = static_cast<NTSTATUS>(slot.spec.start_status);
  auto work = [&slot, result](ULONG_PTR*) {
    if (NT_SUCCESS(result)) {
      const std::uint32_t command = slot.config_read(kPciCommand, 2);
      slot.config_write(kPciCommand, 2, command | kCommandDecode);
    }
    return result;
  };
  if (slot.spec.start_answer == Answer::Pended) {
    IoMarkIrpPending(irp);
    answer_later(slot, irp, work);
    return STATUS_PENDING;
  }
  ULONG_PTR none = 0;
  return complete(irp, work(&none));
}

// Serves both directions of configuration requests through transfer_config. The byte count it
// reports becomes IoStatus.Information, which is 0 for a refused request.
NTSTATUS pdo_config(BoardSlot& slot, PIRP irp, PIO_STACK_LOCATION stack) {
  const bool write = stack->MinorFunction == IRP_MN_WRITE_CONFIG;
  // Configuration requests are for PASSIVE_LEVEL only; at DISPATCH_LEVEL a driver uses the
  // bus interface's GetBusData / SetBusData.
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL)
    slot.machine->kernel->verifier().raise(
        "CONFIG_REQUEST_AT_DISPATCH_LEVEL", write ? "IRP_MN_WRITE_CONFIG" : "IRP_MN_READ_CONFIG",
        "configuration requests must be sent below DISPATCH_LEVEL; use the bus interface "
        "(GUID_BUS_INTERFACE_STANDARD) there");
  // The parameters are copied into locals that the work captures by value, so a delayed answer
  // does not go back to the stack location. The buffer itself is not copied and must stay valid
  // until the IRP completes.
  const ULONG space = stack->Parameters.ReadWriteConfig.WhichSpace;
  const PVOID buffer = stack->Parameters.ReadWriteConfig.Buffer;
  const ULONG offset = stack->Parameters.ReadWriteConfig.Offset;
  const ULONG length = stack->Parameters.ReadWriteConfig.Length;
  auto work = [&slot, write, space, buffer, offset, length](ULONG_PTR* done) {
    return transfer_config(slot, write, space, buffer, offset, length, done);
  };
  if (slot.spec.config_answer == Answer::Pended) {
    IoMarkIrpPending(irp);
    answer_later(slot, irp, work);
    return STATUS_PENDING;
  }
  ULONG_PTR done = 0;
  const NTSTATUS status = work(&done);
  return complete(irp, status, done);
}

// ---- the standard bus interface ----------------------------------------------------------------

// {496B8280-6F25-11D0-BEAF-08002BE2092F}
const GUID kBusInterfaceStandard = {
    0x496B8280, 0x6F25, 0x11D0, {0xBE, 0xAF, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};

// The context is the BoardSlot that pdo_query_interface stored in the interface. The count is
// compared with zero when the board gets IRP_MN_REMOVE_DEVICE.
void interface_reference(PVOID context) {
  ++static_cast<BoardSlot*>(context)->interface_references;
}

void interface_dereference(PVOID context) {
  BoardSlot& slot = *static_cast<BoardSlot*>(context);
  // The count is tested before it is lowered, so an unmatched release is raised at the call that
  // makes it.
  if (slot.interface_references == 0)
    slot.machine->kernel->verifier().raise("BUS_INTERFACE_DEREFERENCED_TOO_OFTEN",
                                           "InterfaceDereference",
                                           "the bus interface holds no reference");
  --slot.interface_references;
}

// GetBusData / SetBusData: IRQL <= DISPATCH_LEVEL; the bytes moved (0 when refused), with the
// same bounds as the configuration requests.
ULONG bus_data(PVOID context, bool write, ULONG data_type, PVOID buffer, ULONG offset,
               ULONG length) {
  BoardSlot& slot = *static_cast<BoardSlot*>(context);
  if (KeGetCurrentIrql() > DISPATCH_LEVEL)
    slot.machine->kernel->verifier().raise("IRQL_NOT_LESS_OR_EQUAL",
                                           write ? "SetBusData" : "GetBusData",
                                           "called above DISPATCH_LEVEL");
  // This path has no IRP and ignores the board's config_answer setting: the transfer is done
  // within the call and its cost is charged to the simulated clock here.
  slot.machine->engine->charge(slot.machine->engine->config().costs.config_request);
  ULONG_PTR done = 0;
  // The caller gets no status, only a count; a return of 0 covers a wrong data type, a bad range
  // and an empty request alike.
  if (!NT_SUCCESS(transfer_config(slot, write, data_type, buffer, offset, length, &done))) return 0;
  return static_cast<ULONG>(done);
}

ULONG get_bus_data(PVOID context, ULONG data_type, PVOID buffer, ULONG offset, ULONG length) {
  return bus_data(context, false, data_type, buffer, offset, length);
}

ULONG set_bus_data(PVOID context, ULONG data_type, PVOID buffer, ULONG offset, ULONG length) {
  return bus_data(context, true, data_type, buffer, offset, length);
}

// One bus, no translation: bus addresses are the processor's.
BOOLEAN translate_bus_address(PVOID, PHYSICAL_ADDRESS bus_address, ULONG, PULONG address_space,
                              PPHYSICAL_ADDRESS translated) {
  // The address is passed through unchanged, and *address_space keeps the value the caller put
  // there, so memory stays memory and ports stay ports.
  if (translated) *translated = bus_address;
  (void)address_space;
  return TRUE;
}

PDMA_ADAPTER interface_dma_adapter(PVOID context, PDEVICE_DESCRIPTION description,
                                   PULONG map_registers) {
  // The device object is looked up in the slot at the time of the call, not when the interface was
  // handed out.
  return IoGetDmaAdapter(static_cast<BoardSlot*>(context)->pdo, description, map_registers);
}

// Fills in the caller's bus interface structure. The type is checked first, so a request for some
// other interface is passed back untouched, even if its size or version would be refused here.
NTSTATUS pdo_query_interface(BoardSlot& slot, PIRP irp, PIO_STACK_LOCATION stack) {
  const GUID* type = stack->Parameters.QueryInterface.InterfaceType;
  if (type == nullptr || std::memcmp(type, &kBusInterfaceStandard, sizeof(GUID)) != 0) {
    // Interfaces the bus does not offer keep the status they came with.
    return complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
  auto* bus = reinterpret_cast<PBUS_INTERFACE_STANDARD>(stack->Parameters.QueryInterface.Interface);
  // The size is checked before any field is written, so a structure that is too small is never
  // overrun. A caller asking for a version above 1 is still given version 1.
  if (bus == nullptr || stack->Parameters.QueryInterface.Size < sizeof(BUS_INTERFACE_STANDARD) ||
      stack->Parameters.QueryInterface.Version < 1)
    return complete(irp, STATUS_INVALID_PARAMETER);
  bus->Size = sizeof(BUS_INTERFACE_STANDARD);
  bus->Version = 1;
  bus->Context = &slot;
  bus->InterfaceReference = interface_reference;
  bus->InterfaceDereference = interface_dereference;
  bus->TranslateBusAddress = translate_bus_address;
  bus->GetDmaAdapter = interface_dma_adapter;
  bus->SetBusData = set_bus_data;
  bus->GetBusData = get_bus_data;
  // The interface is handed out referenced; the caller dereferences it when done with it.
  interface_reference(&slot);
  // The reference has been counted before this completion, because the requester may use and
  // release the interface as soon as the IRP completes.
  return complete(irp, STATUS_SUCCESS);
}

// Writes only the fields the bus decides and leaves the rest of the caller's structure as it came.
NTSTATUS pdo_capabilities(BoardSlot& slot, PIRP irp, PIO_STACK_LOCATION stack) {
  PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
  if (!caps) return complete(irp, STATUS_INVALID_PARAMETER);
  caps->DeviceD1 = slot.spec.board.d1_supported;
  caps->DeviceD2 = slot.spec.board.d2_supported;
  caps->SurpriseRemovalOK = FALSE;
  caps->Removable = FALSE;
  // Device number in the high word, function in the low word: device 3, function 0 gives
  // 0x00030000. enumerate builds DevicePropertyAddress the same way, and the two must agree.
  caps->Address = static_cast<ULONG>(slot.info.device << 16 | slot.info.function);
  caps->UINumber = static_cast<ULONG>(slot.info.device);
  caps->DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
  caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
  // S0 maps to D0, and every sleeping, hibernate and shutdown state maps to D3.
  for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s)
    caps->DeviceState[s] = PowerDeviceD3;
  // No wake states are offered, in line with the refusal of IRP_MN_WAIT_WAKE in
  // bus_dispatch_power.
  caps->SystemWake = PowerSystemUnspecified;
  caps->DeviceWake = PowerDeviceUnspecified;
  return complete(irp, STATUS_SUCCESS);
}

NTSTATUS bus_dispatch_pnp(PDEVICE_OBJECT device, PIRP irp) {
  BoardSlot& slot = slot_of(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      return pdo_start(slot, irp);
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG:
      return pdo_config(slot, irp, stack);
    case IRP_MN_QUERY_CAPABILITIES:
      return pdo_capabilities(slot, irp, stack);
    case IRP_MN_QUERY_INTERFACE:
      return pdo_query_interface(slot, irp, stack);
    // These requests change nothing on the bus side: success is reported and the command register
    // stays as it is, so a cancelled stop or removal has nothing to undo.
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      return complete(irp, STATUS_SUCCESS);
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_REMOVE_DEVICE: {
      // Only removal demands that the interface be released; a stopped device may keep its
      // references, as a new start can follow.
      if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE && slot.interface_references != 0)
        slot.machine->kernel->verifier().raise(
            "BUS_INTERFACE_STILL_REFERENCED", "IRP_MN_REMOVE_DEVICE",
            std::to_string(slot.interface_references) +
                " reference(s) on the bus interface are still held at removal");
      // The function stops decoding its ranges until it is started again.
      if (!slot.gone) {
        // A command value of 0x0107 becomes 0x0100 here: decoding and bus mastering end, the other
        // bits stay. pdo_start sets the three bits again.
        const std::uint32_t command = slot.config_read(kPciCommand, 2);
        slot.config_write(kPciCommand, 2, command & ~std::uint32_t{kCommandDecode});
      }
      return complete(irp, STATUS_SUCCESS);
    }
    default: {
      // Requests the bus has nothing to say about keep the status they came with.
      const NTSTATUS status = irp->IoStatus.Status;
      // Saved and passed on explicitly, because complete would otherwise reset it to 0.
      const ULONG_PTR information = irp->IoStatus.Information;
      return complete(irp, status, information);
    }
  }
}

// Handles a power request in a fixed order: act on the board, log the request, then complete it at
// the chosen IRQL. Everything needed from the stack location is read before the completion.
NTSTATUS bus_dispatch_power(PDEVICE_OBJECT device, PIRP irp) {
  BoardSlot& slot = slot_of(device);
  MachineImpl& m = *slot.machine;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const bool system = stack->Parameters.Power.Type == SystemPowerState;
  // Starting from the IRP's own status lets minor functions that are not handled below keep it.
  NTSTATUS status = irp->IoStatus.Status;
  switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
      // A system set-power is only logged and completed; the board's own state changes when the
      // device set-power arrives.
      if (!system) {
        const DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
        // A board that has left the bus has no register to write, but the new state is still
        // reported to the power manager.
        if (!slot.gone) set_pci_power(slot, state);
        PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
      }
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_POWER:
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_WAIT_WAKE:
      status = STATUS_NOT_SUPPORTED;  // the function signals no wake events
      break;
    default:
      break;
  }
  // Logged before completion, so that requests triggered by the completion routines land after
  // this one in power_log.
  PowerRecord record;
  record.time = m.engine->now();
  record.minor = stack->MinorFunction;
  record.system = system;
  record.state = system ? static_cast<int>(stack->Parameters.Power.State.SystemState)
                        : static_cast<int>(stack->Parameters.Power.State.DeviceState);
  record.status = status;
  slot.power_log.push_back(record);
  // Where WDM 6 is not available, the next power IRP has to be released by each driver, and this
  // must happen before the current one is completed.
  if (!m.kernel->wdm_available()) PoStartNextPowerIrp(irp);
  irp->IoStatus.Status = status;
  bool at_dispatch = false;
  // The IRQL choice applies to device set-power alone; queries and system requests complete at the
  // caller's level.
  if (!system && stack->MinorFunction == IRP_MN_SET_POWER) {
    switch (slot.spec.device_power_completion) {
      case PowerCompletion::Passive:
        break;
      case PowerCompletion::Dispatch:
        at_dispatch = true;
        break;
      case PowerCompletion::Either:
        // The random number is drawn only for Either, so the fixed settings take nothing from the
        // hardware stream.
        at_dispatch = m.engine->rng(sim::Stream::Hardware).chance(0.5);
        break;
    }
  }
  if (at_dispatch) {
    // As a bus driver may: the completion routines above then run at DISPATCH_LEVEL.
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    KeLowerIrql(irql);
  } else {
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  // The local copy is returned, since the IRP may no longer exist at this point.
  return status;
}

// Only PnP and power requests get handlers. No AddDevice routine is set, because the device
// objects are created by enumerate.
extern "C" NTSTATUS bus_driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  driver->MajorFunction[IRP_MJ_PNP] = bus_dispatch_pnp;
  driver->MajorFunction[IRP_MJ_POWER] = bus_dispatch_power;
  return STATUS_SUCCESS;
}

// Little-endian bytes, the layout of a REG_DWORD: 0x00020000 becomes 00 00 02 00.
std::vector<std::uint8_t> ulong_bytes(ULONG value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// REG_MULTI_SZ in UTF-16LE.
std::vector<std::uint8_t> multi_sz(const std::vector<std::string>& strings) {
  std::vector<std::uint8_t> out;
  for (const std::string& s : strings) {
    // Each char becomes one UTF-16 unit with a zero high byte, which is right for ASCII IDs only.
    for (char c : s) {
      out.push_back(static_cast<std::uint8_t>(c));
      out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
  }
  // An extra terminator closes the list: a single string "AB" gives 41 00 42 00 00 00 00 00, and
  // an empty list gives just two zero bytes.
  out.push_back(0);
  out.push_back(0);
  return out;
}

}  // namespace

// Has to run before enumerate. A load failure is recorded in problems and leaves bus_driver null,
// which enumerate then reports as STATUS_UNSUCCESSFUL.
void MachineImpl::create_bus_driver() {
  NTSTATUS status = STATUS_SUCCESS;
  bus_driver = kernel->load_builtin_driver(bus_driver_entry, u"pci", &status);
  if (!bus_driver) problems.push_back("the PCI bus driver did not load: " + std::to_string(status));
}

// Creates one physical device object per slot and publishes the properties a driver can query. It
// stops at the first failed creation; slots handled before that keep their device objects.
std::int32_t MachineImpl::enumerate() {
  if (!bus_driver) return STATUS_UNSUCCESSFUL;
  for (auto& s : slots) {
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS status =
        IoCreateDevice(bus_driver, sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                       FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &pdo);
    if (!NT_SUCCESS(status)) return status;
    // Set straight after creation, because slot_of follows this pointer for every request that
    // reaches the device.
    static_cast<PdoExtension*>(pdo->DeviceExtension)->slot = s.get();
    pdo->Flags |= DO_POWER_PAGABLE;
    // Cleared once the extension and flags are in place; until then the I/O manager treats the
    // device as not ready to be attached to or opened.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    s->pdo = pdo;
    // A nonzero setting is itself the NTSTATUS with which the property query fails; zero publishes
    // the real bus number.
    if (s->spec.bus_number_failure)
      kernel->set_device_property_failure(pdo, DevicePropertyBusNumber,
                                          static_cast<NTSTATUS>(s->spec.bus_number_failure));
    else
      kernel->set_device_property(pdo, DevicePropertyBusNumber,
                                  ulong_bytes(static_cast<ULONG>(s->info.bus)));
    if (s->spec.address_failure)
      kernel->set_device_property_failure(pdo, DevicePropertyAddress,
                                          static_cast<NTSTATUS>(s->spec.address_failure));
    else
      kernel->set_device_property(
          pdo, DevicePropertyAddress,
          ulong_bytes(static_cast<ULONG>(s->info.device << 16 | s->info.function)));
    kernel->set_device_property(pdo, DevicePropertyHardwareID, multi_sz(s->hardware_ids));
  }
  return STATUS_SUCCESS;
}

// May be called again for the same slot: the pointer is cleared after deletion, so a second call
// does nothing.
void MachineImpl::delete_pdo(BoardSlot& slot) {
  if (!slot.pdo) return;
  IoDeleteDevice(slot.pdo);
  slot.pdo = nullptr;
}

}  // namespace machine
