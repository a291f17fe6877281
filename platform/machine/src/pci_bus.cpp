// The PCI bus: board slots, base address assignment, configuration mechanism #1, and the
// windows through which the kernel's register and port routines reach a board.
#include <cstdio>

#include "machine_impl.h"

namespace machine {

namespace {

// Lays out each board's address ranges and carries register, port and configuration accesses
// between the kernel and the board model. assign_resources sizes the base address registers,
// places them with cursors shared by its caller and maps a window object for each range. Kernel
// accesses then arrive at those windows, which forward to the board or answer by themselves, while
// SlotHost carries DMA and interrupts the other way. Configuration space has two routes to the
// same board: the port pair in ConfigPorts and the direct calls on BoardSlot. The windows, ports
// and direct calls log to the shared Tracer when it is on.
constexpr std::uint32_t kExtraRangeLength = 0x1000u;
constexpr std::uint32_t kConfigSpaceSize = 256;

// Rounds up to a multiple of the alignment: 0x1234 with 0x1000 gives 0x2000, and 0x2000 stays as
// it is. An alignment of 0 returns the value unchanged instead of dividing by zero.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return alignment ? (value + alignment - 1) / alignment * alignment : value;
}

// Width is in bytes: 1 gives 0xFF and 2 gives 0xFFFF. Four needs its own case because shifting a
// 32-bit value by 32 is undefined.
std::uint32_t all_ones(unsigned width) {
  return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

}  // namespace

// Does not look at `on` itself, so callers test the flag first. Board and window are narrowed to
// signed bytes, which leaves room for -1 as "no board".
void Tracer::record(sim::Engine& engine, int board, int window, std::uint32_t offset,
                    unsigned width, bool write, std::uint32_t value) {
  Access a;
  a.time = engine.now();
  a.board = static_cast<std::int8_t>(board);
  a.window = static_cast<std::int8_t>(window);
  a.offset = offset;
  a.width = static_cast<std::uint8_t>(width);
  a.write = write;
  a.value = value;
  log.push_back(a);
}

// ---- the board's view of the host ------------------------------------------------------------

sim::Engine& SlotHost::engine() {
  return *machine_.engine;
}

// A board that has left the bus can no longer master it, so the transfer fails here before the
// kernel is asked, and the destination stays untouched.
bool SlotHost::dma_read(std::uint32_t bus_address, void* destination, std::size_t length) {
  if (slot_.gone) return false;
  return machine_.kernel->dma_read(bus_address, destination, length);
}

bool SlotHost::dma_write(std::uint32_t bus_address, const void* source, std::size_t length) {
  if (slot_.gone) return false;
  return machine_.kernel->dma_write(bus_address, source, length);
}

// Remembers the pin's level before any routing decision, so asserted() reports what the board
// drives even when no line is connected.
void SlotHost::set_interrupt(bool asserted) {
  asserted_ = asserted;
  // A board without an interrupt resource has its pin routed nowhere; a removed board has no
  // pin at all.
  if (!slot_.spec.has_interrupt || slot_.info.vector == 0) return;
  // Once the board is gone a request to raise the line becomes a release. The line is driven under
  // the identifier index + 1 (board 0 uses 1); surprise() must use the same one to release it.
  if (slot_.gone) asserted = false;
  machine_.kernel->set_interrupt_line(slot_.info.vector, asserted,
                                      static_cast<std::uint32_t>(slot_.index + 1));
}

// ---- windows -----------------------------------------------------------------------------------

std::uint32_t BarWindow::read(std::uint64_t offset, unsigned width) {
  // The board is read exactly once and the result kept for both the log and the caller, since a
  // second read could disturb registers that change when read.
  const std::uint32_t value =
      slot_.board->bar_read(bar_, static_cast<std::uint32_t>(offset), width);
  if (__builtin_expect(machine_.tracer.on, 0))
    machine_.tracer.record(*machine_.engine, slot_.index, bar_, static_cast<std::uint32_t>(offset),
                           width, false, value);
  return value;
}

void BarWindow::write(std::uint64_t offset, unsigned width, std::uint32_t value) {
  // Logged before the board sees the write, so whatever accesses the write sets off come later in
  // the log.
  if (__builtin_expect(machine_.tracer.on, 0))
    machine_.tracer.record(*machine_.engine, slot_.index, bar_, static_cast<std::uint32_t>(offset),
                           width, true, value);
  slot_.board->bar_write(bar_, static_cast<std::uint32_t>(offset), width, value);
}

std::uint32_t EmptyWindow::read(std::uint64_t offset, unsigned width) {
  // No board is consulted: the answer depends on the width alone, as on a bus where nobody claims
  // the cycle.
  const std::uint32_t value = all_ones(width);
  if (__builtin_expect(machine_.tracer.on, 0))
    machine_.tracer.record(*machine_.engine, board_, window_, static_cast<std::uint32_t>(offset),
                           width, false, value);
  return value;
}

// The value is dropped; a trace entry is the only effect a write here can have.
void EmptyWindow::write(std::uint64_t offset, unsigned width, std::uint32_t value) {
  if (__builtin_expect(machine_.tracer.on, 0))
    machine_.tracer.record(*machine_.engine, board_, window_, static_cast<std::uint32_t>(offset),
                           width, true, value);
}

// ---- configuration mechanism #1 ----------------------------------------------------------------

BoardSlot* ConfigPorts::target(std::uint32_t* config_offset) const {
  // Bit 31 enables configuration cycles; while it is clear, data accesses reach no board. With
  // 0x80001810 latched, the fields below give bus 0, device 3, function 0 and register 0x10.
  if (!(address_ & 0x80000000u)) return nullptr;
  const int bus = static_cast<int>((address_ >> 16) & 0xFF);
  const int device = static_cast<int>((address_ >> 11) & 0x1F);
  const int function = static_cast<int>((address_ >> 8) & 0x7);
  *config_offset = address_ & 0xFC;
  for (const auto& slot : machine_.slots)
    if (slot->info.bus == bus && slot->info.device == device && slot->info.function == function)
      return slot.get();
  return nullptr;
}

// Offsets 0 to 3 are the address register and those from 4 up are the data window. The value
// starts as all ones and is replaced only when something answers, so a missing board or a refused
// access reads as an empty bus.
std::uint32_t ConfigPorts::read(std::uint64_t offset, unsigned width) {
  std::uint32_t base = 0;
  BoardSlot* slot = target(&base);
  std::uint32_t value = all_ones(width);
  if (offset < 4) {
    // Only a doubleword access reaches the address register; narrower ones go to other
    // ports of the chipset, which read as nothing here.
    if (offset == 0 && width == 4) value = address_;
  } else {
    // The position inside the data window selects the byte within the latched doubleword: register
    // 0x10 read at offset 6 reaches 0x12.
    const std::uint32_t where = base + static_cast<std::uint32_t>(offset - 4);
    // The whole access must fit in the 256 bytes. A two-byte read at 0xFF would end at 257, so it
    // keeps the all-ones value.
    if (slot && where + width <= kConfigSpaceSize) value = slot->board->config_read(where, width);
    if (__builtin_expect(machine_.tracer.on, 0) && slot)
      machine_.tracer.record(*machine_.engine, slot->index, Access::Config, where, width, false,
                             value);
  }
  // A data read that finds a board is logged twice: above by its configuration offset, here by its
  // port offset.
  if (__builtin_expect(machine_.tracer.on, 0))
    machine_.tracer.record(*machine_.engine, slot ? slot->index : -1, Access::ConfigPorts,
                           static_cast<std::uint32_t>(offset), width, false, value);
  return value;
}

void ConfigPorts::write(std::uint64_t offset, unsigned width, std::uint32_t value) {
  if (__builtin_expect(machine_.tracer.on, 0)) {
    std::uint32_t ignored = 0;
    // Looked up before the address register changes, so a write that selects a new board is logged
    // under the board selected until then.
    BoardSlot* addressed = target(&ignored);
    machine_.tracer.record(*machine_.engine, addressed ? addressed->index : -1, Access::ConfigPorts,
                           static_cast<std::uint32_t>(offset), width, true, value);
  }
  if (offset < 4) {
    // Keeps the enable bit and the bus, device, function and register fields. Bits 24 to 30 and
    // the two lowest are lost, so writing 0xFFFFFFFF reads back as 0x80FFFFFC.
    if (offset == 0 && width == 4) address_ = value & 0x80FFFFFCu;
    return;
  }
  std::uint32_t base = 0;
  BoardSlot* slot = target(&base);
  if (!slot) return;
  const std::uint32_t where = base + static_cast<std::uint32_t>(offset - 4);
  if (where + width > kConfigSpaceSize) return;
  if (__builtin_expect(machine_.tracer.on, 0))
    machine_.tracer.record(*machine_.engine, slot->index, Access::Config, where, width, true,
                           value);
  slot->board->config_write(where, width, value);
}

// ---- configuration space through the bus driver ------------------------------------------------

std::uint32_t BoardSlot::config_read(std::uint32_t offset, unsigned width) {
  // Goes straight to the board without using the latched address in ConfigPorts, so a driver's own
  // address-then-data sequence on the ports is not disturbed.
  const std::uint32_t value = board->config_read(offset, width);
  if (__builtin_expect(machine->tracer.on, 0))
    machine->tracer.record(*machine->engine, index, Access::Config, offset, width, false, value);
  return value;
}

void BoardSlot::config_write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  if (__builtin_expect(machine->tracer.on, 0))
    machine->tracer.record(*machine->engine, index, Access::Config, offset, width, true, value);
  board->config_write(offset, width, value);
}

// ---- resource assignment, as the firmware does it at power-on ----------------------------------

void assign_resources(MachineImpl& m, BoardSlot& slot, std::uint64_t* next_memory,
                      std::uint32_t* next_port) {
  // Talking to the board directly keeps the probing below out of the trace.
  board::Board& b = *slot.board;
  slot.bar_values.assign(6, 0);
  for (int bar = 0; bar < 6; ++bar) {
    const std::uint32_t reg = 0x10 + 4 * static_cast<std::uint32_t>(bar);
    const std::uint32_t original = b.config_read(reg, 4);
    // Standard sizing: after writing all ones, the address bits that the register does not decode
    // read back as 0. The original value is restored before anything else happens.
    b.config_write(reg, 4, 0xFFFFFFFFu);
    const std::uint32_t mask = b.config_read(reg, 4);
    b.config_write(reg, 4, original);
    if (mask == 0 || mask == 0xFFFFFFFFu) continue;  // not implemented
    SlotInfo::Range range;
    const bool is_port = mask & 1;
    const std::uint32_t size_mask = is_port ? (mask & ~0x3u) : (mask & ~0xFu);
    // The lowest writable address bit is the size: a memory mask of 0xFFFFF000 inverts to 0xFFF,
    // plus 1 is 0x1000. Ports are cut to 16 bits because a board may leave the upper half at 0:
    // 0x0000FF01 still gives 0x100.
    const std::uint32_t size = is_port ? ((~size_mask & 0xFFFFu) + 1) : (~size_mask + 1);
    range.is_port = is_port;
    range.length = size;
    range.prefetchable = !is_port && (mask & 0x8);
    if (bar == 2 && slot.spec.local_window_prefetchable) range.prefetchable = true;
    std::uint32_t assigned = 0;
    if (is_port) {
      range.base = align_up(*next_port, size);
      *next_port = static_cast<std::uint32_t>(range.base + size);
      assigned = static_cast<std::uint32_t>(range.base) | (original & 0x3);
    } else {
      // Ranges are aligned to their size, but to no less than 4 KiB, so two small memory ranges
      // never share a page. A 0x80-byte range with the cursor at 0x10080 lands at 0x11000.
      range.base = align_up(*next_memory, size < 0x1000 ? 0x1000 : size);
      *next_memory = range.base + size;
      assigned = static_cast<std::uint32_t>(range.base) | (original & 0xF);
    }
    b.config_write(reg, 4, assigned);
    // Read back rather than copied from `assigned`, so the slot holds what the board really
    // latched.
    slot.bar_values[bar] = b.config_read(reg, 4);
    slot.info.ranges.push_back(range);
    if (is_port) {
      auto window = std::make_unique<BarWindow>(m, slot, bar);
      m.kernel->map_ports(static_cast<std::uint32_t>(range.base), size, *window);
      slot.windows.push_back(std::move(window));
    } else {
      auto window = std::make_unique<BarWindow>(m, slot, bar);
      m.kernel->map_mmio(range.base, size, *window);
      // The kernel was given a reference to the window; the slot owns the object, which must live
      // as long as the mapping. Moving the pointer does not move the window.
      slot.windows.push_back(std::move(window));
    }
  }
  // These follow the real registers, so ranges and windows keep matching positions. No register on
  // the board describes them.
  for (int extra = 0; extra < slot.spec.extra_memory_ranges; ++extra) {
    SlotInfo::Range range;
    range.base = align_up(*next_memory, kExtraRangeLength);
    range.length = kExtraRangeLength;
    *next_memory = range.base + kExtraRangeLength;
    const int window_index = static_cast<int>(slot.info.ranges.size());
    slot.info.ranges.push_back(range);
    auto window = std::make_unique<EmptyWindow>(m, slot.index, window_index);
    m.kernel->map_mmio(range.base, range.length, *window);
    slot.windows.push_back(std::move(window));
  }
  // Firmware leaves the ranges it assigned decoded; bus mastering waits for the start.
  b.config_write(0x04, 2, b.config_read(0x04, 2) | 0x3);
  // The hardware IDs the PnP manager matches an INF's models against, most specific first.
  const unsigned vendor = b.config_read(0x00, 2);
  const unsigned device = b.config_read(0x02, 2);
  const unsigned revision = b.config_read(0x08, 1);
  const unsigned sub_vendor = b.config_read(0x2C, 2);
  const unsigned sub_id = b.config_read(0x2E, 2);
  char id[96];
  // The subsystem ID comes before its vendor: ID 0x0002 with vendor 0x1234 prints as
  // SUBSYS_00021234. The order in which the four strings are added is the order of preference.
  std::snprintf(id, sizeof id, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X", vendor, device,
                sub_id, sub_vendor, revision);
  slot.hardware_ids.emplace_back(id);
  std::snprintf(id, sizeof id, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X", vendor, device, sub_id,
                sub_vendor);
  slot.hardware_ids.emplace_back(id);
  std::snprintf(id, sizeof id, "PCI\\VEN_%04X&DEV_%04X&REV_%02X", vendor, device, revision);
  slot.hardware_ids.emplace_back(id);
  std::snprintf(id, sizeof id, "PCI\\VEN_%04X&DEV_%04X", vendor, device);
  slot.hardware_ids.emplace_back(id);
}

}  // namespace machine
