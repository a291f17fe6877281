// shell.h: the updater's windows, the progress channel between the window thread and the one
// worker, the file routines behind the main window's buttons, and the workers the shell starts.
//
// The dialog code runs on the window thread only. The progress channel is the one place where
// the window thread and a worker meet; its words are written and read with the interlocked calls
// so that a store on one side is seen whole, and in order, on the other.
#pragma once

#include "fwu.h"

#include <commctrl.h>
#include <commdlg.h>

#include "resource.h"

// ---------------------------------------------------------------------------------------------
// Program (winmain.cpp)

// The module the dialog templates and the icon are loaded from.
extern HINSTANCE program_instance;

// The environment variable that holds service_code; DEFAULT_SERVICE_CODE when it is not set.
#define SERVICE_CODE_VARIABLE "K718_FWU_SERVICE_CODE"

// 1 when command_line (the text after the program name and its blanks) equals the service code
// byte for byte.
UCHAR select_service_mode(const char* command_line);

// ---------------------------------------------------------------------------------------------
// Window helpers (window_helpers.cpp)

// Moves the window to the centre of the work area, keeping its size, on top, not activated.
void centre_window(HWND window);
// Replaces characters 0 to 512 of an edit field with text (undoable).
void set_field_text(HWND window, int control_id, const char* text);

// ---------------------------------------------------------------------------------------------
// Main window (main_window.cpp)

INT_PTR CALLBACK main_dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
BOOL init_tree_view(HWND window);
void show_fw_info(HWND window, const FW_INFO_BLOCK* record);
void disable_serial_controls(HWND window);

// ---------------------------------------------------------------------------------------------
// Info records (info_record.cpp)

// epcs_read of the 66-byte record at FW_INFO_ADDRESS of the selected carrier. FALSE when a port
// request failed; record then holds what was read before the failure and must not be used.
BOOL read_carrier_info(FW_INFO_BLOCK* record);
// epcs_read of the 2-byte serial number at FW_INFO_ADDRESS of the selected carrier; FALSE, with
// *serial untouched, when a port request failed.
BOOL read_carrier_serial(USHORT* serial);
// IOCTL_806_READ_FLASH_BLOCK of the 4096-byte block at K806_INFO_BLOCK_ADDRESS; the record is the
// 66 bytes at K806_INFO_BLOCK_OFFSET. FALSE, with *record untouched, when the request failed.
BOOL read_806_info(HANDLE board, FW_INFO_BLOCK* record);

#define K806_INFO_BLOCK_ADDRESS 0x7F000
#define K806_INFO_BLOCK_OFFSET (FW_INFO_ADDRESS - K806_INFO_BLOCK_ADDRESS)
#define K806_READ_FLASH_OPCODE 0xA3

// ---------------------------------------------------------------------------------------------
// File choice (file_choice.cpp)

// The filters of the open and save dialogs: one label and one pattern each.
#define DSP_FILE_FILTER "BIN files (*.bin)\0*.bin\0"
#define POF_FILE_FILTER "POF files (*.pof)\0*.pof\0"

// Lets the user choose a DSP firmware file, puts its path and version on the status line, and
// returns it open for reading at offset 0 with its size and bare name (FILE_NAME_BUFFER_SIZE);
// NULL when cancelled or when the file cannot be opened or measured.
FILE* open_dsp_file(HWND owner, const char* filter, ULONG* size, char* bare_name);
// Proposes a backup name from the board's info record and opens the chosen file for writing;
// kind is K718_KIND_WITH_K806 for a K806 and K718_KIND_CARRIER otherwise.
FILE* save_file(HWND owner, USHORT kind);
// Lets the user choose an FPGA configuration file, stamps its bare name and today's date (UTC)
// into carrier_info or mezzanine_info, and returns it open for reading; bare_name
// (FILE_NAME_BUFFER_SIZE) receives the bare name.
FILE* open_pof_file(HWND owner, char* bare_name, USHORT kind);

// ---------------------------------------------------------------------------------------------
// Progress window and channel (progress_window.cpp, progress_channel.cpp)

// Request codes of the channel.
#define PROGRESS_IDLE 0
#define PROGRESS_SET_RANGE 1  // range 0 .. progress_range, step progress_step
#define PROGRESS_SET_STEP 2   // step progress_step
#define PROGRESS_STEP 3       // step once
#define PROGRESS_RESTART 4    // restart_progress_bar
#define PROGRESS_FINISHED 5   // the worker is ending; the window joins it and closes

// How long a worker waits for the window to serve a request, and the window's polling period.
#define PROGRESS_WAIT_MS 10000
#define PROGRESS_TIMER_ID 1
#define PROGRESS_TIMER_MS 10

extern volatile LONG progress_request;
extern volatile LONG progress_range;
extern volatile LONG progress_step;
extern volatile LONG update_failed;
extern HANDLE progress_event;

INT_PTR CALLBACK progress_dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
void restart_progress_bar(HWND bar);

// Worker side: post one request and wait for the window to serve it, at most PROGRESS_WAIT_MS.
// The result is the wait's (WAIT_OBJECT_0 or WAIT_TIMEOUT); a worker goes on either way.
DWORD post_progress_request(LONG code);
// Request 1 with its range and step, stored before the code.
DWORD post_progress_range(LONG range, LONG step);
// Request 2 with its step, stored before the code.
DWORD post_progress_step_size(LONG step);
// Marks the operation failed; read by the window when it serves request 5.
void set_update_failed(void);

// ---------------------------------------------------------------------------------------------
// Workers (Parts of their own). Each is started by the progress window with the argument that
// worker_argument gives it: &dsp_update_job for the DSP writers, &serial_word for
// serial_num_thread (which reads it once, after it has read the sector), current_file for the
// others.

DWORD WINAPI dsp_fwu_thread(LPVOID job);
DWORD WINAPI dsp_806_fwu_thread(LPVOID job);
DWORD WINAPI serial_num_thread(LPVOID serial);
DWORD WINAPI save_eeprom_thread(LPVOID file);
DWORD WINAPI save_806_eeprom_thread(LPVOID file);
DWORD WINAPI altera_fwu_thread(LPVOID file);
DWORD WINAPI altera_806_fwu_thread(LPVOID file);

// The argument the progress window hands to worker, and whether the worker takes over the file.
LPVOID worker_argument(WORKER_ROUTINE worker, BOOL* takes_file);
