// The FPGA's local window (base address range 2). Register 0, written: bit 0 selects the DSP
// unit that takes the doorbell, bit 2 selects the EPCS, bit 3 is its DCLK, bit 4 its ASDI,
// bit 5 holds the DSPs in reset; read: bit 0 is the EPCS data output. The other offsets of
// the window read 0 and ignore writes.
#pragma once

#include <cstdint>

namespace board::detail {

class FpgaHost {
 public:
  virtual ~FpgaHost() = default;
  virtual void drive_epcs(bool selected, bool clock, bool data) = 0;
  virtual bool epcs_data() = 0;
  virtual void unit_selected(int unit, bool changed) = 0;
  virtual void hold_dsps(bool held) = 0;
};

class Fpga {
 public:
  static constexpr std::uint32_t kUnitSelect = 0x01, kEpcsSelect = 0x04, kEpcsClock = 0x08,
                                 kEpcsData = 0x10, kDspReset = 0x20;

  explicit Fpga(FpgaHost& host) : host_(host) {}
  void power_on(bool hold_dsps);
  void reset();  // the bridge's software reset restarts the FPGA logic
  std::uint32_t read(std::uint32_t offset, unsigned width);
  void write(std::uint32_t offset, unsigned width, std::uint32_t value);
  std::uint32_t value() const { return value_; }
  int unit() const { return value_ & kUnitSelect; }

 private:
  void apply(std::uint32_t old);
  FpgaHost& host_;
  std::uint32_t value_ = 0;
};

}  // namespace board::detail
