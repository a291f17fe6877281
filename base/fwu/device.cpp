// device.cpp: board discovery and the one road by which the updater reaches a board.
//
// Every request of the updater, from the window thread and from the worker alike, goes through
// dev_io_control; nothing else calls DeviceIoControl.
#include "fwu.h"

#include <string.h>

BOARD_TABLE board_table;

// Sends one control request and waits for it. The result is the platform call's own, so a
// caller treats exactly 1 as success. Any thread; blocks for as long as the driver takes.
BOOL dev_io_control(HANDLE handle, DWORD code, void* input, DWORD input_length, void* output,
                    DWORD output_length) {
  DWORD returned = 0;  // callers know the sizes of their replies
  BOOL result =
      DeviceIoControl(handle, code, input, input_length, output, output_length, &returned, NULL);
  if (result != 1) {
    OutputDebugStringA("dev_io_control failed\n");
  }
  return result;
}

// Opens every device "\\.\718_0" to "\\.\718_9" that will open for exclusive use and records
// what the driver says of its mezzanine. All ten names are tried: numbers given back at a
// removal leave gaps. Runs once, on the program's only thread, before any window exists.
BOOL open_dev(void) {
  board_table.count = 0;
  for (int n = 0; n < BOARD_TABLE_SIZE; n++) {
    char name[32];
    sprintf(name, K718_DEVICE_NAME_FORMAT, n);
    // Share mode 0: the raw handle is the board's alone, so no other program can clock the
    // EPCS pins or write an EEPROM in between.
    HANDLE handle =
        CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (handle == INVALID_HANDLE_VALUE) {
      continue;
    }
    BOARD_ENTRY* entry = &board_table.entries[board_table.count];
    memset(entry, 0, sizeof(*entry));
    entry->handle = handle;

    MEMORY_REQUEST request = {K718_SPACE_BRIDGE, 4, BRIDGE_BOARD_KIND, 0};
    ULONG kind_word = 0;
    if (dev_io_control(handle, IOCTL_MZRW_READ_MEMORY, &request, sizeof(request), &kind_word,
                       sizeof(kind_word)) == 1) {
      entry->mezzanine_kind = (USHORT)(kind_word >> 16);
    }

    ULONG installed = 0;
    if (dev_io_control(handle, IOCTL_MZRW_IS_MEZZANINE_INSTALLED, NULL, 0, &installed,
                       sizeof(installed)) == 1 &&
        installed == 1) {
      entry->mezzanine_installed = 1;
    }
    board_table.count++;
  }
  if (board_table.count == 0) {
    OutputDebugStringA("open_dev: no devices, exit.\n");
    return FALSE;
  }
  return TRUE;
}
