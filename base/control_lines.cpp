// Control codes of recording applications: per-line codes on a line input channel, per-unit codes
// on a configuration channel, and the two capture codes any handle may use. Reached from the
// request frame in control.cpp after its checks.
#include "k718.h"
#include "k718_ioctl.h"

CALIBRATION_ENTRY calibration_table[LINES_PER_UNIT];

// Transaction classes of the driver's own DSP commands.
#define DSP_CLASS_LEVEL 0  // attenuation and level commands
#define DSP_CLASS_LINE 3   // line commands; the parameter is the line number
#define DSP_CLASS_BOARD 4  // board commands

// Line commands (class 3).
#define OP_LINE_STATE 0x01
#define OP_GET_LINE_SETTING 0x06
#define OP_SET_LINE_SETTING 0x07
#define OP_SET_COEFFICIENTS 0x08
#define OP_GET_LINE_ATTENUATION 0x0B
#define OP_SET_LINE_ATTENUATION 0x0C
#define OP_GET_COEFFICIENTS 0x0D
// Level commands (class 0).
#define OP_SET_ATTENUATION 0x03
#define OP_GET_ATTENUATION 0x04
#define OP_GET_LEVELS 0x05
// Board commands (class 4).
#define OP_SET_SAMPLE_RATE 0x01
#define OP_GET_SAMPLE_RATE 0x02

// Most line codes give the DSP this many tries before the request fails.
#define DSP_ATTEMPTS 10

#define LINE_SETTING_SIZE 44
#define LINE_ATTENUATION_SIZE 4
#define LEVELS_SIZE 32
#define COEFFICIENT_SIZE 8
#define SAMPLE_RATE_SIZE 4
#define MAX_VOLTAGE_SIZE 2

// Calibration: 16 measurements 3 ms apart; state word 3 of the line state block is the level.
#define CALIBRATION_SAMPLES 16
#define CALIBRATION_PAUSE (-30000LL)  // 3 ms in 100 ns units, relative
#define CALIBRATION_LEVEL_WORD 3
#define CALIBRATION_SHIFT 9  // gain = max voltage * 512 / level span
#define CALIBRATION_APPLY_CONSTANT 9

// Each unit's share of the capture buffer for its eight lines.
#define LINE_BUFFER_TOTAL 0x100000

// ---------------------------------------------------------------------------------------------
// Helpers

static USHORT get_ushort(const UCHAR* p) {
  return (USHORT)(p[0] | (p[1] << 8));
}

static ULONG get_ulong(const UCHAR* p) {
  return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

static void put_ushort(PUCHAR p, USHORT value) {
  p[0] = (UCHAR)value;
  p[1] = (UCHAR)(value >> 8);
}

static void put_ulong(PUCHAR p, ULONG value) {
  p[0] = (UCHAR)value;
  p[1] = (UCHAR)(value >> 8);
  p[2] = (UCHAR)(value >> 16);
  p[3] = (UCHAR)(value >> 24);
}

static DSP_COMMAND make_header(UCHAR opcode, UCHAR cmd_class, UCHAR parameter) {
  DSP_COMMAND header;
  header.opcode = opcode;
  header.cmd_class = cmd_class;
  header.parameter = parameter;
  header.spare = 0;
  return header;
}

// The line number as DSP line commands carry it (0..15).
static UCHAR line_parameter(PLINE_RECORD Line) {
  return (UCHAR)Line->line;
}

// A DSP read repeated until it succeeds, at most Attempts times. The destination may be filled
// partly by a failed attempt; callers read into a local block and use it only on success. The
// block is zeroed before every attempt: a read the DSP ends early succeeds with fewer bytes,
// and the rest must be zeros, never what the stack held. PASSIVE_LEVEL; each attempt waits for
// dsp_mutex and up to 9 s per DSP answer.
static NTSTATUS read_with_retries(PDEVICE_EXTENSION Extension, UCHAR Unit, BOOLEAN Exchange,
                                  DSP_COMMAND Header, PUCHAR Destination, ULONG Length,
                                  ULONG Attempts) {
  for (ULONG attempt = 0; attempt < Attempts; attempt++) {
    RtlZeroMemory(Destination, Length);
    if (NT_SUCCESS(dsp_read(Extension, Unit, Exchange, Header, Destination, Length))) {
      return STATUS_SUCCESS;
    }
  }
  return STATUS_UNSUCCESSFUL;
}

// A DSP write repeated until it succeeds, at most Attempts times. dsp_write exchanges the halves
// of its source in place, so every attempt sends a fresh copy of the caller's data: a retry
// sends exactly what the first attempt sent. Length is at most 44. PASSIVE_LEVEL; waits as
// read_with_retries.
#define RETRY_BLOCK_SIZE 44
static NTSTATUS write_with_retries(PDEVICE_EXTENSION Extension, UCHAR Unit, BOOLEAN Exchange,
                                   DSP_COMMAND Header, const UCHAR* Source, ULONG Length,
                                   ULONG Attempts) {
  UCHAR block[RETRY_BLOCK_SIZE];
  if (Length > sizeof(block)) {
    return STATUS_UNSUCCESSFUL;
  }
  for (ULONG attempt = 0; attempt < Attempts; attempt++) {
    RtlCopyMemory(block, Source, Length);
    if (NT_SUCCESS(dsp_write(Extension, Unit, Exchange, Header, block, Length))) {
      return STATUS_SUCCESS;
    }
  }
  return STATUS_UNSUCCESSFUL;
}

// The line record bound to the handle, or NULL when the handle is not a line input channel.
static PLINE_RECORD line_channel(PVOID Channel) {
  if (Channel == NULL || ((PUCHAR)Channel)[0] != RECORD_KIND_LINE) {
    return NULL;
  }
  return (PLINE_RECORD)Channel;
}

// The unit record bound to the handle, or NULL when the handle is not a configuration channel.
static PUNIT_RECORD unit_channel(PVOID Channel) {
  if (Channel == NULL || ((PUCHAR)Channel)[0] != RECORD_KIND_UNIT) {
    return NULL;
  }
  return (PUNIT_RECORD)Channel;
}

// The line record of board line Index, or NULL when the board has no such line.
static PLINE_RECORD board_line(PDEVICE_EXTENSION Extension, ULONG Index) {
  if (Extension->line_records == NULL || Index >= LINES_PER_UNIT * Extension->unit_count) {
    return NULL;
  }
  return &Extension->line_records[Index];
}

// ---------------------------------------------------------------------------------------------
// Line routines

// Starts or stops a line. Setting the state it already has changes nothing; otherwise the line's
// ring is emptied and its byte counter restarts. PASSIVE_LEVEL (takes the ring's spin lock).
NTSTATUS set_line_state(PDEVICE_EXTENSION Extension, PUCHAR Buffer, PLINE_RECORD Line) {
  USHORT state = get_ushort(Buffer);
  if (state == Line->state) {
    return STATUS_SUCCESS;
  }
  if (state != LINE_STARTED && state != LINE_STOPPED) {
    return STATUS_UNSUCCESSFUL;
  }
  if (Line->ring != NULL) {
    ring_clear(Line->ring);
  }
  Line->byte_counter = 0;
  Line->state = state;
  return STATUS_SUCCESS;
}

// Reply {state, 0, byte counter, level}. The level comes from the capture stream's state frames
// when bring-up reset the board, else from the DSP's level table. PASSIVE_LEVEL; may wait for
// the DSP (10 attempts).
NTSTATUS get_io_state(PDEVICE_EXTENSION Extension, PUCHAR Buffer, PLINE_RECORD Line) {
  USHORT level = Line->level;
  if (!Extension->board_was_reset) {
    UCHAR levels[LEVELS_SIZE];
    NTSTATUS status = read_with_retries(Extension, Line->unit, TRUE,
                                        make_header(OP_GET_LEVELS, DSP_CLASS_LEVEL, 0), levels,
                                        sizeof(levels), DSP_ATTEMPTS);
    if (!NT_SUCCESS(status)) {
      return STATUS_UNSUCCESSFUL;
    }
    level = get_ushort(levels + 2 * ((ULONG)Line->line % LINES_PER_UNIT));
  }
  IO_STATE_RECORD reply;
  reply.state = Line->state;
  reply.reserved = 0;
  reply.byte_count = Line->byte_counter;
  reply.level = level;
  RtlCopyMemory(Buffer, &reply, sizeof(reply));
  return STATUS_SUCCESS;
}

// Reply {low half, high half of the DSP's word, 0, 59, 0}. PASSIVE_LEVEL; waits for the DSP
// (10 attempts).
NTSTATUS get_attenuation(PDEVICE_EXTENSION Extension, PUCHAR Buffer, PLINE_RECORD Line) {
  UCHAR word[4];
  NTSTATUS status =
      read_with_retries(Extension, Line->unit, TRUE,
                        make_header(OP_GET_ATTENUATION, DSP_CLASS_LEVEL, line_parameter(Line)),
                        word, sizeof(word), DSP_ATTEMPTS);
  if (!NT_SUCCESS(status)) {
    return STATUS_UNSUCCESSFUL;
  }
  // The exchange of halves is the channel's encoding of 16-bit items; after it the word is as
  // the DSP sent it.
  ULONG sent = get_ulong(word);
  ATTENUATION_RECORD reply;
  reply.first = (USHORT)(sent & 0xFFFF);
  reply.second = (USHORT)(sent >> 16);
  reply.mode = 0;
  reply.scale = K718_ATTENUATION_SCALE;
  reply.reserved = 0;
  RtlCopyMemory(Buffer, &reply, sizeof(reply));
  return STATUS_SUCCESS;
}

// The DSP receives first | second << 16. Only mode 0 is known; any other mode is refused before
// the DSP is asked. PASSIVE_LEVEL; waits for the DSP (10 attempts).
NTSTATUS set_attenuation(PDEVICE_EXTENSION Extension, PUCHAR Buffer, PLINE_RECORD Line) {
  USHORT first = get_ushort(Buffer + 0);
  USHORT second = get_ushort(Buffer + 2);
  USHORT mode = get_ushort(Buffer + 4);
  if (mode != 0) {
    return STATUS_UNSUCCESSFUL;
  }
  UCHAR word[4];
  put_ulong(word, (ULONG)first | ((ULONG)second << 16));
  return write_with_retries(Extension, Line->unit, TRUE,
                            make_header(OP_SET_ATTENUATION, DSP_CLASS_LEVEL, line_parameter(Line)),
                            word, sizeof(word), DSP_ATTEMPTS);
}

// Measures a line's level (steps 0 and 1) into the driver-wide calibration table, or sends the
// coefficients derived from the two measured levels (step 2). PASSIVE_LEVEL; waits for the DSP
// and 16 pauses of 3 ms in a measurement.
NTSTATUS calibrate_line(PDEVICE_EXTENSION Extension, PUCHAR Buffer, PUNIT_RECORD Unit) {
  USHORT line = get_ushort(Buffer + 0);
  USHORT step = get_ushort(Buffer + 2);
  if (step > K718_CALIBRATE_APPLY || line >= LINES_PER_UNIT) {
    return STATUS_INVALID_PARAMETER;
  }
  DSP_COMMAND measure = make_header(OP_LINE_STATE, DSP_CLASS_LINE, (UCHAR)line);

  if (step == K718_CALIBRATE_LOW || step == K718_CALIBRATE_HIGH) {
    LONG sum = 0;
    for (ULONG i = 0; i < CALIBRATION_SAMPLES; i++) {
      UCHAR block[STATE_BLOCK_SIZE];
      RtlZeroMemory(block, sizeof(block));  // an early end of the DSP's data leaves zeros
      if (!NT_SUCCESS(dsp_read(Extension, Unit->unit, TRUE, measure, block, sizeof(block)))) {
        return STATUS_UNSUCCESSFUL;
      }
      sum += (SHORT)get_ushort(block + 2 * CALIBRATION_LEVEL_WORD);
      LARGE_INTEGER pause;
      pause.QuadPart = CALIBRATION_PAUSE;
      KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
    SHORT average = (SHORT)(sum / CALIBRATION_SAMPLES);
    if (step == K718_CALIBRATE_LOW) {
      calibration_table[line].level_low = average;
    } else {
      calibration_table[line].level_high = average;
    }
    return STATUS_SUCCESS;
  }

  SHORT low = calibration_table[line].level_low;
  SHORT high = calibration_table[line].level_high;
  LONG span = (SHORT)(high - low);
  if (span < 0) {
    span = -span;
  }
  USHORT voltage = Unit->unit == 0 ? Extension->max_voltage : Extension->secondary_max_voltage;
  SHORT gain = span == 0 ? 1 : (SHORT)(((LONG)voltage << CALIBRATION_SHIFT) / span);
  UCHAR coefficients[COEFFICIENT_SIZE];
  put_ushort(coefficients + 0, (USHORT)low);
  put_ushort(coefficients + 2, (USHORT)gain);
  put_ushort(coefficients + 4, CALIBRATION_APPLY_CONSTANT);
  put_ushort(coefficients + 6, 0);
  if (!NT_SUCCESS(dsp_write(Extension, Unit->unit, TRUE,
                            make_header(OP_SET_COEFFICIENTS, DSP_CLASS_LINE, (UCHAR)line),
                            coefficients, sizeof(coefficients)))) {
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Line codes (line input channel). PASSIVE_LEVEL; DSP codes wait for the DSP.

// Line state record from the line's state block: words 0, 1, 2, four reserved bytes, word 0
// again, word 4, the digit string.
static void fill_line_state(PLINE_RECORD Line, PUCHAR Buffer) {
  LINE_STATE_RECORD reply;
  RtlZeroMemory(&reply, sizeof(reply));
  reply.word0 = get_ushort(Line->state_block + 0);
  reply.word1 = get_ushort(Line->state_block + 2);
  reply.word2 = (SHORT)get_ushort(Line->state_block + 4);
  reply.word0_again = reply.word0;
  reply.word4 = get_ushort(Line->state_block + 8);
  RtlCopyMemory(reply.digits, Line->state_block + 2 * STATE_WORDS, DIGIT_STRING_SIZE);
  // The string is NUL-terminated within its 32 bytes whatever the DSP sent.
  reply.digits[DIGIT_STRING_SIZE - 1] = 0;
  RtlCopyMemory(Buffer, &reply, sizeof(reply));
}

static NTSTATUS get_phone_line_state(PDEVICE_EXTENSION Extension, PUCHAR Buffer,
                                     PLINE_RECORD Line) {
  if (!Extension->board_was_reset) {
    // Without the capture stream's state frames the block is refreshed from the DSP. A failed
    // read leaves the record as it was.
    UCHAR block[STATE_BLOCK_SIZE];
    NTSTATUS status =
        read_with_retries(Extension, Line->unit, TRUE,
                          make_header(OP_LINE_STATE, DSP_CLASS_LINE, line_parameter(Line)), block,
                          sizeof(block), DSP_ATTEMPTS);
    if (!NT_SUCCESS(status)) {
      return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(Line->state_block, block, sizeof(block));
  }
  fill_line_state(Line, Buffer);
  return STATUS_SUCCESS;
}

// A line read of Length bytes into the start of the buffer, 10 attempts.
static NTSTATUS read_line_block(PDEVICE_EXTENSION Extension, PLINE_RECORD Line, UCHAR Opcode,
                                PUCHAR Buffer, ULONG Length) {
  UCHAR block[LINE_SETTING_SIZE];
  NTSTATUS status = read_with_retries(Extension, Line->unit, TRUE,
                                      make_header(Opcode, DSP_CLASS_LINE, line_parameter(Line)),
                                      block, Length, DSP_ATTEMPTS);
  if (!NT_SUCCESS(status)) {
    return STATUS_UNSUCCESSFUL;
  }
  RtlCopyMemory(Buffer, block, Length);
  return STATUS_SUCCESS;
}

static NTSTATUS set_synch_state(PDEVICE_EXTENSION Extension, PUCHAR Buffer, PLINE_RECORD Line) {
  if (get_ushort(Buffer) == LINE_STARTED) {
    Extension->synch_mode = TRUE;
  }
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  for (ULONG k = 0; k < LINES_PER_UNIT; k++) {
    PLINE_RECORD member = board_line(Extension, (ULONG)Line->line + k);
    status = member != NULL ? set_line_state(Extension, Buffer, member) : STATUS_UNSUCCESSFUL;
  }
  return status;
}

static NTSTATUS synch_buffer_state(PDEVICE_EXTENSION Extension, PUCHAR Buffer, PLINE_RECORD Line) {
  ULONG smallest = LINE_BUFFER_TOTAL;
  for (ULONG k = 0; k < LINES_PER_UNIT; k++) {
    PLINE_RECORD member = board_line(Extension, (ULONG)Line->line + k);
    ULONG fill = (member != NULL && member->ring != NULL) ? ring_fill(member->ring) : 0;
    if (fill < smallest) {
      smallest = fill;
    }
  }
  GROUP_BUFFER_STATE reply;
  reply.size = LINE_BUFFER_TOTAL;
  reply.fill = LINES_PER_UNIT * smallest;
  RtlCopyMemory(Buffer, &reply, sizeof(reply));
  return STATUS_SUCCESS;
}

static BOOLEAN first_line_of_unit(PLINE_RECORD Line) {
  return Line->line == 0 || Line->line == (LONG)LINES_PER_UNIT;
}

// Serves the codes of a line input channel; *Known is cleared for any other code.
static NTSTATUS line_code(PDEVICE_EXTENSION Extension, ULONG Code, PUCHAR Buffer, ULONG InputLength,
                          ULONG OutputLength, PVOID Channel, PULONG Returned, PBOOLEAN Known) {
  PLINE_RECORD line = line_channel(Channel);
  *Known = TRUE;
  switch (Code) {
    case IOCTL_TALVEKA_IO_SET_STATE: {
      if (line == NULL ||
          (InputLength < sizeof(IO_STATE_RECORD) && OutputLength < sizeof(IO_STATE_RECORD))) {
        return STATUS_INVALID_PARAMETER;
      }
      Extension->synch_mode = FALSE;
      NTSTATUS status = set_line_state(Extension, Buffer, line);
      if (NT_SUCCESS(status)) {
        *Returned = sizeof(IO_STATE_RECORD);
      }
      return status;
    }

    case IOCTL_TALVEKA_IO_GET_STATE: {
      if (line == NULL || OutputLength < sizeof(IO_STATE_RECORD)) {
        return STATUS_INVALID_PARAMETER;
      }
      NTSTATUS status = get_io_state(Extension, Buffer, line);
      if (NT_SUCCESS(status)) {
        *Returned = sizeof(IO_STATE_RECORD);
      }
      return status;
    }

    case IOCTL_TALVEKA_SET_ATTENUATION:
    case IOCTL_TALVEKA_SET_ATTENUATION_DB:
      if (line == NULL || InputLength < sizeof(ATTENUATION_RECORD)) {
        return STATUS_INVALID_PARAMETER;
      }
      return set_attenuation(Extension, Buffer, line);

    case IOCTL_TALVEKA_GET_ATTENUATION:
    case IOCTL_TALVEKA_GET_ATTENUATION_DB: {
      if (line == NULL || OutputLength < sizeof(ATTENUATION_RECORD)) {
        return STATUS_INVALID_PARAMETER;
      }
      NTSTATUS status = get_attenuation(Extension, Buffer, line);
      if (NT_SUCCESS(status)) {
        *Returned = sizeof(ATTENUATION_RECORD);
      }
      return status;
    }

    case IOCTL_TALVEKA_GET_PHONE_LINE_STATE: {
      if (line == NULL || OutputLength < sizeof(LINE_STATE_RECORD)) {
        return STATUS_INVALID_PARAMETER;
      }
      NTSTATUS status = get_phone_line_state(Extension, Buffer, line);
      if (NT_SUCCESS(status)) {
        *Returned = sizeof(LINE_STATE_RECORD);
      }
      return status;
    }

    case IOCTL_TALVEKA_GET_PHONE_LINE_SETTING: {
      if (line == NULL || OutputLength < LINE_SETTING_SIZE) {
        return STATUS_INVALID_PARAMETER;
      }
      NTSTATUS status =
          read_line_block(Extension, line, OP_GET_LINE_SETTING, Buffer, LINE_SETTING_SIZE);
      if (NT_SUCCESS(status)) {
        *Returned = LINE_SETTING_SIZE;
      }
      return status;
    }

    case IOCTL_TALVEKA_SET_PHONE_LINE_SETTING:
      if (line == NULL || InputLength != LINE_SETTING_SIZE) {
        return STATUS_INVALID_PARAMETER;
      }
      return write_with_retries(
          Extension, line->unit, TRUE,
          make_header(OP_SET_LINE_SETTING, DSP_CLASS_LINE, line_parameter(line)), Buffer,
          LINE_SETTING_SIZE, DSP_ATTEMPTS);

    case IOCTL_TALVEKA_GET_PHONE_LINE_ATTENUATION_SETTING: {
      if (line == NULL || OutputLength < LINE_ATTENUATION_SIZE) {
        return STATUS_NOT_SUPPORTED;
      }
      NTSTATUS status =
          read_line_block(Extension, line, OP_GET_LINE_ATTENUATION, Buffer, LINE_ATTENUATION_SIZE);
      if (NT_SUCCESS(status)) {
        *Returned = LINE_ATTENUATION_SIZE;
      }
      return status;
    }

    case IOCTL_TALVEKA_SET_PHONE_LINE_ATTENUATION_SETTING:
      if (line == NULL || InputLength < LINE_ATTENUATION_SIZE) {
        return STATUS_NOT_SUPPORTED;
      }
      return write_with_retries(
          Extension, line->unit, TRUE,
          make_header(OP_SET_LINE_ATTENUATION, DSP_CLASS_LINE, line_parameter(line)), Buffer,
          LINE_ATTENUATION_SIZE, DSP_ATTEMPTS);

    case IOCTL_TALVEKA_GET_DMA_BUFFER_STATE: {
      if (line == NULL || OutputLength < sizeof(LINE_BUFFER_STATE) || Extension->unit_count == 0) {
        return STATUS_INVALID_PARAMETER;
      }
      LINE_BUFFER_STATE reply;
      reply.size = LINE_BUFFER_TOTAL / (LINES_PER_UNIT * Extension->unit_count);
      reply.fill = line->ring != NULL ? ring_fill(line->ring) : 0;
      RtlCopyMemory(Buffer, &reply, sizeof(reply));
      *Returned = sizeof(reply);
      return STATUS_SUCCESS;
    }

    case IOCTL_TALVEKA_IO_SET_SYNCH_STATE:
      if (line == NULL || InputLength < sizeof(IO_STATE_RECORD) || !first_line_of_unit(line)) {
        return STATUS_INVALID_PARAMETER;
      }
      return set_synch_state(Extension, Buffer, line);

    case IOCTL_TALVEKA_GET_SYNCH_DMA_BUFFER_STATE:
      if (line == NULL || OutputLength < sizeof(GROUP_BUFFER_STATE) || !first_line_of_unit(line)) {
        return STATUS_INVALID_PARAMETER;
      }
      *Returned = sizeof(GROUP_BUFFER_STATE);
      return synch_buffer_state(Extension, Buffer, line);

    default:
      *Known = FALSE;
      return STATUS_INVALID_PARAMETER;
  }
}

// ---------------------------------------------------------------------------------------------
// Configuration-channel codes. PASSIVE_LEVEL; DSP codes wait for the DSP.

// Rates the converters support. 10 kHz is not one of them; it is served as 11.025 kHz.
static BOOLEAN sample_rate_supported(ULONG rate) {
  switch (rate) {
    case 8000:
    case 11025:
    case 12000:
    case 16000:
    case 22050:
    case 24000:
    case 44100:
    case 48000:
    case 88200:
    case 96000:
      return TRUE;
    default:
      return FALSE;
  }
}

static NTSTATUS set_sample_rate(PDEVICE_EXTENSION Extension, PUCHAR Buffer, PUNIT_RECORD Unit) {
  ULONG rate = get_ulong(Buffer);
  if (rate == 10000) {
    rate = 11025;
    put_ulong(Buffer, rate);
  }
  if (!sample_rate_supported(rate)) {
    return STATUS_INVALID_PARAMETER;
  }
  UCHAR word[SAMPLE_RATE_SIZE];
  put_ulong(word, rate);
  return write_with_retries(Extension, Unit->unit, FALSE,
                            make_header(OP_SET_SAMPLE_RATE, DSP_CLASS_BOARD, 0), word, sizeof(word),
                            DSP_ATTEMPTS);
}

static NTSTATUS fill_device_caps(PDEVICE_EXTENSION Extension, PUCHAR Buffer, PUNIT_RECORD Unit) {
  if (Extension->board_kind != BOARD_KIND_K718 && Extension->board_kind != BOARD_KIND_K718_K742) {
    return STATUS_UNSUCCESSFUL;
  }
  DEVICE_CAPS_RECORD caps;
  RtlZeroMemory(&caps, sizeof(caps));
  RtlCopyMemory(caps.name, K718_DEVICE_CAPS_NAME, sizeof(K718_DEVICE_CAPS_NAME));
  caps.version = K718_DEVICE_CAPS_VERSION;
  caps.serial_number =
      Unit->unit == 0 ? Extension->serial_number : Extension->secondary_serial_number;
  caps.lines = LINES_PER_UNIT;
  caps.reserved = 0;
  RtlCopyMemory(Buffer, &caps, sizeof(caps));
  return STATUS_SUCCESS;
}

static NTSTATUS get_coefficients(PDEVICE_EXTENSION Extension, PUCHAR Buffer, PUNIT_RECORD Unit) {
  UCHAR block[COEFFICIENT_SIZE];
  RtlZeroMemory(block, sizeof(block));  // an early end of the DSP's data leaves zeros
  if (!NT_SUCCESS(dsp_read(Extension, Unit->unit, TRUE,
                           make_header(OP_GET_COEFFICIENTS, DSP_CLASS_LINE, Buffer[0]), block,
                           sizeof(block)))) {
    return STATUS_UNSUCCESSFUL;
  }
  // Bytes 0 and 1 stay as the caller sent them; the three coefficients follow.
  RtlCopyMemory(Buffer + 2, block, 6);
  return STATUS_SUCCESS;
}

static NTSTATUS set_coefficients(PDEVICE_EXTENSION Extension, PUCHAR Buffer, PUNIT_RECORD Unit) {
  UCHAR block[COEFFICIENT_SIZE];
  RtlCopyMemory(block, Buffer + 2, 6);
  put_ushort(block + 6, 0);
  if (!NT_SUCCESS(dsp_write(Extension, Unit->unit, TRUE,
                            make_header(OP_SET_COEFFICIENTS, DSP_CLASS_LINE, Buffer[0]), block,
                            sizeof(block)))) {
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// Serves the codes of a configuration channel; *Known is cleared for any other code.
static NTSTATUS unit_code(PDEVICE_EXTENSION Extension, ULONG Code, PUCHAR Buffer, ULONG InputLength,
                          ULONG OutputLength, PVOID Channel, PULONG Returned, PBOOLEAN Known) {
  PUNIT_RECORD unit = unit_channel(Channel);
  *Known = TRUE;
  switch (Code) {
    case IOCTL_TALVEKA_IO_SET_AIC10_FREQ:
    case IOCTL_TALVEKA_IO_ASET_AIC10_FREQ:
      if (unit == NULL || InputLength < SAMPLE_RATE_SIZE) {
        return STATUS_INVALID_PARAMETER;
      }
      return set_sample_rate(Extension, Buffer, unit);

    case IOCTL_TALVEKA_IO_GET_AIC10_FREQ: {
      if (unit == NULL || OutputLength < SAMPLE_RATE_SIZE) {
        return STATUS_INVALID_PARAMETER;
      }
      UCHAR word[SAMPLE_RATE_SIZE];
      if (!NT_SUCCESS(read_with_retries(Extension, unit->unit, FALSE,
                                        make_header(OP_GET_SAMPLE_RATE, DSP_CLASS_BOARD, 0), word,
                                        sizeof(word), DSP_ATTEMPTS))) {
        return STATUS_UNSUCCESSFUL;
      }
      RtlCopyMemory(Buffer, word, sizeof(word));
      *Returned = SAMPLE_RATE_SIZE;
      return STATUS_SUCCESS;
    }

    case IOCTL_TALVEKA_CALIBRATION:
      if (unit == NULL || InputLength < sizeof(CALIBRATION_REQUEST)) {
        return STATUS_INVALID_PARAMETER;
      }
      return calibrate_line(Extension, Buffer, unit);

    case IOCTL_TALVEKA_SET_MAX_VOLTAGE:
      if (unit == NULL || InputLength < MAX_VOLTAGE_SIZE) {
        return STATUS_INVALID_PARAMETER;
      }
      if (unit->unit == 0) {
        Extension->max_voltage = get_ushort(Buffer);
      } else {
        Extension->secondary_max_voltage = get_ushort(Buffer);
      }
      return STATUS_SUCCESS;

    case IOCTL_TALVEKA_GET_MAX_VOLTAGE:
      if (unit == NULL || OutputLength < MAX_VOLTAGE_SIZE) {
        return STATUS_INVALID_PARAMETER;
      }
      put_ushort(Buffer,
                 unit->unit == 0 ? Extension->max_voltage : Extension->secondary_max_voltage);
      *Returned = MAX_VOLTAGE_SIZE;
      return STATUS_SUCCESS;

    case IOCTL_TALVEKA_GET_DEVICE_CAPS: {
      if (unit == NULL || OutputLength != sizeof(DEVICE_CAPS_RECORD)) {
        return STATUS_INVALID_PARAMETER;
      }
      NTSTATUS status = fill_device_caps(Extension, Buffer, unit);
      if (NT_SUCCESS(status)) {
        *Returned = sizeof(DEVICE_CAPS_RECORD);
      }
      return status;
    }

    case IOCTL_TALVEKA_GET_LINE_COEFFICIENTS: {
      if (unit == NULL || InputLength < COEFFICIENT_SIZE || OutputLength < COEFFICIENT_SIZE) {
        return STATUS_INVALID_PARAMETER;
      }
      NTSTATUS status = get_coefficients(Extension, Buffer, unit);
      if (NT_SUCCESS(status)) {
        *Returned = COEFFICIENT_SIZE;
      }
      return status;
    }

    case IOCTL_TALVEKA_SET_LINE_COEFFICIENTS:
      if (unit == NULL || InputLength < COEFFICIENT_SIZE) {
        return STATUS_INVALID_PARAMETER;
      }
      return set_coefficients(Extension, Buffer, unit);

    default:
      *Known = FALSE;
      return STATUS_INVALID_PARAMETER;
  }
}

// ---------------------------------------------------------------------------------------------
// Capture codes (any handle)

// IOCTL_MZRW_START_INPUT_DMA: 1 starts a raw capture read through the read path, 0 stops
// whatever capture runs (raw_capture_command, capture.cpp). PASSIVE_LEVEL; a stop waits for
// the DMA channel's abort interrupt.
static NTSTATUS start_input_dma(PDEVICE_EXTENSION Extension, PUCHAR Buffer, ULONG InputLength) {
  if (InputLength != sizeof(ULONG)) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG command = get_ulong(Buffer);
  if (command != K718_CAPTURE_STOP && command != K718_CAPTURE_START) {
    return STATUS_INVALID_PARAMETER;
  }
  return raw_capture_command(Extension, command);
}

static NTSTATUS input_output_state(PDEVICE_EXTENSION Extension, PUCHAR Buffer) {
  INPUT_OUTPUT_STATE reply;
  RtlZeroMemory(&reply, sizeof(reply));
  reply.capture_running = Extension->dma_running ? 1 : 0;
  reply.capture_fill = Extension->capture_ring != NULL ? ring_fill(Extension->capture_ring) : 0;
  reply.capture_size = K718_CAPTURE_BUFFER_SIZE;
  RtlCopyMemory(Buffer, &reply, sizeof(reply));
  return STATUS_SUCCESS;
}

// Line, configuration-channel and capture codes, after the frame's checks. Any other code is
// refused with STATUS_INVALID_PARAMETER. PASSIVE_LEVEL.
NTSTATUS line_control_request(PDEVICE_EXTENSION Extension, ULONG Code, PUCHAR Buffer,
                              ULONG InputLength, ULONG OutputLength, PVOID Channel,
                              PULONG Returned) {
  BOOLEAN known = FALSE;
  NTSTATUS status =
      line_code(Extension, Code, Buffer, InputLength, OutputLength, Channel, Returned, &known);
  if (known) {
    return status;
  }
  status = unit_code(Extension, Code, Buffer, InputLength, OutputLength, Channel, Returned, &known);
  if (known) {
    return status;
  }
  switch (Code) {
    case IOCTL_MZRW_START_INPUT_DMA:
      return start_input_dma(Extension, Buffer, InputLength);
    case IOCTL_MZRW_GET_INPUT_OUTPUT_STATE:
      if (OutputLength < sizeof(INPUT_OUTPUT_STATE)) {
        return STATUS_INVALID_PARAMETER;
      }
      *Returned = sizeof(INPUT_OUTPUT_STATE);
      return input_output_state(Extension, Buffer);
    default:
      return STATUS_INVALID_PARAMETER;
  }
}
