// Codes of recording applications: per-line codes on line input channels, per-unit codes on
// configuration channels, and the capture codes.
#include "control_fixture.h"

#include <algorithm>

namespace k718test {
namespace {

using board::Mezzanine;

// Builds the ten-byte record for the state codes. The count and level hold marker values that the
// driver must echo but never adopt: after a stop sent with this record the line's counter reads 0,
// not 0x11111111.
std::vector<std::uint8_t> io_state(std::uint16_t state) {
  IO_STATE_RECORD r{};
  r.state = state;
  r.byte_count = 0x11111111;
  r.level = 0x2222;
  return bytes_of(r);
}

// Puts the low byte first, as the driver expects its 16-bit inputs; 77 becomes the bytes 77 and 0.
std::vector<std::uint8_t> u16_bytes(std::uint16_t v) {
  return {std::uint8_t(v), std::uint8_t(v >> 8)};
}

// Reads four bytes, lowest first, so 34 12 78 56 (hex) gives 0x56781234. The top byte is made
// unsigned before the shift because a promoted int could overflow at bit 31. The vector must hold
// at least four bytes from `at`; the function does not check this.
std::uint32_t le32(const std::vector<std::uint8_t>& v, std::size_t at = 0) {
  return v[at] | (v[at + 1] << 8) | (v[at + 2] << 16) | (std::uint32_t(v[at + 3]) << 24);
}

// Holds one handle of each kind that the per-line and per-unit codes distinguish, so a test can
// send a code to the right channel and then to the wrong one. Tests call open_channels() inside
// app() after boot(), and close_channels() before the body ends.
class LineCodes : public DriverTest {
 protected:
  // Opens the first configuration channel (which starts the capture) and line input `line`.
  void open_channels(int line = 3) {
    cfg_ = open_device(kConfig);
    ASSERT_NE(cfg_, INVALID_HANDLE_VALUE);
    line_ = open_device(line_in(line));
    ASSERT_NE(line_, INVALID_HANDLE_VALUE);
  }
  // Closes in the reverse order of opening. It knows only the two members, so a test that opens
  // further channels has to close those itself.
  void close_channels() {
    CloseHandle(line_);
    CloseHandle(cfg_);
  }
  HANDLE cfg_ = INVALID_HANDLE_VALUE;
  HANDLE line_ = INVALID_HANDLE_VALUE;
};

// ---- line state, byte counter and buffer
// ----------------------------------------------------------

TEST_F(LineCodes, StartingAndStoppingALine) {
  boot();
  app([&] {
    open_channels(3);
    // The ten-byte reply holds the state at byte 0, a zero word at 2, the byte count at 4 and the
    // level at 8; the other tests read it with the same offsets.
    Reply s = ioctl(line_, IOCTL_TALVEKA_IO_GET_STATE, nullptr, 0, 10);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.u16(0), K718_LINE_STOPPED);
    EXPECT_EQ(s.u32(4), 0u);

    std::vector<std::uint8_t> start = io_state(K718_LINE_STARTED);
    Reply r = ioctl(line_, IOCTL_TALVEKA_IO_SET_STATE, start, 10);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.returned, 10u);
    EXPECT_EQ(r.out, start) << "the reply echoes the request";

    Sleep(200);
    s = ioctl(line_, IOCTL_TALVEKA_IO_GET_STATE, nullptr, 0, 10);
    EXPECT_EQ(s.u16(0), K718_LINE_STARTED);
    EXPECT_EQ(s.u16(2), 0u);
    std::uint32_t counted = s.u32(4);
    EXPECT_GT(counted, 0u) << "a started line receives its audio";
    Reply b = ioctl(line_, IOCTL_TALVEKA_GET_DMA_BUFFER_STATE, nullptr, 0, 8);
    ASSERT_TRUE(b.ok);
    // Two units of eight lines make sixteen, and sixteen times 0x10000 is the 0x100000 that the
    // group and raw capture codes report.
    EXPECT_EQ(b.u32(0), 0x10000u) << "two units share the capture buffer";
    EXPECT_GT(b.u32(4), 0u);

    // Starting a started line keeps what it holds.
    r = ioctl(line_, IOCTL_TALVEKA_IO_SET_STATE, start, 10);
    ASSERT_TRUE(r.ok);
    s = ioctl(line_, IOCTL_TALVEKA_IO_GET_STATE, nullptr, 0, 10);
    // The comparison allows growth because audio keeps arriving between the two requests. A second
    // start that emptied the line would make the count fall below the earlier figure.
    EXPECT_GE(s.u32(4), counted);

    // An unknown state changes nothing.
    r = ioctl(line_, IOCTL_TALVEKA_IO_SET_STATE, io_state(3), 10);
    EXPECT_EQ(status_of(r), K718_STATUS_UNSUCCESSFUL);
    s = ioctl(line_, IOCTL_TALVEKA_IO_GET_STATE, nullptr, 0, 10);
    EXPECT_EQ(s.u16(0), K718_LINE_STARTED);

    // Stopping empties the line's buffer and restarts its count.
    r = ioctl(line_, IOCTL_TALVEKA_IO_SET_STATE, io_state(K718_LINE_STOPPED), 0);
    EXPECT_EQ(status_of(r), K718_STATUS_SUCCESS);
    EXPECT_EQ(r.returned, 0u);
    s = ioctl(line_, IOCTL_TALVEKA_IO_GET_STATE, nullptr, 0, 10);
    EXPECT_EQ(s.u16(0), K718_LINE_STOPPED);
    EXPECT_EQ(s.u32(4), 0u);
    b = ioctl(line_, IOCTL_TALVEKA_GET_DMA_BUFFER_STATE, nullptr, 0, 8);
    EXPECT_EQ(b.u32(4), 0u);
    // The zero count just read shows only that the counter was reset. The wait shows that the line
    // is no longer fed, since a line still running would count up again.
    Sleep(100);
    s = ioctl(line_, IOCTL_TALVEKA_IO_GET_STATE, nullptr, 0, 10);
    EXPECT_EQ(s.u32(4), 0u) << "a stopped line receives nothing";
    for (const Reply* x : {&s, &b}) EXPECT_TRUE(x->clean());
    close_channels();
  });
}

// A state request passes when either its input or its output length reaches ten, and input bytes
// that were not sent count as zero. So 2 in with 10 out is accepted, but 9 in with 9 out is
// refused although it carries more data.
TEST_F(LineCodes, SetStateWithAShortInputTakesTheMissingBytesAsZero) {
  boot();
  app([&] {
    open_channels(2);
    // Two input bytes, ten output bytes: the echo holds the state and zeros, never pool bytes.
    Reply r = ioctl(line_, IOCTL_TALVEKA_IO_SET_STATE, u16_bytes(K718_LINE_STARTED), 10);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.returned, 10u);
    EXPECT_EQ(r.out, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // One input byte: the state's high byte is missing, so the state is 1.
    r = ioctl(line_, IOCTL_TALVEKA_IO_SET_STATE, std::vector<std::uint8_t>{2}, 10);
    ASSERT_TRUE(r.ok);
    // The single byte sent was 2, and with a zero high byte the state is 0x0002, which is
    // K718_LINE_STOPPED.
    EXPECT_EQ(ioctl(line_, IOCTL_TALVEKA_IO_GET_STATE, nullptr, 0, 10).u16(0), K718_LINE_STOPPED);
    // No input at all: state 0 is not a state.
    r = ioctl(line_, IOCTL_TALVEKA_IO_SET_STATE, nullptr, 0, 10);
    EXPECT_EQ(status_of(r), K718_STATUS_UNSUCCESSFUL);
    // Neither length reaches ten.
    r = ioctl(line_, IOCTL_TALVEKA_IO_SET_STATE, std::vector<std::uint8_t>(9, 1), 9);
    EXPECT_EQ(status_of(r), K718_STATUS_INVALID_PARAMETER);
    close_channels();
  });
}

// Every line code checks its lengths and its channel; the two line-attenuation codes answer
// STATUS_NOT_SUPPORTED where the others answer STATUS_INVALID_PARAMETER.
TEST_F(LineCodes, LengthAndChannelChecks) {
  boot();
  // A length that does not matter to a code is zero in both attempts, so the refused and accepted
  // requests differ in one length only. The line setting has two rows because its input must be
  // exactly 44 bytes: 43 and 45 both fail.
  struct Case {
    const char* what;
    DWORD code;
    DWORD in_len, out_len;    // lengths one short of what the code needs
    DWORD good_in, good_out;  // lengths that pass
    std::uint32_t refusal;
  } cases[] = {
      {"get state", IOCTL_TALVEKA_IO_GET_STATE, 0, 9, 0, 10, K718_STATUS_INVALID_PARAMETER},
      {"set attenuation", IOCTL_TALVEKA_SET_ATTENUATION, 9, 0, 10, 0,
       K718_STATUS_INVALID_PARAMETER},
      {"set attenuation dB", IOCTL_TALVEKA_SET_ATTENUATION_DB, 9, 0, 10, 0,
       K718_STATUS_INVALID_PARAMETER},
      {"get attenuation", IOCTL_TALVEKA_GET_ATTENUATION, 0, 9, 0, 10,
       K718_STATUS_INVALID_PARAMETER},
      {"get attenuation dB", IOCTL_TALVEKA_GET_ATTENUATION_DB, 0, 9, 0, 10,
       K718_STATUS_INVALID_PARAMETER},
      {"line state", IOCTL_TALVEKA_GET_PHONE_LINE_STATE, 0, 45, 0, 46,
       K718_STATUS_INVALID_PARAMETER},
      {"get setting", IOCTL_TALVEKA_GET_PHONE_LINE_SETTING, 0, 43, 0, 44,
       K718_STATUS_INVALID_PARAMETER},
      {"set setting", IOCTL_TALVEKA_SET_PHONE_LINE_SETTING, 43, 0, 44, 0,
       K718_STATUS_INVALID_PARAMETER},
      {"set setting, 45", IOCTL_TALVEKA_SET_PHONE_LINE_SETTING, 45, 0, 44, 0,
       K718_STATUS_INVALID_PARAMETER},
      {"get line attenuation", IOCTL_TALVEKA_GET_PHONE_LINE_ATTENUATION_SETTING, 0, 3, 0, 4,
       K718_STATUS_NOT_SUPPORTED},
      {"set line attenuation", IOCTL_TALVEKA_SET_PHONE_LINE_ATTENUATION_SETTING, 3, 0, 4, 0,
       K718_STATUS_NOT_SUPPORTED},
      {"buffer state", IOCTL_TALVEKA_GET_DMA_BUFFER_STATE, 0, 7, 0, 8,
       K718_STATUS_INVALID_PARAMETER},
  };
  app([&] {
    open_channels(0);
    for (const Case& c : cases) {
      std::vector<std::uint8_t> bad(c.in_len, 0);
      std::vector<std::uint8_t> good(c.good_in, 0);
      EXPECT_EQ(status_of(ioctl(line_, c.code, bad, c.out_len)), c.refusal) << c.what;
      // All-zero input is valid content for each set code in the table; for the attenuation codes
      // it also selects mode 0, the one mode they accept.
      EXPECT_EQ(status_of(ioctl(line_, c.code, good, c.good_out)), K718_STATUS_SUCCESS) << c.what;
      // A configuration channel is the wrong kind of handle.
      EXPECT_EQ(status_of(ioctl(cfg_, c.code, good, c.good_out)), c.refusal) << c.what;
    }
    close_channels();
  });
}

// ---- DSP line commands
// ----------------------------------------------------------------------------

TEST_F(LineCodes, AttenuationTravelsAsOneWord) {
  boot();
  app([&] {
    open_channels(3);
    // Kept in a local because line_ is about to be replaced and close_channels() would no longer
    // reach this handle.
    HANDLE first = line_;
    line_ = open_device(line_in(3));  // the second open of a name binds line 3 + 8
    ASSERT_NE(line_, INVALID_HANDLE_VALUE);
    ATTENUATION_RECORD a{0x1234, 0x5678, 0, 0x9999, 0x7777};
    Reply r = ioctl(line_, IOCTL_TALVEKA_SET_ATTENUATION, bytes_of(a), 0);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(hw().last_command(1), 0x000B0003u) << "opcode 3, class 0, line 11";
    ASSERT_EQ(hw().last_command_data(1).size(), 4u);
    // The two values share one 32-bit word, the second in the upper half. The mode and the last
    // two fields, 0x9999 and 0x7777, are not sent, which is why the data is only four bytes long.
    EXPECT_EQ(le32(hw().last_command_data(1)), 0x56781234u);

    Reply g = ioctl(line_, IOCTL_TALVEKA_GET_ATTENUATION_DB, nullptr, 0, 10);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.returned, 10u);
    // Values set with the plain code come back through the dB code. The caller's 0x9999 and 0x7777
    // do not, so the driver fills the last two fields itself.
    EXPECT_EQ(g.out, (std::vector<std::uint8_t>{0x34, 0x12, 0x78, 0x56, 0, 0, 59, 0, 0, 0}));

    // Only mode 0 is known; another mode is refused before the DSP is asked.
    std::uint64_t before = hw().dsp_transactions(1);
    a.mode = 1;
    r = ioctl(line_, IOCTL_TALVEKA_SET_ATTENUATION_DB, bytes_of(a), 0);
    EXPECT_EQ(status_of(r), K718_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(hw().dsp_transactions(1), before);
    CloseHandle(first);
    close_channels();
  });
}

TEST_F(LineCodes, LineSettingAndLineAttenuationRoundTrip) {
  boot();
  app([&] {
    open_channels(5);
    std::vector<std::uint8_t> setting(44);
    // The bytes run from 1 to 130 without repeating, so any swapped, shifted or lost byte breaks
    // the comparison.
    for (int i = 0; i < 44; i++) setting[i] = std::uint8_t(3 * i + 1);
    ASSERT_TRUE(ioctl(line_, IOCTL_TALVEKA_SET_PHONE_LINE_SETTING, setting, 0).ok);
    EXPECT_EQ(hw().last_command(0), 0x00050307u);
    EXPECT_EQ(hw().last_command_data(0), setting);
    // The output is four bytes larger than the setting, and the count must still be 44; unlike the
    // set code, the get code accepts spare room.
    Reply g = ioctl(line_, IOCTL_TALVEKA_GET_PHONE_LINE_SETTING, nullptr, 0, 48);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.returned, 44u);
    EXPECT_EQ(std::vector<std::uint8_t>(g.out.begin(), g.out.begin() + 44), setting);
    EXPECT_EQ(hw().last_command(0), 0x00050306u);

    std::vector<std::uint8_t> att = {9, 8, 7, 6};
    ASSERT_TRUE(ioctl(line_, IOCTL_TALVEKA_SET_PHONE_LINE_ATTENUATION_SETTING, att, 0).ok);
    EXPECT_EQ(hw().last_command(0), 0x0005030Cu);
    Reply ga = ioctl(line_, IOCTL_TALVEKA_GET_PHONE_LINE_ATTENUATION_SETTING, nullptr, 0, 4);
    ASSERT_TRUE(ga.ok);
    EXPECT_EQ(ga.out, att);
    close_channels();
  });
}

// dsp_write exchanges the halves of its source in place; a retry must still send what the first
// attempt sent. The DSP is silent for the first attempt only.
TEST_F(LineCodes, RetriedWritesSendTheCallersDataEveryTime) {
  boot();
  struct Case {
    const char* what;
    DWORD code;
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> expected;  // what the DSP must hold
  };
  std::vector<std::uint8_t> setting(44);
  for (int i = 0; i < 44; i++) setting[i] = std::uint8_t(i + 0x10);
  // Sent lowest byte first, 0x0102 and 0x0304 become 2, 1, 4, 3, the expected bytes in the table.
  // Four different values make an exchange of halves visible.
  ATTENUATION_RECORD a{0x0102, 0x0304, 0, 0, 0};
  std::vector<Case> cases = {
      {"line setting", IOCTL_TALVEKA_SET_PHONE_LINE_SETTING, setting, setting},
      {"line attenuation",
       IOCTL_TALVEKA_SET_PHONE_LINE_ATTENUATION_SETTING,
       {1, 2, 3, 4},
       {1, 2, 3, 4}},
      {"attenuation", IOCTL_TALVEKA_SET_ATTENUATION, bytes_of(a), {2, 1, 4, 3}},
  };
  app([&] {
    open_channels(1);
    for (const Case& c : cases) {
      hw().faults().dsp[0].silent = true;
      // The DSP answers again after 4 seconds, in the middle of the first attempt. That attempt
      // still runs to its 9-second timeout, so the request must take at least 9 seconds, and less
      // than the 18 that two failed attempts would need.
      m().engine().after(4 * machine::kSecond, [&] { hw().faults().dsp[0].silent = false; });
      sim::Nanos start = m().engine().now();
      Reply r = ioctl(line_, c.code, c.in, 0);
      sim::Nanos took = m().engine().now() - start;
      ASSERT_TRUE(r.ok) << c.what;
      EXPECT_GE(took, 9 * machine::kSecond) << c.what << ": the first attempt timed out";
      EXPECT_LT(took, 18 * machine::kSecond) << c.what << ": the second attempt succeeded";
      // Checked after a retry, this is the real proof: data whose halves were exchanged once more
      // by the second attempt would arrive in the wrong order.
      EXPECT_EQ(hw().last_command_data(0), c.expected) << c.what;
    }
    close_channels();
  });
}

TEST_F(LineCodes, ReadsFailAfterTenAttempts) {
  boot();
  app([&] {
    open_channels(1);
    hw().faults().dsp[0].silent = true;
    sim::Nanos start = m().engine().now();
    Reply r = ioctl(line_, IOCTL_TALVEKA_GET_PHONE_LINE_SETTING, nullptr, 0, 44);
    sim::Nanos took = m().engine().now() - start;
    hw().faults().dsp[0].silent = false;
    EXPECT_EQ(status_of(r), K718_STATUS_UNSUCCESSFUL);
    // Ten attempts of 9 seconds make 90. The upper bound of 91 rules out an eleventh, which would
    // bring the total to 99.
    EXPECT_GE(took, 90 * machine::kSecond);
    EXPECT_LT(took, 91 * machine::kSecond);
    // The channel works again afterwards.
    EXPECT_TRUE(ioctl(line_, IOCTL_TALVEKA_GET_PHONE_LINE_SETTING, nullptr, 0, 44).ok);
    close_channels();
  });
}

// ---- line state record
// ---------------------------------------------------------------------------

TEST_F(LineCodes, LineStateFromTheCaptureStreamNeedsNoDsp) {
  boot();  // bring-up resets the board: the state frames keep the records
  app([&] {
    open_channels(4);
    board::LineConditions c;
    c.state0 = 1;
    c.state1 = 2;
    // A negative value checks that all 16 bits arrive, since the reply is read back as a signed
    // word below.
    c.state2 = -3;
    c.level = 500;
    c.digits = "12#A0";
    hw().script_line(4, m().engine().now(), c);
    // Gives the scripted conditions time to reach the driver through the capture stream. The
    // transaction count is taken only afterwards, so that it covers just the requests that follow.
    Sleep(300);
    std::uint64_t before = hw().dsp_transactions(0);
    Reply r = ioctl(line_, IOCTL_TALVEKA_GET_PHONE_LINE_STATE, nullptr, 0, 46);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(hw().dsp_transactions(0), before);
    EXPECT_EQ(r.returned, 46u);
    EXPECT_EQ(r.u16(0), 1u);
    EXPECT_EQ(r.u16(2), 2u);
    EXPECT_EQ(std::int16_t(r.u16(4)), -3);
    EXPECT_EQ(r.u32(6), 0u) << "reserved";
    EXPECT_EQ(r.u16(10), 1u) << "word 0 again";
    EXPECT_STREQ(reinterpret_cast<const char*>(r.out.data() + 14), "12#A0");
    EXPECT_TRUE(r.clean());

    Reply s = ioctl(line_, IOCTL_TALVEKA_IO_GET_STATE, nullptr, 0, 10);
    EXPECT_EQ(s.u16(8), 500u) << "the level from the stream";
    EXPECT_EQ(hw().dsp_transactions(0), before);
    close_channels();
  });
}

TEST_F(LineCodes, LineStateAndLevelFromTheDspWhenTheBoardWasRunning) {
  boot({.boots_at_power_on = true});  // bring-up finds the board running: no state frames
  app([&] {
    open_channels(6);
    board::LineConditions c;
    c.state0 = 2;
    c.state1 = 7;
    c.state2 = 5;
    c.level = 1234;
    c.digits = "987";
    hw().script_line(6, m().engine().now(), c);
    Sleep(50);
    Reply r = ioctl(line_, IOCTL_TALVEKA_GET_PHONE_LINE_STATE, nullptr, 0, 46);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(hw().last_command(0), 0x00060301u);
    EXPECT_EQ(r.u16(0), 2u);
    EXPECT_EQ(r.u16(2), 7u);
    EXPECT_EQ(r.u16(4), 5u);
    EXPECT_EQ(r.u16(10), 2u);
    EXPECT_EQ(r.u16(12), 3u) << "word 4: the DSP's digit count";
    EXPECT_STREQ(reinterpret_cast<const char*>(r.out.data() + 14), "987");

    Reply s = ioctl(line_, IOCTL_TALVEKA_IO_GET_STATE, nullptr, 0, 10);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(hw().last_command(0), 0x00000005u) << "levels of all lines";
    EXPECT_EQ(s.u16(8), 1234u);
    close_channels();
  });
}

// ---- groups of eight lines
// ------------------------------------------------------------------------

TEST_F(LineCodes, SynchronousStateStartsAndStopsTheUnitsLines) {
  boot();
  app([&] {
    open_channels(0);
    HANDLE three = open_device(line_in(3));
    ASSERT_NE(three, INVALID_HANDLE_VALUE);
    EXPECT_EQ(status_of(ioctl(three, IOCTL_TALVEKA_IO_SET_SYNCH_STATE, io_state(1), 0)),
              K718_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(status_of(ioctl(three, IOCTL_TALVEKA_GET_SYNCH_DMA_BUFFER_STATE, nullptr, 0, 8)),
              K718_STATUS_INVALID_PARAMETER);

    ASSERT_TRUE(ioctl(line_, IOCTL_TALVEKA_IO_SET_SYNCH_STATE, io_state(1), 0).ok);
    EXPECT_EQ(ioctl(three, IOCTL_TALVEKA_IO_GET_STATE, nullptr, 0, 10).u16(0), 1u);
    Sleep(200);
    Reply g = ioctl(line_, IOCTL_TALVEKA_GET_SYNCH_DMA_BUFFER_STATE, nullptr, 0, 8);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.u32(0), 0x100000u);
    std::uint32_t smallest = 0x100000;
    for (int k = 0; k < 8; k++) {
      HANDLE h = k == 0 ? line_ : k == 3 ? three : open_device(line_in(k));
      Reply b = ioctl(h, IOCTL_TALVEKA_GET_DMA_BUFFER_STATE, nullptr, 0, 8);
      if (k != 0 && k != 3) CloseHandle(h);
      ASSERT_TRUE(b.ok) << k;
      EXPECT_GT(b.u32(4), 0u) << "line " << k << " was started";
      smallest = std::min(smallest, b.u32(4));
    }
    // The lines keep filling between the requests; the group figure lies within that range.
    EXPECT_LE(g.u32(4), 8 * smallest);
    EXPECT_EQ(g.u32(4) % 8, 0u);

    // In synchronous mode reads deliver whole groups of one sample per line.
    std::vector<std::uint8_t> buf(100, kFill);
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(line_, buf.data(), 100, &got, nullptr));
    // A group is eight bytes, one per line. Of the 100 bytes asked for, twelve whole groups fit,
    // which makes 96, and byte 96 must keep its fill value.
    EXPECT_EQ(got, 96u);
    EXPECT_EQ(buf[96], kFill);

    // Stopping the group stops its lines; the synchronous mode stays until a line is set alone.
    ASSERT_TRUE(ioctl(line_, IOCTL_TALVEKA_IO_SET_SYNCH_STATE, io_state(2), 0).ok);
    EXPECT_EQ(ioctl(three, IOCTL_TALVEKA_IO_GET_STATE, nullptr, 0, 10).u16(0), 2u);
    g = ioctl(line_, IOCTL_TALVEKA_GET_SYNCH_DMA_BUFFER_STATE, nullptr, 0, 8);
    EXPECT_EQ(g.u32(4), 0u);
    ASSERT_TRUE(ioctl(three, IOCTL_TALVEKA_IO_SET_STATE, io_state(1), 0).ok);
    Sleep(100);
    ASSERT_TRUE(ReadFile(three, buf.data(), 100, &got, nullptr));
    EXPECT_EQ(got, 100u) << "plain reads once a line is set alone";
    CloseHandle(three);
    close_channels();
  });
}

// ---- configuration-channel codes
// -----------------------------------------------------------------

TEST_F(LineCodes, SampleRates) {
  boot();
  app([&] {
    open_channels();
    // The accepted rates are a fixed set and not a range: 10000 is taken and becomes 11025, while
    // 9600 is refused although it lies between two accepted requests.
    struct Case {
      std::uint32_t asked, reaches;  // 0: refused
    } cases[] = {{8000, 8000},   {10000, 11025}, {11025, 11025}, {12000, 12000}, {16000, 16000},
                 {22050, 22050}, {24000, 24000}, {44100, 44100}, {48000, 48000}, {88200, 88200},
                 {96000, 96000}, {9600, 0},      {0, 0},         {96001, 0},     {7999, 0}};
    for (const Case& c : cases) {
      for (DWORD code : {IOCTL_TALVEKA_IO_SET_AIC10_FREQ, IOCTL_TALVEKA_IO_ASET_AIC10_FREQ}) {
        // Read afresh before each request, so that a refused rate can be shown to leave the DSP at
        // whatever the last accepted one set.
        std::uint32_t previous = hw().sample_rate(0);
        Reply r = ioctl(cfg_, code, u32_bytes(c.asked), 0);
        if (c.reaches == 0) {
          EXPECT_EQ(status_of(r), K718_STATUS_INVALID_PARAMETER) << c.asked;
          EXPECT_EQ(hw().sample_rate(0), previous) << c.asked;
        } else {
          EXPECT_TRUE(r.ok) << c.asked;
          EXPECT_EQ(hw().sample_rate(0), c.reaches) << c.asked;
          Reply g = ioctl(cfg_, IOCTL_TALVEKA_IO_GET_AIC10_FREQ, nullptr, 0, 4);
          EXPECT_EQ(g.returned, 4u);
          // Reading back gives the rate in effect, not the one asked for: after a request for
          // 10000 it returns 11025.
          EXPECT_EQ(g.u32(0), c.reaches) << c.asked;
        }
      }
    }
    // A line channel is the wrong kind; too short an input is refused.
    EXPECT_EQ(status_of(ioctl(line_, IOCTL_TALVEKA_IO_SET_AIC10_FREQ, u32_bytes(8000), 0)),
              K718_STATUS_INVALID_PARAMETER);
    // These are the first three bytes of 8000 (0x1F40), an accepted rate, so only the missing
    // fourth byte can cause the refusal.
    EXPECT_EQ(status_of(ioctl(cfg_, IOCTL_TALVEKA_IO_SET_AIC10_FREQ, {0x40, 0x1F, 0}, 0)),
              K718_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(status_of(ioctl(cfg_, IOCTL_TALVEKA_IO_GET_AIC10_FREQ, nullptr, 0, 3)),
              K718_STATUS_INVALID_PARAMETER);
    close_channels();
  });
}

TEST_F(LineCodes, MaxVoltageAndCapabilitiesPerUnit) {
  boot();
  app([&] {
    HANDLE unit0 = open_device(kConfig);
    // Opening the configuration name a second time gives the channel of the other unit, so the
    // order of these two opens decides which handle is which.
    HANDLE unit1 = open_device(kConfig);
    ASSERT_NE(unit0, INVALID_HANDLE_VALUE);
    ASSERT_NE(unit1, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ioctl(unit0, IOCTL_TALVEKA_GET_MAX_VOLTAGE, nullptr, 0, 2).u16(0), 50u);
    ASSERT_TRUE(ioctl(unit1, IOCTL_TALVEKA_SET_MAX_VOLTAGE, u16_bytes(77), 0).ok);
    // Unit 0 is read again after unit 1 was set to 77; a limit shared by the board would show 77
    // here.
    EXPECT_EQ(ioctl(unit0, IOCTL_TALVEKA_GET_MAX_VOLTAGE, nullptr, 0, 2).u16(0), 50u);
    Reply v = ioctl(unit1, IOCTL_TALVEKA_GET_MAX_VOLTAGE, nullptr, 0, 4);
    EXPECT_EQ(v.returned, 2u);
    EXPECT_EQ(v.u16(0), 77u);
    EXPECT_EQ(status_of(ioctl(unit1, IOCTL_TALVEKA_SET_MAX_VOLTAGE, {1}, 0)),
              K718_STATUS_INVALID_PARAMETER);

    for (HANDLE h : {unit0, unit1}) {
      Reply c = ioctl(h, IOCTL_TALVEKA_GET_DEVICE_CAPS, nullptr, 0, 66);
      ASSERT_TRUE(c.ok);
      EXPECT_EQ(c.returned, 66u);
      std::vector<std::uint8_t> name(c.out.begin(), c.out.begin() + 50);
      std::vector<std::uint8_t> expected(50, 0);
      // Copies the eight characters without their terminator into a zeroed 50-byte field, so the
      // comparison also covers the padding after the name.
      std::memcpy(expected.data(), "QEB_K718", 8);
      EXPECT_EQ(name, expected);
      EXPECT_EQ(c.u32(50), 517u);
      EXPECT_EQ(c.u32(58), 8u);
      EXPECT_EQ(c.u32(62), 0u);
      EXPECT_TRUE(c.clean());
      EXPECT_EQ(status_of(ioctl(h, IOCTL_TALVEKA_GET_DEVICE_CAPS, nullptr, 0, 67)),
                K718_STATUS_INVALID_PARAMETER);
    }
    // DSP codes of a configuration channel reach its own unit's DSP.
    std::uint32_t rate0 = hw().sample_rate(0);
    ASSERT_TRUE(ioctl(unit1, IOCTL_TALVEKA_IO_SET_AIC10_FREQ, u32_bytes(16000), 0).ok);
    EXPECT_EQ(hw().sample_rate(1), 16000u);
    EXPECT_EQ(hw().sample_rate(0), rate0);
    std::vector<std::uint8_t> coefficients = {5, 0, 1, 0, 2, 0, 3, 0};
    ASSERT_TRUE(ioctl(unit1, IOCTL_TALVEKA_SET_LINE_COEFFICIENTS, coefficients, 0).ok);
    EXPECT_EQ(hw().last_command(1), 0x00050308u);
    // The carrier's serial number comes from its configuration flash.
    EXPECT_EQ(ioctl(unit0, IOCTL_TALVEKA_GET_DEVICE_CAPS, nullptr, 0, 66).u32(54),
              m().board(0).description().factory_serial);
    CloseHandle(unit1);
    CloseHandle(unit0);
  });
}

TEST_F(LineCodes, LineCoefficients) {
  boot();
  app([&] {
    open_channels();
    std::vector<std::uint8_t> set = {2, 0xEE, 0x11, 0x01, 0x22, 0x02, 0x33, 0x03};
    ASSERT_TRUE(ioctl(cfg_, IOCTL_TALVEKA_SET_LINE_COEFFICIENTS, set, 0).ok);
    EXPECT_EQ(hw().last_command(0), 0x00020308u);
    // The line number goes into the command word and the 0xEE beside it is dropped. The three
    // coefficients move to the front, and a zero word fills the data up to eight bytes.
    EXPECT_EQ(hw().last_command_data(0),
              (std::vector<std::uint8_t>{0x11, 0x01, 0x22, 0x02, 0x33, 0x03, 0, 0}));

    std::vector<std::uint8_t> get = {2, 0x5A, 9, 9, 9, 9, 9, 9};
    Reply g = ioctl(cfg_, IOCTL_TALVEKA_GET_LINE_COEFFICIENTS, get, 8);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.returned, 8u);
    EXPECT_EQ(hw().last_command(0), 0x0002030Du);
    // Request and reply share one layout: the first two bytes, 0x5A included, come back as sent,
    // and the six placeholder bytes after them are replaced by the coefficients.
    EXPECT_EQ(g.out, (std::vector<std::uint8_t>{2, 0x5A, 0x11, 0x01, 0x22, 0x02, 0x33, 0x03}));
    EXPECT_EQ(status_of(ioctl(cfg_, IOCTL_TALVEKA_GET_LINE_COEFFICIENTS, get, 7)),
              K718_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(status_of(ioctl(cfg_, IOCTL_TALVEKA_SET_LINE_COEFFICIENTS,
                              std::vector<std::uint8_t>(7, 0), 0)),
              K718_STATUS_INVALID_PARAMETER);
    close_channels();
  });
}

// Steps 0 and 1 average 16 measurements of a line's level; step 2 sends low, gain, 9, 0 with
// gain = max voltage * 512 / |high - low|.
TEST_F(LineCodes, Calibration) {
  boot();
  auto request = [](std::uint16_t line, std::uint16_t step) {
    CALIBRATION_REQUEST r{line, step};
    return bytes_of(r);
  };
  // Joins byte pairs into 16-bit words, low byte first; an odd byte at the end is ignored.
  auto words = [](const std::vector<std::uint8_t>& d) {
    std::vector<std::uint16_t> w;
    for (std::size_t i = 0; i + 1 < d.size(); i += 2) w.push_back(d[i] | (d[i + 1] << 8));
    return w;
  };
  app([&] {
    open_channels();
    EXPECT_EQ(status_of(ioctl(cfg_, IOCTL_TALVEKA_CALIBRATION, request(0, 3), 0)),
              K718_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(status_of(ioctl(cfg_, IOCTL_TALVEKA_CALIBRATION, request(8, 0), 0)),
              K718_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(status_of(ioctl(line_, IOCTL_TALVEKA_CALIBRATION, request(0, 0), 0)),
              K718_STATUS_INVALID_PARAMETER);

    // The rows trace the gain. Levels 100 and 612 at 50 volts give 50 * 512 / 512 = 50, and
    // swapping the two levels gives the same because the difference is absolute. Levels 0 and 1024
    // at 100 volts give 100 * 512 / 1024 = 50. Equal levels leave nothing to divide by, and the
    // gain is then 1.
    struct Case {
      std::uint16_t line, low, high, voltage, gain;
    } cases[] = {
        {4, 100, 612, 50, 50}, {5, 300, 300, 50, 1}, {6, 612, 100, 50, 50}, {7, 0, 1024, 100, 50}};
    for (const Case& c : cases) {
      board::LineConditions lc;
      ASSERT_TRUE(ioctl(cfg_, IOCTL_TALVEKA_SET_MAX_VOLTAGE, u16_bytes(c.voltage), 0).ok);
      lc.level = c.low;
      hw().script_line(c.line, m().engine().now(), lc);
      sim::Nanos start = m().engine().now();
      ASSERT_TRUE(ioctl(cfg_, IOCTL_TALVEKA_CALIBRATION, request(c.line, 0), 0).ok);
      // Sixteen measurements at least 3 ms apart take 48 ms or more, so a faster answer would mean
      // that fewer were averaged.
      EXPECT_GE(m().engine().now() - start, 16 * 3 * machine::kMillisecond);
      lc.level = c.high;
      hw().script_line(c.line, m().engine().now(), lc);
      ASSERT_TRUE(ioctl(cfg_, IOCTL_TALVEKA_CALIBRATION, request(c.line, 1), 0).ok);
      // Step 2 measures nothing itself; it combines the averages of steps 0 and 1, so the three
      // steps have to run in this order for the same line.
      ASSERT_TRUE(ioctl(cfg_, IOCTL_TALVEKA_CALIBRATION, request(c.line, 2), 0).ok);
      // This is the command that IOCTL_TALVEKA_SET_LINE_COEFFICIENTS sends, with the line in bits
      // 16 and up, so a calibration ends by writing the line's coefficients.
      EXPECT_EQ(hw().last_command(0), 0x00000308u | (std::uint32_t(c.line) << 16));
      EXPECT_EQ(words(hw().last_command_data(0)), (std::vector<std::uint16_t>{c.low, c.gain, 9, 0}))
          << "line " << c.line;
    }
    ASSERT_TRUE(ioctl(cfg_, IOCTL_TALVEKA_SET_MAX_VOLTAGE, u16_bytes(50), 0).ok);
    close_channels();
  });
}

// ---- capture codes
// ---------------------------------------------------------------------------------

class CaptureCodes : public DriverTest {};

// The start code takes exactly one 32-bit word, 1 to start and 0 to stop. The value 2 and inputs
// of three or five bytes are refused.
TEST_F(CaptureCodes, RawCaptureStartReadStop) {
  boot();
  app([&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    Reply s = ioctl(raw, IOCTL_MZRW_GET_INPUT_OUTPUT_STATE, nullptr, 0, 24);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.returned, 24u);
    EXPECT_EQ(s.u32(0), 0u);
    EXPECT_EQ(s.u32(16), 0x100000u);

    // A stop while nothing runs returns at once.
    sim::Nanos start = m().engine().now();
    EXPECT_TRUE(ioctl(raw, IOCTL_MZRW_START_INPUT_DMA, u32_bytes(0), 0).ok);
    EXPECT_LT(m().engine().now() - start, machine::kMillisecond);

    ASSERT_TRUE(ioctl(raw, IOCTL_MZRW_START_INPUT_DMA, u32_bytes(1), 0).ok);
    EXPECT_EQ(status_of(ioctl(raw, IOCTL_MZRW_START_INPUT_DMA, u32_bytes(1), 0)),
              K718_STATUS_UNSUCCESSFUL)
        << "one capture at a time";
    Sleep(200);
    s = ioctl(raw, IOCTL_MZRW_GET_INPUT_OUTPUT_STATE, nullptr, 0, 32);
    EXPECT_EQ(s.returned, 24u);
    EXPECT_EQ(s.u32(0), 1u);
    EXPECT_GT(s.u32(8), 0u);
    // Joining the three words with OR lets one comparison show that all of them are zero.
    EXPECT_EQ(s.u32(4) | s.u32(12) | s.u32(20), 0u);
    EXPECT_TRUE(s.clean());

    std::vector<std::uint8_t> frames(4096);
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(raw, frames.data(), 4096, &got, nullptr));
    ASSERT_EQ(got, 4096u);
    EXPECT_NE(std::find(frames.begin(), frames.begin() + 256, 0x55), frames.begin() + 256)
        << "the raw stream is made of marked frames";

    ASSERT_TRUE(ioctl(raw, IOCTL_MZRW_START_INPUT_DMA, u32_bytes(0), 0).ok);
    s = ioctl(raw, IOCTL_MZRW_GET_INPUT_OUTPUT_STATE, nullptr, 0, 24);
    EXPECT_EQ(s.u32(0), 0u);
    // Word 2 counted captured data while the capture ran; the stop discards what was not read.
    EXPECT_EQ(s.u32(8), 0u);

    EXPECT_EQ(status_of(ioctl(raw, IOCTL_MZRW_START_INPUT_DMA, u32_bytes(2), 0)),
              K718_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(status_of(ioctl(raw, IOCTL_MZRW_START_INPUT_DMA, {1, 0, 0}, 0)),
              K718_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(status_of(ioctl(raw, IOCTL_MZRW_START_INPUT_DMA, {1, 0, 0, 0, 0}, 0)),
              K718_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(status_of(ioctl(raw, IOCTL_MZRW_GET_INPUT_OUTPUT_STATE, nullptr, 0, 23)),
              K718_STATUS_INVALID_PARAMETER);
    CloseHandle(raw);
  });
}

TEST_F(CaptureCodes, AFailedStartLeavesTheCaptureIdle) {
  boot();
  app([&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    // The board does not answer for a moment (its registers read all ones): the start fails.
    hw().set_gone(true);
    EXPECT_EQ(status_of(ioctl(raw, IOCTL_MZRW_START_INPUT_DMA, u32_bytes(1), 0)),
              K718_STATUS_UNSUCCESSFUL);
    // The board has to answer again before the stop and the second start, which are there to test
    // the driver's state and not the missing board.
    hw().set_gone(false);
    // Nothing is left half started: a stop returns at once, and a new start works.
    sim::Nanos start = m().engine().now();
    EXPECT_TRUE(ioctl(raw, IOCTL_MZRW_START_INPUT_DMA, u32_bytes(0), 0).ok);
    EXPECT_LT(m().engine().now() - start, machine::kMillisecond);
    EXPECT_TRUE(ioctl(raw, IOCTL_MZRW_START_INPUT_DMA, u32_bytes(1), 0).ok);
    EXPECT_EQ(ioctl(raw, IOCTL_MZRW_GET_INPUT_OUTPUT_STATE, nullptr, 0, 24).u32(0), 1u);
    CloseHandle(raw);  // any close ends a raw capture
  });
  // Read after app() because no stop is sent for the second start: closing the raw handle is what
  // must end the capture and set this bit.
  EXPECT_EQ(hw().bridge_register(0xA8) & 0x10u, 0x10u) << "the channel is idle again";
}

TEST_F(CaptureCodes, RawStartRefusedWhileTheChannelsCapture) {
  boot();
  app([&] {
    HANDLE cfg = open_device(kConfig);
    ASSERT_NE(cfg, INVALID_HANDLE_VALUE);
    HANDLE out = open_device(line_out(0));
    (void)out;
    // The request goes through a configuration channel because the raw handle cannot be opened
    // while the channels' capture runs.
    EXPECT_EQ(status_of(ioctl(cfg, IOCTL_MZRW_START_INPUT_DMA, u32_bytes(1), 0)),
              K718_STATUS_UNSUCCESSFUL);
    Reply s = ioctl(cfg, IOCTL_MZRW_GET_INPUT_OUTPUT_STATE, nullptr, 0, 24);
    EXPECT_EQ(s.u32(0), 1u) << "the channels' capture goes on";
    CloseHandle(out);
    CloseHandle(cfg);
  });
}

}  // namespace
}  // namespace k718test
