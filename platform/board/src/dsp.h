// The firmware of one DSP unit: its side of the mailbox channel, its commands, its boot EEPROM.
//
// A transaction is a header word and data words, one per doorbell. The DSP takes the step code
// from the doorbell to the board, reads or fills mailbox 7 and answers with the doorbell to the
// host a few microseconds later. Commands whose data the host exchanges in 16-bit halves hold
// 16-bit items; the DSP keeps their data as the host's buffer has it (it undoes the exchange on
// receipt and applies it on sending), so stored flash pages equal the host's image.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "board/harness.h"
#include "engine/engine.h"
#include "lifetime.h"
#include "nv_store.h"

namespace board::detail {

enum class DspKind { Carrier, K742, K806 };

// What a DSP reaches of the board around it.
class DspHost {
 public:
  virtual ~DspHost() = default;
  virtual sim::Engine& engine() = 0;
  virtual std::uint32_t mailbox(int index) = 0;
  virtual void set_mailbox(int index, std::uint32_t value) = 0;
  virtual void ring_host(std::uint32_t bits) = 0;  // doorbell to the host
  virtual void dsp_booted(int unit) = 0;
  virtual void dsp_state_changed(int unit) = 0;
  virtual void sample_rate_changed(int unit) = 0;
  virtual LineConditions line_conditions(int line, sim::Nanos at) = 0;
};

// Step codes from the host and answer codes to it.
enum Step : std::uint32_t {
  kStepWriteHeader = 1,
  kStepMoreData = 2,
  kStepLastData = 4,
  kStepReadHeader = 5,
  kStepNext = 8,
  kStepStartSending = 0x40,
};
enum Answer : std::uint32_t {
  kAnswerDataReady = 1,
  kAnswerWordMore = 2,
  kAnswerLastWord = 4,
  kAnswerAccepted = 8,
  kAnswerRejected = 0x80,  // a command this firmware does not know
};

class Dsp {
 public:
  static constexpr sim::Nanos kAnswerDelay = 2'000;   // per word
  static constexpr sim::Nanos kAnswerJitter = 1'000;  // added uniformly
  static constexpr sim::Nanos kBootTime = 100'000'000;
  static constexpr sim::Nanos kEepromPageWrite = 2'000'000;  // per 64-byte EEPROM page
  static constexpr sim::Nanos kFlashPageWrite = 3'000'000;
  static constexpr sim::Nanos kFlashBlockRead = 1'000'000;
  static constexpr std::uint32_t kDefaultRate = 8000;

  Dsp(DspHost& host, int unit, DspKind kind, NvImage& eeprom, Faults::Dsp& fault);

  // The K806's own flash and serial number.
  void attach_k806(NvImage* flash, std::filesystem::path serial_file, std::uint16_t serial);

  void power_on(bool held);
  void power_off();
  void hold(bool held);  // the reset input
  // A step code taken from the doorbell to the board.
  void take_doorbell(std::uint32_t code);

  DspState state() const { return state_; }
  std::uint16_t version() const { return version_; }
  DspKind kind() const { return kind_; }
  std::uint32_t sample_rate() const { return rate_; }
  bool answers() const { return state_ == DspState::Running || state_ == DspState::BootloaderOnly; }
  std::uint64_t transactions() const { return transactions_; }
  std::uint64_t protocol_errors() const { return protocol_errors_; }
  std::uint32_t last_command() const { return last_header_; }
  const std::vector<std::uint8_t>& last_data() const { return last_data_; }
  std::uint16_t k806_serial() const { return serial_; }
  void set_k806_serial(std::uint16_t serial);
  std::uint64_t commands_0d() const { return commands_0d_; }

 private:
  struct Command {
    bool known = false;
    bool read = false;
    bool halves = false;       // data travels as 16-bit items (the host exchanges halves)
    std::uint32_t length = 0;  // data bytes
  };
  struct LineStore {
    std::array<std::uint8_t, 44> setting{};
    std::array<std::uint8_t, 8> coefficients{};
    std::array<std::uint8_t, 4> line_attenuation{};
    std::array<std::uint8_t, 4> attenuation{};
  };

  Command decode(std::uint32_t header, bool read) const;
  void execute_write(const std::vector<std::uint8_t>& data, sim::Nanos& extra);
  std::vector<std::uint8_t> execute_read(sim::Nanos& extra);
  void answer(std::uint32_t code, bool with_word, std::uint32_t word, sim::Nanos extra = 0);
  void boot_done();
  void reset_lines();
  void k806_eeprom_length();
  int line_index() const;

  DspHost& host_;
  const int unit_;
  const DspKind kind_;
  NvImage& eeprom_;
  Faults::Dsp& fault_;
  NvImage* flash_ = nullptr;
  std::filesystem::path serial_file_;

  DspState state_ = DspState::Off;
  std::uint16_t version_ = 0;
  std::uint64_t epoch_ = 0;  // answers scheduled before a reset are dropped

  enum class Mode { Idle, Writing, ReadHeader, Sending } mode_ = Mode::Idle;
  std::uint32_t header_ = 0;
  Command command_;
  std::vector<std::uint32_t> words_;
  std::vector<std::uint8_t> response_;
  std::size_t sent_ = 0;
  std::uint32_t high_address_ = 0;  // K806 EEPROM address bits 16..23 of the last write

  std::uint32_t rate_ = kDefaultRate;
  std::array<LineStore, 8> lines_{};
  std::array<std::array<std::uint8_t, 4>, 256> values_{};
  std::array<std::array<std::uint8_t, 4>, 256> channel_values_{};
  std::array<std::uint8_t, 36> block_0c_{};
  std::uint16_t serial_ = 0xFFFF;
  std::uint64_t commands_0d_ = 0;

  std::uint64_t transactions_ = 0;
  std::uint64_t protocol_errors_ = 0;
  std::uint32_t last_header_ = 0;
  std::vector<std::uint8_t> last_data_;
  Lifetime lifetime_;  // last: events die before the rest of the state
};

// Word packing as it crosses the mailbox: a short last group sits in the high-order end.
std::vector<std::uint32_t> pack_words(const std::vector<std::uint8_t>& bytes);
// Inverse for 'length' bytes; false when the word count does not fit the length.
bool unpack_words(const std::vector<std::uint32_t>& words, std::uint32_t length,
                  std::vector<std::uint8_t>& bytes);
void exchange_halves(std::vector<std::uint8_t>& bytes);

}  // namespace board::detail
