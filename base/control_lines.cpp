// Control codes of recording applications: per-line codes on a line input channel, per-unit codes
// on a configuration channel, and the two capture codes any handle may use. Reached through the
// routes of control.cpp, which have checked the channel and the lengths.
#include "control.h"

CALIBRATION_ENTRY calibration_table[LINES_PER_UNIT];

// Most line codes give the DSP this many tries before the request fails.
#define DSP_ATTEMPTS 10

#define LEVELS_SIZE 32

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
                                        make_dsp_header(OP_GET_LEVELS, DSP_CLASS_LEVEL, 0), levels,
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
                        make_dsp_header(OP_GET_ATTENUATION, DSP_CLASS_LEVEL, line_parameter(Line)),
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
  return write_with_retries(
      Extension, Line->unit, TRUE,
      make_dsp_header(OP_SET_ATTENUATION, DSP_CLASS_LEVEL, line_parameter(Line)), word,
      sizeof(word), DSP_ATTEMPTS);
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
  DSP_COMMAND measure = make_dsp_header(OP_LINE_STATE, DSP_CLASS_LINE, (UCHAR)line);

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
                            make_dsp_header(OP_SET_COEFFICIENTS, DSP_CLASS_LINE, (UCHAR)line),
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
                          make_dsp_header(OP_LINE_STATE, DSP_CLASS_LINE, line_parameter(Line)),
                          block, sizeof(block), DSP_ATTEMPTS);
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
                                      make_dsp_header(Opcode, DSP_CLASS_LINE, line_parameter(Line)),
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

NTSTATUS serve_io_set_state(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  Extension->synch_mode = FALSE;
  return set_line_state(Extension, Request->buffer, Request->line);
}

NTSTATUS serve_io_get_state(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  return get_io_state(Extension, Request->buffer, Request->line);
}

// IOCTL_TALVEKA_SET_ATTENUATION and IOCTL_TALVEKA_SET_ATTENUATION_DB.
NTSTATUS serve_set_attenuation(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  return set_attenuation(Extension, Request->buffer, Request->line);
}

// IOCTL_TALVEKA_GET_ATTENUATION and IOCTL_TALVEKA_GET_ATTENUATION_DB.
NTSTATUS serve_get_attenuation(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  return get_attenuation(Extension, Request->buffer, Request->line);
}

NTSTATUS serve_line_state(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  return get_phone_line_state(Extension, Request->buffer, Request->line);
}

NTSTATUS serve_get_line_setting(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  return read_line_block(Extension, Request->line, OP_GET_LINE_SETTING, Request->buffer,
                         LINE_SETTING_SIZE);
}

NTSTATUS serve_set_line_setting(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  PLINE_RECORD line = Request->line;
  return write_with_retries(
      Extension, line->unit, TRUE,
      make_dsp_header(OP_SET_LINE_SETTING, DSP_CLASS_LINE, line_parameter(line)), Request->buffer,
      LINE_SETTING_SIZE, DSP_ATTEMPTS);
}

NTSTATUS serve_get_line_attenuation(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  return read_line_block(Extension, Request->line, OP_GET_LINE_ATTENUATION, Request->buffer,
                         LINE_ATTENUATION_SIZE);
}

NTSTATUS serve_set_line_attenuation(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  PLINE_RECORD line = Request->line;
  return write_with_retries(
      Extension, line->unit, TRUE,
      make_dsp_header(OP_SET_LINE_ATTENUATION, DSP_CLASS_LINE, line_parameter(line)),
      Request->buffer, LINE_ATTENUATION_SIZE, DSP_ATTEMPTS);
}

NTSTATUS serve_line_buffer_state(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  if (Extension->unit_count == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  PLINE_RECORD line = Request->line;
  LINE_BUFFER_STATE reply;
  reply.size = LINE_BUFFER_TOTAL / (LINES_PER_UNIT * Extension->unit_count);
  reply.fill = line->ring != NULL ? ring_fill(line->ring) : 0;
  RtlCopyMemory(Request->buffer, &reply, sizeof(reply));
  return STATUS_SUCCESS;
}

NTSTATUS serve_synch_state(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  return set_synch_state(Extension, Request->buffer, Request->line);
}

NTSTATUS serve_synch_buffer_state(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  return synch_buffer_state(Extension, Request->buffer, Request->line);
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
                            make_dsp_header(OP_SET_SAMPLE_RATE, DSP_CLASS_BOARD, 0), word,
                            sizeof(word), DSP_ATTEMPTS);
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
                           make_dsp_header(OP_GET_COEFFICIENTS, DSP_CLASS_LINE, Buffer[0]), block,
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
                            make_dsp_header(OP_SET_COEFFICIENTS, DSP_CLASS_LINE, Buffer[0]), block,
                            sizeof(block)))) {
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// IOCTL_TALVEKA_IO_SET_AIC10_FREQ and IOCTL_TALVEKA_IO_ASET_AIC10_FREQ.
NTSTATUS serve_set_sample_rate(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  return set_sample_rate(Extension, Request->buffer, Request->unit);
}

NTSTATUS serve_get_sample_rate(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  UCHAR word[SAMPLE_RATE_SIZE];
  if (!NT_SUCCESS(read_with_retries(Extension, Request->unit->unit, FALSE,
                                    make_dsp_header(OP_GET_SAMPLE_RATE, DSP_CLASS_BOARD, 0), word,
                                    sizeof(word), DSP_ATTEMPTS))) {
    return STATUS_UNSUCCESSFUL;
  }
  RtlCopyMemory(Request->buffer, word, sizeof(word));
  return STATUS_SUCCESS;
}

NTSTATUS serve_calibration(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  return calibrate_line(Extension, Request->buffer, Request->unit);
}

NTSTATUS serve_set_max_voltage(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  if (Request->unit->unit == 0) {
    Extension->max_voltage = get_ushort(Request->buffer);
  } else {
    Extension->secondary_max_voltage = get_ushort(Request->buffer);
  }
  return STATUS_SUCCESS;
}

NTSTATUS serve_get_max_voltage(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  put_ushort(Request->buffer,
             Request->unit->unit == 0 ? Extension->max_voltage : Extension->secondary_max_voltage);
  return STATUS_SUCCESS;
}

NTSTATUS serve_device_caps(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  return fill_device_caps(Extension, Request->buffer, Request->unit);
}

NTSTATUS serve_get_coefficients(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  return get_coefficients(Extension, Request->buffer, Request->unit);
}

NTSTATUS serve_set_coefficients(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  return set_coefficients(Extension, Request->buffer, Request->unit);
}

// ---------------------------------------------------------------------------------------------
// Capture codes (any handle)

// IOCTL_MZRW_START_INPUT_DMA: 1 starts a raw capture read through the read path, 0 stops
// whatever capture runs (raw_capture_command, capture.cpp). A stop waits for the DMA channel's
// abort interrupt.
NTSTATUS serve_input_dma(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  ULONG command = get_ulong(Request->buffer);
  if (command != K718_CAPTURE_STOP && command != K718_CAPTURE_START) {
    return STATUS_INVALID_PARAMETER;
  }
  return raw_capture_command(Extension, command);
}

NTSTATUS serve_input_output_state(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  INPUT_OUTPUT_STATE reply;
  RtlZeroMemory(&reply, sizeof(reply));
  reply.capture_running = Extension->dma_running ? 1 : 0;
  reply.capture_fill = Extension->capture_ring != NULL ? ring_fill(Extension->capture_ring) : 0;
  reply.capture_size = K718_CAPTURE_BUFFER_SIZE;
  RtlCopyMemory(Request->buffer, &reply, sizeof(reply));
  return STATUS_SUCCESS;
}
