// The request frame, the memory window and the board information codes, through the handles an
// application opens.
#include "control_fixture.h"

namespace k718test {
namespace {

using board::Mezzanine;

// Tests on this fixture call boot() first and then run their requests inside app(), where
// open_device() without a name gives the raw handle. That handle is exclusive, so every test
// closes it before its body ends. Where a reply alone proves too little, the test also asks hw()
// or m() what the board, the bus or the kernel saw.
class Frame : public DriverTest {};

// ---- the checks made before the code is looked at ----------------------------------------------

TEST_F(Frame, HandleWithoutRecordNeedsTheRawHandle) {
  boot();
  app([&] {
    HANDLE out = open_device(line_out(0));
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    // Alone, an output channel is refused before anything else, even for a code that needs
    // no channel at all.
    Reply r = ioctl(out, IOCTL_MZRW_IS_MEZZANINE_INSTALLED, nullptr, 0, 4);
    EXPECT_EQ(status_of(r), K718_STATUS_UNSUCCESSFUL);
    // The reply buffer is filled with kFill before the request, so four untouched fill bytes show
    // that nothing was copied out, which the status alone would not tell.
    EXPECT_EQ(r.out, std::vector<std::uint8_t>(4, kFill)) << "a refused request hands nothing back";
    // The raw handle is exclusive of every channel of the board, output channels included, so
    // a handle without a record never finds one beside it.
    EXPECT_EQ(open_device(), INVALID_HANDLE_VALUE);
    CloseHandle(out);

    // The output channel must be closed before this open. With it still open the call would be
    // refused just like the one above.
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    // The raw handle has no record and passes: "any" codes work, line and configuration codes
    // see a handle of the wrong kind.
    r = ioctl(raw, IOCTL_MZRW_IS_MEZZANINE_INSTALLED, nullptr, 0, 4);
    EXPECT_TRUE(r.ok);
    // A plain boot() fits a mezzanine, so the answer is 1; BoardInformation gets 0 from the same
    // code after booting with Mezzanine::None.
    EXPECT_EQ(r.u32(0), 1u);
    // The output lengths 10, 2 and 4 are the ones these codes accept on the right channel, so the
    // three refusals come from the kind of handle and not from the length check.
    EXPECT_EQ(status_of(ioctl(raw, IOCTL_TALVEKA_IO_GET_STATE, nullptr, 0, 10)),
              K718_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(status_of(ioctl(raw, IOCTL_TALVEKA_GET_MAX_VOLTAGE, nullptr, 0, 2)),
              K718_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(
        status_of(ioctl(raw, IOCTL_TALVEKA_GET_PHONE_LINE_ATTENUATION_SETTING, nullptr, 0, 4)),
        K718_STATUS_NOT_SUPPORTED);
    CloseHandle(raw);
  });
}

// The exclusion is tried in both directions, first with the channels open and then with the raw
// handle open. Each side is closed before the other is tried, otherwise the later opens would be
// refused for the wrong reason.
TEST_F(Frame, RawHandleExcludesNamedOpensAndTheCaptureThread) {
  boot();
  app([&] {
    // While the channels' capture thread runs, no raw handle.
    std::vector<HANDLE> cfg = open_capturing_config();
    // With an empty list no capture would be running, and the refusal checked on the next line
    // would prove nothing.
    ASSERT_FALSE(cfg.empty());
    EXPECT_EQ(open_device(), INVALID_HANDLE_VALUE);
    for (HANDLE h : cfg) CloseHandle(h);

    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    // While the raw handle is open, nothing else opens: no channel, no second raw handle.
    for (const std::string& name : {std::string(kConfig), line_in(0), line_out(0), std::string()}) {
      EXPECT_EQ(open_device(name), INVALID_HANDLE_VALUE) << "'" << name << "'";
    }
    // Word 0 of this 24-byte state is 1 while a capture runs and 0 otherwise.
    EXPECT_EQ(ioctl(raw, IOCTL_MZRW_GET_INPUT_OUTPUT_STATE, nullptr, 0, 24).u32(0), 0u)
        << "no capture runs beside the raw handle";
    CloseHandle(raw);

    HANDLE line = open_device(line_in(0));
    EXPECT_NE(line, INVALID_HANDLE_VALUE) << "channels open again once the raw handle is closed";
    CloseHandle(line);
  });
}

TEST_F(Frame, EmptyBuffersAreRefusedExceptForTheCodesThatTakeNone) {
  // The K806 module has to be fitted because the table expects its command 0D to succeed. The
  // table sends that command once, which is why the count read after app() must be exactly 1.
  boot({.mezzanine = Mezzanine::K806});
  app([&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    struct Case {
      DWORD code;
      std::uint32_t status;
    } cases[] = {
        {IOCTL_TALVEKA_APPLAY_CALIBRATION, K718_STATUS_SUCCESS},
        {IOCTL_806_COMMAND_0D, K718_STATUS_SUCCESS},
        {IOCTL_TALVEKA_MEM_OPERATION, K718_STATUS_INVALID_PARAMETER},
        {IOCTL_MZRW_SET_E1_RAW_DATA, K718_STATUS_INVALID_PARAMETER},
        {IOCTL_MZRW_GET_FEATURES, K718_STATUS_INVALID_PARAMETER},
        // Pass the empty-buffer check, then are refused as codes that are not served.
        {IOCTL_TALVEKA_RESET_BOARD, K718_STATUS_INVALID_PARAMETER},
        {IOCTL_TALVEKA_STOP_WDT, K718_STATUS_INVALID_PARAMETER},
        {IOCTL_TALVEKA_RESET_WDT, K718_STATUS_INVALID_PARAMETER},
        {IOCTL_TALVEKA_PRESENT_WDT, K718_STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
      // Both lengths are zero here. IOCTL_TALVEKA_MEM_OPERATION and IOCTL_MZRW_SET_E1_RAW_DATA are
      // refused for that reason alone, since CodesWithoutEffectSucceedAndHandBackNothing sends
      // them with buffers and they succeed.
      Reply r = ioctl(raw, c.code, nullptr, 0, 0);
      EXPECT_EQ(status_of(r), c.status) << std::hex << c.code;
      EXPECT_EQ(r.returned, 0u);
    }
    CloseHandle(raw);
  });
  // The 806 command with no buffer still reached the module.
  EXPECT_EQ(hw().k806_commands_0d(), 1u);
}

TEST_F(Frame, NamedButUnservedAndUnknownCodesAreRefused) {
  boot();
  app([&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    // The last entry sets one of the two low bits of a control code, which hold the transfer
    // method. A driver that compared only the function number would serve it, so the whole 32-bit
    // code has to match.
    const DWORD refused[] = {
        IOCTL_TALVEKA_RESET_BOARD, IOCTL_TALVEKA_LOAD_PROGRAMM, IOCTL_TALVEKA_IO_SET_MODE,
        IOCTL_TALVEKA_IO_SET_PCM_LEFT_FREQ, IOCTL_TALVEKA_IO_SET_PCM_RIGHT_FREQ,
        IOCTL_TALVEKA_IO_GET_PCM_LEFT_FREQ, IOCTL_TALVEKA_IO_GET_PCM_RIGHT_FREQ,
        IOCTL_TALVEKA_SET_AS_LOG_CHANNEL, IOCTL_TALVEKA_RESET_PC, IOCTL_TALVEKA_TEST_REQUEST,
        IOCTL_TALVEKA_IO_ASET_PCM_LEFT_FREQ, IOCTL_TALVEKA_IO_ASET_PCM_RIGHT_FREQ,
        IOCTL_TALVEKA_START_WDT, IOCTL_TALVEKA_STOP_WDT, IOCTL_TALVEKA_RESET_WDT,
        IOCTL_TALVEKA_PRESENT_WDT, IOCTL_TALVEKA_IO_SET_BOARD_ID, IOCTL_TALVEKA_WDT_CONTROL,
        IOCTL_MZRW_GET_INTERNAL_INFO, IOCTL_MZRW_ENABLE_OUTPUT_DMA,
        IOCTL_MZRW_GET_INPUT_SRATE_AND_FORMAT, IOCTL_MZRW_GET_OUTPUT_PROP,
        IOCTL_MZRW_GET_OUTPUT_SND_LEVEL, IOCTL_MZRW_SET_E1_DATA_FROM_FILE,
        IOCTL_MZRW_SET_SERIAL_MODE, IOCTL_MZRW_SET_SOFTWARE_COMMAND, IOCTL_MZRW_RESET,
        IOCTL_MZRW_READ_CARD_INFO, IOCTL_MZRW_SET_RU_MASK, IOCTL_MZRW_IS_OUTPUT_STARTED,
        IOCTL_MZRW_GET_OUTPUT_SND_LEVEL_STEREO, IOCTL_MZRW_IS_EMULATOR, IOCTL_MZRW_RESET_MEZZANINE,
        IOCTL_GET_BUSY,
        // never named at all
        K718_CTL_CODE(0x941u, K718_ANY_ACCESS), K718_CTL_CODE(0x8FFu, K718_ANY_ACCESS),
        K718_CTL_CODE(0x902u, K718_ANY_ACCESS) | 0x1u,  // a served number with another method
    };
    // Sixty-four bytes in and sixty-four out get past the empty-buffer check, so a refusal is
    // caused by the code itself. The value 0x11 differs from kFill, so input copied back to the
    // caller would show up in the output comparison.
    std::vector<std::uint8_t> in(64, 0x11);
    for (DWORD code : refused) {
      Reply r = ioctl(raw, code, in, 64);
      EXPECT_EQ(status_of(r), K718_STATUS_INVALID_PARAMETER) << std::hex << code;
      EXPECT_EQ(r.out, std::vector<std::uint8_t>(64, kFill)) << std::hex << code;
    }
    CloseHandle(raw);
  });
}

TEST_F(Frame, CodesWithoutEffectSucceedAndHandBackNothing) {
  boot();
  app([&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    const DWORD codes[] = {
        IOCTL_TALVEKA_MEM_OPERATION,        IOCTL_TALVEKA_START_MEMORY,
        IOCTL_TALVEKA_SET_PHONE_LINE_STATE, IOCTL_TALVEKA_SET_POWER_INTERFACE,
        IOCTL_TALVEKA_APPLAY_CALIBRATION,   IOCTL_MZRW_SET_LINES_PROP,
        IOCTL_MZRW_SET_OUTPUT_PROP,         IOCTL_MZRW_SET_ADDIT_LINES_PROP,
        IOCTL_MZRW_SET_E1_RAW_DATA,
    };
    for (DWORD code : codes) {
      Reply r = ioctl(raw, code, u32_bytes(7), 8);
      EXPECT_TRUE(r.ok) << std::hex << code;
      // Eight output bytes are offered and four input bytes are sent, yet the count stays 0: these
      // codes neither echo the request nor report a length.
      EXPECT_EQ(r.returned, 0u) << std::hex << code;
    }
    CloseHandle(raw);
  });
}

// ---- memory window ------------------------------------------------------------------------------

TEST_F(Frame, MemoryWindowBoundsAndWidths) {
  boot();
  // An access passes when offset plus width stays inside the window, which is 16 bytes for the
  // local space and 512 for the bridge. Width 4 at 508 ends at 512 and passes, while at 509 it
  // ends at 513 and is refused. At 0xFFFFFFFE a 32-bit sum would wrap to 2 and look valid. The
  // input must be exactly 16 bytes, and the output must hold at least the width.
  struct Case {
    std::uint32_t space, width, offset;
    DWORD in_len, out_len;
    std::uint32_t status;
  } cases[] = {
      {K718_SPACE_LOCAL, 4, 12, 16, 4, K718_STATUS_SUCCESS},
      {K718_SPACE_LOCAL, 4, 13, 16, 4, K718_STATUS_INVALID_PARAMETER},
      {K718_SPACE_LOCAL, 1, 15, 16, 4, K718_STATUS_SUCCESS},
      {K718_SPACE_LOCAL, 1, 16, 16, 4, K718_STATUS_INVALID_PARAMETER},
      {K718_SPACE_BRIDGE, 4, 508, 16, 4, K718_STATUS_SUCCESS},
      {K718_SPACE_BRIDGE, 4, 509, 16, 4, K718_STATUS_INVALID_PARAMETER},
      {K718_SPACE_BRIDGE, 2, 510, 16, 2, K718_STATUS_SUCCESS},
      {K718_SPACE_BRIDGE, 4, 0xFFFFFFFE, 16, 4, K718_STATUS_INVALID_PARAMETER},  // would wrap
      {K718_SPACE_BRIDGE, 3, 0, 16, 4, K718_STATUS_INVALID_PARAMETER},
      {K718_SPACE_BRIDGE, 0, 0, 16, 4, K718_STATUS_INVALID_PARAMETER},
      {K718_SPACE_BRIDGE, 8, 0, 16, 8, K718_STATUS_INVALID_PARAMETER},
      {3, 4, 0, 16, 4, K718_STATUS_INVALID_PARAMETER},
      {K718_SPACE_BRIDGE, 4, 0, 15, 4, K718_STATUS_INVALID_PARAMETER},
      {K718_SPACE_BRIDGE, 4, 0, 17, 4, K718_STATUS_INVALID_PARAMETER},
      {K718_SPACE_BRIDGE, 4, 0, 16, 3, K718_STATUS_INVALID_PARAMETER},  // reply would not fit
      {K718_SPACE_CONFIG, 24, 0x10, 16, 24, K718_STATUS_SUCCESS},
      {K718_SPACE_CONFIG, 24, 0x10, 16, 23, K718_STATUS_INVALID_PARAMETER},
  };
  app([&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    for (const Case& c : cases) {
      std::vector<std::uint8_t> in = memory_request(c.space, c.width, c.offset);
      // memory_request() builds a full request; resizing cuts it to 15 bytes or pads it with a
      // zero to 17, so that the length is the only thing wrong with it.
      in.resize(c.in_len, 0);
      Reply r = ioctl(raw, IOCTL_MZRW_READ_MEMORY, in, c.out_len);
      SCOPED_TRACE(::testing::Message() << "space " << c.space << " width " << c.width << " offset "
                                        << c.offset << " in " << c.in_len << " out " << c.out_len);
      EXPECT_EQ(status_of(r), c.status);
      // The count on success is the width asked for, not the size of the output buffer; a refused
      // request reports 0.
      EXPECT_EQ(r.returned, c.status == K718_STATUS_SUCCESS ? c.width : 0u);
      EXPECT_TRUE(r.clean());
    }
    CloseHandle(raw);
  });
}

TEST_F(Frame, ReadsAreSingleAccessesOfTheGivenWidth) {
  boot();
  // Declared outside app() because the recorded accesses are examined after the body has ended.
  std::vector<board::RegisterAccess> seen;
  app([&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    hw().set_access_observer([&](const board::RegisterAccess& a) { seen.push_back(a); });
    Reply word = ioctl(raw, IOCTL_MZRW_READ_MEMORY, memory_request(0, 4, 0x7C), 16);
    Reply half = ioctl(raw, IOCTL_MZRW_READ_MEMORY, memory_request(0, 2, 0x7E), 16);
    Reply byte = ioctl(raw, IOCTL_MZRW_READ_MEMORY, memory_request(0, 1, 0x7F), 16);
    // Too short an output: refused before any register is touched.
    std::size_t before = seen.size();
    // Four bytes are asked for with room for two. Comparing the number of recorded accesses before
    // and after shows that the length is checked before the hardware is read, and not merely
    // before the copy.
    Reply refused = ioctl(raw, IOCTL_MZRW_READ_MEMORY, memory_request(0, 4, 0x7C), 2);
    std::size_t after = seen.size();
    // The observer is removed before the handle is closed, so accesses made by the close are not
    // recorded. It also holds a reference to the local vector and must not outlive it.
    hw().set_access_observer({});
    CloseHandle(raw);

    std::uint32_t mbox1 = hw().bridge_register(0x7C);
    ASSERT_TRUE(word.ok && half.ok && byte.ok);
    EXPECT_EQ(word.returned, 4u);
    EXPECT_EQ(word.u32(0), mbox1);
    EXPECT_EQ(half.returned, 2u);
    // The register is little-endian, so offset 0x7E holds bits 16 to 31 and offset 0x7F bits 24 to
    // 31. With an upper half of 0x4718 the byte read returns 0x47.
    EXPECT_EQ(half.u16(0), mbox1 >> 16);
    EXPECT_EQ(half.u16(0), 0x4718);
    EXPECT_EQ(byte.returned, 1u);
    EXPECT_EQ(byte.out[0], mbox1 >> 24);
    // Only the value comes back.
    EXPECT_EQ(word.u32(4), 0xA5A5A5A5u);
    EXPECT_EQ(status_of(refused), K718_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(after, before);
  });
  std::vector<unsigned> widths;
  // Only reads that touch mailbox 1 count, since the observer reports every register access. A
  // word read done as four byte reads would leave four entries of width 1 in place of the single
  // 4.
  for (const auto& a : seen) {
    if (a.space == board::RegisterAccess::Bar0 && !a.write && a.offset >= 0x7C && a.offset < 0x80)
      widths.push_back(a.width);
  }
  EXPECT_EQ(widths, (std::vector<unsigned>{4, 2, 1}));
}

TEST_F(Frame, WritesReachTheRegisterAndBadWidthsWriteNothing) {
  boot();
  app([&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    // Mailbox 0 is a plain scratch register of the bridge.
    Reply w = ioctl(raw, IOCTL_MZRW_WRITE_MEMORY, memory_request(0, 4, 0x40, 0x12345678), 0);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(hw().bridge_register(0x40), 0x12345678u);
    w = ioctl(raw, IOCTL_MZRW_WRITE_MEMORY, memory_request(0, 1, 0x41, 0xAB), 0);
    EXPECT_TRUE(w.ok);
    // The byte at offset 0x41 is bits 8 to 15 of the register, so 0x12345678 becomes 0x1234AB78
    // and the other three bytes must survive.
    EXPECT_EQ(hw().bridge_register(0x40), 0x1234AB78u);
    w = ioctl(raw, IOCTL_MZRW_WRITE_MEMORY, memory_request(0, 3, 0x40, 0xFFFFFFFF), 0);
    EXPECT_EQ(status_of(w), K718_STATUS_INVALID_PARAMETER);
    w = ioctl(raw, IOCTL_MZRW_WRITE_MEMORY, memory_request(0, 4, 510, 0xFFFFFFFF), 0);
    EXPECT_EQ(status_of(w), K718_STATUS_INVALID_PARAMETER);
    // The request of width 3 carried all ones, so even a partly performed write would have changed
    // this value. The other refused write, four bytes at 510, would have ended at 514, past the
    // 512-byte window.
    EXPECT_EQ(hw().bridge_register(0x40), 0x1234AB78u);

    // The local window's register 0: where the updater clocks the EPCS pins.
    w = ioctl(raw, IOCTL_MZRW_WRITE_MEMORY, memory_request(1, 4, 0, 0x14u), 0);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(hw().local_register(), 0x14u);

    // The count of a write is its width, bounded by the output buffer.
    w = ioctl(raw, IOCTL_MZRW_WRITE_MEMORY, memory_request(0, 2, 0x40, 0x5555), 4);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.returned, 2u);
    EXPECT_TRUE(w.clean());
    CloseHandle(raw);
  });
}

TEST_F(Frame, ConfigurationSpaceThroughTheBusDriver) {
  boot();
  app([&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    Reply id = ioctl(raw, IOCTL_MZRW_READ_MEMORY, memory_request(2, 4, 0), 4);
    ASSERT_TRUE(id.ok);
    // The value is compared with what the board's own configuration space holds, so the test needs
    // no fixed identifier.
    EXPECT_EQ(id.u32(0), m().board(0).config_read(0, 4));

    Reply bars = ioctl(raw, IOCTL_MZRW_READ_MEMORY, memory_request(2, 24, 0x10), 24);
    ASSERT_TRUE(bars.ok);
    EXPECT_EQ(bars.returned, 24u);
    // The 24 bytes are six base address registers of four bytes each. For i = 5, reply bytes 20 to
    // 23 must match configuration offset 0x24.
    for (std::uint32_t i = 0; i < 6; i++) {
      EXPECT_EQ(bars.u32(4 * i), m().board(0).config_read(0x10 + 4 * i, 4)) << "bar " << i;
    }

    // The interrupt line register is plain read-write storage.
    Reply w = ioctl(raw, IOCTL_MZRW_WRITE_MEMORY, memory_request(2, 1, 0x3C, 0x5A), 0);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(m().board(0).config_read(0x3C, 1), 0x5Au);
    // The value 0x77 differs from the 0x5A stored just before, so the unchanged register proves
    // that the refused width wrote nothing.
    w = ioctl(raw, IOCTL_MZRW_WRITE_MEMORY, memory_request(2, 5, 0x3C, 0x77), 0);
    EXPECT_EQ(status_of(w), K718_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m().board(0).config_read(0x3C, 1), 0x5Au);
    CloseHandle(raw);
  });
}

TEST_F(Frame, ConfigurationReadThatCannotBeMadeFails) {
  boot();
  app([&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    // Beyond the function's configuration space the bus driver refuses the read: the reply
    // would be whatever the buffer held, so the request fails.
    Reply r = ioctl(raw, IOCTL_MZRW_READ_MEMORY, memory_request(2, 4, 0x1000), 16);
    // The status is K718_STATUS_UNSUCCESSFUL and not the invalid-parameter answer of a bad bound:
    // the driver accepts the request and learns of the failure only from the bus driver.
    EXPECT_EQ(status_of(r), K718_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.returned, 0u);

    // No request can be allocated for the read.
    m().kernel().faults().fail_always(sim::kernel::FaultSite::IoAllocateIrp, m().driver());
    // The same read at offset 0 succeeds in ConfigurationSpaceThroughTheBusDriver, so only the
    // failing allocation can explain the refusal. The fault is cleared straight after the request,
    // before any check, so that it does not reach later requests.
    r = ioctl(raw, IOCTL_MZRW_READ_MEMORY, memory_request(2, 4, 0), 16);
    m().kernel().faults().clear(sim::kernel::FaultSite::IoAllocateIrp);
    EXPECT_EQ(status_of(r), K718_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.out, std::vector<std::uint8_t>(16, kFill));
    CloseHandle(raw);
  });
}

// ---- board information --------------------------------------------------------------------------

struct InfoCase {
  Mezzanine mezzanine;
  // These are expected reply words: second_dsp is the whole mezzanine reply, has_lines is the
  // feature word at byte 8 and model the one at byte 12.
  std::uint32_t second_dsp, has_lines, model;
};

// Every test on this class runs once for each InfoCase, and each run boots a board with that
// mezzanine, so no state passes from one kind to the next.
class BoardInformation : public DriverTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(BoardInformation, RepliesDescribeTheBoard) {
  const InfoCase& c = GetParam();
  boot({.mezzanine = c.mezzanine});
  app([&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);

    Reply mezz = ioctl(raw, IOCTL_MZRW_IS_MEZZANINE_INSTALLED, nullptr, 0, 4);
    ASSERT_TRUE(mezz.ok);
    EXPECT_EQ(mezz.returned, 4u);
    EXPECT_EQ(mezz.u32(0), c.second_dsp);

    // The reply starts with six 32-bit words, followed by an 18-byte text at offset 24 and 46 zero
    // bytes, and 24 + 18 + 46 gives the 88 asked for. The sixth word is the inverted low half of
    // mailbox 1; the mask drops the ones that inversion puts in the upper half.
    Reply f = ioctl(raw, IOCTL_MZRW_GET_FEATURES, nullptr, 0, 88);
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(f.returned, 88u);
    EXPECT_EQ(f.u32(0), 1u);
    EXPECT_EQ(f.u32(4), 1u);
    EXPECT_EQ(f.u32(8), c.has_lines);
    EXPECT_EQ(f.u32(12), c.model);
    EXPECT_EQ(f.u32(16), 174u);
    // Bring-up read mailbox 1 while the board was up; its low half does not change after.
    EXPECT_EQ(f.u32(20), (~hw().bridge_register(0x7C)) & 0xFFFFu);
    // The text has 16 characters, so the 18-byte array ends in two zero bytes, and comparing all
    // 18 checks both of them.
    const char text[18] = "Version: 0.0.0.1";
    EXPECT_EQ(std::memcmp(f.out.data() + 24, text, 18), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(f.out.begin() + 42, f.out.end()),
              std::vector<std::uint8_t>(46, 0));

    // Two codes give the same answer, and both must agree with the slot the board sits in.
    for (DWORD code : {IOCTL_TALVEKA_GET_DEVICE_CONNECT, IOCTL_MZRW_GET_DEV_CONNECTION_INFO}) {
      Reply con = ioctl(raw, code, nullptr, 0, 12);
      ASSERT_TRUE(con.ok);
      EXPECT_EQ(con.returned, 12u);
      EXPECT_EQ(con.u32(0), 0u);
      EXPECT_EQ(con.u32(4), std::uint32_t(m().slot(0).bus));
      EXPECT_EQ(con.u32(8), std::uint32_t(m().slot(0).device));
    }

    Reply t = ioctl(raw, IOCTL_TALVEKA_TEST_DEVICE, nullptr, 0, 8);
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.u32(0), hw().bridge_register(0));
    EXPECT_EQ(t.u32(4), hw().bridge_register(4));

    // Each of these replies has one exact size.
    struct Size {
      DWORD code, exact;
    } sizes[] = {{IOCTL_MZRW_IS_MEZZANINE_INSTALLED, 4},
                 {IOCTL_MZRW_GET_FEATURES, 88},
                 {IOCTL_TALVEKA_GET_DEVICE_CONNECT, 12},
                 {IOCTL_MZRW_GET_DEV_CONNECTION_INFO, 12},
                 {IOCTL_TALVEKA_TEST_DEVICE, 8}};
    for (const Size& s : sizes) {
      EXPECT_EQ(status_of(ioctl(raw, s.code, nullptr, 0, s.exact - 1)),
                K718_STATUS_INVALID_PARAMETER)
          << std::hex << s.code;
      // One byte too many is refused as well. The memory window differs here: it accepts a 16-byte
      // output for a 4-byte read.
      EXPECT_EQ(status_of(ioctl(raw, s.code, nullptr, 0, s.exact + 1)),
                K718_STATUS_INVALID_PARAMETER)
          << std::hex << s.code;
    }
    for (const Reply* r : {&mezz, &f, &t}) EXPECT_TRUE(r->clean());
    CloseHandle(raw);
  });
}

// A new kind of mezzanine needs a row here. has_lines and second_dsp vary separately: K806 has the
// second DSP but no lines, and a board without a mezzanine has lines but no second DSP.
INSTANTIATE_TEST_SUITE_P(Kinds, BoardInformation,
                         ::testing::Values(InfoCase{Mezzanine::None, 0, 1, 718},
                                           InfoCase{Mezzanine::K742, 1, 1, 742},
                                           InfoCase{Mezzanine::K806, 1, 0, 806}));

}  // namespace
}  // namespace k718test
