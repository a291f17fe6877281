// The EPCS layer against the board's EPCS model, through the driver's memory window: the
// signal traffic of each command, reads, erases and programs compared with the board's own
// view of the flash, the busy limits in virtual time (also across the wrap of the 32-bit tick
// count), and the failure record when port requests fail.
#include "fwu_fixture.h"

#include <algorithm>

namespace fwutest {
namespace {

// One access to local register 0 as the board saw it.
struct PortAccess {
  bool write;
  std::uint32_t value;  // written; reads are recorded as 0
  bool operator==(const PortAccess&) const = default;
};
std::ostream& operator<<(std::ostream& os, const PortAccess& a) {
  return os << (a.write ? "W" : "R") << std::hex << a.value << std::dec;
}

// The traffic the EPCS command set asks for, built from the pin assignment: chip select 0x04,
// DCLK 0x08, ASDI 0x10; data sampled on the rising edge, the device shifting on the falling one.
struct Traffic {
  std::vector<PortAccess> v;
  Traffic& write(std::uint32_t value) {
    v.push_back({true, value});
    return *this;
  }
  Traffic& out_bit(int bit) {
    std::uint32_t level = bit ? 0x14 : 0x04;
    return write(level).write(level | 0x08).write(level);
  }
  Traffic& out_msb_first(std::uint8_t byte) {
    for (int i = 7; i >= 0; i--) out_bit((byte >> i) & 1);
    return *this;
  }
  Traffic& out_lsb_first(std::uint8_t byte) {
    for (int i = 0; i < 8; i++) out_bit((byte >> i) & 1);
    return *this;
  }
  Traffic& in_byte() {
    for (int i = 0; i < 8; i++) {
      v.push_back({false, 0});
      write(0x0C).write(0x04);
    }
    return *this;
  }
};

class Epcs : public UpdaterTest {
 protected:
  void boot_one(board::Mezzanine mezzanine = board::Mezzanine::None) {
    boot({carrier(mezzanine)});
    ASSERT_TRUE(open_boards());
    ASSERT_EQ(board_table.count, 1u);
    selected_board = 0;
    take_debug();
  }

  // Records every access to local register 0 while body runs in the updater.
  std::vector<PortAccess> traffic_of(std::function<void()> body) {
    std::vector<PortAccess> seen;
    hw().set_access_observer([&](const board::RegisterAccess& a) {
      if (a.space == board::RegisterAccess::Bar2 && a.offset == 0) {
        EXPECT_EQ(a.width, 4u);
        seen.push_back({a.write, a.write ? a.value : 0});
      }
    });
    run(std::move(body));
    hw().set_access_observer({});
    return seen;
  }

  // The flash as the updater's buffers hold it (the device keeps each byte bit-reversed).
  std::vector<std::uint8_t> flash(std::uint32_t address, std::uint32_t count) {
    auto device = hw().epcs();
    std::vector<std::uint8_t> out(count);
    for (std::uint32_t i = 0; i < count; i++) out[i] = board::reverse_bits(device[address + i]);
    return out;
  }

  // Virtual time one call in the updater takes.
  sim::Nanos timed(std::function<void()> body) {
    sim::Nanos took = 0;
    run([&] {
      sim::Nanos start = m().engine().now();
      body();
      took = m().engine().now() - start;
    });
    return took;
  }
};

TEST_F(Epcs, CommandFraming) {
  boot_one();
  std::uint8_t page[FLASH_PAGE_SIZE];
  for (unsigned i = 0; i < sizeof(page); i++) page[i] = std::uint8_t(i == 0 ? 0x01 : 0xFF - i);

  struct Case {
    const char* what;
    std::function<void()> call;
    Traffic expected;
  };
  Traffic read0, read2, enable, page_program, unprotect, erase;
  // A read of nothing still sends the command and the address: 0x7FF00 goes out as 07 FF 00.
  read0.write(0x04).out_msb_first(0x03).out_msb_first(0x07).out_msb_first(0xFF).out_msb_first(0x00);
  read0.write(0x00);
  read2.write(0x04).out_msb_first(0x03).out_msb_first(0x07).out_msb_first(0xFF).out_msb_first(0x00);
  read2.in_byte().in_byte().write(0x00);
  enable.write(0x04).out_msb_first(0x06).write(0x00);
  // WRITE BYTES: 0x02 goes out most significant bit first, the data byte 0x01 least significant
  // first; then READ STATUS until the device is idle.
  page_program.write(0x04).out_msb_first(0x06).write(0x00);
  page_program.write(0x04).out_msb_first(0x02).out_msb_first(0x01).out_msb_first(0x23);
  page_program.out_msb_first(0x00);
  for (unsigned i = 0; i < sizeof(page); i++) page_program.out_lsb_first(page[i]);
  page_program.write(0x00).write(0x04).out_msb_first(0x05);
  unprotect.write(0x04).out_msb_first(0x06).write(0x00);
  unprotect.write(0x04).out_msb_first(0x01).out_msb_first(0x00).write(0x00);
  unprotect.write(0x04).out_msb_first(0x05);
  erase.write(0x04).out_msb_first(0x06).write(0x00);
  erase.write(0x04).out_msb_first(0xD8).out_msb_first(0x05).out_msb_first(0x00);
  erase.out_msb_first(0x00).write(0x00).write(0x04).out_msb_first(0x05);

  Case cases[] = {
      {"read of 0 bytes", [] { epcs_read(0x7FF00, nullptr, 0); }, read0},
      {"read of 2 bytes",
       [] {
         USHORT serial;
         epcs_read(0x7FF00, &serial, 2);
       },
       read2},
      {"write enable", [] { epcs_write_enable(); }, enable},
      {"page program", [&] { epcs_write_page(0x12300, page, sizeof(page)); }, page_program},
      {"unprotect", [] { epcs_unprotect(); }, unprotect},
      {"sector erase", [] { epcs_erase_sector(0x50000); }, erase},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PortAccess> seen = traffic_of(c.call);
    const std::vector<PortAccess>& want = c.expected.v;
    // Commands that wait poll the status: after the expected prefix come whole status bytes
    // (8 reads and 16 writes each) and the final deselect.
    ASSERT_GE(seen.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), seen.begin()))
        << "first difference at access "
        << (std::mismatch(want.begin(), want.end(), seen.begin()).first - want.begin());
    std::vector<PortAccess> rest(seen.begin() + want.size(), seen.end());
    bool waits = std::string(c.what) == "page program" || std::string(c.what) == "unprotect" ||
                 std::string(c.what) == "sector erase";
    if (waits) {
      ASSERT_FALSE(rest.empty());
      EXPECT_EQ(rest.back(), (PortAccess{true, 0x00}));
      rest.pop_back();
      ASSERT_EQ(rest.size() % 24, 0u);
      ASSERT_GE(rest.size(), 24u);
      Traffic status;
      for (std::size_t i = 0; i < rest.size() / 24; i++) status.in_byte();
      EXPECT_EQ(rest, status.v);
    } else {
      EXPECT_TRUE(rest.empty());
    }
  }
  EXPECT_EQ(take_debug(), Lines{});
}

TEST_F(Epcs, ReadsTheInfoRecord) {
  boot_one();
  FW_INFO_BLOCK info;
  std::memset(&info, 0xA5, sizeof(info));
  run([&] { epcs_read(FW_INFO_ADDRESS, &info, sizeof(info)); });
  EXPECT_EQ(info.serial_num, 1000);
  EXPECT_STREQ(info.file_name, "k718_factory.pof");
  EXPECT_STREQ(info.date, "01/06/2026");
  std::vector<std::uint8_t> got(sizeof(info));
  std::memcpy(got.data(), &info, sizeof(info));
  EXPECT_EQ(got, flash(FW_INFO_ADDRESS, sizeof(info)));

  // Reads that start anywhere and cross page boundaries.
  std::vector<std::uint8_t> block(300);
  run([&] { epcs_read(0x1F0, block.data(), DWORD(block.size())); });
  EXPECT_EQ(block, flash(0x1F0, 300));
  EXPECT_FALSE(epcs_take_failure());
  EXPECT_EQ(take_debug(), Lines{});
}

// Unprotect, erase one sector and program two of its pages: the pages read back as written,
// the rest of the sector is blank and the neighbouring sectors are untouched.
TEST_F(Epcs, EraseAndProgramThroughTheLayer) {
  boot_one();
  std::vector<std::uint8_t> before = flash(0, FLASH_FULL_SIZE);
  std::vector<std::uint8_t> pages(2 * FLASH_PAGE_SIZE);
  for (std::size_t i = 0; i < pages.size(); i++) pages[i] = std::uint8_t(i * 7 + 3);
  std::vector<std::uint8_t> readback(FLASH_BLOCK_SIZE, 0xA5);
  sim::Nanos erase_took = 0;
  run([&] {
    epcs_unprotect();
    sim::Nanos start = m().engine().now();
    epcs_erase_sector(0x10000);
    erase_took = m().engine().now() - start;
    epcs_write_page(0x10000, pages.data(), FLASH_PAGE_SIZE);
    epcs_write_page(0x10100, pages.data() + FLASH_PAGE_SIZE, FLASH_PAGE_SIZE);
    epcs_read(0x10000, readback.data(), FLASH_BLOCK_SIZE);
  });
  // The wait follows the device's busy bit: a sector erase takes it 2 s, and up to 30 % more.
  EXPECT_GE(erase_took, 2000 * kMillisecond);
  EXPECT_LT(erase_took, 2700 * kMillisecond);

  std::vector<std::uint8_t> expected(FLASH_BLOCK_SIZE, 0xFF);
  std::copy(pages.begin(), pages.end(), expected.begin());
  EXPECT_EQ(readback, expected);

  std::vector<std::uint8_t> after = flash(0, FLASH_FULL_SIZE);
  std::vector<std::uint8_t> sector(after.begin() + 0x10000, after.begin() + 0x20000);
  std::vector<std::uint8_t> blank_sector(0x10000, 0xFF);
  std::copy(pages.begin(), pages.end(), blank_sector.begin());
  EXPECT_EQ(sector, blank_sector);
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 0x10000, after.begin()));
  EXPECT_TRUE(std::equal(before.begin() + 0x20000, before.end(), after.begin() + 0x20000));
  EXPECT_EQ(hw().epcs_status() & 0x03, 0) << "idle, write-enable latch cleared";
  EXPECT_FALSE(epcs_take_failure());
  EXPECT_EQ(take_debug(), Lines{});
}

// Programming only clears bits: pages written over without an erase read back as the AND of
// what was there and of both writes, which is what the callers' verification then sees.
TEST_F(Epcs, ProgramWithoutEraseOnlyClearsBits) {
  boot_one();
  std::vector<std::uint8_t> old = flash(0x2FF00, FLASH_PAGE_SIZE);
  ASSERT_NE(old, std::vector<std::uint8_t>(FLASH_PAGE_SIZE, 0xFF)) << "a page of design data";
  std::vector<std::uint8_t> first(FLASH_PAGE_SIZE), second(FLASH_PAGE_SIZE);
  for (unsigned i = 0; i < FLASH_PAGE_SIZE; i++) {
    first[i] = std::uint8_t(0xF0 | (i & 0x0F));
    second[i] = std::uint8_t(0x3C ^ i);
  }
  std::vector<std::uint8_t> readback(FLASH_PAGE_SIZE);
  run([&] {
    epcs_write_page(0x2FF00, first.data(), FLASH_PAGE_SIZE);
    epcs_write_page(0x2FF00, second.data(), FLASH_PAGE_SIZE);
    epcs_read(0x2FF00, readback.data(), FLASH_PAGE_SIZE);
  });
  for (unsigned i = 0; i < FLASH_PAGE_SIZE; i++) {
    ASSERT_EQ(readback[i], old[i] & first[i] & second[i]) << "byte " << i;
  }
}

// A device that stays busy: each wait gives up a little after its limit with one debug line,
// and the next command is still sent.
TEST_F(Epcs, BusyLimits) {
  boot_one();
  std::vector<std::uint8_t> before = flash(0x20000, 0x10000);
  hw().faults().epcs_stuck_busy = true;
  std::vector<std::uint8_t> page(FLASH_PAGE_SIZE, 0x00);

  struct Case {
    const char* what;
    std::function<void()> call;
    sim::Nanos limit;
  } cases[] = {
      {"sector erase", [] { epcs_erase_sector(0x20000); }, 7000 * kMillisecond},
      {"page program", [&] { epcs_write_page(0x20000, page.data(), FLASH_PAGE_SIZE); },
       100 * kMillisecond},
      {"unprotect", [] { epcs_unprotect(); }, 100 * kMillisecond},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t accesses = 0;
    hw().set_access_observer([&](const board::RegisterAccess& a) {
      if (a.space == board::RegisterAccess::Bar2) accesses++;
    });
    sim::Nanos took = timed(c.call);
    hw().set_access_observer({});
    // The tick count moves in 15.625 ms steps, so the limit is seen up to two steps late.
    EXPECT_GT(took, c.limit);
    EXPECT_LT(took, c.limit + 50 * kMillisecond);
    EXPECT_GT(accesses, 24u);
    EXPECT_EQ(take_debug(), Lines{"__wait_flash_done: EPCS, exit.\n"});
  }
  EXPECT_EQ(flash(0x20000, 0x10000), before) << "a busy device takes no command";
  EXPECT_FALSE(epcs_take_failure());

  // Once the device is free again the same commands finish well within their limits.
  hw().faults().epcs_stuck_busy = false;
  run([] {});
  std::vector<std::uint8_t> readback(FLASH_PAGE_SIZE);
  sim::Nanos took = timed([&] {
    epcs_write_page(0x7E000, page.data(), FLASH_PAGE_SIZE);
    epcs_read(0x7E000, readback.data(), FLASH_PAGE_SIZE);
  });
  EXPECT_LT(took, 100 * kMillisecond);
  EXPECT_EQ(take_debug(), Lines{});
}

// The tick count wraps after 2^32 ms (49.7 days of uptime): an erase wait that starts just
// before the wrap still lasts its 7 s, neither ending at once nor running on.
TEST_F(Epcs, BusyLimitAcrossTheTickWrap) {
  boot_one();
  const sim::Nanos wrap = (sim::Nanos(1) << 32) * kMillisecond;
  ASSERT_LT(now(), wrap - 3 * kSecond);
  m().run_for(wrap - 3 * kSecond - now());
  hw().faults().epcs_stuck_busy = true;
  DWORD ticks_before = 0, ticks_after = 0;
  sim::Nanos took = timed([&] {
    ticks_before = GetTickCount();
    epcs_erase_sector(0x60000);
    ticks_after = GetTickCount();
  });
  EXPECT_GT(ticks_before, ticks_after) << "the count wrapped during the wait";
  EXPECT_GT(took, 7000 * kMillisecond);
  EXPECT_LT(took, 7050 * kMillisecond);
  EXPECT_EQ(take_debug(), Lines{"__wait_flash_done: EPCS, exit.\n"});
  hw().faults().epcs_stuck_busy = false;
}

// Port requests that fail: the first failure is recorded and nothing more is sent, so reads
// answer zeros, a wait ends at once, and the failure is handed to the caller exactly once.
TEST_F(Epcs, FailedPortRequests) {
  boot_one();
  HANDLE good = board_table.entries[0].handle;
  board_table.entries[0].handle = reinterpret_cast<HANDLE>(0x7770);  // never opened

  std::vector<std::uint8_t> block(FLASH_BLOCK_SIZE, 0xA5);
  std::vector<PortAccess> seen;
  sim::Nanos took = 0;
  BOOL first = FALSE, second = TRUE;
  seen = traffic_of([&] {
    sim::Nanos start = m().engine().now();
    epcs_read(0, block.data(), DWORD(block.size()));
    epcs_erase_sector(0x10000);
    took = m().engine().now() - start;
    first = epcs_take_failure();
    second = epcs_take_failure();
  });
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(block, std::vector<std::uint8_t>(FLASH_BLOCK_SIZE, 0));
  EXPECT_LT(took, kMillisecond) << "the erase wait ends at once";
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(take_debug(), Lines{"dev_io_control failed\n"});

  // Cleared, the layer sends again.
  board_table.entries[0].handle = good;
  FW_INFO_BLOCK info{};
  run([&] { epcs_read(FW_INFO_ADDRESS, &info, sizeof(info)); });
  EXPECT_EQ(info.serial_num, 1000);
  EXPECT_FALSE(epcs_take_failure());
  EXPECT_EQ(take_debug(), Lines{});
}

// The system goes to sleep in the middle of a read: the board refuses the requests from then on.
// The bytes before the failure are the flash's, the rest zeros, and one request failed.
TEST_F(Epcs, RequestsFailInTheMiddleOfARead) {
  boot_one();
  std::vector<std::uint8_t> block(FLASH_BLOCK_SIZE, 0xA5);
  bool done = false;
  BOOL failed = FALSE;
  m().spawn(*updater_, "reader", [&] {
    epcs_read(0x40000, block.data(), DWORD(block.size()));
    failed = epcs_take_failure();
    done = true;
  });
  m().run_for(20 * kMillisecond);
  ASSERT_FALSE(done);
  ASSERT_TRUE(m().sleep().ok());
  ASSERT_TRUE(m().run_until([&] { return done; }, 10 * kSecond).finished());
  ASSERT_TRUE(m().wake().ok());

  EXPECT_TRUE(failed);
  EXPECT_EQ(take_debug(), Lines{"dev_io_control failed\n"});
  std::vector<std::uint8_t> device = flash(0x40000, FLASH_BLOCK_SIZE);
  std::size_t good = 0;
  while (good < block.size() && block[good] == device[good]) good++;
  EXPECT_GT(good, 0u);
  EXPECT_LT(good, block.size());
  // The byte being clocked in when the failure came may hold some of its bits; every later byte
  // is zero.
  for (std::size_t i = good + 1; i < block.size(); i++) ASSERT_EQ(block[i], 0) << "byte " << i;
}

}  // namespace
}  // namespace fwutest
