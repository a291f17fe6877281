#include "pci_function.h"

#include <cstring>

#include "board/harness.h"

namespace board::detail {

namespace {

void put(std::uint8_t* p, std::uint32_t offset, std::uint32_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) p[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

PciFunction::PciFunction(const BoardDescription& description) : description_(description) {}

void PciFunction::power_on() {
  std::memset(cfg_, 0, sizeof cfg_);
  std::memset(writable_, 0, sizeof writable_);
  std::memset(clear_on_one_, 0, sizeof clear_on_one_);
  put(cfg_, 0x00, cfg::kVendor, 2);
  put(cfg_, 0x02, cfg::kDevice, 2);
  put(cfg_, 0x06, cfg::kStatusCapList, 2);
  cfg_[0x08] = cfg::kRevision;
  put(cfg_, 0x09, cfg::kClass, 3);
  // Base address registers: the bits below the size read as 0 (sizing by writing all ones).
  put(writable_, 0x10, ~(cfg::kBar0Size - 1), 4);
  put(cfg_, 0x14, 0x1, 4);  // I/O space indicator
  put(writable_, 0x14, ~(cfg::kBar1Size - 1), 4);
  put(writable_, 0x18, ~(kLocalWindowSize - 1), 4);
  put(cfg_, 0x2C, cfg::kSubsystemVendor, 2);
  put(cfg_, 0x2E, board_kind(description_.mezzanine), 2);
  cfg_[0x34] = cfg::kPmOffset;
  cfg_[0x3D] = 1;  // INTA#
  cfg_[0x3E] = 0;
  cfg_[0x3F] = 0;
  // Command: I/O, memory, bus master, parity, SERR, interrupt disable.
  put(writable_, 0x04, 0x0547, 2);
  put(clear_on_one_, 0x06, 0xF900, 2);
  writable_[0x0C] = 0xFF;  // cache line size
  writable_[0x0D] = 0xFF;  // latency timer
  writable_[0x3C] = 0xFF;  // interrupt line
  // Power management: version 1.1 capabilities, D1/D2 as described, no PME.
  std::uint32_t pmc = 0x0002;
  if (description_.d1_supported) pmc |= 1u << 9;
  if (description_.d2_supported) pmc |= 1u << 10;
  put(cfg_, cfg::kPmOffset, 0x01 | (cfg::kHotSwapOffset << 8) | (pmc << 16), 4);
  // PMCSR: power state in bits 1..0; no soft reset on the way back from D3hot (bit 3).
  put(cfg_, cfg::kPmOffset + 4, 0x0008, 4);
  put(writable_, cfg::kPmOffset + 4, 0x0003, 2);
  // Hot swap and VPD capabilities end the list.
  put(cfg_, cfg::kHotSwapOffset, 0x06 | (cfg::kVpdOffset << 8), 4);
  put(cfg_, cfg::kVpdOffset, 0x03, 4);
}

std::uint32_t PciFunction::read(std::uint32_t offset, unsigned width) const {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < width && i < 4; ++i) {
    std::uint32_t at = offset + i;
    std::uint8_t b = at < 256 ? cfg_[at] : 0xFF;
    v |= std::uint32_t{b} << (8 * i);
  }
  return v;
}

void PciFunction::write_byte(std::uint32_t offset, std::uint8_t value) {
  if (offset >= 256) return;
  std::uint8_t w = writable_[offset];
  std::uint8_t c = clear_on_one_[offset];
  cfg_[offset] = static_cast<std::uint8_t>((cfg_[offset] & ~w) | (value & w));
  cfg_[offset] &= static_cast<std::uint8_t>(~(value & c));
}

bool PciFunction::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  std::uint16_t old_command = command();
  unsigned old_state = power_state();
  for (unsigned i = 0; i < width && i < 4; ++i) {
    std::uint32_t at = offset + i;
    std::uint8_t b = static_cast<std::uint8_t>(value >> (8 * i));
    if (at == cfg::kPmOffset + 4u) {
      // A state the function does not support is ignored, as the power management rules say.
      unsigned wanted = b & 3;
      if ((wanted == 1 && !description_.d1_supported) ||
          (wanted == 2 && !description_.d2_supported)) {
        b = static_cast<std::uint8_t>((b & ~3) | old_state);
      }
    }
    write_byte(at, b);
  }
  return command() != old_command || power_state() != old_state;
}

bool PciFunction::abort_active() const {
  std::uint16_t status = static_cast<std::uint16_t>(cfg_[6] | (cfg_[7] << 8));
  return (status & cfg::kStatusAbortBits) != 0;
}

void PciFunction::set_status(std::uint16_t bits) {
  cfg_[6] |= static_cast<std::uint8_t>(bits);
  cfg_[7] |= static_cast<std::uint8_t>(bits >> 8);
}

}  // namespace board::detail
