// k718: the control-code routing of the driver. Every code goes through one table
// (control.cpp): the code, the kind of channel it needs, its input and output lengths, the
// count it hands back, the status that refuses it, and its handler. The frame makes the checks
// the table names; a handler makes only what depends on the buffer's contents.
// Driver-internal; buffer layouts are in k718_ioctl.h.
//
// Lock order, for every path of the driver. A routine that holds a lock takes only locks below
// it, never one above:
//   1. the request gate (request_gate.cpp): entered before anything else by control requests
//      and opens; the query-stop, surprise removal and removal wait for it to drain
//   2. channel_mutex: opens, closes, power handling, the raw capture code, and the release of
//      the hardware at a stop or a surprise removal
//   3. dsp_mutex: one DSP transaction at a time, and the serial-number read of bring-up
//   4. the interrupt lock (KeSynchronizeExecution): INTCSR changes
//   5. spin locks at DISPATCH_LEVEL, never two at once: a ring's lock (capture_ring, the line
//      rings, free_numbers), numbering_lock, gate_lock
// Waits that hold a lock are bounded: the DMA abort (about one second), each DSP step (9 s),
// the capture thread's exit (its next wake-up). The DPC takes only level 4 and 5 locks.
#pragma once

#include "k718.h"
#include "k718_ioctl.h"

// ---------------------------------------------------------------------------------------------
// Byte fields of the system buffer, which has no alignment guarantee for multi-byte fields:
// little-endian, one byte at a time.

inline USHORT get_ushort(const UCHAR* p) {
  return (USHORT)(p[0] | (p[1] << 8));
}

inline ULONG get_ulong(const UCHAR* p) {
  return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

inline void put_ushort(PUCHAR p, USHORT value) {
  p[0] = (UCHAR)value;
  p[1] = (UCHAR)(value >> 8);
}

inline void put_ulong(PUCHAR p, ULONG value) {
  p[0] = (UCHAR)value;
  p[1] = (UCHAR)(value >> 8);
  p[2] = (UCHAR)(value >> 16);
  p[3] = (UCHAR)(value >> 24);
}

// ---------------------------------------------------------------------------------------------
// Lengths of the buffers that k718_ioctl.h gives no record of their own

#define VALUE_806_SIZE 4
#define BLOCK_806_SIZE 36
#define SERIAL_806_SIZE 2
#define LINE_SETTING_SIZE 44
#define LINE_ATTENUATION_SIZE 4
#define SAMPLE_RATE_SIZE 4
#define MAX_VOLTAGE_SIZE 2
#define COEFFICIENT_SIZE 8
#define CAPTURE_COMMAND_SIZE 4
#define MEZZANINE_REPLY_SIZE 4

// ---------------------------------------------------------------------------------------------
// One request as a handler sees it

typedef struct _CONTROL_REQUEST {
  ULONG code;
  PUCHAR buffer;  // the system buffer; bytes past the input read 0
  ULONG input_length;
  ULONG output_length;
  PLINE_RECORD line;  // the handle's line record, for line codes
  PUNIT_RECORD unit;  // the handle's unit record, for configuration-channel codes
  ULONG returned;     // set by a handler whose route takes its count from it
} CONTROL_REQUEST, *PCONTROL_REQUEST;

typedef NTSTATUS (*CONTROL_HANDLER)(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);

// The channel a code needs.
#define CHANNEL_ANY 0
#define CHANNEL_LINE 1        // a line input channel
#define CHANNEL_FIRST_LINE 2  // a line input channel of line 0 or 8 (the first of a unit)
#define CHANNEL_CONFIG 3      // a configuration channel

// How a length is checked.
#define LENGTH_ANY 0
#define LENGTH_AT_LEAST 1
#define LENGTH_EXACTLY 2

// Route flags.
#define ROUTE_EMPTY_ALLOWED 0x01              // passes the frame's check of two empty buffers
#define ROUTE_EITHER_LENGTH 0x02              // the input or the output check suffices
#define ROUTE_COUNT_FROM_HANDLER 0xFFFFFFFFu  // reply_count: the handler sets the count

typedef struct _CONTROL_ROUTE {
  ULONG code;
  UCHAR channel;
  UCHAR input_rule;
  UCHAR output_rule;
  UCHAR flags;
  ULONG input_length;
  ULONG output_length;
  ULONG reply_count;        // handed back on success, or ROUTE_COUNT_FROM_HANDLER
  NTSTATUS refused;         // status of a failed channel or length check
  CONTROL_HANDLER handler;  // NULL: known by name, not served (STATUS_INVALID_PARAMETER)
} CONTROL_ROUTE;

// Serves one code through its route (the channel and length checks of the table, then the
// handler), after the frame's own checks. *Returned is the count to hand back (0 on failure).
// PASSIVE_LEVEL, inside the request gate.
NTSTATUS route_control_code(PDEVICE_EXTENSION Extension, ULONG Code, PUCHAR Buffer,
                            ULONG InputLength, ULONG OutputLength, PVOID Channel, PULONG Returned);

// ---------------------------------------------------------------------------------------------
// Handlers. PASSIVE_LEVEL, inside the request gate; a DSP handler waits for dsp_mutex and up to
// 9 s per DSP answer.

// control.cpp: memory window, board information, 718 EEPROM family, codes without effect.
NTSTATUS serve_read_memory(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_write_memory(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_mezzanine(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_features(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_connection(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_test_device(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_eeprom_write_718(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_eeprom_read_718(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_firmware_addr(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_nothing(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);

// control_806.cpp: the K806 module behind the second DSP.
NTSTATUS serve_806_get_value(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_806_set_value(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_806_set_channel_value(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_806_get_block(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_806_set_block(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_806_command_0d(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_806_eeprom_write(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_806_eeprom_read(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_806_set_serial(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_806_get_serial(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_806_write_flash(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_806_read_flash(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);

// control_lines.cpp: line, configuration-channel and capture codes.
NTSTATUS serve_io_set_state(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_io_get_state(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_set_attenuation(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_get_attenuation(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_line_state(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_get_line_setting(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_set_line_setting(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_get_line_attenuation(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_set_line_attenuation(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_line_buffer_state(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_synch_state(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_synch_buffer_state(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_set_sample_rate(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_get_sample_rate(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_calibration(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_set_max_voltage(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_get_max_voltage(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_device_caps(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_get_coefficients(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_set_coefficients(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_input_dma(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
NTSTATUS serve_input_output_state(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request);
