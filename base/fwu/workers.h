// workers.h: the updater's firmware engines, each a worker routine that the progress window
// starts on its one worker thread, and the worker's side of the progress channel they post to.
//
// Every worker ends in the same fixed order: mark the operation failed when it failed, post the
// finished request (and wait for the window to serve it), close the file it was handed, end the
// thread with code 0. A worker never retries a failed request and sends nothing after one.
#pragma once

#include "fwu.h"

// ---------------------------------------------------------------------------------------------
// Progress channel, worker side (progress_post.cpp)

// Request codes of the channel.
#define PROGRESS_IDLE 0
#define PROGRESS_SET_RANGE 1  // range 0 .. progress_range, step progress_step
#define PROGRESS_SET_STEP 2   // step progress_step
#define PROGRESS_STEP 3       // step once
#define PROGRESS_RESTART 4    // restart_progress_bar
#define PROGRESS_FINISHED 5   // the worker is ending; the window joins it and closes

// How long a worker waits for the window to serve a request.
#define PROGRESS_WAIT_MS 10000

extern volatile LONG progress_request;
extern volatile LONG progress_range;
extern volatile LONG progress_step;
extern volatile LONG update_failed;
extern HANDLE progress_event;

// Post one request and wait for the window to serve it, at most PROGRESS_WAIT_MS.
void post_progress_request(LONG code);
// Request 1 with its range and step, stored before the code.
void post_progress_range(LONG range, LONG step);
// Request 2 with its step, stored before the code.
void post_progress_step_size(LONG step);
// Marks the operation failed; read by the window when it serves request 5.
void set_update_failed(void);

// The fixed ending of every worker (worker_end.cpp): failed marks the operation failed, then
// the finished request is posted and the file the worker was handed, if any, is closed.
DWORD finish_worker(BOOL failed, FILE* file);

// ---------------------------------------------------------------------------------------------
// DSP firmware writers (dsp_writer.cpp). The argument is &dsp_update_job; the writer closes
// its file.

// Highest EEPROM address + 1 that the 16-bit address of the 718 packets reaches.
#define DSP_EEPROM_LIMIT 0x10000

DWORD WINAPI dsp_fwu_thread(LPVOID job);
DWORD WINAPI dsp_806_fwu_thread(LPVOID job);

// ---------------------------------------------------------------------------------------------
// FPGA configuration update (fpga_update.cpp). The argument is the open .pof file (FILE*).

#define POF_MAGIC 0x464F50u  // "POF" and 0x00, little-endian
#define POF_HEADER_SIZE 12
#define POF_PACKET_HEADER_SIZE 6
#define POF_IMAGE_TAG 0x11
#define POF_IMAGE_PREAMBLE 12  // body bytes before the flash image, not examined
#define POF_IMAGE_PACKET_LENGTH (FLASH_FULL_SIZE + POF_IMAGE_PREAMBLE)

DWORD WINAPI altera_fwu_thread(LPVOID file);
DWORD WINAPI altera_806_fwu_thread(LPVOID file);

// TRUE when every byte of the FLASH_PAGE_SIZE bytes is 0xFF: an erased page needs no program.
BOOL flash_page_blank(const UCHAR* page);

// ---------------------------------------------------------------------------------------------
// Flash backup and serial number (flash_backup.cpp, serial_number.cpp). The save routines take
// the backup file opened for writing (FILE*), serial_num_thread the address of serial_word.

DWORD WINAPI save_eeprom_thread(LPVOID file);
DWORD WINAPI save_806_eeprom_thread(LPVOID file);
DWORD WINAPI serial_num_thread(LPVOID serial);
