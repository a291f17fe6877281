// fwu.h: the records of the firmware updater k718_fwu and the prototypes of its routines.
//
// Plain records and procedural code only, Win32 and the C library: the same header builds for
// 32-bit Windows and for the simulated machine. The board table and the shell state exist once
// per program; the window thread and the one worker thread share them without locks, because
// the modal progress window keeps the main window from acting while a worker runs.
#pragma once

#include <windows.h>

#include <stdio.h>

#include "k718_ioctl.h"

// ---------------------------------------------------------------------------------------------
// Boards

#define BOARD_TABLE_SIZE 10  // "\\.\718_0" to "\\.\718_9"

// Item handles of the board tree (HTREEITEM of the common controls).
typedef struct _TREEITEM* TREE_ITEM;

// One opened carrier board. Written once by open_dev and init_tree_view, never refreshed.
typedef struct _BOARD_ENTRY {
  HANDLE handle;              // exclusive raw handle, open for the whole run
  TREE_ITEM board_item;       // the board's item in the tree
  TREE_ITEM mezzanine_item;   // the mezzanine's child item; null without a mezzanine
  USHORT mezzanine_kind;      // bits 31..16 of bridge register 0x7C; 0 when that read failed
  ULONG mezzanine_installed;  // 1 when the driver reports a mezzanine
  ULONG second_part;          // set by check_dsp_file when it reaches a file's second image
} BOARD_ENTRY;

typedef struct _BOARD_TABLE {
  BOARD_ENTRY entries[BOARD_TABLE_SIZE];  // filled from 0 in the order the devices opened
  ULONG count;
} BOARD_TABLE;

extern BOARD_TABLE board_table;

// Mezzanine kinds the updater knows; every other mezzanine is handled as a K742.
#define MEZZANINE_KIND_K806 K718_KIND_WITH_K806
#define MEZZANINE_KIND_K742 K718_KIND_WITH_K742

// Bridge register whose bits 31..16 hold the board kind (mailbox 1).
#define BRIDGE_BOARD_KIND 0x7C

// ---------------------------------------------------------------------------------------------
// Shell state

// A worker: a thread start routine taking its hand-over and returning 0.
typedef DWORD(WINAPI* WORKER_ROUTINE)(LPVOID argument);

// What a DSP writer is handed; it reads the record in place.
typedef struct _DSP_UPDATE_JOB {
  FILE* file;        // the firmware file at offset 0; the writer closes it
  ULONG size;        // the file's size in bytes
  UCHAR target;      // 0 the carrier's DSP, 1 the mezzanine's
  LONG update_only;  // 1 an update file (from the firmware address), 0 a full image (from 0)
} DSP_UPDATE_JOB;

extern TREE_ITEM selected_item;
extern ULONG selected_board;
extern FILE* current_file;
extern FW_INFO_BLOCK carrier_info;
extern FW_INFO_BLOCK mezzanine_info;
extern USHORT serial_word;
extern WORKER_ROUTINE pending_worker;
extern const char* progress_title;
extern DSP_UPDATE_JOB dsp_update_job;
extern UCHAR service_mode;

// The command line that selects service mode when K718_FWU_SERVICE_CODE is not set.
#define DEFAULT_SERVICE_CODE "857"

// Closes the shell's open file, if any.
void close_current_file(void);

// ---------------------------------------------------------------------------------------------
// Device access (device.cpp)

// Fills board_table from "\\.\718_0" to "\\.\718_9"; TRUE when at least one board opened.
BOOL open_dev(void);
// One synchronous control request. Exactly 1 is success; anything else failed.
BOOL dev_io_control(HANDLE handle, DWORD code, void* input, DWORD input_length, void* output,
                    DWORD output_length);

// ---------------------------------------------------------------------------------------------
// EPCS configuration flash of the selected carrier (epcs.cpp)

// The port: local window (space 1) register 0, 32 bits wide.
#define EPCS_PORT_SPACE K718_SPACE_LOCAL
#define EPCS_PORT_OFFSET 0
#define EPCS_PORT_WIDTH 4

// Bits of the port. The updater writes only EPCS_IDLE and combinations of the other three.
#define EPCS_DATA 0x01    // read: the device's serial data output
#define EPCS_SELECT 0x04  // write: chip select (the device's nCS driven low)
#define EPCS_DCLK 0x08    // write: serial clock
#define EPCS_ASDI 0x10    // write: the bit presented to the device's serial data input
#define EPCS_IDLE 0x00    // deselected, clock and data low

// Opcodes of the EPCS command set.
#define EPCS_WRITE_STATUS 0x01
#define EPCS_WRITE_BYTES 0x02
#define EPCS_READ_BYTES 0x03
#define EPCS_READ_STATUS 0x05
#define EPCS_WRITE_ENABLE 0x06
#define EPCS_ERASE_SECTOR 0xD8

#define EPCS_STATUS_WIP 0x01  // write in progress

// Flash map, the same for the carrier's EPCS and the K806's flash.
#define FLASH_FULL_SIZE 0x80000
#define FLASH_SECTOR_SIZE 0x10000
#define FLASH_PAGE_SIZE 256
#define FLASH_BLOCK_SIZE 0x1000  // the unit in which the flash is read back and saved
#define FW_INFO_ADDRESS K718_FW_INFO_ADDRESS
#define FW_INFO_SECTOR 0x70000  // the sector a serial-number change rewrites

// Time limits of the status wait, in milliseconds.
#define EPCS_PAGE_WAIT_MS 100
#define EPCS_STATUS_WAIT_MS 100
#define EPCS_ERASE_WAIT_MS 7000

DWORD epcs_read_port(void);
void epcs_write_port(DWORD value);
UCHAR epcs_get_byte(void);
UCHAR epcs_get_data_byte(void);
void epcs_put_byte(UCHAR value);
void epcs_put_data_byte(UCHAR value);
void epcs_put_addr(DWORD address);
void epcs_read(DWORD address, void* buffer, DWORD count);
void epcs_write_enable(void);
void __wait_flash_done(DWORD limit_ms);
void epcs_write_page(DWORD address, const void* data, DWORD count);
void epcs_unprotect(void);
void epcs_erase_sector(DWORD address);
// TRUE when a port request failed since the last call; clears the record of it. Once a request
// has failed the layer sends no further request until then, so every user of the layer calls
// this before its first command and checks it after the reads whose bytes it relies on.
BOOL epcs_take_failure(void);

// ---------------------------------------------------------------------------------------------
// DSP firmware files (dsp_file.cpp)

// The version record: this marker, then the version and the second image's file offset, both
// big-endian 16-bit.
#define VERSION_MARKER_SIZE 8
extern const UCHAR VERSION_MARKER[VERSION_MARKER_SIZE];

#define DSP_FILE_HEADER_SIZE 8     // first word (not examined), reg_cfg_count
#define DSP_REG_CFG_SIZE 8         // one register-configuration entry
#define DSP_SECTION_HEADER_SIZE 8  // section_byte_count, a word not examined
#define DSP_CRC_SIZE 2

// The version (want_version nonzero) or the second image's offset of the file's version
// record; 0 when there is none. Scans from the stream's position, leaves it at offset 0.
USHORT ver_or_addr_from_file(FILE* file, int want_version);
// 1 when the file's images are whole and their CRCs match, else 0. Reads size bytes, leaves the
// stream at offset 0.
int check_dsp_file(FILE* file, ULONG size, ULONG* second_part);
// 1 when the CRC-16/XMODEM of the byte-swapped pairs of data equals expected.
int check_crc(const UCHAR* data, ULONG length, USHORT expected);
USHORT crc16_update(USHORT crc, const USHORT* words, ULONG count);

// ---------------------------------------------------------------------------------------------
// File names (file_names.cpp)

#define FILE_NAME_BUFFER_SIZE 261  // 260 characters and the terminator

// The part of a path after its last backslash (the whole path when it has none).
const char* bare_file_name(const char* path);

// Which DSP writer takes a file.
typedef enum _DSP_WRITER {
  DSP_WRITER_NONE = 0,
  DSP_WRITER_718 = 1,  // dsp_fwu_thread: the carrier's DSP or a K742's
  DSP_WRITER_806 = 2,  // dsp_806_fwu_thread
} DSP_WRITER;

typedef struct _DSP_FILE_CHOICE {
  DSP_WRITER writer;
  UCHAR target;      // dsp_update_job.target
  LONG update_only;  // dsp_update_job.update_only
} DSP_FILE_CHOICE;

// The row of the DSP file-name table that accepts a bare name for the selected item (the board,
// or its mezzanine) in the given mode. FALSE, with *choice untouched, when no row accepts it.
BOOL choose_dsp_file(const char* bare_name, BOOL mezzanine_selected, UCHAR service_mode,
                     DSP_FILE_CHOICE* choice);

// The name proposed for a backup of a flash whose info record is given. kind is 0x2718 for a
// K806 and 0x0718 otherwise; name holds at least FILE_NAME_BUFFER_SIZE characters.
void backup_file_name(const FW_INFO_BLOCK* record, USHORT kind, char* name);

// Stamps the name of the configuration file being written and the date (UTC) into an info
// record. A bare name longer than the field is cut; bytes behind each terminator stay.
void stamp_fw_info(FW_INFO_BLOCK* record, const char* bare_name, int day, int month, int year);
