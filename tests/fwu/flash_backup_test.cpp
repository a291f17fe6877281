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

Pattern backup_pattern(std::size_t blocks, bool whole) {
  Pattern p;
  p.restart().range(FLASH_FULL_SIZE, FLASH_BLOCK_SIZE).steps(blocks);
  (void)whole;
  return p.finished();
}

TEST_F(FlashBackup, CarrierBackupEqualsTheFlash) {
  boot_default();
  selected_board = entry_of(K718_KIND_WITH_K742);
  FILE* f = create_for_worker("backup.bin");
  WorkerRun r = run_worker(save_eeprom_thread, f);
  EXPECT_EQ(r.update_failed, 0);
  EXPECT_EQ(r.exit_code, 0u);
  std::vector<Post> want = backup_pattern(128, true).v;
  EXPECT_EQ(r.posts, want) << first_difference(r.posts, want);
  EXPECT_EQ(take_debug(), Lines{});
  Bytes saved = file_bytes("backup.bin");
  ASSERT_EQ(saved.size(), FLASH_FULL_SIZE);
  EXPECT_TRUE(saved == carrier_flash(0));
}

}  // namespace
}  // namespace fwutest
