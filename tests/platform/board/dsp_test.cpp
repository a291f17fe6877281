// The DSP firmware behind the mailbox: step and answer codes, word packing, commands, EEPROM,
// boot and ready word, the K806's flash and serial number.
#include "rig.h"

namespace board_test {
namespace {

using board::DspState;
using board::Mezzanine;

board::BoardDescription with(Mezzanine m) {
  board::BoardDescription d;
  d.mezzanine = m;
  return d;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + 37 * i);
  return b;
}

TEST(Dsp, EepromTransfersOfEveryShape) {
  Rig rig;
  rig.boot();
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 44u, 252u}) {
    std::uint16_t address = static_cast<std::uint16_t>(0xF000 + 0x100 * (n % 16));
    Bytes data = pattern(n, static_cast<std::uint8_t>(n));
    ASSERT_TRUE(rig.dsp_write(
        0, Rig::header(0xA1, static_cast<std::uint8_t>(n), address & 0xFF, address >> 8), data))
        << "write of " << n << " " << rig.seed();
    Bytes stored(rig.h->eeprom(0).begin() + address, rig.h->eeprom(0).begin() + address + n);
    EXPECT_EQ(stored, data) << "stored " << n;
    auto back = rig.dsp_read(
        0, Rig::header(0xA0, static_cast<std::uint8_t>(n), address & 0xFF, address >> 8), n);
    if (n == 0) {
      EXPECT_FALSE(back) << "a read of nothing has no data word to take";
    } else {
      ASSERT_TRUE(back) << "read of " << n;
      EXPECT_EQ(*back, data) << "read of " << n;
    }
  }
  EXPECT_EQ(rig.h->dsp_protocol_errors(0), 0u);
  // A write that runs past the end of the EEPROM goes on at address 0.
  ASSERT_TRUE(rig.dsp_write(0, Rig::header(0xA1, 4, 0xFE, 0xFF), {1, 2, 3, 4}));
  EXPECT_EQ(rig.h->eeprom(0)[0xFFFF], 2);
  EXPECT_EQ(rig.h->eeprom(0)[0x0001], 4);
}

TEST(Dsp, WordsCrossTheMailboxWithShortGroupsHigh) {
  Rig rig;
  rig.boot();
  rig.board->bar_write(2, 0, 1, 0);
  // Five bytes: one whole word, then the fifth byte in bits 31..24 of the last word.
  ASSERT_EQ(rig.step(1, Rig::header(0xA1, 5, 0x00, 0x90)), 8u);
  ASSERT_EQ(rig.step(2, 0x44332211), 8u);
  ASSERT_EQ(rig.step(4, 0x55000000), 8u);
  EXPECT_EQ(Bytes(rig.h->eeprom(0).begin() + 0x9000, rig.h->eeprom(0).begin() + 0x9005),
            (Bytes{0x11, 0x22, 0x33, 0x44, 0x55}));
  // Reading two bytes back: the DSP puts them in bits 31..16 and ends at once.
  ASSERT_EQ(rig.step(5, Rig::header(0xA0, 2, 0x03, 0x90)), 8u);
  ASSERT_EQ(rig.step(0x40), 1u);
  EXPECT_EQ(rig.r(MBOX7), 2u) << "the DSP offers the byte count";
  ASSERT_EQ(rig.step(8), 4u);
  EXPECT_EQ(rig.r(MBOX7), 0x55440000u);
  // A transaction with more words than its length allows is counted and not executed.
  ASSERT_EQ(rig.step(1, Rig::header(0xA1, 2, 0x00, 0x91)), 8u);
  ASSERT_EQ(rig.step(2, 0x12345678), 8u);
  ASSERT_EQ(rig.step(4, 0x9ABC0000), 8u);
  EXPECT_EQ(rig.h->dsp_protocol_errors(0), 1u);
  EXPECT_EQ(rig.h->eeprom(0)[0x9100], 0xFF);
  // Steps out of place get no answer; an unknown command is refused at once.
  EXPECT_FALSE(rig.step(8, std::nullopt, 100'000));
  EXPECT_EQ(rig.step(5, Rig::header(0x77, 4)), 0x80u);
}

TEST(Dsp, CommandsOfTheCarrier) {
  Rig rig;
  rig.boot();
  // Sample rate: exchange off, the 32-bit rate as it is.
  EXPECT_EQ(*rig.dsp_read(0, Rig::header(0x02, 4), 4), (Bytes{0x40, 0x1F, 0, 0}));
  ASSERT_TRUE(rig.dsp_write(0, Rig::header(0x01, 4), {0x80, 0xBB, 0, 0}));
  EXPECT_EQ(rig.h->sample_rate(0), 48000u);
  ASSERT_TRUE(rig.dsp_write(0, Rig::header(0x01, 4), {0x10, 0x27, 0, 0}));  // 10000 Hz
  EXPECT_EQ(rig.h->sample_rate(0), 48000u) << "an unsupported rate changes nothing";
  // Per-line stores travel as 16-bit items: what the host exchanged, the DSP holds as the
  // host's buffer had it, and gives back the same way.
  struct Store {
    std::uint8_t set_op, set_cls, get_op, get_cls;
    std::size_t length;
  };
  for (Store s : {Store{0x07, 3, 0x06, 3, 44}, Store{0x08, 3, 0x0D, 3, 8},
                  Store{0x0C, 3, 0x0B, 3, 4}, Store{0x03, 0, 0x04, 0, 4}}) {
    for (std::uint8_t line : {2, 5}) {
      Bytes data = pattern(s.length, static_cast<std::uint8_t>(s.set_op * 16 + line));
      Bytes wire = data;
      Rig::swap_halves(wire);
      ASSERT_TRUE(rig.dsp_write(0, Rig::header(s.set_op, s.set_cls, line), wire));
      EXPECT_EQ(rig.h->last_command_data(0), data);
      auto back = rig.dsp_read(0, Rig::header(s.get_op, s.get_cls, line), s.length);
      ASSERT_TRUE(back);
      Rig::swap_halves(*back);
      EXPECT_EQ(*back, data) << "command " << int(s.get_op) << " line " << int(line);
    }
  }
  // Firmware address, exchange off.
  EXPECT_EQ(*rig.dsp_read(0, Rig::header(0xA2, 0), 4), (Bytes{0x00, 0x40, 0, 0}));
  // Board query: model, version, lines as 16-bit items.
  auto q = rig.dsp_read(0, Rig::header(0x03, 4), 8);
  ASSERT_TRUE(q);
  Rig::swap_halves(*q);
  EXPECT_EQ((*q)[0] | ((*q)[1] << 8), 718);
  EXPECT_EQ((*q)[2] | ((*q)[3] << 8), board::kFactoryCarrierVersion);
  // The K806 commands are not the carrier's.
  EXPECT_EQ(rig.step(5, Rig::header(0x11, 4)), 0x80u);
}

TEST(Dsp, LineStateBlockAndLevelsFollowTheLineScript) {
  Rig rig;
  rig.boot();
  board::LineConditions call;
  call.state0 = 1;
  call.state1 = 3;
  call.state2 = -2;
  call.level = 1200;
  call.digits = "5#0A";
  rig.h->script_line(3, rig.engine.now() + 1'000'000, call);
  rig.h->set_line_audio(4, board::LineAudio::Silence);
  rig.run_for(2'000'000);
  auto block = rig.dsp_read(0, Rig::header(0x01, 3, 3), 44);
  ASSERT_TRUE(block);
  Rig::swap_halves(*block);
  auto word = [&](int k) {
    return static_cast<std::int16_t>((*block)[2 * k] | ((*block)[2 * k + 1] << 8));
  };
  EXPECT_EQ(word(0), 1);
  EXPECT_EQ(word(1), 3);
  EXPECT_EQ(word(2), -2);
  EXPECT_EQ(word(3), 1200) << "the measured level";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block->data() + 12)), "5#0A");
  auto levels = rig.dsp_read(0, Rig::header(0x05, 0), 32);
  ASSERT_TRUE(levels);
  Rig::swap_halves(*levels);
  EXPECT_EQ((*levels)[6] | ((*levels)[7] << 8), 1200);
  EXPECT_EQ((*levels)[8] | ((*levels)[9] << 8), 0) << "a silent line";
  EXPECT_GT((*levels)[0] | ((*levels)[1] << 8), 0);
}

TEST(Dsp, BootFromTheEeprom) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> prepare;
    DspState state;
    std::uint16_t version;
  };
  const Case cases[] = {
      {"factory", [](Bytes&) {}, DspState::Running, board::kFactoryCarrierVersion},
      {"damaged application", [](Bytes& e) { e[board::kFirmwareAddress + 200] ^= 1; },
       DspState::BootloaderOnly, board::kFactoryBootVersion},
      {"damaged loader", [](Bytes& e) { e[40] ^= 0x80; }, DspState::Silent, 0},
      {"erased", [](Bytes& e) { std::fill(e.begin(), e.end(), 0xFF); }, DspState::Silent, 0},
      {"update at the firmware address",
       [](Bytes& e) {
         board::store_dsp_file(e, board::kFirmwareAddress, board::make_dsp_update_file(0x0119, 9));
       },
       DspState::Running, 0x0119},
      {"update above the running range",
       [](Bytes& e) {
         board::store_dsp_file(e, board::kFirmwareAddress, board::make_dsp_update_file(0x0200, 4));
       },
       DspState::Running, 0x0200},
      {"full image written at 0",
       [](Bytes& e) { board::store_dsp_file(e, 0, board::make_dsp_full_file(0x0102, 0x0107, 5)); },
       DspState::Running, 0x0107},
  };
  for (const Case& c : cases) {
    Rig rig;
    Bytes e(rig.h->eeprom(0).begin(), rig.h->eeprom(0).end());
    c.prepare(e);
    rig.h->write_eeprom(0, 0, e);
    rig.boot();
    EXPECT_EQ(rig.h->dsp_state(0), c.state) << c.name << " " << rig.seed();
    EXPECT_EQ(rig.h->dsp_version(0), c.version) << c.name;
    EXPECT_EQ(rig.r(MBOX6), c.version) << c.name << ": ready word";
    auto eeprom_read = rig.dsp_read(0, Rig::header(0xA0, 4, 0, 0), 4);
    EXPECT_EQ(eeprom_read.has_value(), c.state != DspState::Silent) << c.name;
    auto rate = rig.dsp_read(0, Rig::header(0x02, 4), 4);
    EXPECT_EQ(rate.has_value(), c.state == DspState::Running) << c.name;
  }
}

TEST(Dsp, HeldAtPowerOnUnlessItBootsByItself) {
  for (bool boots : {false, true}) {
    board::BoardDescription d;
    d.boots_at_power_on = boots;
    Rig rig(d);
    rig.power_on();
    rig.run_for(500'000'000);
    EXPECT_EQ(rig.r(MBOX6), boots ? board::kFactoryCarrierVersion : 0u);
    EXPECT_EQ(rig.r(MBOX1) & 0xFFFF, boots ? 0xFFE0u : 0u);
  }
}

TEST(Dsp, SecondUnitOnACarrierAloneIsSilent) {
  Rig rig;
  rig.boot();
  EXPECT_FALSE(rig.dsp_read(1, Rig::header(0x11, 4), 2));
  EXPECT_NE(rig.r(P2LDBELL), 0u) << "nobody took the doorbell";
  // The next transaction on unit 0 starts clean.
  EXPECT_TRUE(rig.dsp_read(0, Rig::header(0x02, 4), 4));
}

TEST(Dsp, K742AnswersOnUnitOne) {
  Rig rig(with(Mezzanine::K742));
  rig.boot();
  auto q = rig.dsp_read(1, Rig::header(0x03, 4), 8);
  ASSERT_TRUE(q) << rig.seed();
  Rig::swap_halves(*q);
  EXPECT_EQ((*q)[0] | ((*q)[1] << 8), 742);
  ASSERT_TRUE(rig.dsp_write(1, Rig::header(0xA1, 3, 0x10, 0), {7, 8, 9}));
  EXPECT_EQ(rig.h->eeprom(1)[0x10], 7);
  EXPECT_EQ(rig.h->eeprom(0)[0x10], board::factory_contents({}).eeprom[0][0x10]);
}

TEST(Dsp, K806FlashSerialAndSettings) {
  Rig rig(with(Mezzanine::K806));
  rig.boot();
  EXPECT_EQ(rig.r(MBOX4) >> 24, board::kFactoryK806FpgaVersion);
  EXPECT_EQ(rig.r(MBOX5), board::kFactoryK806Version);
  // Flash: a page write replaces the page (no erase), exchange on.
  Bytes page = pattern(256, 3);
  Bytes wire = page;
  Rig::swap_halves(wire);
  ASSERT_TRUE(rig.dsp_write(1, 0xA4 | (0x012300u << 8), wire)) << rig.seed();
  Bytes stored(rig.h->k806_flash().begin() + 0x12300, rig.h->k806_flash().begin() + 0x12400);
  EXPECT_EQ(stored, page);
  Bytes ones(256, 0xFF);
  ASSERT_TRUE(rig.dsp_write(1, 0xA4 | (0x012300u << 8), ones));
  EXPECT_EQ(rig.h->k806_flash()[0x12300], 0xFF) << "bits come back to 1 without an erase";
  auto block = rig.dsp_read(1, 0xA3 | (0x07F000u << 8), 4096);
  ASSERT_TRUE(block);
  Rig::swap_halves(*block);
  EXPECT_TRUE(std::equal(block->begin(), block->end(), rig.h->k806_flash().begin() + 0x7F000));
  EXPECT_EQ((*block)[0xF00] | ((*block)[0xF01] << 8), 8060) << "serial in the info record";
  // Serial number: two bytes, exchange off.
  EXPECT_EQ(*rig.dsp_read(1, Rig::header(0x11, 4), 2), (Bytes{0x7C, 0x1F}));
  ASSERT_TRUE(rig.dsp_write(1, Rig::header(0x10, 4), {0xD2, 0x04}));
  EXPECT_EQ(rig.h->k806_serial(), 1234);
  // Values, channel values and blocks keep what is set.
  Bytes value = {1, 2, 3, 4};
  ASSERT_TRUE(rig.dsp_write(1, Rig::header(0x09, 4, 17), value));
  EXPECT_EQ(*rig.dsp_read(1, Rig::header(0x0A, 4, 17), 4), value);
  Bytes blk = pattern(36, 9);
  ASSERT_TRUE(rig.dsp_write(1, Rig::header(0x0C, 4), blk));
  EXPECT_EQ(*rig.dsp_read(1, Rig::header(0x0E, 4), 36), blk);
  EXPECT_TRUE(rig.dsp_read(1, Rig::header(0x0F, 4), 36));
  ASSERT_TRUE(rig.dsp_write(1, Rig::header(0x0D, 4), {}));
  EXPECT_EQ(rig.h->k806_commands_0d(), 1u);
  // The 806 EEPROM packet: the length byte, then the 16 low address bits.
  ASSERT_TRUE(rig.dsp_write(1, Rig::header(0xA1, 3, 0x34, 0x12), {5, 6, 7}));
  EXPECT_EQ(rig.h->eeprom(1)[0x1234], 5);
  EXPECT_EQ(rig.h->dsp_protocol_errors(1), 0u);
}

TEST(Dsp, FaultSites) {
  Rig rig;
  rig.boot();
  rig.h->faults().dsp[0].silent = true;
  EXPECT_FALSE(rig.dsp_read(0, Rig::header(0x02, 4), 4));
  rig.h->faults().dsp[0].silent = false;
  rig.h->faults().dsp[0].extra_delay = 5'000'000;
  sim::Nanos start = rig.engine.now();
  EXPECT_EQ(rig.step(5, Rig::header(0x02, 4), 10'000'000), 8u);
  EXPECT_GE(rig.engine.now() - start, 5'000'000u);
  rig.h->faults().dsp[0].extra_delay = 0;
  rig.h->faults().dsp[0].wrong_answer = 1.0;
  auto a = rig.step(5, Rig::header(0x02, 4));
  ASSERT_TRUE(a);
  EXPECT_NE(*a, 8u);
}

}  // namespace
}  // namespace board_test

namespace board_test {
namespace {

// The same seed gives the same timings; the jitter is drawn from the engine's streams only.
TEST(Dsp, TimingsAreReproducibleFromTheSeed) {
  auto timeline = [](std::uint64_t seed) {
    Rig rig({}, seed);
    rig.boot();
    std::vector<sim::Nanos> times;
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(rig.dsp_read(0, Rig::header(0x02, 4), 4));
      times.push_back(rig.engine.now());
    }
    return times;
  };
  EXPECT_EQ(timeline(11), timeline(11));
  EXPECT_NE(timeline(11), timeline(12));
}

}  // namespace
}  // namespace board_test

namespace board_test {
namespace {

// The K806's EEPROM packet: the length byte also carries address bits 16..23. A write shows
// its length by its word count; the 64 KiB EEPROM has no address bits above 15.
TEST(Dsp, K806EepromLengthByteWithHighAddressBits) {
  board::BoardDescription d;
  d.mezzanine = board::Mezzanine::K806;
  Rig rig(d);
  rig.boot();
  struct Case {
    std::uint8_t length_byte;
    std::size_t moved;
  };
  // (When the byte itself fits the word count it is taken as the length: 5 | 2 = 7 over two
  // words reads as 7, so such packets are not in the table.)
  for (Case c : {Case{0xF9, 248}, Case{0xF8, 248}, Case{0x0B, 8}, Case{0x05, 5}, Case{0x13, 16}}) {
    Bytes data = pattern(c.moved, c.length_byte);
    ASSERT_TRUE(rig.dsp_write(1, Rig::header(0xA1, c.length_byte, 0x00, 0x20), data));
    EXPECT_EQ(rig.h->last_command_data(1), data) << int(c.length_byte);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), rig.h->eeprom(1).begin() + 0x2000))
        << int(c.length_byte);
  }
  // A read has no word count: a byte above 248 is 248 with high address bits, any other byte
  // is the length. The EEPROM has 16 address bits, so 0x011234 is 0x1234.
  Bytes data = pattern(248, 0x5A);
  ASSERT_TRUE(rig.dsp_write(1, Rig::header(0xA1, 0xF9, 0x34, 0x12), data));
  auto back = rig.dsp_read(1, Rig::header(0xA0, 0xF9, 0x34, 0x12), 248);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
  EXPECT_EQ(rig.h->eeprom(1)[0x1234], data[0]);
  auto tail = rig.dsp_read(1, Rig::header(0xA0, 0x64, 0x34, 0x12), 100);
  ASSERT_TRUE(tail);
  EXPECT_TRUE(std::equal(tail->begin(), tail->end(), data.begin()));
  EXPECT_EQ(rig.h->dsp_protocol_errors(1), 0u);
}

}  // namespace
}  // namespace board_test
