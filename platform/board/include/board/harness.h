// Test and harness access to a board's models.
//
// Everything here bypasses the bus: no access cost, no observer call, no side effect on the
// hardware beyond what each member says. Tests use it to set up a state, to assert on what the
// driver or the updater did to the board, and to inject faults at named sites.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "board/board.h"
#include "engine/engine.h"

namespace board {

constexpr std::uint32_t kEpcsSize = 0x80000;  // EPCS4: 512 KiB
constexpr std::uint32_t kEpcsSectorSize = 0x10000;
constexpr std::uint32_t kEpcsPageSize = 256;
constexpr std::uint32_t kEepromSize = 0x10000;          // each DSP's boot EEPROM: 64 KiB
constexpr std::uint32_t kK806FlashSize = 0x80000;       // the K806's configuration flash
constexpr std::uint32_t kFirmwareAddress = 0x4000;      // where each DSP's application starts
constexpr std::uint32_t kLocalWindowSize = 0x1000;      // size of base address range 2
constexpr std::uint32_t kInfoBlockAddress = 0x7FF00;    // fw_info_block in both flashes
constexpr std::uint32_t kFpgaVersionAddress = 0x7FE00;  // FPGA version record in both flashes
constexpr unsigned kFrameSize = 256;
constexpr unsigned kLinesPerUnit = 8;

// One register access that crossed the bus (see Harness::set_access_observer).
struct RegisterAccess {
  enum Space { Config, Bar0, Bar1, Bar2 } space;
  std::uint32_t offset;
  unsigned width;
  std::uint32_t value;  // written, or read back
  bool write;
  sim::Nanos time;
};

// What the DSP of one unit is doing.
enum class DspState {
  Absent,          // no such unit on this board
  Off,             // board powered off
  Held,            // held in reset (local register bit 5, or the bridge's software reset)
  Booting,         // loading its EEPROM
  Running,         // application running: answers every command
  BootloaderOnly,  // only the bootloader is valid: answers the EEPROM commands
  Silent,          // neither image is valid: says nothing
};

// A line's conditions at one moment, as the line simulation gives them.
struct LineConditions {
  std::uint8_t state0 = 0;  // line conditions, unsigned (0 idle, 1 off hook, 2 ringing...)
  std::uint8_t state1 = 0;
  std::int8_t state2 = 0;
  std::uint16_t level = 0;  // level the DSP measures (also state word 3 of the line block)
  std::string digits;       // dialled digits so far: "0"-"9", "#", "*"->none, "A"-"D"
};

enum class LineAudio { Sine, Silence };

// One frame as it left the board: for loss and latency measurements.
struct FrameStamp {
  std::uint64_t sequence = 0;     // frame number since the capture started (harness feed: chunk)
  std::uint8_t type = 0;          // 0x00-0x0F audio of line n, 0x80/0x81 state frame, 0xFF feed
  std::uint32_t bus_address = 0;  // where its first byte was written
  sim::Nanos produced = 0;        // when the board had the whole frame
  sim::Nanos written = 0;         // when its last byte reached host memory
};

struct StreamCounters {
  std::uint64_t line_bytes[16] = {};  // audio payload bytes of each line written to the host
  std::uint64_t audio_frames = 0;
  std::uint64_t state_frames = 0;
  std::uint64_t feed_bytes = 0;      // harness-fed bytes written to the host
  std::uint64_t bytes_to_host = 0;   // every byte DMA channel 0 wrote into host memory
  std::uint64_t frames_dropped = 0;  // frames lost because the board's FIFO overflowed
  std::uint64_t descriptors = 0;     // descriptors completed by DMA channel 0
  std::uint64_t dma_interrupts = 0;  // channel 0 done interrupts raised
  std::uint64_t dma_faults = 0;      // host memory accesses the bus refused
};

// Named fault sites. Probabilities draw from the engine's Stream::Fault.
struct Faults {
  struct Dsp {
    bool silent = false;         // takes doorbells, never answers
    sim::Nanos extra_delay = 0;  // added to every answer
    double wrong_answer = 0.0;   // probability that an answer code is replaced by a wrong one
  } dsp[2];
  bool epcs_stuck_busy = false;     // status says write-in-progress for ever; commands ignored
  double epcs_program_fails = 0.0;  // probability that a page program leaves the page unchanged
  struct StuckBits {
    std::uint32_t address;  // device address
    std::uint8_t mask;      // bits that are stuck (device bit order, as shifted out)
    std::uint8_t value;     // what they are stuck at
  };
  std::vector<StuckBits> epcs_stuck_bits;
};

class Harness {
 public:
  virtual ~Harness() = default;

  // ---- bridge and PCI function ----------------------------------------------------------------
  // Raw register contents (the same as a 32-bit read, without its side effects).
  virtual std::uint32_t bridge_register(std::uint32_t offset) const = 0;
  virtual void set_bridge_register(std::uint32_t offset, std::uint32_t value) = 0;
  virtual std::uint32_t local_register() const = 0;  // last value written to window register 0
  virtual bool interrupt_asserted() const = 0;
  virtual unsigned power_state() const = 0;  // PMCSR bits 1..0: 0 = D0 ... 3 = D3
  virtual bool powered() const = 0;
  virtual bool gone() const = 0;
  virtual void set_gone(bool gone) = 0;  // board answers all ones (as surprise_remove, reversible)
  // Calls fn for every bus access (config space and the three ranges); empty to stop.
  virtual void set_access_observer(std::function<void(const RegisterAccess&)> fn) = 0;

  // ---- interrupt sources nothing else raises ------------------------------------------------
  virtual void set_local_interrupt_input(bool active) = 0;  // INTCSR bit 15 follows it
  virtual void raise_pci_abort() = 0;                       // received master abort in PCI status
  virtual void raise_outbound_post_queue() = 0;             // OPQIS bit 3
  virtual void raise_dma1_done() = 0;                       // channel 1 done and its interrupt

  // ---- EPCS ------------------------------------------------------------------------------------
  // Contents in device order: each byte as the device shifts it out, most significant bit first.
  virtual std::span<const std::uint8_t> epcs() const = 0;
  virtual void write_epcs(std::uint32_t address, std::span<const std::uint8_t> bytes) = 0;
  virtual std::uint8_t epcs_status() const = 0;     // status register, WIP and WEL included
  virtual std::uint64_t epcs_commands() const = 0;  // commands executed since power-on

  // ---- DSPs (unit 0 = carrier, unit 1 = K742 or K806) ---------------------------------------
  virtual DspState dsp_state(int unit) const = 0;
  virtual std::uint16_t dsp_version(int unit) const = 0;  // version it reported, 0 when none
  virtual std::span<const std::uint8_t> eeprom(int unit) const = 0;
  virtual void write_eeprom(int unit, std::uint32_t address, std::span<const std::uint8_t>) = 0;
  virtual std::uint32_t sample_rate(int unit) const = 0;
  virtual std::uint64_t dsp_transactions(int unit) const = 0;     // completed transactions
  virtual std::uint64_t dsp_protocol_errors(int unit) const = 0;  // malformed ones
  // The last command a unit executed: header word and the data bytes as the DSP holds them.
  virtual std::uint32_t last_command(int unit) const = 0;
  virtual std::vector<std::uint8_t> last_command_data(int unit) const = 0;

  // ---- K806 ------------------------------------------------------------------------------------
  virtual std::span<const std::uint8_t> k806_flash() const = 0;
  virtual void write_k806_flash(std::uint32_t address, std::span<const std::uint8_t>) = 0;
  virtual std::uint16_t k806_serial() const = 0;
  virtual void set_k806_serial(std::uint16_t serial) = 0;
  virtual std::uint64_t k806_commands_0d() const = 0;

  // ---- capture stream and line simulation ---------------------------------------------------
  virtual StreamCounters stream_counters() const = 0;
  // The most recent frame stamps, oldest first (a ring of the last 65536 frames).
  virtual std::vector<FrameStamp> frame_stamps() const = 0;
  virtual void set_line_audio(int line, LineAudio audio) = 0;
  // From virtual time 'at' on, line 'line' has these conditions (a script of timed steps).
  virtual void script_line(int line, sim::Nanos at, const LineConditions& conditions) = 0;
  virtual LineConditions line_conditions(int line, sim::Nanos at) const = 0;
  // Harness feed: from now on DMA channel 0 takes these bytes instead of the generated frames,
  // at the generated stream's byte rate. feed_stream appends; end_feed returns to generation.
  virtual void feed_stream(std::span<const std::uint8_t> bytes) = 0;
  virtual void end_feed() = 0;

  // ---- faults ----------------------------------------------------------------------------------
  virtual Faults& faults() = 0;
  // DMA channel 0 stops moving data while stalled; the board's FIFO fills and then drops frames.
  virtual void stall_dma(bool stalled) = 0;
};

}  // namespace board
