// The control requests of the board: the request frame every code passes, the one table that
// routes each code, and the handlers of the memory window onto the bridge registers, the local
// window and configuration space, of the board information codes and of the 718 EEPROM family.
// The 806 codes are in control_806.cpp; the line, configuration-channel and capture codes in
// control_lines.cpp.
#include "control.h"

// Offsets inside the 718 EEPROM and firmware-address packets.
#define EEPROM_DATA_OFFSET 4
#define EEPROM_UNIT_OFFSET 256
#define FIRMWARE_ADDR_DATA_OFFSET 4
#define FIRMWARE_ADDR_UNIT_OFFSET 8
#define FIRMWARE_ADDR_DATA_SIZE 4

#define INVALID STATUS_INVALID_PARAMETER
#define UNSUCCESSFUL STATUS_UNSUCCESSFUL
#define NOT_SUPPORTED STATUS_NOT_SUPPORTED
#define FROM_HANDLER ROUTE_COUNT_FROM_HANDLER

// ---------------------------------------------------------------------------------------------
// The table. Columns: code, channel, input rule and length, output rule and length, flags, the
// count handed back on success, the status that refuses a failed channel or length check, and
// the handler (NULL: known by name, not served). Codes not listed are refused with
// STATUS_INVALID_PARAMETER, as the named but unserved ones are.

#define ROUTE(code, channel, in_rule, in_len, out_rule, out_len, flags, count, refused, handler) \
  {                                                                                              \
    (code), (channel), (in_rule), (out_rule), (flags), (in_len), (out_len), (count), (refused),  \
        (handler)                                                                                \
  }
#define AT_LEAST LENGTH_AT_LEAST
#define EXACTLY LENGTH_EXACTLY
#define ANY LENGTH_ANY

static const CONTROL_ROUTE routes[] = {
    // Memory window and board information (any handle).
    ROUTE(IOCTL_MZRW_READ_MEMORY, CHANNEL_ANY, EXACTLY, sizeof(MEMORY_REQUEST), ANY, 0, 0,
          FROM_HANDLER, INVALID, serve_read_memory),
    ROUTE(IOCTL_MZRW_WRITE_MEMORY, CHANNEL_ANY, EXACTLY, sizeof(MEMORY_REQUEST), ANY, 0, 0,
          FROM_HANDLER, INVALID, serve_write_memory),
    ROUTE(IOCTL_MZRW_IS_MEZZANINE_INSTALLED, CHANNEL_ANY, ANY, 0, EXACTLY, MEZZANINE_REPLY_SIZE, 0,
          MEZZANINE_REPLY_SIZE, INVALID, serve_mezzanine),
    ROUTE(IOCTL_MZRW_GET_FEATURES, CHANNEL_ANY, ANY, 0, EXACTLY, sizeof(FEATURES_RECORD), 0,
          sizeof(FEATURES_RECORD), INVALID, serve_features),
    ROUTE(IOCTL_TALVEKA_GET_DEVICE_CONNECT, CHANNEL_ANY, ANY, 0, EXACTLY, sizeof(CONNECTION_RECORD),
          0, sizeof(CONNECTION_RECORD), INVALID, serve_connection),
    ROUTE(IOCTL_MZRW_GET_DEV_CONNECTION_INFO, CHANNEL_ANY, ANY, 0, EXACTLY,
          sizeof(CONNECTION_RECORD), 0, sizeof(CONNECTION_RECORD), INVALID, serve_connection),
    ROUTE(IOCTL_TALVEKA_TEST_DEVICE, CHANNEL_ANY, ANY, 0, EXACTLY, sizeof(TEST_BYTES), 0,
          sizeof(TEST_BYTES), INVALID, serve_test_device),

    // 718 EEPROM family: every refusal is STATUS_UNSUCCESSFUL.
    ROUTE(IOCTL_718_BLOCK_WRITE_EEPROM, CHANNEL_ANY, AT_LEAST, sizeof(EEPROM_BLOCK), ANY, 0, 0, 0,
          UNSUCCESSFUL, serve_eeprom_write_718),
    ROUTE(IOCTL_718_BLOCK_READ_EEPROM, CHANNEL_ANY, AT_LEAST, sizeof(EEPROM_BLOCK), AT_LEAST,
          K718_EEPROM_READ_REPLY_SIZE, 0, FROM_HANDLER, UNSUCCESSFUL, serve_eeprom_read_718),
    ROUTE(IOCTL_718_READ_FIRMWARE_ADDR, CHANNEL_ANY, EXACTLY, sizeof(FIRMWARE_ADDR_REQUEST),
          EXACTLY, K718_FIRMWARE_ADDR_REPLY_SIZE, 0, K718_FIRMWARE_ADDR_REPLY_SIZE, UNSUCCESSFUL,
          serve_firmware_addr),

    // 806 family (control_806.cpp): malformed requests are STATUS_INVALID_PARAMETER, but for the
    // EEPROM write and the flash write.
    ROUTE(IOCTL_806_GET_VALUE, CHANNEL_ANY, AT_LEAST, VALUE_806_SIZE, AT_LEAST, VALUE_806_SIZE, 0,
          VALUE_806_SIZE, INVALID, serve_806_get_value),
    ROUTE(IOCTL_806_SET_VALUE, CHANNEL_ANY, AT_LEAST, VALUE_806_SIZE, ANY, 0, 0, 0, INVALID,
          serve_806_set_value),
    ROUTE(IOCTL_806_SET_CHANNEL_VALUE, CHANNEL_ANY, AT_LEAST, VALUE_806_SIZE, ANY, 0, 0, 0, INVALID,
          serve_806_set_channel_value),
    ROUTE(IOCTL_806_GET_BLOCK_0E, CHANNEL_ANY, ANY, 0, AT_LEAST, BLOCK_806_SIZE, 0, BLOCK_806_SIZE,
          INVALID, serve_806_get_block),
    ROUTE(IOCTL_806_SET_BLOCK_0C, CHANNEL_ANY, AT_LEAST, BLOCK_806_SIZE, ANY, 0, 0, 0, INVALID,
          serve_806_set_block),
    ROUTE(IOCTL_806_GET_BLOCK_0F, CHANNEL_ANY, ANY, 0, AT_LEAST, BLOCK_806_SIZE, 0, BLOCK_806_SIZE,
          INVALID, serve_806_get_block),
    ROUTE(IOCTL_806_COMMAND_0D, CHANNEL_ANY, ANY, 0, ANY, 0, ROUTE_EMPTY_ALLOWED, 0, INVALID,
          serve_806_command_0d),
    ROUTE(IOCTL_806_BLOCK_WRITE_EEPROM, CHANNEL_ANY, AT_LEAST, sizeof(EEPROM_BLOCK_806), ANY, 0, 0,
          0, UNSUCCESSFUL, serve_806_eeprom_write),
    ROUTE(IOCTL_806_BLOCK_READ_EEPROM, CHANNEL_ANY, AT_LEAST, sizeof(EEPROM_BLOCK_806), AT_LEAST,
          sizeof(EEPROM_BLOCK_806), 0, sizeof(EEPROM_BLOCK_806), INVALID, serve_806_eeprom_read),
    ROUTE(IOCTL_806_SET_SERIAL_NUMBER, CHANNEL_ANY, AT_LEAST, SERIAL_806_SIZE, ANY, 0, 0, 0,
          INVALID, serve_806_set_serial),
    ROUTE(IOCTL_806_GET_SERIAL_NUMBER, CHANNEL_ANY, ANY, 0, AT_LEAST, SERIAL_806_SIZE, 0,
          SERIAL_806_SIZE, INVALID, serve_806_get_serial),
    ROUTE(IOCTL_806_WRITE_FLASH_BLOCK, CHANNEL_ANY, AT_LEAST, sizeof(FLASH_PAGE_806), ANY, 0, 0, 0,
          UNSUCCESSFUL, serve_806_write_flash),
    ROUTE(IOCTL_806_READ_FLASH_BLOCK, CHANNEL_ANY, AT_LEAST, sizeof(FLASH_BLOCK_806), AT_LEAST,
          sizeof(FLASH_BLOCK_806), 0, sizeof(FLASH_BLOCK_806), INVALID, serve_806_read_flash),

    // Line codes (control_lines.cpp).
    ROUTE(IOCTL_TALVEKA_IO_SET_STATE, CHANNEL_LINE, AT_LEAST, sizeof(IO_STATE_RECORD), AT_LEAST,
          sizeof(IO_STATE_RECORD), ROUTE_EITHER_LENGTH, sizeof(IO_STATE_RECORD), INVALID,
          serve_io_set_state),
    ROUTE(IOCTL_TALVEKA_IO_GET_STATE, CHANNEL_LINE, ANY, 0, AT_LEAST, sizeof(IO_STATE_RECORD), 0,
          sizeof(IO_STATE_RECORD), INVALID, serve_io_get_state),
    ROUTE(IOCTL_TALVEKA_SET_ATTENUATION, CHANNEL_LINE, AT_LEAST, sizeof(ATTENUATION_RECORD), ANY, 0,
          0, 0, INVALID, serve_set_attenuation),
    ROUTE(IOCTL_TALVEKA_SET_ATTENUATION_DB, CHANNEL_LINE, AT_LEAST, sizeof(ATTENUATION_RECORD), ANY,
          0, 0, 0, INVALID, serve_set_attenuation),
    ROUTE(IOCTL_TALVEKA_GET_ATTENUATION, CHANNEL_LINE, ANY, 0, AT_LEAST, sizeof(ATTENUATION_RECORD),
          0, sizeof(ATTENUATION_RECORD), INVALID, serve_get_attenuation),
    ROUTE(IOCTL_TALVEKA_GET_ATTENUATION_DB, CHANNEL_LINE, ANY, 0, AT_LEAST,
          sizeof(ATTENUATION_RECORD), 0, sizeof(ATTENUATION_RECORD), INVALID,
          serve_get_attenuation),
    ROUTE(IOCTL_TALVEKA_GET_PHONE_LINE_STATE, CHANNEL_LINE, ANY, 0, AT_LEAST,
          sizeof(LINE_STATE_RECORD), 0, sizeof(LINE_STATE_RECORD), INVALID, serve_line_state),
    ROUTE(IOCTL_TALVEKA_GET_PHONE_LINE_SETTING, CHANNEL_LINE, ANY, 0, AT_LEAST, LINE_SETTING_SIZE,
          0, LINE_SETTING_SIZE, INVALID, serve_get_line_setting),
    ROUTE(IOCTL_TALVEKA_SET_PHONE_LINE_SETTING, CHANNEL_LINE, EXACTLY, LINE_SETTING_SIZE, ANY, 0, 0,
          0, INVALID, serve_set_line_setting),
    ROUTE(IOCTL_TALVEKA_GET_PHONE_LINE_ATTENUATION_SETTING, CHANNEL_LINE, ANY, 0, AT_LEAST,
          LINE_ATTENUATION_SIZE, 0, LINE_ATTENUATION_SIZE, NOT_SUPPORTED,
          serve_get_line_attenuation),
    ROUTE(IOCTL_TALVEKA_SET_PHONE_LINE_ATTENUATION_SETTING, CHANNEL_LINE, AT_LEAST,
          LINE_ATTENUATION_SIZE, ANY, 0, 0, 0, NOT_SUPPORTED, serve_set_line_attenuation),
    ROUTE(IOCTL_TALVEKA_GET_DMA_BUFFER_STATE, CHANNEL_LINE, ANY, 0, AT_LEAST,
          sizeof(LINE_BUFFER_STATE), 0, sizeof(LINE_BUFFER_STATE), INVALID,
          serve_line_buffer_state),
    ROUTE(IOCTL_TALVEKA_IO_SET_SYNCH_STATE, CHANNEL_FIRST_LINE, AT_LEAST, sizeof(IO_STATE_RECORD),
          ANY, 0, 0, 0, INVALID, serve_synch_state),
    ROUTE(IOCTL_TALVEKA_GET_SYNCH_DMA_BUFFER_STATE, CHANNEL_FIRST_LINE, ANY, 0, AT_LEAST,
          sizeof(GROUP_BUFFER_STATE), 0, sizeof(GROUP_BUFFER_STATE), INVALID,
          serve_synch_buffer_state),

    // Configuration-channel codes (control_lines.cpp).
    ROUTE(IOCTL_TALVEKA_IO_SET_AIC10_FREQ, CHANNEL_CONFIG, AT_LEAST, SAMPLE_RATE_SIZE, ANY, 0, 0, 0,
          INVALID, serve_set_sample_rate),
    ROUTE(IOCTL_TALVEKA_IO_ASET_AIC10_FREQ, CHANNEL_CONFIG, AT_LEAST, SAMPLE_RATE_SIZE, ANY, 0, 0,
          0, INVALID, serve_set_sample_rate),
    ROUTE(IOCTL_TALVEKA_IO_GET_AIC10_FREQ, CHANNEL_CONFIG, ANY, 0, AT_LEAST, SAMPLE_RATE_SIZE, 0,
          SAMPLE_RATE_SIZE, INVALID, serve_get_sample_rate),
    ROUTE(IOCTL_TALVEKA_CALIBRATION, CHANNEL_CONFIG, AT_LEAST, sizeof(CALIBRATION_REQUEST), ANY, 0,
          0, 0, INVALID, serve_calibration),
    ROUTE(IOCTL_TALVEKA_SET_MAX_VOLTAGE, CHANNEL_CONFIG, AT_LEAST, MAX_VOLTAGE_SIZE, ANY, 0, 0, 0,
          INVALID, serve_set_max_voltage),
    ROUTE(IOCTL_TALVEKA_GET_MAX_VOLTAGE, CHANNEL_CONFIG, ANY, 0, AT_LEAST, MAX_VOLTAGE_SIZE, 0,
          MAX_VOLTAGE_SIZE, INVALID, serve_get_max_voltage),
    ROUTE(IOCTL_TALVEKA_GET_DEVICE_CAPS, CHANNEL_CONFIG, ANY, 0, EXACTLY,
          sizeof(DEVICE_CAPS_RECORD), 0, sizeof(DEVICE_CAPS_RECORD), INVALID, serve_device_caps),
    ROUTE(IOCTL_TALVEKA_GET_LINE_COEFFICIENTS, CHANNEL_CONFIG, AT_LEAST, COEFFICIENT_SIZE, AT_LEAST,
          COEFFICIENT_SIZE, 0, COEFFICIENT_SIZE, INVALID, serve_get_coefficients),
    ROUTE(IOCTL_TALVEKA_SET_LINE_COEFFICIENTS, CHANNEL_CONFIG, AT_LEAST, COEFFICIENT_SIZE, ANY, 0,
          0, 0, INVALID, serve_set_coefficients),

    // Capture codes (any handle).
    ROUTE(IOCTL_MZRW_START_INPUT_DMA, CHANNEL_ANY, EXACTLY, CAPTURE_COMMAND_SIZE, ANY, 0, 0, 0,
          INVALID, serve_input_dma),
    ROUTE(IOCTL_MZRW_GET_INPUT_OUTPUT_STATE, CHANNEL_ANY, ANY, 0, AT_LEAST,
          sizeof(INPUT_OUTPUT_STATE), 0, sizeof(INPUT_OUTPUT_STATE), INVALID,
          serve_input_output_state),

    // Kept for applications that send them: they succeed and change nothing.
    ROUTE(IOCTL_TALVEKA_MEM_OPERATION, CHANNEL_ANY, ANY, 0, ANY, 0, 0, 0, INVALID, serve_nothing),
    ROUTE(IOCTL_TALVEKA_START_MEMORY, CHANNEL_ANY, ANY, 0, ANY, 0, 0, 0, INVALID, serve_nothing),
    ROUTE(IOCTL_TALVEKA_SET_PHONE_LINE_STATE, CHANNEL_ANY, ANY, 0, ANY, 0, 0, 0, INVALID,
          serve_nothing),
    ROUTE(IOCTL_TALVEKA_SET_POWER_INTERFACE, CHANNEL_ANY, ANY, 0, ANY, 0, 0, 0, INVALID,
          serve_nothing),
    ROUTE(IOCTL_TALVEKA_APPLAY_CALIBRATION, CHANNEL_ANY, ANY, 0, ANY, 0, ROUTE_EMPTY_ALLOWED, 0,
          INVALID, serve_nothing),
    ROUTE(IOCTL_MZRW_SET_LINES_PROP, CHANNEL_ANY, ANY, 0, ANY, 0, 0, 0, INVALID, serve_nothing),
    ROUTE(IOCTL_MZRW_SET_OUTPUT_PROP, CHANNEL_ANY, ANY, 0, ANY, 0, 0, 0, INVALID, serve_nothing),
    ROUTE(IOCTL_MZRW_SET_ADDIT_LINES_PROP, CHANNEL_ANY, ANY, 0, ANY, 0, 0, 0, INVALID,
          serve_nothing),
    ROUTE(IOCTL_MZRW_SET_E1_RAW_DATA, CHANNEL_ANY, ANY, 0, ANY, 0, 0, 0, INVALID, serve_nothing),

    // Known by name, not served; these four pass the empty-buffer check first.
    ROUTE(IOCTL_TALVEKA_RESET_BOARD, CHANNEL_ANY, ANY, 0, ANY, 0, ROUTE_EMPTY_ALLOWED, 0, INVALID,
          NULL),
    ROUTE(IOCTL_TALVEKA_STOP_WDT, CHANNEL_ANY, ANY, 0, ANY, 0, ROUTE_EMPTY_ALLOWED, 0, INVALID,
          NULL),
    ROUTE(IOCTL_TALVEKA_RESET_WDT, CHANNEL_ANY, ANY, 0, ANY, 0, ROUTE_EMPTY_ALLOWED, 0, INVALID,
          NULL),
    ROUTE(IOCTL_TALVEKA_PRESENT_WDT, CHANNEL_ANY, ANY, 0, ANY, 0, ROUTE_EMPTY_ALLOWED, 0, INVALID,
          NULL),
};

static const CONTROL_ROUTE* find_route(ULONG Code) {
  for (ULONG k = 0; k < sizeof(routes) / sizeof(routes[0]); k++) {
    if (routes[k].code == Code) {
      return &routes[k];
    }
  }
  return NULL;
}

static BOOLEAN length_ok(UCHAR Rule, ULONG Length, ULONG Wanted) {
  switch (Rule) {
    case LENGTH_AT_LEAST:
      return Length >= Wanted;
    case LENGTH_EXACTLY:
      return Length == Wanted;
    default:
      return TRUE;
  }
}

// The handle's record as the route needs it; FALSE when the handle is of another kind (a handle
// without a record counts as one).
static BOOLEAN channel_ok(const CONTROL_ROUTE* Route, PVOID Channel, PCONTROL_REQUEST Request) {
  UCHAR kind = Channel != NULL ? ((PUCHAR)Channel)[0] : 0xFF;
  switch (Route->channel) {
    case CHANNEL_LINE:
    case CHANNEL_FIRST_LINE:
      if (kind != RECORD_KIND_LINE) {
        return FALSE;
      }
      Request->line = (PLINE_RECORD)Channel;
      return Route->channel == CHANNEL_LINE || Request->line->line == 0 ||
             Request->line->line == (LONG)LINES_PER_UNIT;
    case CHANNEL_CONFIG:
      if (kind != RECORD_KIND_UNIT) {
        return FALSE;
      }
      Request->unit = (PUNIT_RECORD)Channel;
      return TRUE;
    default:
      return TRUE;
  }
}

// Runs the route's checks and its handler. Returns the status; sets Request->returned.
static NTSTATUS serve(PDEVICE_EXTENSION Extension, const CONTROL_ROUTE* Route, PVOID Channel,
                      PCONTROL_REQUEST Request) {
  BOOLEAN input_ok = length_ok(Route->input_rule, Request->input_length, Route->input_length);
  BOOLEAN output_ok = length_ok(Route->output_rule, Request->output_length, Route->output_length);
  BOOLEAN lengths_ok =
      (Route->flags & ROUTE_EITHER_LENGTH) ? (input_ok || output_ok) : (input_ok && output_ok);
  if (!channel_ok(Route, Channel, Request) || !lengths_ok) {
    return Route->refused;
  }
  if (Route->handler == NULL) {
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = Route->handler(Extension, Request);
  if (NT_SUCCESS(status) && Route->reply_count != ROUTE_COUNT_FROM_HANDLER) {
    Request->returned = Route->reply_count;
  }
  return status;
}

NTSTATUS route_control_code(PDEVICE_EXTENSION Extension, ULONG Code, PUCHAR Buffer,
                            ULONG InputLength, ULONG OutputLength, PVOID Channel, PULONG Returned) {
  const CONTROL_ROUTE* route = find_route(Code);
  if (route == NULL) {
    return STATUS_INVALID_PARAMETER;
  }
  CONTROL_REQUEST request;
  RtlZeroMemory(&request, sizeof(request));
  request.code = Code;
  request.buffer = Buffer;
  request.input_length = InputLength;
  request.output_length = OutputLength;
  NTSTATUS status = serve(Extension, route, Channel, &request);
  *Returned = NT_SUCCESS(status) ? request.returned : 0;
  return status;
}

// ---------------------------------------------------------------------------------------------
// The frame

// IRP_MJ_DEVICE_CONTROL. Runs in the caller's thread at PASSIVE_LEVEL and completes every request
// before it returns. Waits at the request gate while the board is stopped for a rebalance; DSP
// codes wait for dsp_mutex without a limit and then up to 9 s per DSP answer; configuration-space
// codes wait for the bus driver.
NTSTATUS dispatch_device_control(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PDEVICE_EXTENSION extension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  PVOID channel = stack->FileObject != NULL ? stack->FileObject->FsContext : NULL;

  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  PUCHAR buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
  ULONG input_length = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG output_length = stack->Parameters.DeviceIoControl.OutputBufferLength;

  // Held while the board is stopped for a rebalance; refused once it is gone.
  if (!enter_gate(extension)) {
    Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_UNSUCCESSFUL;
  }

  const CONTROL_ROUTE* route = find_route(code);
  BOOLEAN empty = input_length == 0 && output_length == 0;
  NTSTATUS status;
  ULONG returned = 0;
  if (channel == NULL && !extension->raw_open) {
    // A handle without a record works only beside the updater's raw handle.
    status = STATUS_UNSUCCESSFUL;
  } else if (extension->device_power_state != PowerDeviceD0) {
    status = STATUS_INVALID_PARAMETER;
  } else if (empty && (route == NULL || (route->flags & ROUTE_EMPTY_ALLOWED) == 0)) {
    status = STATUS_INVALID_PARAMETER;
  } else if (!empty && buffer == NULL) {
    status = STATUS_INVALID_PARAMETER;
  } else if (route == NULL) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    // The part of the system buffer beyond the caller's input holds whatever the pool held.
    // Cleared once here, so that no reply can carry a byte that neither the caller nor the
    // driver wrote, whichever way a handler fills it.
    if (output_length > input_length) {
      RtlZeroMemory(buffer + input_length, output_length - input_length);
    }
    status = route_control_code(extension, code, buffer, input_length, output_length, channel,
                                &returned);
  }
  leave_gate(extension);

  if (returned > output_length) {
    returned = output_length;
  }
  Irp->IoStatus.Status = status;
  Irp->IoStatus.Information = returned;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return status;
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

// The register a read or a write of the bridge or local space reaches, or NULL with the status
// that refuses it: an unknown space, a width other than 1, 2 or 4, or an access beyond the
// space (STATUS_INVALID_PARAMETER); a window that start could not map (STATUS_UNSUCCESSFUL).
static PUCHAR register_at(PDEVICE_EXTENSION Extension, ULONG space, ULONG width, ULONG offset,
                          NTSTATUS* refused) {
  ULONG size = 0;
  PUCHAR base = register_space(Extension, space, &size);
  if (size == 0 || !register_width_ok(width) || !inside_space(offset, width, size)) {
    *refused = STATUS_INVALID_PARAMETER;
    return NULL;
  }
  if (base == NULL) {
    *refused = STATUS_UNSUCCESSFUL;
    return NULL;
  }
  return base + offset;
}

// IOCTL_MZRW_READ_MEMORY: one register read of the bridge or local window, or a configuration
// space read through the bus driver. The route has checked the request's length; the output
// must hold the width, checked before the space is looked at, so that no register is read for a
// reply that could not be handed back. A configuration read waits for the bus driver.
NTSTATUS serve_read_memory(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  PUCHAR buffer = Request->buffer;
  ULONG space = get_ulong(buffer + 0);
  ULONG width = get_ulong(buffer + 4);
  ULONG offset = get_ulong(buffer + 8);
  if (Request->output_length < width) {
    return STATUS_INVALID_PARAMETER;
  }

  if (space == K718_SPACE_CONFIG) {
    // The bus driver bounds offset and width to the function's configuration space. The reply
    // is cleared first, so that a short answer leaves zeros, not the caller's request.
    RtlZeroMemory(buffer, width);
    PIRP request = IoAllocateIrp(Extension->self_device->StackSize, FALSE);
    if (request == NULL) {
      return STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(read_config(Extension->self_device, offset, buffer, width, request))) {
      return STATUS_UNSUCCESSFUL;
    }
    Request->returned = width;
    return STATUS_SUCCESS;
  }

  NTSTATUS refused = STATUS_SUCCESS;
  PUCHAR target = register_at(Extension, space, width, offset, &refused);
  if (target == NULL) {
    return refused;
  }
  if (width == 1) {
    buffer[0] = READ_REGISTER_UCHAR(target);
  } else if (width == 2) {
    put_ushort(buffer, READ_REGISTER_USHORT((PUSHORT)target));
  } else {
    put_ulong(buffer, READ_REGISTER_ULONG((PULONG)target));
  }
  Request->returned = width;
  return STATUS_SUCCESS;
}

// IOCTL_MZRW_WRITE_MEMORY: one register write of the bridge or local window, or a configuration
// space write of up to four bytes. The updater clocks the EPCS pins through local register 0 this
// way, one request per edge. A configuration write waits for the bus driver.
NTSTATUS serve_write_memory(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  PUCHAR buffer = Request->buffer;
  ULONG space = get_ulong(buffer + 0);
  ULONG width = get_ulong(buffer + 4);
  ULONG offset = get_ulong(buffer + 8);
  ULONG value = get_ulong(buffer + 12);

  if (space == K718_SPACE_CONFIG) {
    // The value field holds four bytes; a wider write would send bytes nobody gave.
    if (width > 4) {
      return STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(write_config(Extension->self_device, offset, value, width))) {
      return STATUS_UNSUCCESSFUL;
    }
    Request->returned = width;
    return STATUS_SUCCESS;
  }

  NTSTATUS refused = STATUS_SUCCESS;
  PUCHAR target = register_at(Extension, space, width, offset, &refused);
  if (target == NULL) {
    return refused;
  }
  if (width == 1) {
    WRITE_REGISTER_UCHAR(target, (UCHAR)value);
  } else if (width == 2) {
    WRITE_REGISTER_USHORT((PUSHORT)target, (USHORT)value);
  } else {
    WRITE_REGISTER_ULONG((PULONG)target, value);
  }
  KeMemoryBarrier();
  Request->returned = width;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Board information. Blocks on nothing.

NTSTATUS serve_mezzanine(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  put_ulong(Request->buffer, Extension->has_second_dsp ? 1 : 0);
  return STATUS_SUCCESS;
}

NTSTATUS serve_features(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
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
  RtlCopyMemory(Request->buffer, &features, sizeof(features));
  return STATUS_SUCCESS;
}

// IOCTL_TALVEKA_GET_DEVICE_CONNECT and IOCTL_MZRW_GET_DEV_CONNECTION_INFO.
NTSTATUS serve_connection(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  CONNECTION_RECORD connection;
  connection.reserved = 0;
  connection.pci_bus = Extension->pci_bus;
  connection.pci_device = Extension->pci_device;
  RtlCopyMemory(Request->buffer, &connection, sizeof(connection));
  return STATUS_SUCCESS;
}

// IOCTL_TALVEKA_TEST_DEVICE: the first eight bytes of the bridge window as four 16-bit reads.
NTSTATUS serve_test_device(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  if (Extension->windows[WINDOW_BRIDGE].mapped == NULL) {
    return STATUS_UNSUCCESSFUL;
  }
  for (ULONG i = 0; i < 4; i++) {
    put_ushort(Request->buffer + 2 * i, bridge_read16(Extension, 2 * i));
  }
  return STATUS_SUCCESS;
}

NTSTATUS serve_nothing(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// 718 family: EEPROM packets for either DSP, the header taken from the packet. One attempt each;
// every failure is STATUS_UNSUCCESSFUL.

NTSTATUS serve_eeprom_write_718(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  PUCHAR buffer = Request->buffer;
  ULONG length = buffer[1];
  // The packet holds 252 data bytes; a larger length byte would send bytes beyond the packet.
  if (length > K718_EEPROM_DATA_MAX) {
    return STATUS_UNSUCCESSFUL;
  }
  return NT_SUCCESS(dsp_write(Extension, buffer[EEPROM_UNIT_OFFSET], FALSE,
                              packet_dsp_header(buffer), buffer + EEPROM_DATA_OFFSET, length))
             ? STATUS_SUCCESS
             : STATUS_UNSUCCESSFUL;
}

NTSTATUS serve_eeprom_read_718(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  PUCHAR buffer = Request->buffer;
  ULONG length = buffer[1];
  // A larger length byte would let the DSP write past the end of the system buffer.
  if (length > K718_EEPROM_DATA_MAX) {
    return STATUS_UNSUCCESSFUL;
  }
  if (!NT_SUCCESS(dsp_read(Extension, buffer[EEPROM_UNIT_OFFSET], FALSE, packet_dsp_header(buffer),
                           buffer + EEPROM_DATA_OFFSET, length))) {
    return STATUS_UNSUCCESSFUL;
  }
  Request->returned = EEPROM_DATA_OFFSET + length;
  return STATUS_SUCCESS;
}

NTSTATUS serve_firmware_addr(PDEVICE_EXTENSION Extension, PCONTROL_REQUEST Request) {
  PUCHAR buffer = Request->buffer;
  return NT_SUCCESS(dsp_read(Extension, buffer[FIRMWARE_ADDR_UNIT_OFFSET], FALSE,
                             packet_dsp_header(buffer), buffer + FIRMWARE_ADDR_DATA_OFFSET,
                             FIRMWARE_ADDR_DATA_SIZE))
             ? STATUS_SUCCESS
             : STATUS_UNSUCCESSFUL;
}
