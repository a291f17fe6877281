/*
 * Simulates an EPCS4 serial flash at the level of its pins, over a memory image. Line changes go
 * through drive, which shifts bits in on rising edges and out on falling ones; take_byte moves
 * phase_ along as bytes complete, and load_output supplies reply bytes. Programs, erases and
 * status writes start in finish_command, when the chip is deselected, and change the store when
 * the timed event from start_busy fires. Until then only the status can be read. Each such change
 * needs wel_ set by an earlier command and clears it again.
 */
#include "epcs.h"

#include <algorithm>
#include <cstring>

namespace board::detail {

namespace {

enum Opcode : std::uint8_t {
  kWriteStatus = 0x01,
  kPageProgram = 0x02,
  kReadBytes = 0x03,
  kWriteDisable = 0x04,
  kReadStatus = 0x05,
  kWriteEnable = 0x06,
  kFastRead = 0x0B,
  kReadSiliconId = 0xAB,
  kBulkErase = 0xC7,
  kSectorErase = 0xD8,
};

}  // namespace

Epcs::Epcs(sim::Engine& engine, NvImage& memory, Faults& faults)
    : engine_(engine), memory_(memory), faults_(faults) {}

// The queued event holds a bare this pointer, so it must not outlive the object.
Epcs::~Epcs() {
  if (busy_event_live_) engine_.cancel(busy_event_);
}

void Epcs::power_on() {
  // The protect bits are non-volatile and survive; everything else starts afresh.
  selected_ = false;
  clock_ = false;
  data_out_ = false;
  phase_ = Phase::Ignore;
  wel_ = false;
  busy_ = false;
  if (busy_event_live_) engine_.cancel(busy_event_);
  busy_event_live_ = false;
  commands_ = 0;
}

void Epcs::power_off() {
  // A program or erase cut by power loss leaves what was already committed (nothing of it).
  if (busy_event_live_) engine_.cancel(busy_event_);
  busy_event_live_ = false;
  busy_ = false;
  wel_ = false;
  selected_ = false;
}

// bp_ is kept at its place in the register, so it merges without a shift. wel_ stays set while an
// operation runs.
std::uint8_t Epcs::status() const {
  std::uint8_t s = bp_;
  if (wel_) s |= kWel;
  if (busy_ || faults_.epcs_stuck_busy) s |= kWip;
  return s;
}

bool Epcs::is_protected(std::uint32_t address) const {
  unsigned bp = (bp_ >> 2) & 7;
  unsigned sector = (address % kEpcsSize) / kEpcsSectorSize;
  switch (bp) {
    case 0:
      return false;
    case 1:
      return sector >= 7;  // upper eighth
    case 2:
      return sector >= 6;  // upper quarter
    case 3:
      return sector >= 4;  // upper half
    default:
      return true;  // everything
  }
}

// A select edge takes precedence: a clock edge in the same call is recorded in clock_ but shifts
// nothing.
void Epcs::drive(bool selected, bool clock, bool data_in) {
  if (selected && !selected_) {
    selected_ = true;
    clock_ = clock;
    select();
    return;
  }
  if (!selected && selected_) {
    selected_ = false;
    clock_ = clock;
    deselect();
    return;
  }
  if (!selected_) {
    clock_ = clock;
    return;
  }
  bool rising = clock && !clock_;
  bool falling = !clock && clock_;
  clock_ = clock;
  if (rising) {
    shift_in_ = static_cast<std::uint8_t>((shift_in_ << 1) | (data_in ? 1 : 0));
    if (++bits_in_ == 8) {
      bits_in_ = 0;
      ++bytes_in_;
      take_byte(shift_in_);
      shift_in_ = 0;
    }
  } else if (falling && phase_ == Phase::Output) {
    // take_byte sets output_pending_ on a rising edge, so the falling edge after it loads the
    // first byte and bit 7 is ready for the next rising edge. Another byte is loaded after every
    // eight bits, so a master that keeps clocking a status read sees fresh values.
    if (bits_out_ == 8 || output_pending_) {
      load_output();
      output_pending_ = false;
    }
    data_out_ = (shift_out_ & 0x80) != 0;
    shift_out_ = static_cast<std::uint8_t>(shift_out_ << 1);
    ++bits_out_;
  }
}

void Epcs::select() {
  phase_ = Phase::Opcode;
  opcode_ = 0;
  shift_in_ = 0;
  bits_in_ = 0;
  bytes_in_ = 0;
  address_bytes_ = 0;
  address_ = 0;
  page_count_ = 0;
  std::memset(page_written_, 0, sizeof page_written_);
  bits_out_ = 8;
  output_pending_ = false;
}

// A command counts only if the release falls on a byte boundary; one extra bit cancels it.
void Epcs::deselect() {
  data_out_ = false;  // high impedance; the FPGA's input reads low
  bool whole_bytes = bits_in_ == 0;
  Phase phase = phase_;
  phase_ = Phase::Ignore;
  if (phase == Phase::Ignore || !whole_bytes || bytes_in_ == 0) return;
  finish_command();
}

void Epcs::take_byte(std::uint8_t byte) {
  switch (phase_) {
    case Phase::Opcode: {
      opcode_ = byte;
      if (busy_ || faults_.epcs_stuck_busy) {
        // While an operation runs only the status can be read.
        phase_ = opcode_ == kReadStatus ? Phase::Output : Phase::Ignore;
        output_pending_ = true;
        return;
      }
      switch (opcode_) {
        case kReadStatus:
          phase_ = Phase::Output;
          output_pending_ = true;
          break;
        case kReadBytes:
        case kFastRead:
        case kPageProgram:
        case kSectorErase:
          phase_ = Phase::Address;
          break;
        case kReadSiliconId:
          phase_ = Phase::Dummy;
          break;
        case kWriteStatus:
          phase_ = Phase::Data;
          break;
        case kWriteEnable:
        case kWriteDisable:
        case kBulkErase:
          phase_ = Phase::Data;
          break;  // nothing may follow; checked at release
        default:
          phase_ = Phase::Ignore;
          break;
      }
      return;
    }
    case Phase::Address:
      address_ = (address_ << 8) | byte;
      if (++address_bytes_ == 3) {
        address_ &= kEpcsSize - 1;  // the EPCS4 decodes 19 address bits
        if (opcode_ == kReadBytes) {
          phase_ = Phase::Output;
          output_pending_ = true;
        } else if (opcode_ == kFastRead) {
          phase_ = Phase::Dummy;
        } else {
          phase_ = Phase::Data;
        }
      }
      return;
    case Phase::Dummy:
      // A fast read takes one dummy byte after its address. The silicon ID read has no address
      // phase, so address_bytes_ is free to count its three dummy bytes.
      if (opcode_ == kFastRead || ++address_bytes_ == 3) {
        phase_ = Phase::Output;
        output_pending_ = true;
      }
      return;
    case Phase::Data:
      if (opcode_ == kPageProgram) {
        // The slot wraps in the 256-byte page: four bytes sent to 0x1FE land in slots FE, FF, 00
        // and 01. Past 256 bytes the later ones replace the earlier.
        unsigned slot = (address_ + page_count_) & 0xFF;
        page_[slot] = byte;
        page_written_[slot] = true;
        ++page_count_;
      } else if (opcode_ == kWriteStatus && bytes_in_ == 2) {
        status_value_ = byte;
      }
      return;
    case Phase::Output:
    case Phase::Ignore:
      return;
  }
}

std::uint8_t Epcs::read_cell(std::uint32_t address) const {
  std::uint8_t value = memory_.bytes()[address % kEpcsSize];
  for (const auto& stuck : faults_.epcs_stuck_bits) {
    // Stuck bits change only what is read: with mask 0x0F and value 0x05 a stored 0xF0 reads as
    // 0xF5.
    if (stuck.address == address) value = (value & ~stuck.mask) | (stuck.value & stuck.mask);
  }
  return value;
}

void Epcs::load_output() {
  bits_out_ = 0;
  switch (opcode_) {
    case kReadStatus:
      shift_out_ = status();
      break;
    case kReadSiliconId:
      shift_out_ = kSiliconId;
      break;
    case kReadBytes:
    case kFastRead:
      shift_out_ = read_cell(address_);
      address_ = (address_ + 1) & (kEpcsSize - 1);  // reading wraps at the end of the array
      break;
    default:
      shift_out_ = 0;
      break;
  }
}

// bytes_in_ includes the opcode, so a sector erase needs exactly 4 and a write enable exactly 1. A
// program, erase or status write without wel_ is dropped uncounted.
void Epcs::finish_command() {
  switch (opcode_) {
    case kWriteEnable:
      if (bytes_in_ == 1) wel_ = true, ++commands_;
      return;
    case kWriteDisable:
      if (bytes_in_ == 1) wel_ = false, ++commands_;
      return;
    case kReadBytes:
    case kFastRead:
    case kReadStatus:
    case kReadSiliconId:
      ++commands_;
      return;
    case kWriteStatus:
      if (bytes_in_ != 2 || !wel_) return;
      ++commands_;
      start_busy(timing_.write_status, &Epcs::status_done);
      return;
    case kPageProgram:
      if (page_count_ == 0 || !wel_) return;
      ++commands_;
      if (is_protected(address_)) {
        // A protected target ends the command at once: no busy time, nothing changed, and a new
        // write enable is needed.
        wel_ = false;
        return;
      }
      op_address_ = address_ & ~0xFFu;
      // Copied because select clears page_written_ and address_, and the host selects the chip
      // again to poll the status while the program runs.
      std::memcpy(op_page_, page_, sizeof page_);
      std::memcpy(op_written_, page_written_, sizeof page_written_);
      start_busy(timing_.page_program, &Epcs::program_done);
      return;
    case kSectorErase:
      if (bytes_in_ != 4 || !wel_) return;
      ++commands_;
      if (is_protected(address_)) {
        wel_ = false;
        return;
      }
      op_address_ = address_ & ~(kEpcsSectorSize - 1);
      start_busy(timing_.sector_erase, &Epcs::erase_done);
      return;
    case kBulkErase:
      if (bytes_in_ != 1 || !wel_) return;
      ++commands_;
      if (bp_ != 0) {  // any protected sector blocks a bulk erase
        wel_ = false;
        return;
      }
      start_busy(timing_.bulk_erase, &Epcs::bulk_done);
      return;
    default:
      return;
  }
}

// Adds a random share of the typical time: 1000 with jitter 0.2 and a draw of 0.5 gives 1100.
sim::Nanos Epcs::jittered(sim::Nanos typical) {
  double extra = engine_.rng(sim::Stream::Hardware).unit() * timing_.jitter;
  return typical + static_cast<sim::Nanos>(static_cast<double>(typical) * extra);
}

void Epcs::start_busy(sim::Nanos typical, void (Epcs::*done)()) {
  busy_ = true;
  busy_event_live_ = true;
  busy_event_ = engine_.after(jittered(typical), [this, done] {
    // Cleared first, as the event has fired and must no longer be cancelled. done runs before
    // busy_ falls, so a host that sees the busy bit clear finds the new contents.
    busy_event_live_ = false;
    (this->*done)();
    busy_ = false;
    wel_ = false;  // cleared after every program, erase and status write
  });
}

void Epcs::program_done() {
  // A failed program leaves the page untouched, yet busy_ and wel_ clear as usual, so only reading
  // back reveals it.
  if (engine_.rng(sim::Stream::Fault).chance(faults_.epcs_program_fails)) return;
  std::uint8_t* cells = memory_.data() + op_address_;
  for (unsigned i = 0; i < 256; ++i) {
    // A cell of 0xF0 programmed with 0x3C becomes 0x30. Slots the host did not send keep their
    // cells.
    if (op_written_[i]) cells[i] &= op_page_[i];  // programming only clears bits
  }
  memory_.commit(op_address_, 256);
}

void Epcs::erase_done() {
  std::memset(memory_.data() + op_address_, 0xFF, kEpcsSectorSize);
  memory_.commit(op_address_, kEpcsSectorSize);
}

void Epcs::bulk_done() {
  std::memset(memory_.data(), 0xFF, kEpcsSize);
  memory_.commit(0, kEpcsSize);
}

// New protect bits take effect only when the write time is over; the mask drops the other bits of
// the byte.
void Epcs::status_done() {
  bp_ = status_value_ & kBpMask;
  if (on_protect_) on_protect_(bp_);
}

}  // namespace board::detail
