// file_choice.cpp: the open and save dialogs behind the main window's file buttons, and the file
// each of them hands to the shell.
//
// None of the dialogs sets OFN_NOCHANGEDIR: each leaves the chosen file's folder as the current
// directory, which open_pof_file relies on. Files are raw bytes, never translated. Window thread.
#include "shell.h"

#include <string.h>

static void prepare_dialog(OPENFILENAMEA* dialog, HWND owner, const char* title, const char* filter,
                           char* path, DWORD flags) {
  memset(dialog, 0, sizeof(*dialog));
  dialog->lStructSize = sizeof(*dialog);
  dialog->hwndOwner = owner;
  dialog->lpstrFilter = filter;
  dialog->lpstrFile = path;
  dialog->nMaxFile = FILE_NAME_BUFFER_SIZE;
  dialog->lpstrTitle = title;
  dialog->Flags = flags;
}

#define OPEN_DIALOG_FLAGS \
  (OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST | OFN_DONTADDTORECENT)
// No OFN_OVERWRITEPROMPT: a backup replaces a file of the same name without asking.
#define SAVE_DIALOG_FLAGS (OFN_PATHMUSTEXIST | OFN_DONTADDTORECENT)

FILE* open_dsp_file(HWND owner, const char* filter, ULONG* size, char* bare_name) {
  char path[FILE_NAME_BUFFER_SIZE] = "";
  OPENFILENAMEA dialog;
  prepare_dialog(&dialog, owner, "Open", filter, path, OPEN_DIALOG_FLAGS);
  if (!GetOpenFileNameA(&dialog)) {
    return NULL;
  }
  FILE* file = fopen(path, "rb");
  if (file == NULL) {
    return NULL;
  }
  if (fseek(file, 0, SEEK_END) != 0) {
    fclose(file);
    return NULL;
  }
  long end = ftell(file);
  if (end < 0 || fseek(file, 0, SEEK_SET) != 0) {
    fclose(file);
    return NULL;
  }
  *size = (ULONG)end;

  USHORT version = ver_or_addr_from_file(file, 1);
  char status[FILE_NAME_BUFFER_SIZE + 32];
  sprintf(status, "%s, version %d.%d", path, (version >> 8) & 0xFF, version & 0xFF);
  set_field_text(owner, IDC_STATUS_LINE, status);

  strcpy(bare_name, bare_file_name(path));
  return file;
}

// The proposed name comes from the flash's own record. A record that cannot be read proposes
// nothing: a name made of the zeros of a failed read would pass for a real one.
FILE* save_file(HWND owner, USHORT kind) {
  FW_INFO_BLOCK record;
  if (kind == K718_KIND_WITH_K806) {
    if (!read_806_info(board_table.entries[selected_board].handle, &record)) {
      OutputDebugStringA("save_file: IOCTL_806_READ_FLASH_BLOCK failed\n");
      return NULL;
    }
  } else if (!read_carrier_info(&record)) {
    OutputDebugStringA("save_file: IOCTL_MZRW_READ_MEMORY failed\n");
    return NULL;
  }

  char path[FILE_NAME_BUFFER_SIZE];
  backup_file_name(&record, kind, path);
  OPENFILENAMEA dialog;
  prepare_dialog(&dialog, owner, "Save", DSP_FILE_FILTER, path, SAVE_DIALOG_FLAGS);
  if (!GetSaveFileNameA(&dialog)) {
    return NULL;
  }
  FILE* file = fopen(path, "wb");
  set_field_text(owner, IDC_STATUS_LINE, path);
  return file;
}

// The serial number is refreshed from the board before the stamp, because the FPGA writer
// stores the whole record: one that could not be read would be written over the real one.
FILE* open_pof_file(HWND owner, char* bare_name, USHORT kind) {
  bare_name[0] = '\0';
  OPENFILENAMEA dialog;
  prepare_dialog(&dialog, owner, "Open", POF_FILE_FILTER, bare_name, OPEN_DIALOG_FLAGS);
  if (!GetOpenFileNameA(&dialog)) {
    return NULL;
  }

  FW_INFO_BLOCK* record;
  USHORT serial = 0;
  if (kind == K718_KIND_WITH_K806) {
    if (dev_io_control(board_table.entries[selected_board].handle, IOCTL_806_GET_SERIAL_NUMBER,
                       NULL, 0, &serial, sizeof(serial)) != 1) {
      MessageBoxA(owner, "IOCTL_806_GET_SERIAL_NUMBER failed", "DialogBox failure",
                  MB_OK | MB_ICONERROR);
      return NULL;
    }
    record = &mezzanine_info;
  } else {
    if (!read_carrier_serial(&serial)) {
      MessageBoxA(owner, "IOCTL_MZRW_READ_MEMORY failed.", "DialogBox failure",
                  MB_OK | MB_ICONERROR);
      return NULL;
    }
    record = &carrier_info;
  }
  record->serial_num = serial;

  // The stamp is the date in UTC: just after local midnight east of Greenwich it is still the
  // previous day.
  SYSTEMTIME now;
  GetSystemTime(&now);
  const char* bare = bare_file_name(bare_name);
  stamp_fw_info(record, bare, now.wDay, now.wMonth, now.wYear);
  set_field_text(owner, IDC_STATUS_LINE, bare_name);

  // The bare name resolves in the chosen folder, which the dialog made the current directory.
  memmove(bare_name, bare, strlen(bare) + 1);
  return fopen(bare_name, "rb");
}
