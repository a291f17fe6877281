// Control requests of the board: the request frame shared by every code, the memory window onto
// the bridge registers, the local window and configuration space, the board information codes,
// and the EEPROM and flash packets of the 718 and 806 families. The line, configuration-channel
// and capture codes live in control_lines.cpp and are reached through line_control_request.
#include "k718.h"
#include "k718_ioctl.h"

// The 806 module's DSP is always the second unit.
#define UNIT_806 1

// DSP opcodes of the 806 family (class 4, board commands).
#define DSP_CLASS_BOARD 4
#define OP806_SET_VALUE 0x09
#define OP806_GET_VALUE 0x0A
#define OP806_SET_CHANNEL_VALUE 0x0B
#define OP806_SET_BLOCK_0C 0x0C
#define OP806_COMMAND_0D 0x0D
#define OP806_GET_BLOCK_0E 0x0E
#define OP806_GET_BLOCK_0F 0x0F
#define OP806_SET_SERIAL 0x10
#define OP806_GET_SERIAL 0x11

#define VALUE_806_SIZE 4
#define BLOCK_806_SIZE 36
#define SERIAL_806_SIZE 2

// Offsets inside the EEPROM and flash packets.
#define EEPROM_DATA_OFFSET 4
#define EEPROM_UNIT_OFFSET 256
#define FIRMWARE_ADDR_UNIT_OFFSET 8
#define FIRMWARE_ADDR_DATA_SIZE 4
#define EEPROM_806_ADDRESS_OFFSET 4
#define EEPROM_806_HIGH_ADDRESS_OFFSET 6
#define EEPROM_806_DATA_OFFSET 8
#define FLASH_806_DATA_OFFSET 4

// Little-endian field access in the system buffer, which has no alignment guarantee for fields.
static ULONG get_ulong(const UCHAR* p) {
  return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

static void put_ulong(PUCHAR p, ULONG value) {
  p[0] = (UCHAR)value;
  p[1] = (UCHAR)(value >> 8);
  p[2] = (UCHAR)(value >> 16);
  p[3] = (UCHAR)(value >> 24);
}

static void put_ushort(PUCHAR p, USHORT value) {
  p[0] = (UCHAR)value;
  p[1] = (UCHAR)(value >> 8);
}

static DSP_COMMAND make_header(UCHAR opcode, UCHAR cmd_class, UCHAR parameter) {
  DSP_COMMAND header;
  header.opcode = opcode;
  header.cmd_class = cmd_class;
  header.parameter = parameter;
  header.spare = 0;
  return header;
}

// The application supplies the whole header in the first four bytes of its packet.
static DSP_COMMAND packet_header(const UCHAR* packet) {
  DSP_COMMAND header;
  header.opcode = packet[0];
  header.cmd_class = packet[1];
  header.parameter = packet[2];
  header.spare = packet[3];
  return header;
}

// Codes that pass the empty-buffer check: the two that take no buffer, and four named codes that
// the dispatch then refuses as not served.
static BOOLEAN allowed_without_buffers(ULONG code) {
  switch (code) {
    case IOCTL_TALVEKA_RESET_BOARD:
    case IOCTL_TALVEKA_APPLAY_CALIBRATION:
    case IOCTL_TALVEKA_STOP_WDT:
    case IOCTL_TALVEKA_RESET_WDT:
    case IOCTL_TALVEKA_PRESENT_WDT:
    case IOCTL_806_COMMAND_0D:
      return TRUE;
    default:
      return FALSE;
  }
}

// ---------------------------------------------------------------------------------------------
// Memory window

// Mapped address and size of a register space of the memory window; NULL for an unknown space or
// a window that start could not map. The size is the space's fixed size, or the length start
// mapped when that is less: no access may reach beyond the mapping.
static PUCHAR register_space(PDEVICE_EXTENSION Extension, ULONG space, PULONG size) {
  ULONG window;
  if (space == K718_SPACE_BRIDGE) {
    window = WINDOW_BRIDGE;
    *size = BRIDGE_WINDOW_SIZE;
  } else if (space == K718_SPACE_LOCAL) {
    window = WINDOW_LOCAL;
    *size = LOCAL_WINDOW_SIZE;
  } else {
    return NULL;
  }
  PMEMORY_WINDOW mapping = &Extension->windows[window];
  if (mapping->mapped != NULL && mapping->length < *size) {
    *size = (ULONG)mapping->length;
  }
  return (PUCHAR)mapping->mapped;
}

static BOOLEAN register_width_ok(ULONG width) {
  return width == 1 || width == 2 || width == 4;
}

// The access lies inside the space; written so that no sum can wrap.
static BOOLEAN inside_space(ULONG offset, ULONG width, ULONG size) {
  return width <= size && offset <= size - width;
}

// IOCTL_MZRW_READ_MEMORY: one register read of the bridge or local window, or a configuration
// space read through the bus driver. PASSIVE_LEVEL; a configuration read waits for the bus
// driver.
static NTSTATUS read_memory(PDEVICE_EXTENSION Extension, PUCHAR Buffer, ULONG InputLength,
                            ULONG OutputLength, PULONG Returned) {
  if (InputLength != sizeof(MEMORY_REQUEST)) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG space = get_ulong(Buffer + 0);
  ULONG width = get_ulong(Buffer + 4);
  ULONG offset = get_ulong(Buffer + 8);
  // Checked before the space is looked at, so that no register is read for a reply that could
  // not be handed back.
  if (OutputLength < width) {
    return STATUS_INVALID_PARAMETER;
  }

  if (space == K718_SPACE_CONFIG) {
    // The bus driver bounds offset and width to the function's configuration space. The reply
    // is cleared first, so that a short answer leaves zeros, not the caller's request.
    RtlZeroMemory(Buffer, width);
    PIRP request = IoAllocateIrp(Extension->self_device->StackSize, FALSE);
    if (request == NULL) {
      return STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(read_config(Extension->self_device, offset, Buffer, width, request))) {
      return STATUS_UNSUCCESSFUL;
    }
    *Returned = width;
    return STATUS_SUCCESS;
  }

  ULONG size = 0;
  PUCHAR base = register_space(Extension, space, &size);
  if (size == 0 || !register_width_ok(width) || !inside_space(offset, width, size)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (base == NULL) {
    return STATUS_UNSUCCESSFUL;
  }
  if (width == 1) {
    Buffer[0] = READ_REGISTER_UCHAR(base + offset);
  } else if (width == 2) {
    put_ushort(Buffer, READ_REGISTER_USHORT((PUSHORT)(base + offset)));
  } else {
    put_ulong(Buffer, READ_REGISTER_ULONG((PULONG)(base + offset)));
  }
  *Returned = width;
  return STATUS_SUCCESS;
}

// IOCTL_MZRW_WRITE_MEMORY: one register write of the bridge or local window, or a configuration
// space write of up to four bytes. The updater clocks the EPCS pins through local register 0 this
// way, one request per edge. PASSIVE_LEVEL; a configuration write waits for the bus driver.
static NTSTATUS write_memory(PDEVICE_EXTENSION Extension, PUCHAR Buffer, ULONG InputLength,
                             PULONG Returned) {
  if (InputLength != sizeof(MEMORY_REQUEST)) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG space = get_ulong(Buffer + 0);
  ULONG width = get_ulong(Buffer + 4);
  ULONG offset = get_ulong(Buffer + 8);
  ULONG value = get_ulong(Buffer + 12);

  if (space == K718_SPACE_CONFIG) {
    // The value field holds four bytes; a wider write would send bytes nobody gave.
    if (width > 4) {
      return STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(write_config(Extension->self_device, offset, value, width))) {
      return STATUS_UNSUCCESSFUL;
    }
    *Returned = width;
    return STATUS_SUCCESS;
  }

  ULONG size = 0;
  PUCHAR base = register_space(Extension, space, &size);
  if (size == 0 || !register_width_ok(width) || !inside_space(offset, width, size)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (base == NULL) {
    return STATUS_UNSUCCESSFUL;
  }
  if (width == 1) {
    WRITE_REGISTER_UCHAR(base + offset, (UCHAR)value);
  } else if (width == 2) {
    WRITE_REGISTER_USHORT((PUSHORT)(base + offset), (USHORT)value);
  } else {
    WRITE_REGISTER_ULONG((PULONG)(base + offset), value);
  }
  KeMemoryBarrier();
  *Returned = width;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Board information

// IOCTL_MZRW_GET_FEATURES. Any IRQL up to DISPATCH_LEVEL; blocks on nothing.
static void fill_features(PDEVICE_EXTENSION Extension, PUCHAR Buffer) {
  FEATURES_RECORD features;
  RtlZeroMemory(&features, sizeof(features));
  features.input_supported = 1;
  features.output_supported = 1;
  features.has_lines =
      (Extension->board_kind == BOARD_KIND_K718 || Extension->board_kind == BOARD_KIND_K718_K742)
          ? 1
          : 0;
  features.model_number = Extension->model_number;
  features.feature_word_a = Extension->feature_word_a;
  features.feature_word_b = Extension->feature_word_b & 0xFFFF;
  RtlCopyMemory(features.version, K718_FEATURES_VERSION_TEXT, sizeof(K718_FEATURES_VERSION_TEXT));
  RtlCopyMemory(Buffer, &features, sizeof(features));
}

// IOCTL_TALVEKA_GET_DEVICE_CONNECT and IOCTL_MZRW_GET_DEV_CONNECTION_INFO.
static void fill_connection(PDEVICE_EXTENSION Extension, PUCHAR Buffer) {
  CONNECTION_RECORD connection;
  connection.reserved = 0;
  connection.pci_bus = Extension->pci_bus;
  connection.pci_device = Extension->pci_device;
  RtlCopyMemory(Buffer, &connection, sizeof(connection));
}

// IOCTL_TALVEKA_TEST_DEVICE: the first eight bytes of the bridge window as four 16-bit reads.
static NTSTATUS test_device(PDEVICE_EXTENSION Extension, PUCHAR Buffer) {
  if (Extension->windows[WINDOW_BRIDGE].mapped == NULL) {
    return STATUS_UNSUCCESSFUL;
  }
  for (ULONG i = 0; i < 4; i++) {
    put_ushort(Buffer + 2 * i, bridge_read16(Extension, 2 * i));
  }
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// 718 family: EEPROM packets for either DSP. One attempt each; every failure is
// STATUS_UNSUCCESSFUL. PASSIVE_LEVEL; waits for dsp_mutex and each DSP answer.

static NTSTATUS eeprom_write_718(PDEVICE_EXTENSION Extension, PUCHAR Buffer, ULONG InputLength) {
  if (InputLength < sizeof(EEPROM_BLOCK)) {
    return STATUS_UNSUCCESSFUL;
  }
  ULONG length = Buffer[1];
  // The packet holds 252 data bytes; a larger length byte would send bytes beyond the packet.
  if (length > K718_EEPROM_DATA_MAX) {
    return STATUS_UNSUCCESSFUL;
  }
  return dsp_write(Extension, Buffer[EEPROM_UNIT_OFFSET], FALSE, packet_header(Buffer),
                   Buffer + EEPROM_DATA_OFFSET, length);
}

static NTSTATUS eeprom_read_718(PDEVICE_EXTENSION Extension, PUCHAR Buffer, ULONG InputLength,
                                ULONG OutputLength, PULONG Returned) {
  if (InputLength < sizeof(EEPROM_BLOCK) || OutputLength < K718_EEPROM_READ_REPLY_SIZE) {
    return STATUS_UNSUCCESSFUL;
  }
  ULONG length = Buffer[1];
  // A larger length byte would let the DSP write past the end of the system buffer.
  if (length > K718_EEPROM_DATA_MAX) {
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS status = dsp_read(Extension, Buffer[EEPROM_UNIT_OFFSET], FALSE, packet_header(Buffer),
                             Buffer + EEPROM_DATA_OFFSET, length);
  if (!NT_SUCCESS(status)) {
    return STATUS_UNSUCCESSFUL;
  }
  *Returned = EEPROM_DATA_OFFSET + length;
  return STATUS_SUCCESS;
}

static NTSTATUS read_firmware_addr(PDEVICE_EXTENSION Extension, PUCHAR Buffer, ULONG InputLength,
                                   ULONG OutputLength, PULONG Returned) {
  if (InputLength != sizeof(FIRMWARE_ADDR_REQUEST) ||
      OutputLength != K718_FIRMWARE_ADDR_REPLY_SIZE) {
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS status = dsp_read(Extension, Buffer[FIRMWARE_ADDR_UNIT_OFFSET], FALSE,
                             packet_header(Buffer), Buffer + 4, FIRMWARE_ADDR_DATA_SIZE);
  if (!NT_SUCCESS(status)) {
    return STATUS_UNSUCCESSFUL;
  }
  *Returned = K718_FIRMWARE_ADDR_REPLY_SIZE;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// 806 family: the K806 module behind the second DSP. One attempt each. PASSIVE_LEVEL; waits for
// dsp_mutex and each DSP answer.

// The 806 EEPROM packet carries address bits 16..23 in the low bits of the header's length byte
// and the low address bits in the header's last two bytes; the data length stays the one given.
static ULONG rewrite_806_header(PUCHAR Buffer) {
  ULONG length = Buffer[1];
  Buffer[1] = (UCHAR)(Buffer[1] | Buffer[EEPROM_806_HIGH_ADDRESS_OFFSET]);
  Buffer[2] = Buffer[EEPROM_806_ADDRESS_OFFSET];
  Buffer[3] = Buffer[EEPROM_806_ADDRESS_OFFSET + 1];
  return length;
}

static NTSTATUS eeprom_write_806(PDEVICE_EXTENSION Extension, PUCHAR Buffer, ULONG InputLength) {
  if (InputLength < sizeof(EEPROM_BLOCK_806)) {
    return STATUS_UNSUCCESSFUL;
  }
  // The packet holds 248 data bytes.
  if (Buffer[1] > K718_EEPROM_806_DATA_MAX) {
    return STATUS_UNSUCCESSFUL;
  }
  ULONG length = rewrite_806_header(Buffer);
  return dsp_write(Extension, UNIT_806, FALSE, packet_header(Buffer),
                   Buffer + EEPROM_806_DATA_OFFSET, length);
}

static NTSTATUS eeprom_read_806(PDEVICE_EXTENSION Extension, PUCHAR Buffer, ULONG InputLength,
                                ULONG OutputLength, PULONG Returned) {
  if (InputLength < sizeof(EEPROM_BLOCK_806) || OutputLength < sizeof(EEPROM_BLOCK_806)) {
    return STATUS_INVALID_PARAMETER;
  }
  // More than 248 bytes would run past the end of the system buffer. A malformed request, as
  // for the other 806 codes that are no EEPROM or flash write.
  if (Buffer[1] > K718_EEPROM_806_DATA_MAX) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG length = rewrite_806_header(Buffer);
  NTSTATUS status = dsp_read(Extension, UNIT_806, FALSE, packet_header(Buffer),
                             Buffer + EEPROM_806_DATA_OFFSET, length);
  if (!NT_SUCCESS(status)) {
    return STATUS_UNSUCCESSFUL;
  }
  *Returned = sizeof(EEPROM_BLOCK_806);
  return STATUS_SUCCESS;
}

// A 4-byte value or a 36-byte block read from the module into the start of the buffer.
static NTSTATUS read_806(PDEVICE_EXTENSION Extension, DSP_COMMAND Header, BOOLEAN Exchange,
                         PUCHAR Buffer, ULONG Length, PULONG Returned) {
  if (!NT_SUCCESS(dsp_read(Extension, UNIT_806, Exchange, Header, Buffer, Length))) {
    return STATUS_UNSUCCESSFUL;
  }
  *Returned = Length;
  return STATUS_SUCCESS;
}

static NTSTATUS write_806(PDEVICE_EXTENSION Extension, DSP_COMMAND Header, BOOLEAN Exchange,
                          PUCHAR Buffer, ULONG Length) {
  if (!NT_SUCCESS(dsp_write(Extension, UNIT_806, Exchange, Header, Buffer, Length))) {
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

static NTSTATUS control_806(PDEVICE_EXTENSION Extension, ULONG Code, PUCHAR Buffer,
                            ULONG InputLength, ULONG OutputLength, PULONG Returned) {
  switch (Code) {
    case IOCTL_806_GET_VALUE:
      if (OutputLength < VALUE_806_SIZE || InputLength < VALUE_806_SIZE) {
        return STATUS_INVALID_PARAMETER;
      }
      return read_806(Extension, make_header(OP806_GET_VALUE, DSP_CLASS_BOARD, Buffer[0]), TRUE,
                      Buffer, VALUE_806_SIZE, Returned);

    case IOCTL_806_SET_VALUE:
      if (InputLength < VALUE_806_SIZE) {
        return STATUS_INVALID_PARAMETER;
      }
      return write_806(Extension, make_header(OP806_SET_VALUE, DSP_CLASS_BOARD, Buffer[0]), TRUE,
                       Buffer, VALUE_806_SIZE);

    case IOCTL_806_SET_CHANNEL_VALUE: {
      if (InputLength < VALUE_806_SIZE) {
        return STATUS_INVALID_PARAMETER;
      }
      UCHAR target = (UCHAR)((Buffer[0] << 3) | Buffer[1]);
      return write_806(Extension, make_header(OP806_SET_CHANNEL_VALUE, DSP_CLASS_BOARD, target),
                       TRUE, Buffer, VALUE_806_SIZE);
    }

    case IOCTL_806_GET_BLOCK_0E:
    case IOCTL_806_GET_BLOCK_0F: {
      if (OutputLength < BLOCK_806_SIZE) {
        return STATUS_INVALID_PARAMETER;
      }
      UCHAR opcode = Code == IOCTL_806_GET_BLOCK_0E ? OP806_GET_BLOCK_0E : OP806_GET_BLOCK_0F;
      return read_806(Extension, make_header(opcode, DSP_CLASS_BOARD, 0), TRUE, Buffer,
                      BLOCK_806_SIZE, Returned);
    }

    case IOCTL_806_SET_BLOCK_0C:
      if (InputLength < BLOCK_806_SIZE) {
        return STATUS_INVALID_PARAMETER;
      }
      return write_806(Extension, make_header(OP806_SET_BLOCK_0C, DSP_CLASS_BOARD, 0), TRUE, Buffer,
                       BLOCK_806_SIZE);

    case IOCTL_806_COMMAND_0D: {
      // The caller may pass no buffer at all; the transaction carries no data.
      UCHAR none[4] = {0, 0, 0, 0};
      return write_806(Extension, make_header(OP806_COMMAND_0D, DSP_CLASS_BOARD, 0), FALSE, none,
                       0);
    }

    case IOCTL_806_BLOCK_WRITE_EEPROM:
      return eeprom_write_806(Extension, Buffer, InputLength) == STATUS_SUCCESS
                 ? STATUS_SUCCESS
                 : STATUS_UNSUCCESSFUL;

    case IOCTL_806_BLOCK_READ_EEPROM:
      return eeprom_read_806(Extension, Buffer, InputLength, OutputLength, Returned);

    case IOCTL_806_SET_SERIAL_NUMBER:
      if (InputLength < SERIAL_806_SIZE) {
        return STATUS_INVALID_PARAMETER;
      }
      return write_806(Extension, make_header(OP806_SET_SERIAL, DSP_CLASS_BOARD, 0), FALSE, Buffer,
                       SERIAL_806_SIZE);

    case IOCTL_806_GET_SERIAL_NUMBER:
      if (OutputLength < SERIAL_806_SIZE) {
        return STATUS_INVALID_PARAMETER;
      }
      return read_806(Extension, make_header(OP806_GET_SERIAL, DSP_CLASS_BOARD, 0), FALSE, Buffer,
                      SERIAL_806_SIZE, Returned);

    case IOCTL_806_WRITE_FLASH_BLOCK:
      if (InputLength < sizeof(FLASH_PAGE_806)) {
        return STATUS_UNSUCCESSFUL;
      }
      return write_806(Extension, packet_header(Buffer), TRUE, Buffer + FLASH_806_DATA_OFFSET,
                       K718_FLASH_PAGE_SIZE);

    case IOCTL_806_READ_FLASH_BLOCK:
      if (InputLength < sizeof(FLASH_BLOCK_806) || OutputLength < sizeof(FLASH_BLOCK_806)) {
        return STATUS_INVALID_PARAMETER;
      }
      if (!NT_SUCCESS(dsp_read(Extension, UNIT_806, TRUE, packet_header(Buffer),
                               Buffer + FLASH_806_DATA_OFFSET, K718_FLASH_BLOCK_SIZE))) {
        return STATUS_UNSUCCESSFUL;
      }
      *Returned = sizeof(FLASH_BLOCK_806);
      return STATUS_SUCCESS;

    default:
      return STATUS_INVALID_PARAMETER;
  }
}

// ---------------------------------------------------------------------------------------------
// The frame

// Serves one accepted code after the frame's checks. Returns the status; sets *Returned on
// success.
static NTSTATUS serve_code(PDEVICE_EXTENSION Extension, ULONG Code, PUCHAR Buffer,
                           ULONG InputLength, ULONG OutputLength, PVOID Channel, PULONG Returned) {
  switch (Code) {
    case IOCTL_MZRW_READ_MEMORY:
      return read_memory(Extension, Buffer, InputLength, OutputLength, Returned);
    case IOCTL_MZRW_WRITE_MEMORY:
      return write_memory(Extension, Buffer, InputLength, Returned);

    case IOCTL_MZRW_IS_MEZZANINE_INSTALLED:
      if (OutputLength != sizeof(ULONG)) {
        return STATUS_INVALID_PARAMETER;
      }
      put_ulong(Buffer, Extension->has_second_dsp ? 1 : 0);
      *Returned = sizeof(ULONG);
      return STATUS_SUCCESS;

    case IOCTL_MZRW_GET_FEATURES:
      if (OutputLength != sizeof(FEATURES_RECORD)) {
        return STATUS_INVALID_PARAMETER;
      }
      fill_features(Extension, Buffer);
      *Returned = sizeof(FEATURES_RECORD);
      return STATUS_SUCCESS;

    case IOCTL_TALVEKA_GET_DEVICE_CONNECT:
    case IOCTL_MZRW_GET_DEV_CONNECTION_INFO:
      if (OutputLength != sizeof(CONNECTION_RECORD)) {
        return STATUS_INVALID_PARAMETER;
      }
      fill_connection(Extension, Buffer);
      *Returned = sizeof(CONNECTION_RECORD);
      return STATUS_SUCCESS;

    case IOCTL_TALVEKA_TEST_DEVICE: {
      if (OutputLength != sizeof(TEST_BYTES)) {
        return STATUS_INVALID_PARAMETER;
      }
      NTSTATUS status = test_device(Extension, Buffer);
      if (NT_SUCCESS(status)) {
        *Returned = sizeof(TEST_BYTES);
      }
      return status;
    }

    case IOCTL_718_BLOCK_WRITE_EEPROM:
      return eeprom_write_718(Extension, Buffer, InputLength) == STATUS_SUCCESS
                 ? STATUS_SUCCESS
                 : STATUS_UNSUCCESSFUL;
    case IOCTL_718_BLOCK_READ_EEPROM:
      return eeprom_read_718(Extension, Buffer, InputLength, OutputLength, Returned);
    case IOCTL_718_READ_FIRMWARE_ADDR:
      return read_firmware_addr(Extension, Buffer, InputLength, OutputLength, Returned);

    case IOCTL_806_GET_VALUE:
    case IOCTL_806_SET_VALUE:
    case IOCTL_806_SET_CHANNEL_VALUE:
    case IOCTL_806_GET_BLOCK_0E:
    case IOCTL_806_SET_BLOCK_0C:
    case IOCTL_806_GET_BLOCK_0F:
    case IOCTL_806_COMMAND_0D:
    case IOCTL_806_BLOCK_WRITE_EEPROM:
    case IOCTL_806_BLOCK_READ_EEPROM:
    case IOCTL_806_SET_SERIAL_NUMBER:
    case IOCTL_806_GET_SERIAL_NUMBER:
    case IOCTL_806_WRITE_FLASH_BLOCK:
    case IOCTL_806_READ_FLASH_BLOCK:
      return control_806(Extension, Code, Buffer, InputLength, OutputLength, Returned);

    // Kept for applications that send them; they succeed and change nothing.
    case IOCTL_TALVEKA_MEM_OPERATION:
    case IOCTL_TALVEKA_START_MEMORY:
    case IOCTL_TALVEKA_SET_PHONE_LINE_STATE:
    case IOCTL_TALVEKA_SET_POWER_INTERFACE:
    case IOCTL_TALVEKA_APPLAY_CALIBRATION:
    case IOCTL_MZRW_SET_LINES_PROP:
    case IOCTL_MZRW_SET_OUTPUT_PROP:
    case IOCTL_MZRW_SET_ADDIT_LINES_PROP:
    case IOCTL_MZRW_SET_E1_RAW_DATA:
      return STATUS_SUCCESS;

    default:
      // Line, configuration-channel and capture codes; anything else, including the codes that
      // are known by name but not served, comes back as STATUS_INVALID_PARAMETER.
      return line_control_request(Extension, Code, Buffer, InputLength, OutputLength, Channel,
                                  Returned);
  }
}

// IRP_MJ_DEVICE_CONTROL. Runs in the caller's thread at PASSIVE_LEVEL and completes every request
// before it returns. DSP codes wait for dsp_mutex without a limit and then up to 9 s per DSP
// answer; configuration-space codes wait for the bus driver.
NTSTATUS dispatch_device_control(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PDEVICE_EXTENSION extension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  PUCHAR buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
  ULONG input_length = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG output_length = stack->Parameters.DeviceIoControl.OutputBufferLength;
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  PVOID channel = stack->FileObject != NULL ? stack->FileObject->FsContext : NULL;

  NTSTATUS status = STATUS_INVALID_PARAMETER;
  ULONG returned = 0;

  // Held while the board is stopped for a rebalance; refused once it is gone.
  if (!enter_gate(extension)) {
    Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_UNSUCCESSFUL;
  }
  if (channel == NULL && !extension->raw_open) {
    // A handle without a record works only beside the updater's raw handle.
    status = STATUS_UNSUCCESSFUL;
  } else if (extension->device_power_state != PowerDeviceD0) {
    status = STATUS_INVALID_PARAMETER;
  } else if (input_length == 0 && output_length == 0 && !allowed_without_buffers(code)) {
    status = STATUS_INVALID_PARAMETER;
  } else if ((input_length != 0 || output_length != 0) && buffer == NULL) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    // The part of the system buffer beyond the caller's input holds whatever the pool held.
    // Cleared once here, so that no reply can carry a byte that neither the caller nor the
    // driver wrote, whichever way a handler fills it.
    if (output_length > input_length) {
      RtlZeroMemory(buffer + input_length, output_length - input_length);
    }
    status = serve_code(extension, code, buffer, input_length, output_length, channel, &returned);
  }

  leave_gate(extension);

  if (!NT_SUCCESS(status)) {
    returned = 0;
  }
  if (returned > output_length) {
    returned = output_length;
  }
  Irp->IoStatus.Status = status;
  Irp->IoStatus.Information = returned;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return status;
}
