// The EPCS4 driven pin by pin through local register 0, as its datasheet describes it.
#include "rig.h"

namespace board_test {
namespace {

constexpr std::uint32_t SEL = 0x04, CLK = 0x08, DATA = 0x10;

class Pins {
 public:
  explicit Pins(Rig& rig) : rig_(rig) {}
  void set(std::uint32_t v) { rig_.board->bar_write(2, 0, 4, v); }
  bool out() { return rig_.board->bar_read(2, 0, 4) & 1; }
  void select() { set(SEL); }
  void deselect() { set(0); }
  void put_bit(bool bit) {
    std::uint32_t v = SEL | (bit ? DATA : 0);
    set(v);
    set(v | CLK);
    set(v);
  }
  void put(std::uint8_t b) {
    for (int i = 7; i >= 0; --i) put_bit((b >> i) & 1);
  }
  std::uint8_t get() {
    std::uint8_t b = 0;
    for (int i = 0; i < 8; ++i) {
      b = static_cast<std::uint8_t>((b << 1) | (out() ? 1 : 0));
      set(SEL | CLK);
      set(SEL);
    }
    return b;
  }
  void command(std::initializer_list<std::uint8_t> bytes) {
    select();
    for (auto b : bytes) put(b);
    deselect();
  }
  void address(std::uint32_t a) {
    put(static_cast<std::uint8_t>(a >> 16));
    put(static_cast<std::uint8_t>(a >> 8));
    put(static_cast<std::uint8_t>(a));
  }
  Bytes read(std::uint32_t a, std::size_t n) {
    select();
    put(0x03);
    address(a);
    Bytes out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(get());
    deselect();
    return out;
  }
  std::uint8_t status() {
    select();
    put(0x05);
    std::uint8_t s = get();
    deselect();
    return s;
  }
  void program(std::uint32_t a, const Bytes& data) {
    select();
    put(0x02);
    address(a);
    for (auto b : data) put(b);
    deselect();
  }
  // Polls the status every 100 µs of virtual time; returns how long the device was busy.
  sim::Nanos wait_idle(sim::Nanos limit = 12'000'000'000) {
    sim::Nanos start = rig_.engine.now();
    while (status() & 1) {
      if (rig_.engine.now() - start > limit) break;
      rig_.run_for(100'000);
    }
    return rig_.engine.now() - start;
  }

 private:
  Rig& rig_;
};

class EpcsTest : public ::testing::Test {
 protected:
  EpcsTest() : pins(rig) {
    rig.power_on();
    Bytes blank(board::kEpcsSize, 0xFF);
    rig.h->write_epcs(0, blank);
  }
  Rig rig;
  Pins pins;
};

TEST_F(EpcsTest, SiliconIdAndRepeatedStatus) {
  pins.select();
  pins.put(0xAB);
  pins.put(0);
  pins.put(0);
  pins.put(0);
  EXPECT_EQ(pins.get(), 0x12) << rig.seed();
  pins.deselect();
  pins.command({0x06});
  pins.select();
  pins.put(0x05);
  // The status repeats for as long as the device stays selected.
  EXPECT_EQ(pins.get(), 0x02);
  EXPECT_EQ(pins.get(), 0x02);
  pins.deselect();
}

TEST_F(EpcsTest, BitOrderAndOutputEdge) {
  Bytes raw = {0xA5, 0x3C};
  rig.h->write_epcs(0x1234, raw);
  pins.select();
  pins.put(0x03);
  pins.address(0x1234);
  // The first bit is there after the last address bit's falling edge: the MSB of 0xA5.
  EXPECT_TRUE(pins.out());
  // A rising edge does not change the output; the falling edge does.
  pins.set(SEL | CLK);
  EXPECT_TRUE(pins.out());
  pins.set(SEL);
  EXPECT_FALSE(pins.out());  // bit 6 of 0xA5
  pins.deselect();
  EXPECT_EQ(pins.read(0x1234, 2), raw);
}

TEST_F(EpcsTest, WriteEnableLatchRules) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> before;  // commands sent before the program
    std::uint8_t expected;
  };
  const Case cases[] = {
      {"no write enable", {}, 0xFF},
      {"write enable", {{0x06}}, 0x5A},
      {"enable then disable", {{0x06}, {0x04}}, 0xFF},
      {"enable with a stray byte", {{0x06, 0x00}}, 0xFF},
  };
  std::uint32_t page = 0x20000;
  for (const Case& c : cases) {
    for (const auto& cmd : c.before) {
      pins.select();
      for (auto b : cmd) pins.put(b);
      pins.deselect();
    }
    pins.program(page, {0x5A});
    pins.wait_idle();
    EXPECT_EQ(pins.read(page, 1)[0], c.expected) << c.name << " " << rig.seed();
    EXPECT_EQ(pins.status() & 0x02, 0) << c.name << ": the latch is clear afterwards";
    page += 0x100;
  }
  // One enable serves one operation only.
  pins.command({0x06});
  pins.program(page, {0x0F});
  pins.wait_idle();
  pins.program(page, {0x00});
  pins.wait_idle();
  EXPECT_EQ(pins.read(page, 1)[0], 0x0F);
}

TEST_F(EpcsTest, ProgramClearsBitsAndWrapsInItsPage) {
  rig.h->write_epcs(0x300, Bytes{0xF0});
  pins.command({0x06});
  pins.program(0x300, {0x3C});
  EXPECT_EQ(pins.status() & 0x03, 0x03) << "busy with the latch still set";
  sim::Nanos busy = pins.wait_idle();
  EXPECT_GE(busy, 1'500'000u);
  EXPECT_LE(busy, 5'000'000u);
  EXPECT_EQ(pins.read(0x300, 1)[0], 0x30);
  // Four bytes from 0x1FE: the last two wrap to the start of the same page.
  pins.command({0x06});
  pins.program(0x1FE, {1, 2, 3, 4});
  pins.wait_idle();
  EXPECT_EQ(pins.read(0x1FE, 2), (Bytes{1, 2}));
  EXPECT_EQ(pins.read(0x100, 2), (Bytes{3, 4}));
  EXPECT_EQ(pins.read(0x200, 1)[0], 0xFF);
}

TEST_F(EpcsTest, EraseTimingAndBusyRules) {
  Bytes zeros(0x20000, 0);
  rig.h->write_epcs(0x40000, zeros);
  pins.command({0x06});
  pins.select();
  pins.put(0xD8);
  pins.address(0x4ABCD);  // any address in the sector
  pins.deselect();
  // While busy only the status is served: a read, an enable and a program are ignored.
  pins.command({0x06});
  EXPECT_EQ(pins.status() & 0x02, 0x02);  // still the first enable's latch
  EXPECT_EQ(pins.read(0x40000, 1)[0], 0x00);
  sim::Nanos busy = pins.wait_idle();
  EXPECT_GE(busy, 2'000'000'000u) << rig.seed();
  EXPECT_LE(busy, 3'000'000'000u) << rig.seed();
  EXPECT_EQ(pins.read(0x40000, 4), Bytes(4, 0xFF));
  EXPECT_EQ(pins.read(0x4FFFC, 4), Bytes(4, 0xFF));
  EXPECT_EQ(pins.read(0x50000, 1)[0], 0x00) << "the next sector is untouched";
  EXPECT_EQ(pins.status(), 0);
  // Bulk erase clears everything.
  pins.command({0x06});
  pins.command({0xC7});
  busy = pins.wait_idle();
  EXPECT_GE(busy, 5'000'000'000u);
  EXPECT_EQ(pins.read(0x50000, 1)[0], 0xFF);
}

TEST_F(EpcsTest, BlockProtection) {
  // BP2..BP0 -> lowest protected sector (8 = none).
  const unsigned first_protected[8] = {8, 7, 6, 4, 0, 0, 0, 0};
  for (unsigned bp = 0; bp < 8; ++bp) {
    pins.command({0x06});
    pins.command({0x01, static_cast<std::uint8_t>(bp << 2)});
    pins.wait_idle();
    ASSERT_EQ(pins.status(), bp << 2);
    for (unsigned sector : {0u, 3u, 4u, 5u, 6u, 7u}) {
      std::uint32_t a = sector * 0x10000 + bp * 0x100;
      pins.command({0x06});
      pins.program(a, {0x00});
      pins.wait_idle();
      bool is_protected = sector >= first_protected[bp];
      EXPECT_EQ(pins.read(a, 1)[0], is_protected ? 0xFF : 0x00)
          << "bp " << bp << " sector " << sector << " " << rig.seed();
      EXPECT_EQ(pins.status() & 0x02, 0) << "latch cleared even when refused";
    }
  }
  // Any protection refuses a bulk erase.
  pins.command({0x06});
  pins.command({0xC7});
  EXPECT_EQ(pins.status() & 0x01, 0);
  EXPECT_EQ(pins.read(0, 1)[0], 0x00);
}

TEST_F(EpcsTest, ReleaseInsideAByteAbortsTheCommand) {
  struct Case {
    const char* name;
    int extra_bits;  // bits clocked after the last whole data byte
    bool programmed;
  };
  const Case cases[] = {{"whole bytes", 0, true}, {"three more bits", 3, false}};
  std::uint32_t a = 0x60000;
  for (const Case& c : cases) {
    pins.command({0x06});
    pins.select();
    pins.put(0x02);
    pins.address(a);
    pins.put(0x11);
    for (int i = 0; i < c.extra_bits; ++i) pins.put_bit(false);
    pins.deselect();
    pins.wait_idle();
    EXPECT_EQ(pins.read(a, 1)[0], c.programmed ? 0x11 : 0xFF) << c.name;
    a += 0x100;
  }
  // A DSP transaction's unit-select byte write drops the chip select in the middle.
  pins.command({0x06});
  pins.select();
  pins.put(0xD8);
  pins.put(0x06);
  pins.put_bit(false);
  rig.board->bar_write(2, 0, 1, 1);
  pins.deselect();
  EXPECT_EQ(pins.status() & 0x01, 0) << "no erase started";
  EXPECT_EQ(pins.read(0x60000, 1)[0], 0x11);
}

TEST_F(EpcsTest, FaultSites) {
  rig.h->faults().epcs_stuck_busy = true;
  pins.command({0x06});
  EXPECT_EQ(pins.status(), 0x01);
  rig.h->faults().epcs_stuck_busy = false;
  rig.h->faults().epcs_stuck_bits.push_back({0x100, 0x81, 0x01});
  EXPECT_EQ(pins.read(0x100, 1)[0], 0x7F);
  rig.h->faults().epcs_program_fails = 1.0;
  pins.command({0x06});
  pins.program(0x200, {0x00});
  pins.wait_idle();
  EXPECT_EQ(pins.read(0x200, 1)[0], 0xFF);
}

}  // namespace
}  // namespace board_test
