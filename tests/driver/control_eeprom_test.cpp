// The EEPROM and flash packets of the 718 family (either DSP) and the 806 family (the K806 module
// behind the second DSP), as the updater sends them.
#include "control_fixture.h"

#include <numeric>

namespace k718test {
namespace {

using board::Mezzanine;

// These opcodes go in byte 0 of the packet for both families, so the 718 and the 806 tests share
// them. The other packets in this suite carry their own first byte as a literal: 0xA2 for the
// firmware address, 0xA3 for a flash block read, 0xA4 for a flash page write.
constexpr std::uint8_t kRead = 0xA0;
constexpr std::uint8_t kWrite = 0xA1;

// The data bytes follow the same formula as pattern(), so a test can send a packet with some seed
// and later compare memory with pattern(length, seed). The length is stored unchecked, which lets
// tests build packets whose length byte exceeds the data area; the data area is filled whole
// whatever the length says.
std::vector<std::uint8_t> eeprom_packet(std::uint8_t opcode, std::uint8_t length,
                                        std::uint16_t address, std::uint8_t unit,
                                        std::uint8_t seed = 0) {
  EEPROM_BLOCK b{};
  b.opcode = opcode;
  b.length = length;
  b.address = address;
  b.unit = unit;
  for (unsigned i = 0; i < sizeof(b.data); i++) b.data[i] = std::uint8_t(seed + 7 * i + 1);
  return bytes_of(b);
}

// Must stay in step with the fill loops of eeprom_packet() and packet_806(). Byte i is seed + 7 *
// i + 1 modulo 256: seed 3 gives 4, 11, 18 and so on. Since 7 is odd, the values repeat only after
// 256 bytes, so data shifted within a block does not compare equal.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; i++) v[i] = std::uint8_t(seed + 7 * i + 1);
  return v;
}

// Returns a copy, so the result compares directly with the vectors from pattern() and does not
// change with later writes to the device. There is no bounds check: at + n must not exceed the
// size of the span.
std::vector<std::uint8_t> slice(std::span<const std::uint8_t> s, std::size_t at, std::size_t n) {
  return std::vector<std::uint8_t>(s.begin() + at, s.begin() + at + n);
}

// Packs the four header bytes with b0 lowest, the form in which last_command() is compared. For
// example (0xA1, 0, 0x00, 0xC0) gives 0xC00000A1, a write of length 0 to address 0xC000. b3 is
// widened to unsigned before the shift, because a promoted int would shift a set top bit into its
// sign.
std::uint32_t header_word(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
  return b0 | (b1 << 8) | (b2 << 16) | (std::uint32_t(b3) << 24);
}

// Has no SetUp of its own: each test calls boot() itself, since some need other options, such as
// preemption or a board without a module.
class Eeprom718 : public DriverTest {};

TEST_F(Eeprom718, BlockWrittenToEitherDspReadsBack) {
  boot();
  app([&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    // Each unit gets its own address and seed: unit 0 uses 0xC000 with seed 0, unit 1 uses 0xC100
    // with seed 3. A block sent to the wrong DSP would therefore miss both the place and the
    // contents expected.
    for (std::uint8_t unit : {0, 1}) {
      SCOPED_TRACE(int(unit));
      const std::uint16_t address = 0xC000 + 0x100 * unit;
      Reply w = ioctl(raw, IOCTL_718_BLOCK_WRITE_EEPROM,
                      eeprom_packet(kWrite, 252, address, unit, 3 * unit), 0);
      ASSERT_TRUE(w.ok) << w.error;
      EXPECT_EQ(w.returned, 0u);
      // The write is checked in the DSP's memory before anything is read through the driver;
      // otherwise a write and a read that misplace data in the same way would cancel out and pass.
      EXPECT_EQ(slice(hw().eeprom(unit), address, 252), pattern(252, 3 * unit));

      // Read back into a packet whose data area is cleared.
      std::vector<std::uint8_t> in = eeprom_packet(kRead, 252, address, unit);
      // Clears only bytes 4 to 255, the data area. The header before it must survive for the
      // comparison below, and so must what follows it, because a packet cut to 256 bytes is
      // refused.
      std::fill(in.begin() + 4, in.begin() + 256, 0);
      Reply r = ioctl(raw, IOCTL_718_BLOCK_READ_EEPROM, in, 256);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.returned, 256u);
      EXPECT_EQ(slice(r.out, 0, 4), slice(in, 0, 4)) << "the header comes back as sent";
      EXPECT_EQ(slice(r.out, 4, 252), pattern(252, 3 * unit));

      // A short read reports the header and exactly the bytes asked for.
      in[1] = 10;
      r = ioctl(raw, IOCTL_718_BLOCK_READ_EEPROM, in, 256);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.returned, 14u);
      EXPECT_EQ(slice(r.out, 4, 10), pattern(10, 3 * unit));
    }
    CloseHandle(raw);
  });
}

// The cases sit at the edges of the accepted sizes: 252 data bytes pass elsewhere in this suite
// and 253 fails here. The firmware address request is held to exact sizes, 9 bytes in and 8 out,
// so both 7 and 9 output bytes are refused.
TEST_F(Eeprom718, EveryMalformedPacketIsUnsuccessfulAndReachesNoDsp) {
  boot();
  struct Case {
    const char* what;
    DWORD code;
    std::vector<std::uint8_t> in;
    DWORD out_len;
  };
  std::vector<std::uint8_t> short_packet = eeprom_packet(kWrite, 4, 0xC000, 0);
  short_packet.resize(256);
  std::vector<std::uint8_t> long_length = eeprom_packet(kWrite, 253, 0xC000, 0);
  std::vector<std::uint8_t> read_long = eeprom_packet(kRead, 255, 0xC000, 0);
  std::vector<std::uint8_t> addr(9, 0);
  addr[0] = 0xA2;
  std::vector<std::uint8_t> addr10(10, 0);
  addr10[0] = 0xA2;
  std::vector<Case> cases = {
      {"write of 256 input bytes", IOCTL_718_BLOCK_WRITE_EEPROM, short_packet, 0},
      {"write with length byte 253", IOCTL_718_BLOCK_WRITE_EEPROM, long_length, 0},
      {"read of 256 input bytes", IOCTL_718_BLOCK_READ_EEPROM, short_packet, 256},
      {"read with 255 output bytes", IOCTL_718_BLOCK_READ_EEPROM,
       eeprom_packet(kRead, 4, 0xC000, 0), 255},
      {"read with length byte 255", IOCTL_718_BLOCK_READ_EEPROM, read_long, 260},
      {"firmware address with 10 input bytes", IOCTL_718_READ_FIRMWARE_ADDR, addr10, 8},
      {"firmware address with 9 output bytes", IOCTL_718_READ_FIRMWARE_ADDR, addr, 9},
      {"firmware address with 7 output bytes", IOCTL_718_READ_FIRMWARE_ADDR, addr, 7},
  };
  app([&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    // Transactions and protocol errors are added together so that a packet which reached the DSP
    // in broken form would show up too. Watching DSP 0 is enough because the packets here are
    // built for unit 0. The sum is compared once, after all the cases.
    std::uint64_t before = hw().dsp_transactions(0) + hw().dsp_protocol_errors(0);
    for (const Case& c : cases) {
      Reply r = ioctl(raw, c.code, c.in, c.out_len);
      EXPECT_EQ(status_of(r), K718_STATUS_UNSUCCESSFUL) << c.what;
      EXPECT_EQ(r.returned, 0u) << c.what;
    }
    EXPECT_EQ(hw().dsp_transactions(0) + hw().dsp_protocol_errors(0), before);
    CloseHandle(raw);
  });
}

TEST_F(Eeprom718, LengthZero) {
  boot();
  app([&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    // A write of no data still makes its transaction (the header and one empty word).
    std::uint64_t before = hw().dsp_transactions(0);
    Reply w = ioctl(raw, IOCTL_718_BLOCK_WRITE_EEPROM, eeprom_packet(kWrite, 0, 0xC000, 0), 0);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(hw().dsp_transactions(0), before + 1);
    // The address follows the length byte with its low byte first, so 0xC000 appears as 0x00,
    // 0xC0.
    EXPECT_EQ(hw().last_command(0), header_word(kWrite, 0, 0x00, 0xC0));
    // A read of no data fails.
    Reply r = ioctl(raw, IOCTL_718_BLOCK_READ_EEPROM, eeprom_packet(kRead, 0, 0xC000, 0), 256);
    EXPECT_EQ(status_of(r), K718_STATUS_UNSUCCESSFUL);
    CloseHandle(raw);
  });
}

TEST_F(Eeprom718, FirmwareAddressReply) {
  boot();
  app([&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    for (std::uint8_t unit : {0, 1}) {
      // The unit is byte 8, behind the four address bytes. Those are preset to 0xEE so that a
      // reply which merely echoed the request could be told from one filled in by the DSP.
      std::vector<std::uint8_t> in = {0xA2, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE, unit};
      Reply r = ioctl(raw, IOCTL_718_READ_FIRMWARE_ADDR, in, 8);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.returned, 8u);
      EXPECT_EQ(slice(r.out, 0, 4), slice(in, 0, 4));
      EXPECT_EQ(hw().last_command(unit), header_word(0xA2, 0, 0, 0));
      EXPECT_NE(r.u32(4), 0xEEEEEEEEu) << "the address bytes come from the DSP";
    }
    CloseHandle(raw);
  });
}

// Two applications write blocks at the same moment: each transaction keeps the mailbox to itself,
// so both blocks arrive whole and the DSP sees no malformed transaction.
TEST_F(Eeprom718, ConcurrentPacketsAreSerialised) {
  // Preemption makes the writers' transactions likely to interleave, which is what puts the
  // serialisation to the test.
  boot({.preemption = 0.3});
  machine::Process& a = m().create_process("updater");
  int done = 0;
  // The raw handle is exclusive: the writers are threads of one process that share it.
  HANDLE shared = INVALID_HANDLE_VALUE;
  // The result is asserted outside the lambda, because an ASSERT inside it would leave only the
  // lambda and the writers would start with a bad handle.
  m().run_in_process(a, [&] { shared = open_device(); });
  ASSERT_NE(shared, INVALID_HANDLE_VALUE);
  std::vector<bool> ok(4, false);
  for (int t = 0; t < 4; t++) {
    // t is captured by value, since the loop variable has moved on or gone by the time a writer
    // runs. Writers 0 and 2 address DSP 0, writers 1 and 3 DSP 1, so there is contention both on
    // one DSP and between the two.
    m().spawn(a, "writer" + std::to_string(t), [&, t] {
      for (int round = 0; round < 3; round++) {
        // Each writer has its own 0x400 range and each round its own 0x100 block: writer 3, round
        // 2 writes at 0xCE00. No block overlaps another, and the seed t * 16 + round differs for
        // each, so a mixed-up block can be traced to its writer.
        std::uint16_t address = std::uint16_t(0xC000 + 0x400 * t + 0x100 * round);
        Reply w =
            ioctl(shared, IOCTL_718_BLOCK_WRITE_EEPROM,
                  eeprom_packet(kWrite, 252, address, t % 2, std::uint8_t(t * 16 + round)), 0);
        // A failed writer leaves without raising done, so the wait for done == 4 cannot be met and
        // the test fails there instead of comparing incomplete memory.
        if (!w.ok) return;
      }
      ok[t] = true;
      done++;
    });
  }
  machine::Result r = m().run_until([&] { return done == 4; }, 600 * machine::kSecond);
  ASSERT_TRUE(r.finished()) << r.report;
  EXPECT_EQ(ok, std::vector<bool>(4, true));
  for (int t = 0; t < 4; t++) {
    for (int round = 0; round < 3; round++) {
      std::uint16_t address = std::uint16_t(0xC000 + 0x400 * t + 0x100 * round);
      EXPECT_EQ(slice(hw().eeprom(t % 2), address, 252), pattern(252, std::uint8_t(t * 16 + round)))
          << "writer " << t << " round " << round;
    }
  }
  EXPECT_EQ(hw().dsp_protocol_errors(0), 0u);
  EXPECT_EQ(hw().dsp_protocol_errors(1), 0u);
  m().run_in_process(a, [&] { CloseHandle(shared); });
}

// ---- 806 family
// -----------------------------------------------------------------------------------

class Module806 : public DriverTest {
 protected:
  // The machine is already booted when a test body starts, so the tests here go straight to app().
  // The module answers as DSP 1, hence the index 1 in their counters and last commands.
  void SetUp() override { boot({.mezzanine = Mezzanine::K806}); }
};

// The header is 8 bytes, not 4: opcode, length, a 16-bit address and then the full 32-bit address.
// That leaves 248 data bytes in a 256-byte packet.
std::vector<std::uint8_t> packet_806(std::uint8_t opcode, std::uint8_t length,
                                     std::uint32_t address, std::uint8_t seed = 0) {
  EEPROM_BLOCK_806 b{};
  b.opcode = opcode;
  b.length = length;
  b.header_address = 0xEEEE;  // replaced by the driver
  b.address = address;
  for (unsigned i = 0; i < sizeof(b.data); i++) b.data[i] = std::uint8_t(seed + 7 * i + 1);
  return bytes_of(b);
}

TEST_F(Module806, EepromHeaderCarriesTheHighAddressBitsInItsLengthByte) {
  app([&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    std::uint64_t before = hw().dsp_transactions(1);
    Reply w = ioctl(raw, IOCTL_806_BLOCK_WRITE_EEPROM, packet_806(kWrite, 248, 0x011234, 9), 0);
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_EQ(hw().dsp_transactions(1), before + 1);
    // 248 is 0xF8, whose low three bits are clear, which leaves room for address bit 16 of
    // 0x011234: 0xF8 | 1 = 0xF9. The low 16 bits, 0x1234, follow as 0x34, 0x12.
    EXPECT_EQ(hw().last_command(1), header_word(kWrite, 0xF9, 0x34, 0x12));
    EXPECT_EQ(hw().last_command_data(1).size(), 248u) << "the length moved is the one given";

    // The module's EEPROM is 64 KiB: the write above landed at 0x1234. The read reply is the
    // whole rewritten packet with the data. (A read cannot carry address bits in its length
    // byte: the DSP would take them as part of the length and send more than was asked for.)
    std::vector<std::uint8_t> in = packet_806(kRead, 248, 0x001234);
    Reply r = ioctl(raw, IOCTL_806_BLOCK_READ_EEPROM, in, 256);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.returned, 256u);
    EXPECT_EQ(hw().last_command(1), header_word(kRead, 0xF8, 0x34, 0x12));
    // The 0xEEEE placeholder has become 0x34, 0x12, while the 32-bit address behind it is returned
    // unchanged. The parentheses around the expected vector are needed: the preprocessor would
    // otherwise split the macro's arguments at the commas inside the braces.
    EXPECT_EQ(slice(r.out, 0, 8),
              (std::vector<std::uint8_t>{kRead, 0xF8, 0x34, 0x12, 0x34, 0x12, 0x00, 0x00}));
    EXPECT_EQ(slice(r.out, 8, 248), pattern(248, 9));
    CloseHandle(raw);
  });
}

TEST_F(Module806, LengthsAndTheirStatuses) {
  struct Case {
    const char* what;
    DWORD code;
    std::vector<std::uint8_t> in;
    DWORD out_len;
    // The expected status differs by request: the EEPROM and flash page writes report an
    // unsuccessful operation, the other requests an invalid parameter. Each case misses an
    // accepted size or length by one.
    std::uint32_t status;
  };
  std::vector<std::uint8_t> eeprom255 = packet_806(kWrite, 16, 0x100);
  eeprom255.resize(255);
  std::vector<std::uint8_t> page259(259, 0);
  page259[0] = 0xA4;
  std::vector<std::uint8_t> block4099(4099, 0);
  block4099[0] = 0xA3;
  std::vector<Case> cases = {
      {"eeprom write, 255 bytes", IOCTL_806_BLOCK_WRITE_EEPROM, eeprom255, 0,
       K718_STATUS_UNSUCCESSFUL},
      {"eeprom write, length 249", IOCTL_806_BLOCK_WRITE_EEPROM, packet_806(kWrite, 249, 0x100), 0,
       K718_STATUS_UNSUCCESSFUL},
      {"eeprom read, length 249", IOCTL_806_BLOCK_READ_EEPROM, packet_806(kRead, 249, 0x100), 256,
       K718_STATUS_INVALID_PARAMETER},
      {"eeprom read, 255 bytes", IOCTL_806_BLOCK_READ_EEPROM, eeprom255, 256,
       K718_STATUS_INVALID_PARAMETER},
      {"eeprom read, 255 out", IOCTL_806_BLOCK_READ_EEPROM, packet_806(kRead, 8, 0x100), 255,
       K718_STATUS_INVALID_PARAMETER},
      {"flash page, 259 bytes", IOCTL_806_WRITE_FLASH_BLOCK, page259, 0, K718_STATUS_UNSUCCESSFUL},
      {"flash block, 4099 in", IOCTL_806_READ_FLASH_BLOCK, block4099, 4100,
       K718_STATUS_INVALID_PARAMETER},
      {"value, 3 in", IOCTL_806_GET_VALUE, {1, 0, 0}, 4, K718_STATUS_INVALID_PARAMETER},
      {"value, 3 out", IOCTL_806_GET_VALUE, {1, 0, 0, 0}, 3, K718_STATUS_INVALID_PARAMETER},
      {"set value, 3 in", IOCTL_806_SET_VALUE, {1, 0, 0}, 0, K718_STATUS_INVALID_PARAMETER},
      {"channel value, 3 in",
       IOCTL_806_SET_CHANNEL_VALUE,
       {1, 0, 0},
       0,
       K718_STATUS_INVALID_PARAMETER},
      {"block 0E, 35 out", IOCTL_806_GET_BLOCK_0E, {}, 35, K718_STATUS_INVALID_PARAMETER},
      {"block 0F, 35 out", IOCTL_806_GET_BLOCK_0F, {}, 35, K718_STATUS_INVALID_PARAMETER},
      {"block 0C, 35 in", IOCTL_806_SET_BLOCK_0C, std::vector<std::uint8_t>(35, 1), 0,
       K718_STATUS_INVALID_PARAMETER},
      {"serial, 1 in", IOCTL_806_SET_SERIAL_NUMBER, {1}, 0, K718_STATUS_INVALID_PARAMETER},
      {"serial, 1 out", IOCTL_806_GET_SERIAL_NUMBER, {}, 1, K718_STATUS_INVALID_PARAMETER},
  };
  app([&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    std::uint64_t before = hw().dsp_transactions(1) + hw().dsp_protocol_errors(1);
    for (const Case& c : cases) {
      Reply r = ioctl(raw, c.code, c.in, c.out_len);
      EXPECT_EQ(status_of(r), c.status) << c.what;
    }
    EXPECT_EQ(hw().dsp_transactions(1) + hw().dsp_protocol_errors(1), before)
        << "no refused packet reached the module";
    CloseHandle(raw);
  });
}

TEST_F(Module806, SerialNumberPair) {
  app([&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    Reply g = ioctl(raw, IOCTL_806_GET_SERIAL_NUMBER, nullptr, 0, 2);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.returned, 2u);
    EXPECT_EQ(g.u16(0), hw().k806_serial());
    // The number travels low byte first, so 0x39, 0x30 is 0x3039. The command's length byte is 4
    // although only two bytes are given.
    Reply s = ioctl(raw, IOCTL_806_SET_SERIAL_NUMBER, {0x39, 0x30}, 0);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(hw().k806_serial(), 0x3039);
    EXPECT_EQ(hw().last_command(1), header_word(0x10, 4, 0, 0));
    // A larger buffer is accepted here, unlike for the firmware address, but the returned count
    // stays at 2.
    g = ioctl(raw, IOCTL_806_GET_SERIAL_NUMBER, nullptr, 0, 4);
    EXPECT_EQ(g.returned, 2u);
    EXPECT_EQ(g.u16(0), 0x3039);
    EXPECT_TRUE(g.clean());
    CloseHandle(raw);
  });
}

TEST_F(Module806, FlashPageWrittenReadsBackInItsBlock) {
  app([&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    // The address goes into bytes 1 to 3 low byte first: 0x00, 0xE1, 0x07. The page lies 0x100
    // into the 4096-byte block at 0x7E000, so the block reply holds it at offset 4 + 0x100, behind
    // the 4-byte header.
    const std::uint32_t address = 0x7E100;
    std::vector<std::uint8_t> page(260);
    page[0] = 0xA4;
    page[1] = std::uint8_t(address);
    page[2] = std::uint8_t(address >> 8);
    page[3] = std::uint8_t(address >> 16);
    std::vector<std::uint8_t> data = pattern(256, 0x40);
    std::copy(data.begin(), data.end(), page.begin() + 4);
    Reply w = ioctl(raw, IOCTL_806_WRITE_FLASH_BLOCK, page, 0);
    ASSERT_TRUE(w.ok) << w.error;

    const std::uint32_t block = 0x7E000;
    // The request must be as long as the reply, 4 + 4096 bytes, even though only its first four
    // bytes are set; 4099 bytes are refused.
    std::vector<std::uint8_t> in(4100, 0);
    in[0] = 0xA3;
    in[1] = std::uint8_t(block);
    in[2] = std::uint8_t(block >> 8);
    in[3] = std::uint8_t(block >> 16);
    Reply r = ioctl(raw, IOCTL_806_READ_FLASH_BLOCK, in, 4100);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.returned, 4100u);
    EXPECT_EQ(slice(r.out, 0, 4), slice(in, 0, 4));
    EXPECT_EQ(slice(r.out, 4 + 0x100, 256), data);
    // The reply carries what the flash holds, whole.
    EXPECT_EQ(slice(r.out, 4, 4096), slice(hw().k806_flash(), block, 4096));
    CloseHandle(raw);
  });
}

TEST_F(Module806, ValueAndBlockHeaders) {
  app([&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    // The header's length byte is 4 in each case, even for the 36-byte blocks, and the third byte
    // carries the index taken from the input. Blocks may be given more room than they need: 0E is
    // offered 40 bytes and returns 36.
    struct Case {
      DWORD code;
      std::vector<std::uint8_t> in;
      DWORD out_len, returned;
      std::uint32_t header;
    } cases[] = {
        {IOCTL_806_SET_VALUE, {5, 1, 2, 3}, 0, 0, header_word(0x09, 4, 5, 0)},
        {IOCTL_806_GET_VALUE, {5, 0, 0, 0}, 4, 4, header_word(0x0A, 4, 5, 0)},
        // Group 0x21 and channel 5: (0x21 << 3 | 5) kept to 8 bits.
        {IOCTL_806_SET_CHANNEL_VALUE, {0x21, 5, 0, 0}, 0, 0, header_word(0x0B, 4, 0x0D, 0)},
        {IOCTL_806_SET_BLOCK_0C, pattern(40, 3), 0, 0, header_word(0x0C, 4, 0, 0)},
        {IOCTL_806_GET_BLOCK_0E, {}, 40, 36, header_word(0x0E, 4, 0, 0)},
        {IOCTL_806_GET_BLOCK_0F, {}, 36, 36, header_word(0x0F, 4, 0, 0)},
    };
    for (const Case& c : cases) {
      Reply r = ioctl(raw, c.code, c.in, c.out_len);
      ASSERT_TRUE(r.ok) << std::hex << c.code;
      EXPECT_EQ(r.returned, c.returned) << std::hex << c.code;
      // Has to be read before the next request, which replaces the last command.
      EXPECT_EQ(hw().last_command(1), c.header) << std::hex << c.code;
      EXPECT_TRUE(r.clean()) << std::hex << c.code;
    }
    // Looks at what the loop left behind, so adding or reordering cases can change what is
    // measured here.
    EXPECT_EQ(hw().last_command_data(1).size(), 36u);
    CloseHandle(raw);
  });
}

// Uses this fixture rather than Module806, whose SetUp would already have booted a machine with
// the module present.
TEST_F(Eeprom718, SecondDspCodesTimeOutWithoutAModule) {
  boot({.mezzanine = Mezzanine::None});
  // Kept outside the lambda for the checks at the end. If the open fails, only the lambda is left
  // and the zero makes the lower bound fail as well.
  sim::Nanos took = 0;
  app([&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    sim::Nanos start = m().engine().now();
    Reply r = ioctl(raw, IOCTL_806_GET_SERIAL_NUMBER, nullptr, 0, 2);
    took = m().engine().now() - start;
    EXPECT_EQ(status_of(r), K718_STATUS_UNSUCCESSFUL);
    CloseHandle(raw);
  });
  // One attempt: a single 9-second wait for an answer that does not come.
  EXPECT_GE(took, 9 * machine::kSecond);
  // A second attempt would bring the total to at least 18 seconds, so this upper bound is what
  // rules out a retry.
  EXPECT_LT(took, 10 * machine::kSecond);
}

}  // namespace
}  // namespace k718test
