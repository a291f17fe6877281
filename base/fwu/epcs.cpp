// epcs.cpp: the carrier's EPCS serial configuration device, driven one signal edge at a time
// through local register 0 of the selected board.
//
// Every edge is one synchronous memory-window request, so nothing here is fast: a 4096-byte
// read costs about 98,000 requests. The routines keep no device state of their own; the state
// is the chip-select bit, so a command runs from its EPCS_SELECT write to its EPCS_IDLE write
// with no other command in between. They run on the window thread or on the one worker, never
// on both at once (the progress window is modal).
#include "fwu.h"

// Set by any port request that failed. From then on the layer sends nothing, reads answer 0 and
// a status wait ends at once, until epcs_take_failure clears it: a backup or a sector rewrite
// must never go on from bytes that were not read.
static BOOL epcs_port_failed;

static HANDLE epcs_board(void) {
  return board_table.entries[selected_board].handle;
}

BOOL epcs_take_failure(void) {
  BOOL failed = epcs_port_failed;
  epcs_port_failed = FALSE;
  return failed;
}

// One read of the port; 0 when the request fails or an earlier one did.
DWORD epcs_read_port(void) {
  if (epcs_port_failed) {
    return 0;
  }
  MEMORY_REQUEST request = {EPCS_PORT_SPACE, EPCS_PORT_WIDTH, EPCS_PORT_OFFSET, 0};
  DWORD value = 0;
  if (dev_io_control(epcs_board(), IOCTL_MZRW_READ_MEMORY, &request, sizeof(request), &value,
                     sizeof(value)) != 1) {
    epcs_port_failed = TRUE;
    return 0;
  }
  return value;
}

// One write of the port; nothing is sent once a request has failed.
void epcs_write_port(DWORD value) {
  if (epcs_port_failed) {
    return;
  }
  MEMORY_REQUEST request = {EPCS_PORT_SPACE, EPCS_PORT_WIDTH, EPCS_PORT_OFFSET, value};
  if (dev_io_control(epcs_board(), IOCTL_MZRW_WRITE_MEMORY, &request, sizeof(request), NULL, 0) !=
      1) {
    epcs_port_failed = TRUE;
  }
}

// The device drives its next bit after each falling edge, so a bit is sampled before its clock
// pulse: the first one is already there once the command and address have gone out.
static UCHAR epcs_clock_in_bit(void) {
  UCHAR bit = (UCHAR)(epcs_read_port() & EPCS_DATA);
  epcs_write_port(EPCS_SELECT | EPCS_DCLK);
  epcs_write_port(EPCS_SELECT);
  return bit;
}

// The device takes ASDI on the rising edge; data is set up with the clock low and held through
// the falling edge.
static void epcs_clock_out_bit(UCHAR bit) {
  DWORD value = bit ? (EPCS_SELECT | EPCS_ASDI) : EPCS_SELECT;
  epcs_write_port(value);
  epcs_write_port(value | EPCS_DCLK);
  epcs_write_port(value);
}

// Commands, addresses and status go most significant bit first, as the command set defines.
UCHAR epcs_get_byte(void) {
  UCHAR value = 0;
  for (int i = 7; i >= 0; i--) {
    value |= (UCHAR)(epcs_clock_in_bit() << i);
  }
  return value;
}

// Data bytes go least significant bit first in both directions, so a byte read back equals the
// byte that was programmed although the device holds its bits reversed.
UCHAR epcs_get_data_byte(void) {
  UCHAR value = 0;
  for (int i = 0; i < 8; i++) {
    value |= (UCHAR)(epcs_clock_in_bit() << i);
  }
  return value;
}

void epcs_put_byte(UCHAR value) {
  for (int i = 7; i >= 0; i--) {
    epcs_clock_out_bit((UCHAR)((value >> i) & 1));
  }
}

void epcs_put_data_byte(UCHAR value) {
  for (int i = 0; i < 8; i++) {
    epcs_clock_out_bit((UCHAR)((value >> i) & 1));
  }
}

// 24-bit address, high byte first.
void epcs_put_addr(DWORD address) {
  epcs_put_byte((UCHAR)(address >> 16));
  epcs_put_byte((UCHAR)(address >> 8));
  epcs_put_byte((UCHAR)address);
}

// READ BYTES: any count, including 0 (command and address only).
void epcs_read(DWORD address, void* buffer, DWORD count) {
  UCHAR* bytes = (UCHAR*)buffer;
  epcs_write_port(EPCS_SELECT);
  epcs_put_byte(EPCS_READ_BYTES);
  epcs_put_addr(address);
  for (DWORD i = 0; i < count; i++) {
    bytes[i] = epcs_get_data_byte();
  }
  epcs_write_port(EPCS_IDLE);
}

void epcs_write_enable(void) {
  epcs_write_port(EPCS_SELECT);
  epcs_put_byte(EPCS_WRITE_ENABLE);
  epcs_write_port(EPCS_IDLE);
}

// Polls the status, which the device repeats while it stays selected, until write-in-progress
// clears or more than limit_ms have passed on the tick count. The difference is taken in 32 bits
// so that it stays right when the count wraps after 49.7 days. A device still busy at the limit
// is deselected and left; the callers' read-back shows what did not finish.
void __wait_flash_done(DWORD limit_ms) {
  epcs_write_port(EPCS_SELECT);
  epcs_put_byte(EPCS_READ_STATUS);
  DWORD start = GetTickCount();
  for (;;) {
    UCHAR status = epcs_get_byte();
    if ((status & EPCS_STATUS_WIP) == 0) {
      epcs_write_port(EPCS_IDLE);
      return;
    }
    if ((DWORD)(GetTickCount() - start) > limit_ms) {
      epcs_write_port(EPCS_IDLE);
      OutputDebugStringA("__wait_flash_done: EPCS, exit.\n");
      return;
    }
  }
}

// WRITE BYTES of one page: callers give a page-aligned address and 256 bytes.
void epcs_write_page(DWORD address, const void* data, DWORD count) {
  const UCHAR* bytes = (const UCHAR*)data;
  epcs_write_enable();
  epcs_write_port(EPCS_SELECT);
  epcs_put_byte(EPCS_WRITE_BYTES);
  epcs_put_addr(address);
  for (DWORD i = 0; i < count; i++) {
    epcs_put_data_byte(bytes[i]);
  }
  epcs_write_port(EPCS_IDLE);
  __wait_flash_done(EPCS_PAGE_WAIT_MS);
}

// WRITE STATUS 0x00 clears the block-protect bits, so that every sector can be erased.
void epcs_unprotect(void) {
  epcs_write_enable();
  epcs_write_port(EPCS_SELECT);
  epcs_put_byte(EPCS_WRITE_STATUS);
  epcs_put_byte(0x00);
  epcs_write_port(EPCS_IDLE);
  __wait_flash_done(EPCS_STATUS_WAIT_MS);
}

// ERASE SECTOR at a sector base.
void epcs_erase_sector(DWORD address) {
  epcs_write_enable();
  epcs_write_port(EPCS_SELECT);
  epcs_put_byte(EPCS_ERASE_SECTOR);
  epcs_put_addr(address);
  epcs_write_port(EPCS_IDLE);
  __wait_flash_done(EPCS_ERASE_WAIT_MS);
}
