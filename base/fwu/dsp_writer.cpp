// dsp_writer.cpp: writing a checked DSP firmware file into a DSP's boot EEPROM, reading it back
// and comparing.
//
// dsp_fwu_thread serves the carrier's DSP and a K742's through the 718 EEPROM codes, whose
// packet names the DSP in its last byte; dsp_806_fwu_thread serves the K806's DSP through the
// 806 codes. The two are one routine over a packet geometry: block size, where the address
// and data lie, how wide the address is, the codes, and the debug lines (the K806's lines
// after the firmware-address one carry no final full stop). The EEPROM receives the file's
// big-endian 32-bit words as little-endian words, which is what the DSP's boot code reads.
// Worker thread; every request is synchronous and nothing is retried.
#include "workers.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#define DSP_WRITE_COMMAND 0xA1
#define DSP_READ_COMMAND 0xA0
#define DSP_FIRMWARE_ADDR_COMMAND 0xA2

typedef struct _DSP_WRITER_LINES {
  const char* started;
  const char* malloc_failed;
  const char* fread_failed;
  const char* malloc_tmp_failed;
  const char* firmware_addr_failed;
  const char* no_data;
  const char* does_not_fit;  // NULL: the address is wide enough for any file
  const char* write_failed;
  const char* malloc_prog_failed;
  const char* read_failed;
  const char* memcmp_ok;
  const char* memcmp_failed;  // with the sign of the first difference
  const char* exit;
} DSP_WRITER_LINES;

typedef struct _DSP_WRITER_GEOMETRY {
  ULONG block;                   // data bytes of a full block
  ULONG packet_size;             // bytes of input of every block request
  ULONG reply_size;              // bytes of output of a block read
  ULONG address_offset;          // EEPROM address in the packet, little-endian
  ULONG address_width;           // its width in bytes; it wraps at that width
  ULONG data_offset;             // data in the packet and in the read answer
  LONG target_offset;            // the unit byte, or -1 when the codes name the unit themselves
  ULONG firmware_address_width;  // bytes of the start address in the firmware-address answer
  DWORD write_code;
  DWORD read_code;
  BOOL trace_blocks;  // a debug line before each full block is written
  const DSP_WRITER_LINES* lines;
} DSP_WRITER_GEOMETRY;

static const DSP_WRITER_LINES dsp_718_lines = {
    "dsp_fwu_thread is started.\n",
    "dsp_fwu_thread: malloc failed.\n",
    "dsp_fwu_thread: fread failed.\n",
    "dsp_fwu_thread: malloc tmp_buf failed.\n",
    "dsp_fwu_thread: IOCTL_718_READ_FIRMWARE_ADDR failed.\n",
    "dsp_fwu_thread: no data to write.\n",
    "dsp_fwu_thread: file does not fit below EEPROM address 0x10000.\n",
    "dsp_fwu_thread: IOCTL_718_BLOCK_WRITE_EEPROM failed.\n",
    "dsp_fwu_thread: malloc for prog_buf failed.\n",
    "dsp_fwu_thread: IOCTL_718_BLOCK_READ_EEPROM failed.\n",
    "dsp_fwu_thread: memcmp ok.\n",
    "dsp_fwu_thread: memcmp failed, returned value %d.\n",
    "exit dsp_fwu_thread.\n",
};

static const DSP_WRITER_LINES dsp_806_lines = {
    "dsp_806_fwu_thread is started.\n",
    "dsp_806_fwu_thread: malloc failed.\n",
    "dsp_806_fwu_thread: fread failed.\n",
    "dsp_806_fwu_thread: malloc tmp_buf failed.\n",
    "dsp_806_fwu_thread: IOCTL_718_READ_FIRMWARE_ADDR failed.\n",
    "dsp_806_fwu_thread: no data to write\n",
    NULL,
    "dsp_806_fwu_thread: IOCTL_806_BLOCK_WRITE_EEPROM failed\n",
    "dsp_806_fwu_thread: malloc for prog_buf failed\n",
    "dsp_806_fwu_thread: IOCTL_806_BLOCK_READ_EEPROM failed\n",
    "dsp_806_fwu_thread: memcmp ok\n",
    "dsp_806_fwu_thread: memcmp failed, returned value %d\n",
    "exit dsp_806_fwu_thread\n",
};

// The 16-bit address of the 718 packet would wrap at 64 KiB and overwrite the bootloader at 0,
// so dsp_fwu_thread refuses a file that runs past it; the K806's packet has 32 address bits.
static const DSP_WRITER_GEOMETRY dsp_718_geometry = {
    K718_EEPROM_DATA_MAX,
    sizeof(EEPROM_BLOCK),
    K718_EEPROM_READ_REPLY_SIZE,
    offsetof(EEPROM_BLOCK, address),
    sizeof(USHORT),
    offsetof(EEPROM_BLOCK, data),
    offsetof(EEPROM_BLOCK, unit),
    sizeof(USHORT),
    IOCTL_718_BLOCK_WRITE_EEPROM,
    IOCTL_718_BLOCK_READ_EEPROM,
    FALSE,
    &dsp_718_lines,
};

static const DSP_WRITER_GEOMETRY dsp_806_geometry = {
    K718_EEPROM_806_DATA_MAX,
    sizeof(EEPROM_BLOCK_806),
    sizeof(EEPROM_BLOCK_806),
    offsetof(EEPROM_BLOCK_806, address),
    sizeof(ULONG),
    offsetof(EEPROM_BLOCK_806, data),
    -1,
    sizeof(ULONG),
    IOCTL_806_BLOCK_WRITE_EEPROM,
    IOCTL_806_BLOCK_READ_EEPROM,
    TRUE,
    &dsp_806_lines,
};

static void put_le(UCHAR* at, DWORD value, ULONG width) {
  for (ULONG i = 0; i < width; i++) {
    at[i] = (UCHAR)(value >> (8 * i));
  }
}

static DWORD get_le(const UCHAR* at, ULONG width) {
  DWORD value = 0;
  for (ULONG i = 0; i < width; i++) {
    value |= (DWORD)at[i] << (8 * i);
  }
  return value;
}

// Each whole 32-bit group of the file reversed; a short last group reversed among its own
// bytes. Done in a zeroed area a whole group longer than the file, so the last group never
// reads past it. FALSE when that area cannot be had.
static BOOL convert_words(UCHAR* file_copy, ULONG size) {
  ULONGLONG tmp_size = (ULONGLONG)size - size % 4 + 4;
  if (tmp_size > (SIZE_T)-1) {
    return FALSE;  // a 32-bit program cannot hold the area; nothing may wrap to a small one
  }
  UCHAR* tmp_buf = (UCHAR*)calloc((SIZE_T)tmp_size, 1);
  if (tmp_buf == NULL) {
    return FALSE;
  }
  memcpy(tmp_buf, file_copy, size);
  ULONG whole = size - size % 4;
  for (ULONG g = 0; g < whole; g += 4) {
    UCHAR b0 = tmp_buf[g], b1 = tmp_buf[g + 1];
    tmp_buf[g] = tmp_buf[g + 3];
    tmp_buf[g + 1] = tmp_buf[g + 2];
    tmp_buf[g + 2] = b1;
    tmp_buf[g + 3] = b0;
  }
  ULONG r = size % 4;
  for (ULONG i = 0; i < r / 2; i++) {
    UCHAR b = tmp_buf[whole + i];
    tmp_buf[whole + i] = tmp_buf[whole + r - 1 - i];
    tmp_buf[whole + r - 1 - i] = b;
  }
  memcpy(file_copy, tmp_buf, size);
  free(tmp_buf);
  return TRUE;
}

static void debug_line(const char* format, int value) {
  char line[128];
  snprintf(line, sizeof(line), format, value);
  OutputDebugStringA(line);
}

static DWORD write_dsp_firmware(const DSP_WRITER_GEOMETRY* geometry, DSP_UPDATE_JOB* job) {
  const DSP_WRITER_LINES* lines = geometry->lines;
  HANDLE board = board_table.entries[selected_board].handle;
  const ULONG size = job->size;
  UCHAR* file_copy = NULL;
  UCHAR* prog_buf = NULL;
  BOOL failed = TRUE;
  UCHAR packet[sizeof(EEPROM_BLOCK)];
  UCHAR* data = packet + geometry->data_offset;

  OutputDebugStringA(lines->started);
  do {
    // One byte at least, so that an empty file is refused by its size, not by the allocator.
    file_copy = (UCHAR*)calloc(size > 0 ? size : 1, 1);
    if (file_copy == NULL) {
      OutputDebugStringA(lines->malloc_failed);
      break;
    }
    if (fread(file_copy, 1, size, job->file) != size) {
      OutputDebugStringA(lines->fread_failed);
      break;
    }
    if (!convert_words(file_copy, size)) {
      OutputDebugStringA(lines->malloc_tmp_failed);
      break;
    }
    const ULONG blocks = size / geometry->block;
    const ULONG tail = size % geometry->block;

    DWORD start = 0;
    if (job->update_only == 1) {
      FIRMWARE_ADDR_REQUEST request;
      memset(&request, 0, sizeof(request));
      request.header[0] = DSP_FIRMWARE_ADDR_COMMAND;
      request.unit = job->target;
      if (dev_io_control(board, IOCTL_718_READ_FIRMWARE_ADDR, &request, sizeof(request), &request,
                         K718_FIRMWARE_ADDR_REPLY_SIZE) != 1) {
        OutputDebugStringA(lines->firmware_addr_failed);
        break;
      }
      start = get_le(request.address, geometry->firmware_address_width);
    }

    post_progress_range((LONG)size, (LONG)geometry->block);

    memset(packet, 0, sizeof(packet));
    packet[0] = DSP_WRITE_COMMAND;
    packet[1] = (UCHAR)geometry->block;
    put_le(packet + geometry->address_offset, start, geometry->address_width);
    if (geometry->target_offset >= 0) {
      packet[geometry->target_offset] = job->target;
    }
    if (blocks == 0) {
      OutputDebugStringA(lines->no_data);
      break;
    }
    if (lines->does_not_fit != NULL && (ULONGLONG)start + size > DSP_EEPROM_LIMIT) {
      OutputDebugStringA(lines->does_not_fit);
      break;
    }

    DWORD address = start;
    BOOL sent = TRUE;
    for (ULONG i = 0; i < blocks && sent; i++) {
      memcpy(data, file_copy + i * geometry->block, geometry->block);
      if (geometry->trace_blocks) {
        char line[96];
        snprintf(line, sizeof(line), "write: cmd %x, addr %x, size %d, index %d\n", packet[0],
                 (unsigned)get_le(packet + geometry->address_offset, geometry->address_width),
                 packet[1], (int)i);
        OutputDebugStringA(line);
      }
      sent =
          dev_io_control(board, geometry->write_code, packet, geometry->packet_size, NULL, 0) == 1;
      if (sent) {
        post_progress_request(PROGRESS_STEP);
        address += geometry->block;
        put_le(packet + geometry->address_offset, address, geometry->address_width);
      }
    }
    if (sent && tail > 0) {
      memcpy(data, file_copy + blocks * geometry->block, tail);
      packet[1] = (UCHAR)tail;
      sent =
          dev_io_control(board, geometry->write_code, packet, geometry->packet_size, NULL, 0) == 1;
      if (sent) {
        post_progress_step_size((LONG)tail);
        post_progress_request(PROGRESS_STEP);
      }
    }
    if (!sent) {
      OutputDebugStringA(lines->write_failed);
      break;
    }

    prog_buf = (UCHAR*)malloc(size);
    if (prog_buf == NULL) {
      OutputDebugStringA(lines->malloc_prog_failed);
      break;
    }
    post_progress_request(PROGRESS_RESTART);
    post_progress_range((LONG)size, (LONG)geometry->block);

    // The data area keeps what the last write left in it: only the header changes.
    packet[0] = DSP_READ_COMMAND;
    packet[1] = (UCHAR)geometry->block;
    address = start;
    put_le(packet + geometry->address_offset, address, geometry->address_width);
    if (geometry->target_offset >= 0) {
      packet[geometry->target_offset] = job->target;
    }
    BOOL received = TRUE;
    for (ULONG i = 0; i < blocks && received; i++) {
      received = dev_io_control(board, geometry->read_code, packet, geometry->packet_size, packet,
                                geometry->reply_size) == 1;
      if (received) {
        memcpy(prog_buf + i * geometry->block, data, geometry->block);
        post_progress_request(PROGRESS_STEP);
        address += geometry->block;
        put_le(packet + geometry->address_offset, address, geometry->address_width);
      }
    }
    if (received && tail > 0) {
      memset(data, 0, 4);
      packet[1] = (UCHAR)tail;
      received = dev_io_control(board, geometry->read_code, packet, geometry->packet_size, packet,
                                geometry->reply_size) == 1;
      if (received) {
        memcpy(prog_buf + blocks * geometry->block, data, tail);
        post_progress_step_size((LONG)tail);
        post_progress_request(PROGRESS_STEP);
      }
    }
    if (!received) {
      OutputDebugStringA(lines->read_failed);
      break;
    }

    ULONG k = 0;
    while (k < size && file_copy[k] == prog_buf[k]) {
      k++;
    }
    if (k < size) {
      debug_line(lines->memcmp_failed, file_copy[k] < prog_buf[k] ? -1 : 1);
      break;
    }
    OutputDebugStringA(lines->memcmp_ok);
    post_progress_request(PROGRESS_RESTART);
    failed = FALSE;
  } while (0);

  OutputDebugStringA(lines->exit);
  free(file_copy);
  free(prog_buf);
  return finish_worker(failed, job->file);
}

DWORD WINAPI dsp_fwu_thread(LPVOID job) {
  return write_dsp_firmware(&dsp_718_geometry, (DSP_UPDATE_JOB*)job);
}

DWORD WINAPI dsp_806_fwu_thread(LPVOID job) {
  return write_dsp_firmware(&dsp_806_geometry, (DSP_UPDATE_JOB*)job);
}
