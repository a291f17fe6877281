// info_record.cpp: reading the info record that the configuration flash keeps beside the FPGA
// configuration, from the carrier's EPCS device or from the K806's flash.
//
// The same reads serve the selection of the main window and the backup name of save_file, so
// they live here once. Window thread.
#include "shell.h"

#include <string.h>

// A failed port request leaves zeros in the bytes it did not read; those would pass for a real
// record (serial number 0, empty name), so the failure is reported instead.
BOOL read_carrier_info(FW_INFO_BLOCK* record) {
  epcs_take_failure();
  epcs_read(FW_INFO_ADDRESS, record, sizeof(*record));
  return !epcs_take_failure();
}

BOOL read_carrier_serial(USHORT* serial) {
  USHORT value = 0;
  epcs_take_failure();
  epcs_read(FW_INFO_ADDRESS, &value, sizeof(value));
  if (epcs_take_failure()) {
    return FALSE;
  }
  *serial = value;
  return TRUE;
}

// One buffer is both input and output: the reply repeats the 4-byte header before the data.
BOOL read_806_info(HANDLE board, FW_INFO_BLOCK* record) {
  static FLASH_BLOCK_806 block;  // 4100 bytes, window thread only
  memset(&block, 0, sizeof(block));
  block.opcode = K806_READ_FLASH_OPCODE;
  block.address[0] = (UCHAR)K806_INFO_BLOCK_ADDRESS;
  block.address[1] = (UCHAR)(K806_INFO_BLOCK_ADDRESS >> 8);
  block.address[2] = (UCHAR)(K806_INFO_BLOCK_ADDRESS >> 16);
  if (dev_io_control(board, IOCTL_806_READ_FLASH_BLOCK, &block, sizeof(block), &block,
                     sizeof(block)) != 1) {
    return FALSE;
  }
  memcpy(record, block.data + K806_INFO_BLOCK_OFFSET, sizeof(*record));
  return TRUE;
}
