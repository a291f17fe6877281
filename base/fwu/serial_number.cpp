// serial_number.cpp: a new serial number for the carrier, written into the info record by
// rewriting the configuration flash's last sector.
//
// The sector (0x70000 to 0x7FFFF) is read whole, the two bytes at 0x7FF00 are replaced, the
// sector is erased and its non-blank pages programmed again, and the sector is read back and
// compared. Every other byte keeps what was read, so the sector is erased only after all of it
// was read without a failed request: a failed read never becomes the new contents. Between the
// erase and the last page the sector is incomplete on the device. Worker thread.
#include "workers.h"

#include <stdlib.h>
#include <string.h>

#define SECTOR_SERIAL_OFFSET (FW_INFO_ADDRESS - FW_INFO_SECTOR)

// Reads the sector's blocks into buffer, one step each; FALSE (after its line) when a port
// request failed.
static BOOL read_sector_block(DWORD block, UCHAR* buffer) {
  epcs_read(FW_INFO_SECTOR + block, buffer, FLASH_BLOCK_SIZE);
  if (epcs_take_failure()) {
    OutputDebugStringA("serial_num_thread: epcs_read failed.\n");
    return FALSE;
  }
  return TRUE;
}

DWORD WINAPI serial_num_thread(LPVOID serial) {
  BOOL failed = TRUE;
  UCHAR* sector = (UCHAR*)malloc(FLASH_SECTOR_SIZE);
  UCHAR* readback = (UCHAR*)malloc(FLASH_BLOCK_SIZE);

  epcs_take_failure();  // a failure left over from the window's reads is not this change's
  do {
    if (sector == NULL || readback == NULL) {
      OutputDebugStringA("serial_num_thread: malloc failed for sector.\n");
      break;
    }
    memset(sector, 0, FLASH_SECTOR_SIZE);
    post_progress_request(PROGRESS_RESTART);
    post_progress_range(FLASH_SECTOR_SIZE, FLASH_BLOCK_SIZE);
    BOOL read = TRUE;
    for (DWORD block = 0; block < FLASH_SECTOR_SIZE && read; block += FLASH_BLOCK_SIZE) {
      read = read_sector_block(block, sector + block);
      if (read) {
        post_progress_request(PROGRESS_STEP);
      }
    }
    if (!read) {
      break;
    }
    post_progress_request(PROGRESS_RESTART);

    USHORT value = *(const USHORT*)serial;
    sector[SECTOR_SERIAL_OFFSET] = (UCHAR)value;
    sector[SECTOR_SERIAL_OFFSET + 1] = (UCHAR)(value >> 8);

    epcs_unprotect();
    epcs_erase_sector(FW_INFO_SECTOR);
    post_progress_range(FLASH_SECTOR_SIZE, FLASH_PAGE_SIZE);
    for (DWORD page = 0; page < FLASH_SECTOR_SIZE; page += FLASH_PAGE_SIZE) {
      if (!flash_page_blank(sector + page)) {
        epcs_write_page(FW_INFO_SECTOR + page, sector + page, FLASH_PAGE_SIZE);
      }
      post_progress_request(PROGRESS_STEP);
    }

    post_progress_request(PROGRESS_RESTART);
    post_progress_range(FLASH_SECTOR_SIZE, FLASH_BLOCK_SIZE);
    // A port request that failed while programming shows at the first read-back, since the
    // layer has sent nothing since.
    BOOL verified = TRUE;
    for (DWORD block = 0; block < FLASH_SECTOR_SIZE && verified; block += FLASH_BLOCK_SIZE) {
      verified = read_sector_block(block, readback);
      if (verified && memcmp(readback, sector + block, FLASH_BLOCK_SIZE) != 0) {
        OutputDebugStringA("serial_num_thread: check failed.\n");
        verified = FALSE;
      }
      if (verified) {
        post_progress_request(PROGRESS_STEP);
      }
    }
    if (!verified) {
      break;
    }
    post_progress_request(PROGRESS_RESTART);
    failed = FALSE;
  } while (0);

  free(sector);
  free(readback);
  return finish_worker(failed, NULL);
}
