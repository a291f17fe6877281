// A K718 board as the computer sees it: a PCI function with configuration space and three
// base address ranges, an interrupt pin, and bus-master DMA into host memory.
//
// The board models know nothing of the driver or of the kernel stand-in. The machine
// (platform/machine) wires a Board to the simulated bus through the HostBus it implements.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sim {
class Engine;
}

namespace board {

class Harness;  // test and harness access to the models: board/harness.h

// What a board sees of the computer it is plugged into. Implemented by the machine.
class HostBus {
 public:
  virtual ~HostBus() = default;
  virtual sim::Engine& engine() = 0;
  // Bus-master access to host memory at 32-bit bus addresses. False when the range is not
  // host memory that a driver gave to the device (the machine reports that as a fault).
  virtual bool dma_read(std::uint32_t bus_address, void* destination, std::size_t length) = 0;
  virtual bool dma_write(std::uint32_t bus_address, const void* source, std::size_t length) = 0;
  // The board's INTA# pin, level-sensitive.
  virtual void set_interrupt(bool asserted) = 0;
};

enum class Mezzanine { None, K742, K806 };

// What a machine description can vary per board.
struct BoardDescription {
  Mezzanine mezzanine = Mezzanine::None;
  bool d1_supported = false;
  bool d2_supported = false;
  // DSPs that boot by themselves at power-on, so that the first driver start finds the
  // board running. By default they are held in reset until the host resets the board.
  bool boots_at_power_on = false;
  // Folder holding the board's non-volatile state (EPCS, EEPROMs, K806 flash, serial
  // numbers). Created with factory contents when empty.
  std::filesystem::path nv_folder;
  // With an empty nv_folder the non-volatile state lives in memory only (tests, benchmarks).

  // ---- additions: factory contents used when the folder holds no state yet ----------------
  std::uint16_t factory_serial = 1000;       // carrier serial number in the EPCS info record
  std::uint16_t factory_k806_serial = 8060;  // the K806's own serial number
};

// Board kind strapped into bits 31..16 of mailbox 1.
constexpr std::uint16_t board_kind(Mezzanine mezzanine) {
  return mezzanine == Mezzanine::K742 ? 0x4718 : mezzanine == Mezzanine::K806 ? 0x2718 : 0x0718;
}

class Board {
 public:
  static std::unique_ptr<Board> create(const BoardDescription& description, HostBus& host);
  virtual ~Board() = default;

  // ---- PCI function ------------------------------------------------------------------------
  // Configuration space, 256 bytes. Width 1, 2 or 4 at any offset within the space.
  virtual std::uint32_t config_read(std::uint32_t offset, unsigned width) = 0;
  virtual void config_write(std::uint32_t offset, unsigned width, std::uint32_t value) = 0;
  // Base address ranges: 0 = bridge registers (memory, 512 bytes), 1 = bridge registers
  // (I/O, 256 bytes), 2 = the board's local window (memory). Offsets are within the range.
  virtual std::uint32_t bar_read(int bar, std::uint32_t offset, unsigned width) = 0;
  virtual void bar_write(int bar, std::uint32_t offset, unsigned width, std::uint32_t value) = 0;

  // ---- life ---------------------------------------------------------------------------------
  virtual void power_on() = 0;         // volatile state starts afresh; NV state is loaded
  virtual void power_off() = 0;        // NV state is already on disk; stops all activity
  virtual void surprise_remove() = 0;  // from now on every read answers all ones

  // ---- additions ------------------------------------------------------------------------------
  virtual const BoardDescription& description() const = 0;
  // Reach into the models: registers, EPCS, EEPROMs, DSP state, stream, line script, faults.
  virtual Harness& harness() = 0;
};

}  // namespace board
