// Channels: the open and close rules of the four kinds of handle, the configuration channels'
// capture thread, and the thread's cutting of the capture stream into line rings and line
// states.
#include "driver_fixture.h"

#include <cstddef>

#include "k718_ioctl.h"

namespace k718test {
namespace {

// ---- open and close rules -----------------------------------------------------------------

enum class Op { Open, Close };
struct Step {
  Op op;
  std::u16string name;  // file part (Open); u"" = raw handle
  int slot;             // handle slot this step opens into or closes
  bool ok;              // expected outcome of an open
};

class OpenRulesTest : public ::testing::TestWithParam<board::Mezzanine> {};

void run_steps(DriverMachine& dm, const std::vector<Step>& steps,
               std::function<void(std::size_t)> after_step = {}) {
  machine::Result r = dm.app([&] {
    std::vector<Opened> slots(8);
    for (std::size_t i = 0; i < steps.size(); i++) {
      const Step& s = steps[i];
      if (s.op == Op::Open) {
        Opened o = open_board(0, s.name);
        EXPECT_EQ(o.ok(), s.ok) << "step " << i;
        if (o.ok()) slots[s.slot] = o;
      } else {
        close_board(slots[s.slot]);
      }
      if (after_step) after_step(i);
    }
    for (Opened& o : slots) close_board(o);
  });
  ASSERT_TRUE(r.finished()) << r.report;
}

TEST(OpenRules, OneUnitBoard) {
  DriverMachine dm(machine_spec({board_spec(board::Mezzanine::None)}));
  ASSERT_TRUE(dm.m().start_boards().ok());
  PDEVICE_EXTENSION ext = dm.ext();
  const std::vector<Step> steps = {
      {Op::Open, u"talveka_cfg", 0, true},          // 0: case does not matter; capture starts
      {Op::Open, u"TALVEKA_CFG", 1, false},         // 1: one unit: no second channel
      {Op::Open, u"", 1, false},                    // 2: raw excluded by the capture thread
      {Op::Open, line_in(3), 2, true},              // 3
      {Op::Open, line_in(3), 3, false},             // 4: no line 11 on this board
      {Op::Open, u"PHONE_LINE8_IN_DEV", 3, false},  // 5
      {Op::Open, line_out(0), 4, true},             // 6
      {Op::Open, line_out(0), 5, true},             // 7: output channels bind nothing
      {Op::Open, u"NO_SUCH_CHANNEL", 6, false},     // 8
      {Op::Close, u"", 0, true},                    // 9: last config close ends the capture
      {Op::Close, u"", 2, true},                    // 10
      {Op::Close, u"", 4, true},                    // 11
      {Op::Close, u"", 5, true},                    // 12
      {Op::Open, u"", 6, true},                     // 13: no thread now: the raw open succeeds
      {Op::Open, line_in(1), 7, false},             // 14: named opens fail beside it
      {Op::Open, u"TALVEKA_CFG", 7, false},         // 15
      {Op::Close, u"", 6, true},                    // 16
      {Op::Open, u"TALVEKA_CFG", 0, true},          // 17: a new capture thread
  };
  PVOID first_thread = nullptr;
  run_steps(dm, steps, [&](std::size_t i) {
    if (i == 0) {
      first_thread = ext->capture_thread;
      EXPECT_NE(first_thread, nullptr);
      EXPECT_TRUE(ext->dma_running);
      EXPECT_TRUE(ext->capture_thread_running);
    }
    if (i == 3) {
      EXPECT_TRUE(ext->line_records[3].open);
    }
    if (i == 9) {
      EXPECT_EQ(ext->capture_thread, nullptr);
      EXPECT_FALSE(ext->dma_running);
      EXPECT_EQ(ext->capture_mode, CAPTURE_IDLE);
      EXPECT_TRUE(ext->line_records[3].open);  // line channels may stay open
    }
    if (i == 10) {
      EXPECT_FALSE(ext->line_records[3].open);
    }
    if (i == 17) {
      EXPECT_NE(ext->capture_thread, nullptr);
      EXPECT_TRUE(ext->dma_running);
    }
  });
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

TEST(OpenRules, TwoUnitBoardAlternatesConfigurationChannelsAndDoublesLines) {
  DriverMachine dm(machine_spec({board_spec(board::Mezzanine::K742)}));
  ASSERT_TRUE(dm.m().start_boards().ok());
  PDEVICE_EXTENSION ext = dm.ext();
  const std::vector<Step> steps = {
      {Op::Open, line_in(3), 0, true},       // 0: line 3
      {Op::Open, line_in(3), 1, true},       // 1: line 11
      {Op::Open, line_in(3), 2, false},      // 2
      {Op::Open, u"TALVEKA_CFG", 3, true},   // 3: unit 0, starts the capture
      {Op::Close, u"", 3, true},             // 4: no configuration channel left: capture ends
      {Op::Open, u"TALVEKA_CFG", 3, true},   // 5: goes to unit 1 and starts nothing
      {Op::Open, u"TALVEKA_CFG", 4, true},   // 6: unit 0 again, starts the capture
      {Op::Open, u"TALVEKA_CFG", 5, false},  // 7: both units taken
      {Op::Close, u"", 3, true},             // 8: unit 1 closed, unit 0 keeps the capture
      {Op::Close, u"", 4, true},             // 9
  };
  run_steps(dm, steps, [&](std::size_t i) {
    if (i == 1) {
      EXPECT_TRUE(ext->line_records[3].open);
      EXPECT_TRUE(ext->line_records[11].open);
    }
    if (i == 3) {
      EXPECT_NE(ext->capture_thread, nullptr);
    }
    if (i == 4) {
      EXPECT_EQ(ext->capture_thread, nullptr);
    }
    if (i == 5) {
      EXPECT_TRUE(ext->unit_records[1].open);
      EXPECT_FALSE(ext->unit_records[0].open);
      EXPECT_EQ(ext->capture_thread, nullptr);
      EXPECT_FALSE(ext->dma_running);
    }
    if (i == 6) {
      EXPECT_TRUE(ext->unit_records[0].open);
      EXPECT_NE(ext->capture_thread, nullptr);
    }
    if (i == 8) {
      EXPECT_NE(ext->capture_thread, nullptr);
    }
    if (i == 9) {
      EXPECT_EQ(ext->capture_thread, nullptr);
      EXPECT_FALSE(ext->dma_running);
    }
  });
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

// The updater's raw handle is exclusive of every channel of the board, not only of the capture
// thread: a line handle, an output channel or a configuration channel left open would send DSP
// transactions, whose unit select shares local register 0 with the EPCS pins.
TEST(OpenRules, TheRawHandleOpensOnlyWhileNoChannelOfTheBoardIsOpen) {
  struct Case {
    const char* left_open;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"line input after its configuration channel closed",
       {{Op::Open, u"TALVEKA_CFG", 0, true},
        {Op::Open, line_in(2), 1, true},
        {Op::Close, u"", 0, true},
        {Op::Open, u"", 2, false},
        {Op::Close, u"", 1, true},
        {Op::Open, u"", 2, true}}},
      {"line output",
       {{Op::Open, line_out(5), 0, true},
        {Op::Open, line_out(5), 1, true},
        {Op::Close, u"", 0, true},
        {Op::Open, u"", 2, false},
        {Op::Close, u"", 1, true},
        {Op::Open, u"", 2, true}}},
      {"configuration channel of unit 1 (no capture thread)",
       {{Op::Open, u"TALVEKA_CFG", 0, true},
        {Op::Close, u"", 0, true},
        {Op::Open, u"TALVEKA_CFG", 0, true},
        {Op::Open, u"", 1, false},
        {Op::Close, u"", 0, true},
        {Op::Open, u"", 1, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left_open);
    DriverMachine dm(machine_spec({board_spec(board::Mezzanine::K742)}));
    ASSERT_TRUE(dm.m().start_boards().ok());
    run_steps(dm, c.steps);
    EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
  }
}

TEST(OpenRules, BoardWithoutLinesOffersOnlyTheRawHandle) {
  DriverMachine dm(machine_spec({board_spec(board::Mezzanine::K806)}));
  ASSERT_TRUE(dm.m().start_boards().ok());
  run_steps(dm, {{Op::Open, u"TALVEKA_CFG", 0, false},
                 {Op::Open, line_in(0), 0, false},
                 {Op::Open, line_out(0), 0, false},
                 {Op::Open, u"", 0, true},
                 {Op::Open, u"", 1, false}});  // the raw handle is exclusive
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

TEST(OpenRules, FailedThreadStartStopsTheCaptureAgain) {
  for (sim::kernel::FaultSite site : {sim::kernel::FaultSite::PsCreateSystemThread,
                                      sim::kernel::FaultSite::ObReferenceObjectByHandle}) {
    DriverMachine dm(machine_spec({board_spec(board::Mezzanine::None)}));
    ASSERT_TRUE(dm.m().start_boards().ok());
    PDEVICE_EXTENSION ext = dm.ext();
    dm.kernel().faults().fail_nth(site, 1);
    run_steps(dm, {{Op::Open, u"TALVEKA_CFG", 0, false}});
    const char* name = sim::kernel::FaultPlan::name(site);
    EXPECT_FALSE(ext->dma_running) << name;
    EXPECT_EQ(ext->capture_mode, CAPTURE_IDLE) << name;
    EXPECT_FALSE(ext->capture_thread_running) << name;
    EXPECT_EQ(ext->capture_thread, nullptr) << name;
    dm.kernel().faults().clear_all();
    // The next open starts afresh; a raw open is still excluded while it captures.
    run_steps(dm, {{Op::Open, u"TALVEKA_CFG", 0, true}, {Op::Open, u"", 1, false}});
    EXPECT_EQ(dm.finish(), "") << name << " " << dm.m().seed_note();
  }
}

TEST(OpenRules, CaptureThreadWithoutItsWorkAreaEndsAndTheChannelsStayUsable) {
  DriverMachine dm(machine_spec({board_spec(board::Mezzanine::None)}));
  ASSERT_TRUE(dm.m().start_boards().ok());
  PDEVICE_EXTENSION ext = dm.ext();
  // The driver's first allocation after this point is the capture thread's work area.
  dm.kernel().faults().fail_nth(sim::kernel::FaultSite::ExAllocatePoolWithTag, 1, dm.m().driver());
  run_steps(dm, {{Op::Open, u"TALVEKA_CFG", 0, true}, {Op::Open, line_in(0), 1, true}},
            [&](std::size_t i) {
              if (i == 1) {
                EXPECT_TRUE(ext->dma_running);
                sim::Engine& e = dm.m().engine();
                e.sleep_until(e.now() + 50 * kMillisecond);  // the thread fails and ends
              }
            });
  EXPECT_EQ(dm.kernel().faults().injected(sim::kernel::FaultSite::ExAllocatePoolWithTag), 1u);
  dm.kernel().faults().clear_all();
  // The close of the configuration channel (in run_steps) found the thread already gone.
  EXPECT_EQ(ext->capture_thread, nullptr);
  EXPECT_FALSE(ext->dma_running);
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

// ---- the capture stream ---------------------------------------------------------------------

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dm_.m().start_boards().ok());
    ext_ = dm_.ext();
    ASSERT_NE(ext_, nullptr);
    ASSERT_EQ(ext_->unit_count, 2u);
  }
  void TearDown() override { EXPECT_EQ(dm_.finish(), "") << dm_.m().seed_note(); }

  // Parses the bytes as one piece of the stream (after whatever carry is in work_).
  ULONG parse(const std::vector<std::uint8_t>& bytes) {
    std::memcpy(work_.data() + carry_, bytes.data(), bytes.size());
    ULONG carry = 0;
    machine::Result r = dm_.kernel_call(
        [&] { carry = parse_capture_block(ext_, work_.data(), ULONG(carry_ + bytes.size())); });
    EXPECT_TRUE(r.finished()) << r.report;
    carry_ = carry;
    return carry;
  }
  std::vector<std::uint8_t> take_line(int line) {
    std::vector<std::uint8_t> out(0x20000);
    ULONG n = 0;
    dm_.kernel_call(
        [&] { n = ring_get(ext_->line_records[line].ring, out.data(), ULONG(out.size())); });
    out.resize(n);
    return out;
  }
  static std::vector<std::uint8_t> filler(std::size_t n) { return std::vector<std::uint8_t>(n, 0); }
  static std::vector<std::uint8_t> payload(const std::vector<std::uint8_t>& frame) {
    return {frame.begin() + FRAME_HEADER, frame.end()};
  }
  std::string digits(int line) {
    return reinterpret_cast<const char*>(ext_->line_records[line].state_block + 2 * STATE_WORDS);
  }

  DriverMachine dm_{machine_spec({board_spec(board::Mezzanine::K742)})};
  PDEVICE_EXTENSION ext_ = nullptr;
  std::vector<std::uint8_t> work_ = std::vector<std::uint8_t>(CAPTURE_WORK_SIZE + 4096);
  ULONG carry_ = 0;
};

TEST_F(StreamTest, AudioOfStartedLinesOnlyAndFramesSkippedWhole) {
  ext_->line_records[3].state = LINE_STARTED;
  ext_->line_records[12].state = LINE_STARTED;
  // A stopped line's frame whose payload looks like a frame of line 12: skipped whole, so the
  // lookalike is never seen. Then garbage, then frames of lines 3 and 12.
  std::vector<std::uint8_t> stopped = audio_frame(4, 0x10);
  stopped[FRAME_HEADER + 10] = FRAME_MARK;
  stopped[FRAME_HEADER + 11] = 12;
  std::vector<std::uint8_t> stream = stopped;
  append(stream, {0x01, 0x55, 0x42, 0x99});  // 0x55 followed by an unknown type: one byte on
  std::vector<std::uint8_t> f3 = audio_frame(3, 0x30), f12 = audio_frame(12, 0x60);
  append(stream, f3);
  append(stream, f12);
  append(stream, filler(300));
  EXPECT_EQ(parse(stream), ULONG(FRAME_SIZE));  // the last 256 bytes may still start a frame
  EXPECT_EQ(take_line(3), payload(f3));
  EXPECT_EQ(take_line(12), payload(f12));
  EXPECT_EQ(ULONG(ext_->line_records[3].byte_counter), ULONG(FRAME_PAYLOAD));
  EXPECT_TRUE(take_line(4).empty());
}

TEST_F(StreamTest, FrameStraddlingTwoPiecesIsParsedWithTheSecond) {
  ext_->line_records[5].state = LINE_STARTED;
  std::vector<std::uint8_t> f5 = audio_frame(5, 0x21);
  std::vector<std::uint8_t> first = filler(1100);
  std::copy(f5.begin(), f5.begin() + 100, first.begin() + 1000);
  ULONG carry = parse(first);
  EXPECT_GE(carry, 100u);
  EXPECT_TRUE(take_line(5).empty());
  std::vector<std::uint8_t> second(f5.begin() + 100, f5.end());
  append(second, filler(400));
  parse(second);
  EXPECT_EQ(take_line(5), payload(f5));
}

TEST_F(StreamTest, SingleLeftoverByteIsCarriedLikeAnyRemainder) {
  ext_->line_records[2].state = LINE_STARTED;
  std::vector<std::uint8_t> f2 = audio_frame(2, 0x44);
  // A frame of a stopped line is skipped whole and leaves exactly one byte after it: the
  // frame mark of line 2's frame, which continues in the next piece.
  std::vector<std::uint8_t> first = audio_frame(7, 0x00);
  first.push_back(f2[0]);
  EXPECT_EQ(parse(first), 1u);
  EXPECT_EQ(work_[0], FRAME_MARK);
  std::vector<std::uint8_t> second(f2.begin() + 1, f2.end());
  append(second, filler(300));
  parse(second);
  EXPECT_EQ(take_line(2), payload(f2));
}

TEST_F(StreamTest, StateFramesUpdateLinesUpToTheFirstBadSubRecord) {
  std::vector<SubRecord> subs(8);
  for (int k = 0; k < 8; k++) {
    subs[k].state0 = std::uint8_t(k + 1);
    subs[k].state1 = 7;
    subs[k].state2 = -3;
    subs[k].level = std::uint16_t(1000 + k);
  }
  subs[0].digit_count = 40;
  subs[0].codes.assign(32, 5);
  subs[1].digit_count = 3;
  subs[1].codes = {10, 11, 12, 0, 1};
  std::vector<std::uint8_t> stream = state_frame(FRAME_TYPE_STATE_HIGH, subs, 2);
  append(stream, filler(300));
  parse(stream);
  PLINE_RECORD lines = ext_->line_records;
  EXPECT_EQ(word_at(lines[8].state_block, 0), 1);
  EXPECT_EQ(word_at(lines[8].state_block, 1), 7);
  EXPECT_EQ(word_at(lines[8].state_block, 2), 0xFFFD);  // sign-extended
  EXPECT_EQ(ULONG(lines[8].level), 1000);
  EXPECT_EQ(digits(8), std::string(31, '5'));
  EXPECT_EQ(word_at(lines[9].state_block, 0), 2);
  EXPECT_EQ(digits(9), "0#A");
  EXPECT_EQ(lines[9].state_block[2 * STATE_WORDS + 4], 1);     // unpacked code after the NUL stays
  EXPECT_EQ(word_at(lines[10].state_block, 0), LINE_STOPPED);  // the bad third sub-record
  EXPECT_EQ(ULONG(lines[10].level), 0);
}

TEST_F(StreamTest, StateFramesOfABoardNotResetByUsAreSkippedWhole) {
  ext_->board_was_reset = FALSE;
  ext_->line_records[6].state = LINE_STARTED;
  std::vector<SubRecord> subs(8);
  subs[0].level = 77;
  std::vector<std::uint8_t> state = state_frame(FRAME_TYPE_STATE_LOW, subs);
  // A lookalike audio frame inside the state frame's unused tail must not be taken.
  std::vector<std::uint8_t> fake = audio_frame(6, 0x70);
  std::copy(fake.begin(), fake.begin() + 8, state.begin() + FRAME_SIZE - 28);
  std::vector<std::uint8_t> stream = state;
  append(stream, filler(600));
  parse(stream);
  EXPECT_EQ(ULONG(ext_->line_records[0].level), 0);
  EXPECT_TRUE(take_line(6).empty());
  ext_->board_was_reset = TRUE;
}

// The reply's digit string always ends, even over a state block whose 32 digit bytes are all
// set (as a DSP refresh could leave it): its last byte goes out as 0.
TEST_F(StreamTest, LineStateReplyAlwaysEndsItsDigitString) {
  ASSERT_TRUE(ext_->board_was_reset) << "the reply is built from the record alone";
  std::memset(ext_->line_records[5].state_block + 2 * STATE_WORDS, '7', DIGIT_STRING_SIZE);
  std::vector<std::uint8_t> reply(sizeof(LINE_STATE_RECORD), 0xEE);
  sim::kernel::Status status = -1;
  machine::Result r = dm_.app([&] {
    Opened line = open_board(0, line_in(5));
    ASSERT_TRUE(line.ok());
    std::uint32_t returned = 0;
    status = sim::kernel::Kernel::current()->user_device_io_control(
        line.handle, IOCTL_TALVEKA_GET_PHONE_LINE_STATE, nullptr, 0, reply.data(),
        std::uint32_t(reply.size()), &returned);
    close_board(line);
  });
  ASSERT_TRUE(r.finished()) << r.report;
  ASSERT_EQ(status, STATUS_SUCCESS);
  const std::size_t digits = offsetof(LINE_STATE_RECORD, digits);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[digits]), DIGIT_STRING_SIZE - 1),
            std::string(DIGIT_STRING_SIZE - 1, '7'));
  EXPECT_EQ(reply[digits + DIGIT_STRING_SIZE - 1], 0);
}

TEST(DigitMap, EveryCode) {
  const std::string expected = "?1234567890#ABCD";
  for (int code = 0; code < 16; code++) {
    EXPECT_EQ(digit_map(UCHAR(code)), expected[code]) << code;
  }
}

// ---- the capture thread on the board's stream -----------------------------------------------

TEST(CaptureThread, BlocksReachTheLinesPromptlyAndAnIdleThreadSleeps) {
  DriverMachine dm(machine_spec({board_spec(board::Mezzanine::None)}));
  ASSERT_TRUE(dm.m().start_boards().ok());
  PDEVICE_EXTENSION ext = dm.ext();
  board::Harness& h = dm.harness();

  // Two blocks of stream; a frame of line 1 straddles the boundary between them.
  std::vector<std::uint8_t> f1 = audio_frame(1, 0x11);
  std::vector<std::uint8_t> stream(DMA_BLOCK_SIZE - 128, 0);
  append(stream, f1);
  stream.resize(2 * DMA_BLOCK_SIZE, 0);
  h.feed_stream(stream);
  ext->line_records[1].state = LINE_STARTED;

  sim::kernel::Handle config = nullptr;
  machine::Process& app = dm.m().create_process("recorder");
  sim::Thread* opener = dm.m().spawn(app, "open", [&] {
    Opened o = open_board(0, u"TALVEKA_CFG");
    ASSERT_TRUE(o.ok());
    config = o.handle;
  });
  ASSERT_TRUE(dm.m().run_until_finished(opener).finished());

  machine::Result r =
      dm.m().run_until([&] { return h.stream_counters().dma_interrupts >= 2; }, 10 * kSecond);
  ASSERT_TRUE(r.finished()) << r.report;
  sim::Nanos second_block = dm.now();
  r = dm.m().run_until([&] { return ext->line_records[1].byte_counter >= FRAME_PAYLOAD; },
                       10 * kSecond);
  ASSERT_TRUE(r.finished()) << r.report;
  EXPECT_LT(dm.now() - second_block, kMillisecond);

  // With the DMA stalled nothing arrives: the thread must sleep, not poll.
  h.stall_dma(true);
  dm.m().run_for(50 * kMillisecond);
  std::uint64_t switches = dm.m().engine().switch_count();
  dm.m().run_for(kSecond);
  EXPECT_LT(dm.m().engine().switch_count() - switches, 20u);
  h.stall_dma(false);
  h.end_feed();

  sim::Thread* closer =
      dm.m().spawn(app, "close", [&] { sim::kernel::Kernel::current()->user_close(config); });
  ASSERT_TRUE(dm.m().run_until_finished(closer, 10 * kSecond).finished());
  EXPECT_EQ(ext->capture_thread, nullptr);
  EXPECT_EQ(ULONG(ext->line_records[1].state), LINE_STOPPED);
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

}  // namespace
}  // namespace k718test

namespace k718test {
namespace {

// A capture that power handling paused for a sleep (capture mode 0, its mode saved) belongs to
// channels all the same: closing them during the sleep ends it, and the wake-up restarts
// nothing.
TEST(ClosedWhileAsleep, PausedCapturesEndWithTheirChannels) {
  for (UCHAR mode : {UCHAR(CAPTURE_FOR_THREAD), UCHAR(CAPTURE_RAW)}) {
    DriverMachine dm(machine_spec({board_spec(board::Mezzanine::None)}));
    ASSERT_TRUE(dm.m().start_boards().ok());
    PDEVICE_EXTENSION ext = dm.ext();
    machine::Process& app = dm.m().create_process("recorder");
    Opened handle;
    sim::Thread* opener = dm.m().spawn(app, "open", [&] {
      handle = open_board(0, mode == CAPTURE_FOR_THREAD ? u"TALVEKA_CFG" : u"");
    });
    ASSERT_TRUE(dm.m().run_until_finished(opener).finished());
    ASSERT_TRUE(handle.ok());
    if (mode == CAPTURE_RAW) {
      ASSERT_TRUE(dm.kernel_call([&] {
                      EXPECT_EQ(start_capture(ext, CAPTURE_RAW), STATUS_SUCCESS);
                    }).finished());
    }
    dm.m().run_for(50 * kMillisecond);
    ASSERT_TRUE(ext->dma_running);

    machine::PowerResult slept = dm.m().sleep();
    ASSERT_TRUE(slept.ok()) << slept.report;
    EXPECT_FALSE(ext->dma_running);
    EXPECT_EQ(ext->saved_capture_mode, mode);

    sim::Thread* closer = dm.m().spawn(app, "close", [&] { close_board(handle); });
    ASSERT_TRUE(dm.m().run_until_finished(closer, 10 * kSecond).finished());
    EXPECT_EQ(ext->capture_thread, nullptr);
    EXPECT_EQ(ext->saved_capture_mode, CAPTURE_IDLE);

    machine::PowerResult woke = dm.m().wake();
    ASSERT_TRUE(woke.ok()) << woke.report;
    dm.m().run_for(50 * kMillisecond);
    EXPECT_FALSE(ext->dma_running) << int(mode);
    EXPECT_EQ(ext->capture_mode, CAPTURE_IDLE) << int(mode);
    EXPECT_EQ(dm.finish(), "") << int(mode) << " " << dm.m().seed_note();
  }
}

}  // namespace
}  // namespace k718test
