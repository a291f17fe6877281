// The 806 family: the K806 module behind the second DSP (its EEPROM, its configuration flash,
// its serial number and settings). Every code talks to unit 1 and makes one attempt; a failed
// transaction is STATUS_UNSUCCESSFUL. The routes in control.cpp have checked the lengths.
// PASSIVE_LEVEL; each handler waits for dsp_mutex and up to 9 s per DSP answer.
#include "control.h"

// Offsets inside the EEPROM and flash packets.
#define EEPROM_806_ADDRESS_OFFSET 4
#define EEPROM_806_HIGH_ADDRESS_OFFSET 6
#define EEPROM_806_DATA_OFFSET 8
#define FLASH_806_DATA_OFFSET 4

static NTSTATUS read_806(PDEVICE_EXTENSION Extension, DSP_COMMAND Header, BOOLEAN Exchange,
                         PUCHAR Destination, ULONG Length) {
  return NT_SUCCESS(dsp_read(Extension, UNIT_806, Exchange, Header, Destination, Length))
             ? STATUS_SUCCESS
             : STATUS_UNSUCCESSFUL;
}

static NTSTATUS write_806(PDEVICE_EXTENSION Extension, DSP_COMMAND Header, BOOLEAN Exchange,
                          PUCHAR Source, ULONG Length) {
  return NT_SUCCESS(dsp_write(Extension, UNIT_806, Exchange, Header, Source, Length))
             ? STATUS_SUCCESS
             : STATUS_UNSUCCESSFUL;
}

// The 806 EEPROM packet carries address bits 16..23 in the low bits of the header's length byte
// and the low address bits in the header's last two bytes; the data length stays the one given.
static ULONG rewrite_806_header(PUCHAR Buffer) {
  ULONG length = Buffer[1];
  Buffer[1] = (UCHAR)(Buffer[1] | Buffer[EEPROM_806_HIGH_ADDRESS_OFFSET]);
  Buffer[2] = Buffer[EEPROM_806_ADDRESS_OFFSET];
  Buffer[3] = Buffer[EEPROM_806_ADDRESS_OFFSET + 1];
  return length;
}

NTSTATUS serve_806_get_value(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  PUCHAR buffer = Request->buffer;
  return read_806(Extension, make_dsp_header(OP806_GET_VALUE, DSP_CLASS_BOARD, buffer[0]), TRUE,
                  buffer, VALUE_806_SIZE);
}

NTSTATUS serve_806_set_value(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  PUCHAR buffer = Request->buffer;
  return write_806(Extension, make_dsp_header(OP806_SET_VALUE, DSP_CLASS_BOARD, buffer[0]), TRUE,
                   buffer, VALUE_806_SIZE);
}

NTSTATUS serve_806_set_channel_value(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  PUCHAR buffer = Request->buffer;
  UCHAR target = (UCHAR)((buffer[0] << 3) | buffer[1]);
  return write_806(Extension, make_dsp_header(OP806_SET_CHANNEL_VALUE, DSP_CLASS_BOARD, target),
                   TRUE, buffer, VALUE_806_SIZE);
}

// IOCTL_806_GET_BLOCK_0E and IOCTL_806_GET_BLOCK_0F.
NTSTATUS serve_806_get_block(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  UCHAR opcode = Request->code == IOCTL_806_GET_BLOCK_0E ? OP806_GET_BLOCK_0E : OP806_GET_BLOCK_0F;
  return read_806(Extension, make_dsp_header(opcode, DSP_CLASS_BOARD, 0), TRUE, Request->buffer,
                  BLOCK_806_SIZE);
}

NTSTATUS serve_806_set_block(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  return write_806(Extension, make_dsp_header(OP806_SET_BLOCK_0C, DSP_CLASS_BOARD, 0), TRUE,
                   Request->buffer, BLOCK_806_SIZE);
}

// The caller may pass no buffer at all; the transaction carries no data.
NTSTATUS serve_806_command_0d(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  UCHAR none[4] = {0, 0, 0, 0};
  return write_806(Extension, make_dsp_header(OP806_COMMAND_0D, DSP_CLASS_BOARD, 0), FALSE, none,
                   0);
}

// The packet holds 248 data bytes: a larger length byte is refused (STATUS_UNSUCCESSFUL, as
// every refusal of the EEPROM write).
NTSTATUS serve_806_eeprom_write(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  PUCHAR buffer = Request->buffer;
  if (buffer[1] > K718_EEPROM_806_DATA_MAX) {
    return STATUS_UNSUCCESSFUL;
  }
  ULONG length = rewrite_806_header(buffer);
  return write_806(Extension, packet_dsp_header(buffer), FALSE, buffer + EEPROM_806_DATA_OFFSET,
                   length);
}

// More than 248 bytes would run past the end of the system buffer: a malformed request, as for
// the other 806 codes that are no EEPROM or flash write.
NTSTATUS serve_806_eeprom_read(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  PUCHAR buffer = Request->buffer;
  if (buffer[1] > K718_EEPROM_806_DATA_MAX) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG length = rewrite_806_header(buffer);
  return read_806(Extension, packet_dsp_header(buffer), FALSE, buffer + EEPROM_806_DATA_OFFSET,
                  length);
}

NTSTATUS serve_806_set_serial(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  return write_806(Extension, make_dsp_header(OP806_SET_SERIAL, DSP_CLASS_BOARD, 0), FALSE,
                   Request->buffer, SERIAL_806_SIZE);
}

NTSTATUS serve_806_get_serial(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  return read_806(Extension, make_dsp_header(OP806_GET_SERIAL, DSP_CLASS_BOARD, 0), FALSE,
                  Request->buffer, SERIAL_806_SIZE);
}

NTSTATUS serve_806_write_flash(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  PUCHAR buffer = Request->buffer;
  return write_806(Extension, packet_dsp_header(buffer), TRUE, buffer + FLASH_806_DATA_OFFSET,
                   K718_FLASH_PAGE_SIZE);
}

NTSTATUS serve_806_read_flash(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  PUCHAR buffer = Request->buffer;
  return read_806(Extension, packet_dsp_header(buffer), TRUE, buffer + FLASH_806_DATA_OFFSET,
                  K718_FLASH_BLOCK_SIZE);
}
