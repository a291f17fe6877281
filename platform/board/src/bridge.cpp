/*
 * Models the register window of the bridge. Plain registers sit in regs_, while doorbells,
 * interrupt control and DMA state live in their own fields and are combined on access. Bus
 * accesses of any width enter through read and write, which cut them into dword operations for
 * read32 and write32, where the side effects happen. The board side changes the same state through
 * the small setters further down, and the harness through peek and poke. Apart from power_on and
 * power_off, changes that can move the interrupt line end in host_.interrupt_changed(), and
 * interrupt_condition() works the line out afresh from current state.
 */
#include "bridge.h"

namespace board::detail {

namespace {

// INTCSR bits that reflect state rather than hold what was written.
constexpr std::uint32_t kIntcsrStatusBits = reg::kIntDoorbellActive | reg::kIntAbortActive |
                                            reg::kIntLocalActive | reg::kIntLocalDoorbellActive |
                                            reg::kIntDma0Active | reg::kIntDma1Active;

// Local configuration defaults: local space 0 sized as the board's window, enabled.
constexpr std::uint32_t kLas0Range = ~(kLocalWindowSize - 1);

}  // namespace

Bridge::Bridge(BridgeHost& host) : host_(host), dma0_(host) {}

void Bridge::power_on(std::uint32_t mailbox0, std::uint32_t mailbox1, std::uint32_t mailbox4) {
  // Clearing comes first because the defaults and mailboxes below are stored in the same array.
  for (auto& r : regs_) r = 0;
  regs_[0x00 >> 2] = kLas0Range;
  regs_[0x04 >> 2] = 0x00000001;
  p2l_ = l2p_ = intcsr_ = 0;
  local_input_ = opq_pending_ = dma1_pending_ = false;
  dmacsr1_ = reg::kCsrDone;
  regs_[reg::kMailbox0 >> 2] = mailbox0;
  regs_[(reg::kMailbox0 >> 2) + 1] = mailbox1;
  regs_[(reg::kMailbox0 >> 2) + 4] = mailbox4;
  dma0_.reset();
}

void Bridge::power_off() {
  dma0_.reset();
}

void Bridge::board_reset() {
  // The software reset restarts the local side. The mailboxes, the local configuration
  // registers, the control register and the PCI interrupt enable survive it.
  p2l_ = l2p_ = 0;
  // Enables for the single sources are dropped too: 0x300 becomes 0x100.
  intcsr_ &= reg::kIntPciEnable;
  local_input_ = opq_pending_ = dma1_pending_ = false;
  regs_[reg::kOpqim >> 2] = 0;
  for (std::uint32_t off = 0x94; off <= 0xA4; off += 4) regs_[off >> 2] = 0;
  regs_[0xB8 >> 2] = 0;
  dmacsr1_ = reg::kCsrDone;
  // The channel is reset before the host is notified, so that the host sees the final state.
  dma0_.reset();
  host_.interrupt_changed();
}

std::uint32_t Bridge::read(std::uint32_t offset, unsigned width) {
  offset &= 0x1FF;
  unsigned shift = 8 * (offset & 3);
  // The access fits in one dword: two bytes at 0x42 are the upper half of the dword at 0x40,
  // shifted down by 16. Width 4 is kept out of the mask expression because shifting a 32-bit value
  // by 32 is undefined.
  if ((offset & 3) + width <= 4) {
    std::uint32_t v = read32(offset & ~3u) >> shift;
    return width == 4 ? v : v & ((1u << (8 * width)) - 1);
  }
  std::uint32_t v = 0;
  // An access that crosses a dword is gathered bytewise, lowest address first: two bytes at 0x43
  // take byte 3 of 0x40 and byte 0 of 0x44. Past 0x1FF it wraps to 0.
  for (unsigned i = 0; i < width; ++i)
    v |= ((read32((offset + i) & ~3u & 0x1FF) >> (8 * ((offset + i) & 3))) & 0xFF) << (8 * i);
  return v;
}

void Bridge::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  offset &= 0x1FF;
  if ((offset & 3) + width <= 4) {
    unsigned shift = 8 * (offset & 3);
    std::uint32_t mask = (width == 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1)) << shift;
    write32(offset & ~3u, value << shift, mask);
    return;
  }
  // Crossing writes become single-byte writes, so side effects run per byte: a value straddling
  // into the doorbell rings it once for each nonzero byte that lands there.
  for (unsigned i = 0; i < width; ++i) {
    std::uint32_t at = (offset + i) & 0x1FF;
    unsigned shift = 8 * (at & 3);
    write32(at & ~3u, ((value >> (8 * i)) & 0xFF) << shift, 0xFFu << shift);
  }
}

std::uint32_t Bridge::read32(std::uint32_t offset) {
  switch (offset) {
    case reg::kOpqis:
      return opq_pending_ ? 0x8 : 0;
    case reg::kP2lDoorbell:
      return p2l_;
    case reg::kL2pDoorbell:
      return l2p_;
    case reg::kIntcsr: {
      // Status bits are derived on the spot and never stored, so they cannot go stale. pending()
      // is a plain getter: reading this register does not advance the DMA channel.
      std::uint32_t v = intcsr_ & ~kIntcsrStatusBits;
      if (l2p_ != 0) v |= reg::kIntDoorbellActive;
      if (host_.pci_abort_active()) v |= reg::kIntAbortActive;
      if (local_input_) v |= reg::kIntLocalActive;
      if (p2l_ != 0) v |= reg::kIntLocalDoorbellActive;
      if (dma0_.pending()) v |= reg::kIntDma0Active;
      if (dma1_pending_) v |= reg::kIntDma1Active;
      return v;
    }
    case reg::kPciHidr:
      return reg::kVendorDevice;
    case reg::kPciHrev:
      return reg::kRevision;
    case reg::kMailbox0Alias:
      return regs_[reg::kMailbox0 >> 2];
    case reg::kMailbox1Alias:
      return regs_[(reg::kMailbox0 >> 2) + 1];
    case reg::kDmaMode0:
    case reg::kDmaPadr0:
    case reg::kDmaLadr0:
    case reg::kDmaSiz0:
    case reg::kDmaDpr0:
    case reg::kDmaDac0:
      return dma0_.read(offset);
    case reg::kDmaCsr:
      // Byte 0 is channel 0 and byte 1 is channel 1, both from live state; only the upper half
      // comes from regs_.
      return (regs_[offset >> 2] & 0xFFFF0000u) | (std::uint32_t{dmacsr1_} << 8) | dma0_.csr();
    default:
      return regs_[offset >> 2];
  }
}

void Bridge::write32(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  auto merge = [&](std::uint32_t old) { return (old & ~mask) | (value & mask); };
  switch (offset) {
    case reg::kOpqis:
    case reg::kPciHidr:
    case reg::kPciHrev:
      return;  // read-only
    case reg::kP2lDoorbell:
      // Writing ones sets bits and zeros change nothing, so a zero write must not wake the board.
      if ((value & mask) == 0) return;
      p2l_ |= value & mask;
      host_.interrupt_changed();
      host_.doorbell_to_board();
      return;
    case reg::kL2pDoorbell:
      // Write one to clear: with 0x5 pending, writing 0x4 leaves 0x1.
      l2p_ &= ~(value & mask);
      host_.interrupt_changed();
      return;
    case reg::kIntcsr:
      intcsr_ = merge(intcsr_) & ~kIntcsrStatusBits;
      host_.interrupt_changed();
      return;
    case reg::kCntrl: {
      std::uint32_t old = regs_[offset >> 2];
      std::uint32_t now = merge(old);
      regs_[offset >> 2] = now;
      bool was = old & reg::kCntrlSoftwareReset, is = now & reg::kCntrlSoftwareReset;
      // Only an edge of the reset bit reaches the host; rewriting the same level does nothing. The
      // register is stored first, so the host callback already reads the new value.
      if (was != is) host_.software_reset(is);
      return;
    }
    case reg::kOpqim:
      regs_[offset >> 2] = merge(regs_[offset >> 2]);
      host_.interrupt_changed();
      return;
    case reg::kMailbox0Alias:
      regs_[reg::kMailbox0 >> 2] = merge(regs_[reg::kMailbox0 >> 2]);
      return;
    case reg::kMailbox1Alias:
      regs_[(reg::kMailbox0 >> 2) + 1] = merge(regs_[(reg::kMailbox0 >> 2) + 1]);
      return;
    case reg::kDmaMode0:
    case reg::kDmaPadr0:
    case reg::kDmaLadr0:
    case reg::kDmaSiz0:
    case reg::kDmaDpr0:
    case reg::kDmaDac0:
      // Reading first completes descriptors that are due, so a partial write merges with
      // up-to-date contents.
      dma0_.write(offset, merge(dma0_.read(offset)));
      if (offset == reg::kDmaMode0) host_.interrupt_changed();
      return;
    case reg::kDmaMode1:
      regs_[offset >> 2] = merge(regs_[offset >> 2]);
      host_.interrupt_changed();
      return;
    case reg::kDmaCsr: {
      // The channel bytes are handled only if the mask touches them. Writing the single byte 0x03
      // at 0xA8 enables and starts channel 0 and leaves channel 1 alone.
      if (mask & 0x0000FF00u) {
        std::uint8_t b = static_cast<std::uint8_t>(value >> 8);
        // Channel 1 is present but idle: it keeps its enable bit and always reads done.
        dmacsr1_ = static_cast<std::uint8_t>((b & reg::kCsrEnable) | reg::kCsrDone);
        if (b & reg::kCsrClearInt) dma1_pending_ = false;
      }
      regs_[offset >> 2] =
          (regs_[offset >> 2] & 0x0000FFFFu) | (merge(regs_[offset >> 2]) & 0xFFFF0000u);
      if (mask & 0xFFu) dma0_.write_csr(static_cast<std::uint8_t>(value));
      host_.interrupt_changed();
      return;
    }
    default:
      regs_[offset >> 2] = merge(regs_[offset >> 2]);
      return;
  }
}

// Goes through read32 and so returns computed values; for channel 0 registers this still completes
// descriptors that are due.
std::uint32_t Bridge::peek(std::uint32_t offset) {
  return read32(offset & 0x1FC);
}

// Stores the value as given, without the bus rules: doorbells are replaced instead of set or
// cleared, and neither doorbell_to_board() nor software_reset() is called.
void Bridge::poke(std::uint32_t offset, std::uint32_t value) {
  offset &= 0x1FC;
  switch (offset) {
    case reg::kP2lDoorbell:
      p2l_ = value;
      break;
    case reg::kL2pDoorbell:
      l2p_ = value;
      break;
    case reg::kIntcsr:
      intcsr_ = value & ~kIntcsrStatusBits;
      break;
    case reg::kOpqis:
      opq_pending_ = value & 0x8;
      break;
    case reg::kMailbox0Alias:
      regs_[reg::kMailbox0 >> 2] = value;
      break;
    case reg::kMailbox1Alias:
      regs_[(reg::kMailbox0 >> 2) + 1] = value;
      break;
    case reg::kDmaMode0:
    case reg::kDmaPadr0:
    case reg::kDmaLadr0:
    case reg::kDmaSiz0:
    case reg::kDmaDpr0:
    case reg::kDmaDac0:
      dma0_.write(offset, value);
      break;
    default:
      // A poked DMA CSR lands here, so only its upper half reads back; force_csr sets the enable
      // and done bits of channel 0.
      regs_[offset >> 2] = value;
      break;
  }
  host_.interrupt_changed();
}

// Without the PCI enable bit nothing asserts the line. Beyond that a source needs both its enable
// and its active bit, and a DMA channel also needs its mode register to route the interrupt to
// PCI.
bool Bridge::interrupt_condition() {
  std::uint32_t v = read32(reg::kIntcsr);
  if (!(v & reg::kIntPciEnable)) return false;
  if ((v & reg::kIntDoorbellEnable) && (v & reg::kIntDoorbellActive)) return true;
  if ((v & reg::kIntAbortEnable) && (v & reg::kIntAbortActive)) return true;
  if ((v & reg::kIntLocalEnable) && (v & reg::kIntLocalActive)) return true;
  if ((v & reg::kIntDma0Enable) && (v & reg::kIntDma0Active) &&
      (dma0_.mode() & reg::kModeInterruptToPci))
    return true;
  if ((v & reg::kIntDma1Enable) && (v & reg::kIntDma1Active) &&
      (regs_[reg::kDmaMode1 >> 2] & reg::kModeInterruptToPci))
    return true;
  // Here the register bit is a mask, not an enable: a set bit 3 blocks the interrupt.
  if (opq_pending_ && !(regs_[reg::kOpqim >> 2] & 0x8)) return true;
  return false;
}

// The index must be 0 to 7, which covers 0x40 to 0x5C; it is not checked.
void Bridge::set_mailbox(int index, std::uint32_t value) {
  regs_[(reg::kMailbox0 >> 2) + index] = value;
}

// Bits gather until taken: host writes of 0x1 and 0x4 come back as one 0x5, and the next call
// returns 0.
std::uint32_t Bridge::take_doorbell() {
  std::uint32_t v = p2l_;
  p2l_ = 0;
  host_.interrupt_changed();
  return v;
}

void Bridge::ring_host(std::uint32_t bits) {
  l2p_ |= bits;
  host_.interrupt_changed();
}

void Bridge::or_intcsr(std::uint32_t bits) {
  intcsr_ |= bits & ~kIntcsrStatusBits;
  host_.interrupt_changed();
}

// Reaches regs_ only, so it has no visible effect on registers kept in other fields, such as
// INTCSR, the doorbells or channel 0. The offset must lie below 0x200.
void Bridge::or_register(std::uint32_t offset, std::uint32_t bits) {
  regs_[offset >> 2] |= bits;
  host_.interrupt_changed();
}

void Bridge::set_local_input(bool active) {
  local_input_ = active;
  host_.interrupt_changed();
}

// Latched: bus writes to the status register are ignored, so it lasts until a reset, a power-on or
// a poke.
void Bridge::raise_outbound_post_queue() {
  opq_pending_ = true;
  host_.interrupt_changed();
}

// Stays pending until the host writes the clear-interrupt bit in byte 1 of the DMA CSR, or until a
// reset or power-on.
void Bridge::raise_dma1_done() {
  dma1_pending_ = true;
  host_.interrupt_changed();
}

}  // namespace board::detail
