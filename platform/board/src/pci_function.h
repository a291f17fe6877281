// The board's PCI function: configuration space with its identity, three base address
// registers, interrupt pin A and a capability list (power management, hot swap, VPD).
#pragma once

#include <cstdint>

#include "board/board.h"

namespace board::detail {

namespace cfg {
constexpr std::uint16_t kVendor = 0x10B5;  // the bridge's own identity, as its data book gives it
constexpr std::uint16_t kDevice = 0x9056;
constexpr std::uint16_t kSubsystemVendor = 0x1718;
constexpr std::uint8_t kRevision = 0xBA;
constexpr std::uint32_t kClass = 0x048000;  // multimedia controller, other
constexpr std::uint32_t kBar0Size = 512, kBar1Size = 256;
constexpr std::uint8_t kPmOffset = 0x40, kHotSwapOffset = 0x48, kVpdOffset = 0x4C;
constexpr std::uint16_t kCommandIo = 1, kCommandMemory = 2, kCommandMaster = 4,
                        kCommandIntDisable = 0x400;
constexpr std::uint16_t kStatusCapList = 0x10;
constexpr std::uint16_t kStatusAbortBits = 0x3800;  // signaled/received target, master abort
constexpr std::uint16_t kStatusMasterAbort = 0x2000;
}  // namespace cfg

class PciFunction {
 public:
  explicit PciFunction(const BoardDescription& description);
  void power_on();
  std::uint32_t read(std::uint32_t offset, unsigned width) const;
  // Returns true when the command register or the power state changed.
  bool write(std::uint32_t offset, unsigned width, std::uint32_t value);

  unsigned power_state() const { return cfg_[cfg::kPmOffset + 4] & 3; }
  std::uint16_t command() const { return static_cast<std::uint16_t>(cfg_[4] | (cfg_[5] << 8)); }
  bool abort_active() const;
  void set_status(std::uint16_t bits);

 private:
  void write_byte(std::uint32_t offset, std::uint8_t value);
  const BoardDescription& description_;
  std::uint8_t cfg_[256] = {};
  std::uint8_t writable_[256] = {};
  std::uint8_t clear_on_one_[256] = {};
};

}  // namespace board::detail
