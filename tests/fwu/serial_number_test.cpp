// A new serial number for the carrier, written by rewriting the configuration flash's last
// sector through the EPCS layer: what changes in the flash (two bytes and nothing else), the
// commands it costs, the progress requests; and what a failed read, a device stuck busy and a
// device that does not program leave behind.
#include "worker_fixture.h"

namespace fwutest {
namespace {

class SerialNumber : public WorkerTest {
 protected:
  void boot_default() {
    boot_folder(fresh_folder());
    ASSERT_TRUE(open_boards());
    ASSERT_EQ(board_table.count, 2u);
    take_debug();
  }
  Bytes carrier_flash(int board) {
    auto device = hw(board).epcs();
    Bytes out(device.size());
    for (std::size_t i = 0; i < out.size(); i++) out[i] = board::reverse_bits(device[i]);
    return out;
  }
};

Pattern read_phase(std::size_t blocks) {
  Pattern p;
  p.restart().range(FLASH_SECTOR_SIZE, FLASH_BLOCK_SIZE).steps(blocks);
  return p;
}

Pattern whole_pattern() {
  Pattern p = read_phase(16);
  p.restart().range(FLASH_SECTOR_SIZE, FLASH_PAGE_SIZE).steps(256);
  p.restart().range(FLASH_SECTOR_SIZE, FLASH_BLOCK_SIZE).steps(16);
  return p.restart().finished();
}

// 1234 goes in as D2 04 at 0x7FF00 and nothing else of the flash changes. Only the sector's
// non-blank pages are programmed (three commands each), yet the bar steps 256 times; the main
// window then reads 1234 back.
TEST_F(SerialNumber, SetsTheSerialNumberAndNothingElse) {
  SKIP_HEAVY_UNDER_SANITIZERS();
  boot_default();
  // Board 1: a sector blank but for its info page.
  Bytes blank_sector(FLASH_SECTOR_SIZE, 0xFF);
  hw(1).write_epcs(FW_INFO_SECTOR, blank_sector);
  Bytes info = board::make_info_block(1001, "k718_factory.pof", "01/06/2026");
  hw(1).write_epcs(FW_INFO_ADDRESS, board::to_epcs_order(info));
  struct Case {
    int board;
    USHORT kind;
    USHORT serial;
    std::uint64_t pages;
  } cases[] = {{0, K718_KIND_WITH_K742, 1234, 2}, {1, K718_KIND_WITH_K806, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board);
    selected_board = entry_of(c.kind);
    Bytes expected = carrier_flash(c.board);
    ASSERT_NE(expected[FW_INFO_ADDRESS] | expected[FW_INFO_ADDRESS + 1] << 8, c.serial);
    expected[FW_INFO_ADDRESS] = std::uint8_t(c.serial);
    expected[FW_INFO_ADDRESS + 1] = std::uint8_t(c.serial >> 8);
    const Bytes other = carrier_flash(1 - c.board);
    const std::uint64_t commands = hw(c.board).epcs_commands();
    serial_word = c.serial;
    WorkerRun r = run_worker(serial_num_thread, &serial_word);
    EXPECT_EQ(r.update_failed, 0);
    EXPECT_EQ(r.exit_code, 0u);
    std::vector<Post> want = whole_pattern().v;
    EXPECT_EQ(r.posts, want) << first_difference(r.posts, want);
    EXPECT_EQ(take_debug(), Lines{});
    EXPECT_TRUE(carrier_flash(c.board) == expected);
    EXPECT_TRUE(carrier_flash(1 - c.board) == other);
    // 16 reads, unprotect and erase (three commands each), the pages, 16 reads.
    EXPECT_EQ(hw(c.board).epcs_commands() - commands, 16 + 3 + 3 + 3 * c.pages + 16);
  }
  EXPECT_EQ(hw(0).epcs()[FW_INFO_ADDRESS], board::reverse_bits(0xD2));
  EXPECT_EQ(hw(0).epcs()[FW_INFO_ADDRESS + 1], board::reverse_bits(0x04));

  power_cycle();
  ASSERT_TRUE(open_boards());
  selected_board = entry_of(K718_KIND_WITH_K742);
  USHORT shown = 0;
  run([&] { epcs_read(FW_INFO_ADDRESS, &shown, sizeof(shown)); });
  EXPECT_EQ(shown, 1234);
}

// The port fails while the sector is being read: the sector is never unprotected, erased or
// written back, so the flash keeps every byte.
TEST_F(SerialNumber, AFailedReadLeavesTheFlashAlone) {
  boot_default();
  selected_board = entry_of(K718_KIND_WITH_K742);
  const Bytes before = carrier_flash(0);
  serial_word = 4321;
  start_run(serial_num_thread, &serial_word);
  run_until([&] { return run_.posts.size() >= 2 + 5; });
  ASSERT_TRUE(m().sleep().ok());
  const std::uint64_t commands = hw(0).epcs_commands();
  ASSERT_TRUE(m().wake().ok());
  WorkerRun r = finish_run();
  EXPECT_EQ(r.update_failed, 1);
  std::vector<Post> want = read_phase(5).finished().v;
  EXPECT_EQ(r.posts, want) << first_difference(r.posts, want);
  EXPECT_EQ(take_debug(),
            (Lines{"dev_io_control failed\n", "serial_num_thread: epcs_read failed.\n"}));
  EXPECT_EQ(hw(0).epcs_commands(), commands);
  EXPECT_TRUE(carrier_flash(0) == before);
}

// The device is stuck busy from the moment the sector has been read: each wait gives up after
// its limit (100 ms for the status write and each page, 7 s for the erase) with its line, the
// device takes nothing, and the read-back shows it.
TEST_F(SerialNumber, DeviceStuckBusy) {
  SKIP_HEAVY_UNDER_SANITIZERS();
  boot_default();
  selected_board = entry_of(K718_KIND_WITH_K742);
  const Bytes before = carrier_flash(0);
  serial_word = 4321;
  start_run(serial_num_thread, &serial_word);
  run_until([&] { return run_.posts.size() >= 2 + 16; });
  hw(0).faults().epcs_stuck_busy = true;
  const sim::Nanos from = now();
  WorkerRun r = finish_run();
  const sim::Nanos took = now() - from;
  hw(0).faults().epcs_stuck_busy = false;
  EXPECT_EQ(r.update_failed, 1);
  // Status write, erase, the two non-blank pages. Besides them: at most a clock tick of the
  // window's polling for each of the 260 requests posted from then on, and one block read.
  const sim::Nanos limits = 100 * kMillisecond + 7000 * kMillisecond + 2 * 100 * kMillisecond;
  EXPECT_GT(took, limits);
  EXPECT_LT(took, limits + 4 * 2 * 15625 * kMicrosecond + 260 * 15625 * kMicrosecond + kSecond);
  const std::string exit_line = "__wait_flash_done: EPCS, exit.\n";
  EXPECT_EQ(take_debug(), (Lines{exit_line, exit_line, exit_line, exit_line,
                                 "serial_num_thread: check failed.\n"}));
  EXPECT_TRUE(carrier_flash(0) == before);
  Pattern p = read_phase(16);
  p.restart().range(FLASH_SECTOR_SIZE, FLASH_PAGE_SIZE).steps(256);
  p.restart().range(FLASH_SECTOR_SIZE, FLASH_BLOCK_SIZE).finished();
  EXPECT_EQ(r.posts, p.v) << first_difference(r.posts, p.v);
}

// The device erases but does not program: the read-back differs in the block of the info
// record, and the sector is left erased, as a failure between the erase and the last page
// leaves it.
TEST_F(SerialNumber, ProgrammingFails) {
  SKIP_HEAVY_UNDER_SANITIZERS();
  boot_default();
  selected_board = entry_of(K718_KIND_WITH_K742);
  const Bytes before = carrier_flash(0);
  hw(0).faults().epcs_program_fails = 1.0;
  serial_word = 4321;
  WorkerRun r = run_worker(serial_num_thread, &serial_word);
  hw(0).faults().epcs_program_fails = 0.0;
  EXPECT_EQ(r.update_failed, 1);
  EXPECT_EQ(take_debug(), Lines{"serial_num_thread: check failed.\n"});
  Pattern p = read_phase(16);
  p.restart().range(FLASH_SECTOR_SIZE, FLASH_PAGE_SIZE).steps(256);
  p.restart().range(FLASH_SECTOR_SIZE, FLASH_BLOCK_SIZE).steps(15).finished();
  EXPECT_EQ(r.posts, p.v) << first_difference(r.posts, p.v);
  Bytes flash = carrier_flash(0);
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + FW_INFO_SECTOR, flash.begin()));
  EXPECT_TRUE(std::all_of(flash.begin() + FW_INFO_SECTOR, flash.end(),
                          [](std::uint8_t b) { return b == 0xFF; }));
}

}  // namespace
}  // namespace fwutest
