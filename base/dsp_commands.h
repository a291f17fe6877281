// k718: the DSP commands the driver sends: transaction classes, opcodes, and the header that
// starts every transaction. Driver-internal (applications send whole headers of their own in
// the EEPROM and flash packets, k718_ioctl.h).
#pragma once

#include <wdm.h>

#pragma pack(push, 1)
// Header of a DSP transaction; travels as opcode | cmd_class << 8 | parameter << 16 | spare << 24.
typedef struct _DSP_COMMAND {
  UCHAR opcode;
  UCHAR cmd_class;
  UCHAR parameter;
  UCHAR spare;
} DSP_COMMAND, *PDSP_COMMAND;
#pragma pack(pop)

// ---------------------------------------------------------------------------------------------
// Transaction classes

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
#define OP_BOARD_QUERY 0x03  // sent once to each DSP at bring-up; the answer is not used
#define BOARD_QUERY_ANSWER 8

// Board commands of the K806 module (class 4, always to the second DSP).
#define UNIT_806 1
#define OP806_SET_VALUE 0x09
#define OP806_GET_VALUE 0x0A
#define OP806_SET_CHANNEL_VALUE 0x0B
#define OP806_SET_BLOCK_0C 0x0C
#define OP806_COMMAND_0D 0x0D
#define OP806_GET_BLOCK_0E 0x0E
#define OP806_GET_BLOCK_0F 0x0F
#define OP806_SET_SERIAL 0x10
#define OP806_GET_SERIAL 0x11

// ---------------------------------------------------------------------------------------------
// Headers

// The driver's own commands: a header byte a command does not name is 0.
inline DSP_COMMAND make_dsp_header(UCHAR Opcode, UCHAR Class, UCHAR Parameter) {
  DSP_COMMAND header;
  header.opcode = Opcode;
  header.cmd_class = Class;
  header.parameter = Parameter;
  header.spare = 0;
  return header;
}

// The EEPROM and flash packets carry the whole header in their first four bytes.
inline DSP_COMMAND packet_dsp_header(const UCHAR* Packet) {
  DSP_COMMAND header;
  header.opcode = Packet[0];
  header.cmd_class = Packet[1];
  header.parameter = Packet[2];
  header.spare = Packet[3];
  return header;
}
