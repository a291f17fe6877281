// EPCS4 serial configuration device (4 Mbit), driven pin by pin.
//
// SPI mode 0: the device samples ASDI on the rising edge of DCLK, most significant bit first,
// and changes its data output after the falling edge. A command begins when chip select is
// asserted and ends when it is released; program, erase and status writes start only when the
// release comes after a whole number of bytes.
#pragma once

#include <cstdint>
#include <functional>

#include "board/harness.h"
#include "engine/engine.h"
#include "nv_store.h"

namespace board::detail {

struct EpcsTiming {
  sim::Nanos write_status = 5'000'000;      // typical tWS
  sim::Nanos page_program = 1'500'000;      // typical tPP
  sim::Nanos sector_erase = 2'000'000'000;  // typical tSE
  sim::Nanos bulk_erase = 5'000'000'000;    // typical tBE
  double jitter = 0.3;                      // each operation lasts typical × (1 + U[0, jitter))
};

class Epcs {
 public:
  static constexpr std::uint8_t kSiliconId = 0x12;
  static constexpr std::uint8_t kWip = 0x01;
  static constexpr std::uint8_t kWel = 0x02;
  static constexpr std::uint8_t kBpMask = 0x1C;

  Epcs(sim::Engine& engine, NvImage& memory, Faults& faults);
  ~Epcs();

  void power_on();
  void power_off();
  // The pins as the FPGA drives them after a write of local register 0.
  void drive(bool selected, bool clock, bool data_in);
  bool data_out() const { return data_out_; }

  std::uint8_t status() const;
  std::uint64_t commands() const { return commands_; }
  bool busy() const { return busy_; }
  // True when address lies in a sector the block-protect bits cover.
  bool is_protected(std::uint32_t address) const;
  void set_timing(const EpcsTiming& timing) { timing_ = timing; }
  // The block-protect bits live in non-volatile cells of their own.
  void set_protect_bits(std::uint8_t bits) { bp_ = bits & kBpMask; }
  void on_protect_written(std::function<void(std::uint8_t)> fn) { on_protect_ = std::move(fn); }

 private:
  enum class Phase { Opcode, Address, Dummy, Data, Output, Ignore };

  void select();
  void deselect();
  void take_byte(std::uint8_t byte);
  void load_output();
  std::uint8_t read_cell(std::uint32_t address) const;
  void finish_command();
  void start_busy(sim::Nanos typical, void (Epcs::*done)());
  void program_done();
  void erase_done();
  void bulk_done();
  void status_done();
  sim::Nanos jittered(sim::Nanos typical);

  sim::Engine& engine_;
  NvImage& memory_;
  Faults& faults_;
  EpcsTiming timing_;

  // pin state
  bool selected_ = false;
  bool clock_ = false;
  bool data_out_ = false;

  // command in progress
  Phase phase_ = Phase::Ignore;
  std::uint8_t opcode_ = 0;
  std::uint8_t shift_in_ = 0;
  unsigned bits_in_ = 0;        // bits of the current byte received
  std::uint64_t bytes_in_ = 0;  // whole bytes received since select
  unsigned address_bytes_ = 0;
  std::uint32_t address_ = 0;
  std::uint8_t status_value_ = 0;  // byte of a write-status command
  std::uint8_t page_[256] = {};
  bool page_written_[256] = {};
  unsigned page_count_ = 0;
  // output
  std::uint8_t shift_out_ = 0;
  unsigned bits_out_ = 8;
  bool output_pending_ = false;

  // device state
  std::uint8_t bp_ = 0;  // BP2..BP0 in bits 4..2
  bool wel_ = false;
  bool busy_ = false;
  std::uint32_t op_address_ = 0;
  std::uint8_t op_page_[256] = {};  // what the running program writes
  bool op_written_[256] = {};
  sim::EventId busy_event_ = 0;
  bool busy_event_live_ = false;
  std::uint64_t commands_ = 0;
  std::function<void(std::uint8_t)> on_protect_;
};

}  // namespace board::detail
