// Channels: what a handle is for (raw, configuration, line input, line output), and the
// capture thread that splits the board's capture stream into one ring per line and keeps
// each line's state, level and digits.
#include "k718.h"

#include <ntstrsafe.h>

#define CAPTURE_THREAD_ACCESS 0x1F03FF  // all thread access

// Maps a 4-bit digit code of the capture stream to its character. Any IRQL.
CHAR digit_map(UCHAR Code) {
  static const CHAR digits[] = "?1234567890#ABCD";
  return digits[Code & 0x0F];
}

static PUNIT_RECORD channel_of(PFILE_OBJECT FileObject) {
  return FileObject != NULL ? (PUNIT_RECORD)FileObject->FsContext : NULL;
}

static BOOLEAN is_raw_open(PFILE_OBJECT FileObject) {
  return FileObject == NULL || FileObject->FileName.Length == 0 ||
         FileObject->FileName.Buffer == NULL;
}

// Compares the file part (the name after its leading backslash) with a candidate,
// ignoring case.
static BOOLEAN name_is(PCUNICODE_STRING Part, PCWSTR Candidate) {
  UNICODE_STRING candidate;
  RtlInitUnicodeString(&candidate, Candidate);
  return RtlEqualUnicodeString(Part, &candidate, TRUE);
}

// Starts the capture for the configuration channels: DMA in mode 1 and the capture thread.
// PASSIVE_LEVEL, with channel_mutex held; blocks on nothing long.
static NTSTATUS start_capture_thread(PDEVICE_EXTENSION Extension) {
  NTSTATUS status = start_capture(Extension, CAPTURE_FOR_THREAD);
  if (!NT_SUCCESS(status)) {
    return status;  // nothing runs that a later stop must end
  }
  KeClearEvent(&Extension->thread_stop_event);
  KeClearEvent(&Extension->block_arrived_event);
  // Set before the thread exists, so that it never finds itself paused by a race with us.
  Extension->capture_thread_running = TRUE;

  // A kernel handle: the open runs in the application's process, and a handle in its table
  // could be closed or reused by the application before the object is referenced.
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
  HANDLE handle = NULL;
  status = PsCreateSystemThread(&handle, CAPTURE_THREAD_ACCESS, &attributes, NULL, NULL,
                                capture_thread_main, Extension);
  if (!NT_SUCCESS(status)) {
    Extension->capture_thread_running = FALSE;
    stop_capture(Extension);
    return status;
  }
  PVOID thread = NULL;
  status = ObReferenceObjectByHandle(handle, CAPTURE_THREAD_ACCESS, *PsThreadType, KernelMode,
                                     &thread, NULL);
  if (!NT_SUCCESS(status)) {
    // Without the object the thread cannot be waited for: make it leave at once.
    Extension->capture_thread_running = FALSE;
    KeSetEvent(&Extension->thread_stop_event, IO_NO_INCREMENT, FALSE);
    ZwClose(handle);
    stop_capture(Extension);
    return status;
  }
  ZwClose(handle);
  Extension->capture_thread = thread;
  return STATUS_SUCCESS;
}

// Stops every line, makes the capture thread leave and waits until it has.
// PASSIVE_LEVEL; blocks on the thread object (the thread leaves at its next wake-up).
VOID end_capture_thread(PDEVICE_EXTENSION Extension) {
  if (Extension->line_records != NULL) {
    for (ULONG n = 0; n < Extension->unit_count * LINES_PER_UNIT; n++) {
      Extension->line_records[n].state = LINE_STOPPED;
    }
  }
  Extension->capture_thread_running = FALSE;
  if (Extension->capture_thread == NULL) {
    return;
  }
  KeSetEvent(&Extension->thread_stop_event, IO_NO_INCREMENT, FALSE);
  if (KeWaitForSingleObject(Extension->capture_thread, Executive, KernelMode, FALSE, NULL) ==
      STATUS_SUCCESS) {
    ObDereferenceObject(Extension->capture_thread);
    Extension->capture_thread = NULL;
  }
  // Nothing is to be resumed for a capture that no channel wants any more.
  forget_paused_capture(Extension, CAPTURE_FOR_THREAD);
}

// TRUE while any channel of the board is open: a configuration channel, a line input channel
// or a line output channel. PASSIVE_LEVEL, channel_mutex held.
static BOOLEAN any_channel_open(PDEVICE_EXTENSION Extension) {
  if (Extension->output_channels_open != 0) {
    return TRUE;
  }
  for (ULONG k = 0; Extension->unit_records != NULL && k < Extension->unit_count; k++) {
    if (Extension->unit_records[k].open) {
      return TRUE;
    }
  }
  for (ULONG n = 0; Extension->line_records != NULL && n < Extension->unit_count * LINES_PER_UNIT;
       n++) {
    if (Extension->line_records[n].open) {
      return TRUE;
    }
  }
  return FALSE;
}

// Opens a configuration channel on unit 0 or 1. PASSIVE_LEVEL, channel_mutex held.
static NTSTATUS open_config(PDEVICE_EXTENSION Extension, PFILE_OBJECT FileObject) {
  PUNIT_RECORD units = Extension->unit_records;
  if (units[0].open || Extension->config_open_toggle != 0) {
    if (!Extension->has_second_dsp || Extension->unit_count != MAX_UNITS || units[1].open) {
      return STATUS_UNSUCCESSFUL;
    }
    units[1].open = TRUE;
    Extension->config_open_toggle = 0;
    FileObject->FsContext = &units[1];
    return STATUS_SUCCESS;
  }
  if (!Extension->capture_thread_running) {
    NTSTATUS status = start_capture_thread(Extension);
    if (!NT_SUCCESS(status)) {
      return status;
    }
  }
  units[0].open = TRUE;
  if (Extension->has_second_dsp) {
    Extension->config_open_toggle++;
  }
  FileObject->FsContext = &units[0];
  return STATUS_SUCCESS;
}

// Opens a line channel by name: input channels bind line i, else line i + 8; output
// channels bind nothing and are only counted. PASSIVE_LEVEL, channel_mutex held.
static NTSTATUS open_line(PDEVICE_EXTENSION Extension, PFILE_OBJECT FileObject,
                          PCUNICODE_STRING Part) {
  WCHAR candidate[DEVICE_NAME_CHARS];
  for (int i = 0; i < LINES_PER_UNIT; i++) {
    if (NT_SUCCESS(RtlStringCbPrintfW(candidate, sizeof(candidate), L"PHONE_LINE%d_OUT_DEV", i)) &&
        name_is(Part, candidate)) {
      FileObject->FsContext = NULL;
      Extension->output_channels_open++;
      return STATUS_SUCCESS;
    }
    if (NT_SUCCESS(RtlStringCbPrintfW(candidate, sizeof(candidate), L"PHONE_LINE%d_IN_DEV", i)) &&
        name_is(Part, candidate)) {
      PLINE_RECORD lines = Extension->line_records;
      if (!lines[i].open) {
        lines[i].open = TRUE;
        FileObject->FsContext = &lines[i];
        return STATUS_SUCCESS;
      }
      if (Extension->has_second_dsp && Extension->unit_count == MAX_UNITS &&
          !lines[i + LINES_PER_UNIT].open) {
        lines[i + LINES_PER_UNIT].open = TRUE;
        FileObject->FsContext = &lines[i + LINES_PER_UNIT];
        return STATUS_SUCCESS;
      }
    }
  }
  return STATUS_UNSUCCESSFUL;
}

// IRP_MJ_CREATE: binds the handle to the record its name selects. PASSIVE_LEVEL; blocks on
// channel_mutex (opens and closes of one board run one at a time).
NTSTATUS dispatch_create(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PDEVICE_EXTENSION extension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
  NTSTATUS status = STATUS_UNSUCCESSFUL;

  // An open may start the capture: it waits while the board is stopped for a rebalance.
  if (!enter_gate(extension)) {
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
  }
  KeWaitForSingleObject(&extension->channel_mutex, Executive, KernelMode, FALSE, NULL);
  if (is_raw_open(file)) {
    // Exclusive of every channel, so that the updater's flash programming through local
    // register 0 never meets the unit select of another handle's DSP transaction.
    if (!extension->raw_open && !extension->capture_thread_running &&
        !any_channel_open(extension)) {
      extension->raw_open = TRUE;
      if (file != NULL) {
        file->FsContext = NULL;
      }
      status = STATUS_SUCCESS;
    }
  } else if (!extension->raw_open && extension->unit_count != 0 &&
             extension->unit_records != NULL && extension->line_records != NULL &&
             file->FileName.Length >= 2 * sizeof(WCHAR)) {
    UNICODE_STRING part;
    part.Buffer = file->FileName.Buffer + 1;
    part.Length = (USHORT)(file->FileName.Length - sizeof(WCHAR));
    part.MaximumLength = part.Length;
    if (name_is(&part, L"TALVEKA_CFG")) {
      status = open_config(extension, file);
    } else {
      status = open_line(extension, file, &part);
    }
  }
  KeReleaseMutex(&extension->channel_mutex, FALSE);
  leave_gate(extension);

  Irp->IoStatus.Status = status;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return status;
}

// IRP_MJ_CLOSE: frees the handle's record; the close that leaves no configuration channel
// ends the capture thread and the DMA; any close ends a raw capture. PASSIVE_LEVEL; blocks
// on channel_mutex, on the capture thread's exit and on the bounded DMA stop.
NTSTATUS dispatch_close(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PDEVICE_EXTENSION extension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;

  KeWaitForSingleObject(&extension->channel_mutex, Executive, KernelMode, FALSE, NULL);
  PUNIT_RECORD record = channel_of(file);
  if (is_raw_open(file)) {
    extension->raw_open = FALSE;
  } else if (record == NULL && extension->output_channels_open != 0) {
    extension->output_channels_open--;  // a named handle without a record: an output channel
  }
  if (record != NULL) {
    record->open = FALSE;
    if (record->kind == RECORD_KIND_UNIT) {
      PUNIT_RECORD units = extension->unit_records;
      BOOLEAN none_open = !units[0].open && (extension->unit_count < MAX_UNITS || !units[1].open);
      if ((extension->board_kind == BOARD_KIND_K718_K742 && none_open) ||
          extension->board_kind == BOARD_KIND_K718) {
        extension->capture_thread_running = FALSE;
      }
    }
  }
  // A thread whose capture was paused by power handling (mode 0 then) must end as well.
  if (!extension->capture_thread_running && extension->capture_thread != NULL) {
    end_capture_thread(extension);
    if (extension->capture_mode == CAPTURE_FOR_THREAD) {
      stop_capture(extension);
    }
  }
  if (extension->capture_mode == CAPTURE_RAW) {
    stop_capture(extension);
  }
  // Any close ends a raw capture, also one that power handling paused and would resume.
  forget_paused_capture(extension, CAPTURE_RAW);
  KeReleaseMutex(&extension->channel_mutex, FALSE);

  Irp->IoStatus.Status = STATUS_SUCCESS;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

static VOID put_word(PUCHAR Block, int Index, USHORT Value) {
  Block[2 * Index] = (UCHAR)Value;
  Block[2 * Index + 1] = (UCHAR)(Value >> 8);
}

// Applies the sub-records of one state frame to lines Base to Base + 7, up to the first
// sub-record that is malformed or names a line this board lacks.
static VOID apply_state_frame(PDEVICE_EXTENSION Extension, const UCHAR* Payload, ULONG Base) {
  for (ULONG k = 0; k < STATE_SUBRECORDS; k++) {
    const UCHAR* sub = Payload + STATE_SUBRECORD_SIZE * k;
    if (sub[SUB_MARK] != STATE_SUBRECORD_FIRST + k || sub[SUB_TAG] != STATE_SUBRECORD_TAG ||
        Base + k >= Extension->unit_count * LINES_PER_UNIT) {
      return;
    }
    PLINE_RECORD line = &Extension->line_records[Base + k];
    put_word(line->state_block, 0, sub[SUB_STATE0]);
    put_word(line->state_block, 1, sub[SUB_STATE1]);
    put_word(line->state_block, 2, (USHORT)(SHORT)(CHAR)sub[SUB_STATE2]);
    line->level = (USHORT)(sub[SUB_LEVEL] | (sub[SUB_LEVEL + 1] << 8));

    PUCHAR digits = line->state_block + 2 * STATE_WORDS;
    for (int b = 0; b < DIGIT_STRING_SIZE / 2; b++) {
      digits[2 * b] = sub[SUB_DIGITS + b] & 0x0F;
      digits[2 * b + 1] = sub[SUB_DIGITS + b] >> 4;
    }
    ULONG count =
        sub[SUB_DIGIT_COUNT] < DIGIT_STRING_SIZE - 1 ? sub[SUB_DIGIT_COUNT] : DIGIT_STRING_SIZE - 1;
    for (ULONG d = 0; d < count; d++) {
      digits[d] = (UCHAR)digit_map(digits[d]);
    }
    digits[count] = 0;
  }
}

// Cuts Count bytes of the capture stream at Work into frames: audio of started lines goes
// to their rings, state frames (when the board was reset by us) to the line records.
// Whatever may still begin a frame is moved to the start of Work; its length is returned.
// PASSIVE_LEVEL; spins on the line rings' locks.
ULONG parse_capture_block(PDEVICE_EXTENSION Extension, PUCHAR Work, ULONG Count) {
  ULONG lines = Extension->unit_count * LINES_PER_UNIT;
  ULONG i = 0;
  while (i + FRAME_SIZE < Count) {
    if (Work[i] != FRAME_MARK) {
      i++;
      continue;
    }
    UCHAR type = Work[i + 1];
    if (type <= FRAME_TYPE_AUDIO_LAST) {
      if (type < lines) {
        PLINE_RECORD line = &Extension->line_records[type];
        if (line->state == LINE_STARTED) {
          line->byte_counter += ring_put(line->ring, Work + i + FRAME_HEADER, FRAME_PAYLOAD);
        }
      }
      i += FRAME_SIZE;
    } else if (type == FRAME_TYPE_STATE_LOW || type == FRAME_TYPE_STATE_HIGH) {
      if (Extension->board_was_reset) {
        apply_state_frame(Extension, Work + i + FRAME_HEADER,
                          type == FRAME_TYPE_STATE_LOW ? 0 : LINES_PER_UNIT);
      }
      i += FRAME_SIZE;
    } else {
      i++;
    }
  }
  ULONG carry = Count - i;
  RtlMoveMemory(Work, Work + i, carry);
  return carry;
}

// The capture thread: takes every full block that waits in capture_ring, then sleeps until
// the DPC signals the next block or the stop event is set. System thread, PASSIVE_LEVEL;
// blocks on thread_stop_event and block_arrived_event.
VOID capture_thread_main(PVOID StartContext) {
  PDEVICE_EXTENSION extension = (PDEVICE_EXTENSION)StartContext;
  PUCHAR work = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, CAPTURE_WORK_SIZE, K718_POOL_TAG);
  if (work == NULL) {
    PsTerminateSystemThread(STATUS_SUCCESS);
    return;
  }
  ULONG carry = 0;
  PVOID events[2] = {&extension->thread_stop_event, &extension->block_arrived_event};

  for (;;) {
    if (KeReadStateEvent(&extension->thread_stop_event)) {
      break;
    }
    while (extension->capture_thread_running && extension->device_power_state == PowerDeviceD0) {
      KIRQL irql;
      KeRaiseIrql(DISPATCH_LEVEL, &irql);
      ULONG n = ring_get_at_dpc(extension->capture_ring, work + carry, DMA_BLOCK_SIZE);
      KeLowerIrql(irql);
      if (n == 0) {
        break;
      }
      carry = parse_capture_block(extension, work, carry + n);
    }
    NTSTATUS status =
        KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
    if (status == STATUS_WAIT_0) {
      break;
    }
  }
  ExFreePoolWithTag(work, K718_POOL_TAG);
  PsTerminateSystemThread(STATUS_SUCCESS);
}
