// main_window.cpp: the updater's main window (dialog template 123): the board tree, what the
// selected board or mezzanine reports, and the six commands.
//
// Everything here runs on the window thread. A long operation runs on a worker under the modal
// progress window, which keeps this window disabled until the worker has ended; short requests
// (versions, the K806's serial number) are sent from here.
#include "shell.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Registers of the carrier's bridge window that hold the versions.
#define CARRIER_DSP_VERSION 0x58
#define MEZZANINE_DSP_VERSION 0x54
#define CARRIER_FPGA_VERSION 0x78  // bits 23..16
#define K806_FPGA_VERSION 0x50     // bits 31..24

#define SERIAL_FIELD_LIMIT 5

// What a selection is: the board item of an entry, its mezzanine, or neither.
typedef enum _SELECTION_KIND {
  SELECTION_NONE,
  SELECTION_BOARD,
  SELECTION_MEZZANINE,
} SELECTION_KIND;

static void error_box(HWND owner, const char* text) {
  MessageBoxA(owner, text, "DialogBox failure", MB_OK | MB_ICONERROR);
}

static void enable_control(HWND window, int control_id, BOOL enable) {
  EnableWindow(GetDlgItem(window, control_id), enable);
}

static BOARD_ENTRY* selected_entry(void) {
  return &board_table.entries[selected_board];
}

static SELECTION_KIND selection_kind(void) {
  BOARD_ENTRY* entry = selected_entry();
  if (selected_item == NULL) {
    return SELECTION_NONE;
  }
  if (selected_item == entry->board_item) {
    return SELECTION_BOARD;
  }
  if (entry->mezzanine_installed == 1 && selected_item == entry->mezzanine_item) {
    return SELECTION_MEZZANINE;
  }
  return SELECTION_NONE;
}

static BOOL k806_selected(void) {
  return selection_kind() == SELECTION_MEZZANINE &&
         selected_entry()->mezzanine_kind == MEZZANINE_KIND_K806;
}

// The flash's record and the kind passed to the file routines follow the same rule.
static USHORT selected_flash_kind(void) {
  return k806_selected() ? (USHORT)K718_KIND_WITH_K806 : (USHORT)K718_KIND_CARRIER;
}

static BOOL read_bridge_register(ULONG offset, ULONG* value) {
  MEMORY_REQUEST request = {K718_SPACE_BRIDGE, 4, offset, 0};
  return dev_io_control(selected_entry()->handle, IOCTL_MZRW_READ_MEMORY, &request, sizeof(request),
                        value, sizeof(*value)) == 1;
}

// Replaces the first count characters of an edit field, as show_fw_info does for each field.
static void replace_field_start(HWND window, int control_id, int count, const char* text) {
  SendDlgItemMessageA(window, control_id, EM_SETSEL, 0, count);
  SendDlgItemMessageA(window, control_id, EM_REPLACESEL, TRUE, (LPARAM)text);
}

// The record comes from the board's flash: a text field without a terminator ends at its last
// byte rather than running on into the next field.
static void show_record_text(HWND window, int control_id, const char* field, size_t size) {
  char text[33];
  if ((UCHAR)field[0] == 0xFF) {
    replace_field_start(window, control_id, 32, "unknown");
    return;
  }
  size_t n = 0;
  while (n < size && n < sizeof(text) - 1 && field[n] != '\0') {
    text[n] = field[n];
    n++;
  }
  text[n] = '\0';
  replace_field_start(window, control_id, 32, text);
}

void show_fw_info(HWND window, const FW_INFO_BLOCK* record) {
  char serial[8];
  sprintf(serial, "%d", (int)record->serial_num);
  replace_field_start(window, IDC_SERIAL_NUMBER, SERIAL_FIELD_LIMIT, serial);
  show_record_text(window, IDC_FW_DATE, record->date, sizeof(record->date));
  show_record_text(window, IDC_FW_FILE_NAME, record->file_name, sizeof(record->file_name));
}

void disable_serial_controls(HWND window) {
  enable_control(window, IDC_SERIAL_NUMBER, FALSE);
  enable_control(window, IDC_SERIAL_WRITE, FALSE);
}

static TREE_ITEM insert_tree_item(HWND tree, TREE_ITEM parent, const char* text) {
  TVINSERTSTRUCTA insert;
  memset(&insert, 0, sizeof(insert));
  insert.hParent = parent;
  insert.hInsertAfter = TVI_LAST;
  insert.item.mask = TVIF_TEXT;
  insert.item.pszText = (LPSTR)text;
  return (TREE_ITEM)SendMessageA(tree, TVM_INSERTITEMA, 0, (LPARAM)&insert);
}

// Boards are named after their place in board_table, not after their device numbers.
BOOL init_tree_view(HWND window) {
  HWND tree = GetDlgItem(window, IDC_BOARD_TREE);
  for (ULONG i = 0; i < board_table.count; i++) {
    BOARD_ENTRY* entry = &board_table.entries[i];
    char text[16];
    sprintf(text, "k718_%d", (int)i);
    entry->board_item = insert_tree_item(tree, TVI_ROOT, text);
    if (entry->mezzanine_installed == 1) {
      const char* name = "unknown";
      if (entry->mezzanine_kind == MEZZANINE_KIND_K806) {
        name = "k806";
      } else if (entry->mezzanine_kind == MEZZANINE_KIND_K742) {
        name = "k742";
      }
      entry->mezzanine_item = insert_tree_item(tree, entry->board_item, name);
    }
    SendMessageA(tree, TVM_EXPAND, TVE_EXPAND, (LPARAM)entry->board_item);
  }
  return TRUE;
}

static void on_init_dialog(HWND window) {
  SendMessageA(window, WM_SETICON, ICON_BIG,
               (LPARAM)LoadIconA(program_instance, MAKEINTRESOURCEA(IDI_K718_FWU)));
  centre_window(window);
  if (!init_tree_view(window)) {
    MessageBoxA(NULL, "init_tree_view failed.", "DialogBox failure", MB_OK | MB_ICONERROR);
    EndDialog(window, 2);
    return;
  }
  if (service_mode) {
    SendDlgItemMessageA(window, IDC_SERIAL_NUMBER, EM_LIMITTEXT, SERIAL_FIELD_LIMIT, 0);
  } else {
    disable_serial_controls(window);
  }
  enable_control(window, IDC_POF_WRITE, FALSE);
  enable_control(window, IDC_DSP_WRITE, FALSE);
  enable_control(window, IDC_DSP_OPEN, FALSE);
  enable_control(window, IDC_FLASH_SAVE, FALSE);
  enable_control(window, IDC_POF_OPEN, FALSE);

  // The tree starts with no selection. Were it given the focus first, as the first control that
  // takes the tab key, it could select its first item on its own; the status line takes the
  // focus instead.
  SetFocus(GetDlgItem(window, IDC_STATUS_LINE));
}

// The K806 keeps its serial number apart from the flash record; its own answer wins. Each
// failure is reported and leaves what was there before.
static void fetch_806_info(HWND window) {
  HANDLE board = selected_entry()->handle;
  if (!read_806_info(board, &mezzanine_info)) {
    error_box(window, "IOCTL_806_READ_FLASH_BLOCK failed");
  }
  USHORT serial = 0;
  if (dev_io_control(board, IOCTL_806_GET_SERIAL_NUMBER, NULL, 0, &serial, sizeof(serial)) == 1) {
    mezzanine_info.serial_num = serial;
  } else {
    error_box(window, "IOCTL_806_GET_SERIAL_NUMBER failed");
  }
}

// The DSP version 0x0105 reads 1.05; the FPGA version is one byte of its register.
static void show_versions(HWND window, BOOL mezzanine, BOOL k806) {
  ULONG value = 0;
  char text[32];
  if (!read_bridge_register(mezzanine ? MEZZANINE_DSP_VERSION : CARRIER_DSP_VERSION, &value)) {
    error_box(window, "IOCTL_MZRW_READ_MEMORY failed.");
    return;
  }
  sprintf(text, "%d.%2.2d", (int)((value >> 8) & 0xFF), (int)(value & 0xFF));
  set_field_text(window, IDC_DSP_VERSION, text);

  if (!read_bridge_register(k806 ? K806_FPGA_VERSION : CARRIER_FPGA_VERSION, &value)) {
    error_box(window, "IOCTL_MZRW_READ_MEMORY failed.");
    return;
  }
  sprintf(text, "%d", (int)(k806 ? (value >> 24) & 0xFF : (value >> 16) & 0xFF));
  set_field_text(window, IDC_FPGA_VERSION, text);
}

static void on_selection_changed(HWND window, TREE_ITEM item) {
  enable_control(window, IDC_DSP_OPEN, TRUE);
  enable_control(window, IDC_FLASH_SAVE, TRUE);
  enable_control(window, IDC_POF_OPEN, TRUE);
  selected_item = item;
  set_field_text(window, IDC_STATUS_LINE, "");

  ULONG i = 0;
  BOOL mezzanine = FALSE;
  for (; i < board_table.count; i++) {
    BOARD_ENTRY* entry = &board_table.entries[i];
    if (entry->board_item == item) {
      break;
    }
    if (entry->mezzanine_installed == 1 && entry->mezzanine_item == item) {
      mezzanine = TRUE;
      break;
    }
  }
  if (i == board_table.count) {
    return;
  }
  selected_board = i;
  close_current_file();

  BOOL k806 = mezzanine && selected_entry()->mezzanine_kind == MEZZANINE_KIND_K806;
  if (k806) {
    SetDlgItemTextA(window, IDC_DSP_GROUP, "K806 DSP");
    SetDlgItemTextA(window, IDC_ALTERA_GROUP, "K806 ALTERA");
    fetch_806_info(window);
    show_fw_info(window, &mezzanine_info);
  } else {
    // A K742 (or a module the updater does not know) has no FPGA of its own: the ALTERA group
    // acts on the carrier's, and says so.
    SetDlgItemTextA(window, IDC_DSP_GROUP, mezzanine ? "K742 DSP" : "K718 DSP");
    SetDlgItemTextA(window, IDC_ALTERA_GROUP, "K718 ALTERA");
    FW_INFO_BLOCK record;
    if (!read_carrier_info(&record)) {
      error_box(window, "IOCTL_MZRW_READ_MEMORY failed.");
      enable_control(window, IDC_DSP_WRITE, FALSE);
      enable_control(window, IDC_POF_WRITE, FALSE);
      return;
    }
    carrier_info = record;
    show_fw_info(window, &carrier_info);
  }
  enable_control(window, IDC_DSP_WRITE, FALSE);
  enable_control(window, IDC_POF_WRITE, FALSE);
  show_versions(window, mezzanine, k806);
}

// The progress window starts pending_worker; this window stays disabled until it has closed.
static void run_operation(HWND window, const char* title) {
  progress_title = title;
  if (DialogBoxParamA(program_instance, MAKEINTRESOURCEA(IDD_PROGRESS), window,
                      progress_dialog_proc, 0) == -1) {
    error_box(window, "Unable to create dialog.");
  }
}

// The buttons that open a new file first drop the one that was waiting to be written.
static void drop_current_file(HWND window) {
  close_current_file();
  enable_control(window, IDC_DSP_WRITE, FALSE);
  enable_control(window, IDC_POF_WRITE, FALSE);
}

static void on_open_dsp_file(HWND window) {
  drop_current_file(window);
  ULONG size = 0;
  char bare_name[FILE_NAME_BUFFER_SIZE];
  FILE* file = open_dsp_file(window, DSP_FILE_FILTER, &size, bare_name);
  if (file == NULL) {
    set_field_text(window, IDC_STATUS_LINE, "Open file failed.");
    return;
  }
  current_file = file;
  if (check_dsp_file(file, size, &selected_entry()->second_part) != 1) {
    set_field_text(window, IDC_STATUS_LINE, "CRC check failed.");
    return;
  }
  SELECTION_KIND kind = selection_kind();
  if (kind == SELECTION_NONE) {
    return;
  }
  DSP_FILE_CHOICE choice;
  if (!choose_dsp_file(bare_name, kind == SELECTION_MEZZANINE, service_mode, &choice)) {
    set_field_text(window, IDC_STATUS_LINE, "Invalid file.");
    return;
  }
  pending_worker = choice.writer == DSP_WRITER_806 ? dsp_806_fwu_thread : dsp_fwu_thread;
  dsp_update_job.file = current_file;
  dsp_update_job.size = size;
  dsp_update_job.target = choice.target;
  dsp_update_job.update_only = choice.update_only;
  enable_control(window, IDC_DSP_WRITE, TRUE);
}

static void on_write_dsp_file(HWND window) {
  run_operation(window, "updating firmware");
  enable_control(window, IDC_DSP_WRITE, FALSE);
}

// The field is digits-only, but a pasted text need not be: it converts as a decimal number up to
// its first other character, and anything above 65535, negative values included, is ignored.
static void on_write_serial_number(HWND window) {
  drop_current_file(window);
  char text[SERIAL_FIELD_LIMIT + 1];
  if (GetDlgItemTextA(window, IDC_SERIAL_NUMBER, text, sizeof(text)) == 0 || text[0] == '\0') {
    return;
  }
  int value = atoi(text);
  if ((unsigned int)value > 65535) {
    return;
  }
  USHORT serial = (USHORT)value;

  if (k806_selected()) {
    HANDLE board = selected_entry()->handle;
    if (dev_io_control(board, IOCTL_806_GET_SERIAL_NUMBER, NULL, 0, &serial_word,
                       sizeof(serial_word)) != 1) {
      error_box(window, "IOCTL_806_GET_SERIAL_NUMBER failed");
      return;
    }
    if (serial_word == serial) {
      MessageBoxA(window, "serial number is set", "application failed successfully",
                  MB_OK | MB_ICONINFORMATION);
      return;
    }
    serial_word = serial;
    if (dev_io_control(board, IOCTL_806_SET_SERIAL_NUMBER, &serial_word, sizeof(serial_word), NULL,
                       0) != 1) {
      error_box(window, "IOCTL_806_SET_SERIAL_NUMBER failed");
      return;
    }
    MessageBoxA(window, "serial number is set", "application failed successfully",
                MB_OK | MB_ICONINFORMATION);
    mezzanine_info.serial_num = serial_word;
    return;
  }

  // A number that cannot be read back is not taken for the one already there.
  if (!read_carrier_serial(&serial_word)) {
    error_box(window, "IOCTL_MZRW_READ_MEMORY failed.");
    return;
  }
  if (serial_word == serial) {
    return;
  }
  serial_word = serial;
  pending_worker = serial_num_thread;
  run_operation(window, "setting up serial number");
}

static void on_save_to_file(HWND window) {
  drop_current_file(window);
  BOOL k806 = k806_selected();
  FILE* file = save_file(window, selected_flash_kind());
  if (file == NULL) {
    set_field_text(window, IDC_STATUS_LINE, "Open file failed.");
    return;
  }
  current_file = file;
  pending_worker = k806 ? save_806_eeprom_thread : save_eeprom_thread;
  run_operation(window, "recording firmware to file");
}

// Any name will do for a K806; the carrier's configuration files are named K718...
static void on_open_pof_file(HWND window) {
  drop_current_file(window);
  BOOL k806 = k806_selected();
  char bare_name[FILE_NAME_BUFFER_SIZE];
  FILE* file = open_pof_file(window, bare_name, selected_flash_kind());
  if (file == NULL) {
    set_field_text(window, IDC_STATUS_LINE, "open file failed");
    return;
  }
  current_file = file;
  if (k806 || strncmp(bare_name, "K718", 4) == 0) {
    enable_control(window, IDC_POF_WRITE, TRUE);
  } else {
    set_field_text(window, IDC_STATUS_LINE, "Invalid file.");
  }
}

static void on_write_pof_file(HWND window) {
  pending_worker = k806_selected() ? altera_806_fwu_thread : altera_fwu_thread;
  run_operation(window, "updating firmware");
  enable_control(window, IDC_POF_WRITE, FALSE);
}

// Buttons are told apart by their id alone. Enter and Esc arrive as IDOK and IDCANCEL and do
// nothing; only SC_CLOSE itself closes the window.
INT_PTR CALLBACK main_dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      on_init_dialog(window);
      return FALSE;  // the focus is set
    case WM_NOTIFY: {
      const NMHDR* header = (const NMHDR*)lparam;
      if (header->idFrom == IDC_BOARD_TREE && header->code == TVN_SELCHANGEDA) {
        on_selection_changed(window, (TREE_ITEM)((const NMTREEVIEWA*)lparam)->itemNew.hItem);
        return TRUE;
      }
      return FALSE;
    }
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case IDC_DSP_OPEN:
          on_open_dsp_file(window);
          return TRUE;
        case IDC_DSP_WRITE:
          on_write_dsp_file(window);
          return TRUE;
        case IDC_SERIAL_WRITE:
          on_write_serial_number(window);
          return TRUE;
        case IDC_FLASH_SAVE:
          on_save_to_file(window);
          return TRUE;
        case IDC_POF_OPEN:
          on_open_pof_file(window);
          return TRUE;
        case IDC_POF_WRITE:
          on_write_pof_file(window);
          return TRUE;
      }
      return FALSE;
    case WM_SYSCOMMAND:
      if (wparam == SC_CLOSE) {
        close_current_file();
        EndDialog(window, 2);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}
