// fpga_update.cpp: writing an FPGA configuration file into the carrier's EPCS device or the
// K806's flash, and verifying it.
//
// Both routines take the 512 KiB flash image out of the file's first image packet, stamp the
// info record of the selected target into it at 0x7FF00, write it and read it all back. The
// file is parsed completely before anything is sent, so a file that is not what it should be
// never leaves a half-written flash. The file is whatever the user picked: a packet length is
// never trusted to move the reader anywhere but forward and inside the file. Worker thread.
#include "workers.h"

#include <stdlib.h>
#include <string.h>

typedef struct _POF_LINES {
  const char* fseek_failed;
  const char* fread_failed;
  const char* invalid_format;
  const char* malloc_failed;
  const char* packet_header_failed;
  const char* length_zero;
  const char* length_not_full;
  const char* image_short;
} POF_LINES;

static const POF_LINES carrier_pof_lines = {
    "altera_fwu_thread: fseek failed.\n",
    "altera_fwu_thread: fread failed.\n",
    "altera_fwu_thread: invalid file format.\n",
    "altera_fwu_thread: malloc for buf failed.\n",
    "altera_fwu_thread: fread for packet_header failed.\n",
    "altera_fwu_thread: packet_header length is zero.\n",
    "altera_fwu_thread: packet_header length is not FLASH_FULL_SIZE for tag 0x11.\n",
    "altera_fwu_thread: fread for flash image failed.\n",
};

static const POF_LINES k806_pof_lines = {
    "altera_806_fwu_thread: fseek failed\n",
    "altera_806_fwu_thread: fread failed\n",
    "altera_806_fwu_thread: invalid file format\n",
    "altera_806_fwu_thread: malloc for buf failed\n",
    "altera_806_fwu_thread: fread for packet_header failed\n",
    "altera_806_fwu_thread: packet_header length is zero\n",
    "altera_806_fwu_thread: packet_header length is not FLASH_FULL_SIZE for tag 0x11\n",
    "altera_806_fwu_thread: fread for flash image failed\n",
};

static ULONG le16(const UCHAR* at) {
  return (ULONG)at[0] | (ULONG)at[1] << 8;
}

static ULONG le32(const UCHAR* at) {
  return (ULONG)at[0] | (ULONG)at[1] << 8 | (ULONG)at[2] << 16 | (ULONG)at[3] << 24;
}

BOOL flash_page_blank(const UCHAR* page) {
  for (ULONG i = 0; i < FLASH_PAGE_SIZE; i++) {
    if (page[i] != 0xFF) {
      return FALSE;
    }
  }
  return TRUE;
}

// The flash image of the file, with the info record stamped at 0x7FF00; NULL (after its debug
// line) when the file does not give one. The caller frees it.
static UCHAR* read_pof_image(FILE* file, const FW_INFO_BLOCK* info, const POF_LINES* lines) {
  // The end tells how far a packet may move the reader. A file that ftell cannot measure on
  // this platform (2 GiB or more on 32-bit Windows) is no configuration file.
  if (fseek(file, 0, SEEK_END) != 0) {
    OutputDebugStringA(lines->fseek_failed);
    return NULL;
  }
  long end = ftell(file);
  if (end < 0 || fseek(file, 0, SEEK_SET) != 0) {
    OutputDebugStringA(lines->fseek_failed);
    return NULL;
  }
  UCHAR header[POF_HEADER_SIZE];
  if (fread(header, 1, sizeof(header), file) != sizeof(header)) {
    OutputDebugStringA(lines->fread_failed);
    return NULL;
  }
  if (le32(header) != POF_MAGIC || le16(header + 4) != 0) {
    OutputDebugStringA(lines->invalid_format);
    return NULL;
  }
  UCHAR* image = (UCHAR*)malloc(FLASH_FULL_SIZE);
  if (image == NULL) {
    OutputDebugStringA(lines->malloc_failed);
    return NULL;
  }

  ULONGLONG position = POF_HEADER_SIZE;
  for (;;) {
    UCHAR packet[POF_PACKET_HEADER_SIZE];
    if (fread(packet, 1, sizeof(packet), file) != sizeof(packet)) {
      OutputDebugStringA(lines->packet_header_failed);
      break;
    }
    position += sizeof(packet);
    ULONG tag = le16(packet);
    ULONG length = le32(packet + 2);
    if (length == 0) {
      OutputDebugStringA(lines->length_zero);
      break;
    }
    if (tag == POF_IMAGE_TAG) {
      if (length != POF_IMAGE_PACKET_LENGTH) {
        OutputDebugStringA(lines->length_not_full);
        break;
      }
      UCHAR preamble[POF_IMAGE_PREAMBLE];
      if (fread(preamble, 1, sizeof(preamble), file) != sizeof(preamble) ||
          fread(image, 1, FLASH_FULL_SIZE, file) != FLASH_FULL_SIZE) {
        OutputDebugStringA(lines->image_short);
        break;
      }
      memcpy(image + FW_INFO_ADDRESS, info, sizeof(*info));
      return image;
    }
    // A length of 2^31 or more would be a negative seek for a 32-bit long and bring the walk
    // back to this header for ever; a skip past the end has no next header either.
    if (length > 0x7FFFFFFFu || position + length > (ULONGLONG)end ||
        fseek(file, (long)length, SEEK_CUR) != 0) {
      OutputDebugStringA(lines->packet_header_failed);
      break;
    }
    position += length;
  }
  free(image);
  return NULL;
}

DWORD WINAPI altera_fwu_thread(LPVOID argument) {
  FILE* file = (FILE*)argument;
  BOOL failed = TRUE;
  UCHAR readback[FLASH_BLOCK_SIZE];

  epcs_take_failure();  // a failure left over from the window's reads is not this update's
  UCHAR* image = read_pof_image(file, &carrier_info, &carrier_pof_lines);
  do {
    if (image == NULL) {
      break;
    }
    post_progress_request(PROGRESS_RESTART);
    post_progress_range(FLASH_FULL_SIZE, FLASH_PAGE_SIZE);
    epcs_unprotect();
    // Sector by sector: the sectors already done hold the new image, the later ones the old.
    for (DWORD sector = 0; sector < FLASH_FULL_SIZE; sector += FLASH_SECTOR_SIZE) {
      epcs_erase_sector(sector);
      for (DWORD page = sector; page < sector + FLASH_SECTOR_SIZE; page += FLASH_PAGE_SIZE) {
        if (!flash_page_blank(image + page)) {
          epcs_write_page(page, image + page, FLASH_PAGE_SIZE);
        }
        post_progress_request(PROGRESS_STEP);
      }
    }
    post_progress_request(PROGRESS_RESTART);
    post_progress_range(FLASH_FULL_SIZE, FLASH_BLOCK_SIZE);
    // The verification is the only check of the programming; a failed port request anywhere
    // before it shows here, since the layer sent nothing after it.
    BOOL verified = TRUE;
    for (DWORD block = 0; block < FLASH_FULL_SIZE && verified; block += FLASH_BLOCK_SIZE) {
      epcs_read(block, readback, FLASH_BLOCK_SIZE);
      if (epcs_take_failure()) {
        OutputDebugStringA("altera_fwu_thread: epcs_read failed.\n");
        verified = FALSE;
      } else if (memcmp(readback, image + block, FLASH_BLOCK_SIZE) != 0) {
        OutputDebugStringA("altera_fwu_thread: memcmp failed.\n");
        verified = FALSE;
      } else {
        post_progress_request(PROGRESS_STEP);
      }
    }
    if (!verified) {
      break;
    }
    post_progress_request(PROGRESS_RESTART);
    failed = FALSE;
  } while (0);

  free(image);
  return finish_worker(failed, file);
}

static void put_flash_address(UCHAR* at, DWORD address) {
  at[0] = (UCHAR)address;
  at[1] = (UCHAR)(address >> 8);
  at[2] = (UCHAR)(address >> 16);
}

// The K806 is written page by page through its DSP, every page, blank ones too: no erase is
// sent, the module's firmware replaces what a page held.
DWORD WINAPI altera_806_fwu_thread(LPVOID argument) {
  FILE* file = (FILE*)argument;
  HANDLE board = board_table.entries[selected_board].handle;
  BOOL failed = TRUE;
  FLASH_PAGE_806 page;
  FLASH_BLOCK_806 block;

  UCHAR* image = read_pof_image(file, &mezzanine_info, &k806_pof_lines);
  do {
    if (image == NULL) {
      break;
    }
    post_progress_request(PROGRESS_RESTART);
    post_progress_range(FLASH_FULL_SIZE, FLASH_PAGE_SIZE);
    BOOL written = TRUE;
    for (DWORD address = 0; address < FLASH_FULL_SIZE && written; address += FLASH_PAGE_SIZE) {
      page.opcode = 0xA4;
      put_flash_address(page.address, address);
      memcpy(page.data, image + address, FLASH_PAGE_SIZE);
      if (dev_io_control(board, IOCTL_806_WRITE_FLASH_BLOCK, &page, sizeof(page), NULL, 0) != 1) {
        OutputDebugStringA("altera_806_fwu_thread: IOCTL_806_WRITE_FLASH_BLOCK failed\n");
        written = FALSE;
      } else {
        post_progress_request(PROGRESS_STEP);
      }
    }
    if (!written) {
      break;
    }
    post_progress_request(PROGRESS_RESTART);
    post_progress_range(FLASH_FULL_SIZE, FLASH_BLOCK_SIZE);
    BOOL verified = TRUE;
    for (DWORD address = 0; address < FLASH_FULL_SIZE && verified; address += FLASH_BLOCK_SIZE) {
      block.opcode = 0xA3;
      put_flash_address(block.address, address);
      if (dev_io_control(board, IOCTL_806_READ_FLASH_BLOCK, &block, sizeof(block), &block,
                         sizeof(block)) != 1) {
        OutputDebugStringA("altera_806_fwu_thread: IOCTL_806_READ_FLASH_BLOCK failed\n");
        verified = FALSE;
      } else if (memcmp(block.data, image + address, FLASH_BLOCK_SIZE) != 0) {
        char line[80];
        snprintf(line, sizeof(line), "altera_806_fwu_thread: memcmp failed, address %x\n",
                 (unsigned)address);
        OutputDebugStringA(line);
        verified = FALSE;
      } else {
        post_progress_request(PROGRESS_STEP);
      }
    }
    if (!verified) {
      break;
    }
    post_progress_request(PROGRESS_RESTART);
    failed = FALSE;
  } while (0);

  free(image);
  return finish_worker(failed, file);
}
