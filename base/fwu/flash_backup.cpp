// flash_backup.cpp: saving a whole configuration flash to a file, the carrier's through the
// EPCS layer and the K806's through its DSP.
//
// The file is the flash from 0x00000 to 0x7FFFF in address order, no header. A block is written
// to the file only once it was read whole: a failed read ends the save, so a backup is never a
// file of what the port answered after it failed. Worker thread.
#include "workers.h"

#include <string.h>

DWORD WINAPI save_eeprom_thread(LPVOID argument) {
  FILE* file = (FILE*)argument;
  BOOL failed = FALSE;
  UCHAR block[FLASH_BLOCK_SIZE];

  epcs_take_failure();  // a failure left over from the window's reads is not this save's
  post_progress_request(PROGRESS_RESTART);
  post_progress_range(FLASH_FULL_SIZE, FLASH_BLOCK_SIZE);
  for (DWORD address = 0; address < FLASH_FULL_SIZE && !failed; address += FLASH_BLOCK_SIZE) {
    epcs_read(address, block, FLASH_BLOCK_SIZE);
    if (epcs_take_failure()) {
      OutputDebugStringA("save_eeprom_thread: epcs_read failed.\n");
      failed = TRUE;
    } else if (fwrite(block, 1, FLASH_BLOCK_SIZE, file) != FLASH_BLOCK_SIZE) {
      OutputDebugStringA("save_eeprom_thread: fwrite failed.\n");
      failed = TRUE;
    } else {
      post_progress_request(PROGRESS_STEP);
    }
  }
  return finish_worker(failed, file);
}

DWORD WINAPI save_806_eeprom_thread(LPVOID argument) {
  FILE* file = (FILE*)argument;
  HANDLE board = board_table.entries[selected_board].handle;
  BOOL failed = FALSE;
  FLASH_BLOCK_806 block;

  post_progress_request(PROGRESS_RESTART);
  post_progress_range(FLASH_FULL_SIZE, FLASH_BLOCK_SIZE);
  for (DWORD address = 0; address < FLASH_FULL_SIZE && !failed; address += FLASH_BLOCK_SIZE) {
    memset(&block, 0, sizeof(block));
    block.opcode = 0xA3;
    block.address[0] = (UCHAR)address;
    block.address[1] = (UCHAR)(address >> 8);
    block.address[2] = (UCHAR)(address >> 16);
    if (dev_io_control(board, IOCTL_806_READ_FLASH_BLOCK, &block, sizeof(block), &block,
                       sizeof(block)) != 1) {
      OutputDebugStringA("save_806_eeprom_thread: IOCTL_806_READ_FLASH_BLOCK failed\n");
      failed = TRUE;
    } else if (fwrite(block.data, 1, FLASH_BLOCK_SIZE, file) != FLASH_BLOCK_SIZE) {
      OutputDebugStringA("save_806_eeprom_thread: fwrite failed\n");
      failed = TRUE;
    } else {
      post_progress_request(PROGRESS_STEP);
    }
  }
  return finish_worker(failed, file);
}
