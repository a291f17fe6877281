// The DSP command channel on a started board: word packing, the step codes a transaction
// hands over, the exchange of halves, and the bounded waits (silent DSP, board gone).
#include "driver_fixture.h"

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
  void SetUp() override {
    ASSERT_TRUE(dm_.installed().ok()) << dm_.installed().report;
    machine::Result r = dm_.m().start_boards();
    ASSERT_TRUE(r.ok()) << r.report;
    ext_ = dm_.ext();
    ASSERT_NE(ext_, nullptr);
  }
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

}  // namespace
}  // namespace k718test
