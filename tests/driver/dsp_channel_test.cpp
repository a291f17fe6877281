// The DSP command channel on a started board: word packing, the step codes a transaction
// hands over, the exchange of halves, and the bounded waits (silent DSP, board gone).
#include "driver_fixture.h"

#include "control.h"

#include "k718_ioctl.h"

#include <algorithm>

namespace k718test {
namespace {

struct PackCase {
  std::vector<std::uint8_t> bytes;
  ULONG word;
  ULONG taken;
};

TEST(PackWord, ShortGroupsSitInTheHighOrderEnd) {
  const PackCase cases[] = {
      {{}, 0, 0},
      {{0xAB}, 0xAB000000, 1},
      {{0xAB, 0xCD}, 0xCDAB0000, 2},
      {{0x01, 0x02, 0x03}, 0x03020100, 3},
      {{0x01, 0x02, 0x03, 0x04}, 0x04030201, 4},
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 0x04030201, 4},
  };
  for (const PackCase& c : cases) {
    ULONG word = 0x5A5A5A5A;
    EXPECT_EQ(pack_word(c.bytes.data(), ULONG(c.bytes.size()), &word), c.taken);
    EXPECT_EQ(word, c.word) << c.bytes.size() << " bytes";
  }
}

class DspChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { start_boards_and_take_extension(dm_, &ext_); }
  void TearDown() override { EXPECT_EQ(dm_.finish(), "") << dm_.m().seed_note(); }

  // The (offset, value) pairs written to mailbox 7 and the doorbell to the board.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> channel_writes() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> w;
    for (const machine::Access& a : dm_.m().trace()) {
      if (a.write && a.window == WINDOW_BRIDGE && (a.offset == MBOX7 || a.offset == P2LDBELL)) {
        w.emplace_back(a.offset, a.value);
      }
    }
    return w;
  }
  void trace_from_here() {
    dm_.m().clear_trace();
    dm_.m().set_trace(true);
  }

  static DSP_COMMAND command(UCHAR opcode, UCHAR cls, UCHAR parameter = 0) {
    DSP_COMMAND c;
    c.opcode = opcode;
    c.cmd_class = cls;
    c.parameter = parameter;
    c.spare = 0;
    return c;
  }

  DriverMachine dm_{machine_spec({board_spec()})};
  PDEVICE_EXTENSION ext_ = nullptr;
};

TEST_F(DspChannelTest, SampleRateRoundTripThroughTheBoard) {
  NTSTATUS write_status = -1, read_status = -1;
  std::uint32_t back = 0;
  ASSERT_TRUE(dm_.kernel_call([&] {
                   std::uint32_t rate = 96000;
                   write_status = dsp_write(ext_, 0, FALSE, command(0x01, 4),
                                            reinterpret_cast<PUCHAR>(&rate), 4);
                   read_status = dsp_read(ext_, 0, FALSE, command(0x02, 4),
                                          reinterpret_cast<PUCHAR>(&back), 4);
                 })
                  .finished());
  EXPECT_EQ(write_status, STATUS_SUCCESS);
  EXPECT_EQ(read_status, STATUS_SUCCESS);
  EXPECT_EQ(dm_.harness().sample_rate(0), 96000u);
  EXPECT_EQ(back, 96000u);
}

TEST_F(DspChannelTest, ShortReadKeepsTheHighOrderBytesOfTheWord) {
  std::uint8_t two[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  NTSTATUS status = -1;
  ASSERT_TRUE(dm_.kernel_call([&] {
                   std::uint32_t rate = 96000;  // 0x00017700
                   dsp_write(ext_, 0, FALSE, command(0x01, 4), reinterpret_cast<PUCHAR>(&rate), 4);
                   status = dsp_read(ext_, 0, FALSE, command(0x02, 4), two, 2);
                 })
                  .finished());
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(two[0], 0x01);
  EXPECT_EQ(two[1], 0x00);
  EXPECT_EQ(two[2], 0xEE);  // nothing beyond the length asked for
}

TEST_F(DspChannelTest, WriteStepCodesForEmptyAndOddLengths) {
  struct Case {
    ULONG length;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
  };
  const std::uint32_t header = 0x07 | (3 << 8) | (2 << 16);
  const Case cases[] = {
      {0, {{MBOX7, header}, {P2LDBELL, 1}, {MBOX7, 0}, {P2LDBELL, 4}}},
      {5,
       {{MBOX7, header},
        {P2LDBELL, 1},
        {MBOX7, 0x04030201},
        {P2LDBELL, 2},
        {MBOX7, 0x05000000},
        {P2LDBELL, 4}}},
  };
  for (const Case& c : cases) {
    trace_from_here();
    ASSERT_TRUE(dm_.kernel_call([&] {
                     UCHAR data[5] = {1, 2, 3, 4, 5};
                     dsp_write(ext_, 0, FALSE, command(0x07, 3, 2), data, c.length);
                   })
                    .finished());
    EXPECT_EQ(channel_writes(), c.expected) << c.length << " bytes";
  }
}

TEST_F(DspChannelTest, ExchangeSwapsHalvesOfCompleteWordsInTheSource) {
  std::vector<std::uint8_t> block(44), two = {0x11, 0x22};
  for (int k = 0; k < 44; k++) block[k] = std::uint8_t(k);
  ASSERT_TRUE(dm_.kernel_call([&] {
                   dsp_write(ext_, 0, TRUE, command(0x07, 3, 0), block.data(), 44);
                   dsp_write(ext_, 0, TRUE, command(0x07, 3, 0), two.data(), 2);
                 })
                  .finished());
  for (int w = 0; w < 11; w++) {
    EXPECT_EQ(block[4 * w], 4 * w + 2);
    EXPECT_EQ(block[4 * w + 1], 4 * w + 3);
    EXPECT_EQ(block[4 * w + 2], 4 * w);
    EXPECT_EQ(block[4 * w + 3], 4 * w + 1);
  }
  EXPECT_EQ(two, (std::vector<std::uint8_t>{0x11, 0x22}));
}

TEST_F(DspChannelTest, ReadOfNoBytesFailsAfterTheThirdStep) {
  trace_from_here();
  NTSTATUS status = 0;
  ASSERT_TRUE(dm_.kernel_call([&] {
                   UCHAR none[4];
                   status = dsp_read(ext_, 0, FALSE, command(0x02, 4), none, 0);
                 })
                  .finished());
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
  std::vector<std::uint32_t> steps;
  for (auto& w : channel_writes()) {
    if (w.first == P2LDBELL) steps.push_back(w.second);
  }
  EXPECT_EQ(steps, (std::vector<std::uint32_t>{5, 0x40, 8}));
}

TEST_F(DspChannelTest, SilentDspEndsAtTheNineSecondTimeOutAndReleasesTheChannel) {
  dm_.harness().faults().dsp[0].silent = true;
  NTSTATUS first = 0, second = -1;
  sim::Nanos elapsed = 0;
  ASSERT_TRUE(
      dm_.kernel_call([&] {
           std::uint32_t value = 0;
           sim::Nanos t0 = dm_.now();
           first = dsp_read(ext_, 0, FALSE, command(0x02, 4), reinterpret_cast<PUCHAR>(&value), 4);
           elapsed = dm_.now() - t0;
           dm_.harness().faults().dsp[0].silent = false;
           second = dsp_read(ext_, 0, FALSE, command(0x02, 4), reinterpret_cast<PUCHAR>(&value), 4);
         })
          .finished());
  EXPECT_EQ(first, STATUS_UNSUCCESSFUL);
  EXPECT_GE(elapsed, 9 * kSecond);
  EXPECT_LT(elapsed, 9 * kSecond + 100 * kMillisecond);
  EXPECT_EQ(second, STATUS_SUCCESS);  // the mutex was released, the channel starts afresh
}

TEST_F(DspChannelTest, BoardThatIsGoneFailsAtOnce) {
  dm_.harness().set_gone(true);
  NTSTATUS status = 0;
  sim::Nanos elapsed = 0;
  ASSERT_TRUE(dm_.kernel_call([&] {
                   std::uint32_t value = 0;
                   sim::Nanos t0 = dm_.now();
                   status = dsp_read(ext_, 0, FALSE, command(0x02, 4),
                                     reinterpret_cast<PUCHAR>(&value), 4);
                   elapsed = dm_.now() - t0;
                 })
                  .finished());
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
  EXPECT_LT(elapsed, kMillisecond);
  dm_.harness().set_gone(false);
}

// A DSP may end its data early (the last-word answer before every byte asked for has come); the
// read then succeeds with what came. Every reply built from such a read must hold the bytes the
// DSP sent and zeros, never what the kernel stack held before. Here every data word the DSP
// announces as one of more is taken as its last (after the first word of each read), and the
// stack is filled with a pattern before each request.
class EarlyEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_boards_and_take_extension(dm_, &ext_);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(ext_->board_was_reset) << "the line state and levels come from the DSP";
    dm_.harness().set_access_observer([this](const board::RegisterAccess& a) {
      // The DPC has taken the answer into doorbell_value and now clears the doorbell.
      if (cut_ && a.space == board::RegisterAccess::Bar0 && a.write && a.offset == L2PDBELL &&
          a.value == ANSWER_MORE) {
        ext_->doorbell_value = ANSWER_LAST;
        cuts_++;
      }
    });
  }
  void TearDown() override {
    dm_.harness().set_access_observer({});
    EXPECT_EQ(dm_.finish(), "") << dm_.m().seed_note();
  }

  static machine::BoardSpec running_board() {
    machine::BoardSpec spec = board_spec();
    spec.board.boots_at_power_on = true;  // bring-up finds it running: no state frames
    return spec;
  }

  DriverMachine dm_{machine_spec({running_board()})};
  PDEVICE_EXTENSION ext_ = nullptr;
  bool cut_ = false;
  int cuts_ = 0;
};

// Leaves a pattern in the stack below the caller's frame, where the driver's locals will lie.
__attribute__((noinline)) void dirty_stack() {
  volatile UCHAR area[16384];
  for (std::size_t k = 0; k < sizeof(area); k++) area[k] = 0x5A;
}

TEST_F(EarlyEndTest, RepliesHoldOnlyWhatTheDspSent) {
  const int line = 6;
  board::LineConditions conditions;
  conditions.state0 = 1;
  conditions.state1 = 2;
  conditions.level = 0x1234;
  conditions.digits = "4711";
  dm_.harness().script_line(line, dm_.now(), conditions);

  struct Case {
    const char* what;
    ULONG code;
    bool on_unit;                     // configuration channel of unit 0, else line `line`
    std::vector<std::uint8_t> input;  // the request's first bytes
    ULONG input_length, output_length;
    std::vector<std::uint8_t> head;  // the reply's first bytes, from the word that came
    std::size_t from, to;            // reply bytes the DSP never sent
  };
  const Case cases[] = {
      {"line setting", IOCTL_TALVEKA_GET_PHONE_LINE_SETTING, false, {}, 0, 44, {}, 4, 44},
      // words 0 and 1 came; word 4 (the digit count) and the digit string did not
      {"line state", IOCTL_TALVEKA_GET_PHONE_LINE_STATE, false, {}, 0, 46, {1, 0, 2, 0}, 12, 46},
      // the level of line 6 is word 6 of the level table
      {"io state level", IOCTL_TALVEKA_IO_GET_STATE, false, {}, 0, 10, {}, 8, 10},
      // bytes 0 and 1 echo the request; the third coefficient was not sent
      {"coefficients", IOCTL_TALVEKA_GET_LINE_COEFFICIENTS, true, {line, 0}, 8, 8, {line, 0}, 6, 8},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> buffer(64, 0);
    std::copy(c.input.begin(), c.input.end(), buffer.begin());
    NTSTATUS status = -1;
    ULONG returned = 0;
    cuts_ = 0;
    ASSERT_TRUE(dm_.kernel_call([&] {
                     PVOID channel = c.on_unit ? static_cast<PVOID>(&ext_->unit_records[0])
                                               : static_cast<PVOID>(&ext_->line_records[line]);
                     dirty_stack();
                     cut_ = true;
                     status = route_control_code(ext_, c.code, buffer.data(), c.input_length,
                                                 c.output_length, channel, &returned);
                     cut_ = false;
                   })
                    .finished());
    ASSERT_EQ(status, STATUS_SUCCESS) << c.what;
    EXPECT_EQ(cuts_, 1) << c.what << ": one read, ended after its first word";
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + c.head.size()), c.head)
        << c.what;
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + c.from, buffer.begin() + c.to),
              std::vector<std::uint8_t>(c.to - c.from, 0))
        << c.what << ": reply bytes " << c.from << " to " << c.to - 1;
  }
  const UCHAR* block = ext_->line_records[line].state_block;
  EXPECT_EQ(std::vector<std::uint8_t>(block + 4, block + STATE_BLOCK_SIZE),
            std::vector<std::uint8_t>(STATE_BLOCK_SIZE - 4, 0))
      << "the line record keeps no stack bytes";

  // A calibration measurement takes word 3 of the line state block, which never came: the
  // measured level is 0, not an average of stack bytes.
  calibration_table[line].level_low = 99;
  cuts_ = 0;
  NTSTATUS status = -1;
  ASSERT_TRUE(dm_.kernel_call([&] {
                   CALIBRATION_REQUEST request{line, K718_CALIBRATE_LOW};
                   dirty_stack();
                   cut_ = true;
                   status = calibrate_line(ext_, reinterpret_cast<PUCHAR>(&request),
                                           &ext_->unit_records[0]);
                   cut_ = false;
                 })
                  .finished());
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(cuts_, 16);
  EXPECT_EQ(calibration_table[line].level_low, 0);
}

}  // namespace
}  // namespace k718test
