// dsp_file.cpp: the layout of a DSP firmware file and its check before it is written.
//
// A file holds one image, or two one after the other, and a version record somewhere in it;
// every number is big-endian. The DSP writers copy a file into the EEPROM without looking inside,
// so this is the only place where its structure is examined. The file is whatever the user
// picked: every offset is bounded by the bytes actually loaded, and sums are taken in 64 bits so
// that no count in the file can wrap them. Window thread.
#include "fwu.h"

#include <stdlib.h>
#include <string.h>

const UCHAR VERSION_MARKER[VERSION_MARKER_SIZE] = {0x07, 0x5B, 0xCD, 0x15, 0x3A, 0xDE, 0x68, 0xB1};

// CRC-16/XMODEM (polynomial 0x1021, initial 0, not reflected, no final XOR), most significant
// bit first: entry i is the CRC of the single byte i.
static const USHORT crc16_table[256] = {
    0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7, 0x8108, 0x9129, 0xA14A, 0xB16B,
    0xC18C, 0xD1AD, 0xE1CE, 0xF1EF, 0x1231, 0x0210, 0x3273, 0x2252, 0x52B5, 0x4294, 0x72F7, 0x62D6,
    0x9339, 0x8318, 0xB37B, 0xA35A, 0xD3BD, 0xC39C, 0xF3FF, 0xE3DE, 0x2462, 0x3443, 0x0420, 0x1401,
    0x64E6, 0x74C7, 0x44A4, 0x5485, 0xA56A, 0xB54B, 0x8528, 0x9509, 0xE5EE, 0xF5CF, 0xC5AC, 0xD58D,
    0x3653, 0x2672, 0x1611, 0x0630, 0x76D7, 0x66F6, 0x5695, 0x46B4, 0xB75B, 0xA77A, 0x9719, 0x8738,
    0xF7DF, 0xE7FE, 0xD79D, 0xC7BC, 0x48C4, 0x58E5, 0x6886, 0x78A7, 0x0840, 0x1861, 0x2802, 0x3823,
    0xC9CC, 0xD9ED, 0xE98E, 0xF9AF, 0x8948, 0x9969, 0xA90A, 0xB92B, 0x5AF5, 0x4AD4, 0x7AB7, 0x6A96,
    0x1A71, 0x0A50, 0x3A33, 0x2A12, 0xDBFD, 0xCBDC, 0xFBBF, 0xEB9E, 0x9B79, 0x8B58, 0xBB3B, 0xAB1A,
    0x6CA6, 0x7C87, 0x4CE4, 0x5CC5, 0x2C22, 0x3C03, 0x0C60, 0x1C41, 0xEDAE, 0xFD8F, 0xCDEC, 0xDDCD,
    0xAD2A, 0xBD0B, 0x8D68, 0x9D49, 0x7E97, 0x6EB6, 0x5ED5, 0x4EF4, 0x3E13, 0x2E32, 0x1E51, 0x0E70,
    0xFF9F, 0xEFBE, 0xDFDD, 0xCFFC, 0xBF1B, 0xAF3A, 0x9F59, 0x8F78, 0x9188, 0x81A9, 0xB1CA, 0xA1EB,
    0xD10C, 0xC12D, 0xF14E, 0xE16F, 0x1080, 0x00A1, 0x30C2, 0x20E3, 0x5004, 0x4025, 0x7046, 0x6067,
    0x83B9, 0x9398, 0xA3FB, 0xB3DA, 0xC33D, 0xD31C, 0xE37F, 0xF35E, 0x02B1, 0x1290, 0x22F3, 0x32D2,
    0x4235, 0x5214, 0x6277, 0x7256, 0xB5EA, 0xA5CB, 0x95A8, 0x8589, 0xF56E, 0xE54F, 0xD52C, 0xC50D,
    0x34E2, 0x24C3, 0x14A0, 0x0481, 0x7466, 0x6447, 0x5424, 0x4405, 0xA7DB, 0xB7FA, 0x8799, 0x97B8,
    0xE75F, 0xF77E, 0xC71D, 0xD73C, 0x26D3, 0x36F2, 0x0691, 0x16B0, 0x6657, 0x7676, 0x4615, 0x5634,
    0xD94C, 0xC96D, 0xF90E, 0xE92F, 0x99C8, 0x89E9, 0xB98A, 0xA9AB, 0x5844, 0x4865, 0x7806, 0x6827,
    0x18C0, 0x08E1, 0x3882, 0x28A3, 0xCB7D, 0xDB5C, 0xEB3F, 0xFB1E, 0x8BF9, 0x9BD8, 0xABBB, 0xBB9A,
    0x4A75, 0x5A54, 0x6A37, 0x7A16, 0x0AF1, 0x1AD0, 0x2AB3, 0x3A92, 0xFD2E, 0xED0F, 0xDD6C, 0xCD4D,
    0xBDAA, 0xAD8B, 0x9DE8, 0x8DC9, 0x7C26, 0x6C07, 0x5C64, 0x4C45, 0x3CA2, 0x2C83, 0x1CE0, 0x0CC1,
    0xEF1F, 0xFF3E, 0xCF5D, 0xDF7C, 0xAF9B, 0xBFBA, 0x8FD9, 0x9FF8, 0x6E17, 0x7E36, 0x4E55, 0x5E74,
    0x2E93, 0x3EB2, 0x0ED1, 0x1EF0,
};

// Feeds each word low byte first.
USHORT crc16_update(USHORT crc, const USHORT* words, ULONG count) {
  for (ULONG i = 0; i < count; i++) {
    UCHAR low = (UCHAR)words[i];
    UCHAR high = (UCHAR)(words[i] >> 8);
    crc = (USHORT)((crc << 8) ^ crc16_table[((crc >> 8) ^ low) & 0xFF]);
    crc = (USHORT)((crc << 8) ^ crc16_table[((crc >> 8) ^ high) & 0xFF]);
  }
  return crc;
}

// The bytes go in as pairs with the second byte first (b1, b0, b3, b2 ...), which is what the
// DSP's boot code computes over its EEPROM. An odd last byte is not fed. Portions of 256 bytes
// keep the work area small; every portion but the last is even, so the pairing runs on across
// them.
int check_crc(const UCHAR* data, ULONG length, USHORT expected) {
  USHORT work[128];
  USHORT crc = 0;
  ULONG done = 0;
  while (done < length) {
    ULONG portion = length - done;
    if (portion > sizeof(work)) {
      portion = sizeof(work);
    }
    ULONG count = portion / 2;
    for (ULONG i = 0; i < count; i++) {
      work[i] = (USHORT)((data[done + 2 * i] << 8) | data[done + 2 * i + 1]);
    }
    crc = crc16_update(crc, work, count);
    done += portion;
  }
  return crc == expected;
}

// Reads exactly count bytes into bytes; FALSE when fewer arrive (then bytes is left as it was,
// so that a record cut short by the end of the file never replaces a whole one).
static BOOL read_exactly(FILE* file, UCHAR* bytes, size_t count) {
  UCHAR got[2];
  if (fread(got, 1, count, file) != count) {
    return FALSE;
  }
  memcpy(bytes, got, count);
  return TRUE;
}

// A byte that breaks a partial match is not tried as the first marker byte again: the scan
// looks for the marker in the file as the boards' own tools write it, and the sequence 07 07 5B
// ... is not one. With want_version the last record in the file counts; without it, the first
// whole one.
USHORT ver_or_addr_from_file(FILE* file, int want_version) {
  UCHAR word[2] = {0, 0};
  int matched = 0;
  int c;
  while ((c = fgetc(file)) != EOF) {
    if ((UCHAR)c != VERSION_MARKER[matched]) {
      matched = 0;
      continue;
    }
    matched++;
    if (matched < VERSION_MARKER_SIZE) {
      continue;
    }
    matched = 0;
    if (!read_exactly(file, word, 2)) {
      continue;  // the end of the file: the loop ends with the next read
    }
    if (!want_version && read_exactly(file, word, 2)) {
      break;
    }
  }
  fseek(file, 0, SEEK_SET);
  return (USHORT)((word[0] << 8) | word[1]);
}

static ULONG get_be32(const UCHAR* p) {
  return ((ULONG)p[0] << 24) | ((ULONG)p[1] << 16) | ((ULONG)p[2] << 8) | (ULONG)p[3];
}

static void debug_line(const char* format, ULONG value) {
  char line[128];
  snprintf(line, sizeof(line), format, (unsigned int)value);
  OutputDebugStringA(line);
}

// Checks one image at base of the size bytes in buf. Returns the offset of its zero word (the
// CRC follows it), or 0 after a debug line when the image is malformed or its CRC does not
// match; an image's zero word can never lie at offset 0.
static ULONGLONG check_image(const UCHAR* buf, ULONG size, ULONGLONG base) {
  // Each image carries its own header: a second image's register entries are counted at its own
  // base + 4, so a file whose two images have different counts is walked as the boot code does.
  if (base + DSP_FILE_HEADER_SIZE > size) {
    OutputDebugStringA("Invalid file format, second DSP_FILE_HEADER.\n");
    return 0;
  }
  ULONGLONG reg_bytes = (ULONGLONG)DSP_REG_CFG_SIZE * get_be32(buf + base + 4);
  if (reg_bytes > size) {
    // The byte length of the entries, cut to 32 bits, as the line has always shown it.
    debug_line("Invalid file format, reg_cfg_count is = %d.\n", (ULONG)reg_bytes);
    return 0;
  }
  ULONGLONG off = base + DSP_FILE_HEADER_SIZE + reg_bytes;
  for (;;) {
    if (off + 4 > size) {
      OutputDebugStringA("Invalid file format, DSP_SECTION_HEADER(first field).\n");
      return 0;
    }
    ULONG section_byte_count = get_be32(buf + off);
    if (section_byte_count == 0) {
      break;
    }
    if (off + DSP_SECTION_HEADER_SIZE > size) {
      OutputDebugStringA("Invalid file format, DSP_SECTION_HEADER.\n");
      return 0;
    }
    if (off + DSP_SECTION_HEADER_SIZE + section_byte_count > size) {
      debug_line("Invalid section_byte_count value %x.\n", section_byte_count);
      return 0;
    }
    off += DSP_SECTION_HEADER_SIZE + section_byte_count;
  }
  if (off + 4 + DSP_CRC_SIZE > size) {
    OutputDebugStringA("Invalid file format, crc is missing.\n");
    return 0;
  }
  // The covered bytes are copied apart, as large as the image, so that the CRC runs over a
  // buffer of exactly their length.
  ULONGLONG covered = off + 4 - base;
  UCHAR* prog_buf = (UCHAR*)malloc((size_t)covered);
  if (prog_buf == NULL) {
    debug_line("Malloc for prog_buf failed, size = %d.\n", (ULONG)(off + 4));
    return 0;
  }
  memcpy(prog_buf, buf + base, (size_t)covered);
  const UCHAR* stored = buf + off + 4;
  int crc_ok = check_crc(prog_buf, (ULONG)covered, (USHORT)((stored[0] << 8) | stored[1]));
  free(prog_buf);
  if (!crc_ok) {
    // The stored bytes read little-endian, as the line has always shown them.
    debug_line("Bootloader is corrupted crc = %x.\n", (ULONG)(stored[0] | (stored[1] << 8)));
    return 0;
  }
  return off;
}

int check_dsp_file(FILE* file, ULONG size, ULONG* second_part) {
  *second_part = 0;
  // One byte at least, so that an empty file is refused by its size below and not by an
  // allocator that may answer a request for nothing with null.
  UCHAR* buf = (UCHAR*)malloc(size ? size : 1);
  if (buf == NULL) {
    debug_line("Malloc for buf failed, size = %d.\n", size);
    return 0;
  }
  int result = 0;
  if (fread(buf, 1, size, file) != size) {
    debug_line("fread for buf failed, size = %d.\n", size);
  } else if (fseek(file, 0, SEEK_SET) != 0) {
    // The word for "code" in code page 1251, as the line has always been written.
    debug_line("fseek failed with parameter SEEK_SET, \xEA\xEE\xE4 = %d.\r\n", GetLastError());
  } else if (size < DSP_FILE_HEADER_SIZE) {
    debug_line("Invalid file size(DSP_FILE_HEADER) = %d.\n", size);
  } else {
    ULONGLONG off = check_image(buf, size, 0);
    if (off != 0 && off + 4 + DSP_CRC_SIZE == size) {
      result = 1;
    } else if (off != 0) {
      USHORT base = ver_or_addr_from_file(file, 0);
      if (base == 0) {
        OutputDebugStringA("ver_or_addr_from_file failed.\n");
      } else {
        *second_part = 1;
        off = check_image(buf, size, base);
        if (off != 0 && off + 4 + DSP_CRC_SIZE == size) {
          result = 1;
        } else if (off != 0) {
          // No third image is looked for.
          OutputDebugStringA(
              "Invalid file format, second image does not end at the end of the file.\n");
        }
      }
    }
  }
  free(buf);
  return result;
}
