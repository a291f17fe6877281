// workers.h: what the updater's firmware engines share beyond shell.h, which declares the
// workers themselves and the progress channel they post to.
//
// Every worker ends in the same fixed order: mark the operation failed when it failed, post the
// finished request (and wait for the window to serve it), close the file it was handed, end the
// thread with code 0. A worker never retries a failed request and sends nothing after one.
#pragma once

#include "shell.h"

// ---------------------------------------------------------------------------------------------
// Ending

// The fixed ending of every worker (worker_end.cpp): failed marks the operation failed, then
// the finished request is posted and the file the worker was handed, if any, is closed.
DWORD finish_worker(BOOL failed, FILE* file);

// ---------------------------------------------------------------------------------------------
// DSP firmware writers (dsp_writer.cpp). The argument is &dsp_update_job; the writer closes
// its file.

// Highest EEPROM address + 1 that the 16-bit address of the 718 packets reaches.
#define DSP_EEPROM_LIMIT 0x10000

// ---------------------------------------------------------------------------------------------
// FPGA configuration update (fpga_update.cpp). The argument is the open .pof file (FILE*).

#define POF_MAGIC 0x464F50u  // "POF" and 0x00, little-endian
#define POF_HEADER_SIZE 12
#define POF_PACKET_HEADER_SIZE 6
#define POF_IMAGE_TAG 0x11
#define POF_IMAGE_PREAMBLE 12  // body bytes before the flash image, not examined
#define POF_IMAGE_PACKET_LENGTH (FLASH_FULL_SIZE + POF_IMAGE_PREAMBLE)

// TRUE when every byte of the FLASH_PAGE_SIZE bytes is 0xFF: an erased page needs no program.
BOOL flash_page_blank(const UCHAR* page);
