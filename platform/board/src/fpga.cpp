/*
 * Holds the last value of local register 0 and turns it into host calls: write and reset change
 * the value, then apply compares it with the old one. Reads return the EPCS data pin, not the
 * stored value.
 */
#include "fpga.h"

namespace board::detail {

void Fpga::power_on(bool hold_dsps) {
  // Bypasses apply, so the host gets no unit_selected or hold_dsps call here.
  value_ = hold_dsps ? kDspReset : 0;
  host_.drive_epcs(false, false, false);
}

void Fpga::reset() {
  std::uint32_t old = value_;
  value_ = 0;
  apply(old);
}

std::uint32_t Fpga::read(std::uint32_t offset, unsigned width) {
  if (offset >= 4) return 0;
  std::uint32_t v = host_.epcs_data() ? 1 : 0;
  v >>= 8 * offset;
  return width >= 4 ? v : v & ((1u << (8 * width)) - 1);
}

void Fpga::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  if (offset >= 4) return;
  std::uint32_t old = value_;
  for (unsigned i = 0; i < width && offset + i < 4; ++i) {
    unsigned shift = 8 * (offset + i);
    value_ = (value_ & ~(0xFFu << shift)) | (((value >> (8 * i)) & 0xFF) << shift);
  }
  apply(old);
}

void Fpga::apply(std::uint32_t old) {
  std::uint32_t v = value_;
  // Unit select first: a DSP transaction's byte write also drops the EPCS chip select.
  host_.unit_selected(static_cast<int>(v & kUnitSelect), (v ^ old) & kUnitSelect);
  host_.drive_epcs(v & kEpcsSelect, v & kEpcsClock, v & kEpcsData);
  // Reported only when the bit changes.
  if ((v ^ old) & kDspReset) host_.hold_dsps(v & kDspReset);
}

}  // namespace board::detail
