// Saving a configuration flash to a file, and a new serial number for the carrier: end to end
// on the default machine, through the driver, against the board models' flashes.
#include "worker_fixture.h"

namespace fwutest {
namespace {

class FlashBackup : public WorkerTest {
 protected:
  void boot_default() {
    boot_folder(fresh_folder());
    ASSERT_TRUE(open_boards());
    ASSERT_EQ(board_table.count, 2u);
    take_debug();
  }

  // The carrier's flash as the updater's buffers hold it.
  Bytes carrier_flash(int board) {
    auto device = hw(board).epcs();
    Bytes out(device.size());
    for (std::size_t i = 0; i < out.size(); i++) out[i] = board::reverse_bits(device[i]);
    return out;
  }
};

Pattern backup_pattern(std::size_t blocks) {
  Pattern p;
  p.restart().range(FLASH_FULL_SIZE, FLASH_BLOCK_SIZE).steps(blocks);
  return p.finished();
}

// The carrier's whole EPCS through the bit-level port: the file is the flash byte for byte,
// with an erased sector as 0xFF bytes, and no request 4 follows the last block.
TEST_F(FlashBackup, CarrierBackupEqualsTheFlash) {
  boot_default();
  selected_board = entry_of(K718_KIND_WITH_K742);
  hw(0).write_epcs(0x50000, Bytes(FLASH_SECTOR_SIZE, 0xFF));
  FILE* f = create_for_worker("backup.bin");
  WorkerRun r = run_worker(save_eeprom_thread, f);
  EXPECT_EQ(r.update_failed, 0);
  EXPECT_EQ(r.exit_code, 0u);
  std::vector<Post> want = backup_pattern(128).v;
  EXPECT_EQ(r.posts, want) << first_difference(r.posts, want);
  EXPECT_EQ(take_debug(), Lines{});
  Bytes saved = file_bytes("backup.bin");
  ASSERT_EQ(saved.size(), FLASH_FULL_SIZE) << "the worker closed its file";
  EXPECT_TRUE(saved == carrier_flash(0));
  EXPECT_TRUE(std::all_of(saved.begin() + 0x50000, saved.begin() + 0x60000,
                          [](std::uint8_t b) { return b == 0xFF; }));
}

// Port requests start failing after some blocks: the save stops before writing a block it did
// not read, so the file holds exactly the blocks read before.
TEST_F(FlashBackup, CarrierPortRequestsFail) {
  boot_default();
  selected_board = entry_of(K718_KIND_WITH_K742);
  start_run(save_eeprom_thread, create_for_worker("backup.bin"));
  run_until([&] { return run_.posts.size() >= 2 + 3; });
  ASSERT_TRUE(m().sleep().ok());
  ASSERT_TRUE(m().wake().ok());
  WorkerRun r = finish_run();
  EXPECT_EQ(r.update_failed, 1);
  EXPECT_EQ(r.posts, backup_pattern(3).v);
  EXPECT_EQ(take_debug(),
            (Lines{"dev_io_control failed\n", "save_eeprom_thread: epcs_read failed.\n"}));
  Bytes saved = file_bytes("backup.bin");
  ASSERT_EQ(saved.size(), 3u * FLASH_BLOCK_SIZE);
  EXPECT_TRUE(std::equal(saved.begin(), saved.end(), carrier_flash(0).begin()));
}

// A file that takes no bytes (opened for reading only): the save ends at its first block.
TEST_F(FlashBackup, CarrierFileWriteFails) {
  boot_default();
  selected_board = entry_of(K718_KIND_WITH_K742);
  WorkerRun r = run_worker(save_eeprom_thread, open_for_worker("readonly.bin", {}));
  EXPECT_EQ(r.update_failed, 1);
  EXPECT_EQ(r.posts, backup_pattern(0).v);
  EXPECT_EQ(take_debug(), Lines{"save_eeprom_thread: fwrite failed.\n"});
}

TEST_F(FlashBackup, K806BackupEqualsTheFlash) {
  SKIP_HEAVY_UNDER_SANITIZERS();
  boot_default();
  selected_board = entry_of(K718_KIND_WITH_K806);
  for (bool erased : {false, true}) {
    SCOPED_TRACE(erased ? "erased flash" : "factory flash");
    if (erased) hw(1).write_k806_flash(0, Bytes(FLASH_FULL_SIZE, 0xFF));
    const std::uint64_t transactions = hw(1).dsp_transactions(1);
    WorkerRun r = run_worker(save_806_eeprom_thread, create_for_worker("k806.bin"));
    EXPECT_EQ(r.update_failed, 0);
    EXPECT_EQ(r.posts, backup_pattern(128).v);
    EXPECT_EQ(take_debug(), Lines{});
    EXPECT_EQ(hw(1).dsp_transactions(1) - transactions, 128u);
    auto flash = hw(1).k806_flash();
    Bytes saved = file_bytes("k806.bin");
    ASSERT_EQ(saved.size(), FLASH_FULL_SIZE);
    EXPECT_TRUE(std::equal(saved.begin(), saved.end(), flash.begin()));
    if (erased) {
      EXPECT_EQ(saved, Bytes(FLASH_FULL_SIZE, 0xFF));
    }
  }
}

// The module falls silent at block 0x23000: the file holds the 0x23000 bytes before it.
TEST_F(FlashBackup, K806FailsAtABlock) {
  boot_default();
  selected_board = entry_of(K718_KIND_WITH_K806);
  const std::uint64_t transactions = hw(1).dsp_transactions(1);
  start_run(save_806_eeprom_thread, create_for_worker("k806.bin"));
  run_until([&] { return hw(1).dsp_transactions(1) - transactions >= 0x23; });
  hw(1).faults().dsp[1].silent = true;
  WorkerRun r = finish_run();
  hw(1).faults().dsp[1].silent = false;
  EXPECT_EQ(r.update_failed, 1);
  EXPECT_EQ(r.posts, backup_pattern(0x23).v);
  EXPECT_EQ(take_debug(), (Lines{"dev_io_control failed\n",
                                 "save_806_eeprom_thread: IOCTL_806_READ_FLASH_BLOCK failed\n"}));
  EXPECT_EQ(hw(1).dsp_transactions(1) - transactions, 0x23u);
  Bytes saved = file_bytes("k806.bin");
  ASSERT_EQ(saved.size(), 0x23000u);
  EXPECT_TRUE(std::equal(saved.begin(), saved.end(), hw(1).k806_flash().begin()));

  r = run_worker(save_806_eeprom_thread, open_for_worker("readonly.bin", {}));
  EXPECT_EQ(r.update_failed, 1);
  EXPECT_EQ(take_debug(), Lines{"save_806_eeprom_thread: fwrite failed\n"});
}

}  // namespace
}  // namespace fwutest
