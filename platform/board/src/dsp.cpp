/*
 * Simulates a DSP as the host sees it through doorbells and mailbox 7. power_on and hold lead
 * through a timed boot to boot_done, which picks the state from what the EEPROM holds. After that
 * take_doorbell drives each transaction: decode judges the header, data words are collected or
 * handed out, execute_write or execute_read works on the stored state, and answer schedules the
 * reply. The fields mode_, header_ and command_ carry a transaction from one doorbell to the next.
 * A raised epoch_ voids events queued before a power or reset change.
 */
#include "dsp.h"

#include <algorithm>
#include <cstring>

#include "dsp_image.h"

namespace board::detail {

namespace {

constexpr std::uint32_t kRates[] = {8000,  11025, 12000, 16000, 22050,
                                    24000, 44100, 48000, 88200, 96000};

// Low byte first: 718, which is 0x02CE, is stored as CE 02. The caller must keep at + 1 inside
// out.
void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

template <std::size_t N>
std::vector<std::uint8_t> bytes_of(const std::array<std::uint8_t, N>& a) {
  return std::vector<std::uint8_t>(a.begin(), a.end());
}

template <std::size_t N>
void store(std::array<std::uint8_t, N>& a, const std::vector<std::uint8_t>& data) {
  std::copy_n(data.begin(), std::min(N, data.size()), a.begin());
}

}  // namespace

// Packs the first byte lowest: 01 02 03 04 05 gives 0x04030201 and then 0x05000000. Empty input
// still gives one zero word, because the loop tests its condition last; unpack_words expects the
// same for length 0.
std::vector<std::uint32_t> pack_words(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint32_t> words;
  std::size_t i = 0;
  do {
    std::size_t n = std::min<std::size_t>(4, bytes.size() - i);
    std::uint32_t w = 0;
    for (std::size_t k = 0; k < n; ++k) w |= std::uint32_t{bytes[i + k]} << (8 * k);
    if (n > 0 && n < 4) w <<= 8 * (4 - n);
    words.push_back(w);
    i += n;
  } while (i < bytes.size());
  return words;
}

// Length 6 needs (6 + 3) / 4 = 2 words, and the second is shifted down by 16 to reach its two
// bytes. Length 0 needs one word, whose value is ignored. On a wrong count bytes is left
// untouched.
bool unpack_words(const std::vector<std::uint32_t>& words, std::uint32_t length,
                  std::vector<std::uint8_t>& bytes) {
  std::size_t expected = length == 0 ? 1 : (length + 3) / 4;
  if (words.size() != expected) return false;
  bytes.assign(length, 0);
  for (std::uint32_t i = 0; i < length; i += 4) {
    std::uint32_t n = std::min<std::uint32_t>(4, length - i);
    std::uint32_t w = words[i / 4];
    if (n < 4) w >>= 8 * (4 - n);
    for (std::uint32_t k = 0; k < n; ++k) bytes[i + k] = static_cast<std::uint8_t>(w >> (8 * k));
  }
  return true;
}

// Turns 00 01 02 03 into 02 03 00 01. Doing it twice restores the data, so one function serves
// both directions. A tail of fewer than four bytes stays as it is.
void exchange_halves(std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::swap(bytes[i], bytes[i + 2]);
    std::swap(bytes[i + 1], bytes[i + 3]);
  }
}

Dsp::Dsp(DspHost& host, int unit, DspKind kind, NvImage& eeprom, Faults::Dsp& fault)
    : host_(host), unit_(unit), kind_(kind), eeprom_(eeprom), fault_(fault) {
  reset_lines();
}

// A serial number already in the file wins over the argument, provided the file holds exactly two
// bytes, low byte first; otherwise the file is written from the argument. The flash commands use
// the pointer given here, so the call must come before a K806 takes any.
void Dsp::attach_k806(NvImage* flash, std::filesystem::path serial_file, std::uint16_t serial) {
  flash_ = flash;
  serial_file_ = std::move(serial_file);
  serial_ = serial;
  if (!serial_file_.empty()) {
    auto stored = read_small_file(serial_file_);
    if (stored.size() == 2) {
      serial_ = static_cast<std::uint16_t>(stored[0] | (stored[1] << 8));
    } else {
      write_small_file(serial_file_, {static_cast<std::uint8_t>(serial_),
                                      static_cast<std::uint8_t>(serial_ >> 8)});
    }
  }
}

void Dsp::set_k806_serial(std::uint16_t serial) {
  serial_ = serial;
  if (!serial_file_.empty()) {
    write_small_file(serial_file_,
                     {static_cast<std::uint8_t>(serial), static_cast<std::uint8_t>(serial >> 8)});
  }
}

// The serial number and the transaction and error counters are left alone, so they carry on across
// resets.
void Dsp::reset_lines() {
  for (auto& line : lines_) {
    line = LineStore{};
    // Calibration defaults: offset 0, gain 1, shift 9.
    line.coefficients = {0, 0, 1, 0, 9, 0, 0, 0};
  }
  for (auto& v : values_) v = {};
  for (auto& v : channel_values_) v = {};
  block_0c_ = {};
  rate_ = kDefaultRate;
  commands_0d_ = 0;
}

// Passes through Held even when the reset input is free, because hold(false) acts only on a held
// unit. The serial file is read again, so a change made to it since then takes effect.
void Dsp::power_on(bool held) {
  ++epoch_;
  state_ = DspState::Held;
  version_ = 0;
  mode_ = Mode::Idle;
  reset_lines();
  if (!serial_file_.empty()) {
    auto stored = read_small_file(serial_file_);
    if (stored.size() == 2) serial_ = static_cast<std::uint16_t>(stored[0] | (stored[1] << 8));
  }
  if (!held) hold(false);
}

void Dsp::power_off() {
  ++epoch_;
  state_ = DspState::Off;
  version_ = 0;
  mode_ = Mode::Idle;
}

// Repeating the present level does nothing, and neither does a call while the power is off.
// Entering reset during Booting raises epoch_, so the pending boot event finds another number and
// boot_done does not run.
void Dsp::hold(bool held) {
  if (state_ == DspState::Off) return;
  if (held) {
    if (state_ == DspState::Held) return;
    ++epoch_;
    state_ = DspState::Held;
    version_ = 0;
    mode_ = Mode::Idle;
    reset_lines();
    host_.dsp_state_changed(unit_);
    return;
  }
  if (state_ != DspState::Held) return;
  ++epoch_;
  state_ = DspState::Booting;
  std::uint64_t epoch = epoch_;
  sim::Nanos t = kBootTime + host_.engine().rng(sim::Stream::Hardware).below(5'000'000);
  host_.engine().after(t, lifetime_.guard([this, epoch] {
    if (epoch == epoch_) boot_done();
  }));
  host_.dsp_state_changed(unit_);
}

// Needs a valid image at address 0 before it looks at kFirmwareAddress, so good firmware behind a
// bad loader still ends in Silent. An image without a version record reports version 0.
void Dsp::boot_done() {
  std::span<const std::uint8_t> eeprom(eeprom_.bytes());
  auto boot = check_boot_image(eeprom, 0);
  if (!boot) {
    // The boot code found no loader: nothing runs and nothing is reported.
    state_ = DspState::Silent;
    version_ = 0;
    host_.dsp_state_changed(unit_);
    return;
  }
  auto app = check_boot_image(eeprom, kFirmwareAddress);
  if (app) {
    state_ = DspState::Running;
    version_ = app->version.value_or(0);
  } else {
    state_ = DspState::BootloaderOnly;
    version_ = boot->version.value_or(0);
  }
  // The version is in the mailbox before dsp_booted is called, so it can be read from there at
  // once.
  host_.set_mailbox(unit_ == 0 ? 6 : 5, version_);
  host_.dsp_booted(unit_);
  host_.dsp_state_changed(unit_);
}

// Example: 16 bytes with high address 3 give a length byte of 0x13 and 4 words, so 13 to 16 bytes
// fit. The byte itself, 19, does not; the search starts at 16, whose bits 0x13 holds, and leaves 3
// as the high address. If nothing fits, the length from decode stays and unpack_words refuses the
// data.
void Dsp::k806_eeprom_length() {
  // The K806's EEPROM packet carries address bits 16..23 in the length byte (length OR high
  // address). A write tells the length by its word count: a byte above 248 holds 248; else the
  // byte itself when it fits the count; else the largest length that fits the words and whose
  // bits the byte holds. What is left of the byte is the high address.
  const std::uint32_t b1 = (header_ >> 8) & 0xFF;
  const std::uint32_t n = static_cast<std::uint32_t>(words_.size());
  const std::uint32_t fits_max = 4 * n, fits_min = n == 1 ? 0 : 4 * (n - 1) + 1;
  auto fits = [&](std::uint32_t length) { return length >= fits_min && length <= fits_max; };
  auto take = [&](std::uint32_t length) {
    command_.length = length;
    high_address_ = b1 & ~length;
  };
  if (b1 > 248 && fits(b1 & 0xF8)) return take(b1 & 0xF8);
  if (fits(b1)) return take(b1);
  for (std::uint32_t length = std::min(fits_max, 255u); length >= fits_min; --length) {
    if ((length & ~b1) == 0) return take(length);
    if (length == 0) break;
  }
}

int Dsp::line_index() const {
  return unit_ * 8 + ((header_ >> 16) & 7);
}

Dsp::Command Dsp::decode(std::uint32_t header, bool read) const {
  const std::uint8_t op = header & 0xFF;
  const std::uint8_t cls = (header >> 8) & 0xFF;
  const bool running = state_ == DspState::Running;
  const bool k806 = kind_ == DspKind::K806;
  Command c;
  // A command sent in the wrong direction gives back the default c, whose known is false, so it is
  // rejected like an unknown one.
  auto is = [&](bool r, std::uint32_t length, bool halves) {
    if (r != read) return c;
    return Command{true, r, halves, length};
  };
  // These opcodes are judged before the running test, so a unit with only its loader can still
  // have its EEPROM read and rewritten.
  if (op >= 0xA0) {
    // EEPROM packets: the class byte is the length. The K806's also carries address bits 16..23
    // in it; its packets move at most 248 bytes, so a byte above that holds a length of 248
    // with high address bits (see k806_eeprom_length for what a write's word count tells).
    std::uint32_t length = cls;
    if (k806 && length > 248) length &= 0xF8;
    switch (op) {
      case 0xA0:
        return is(true, length, false);
      case 0xA1:
        return is(false, length, false);
      case 0xA2:
        return is(true, 4, false);
      case 0xA3:
        return k806 && running ? is(true, 4096, true) : c;
      case 0xA4:
        return k806 && running ? is(false, 256, true) : c;
      default:
        return c;
    }
  }
  if (cls == 4 && op == 0x03) return is(true, 8, true);  // board query, also from the loader
  if (!running) return c;
  if (k806) {
    if (cls != 4) return c;
    switch (op) {
      case 0x09:
        return is(false, 4, true);
      case 0x0A:
        return is(true, 4, true);
      case 0x0B:
        return is(false, 4, true);
      case 0x0C:
        return is(false, 36, true);
      case 0x0D:
        return is(false, 0, false);
      case 0x0E:
        return is(true, 36, true);
      case 0x0F:
        return is(true, 36, true);
      case 0x10:
        return is(false, 2, false);
      case 0x11:
        return is(true, 2, false);
      default:
        return c;
    }
  }
  switch (cls) {
    case 4:
      if (op == 0x01) return is(false, 4, false);
      if (op == 0x02) return is(true, 4, false);
      return c;
    case 3:
      switch (op) {
        case 0x01:
          return is(true, 44, true);
        case 0x06:
          return is(true, 44, true);
        case 0x07:
          return is(false, 44, true);
        case 0x08:
          return is(false, 8, true);
        case 0x0B:
          return is(true, 4, true);
        case 0x0C:
          return is(false, 4, true);
        case 0x0D:
          return is(true, 8, true);
        default:
          return c;
      }
    case 0:
      switch (op) {
        case 0x03:
          return is(false, 4, true);
        case 0x04:
          return is(true, 4, true);
        case 0x05:
          return is(true, 32, true);
        default:
          return c;
      }
    default:
      return c;
  }
}

// A write goes header, any more-data words, last-data; a read goes header, start-sending, then one
// next per word. A data, start or next step that does not fit mode_ is dropped without an answer,
// so the host sees silence and not a rejection.
void Dsp::take_doorbell(std::uint32_t code) {
  if (!answers() || fault_.silent) return;
  const std::uint32_t word = host_.mailbox(7);
  switch (code) {
    case kStepWriteHeader:
    case kStepReadHeader: {
      // A new header always starts over, whatever the previous transaction left.
      header_ = word;
      bool read = code == kStepReadHeader;
      command_ = decode(word, read);
      words_.clear();
      if (!command_.known) {
        mode_ = Mode::Idle;
        answer(kAnswerRejected, false, 0);
        return;
      }
      mode_ = read ? Mode::ReadHeader : Mode::Writing;
      answer(kAnswerAccepted, false, 0);
      return;
    }
    case kStepMoreData:
    case kStepLastData: {
      if (mode_ != Mode::Writing) return;
      // Bounds the memory taken by a host that never sends the last word. The transaction ends
      // without an answer.
      if (words_.size() > 2048) {
        ++protocol_errors_;
        mode_ = Mode::Idle;
        return;
      }
      words_.push_back(word);
      sim::Nanos extra = 0;
      if (code == kStepLastData) {
        mode_ = Mode::Idle;
        std::vector<std::uint8_t> data;
        if (kind_ == DspKind::K806 && (header_ & 0xFF) == 0xA1) k806_eeprom_length();
        // When the count does not match the length, nothing is stored and last_data_ keeps the
        // previous transfer. The answer below is sent in both cases.
        if (!unpack_words(words_, command_.length, data)) {
          ++protocol_errors_;
        } else {
          if (command_.halves) exchange_halves(data);
          execute_write(data, extra);
          ++transactions_;
          last_header_ = header_;
          last_data_ = data;
        }
      }
      answer(kAnswerAccepted, false, 0, extra);
      return;
    }
    case kStepStartSending: {
      if (mode_ != Mode::ReadHeader) return;
      sim::Nanos extra = 0;
      response_ = execute_read(extra);
      last_header_ = header_;
      // Kept before the exchange, so last_data_ shows reads and writes alike in the host's buffer
      // order.
      last_data_ = response_;
      if (command_.halves) exchange_halves(response_);
      sent_ = 0;
      mode_ = Mode::Sending;
      answer(kAnswerDataReady, true, static_cast<std::uint32_t>(response_.size()), extra);
      return;
    }
    case kStepNext: {
      if (mode_ != Mode::Sending) return;
      // Six bytes go out as one full word and one with its two bytes in the high half. An empty
      // response still takes one step, with word 0 as the last.
      std::size_t n = std::min<std::size_t>(4, response_.size() - sent_);
      std::uint32_t w = 0;
      for (std::size_t k = 0; k < n; ++k) w |= std::uint32_t{response_[sent_ + k]} << (8 * k);
      if (n > 0 && n < 4) w <<= 8 * (4 - n);
      sent_ += n;
      bool last = sent_ >= response_.size();
      if (last) {
        mode_ = Mode::Idle;
        ++transactions_;
      }
      answer(last ? kAnswerLastWord : kAnswerWordMore, true, w);
      return;
    }
    default:
      return;  // not a step code of this channel
  }
}

// The delay is 2 to 3 microseconds, plus the fault's delay and the time the command itself takes.
// The mailbox is filled at delivery, just before the bell, so the word is there when the host is
// rung.
void Dsp::answer(std::uint32_t code, bool with_word, std::uint32_t word, sim::Nanos extra) {
  sim::Engine& engine = host_.engine();
  sim::Nanos delay = kAnswerDelay + engine.rng(sim::Stream::Hardware).below(kAnswerJitter) +
                     fault_.extra_delay + extra;
  if (fault_.wrong_answer > 0 && engine.rng(sim::Stream::Fault).chance(fault_.wrong_answer)) {
    static constexpr std::uint32_t kCodes[] = {kAnswerDataReady, kAnswerWordMore, kAnswerLastWord,
                                               kAnswerAccepted};
    // The draw repeats until the code differs. It ends because kCodes holds at least three other
    // values; kAnswerRejected is not among them.
    std::uint32_t wrong = code;
    while (wrong == code) wrong = kCodes[engine.rng(sim::Stream::Fault).below(4)];
    code = wrong;
  }
  std::uint64_t epoch = epoch_;
  engine.after(delay, lifetime_.guard([this, epoch, code, with_word, word] {
    // A reset in the meantime changes epoch_, so the host gets no reply from a transaction the
    // reset wiped out.
    if (epoch != epoch_ || !answers()) return;
    if (with_word) host_.set_mailbox(7, word);
    host_.ring_host(code);
  }));
}

// Expects data with its halves already back in order and command_.length bytes long, which the
// fixed indexes below rely on. extra delays only the answer; the stores change at once.
void Dsp::execute_write(const std::vector<std::uint8_t>& data, sim::Nanos& extra) {
  const std::uint8_t op = header_ & 0xFF;
  const std::uint8_t cls = (header_ >> 8) & 0xFF;
  const std::uint8_t param = (header_ >> 16) & 0xFF;
  if (op == 0xA1) {
    // The EEPROM has 16 address bits; a write runs on past its end from address 0.
    std::uint32_t address = (header_ >> 16) & 0xFFFF;
    std::uint32_t first_page = address / 64;
    std::size_t done = 0;
    while (done < data.size()) {
      // Splits at the end of the EEPROM: 100 bytes starting 40 before the end go as 40 there and
      // 60 at address 0. The mask needs kEepromSize to be a power of two.
      std::uint32_t a = (address + done) & (kEepromSize - 1);
      std::size_t n = std::min<std::size_t>(data.size() - done, kEepromSize - a);
      eeprom_.write(a, data.data() + done, n);
      done += n;
    }
    // The cost follows the pages touched, not the bytes: 8 bytes at address 60 reach pages 0 and 1
    // and take two page writes, 4 ms. An empty write counts as one page.
    std::uint32_t last_page = (address + std::max<std::size_t>(data.size(), 1) - 1) / 64;
    extra = (last_page - first_page + 1) * kEepromPageWrite;
    return;
  }
  if (op == 0xA4) {
    // A page write replaces the page's bytes: the K806 erases behind the host's back.
    std::uint32_t address = (header_ >> 8) & (kK806FlashSize - 1);
    std::uint32_t page = address & ~0xFFu;
    for (std::size_t i = 0; i < data.size(); ++i) {
      // The offset wraps inside the page: a write at 0x1F0 fills up to 0x1FF and goes on at 0x100,
      // so 256 bytes cover the whole page from any start.
      flash_->data()[page + ((address + i) & 0xFF)] = data[i];
    }
    flash_->commit(page, 256);
    extra = kFlashPageWrite;
    return;
  }
  LineStore& line = lines_[(header_ >> 16) & 7];
  if (kind_ == DspKind::K806) {
    switch (op) {
      case 0x09:
        store(values_[param], data);
        return;
      case 0x0B:
        store(channel_values_[param], data);
        return;
      case 0x0C:
        store(block_0c_, data);
        return;
      case 0x0D:
        ++commands_0d_;
        return;
      case 0x10:
        set_k806_serial(static_cast<std::uint16_t>(data[0] | (data[1] << 8)));
        return;
      default:
        return;
    }
  }
  if (cls == 4 && op == 0x01) {
    std::uint32_t rate =
        data[0] | (data[1] << 8) | (data[2] << 16) | (std::uint32_t{data[3]} << 24);
    // An unsupported rate leaves the converters as they are.
    if (std::find(std::begin(kRates), std::end(kRates), rate) != std::end(kRates) &&
        rate != rate_) {
      rate_ = rate;
      host_.sample_rate_changed(unit_);
    }
    return;
  }
  if (cls == 3) {
    switch (op) {
      case 0x07:
        store(line.setting, data);
        return;
      case 0x08:
        store(line.coefficients, data);
        return;
      case 0x0C:
        store(line.line_attenuation, data);
        return;
      default:
        return;
    }
  }
  if (cls == 0 && op == 0x03) store(line.attenuation, data);
}

// out starts as command_.length zero bytes, so fields not filled in read as 0. Stored arrays are
// returned whole, so their sizes must equal the lengths in decode.
std::vector<std::uint8_t> Dsp::execute_read(sim::Nanos& extra) {
  const std::uint8_t op = header_ & 0xFF;
  const std::uint8_t cls = (header_ >> 8) & 0xFF;
  const std::uint8_t param = (header_ >> 16) & 0xFF;
  std::vector<std::uint8_t> out(command_.length, 0);
  if (op == 0xA0) {
    std::uint32_t address = (header_ >> 16) & 0xFFFF;
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = eeprom_.bytes()[(address + i) & (kEepromSize - 1)];
    }
    return out;
  }
  if (op == 0xA2) {
    put32(out, 0, kFirmwareAddress);
    return out;
  }
  if (op == 0xA3) {
    std::uint32_t address = (header_ >> 8) & (kK806FlashSize - 1);
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = flash_->bytes()[(address + i) & (kK806FlashSize - 1)];
    }
    extra = kFlashBlockRead;
    return out;
  }
  if (cls == 4 && op == 0x03) {
    std::uint16_t model = kind_ == DspKind::Carrier ? 718 : kind_ == DspKind::K742 ? 742 : 806;
    put16(out, 0, model);
    put16(out, 2, version_);
    put16(out, 4, kind_ == DspKind::K806 ? 0 : 8);
    put16(out, 6, state_ == DspState::Running ? 1 : 2);
    return out;
  }
  if (kind_ == DspKind::K806) {
    switch (op) {
      case 0x0A:
        return bytes_of(values_[param]);
      case 0x0E:
        return bytes_of(block_0c_);
      case 0x0F:
        put16(out, 0, static_cast<std::uint16_t>(commands_0d_));
        put16(out, 2, serial_);
        put16(out, 4, version_);
        return out;
      case 0x11:
        put16(out, 0, serial_);
        return out;
      default:
        return out;
    }
  }
  if (cls == 4 && op == 0x02) {
    put32(out, 0, rate_);
    return out;
  }
  LineStore& line = lines_[param & 7];
  if (cls == 3) {
    switch (op) {
      case 0x01: {
        LineConditions now = host_.line_conditions(line_index(), host_.engine().now());
        put16(out, 0, now.state0);
        put16(out, 2, now.state1);
        put16(out, 4, static_cast<std::uint16_t>(static_cast<std::int16_t>(now.state2)));
        put16(out, 6, now.level);
        // 31 digits from byte 12 on reach byte 42 of the 44, so byte 43 stays 0 and ends the text.
        std::size_t digits = std::min<std::size_t>(now.digits.size(), 31);
        put16(out, 8, static_cast<std::uint16_t>(digits));
        std::memcpy(out.data() + 12, now.digits.data(), digits);
        return out;
      }
      case 0x06:
        return bytes_of(line.setting);
      case 0x0B:
        return bytes_of(line.line_attenuation);
      case 0x0D:
        return bytes_of(line.coefficients);
      default:
        return out;
    }
  }
  if (cls == 0 && op == 0x04) return bytes_of(line.attenuation);
  if (cls == 0 && op == 0x05) {
    for (int k = 0; k < 8; ++k) {
      put16(out, 2 * k, host_.line_conditions(unit_ * 8 + k, host_.engine().now()).level);
    }
    return out;
  }
  return out;
}

}  // namespace board::detail
