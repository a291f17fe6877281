// Board bring-up and teardown: reset, first DSP queries, DMA buffers and descriptor chain,
// device numbers, names and interfaces, unit and line records, serial number.
#include "k718.h"

#include <ntstrsafe.h>

// Device interface classes of the two units and of the K806 module.
static const GUID PRIMARY_UNIT_INTERFACE = {
    0x1E59F084, 0xF574, 0x4A93, {0xB1, 0x81, 0x0E, 0xED, 0x60, 0xF4, 0x1D, 0x8E}};
static const GUID SECONDARY_UNIT_INTERFACE = {
    0x88BE46F9, 0x4FB6, 0x4F13, {0x87, 0xDD, 0x78, 0x08, 0x79, 0x29, 0xC9, 0x52}};
static const GUID K806_UNIT_INTERFACE = {
    0x413F6CC4, 0x3565, 0x48A0, {0xAC, 0xBE, 0x26, 0x21, 0xDE, 0xBA, 0xDB, 0xDB}};

// Waits of the reset, in 100 ns units.
#define BRIDGE_RESET_HOLD 35555   // 3.5555 ms
#define LOCAL_RESET_HOLD 2000000  // 200 ms
#define READY_POLL_DSP 50000      // 5 ms
#define READY_POLL_BOARD 10000    // 1 ms
#define READY_ROUNDS 1000
#define RUNNING_READY_MAX 0x119  // a ready word up to this value: the board already runs
#define READY_WORD_BUSY_MASK 0xF0000000

#define FEATURE_WORD_A 174
#define DEFAULT_MAX_VOLTAGE 50
#define SECONDARY_SERIAL_FACTOR 10

// Sleeps for Interval units of 100 ns. PASSIVE_LEVEL.
static VOID wait_100ns(LONGLONG Interval, BOOLEAN Alertable) {
  LARGE_INTEGER delay;
  delay.QuadPart = -Interval;
  KeDelayExecutionThread(KernelMode, Alertable, &delay);
}

// Polls a mailbox until it holds a ready word (nonzero, bits 31..28 clear), at most
// READY_ROUNDS times. A board that reads all ones is gone: no use waiting.
static VOID wait_ready_word(PDEVICE_EXTENSION Extension, ULONG Mailbox) {
  for (int round = 0; round < READY_ROUNDS; round++) {
    ULONG v = bridge_read(Extension, Mailbox);
    if (v == REGISTER_ALL_ONES) {
      return;
    }
    if (v != 0 && (v & READY_WORD_BUSY_MASK) == 0) {
      return;
    }
    wait_100ns(READY_POLL_DSP, TRUE);
  }
}

// Resets the board side of the bridge and the board, then waits for its processors.
// PASSIVE_LEVEL; for a board that never answers, 2000 polls of 5 ms and 1000 of 1 ms (longer
// where delays end on the clock tick).
static VOID reset_board(PDEVICE_EXTENSION Extension) {
  bridge_write(Extension, MBOX1, bridge_read(Extension, MBOX1) | MBOX1_UP_MASK);
  bridge_write(Extension, MBOX5, 0);
  bridge_write(Extension, MBOX6, 0);

  ULONG control = bridge_read(Extension, CNTRL);
  bridge_write(Extension, CNTRL, control | CNTRL_SOFTWARE_RESET);
  wait_100ns(BRIDGE_RESET_HOLD, FALSE);
  bridge_write(Extension, CNTRL, control);
  wait_100ns(BRIDGE_RESET_HOLD, FALSE);

  local_write8(Extension, LOCAL_REG0, LOCAL_RESET_PULSE);
  wait_100ns(LOCAL_RESET_HOLD, TRUE);
  local_write8(Extension, LOCAL_REG0, 0);

  wait_ready_word(Extension, MBOX6);
  if (Extension->board_kind == BOARD_KIND_K718_K806 ||
      Extension->board_kind == BOARD_KIND_K718_K742) {
    wait_ready_word(Extension, MBOX5);
  }
  for (int round = 0; round < READY_ROUNDS; round++) {
    USHORT w = bridge_read16(Extension, MBOX1);
    if (w != MBOX1_UP_MASK) {
      break;
    }
    wait_100ns(READY_POLL_BOARD, TRUE);
  }
  Extension->board_was_reset = TRUE;
}

// ---- device numbers -------------------------------------------------------------------------

// Takes the oldest number given back, else a fresh one; FALSE when all 256 are in use.
// IRQL <= DISPATCH_LEVEL; spins on numbering_lock.
BOOLEAN take_device_number(PUCHAR Number) {
  BOOLEAN taken = FALSE;
  KIRQL irql;
  KeAcquireSpinLock(&numbering_lock, &irql);
  if (free_numbers != NULL && free_numbers->in != free_numbers->out) {
    taken = ring_get_at_dpc(free_numbers, Number, 1) == 1;
  } else if (numbers_issued < FREE_NUMBERS_SIZE) {
    *Number = next_number;
    next_number++;
    numbers_issued++;
    taken = TRUE;
  }
  KeReleaseSpinLock(&numbering_lock, irql);
  return taken;
}

// Gives a number back, creating the store when it does not exist (DriverEntry could not
// make it, or the last removal freed it). PASSIVE_LEVEL; spins on numbering_lock.
VOID give_back_device_number(UCHAR Number) {
  PRING_BUFFER fresh = NULL;
  if (free_numbers == NULL) {
    fresh = create_ring_buffer(FREE_NUMBERS_SIZE);
  }
  KIRQL irql;
  KeAcquireSpinLock(&numbering_lock, &irql);
  if (free_numbers == NULL && fresh != NULL) {
    free_numbers = fresh;
    fresh = NULL;
  }
  if (free_numbers != NULL) {
    ring_put_at_dpc(free_numbers, &Number, 1);
  }
  KeReleaseSpinLock(&numbering_lock, irql);
  free_ring_buffer(fresh);
}

// Frees the store once every issued number is back in it; numbering then starts again at
// 0, as for a freshly loaded driver. PASSIVE_LEVEL; spins on numbering_lock.
VOID free_numbers_if_all_back(VOID) {
  PRING_BUFFER unused = NULL;
  KIRQL irql;
  KeAcquireSpinLock(&numbering_lock, &irql);
  if (free_numbers != NULL && free_numbers->in - free_numbers->out == numbers_issued) {
    unused = free_numbers;
    free_numbers = NULL;
    next_number = 0;
    numbers_issued = 0;
  }
  KeReleaseSpinLock(&numbering_lock, irql);
  free_ring_buffer(unused);
}

// ---- DMA --------------------------------------------------------------------------------

// Allocates Buffer->length bytes of common buffer, zeroed; null on failure or without an
// adapter. PASSIVE_LEVEL.
PVOID alloc_dma_buffer(PDEVICE_EXTENSION Extension, PDMA_BUFFER Buffer) {
  if (Extension->dma_adapter == NULL) {
    return NULL;
  }
  PHYSICAL_ADDRESS logical;
  logical.QuadPart = 0;
  PVOID address = Extension->dma_adapter->DmaOperations->AllocateCommonBuffer(
      Extension->dma_adapter, Buffer->length, &logical, FALSE);
  Buffer->virtual_address = address;
  if (address == NULL) {
    return NULL;
  }
  RtlZeroMemory(address, Buffer->length);
  Buffer->logical_address = logical;
  return address;
}

// Frees a common buffer and clears its record. PASSIVE_LEVEL.
VOID free_dma_buffer(PDEVICE_EXTENSION Extension, PDMA_BUFFER Buffer) {
  if (Extension->dma_adapter == NULL) {
    return;
  }
  Extension->dma_adapter->DmaOperations->FreeCommonBuffer(Extension->dma_adapter, Buffer->length,
                                                          Buffer->logical_address,
                                                          Buffer->virtual_address, FALSE);
  RtlZeroMemory(Buffer, sizeof(DMA_BUFFER));
}

// Writes the circular chain of 4096 descriptors of 256 bytes over dma_ring, with an
// interrupt after every 64 (every 16 KiB block).
static VOID write_descriptor_chain(PDEVICE_EXTENSION Extension) {
  ULONG first = (Extension->dma_chain.logical_address.LowPart + (DMA_DESCRIPTOR_BYTES - 1)) &
                ~(ULONG)(DMA_DESCRIPTOR_BYTES - 1);
  PUCHAR base = (PUCHAR)Extension->dma_chain.virtual_address +
                (first - Extension->dma_chain.logical_address.LowPart);
  ULONG ring = Extension->dma_ring.logical_address.LowPart;
  for (ULONG i = 0; i < DMA_DESCRIPTOR_COUNT; i++) {
    PULONG descriptor = (PULONG)(base + DMA_DESCRIPTOR_BYTES * i);
    ULONG next = first + DMA_DESCRIPTOR_BYTES * ((i + 1) % DMA_DESCRIPTOR_COUNT);
    ULONG flags = DESC_NEXT_PCI_SPACE | DESC_LOCAL_TO_PCI;
    if ((i + 1) % DMA_DESCRIPTORS_PER_BLOCK == 0) {
      flags |= DESC_INTERRUPT_AFTER;
    }
    descriptor[0] = ring + DMA_DESCRIPTOR_TRANSFER * i;
    descriptor[1] = 0;
    descriptor[2] = DMA_DESCRIPTOR_TRANSFER;
    descriptor[3] = next | flags;
  }
}

// Gets the adapter, dma_ring, capture_ring and dma_chain (each only when missing, so that a
// second start reuses them) and writes the chain. PASSIVE_LEVEL.
static NTSTATUS set_up_dma(PDEVICE_EXTENSION Extension) {
  if (Extension->dma_adapter == NULL) {
    DEVICE_DESCRIPTION description;
    RtlZeroMemory(&description, sizeof(description));
    description.Version = DEVICE_DESCRIPTION_VERSION;
    description.Master = TRUE;
    description.ScatterGather = TRUE;
    description.Dma32BitAddresses = TRUE;
    description.Dma64BitAddresses = FALSE;
    description.InterfaceType = PCIBus;
    description.MaximumLength = DMA_MAXIMUM_LENGTH;
    ULONG map_registers = 0;
    Extension->dma_adapter =
        IoGetDmaAdapter(Extension->physical_device, &description, &map_registers);
    if (Extension->dma_adapter == NULL) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  if (Extension->dma_ring.virtual_address == NULL) {
    Extension->dma_ring.length = DMA_RING_SIZE;
    if (alloc_dma_buffer(Extension, &Extension->dma_ring) == NULL) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  if (Extension->capture_ring == NULL) {
    Extension->capture_ring = create_ring_buffer(CAPTURE_RING_SIZE);
    if (Extension->capture_ring == NULL) {
      free_dma_buffer(Extension, &Extension->dma_ring);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  if (Extension->dma_chain.virtual_address == NULL) {
    Extension->dma_chain.length = DMA_CHAIN_ALLOCATION;  // freed with the same length
    if (alloc_dma_buffer(Extension, &Extension->dma_chain) == NULL) {
      free_ring_buffer(Extension->capture_ring);
      Extension->capture_ring = NULL;
      free_dma_buffer(Extension, &Extension->dma_ring);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  write_descriptor_chain(Extension);
  return STATUS_SUCCESS;
}

// ---- names --------------------------------------------------------------------------------

// Gives one unit its number, "\DosDevices\718_<n>" and the link to its interface. Steps that
// an earlier start already made are not repeated. PASSIVE_LEVEL.
static NTSTATUS take_name(PDEVICE_EXTENSION Extension, PUCHAR Number, UCHAR NumberBit,
                          PWCHAR DosName, PUNICODE_STRING Link) {
  if ((Extension->names_held & NumberBit) == 0) {
    if (!take_device_number(Number)) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    Extension->names_held |= NumberBit;
  }
  NTSTATUS status = RtlStringCbPrintfW(DosName, DEVICE_NAME_CHARS * sizeof(WCHAR),
                                       L"\\DosDevices\\718_%d", (int)*Number);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  RtlInitUnicodeString(Link, DosName);
  return STATUS_SUCCESS;
}

static NTSTATUS register_interface(PDEVICE_EXTENSION Extension, const GUID* Class,
                                   PUNICODE_STRING Interface) {
  if (Interface->Buffer != NULL) {
    return STATUS_SUCCESS;  // registered by an earlier start
  }
  return IoRegisterDeviceInterface(Extension->physical_device, Class, NULL, Interface);
}

static VOID link_interface(PDEVICE_EXTENSION Extension, PUNICODE_STRING Link,
                           PUNICODE_STRING Interface, UCHAR LinkBit) {
  if ((Extension->names_held & LinkBit) == 0 && NT_SUCCESS(IoCreateSymbolicLink(Link, Interface))) {
    Extension->names_held |= LinkBit;
  }
  IoSetDeviceInterfaceState(Interface, TRUE);
}

static NTSTATUS name_primary(PDEVICE_EXTENSION Extension) {
  NTSTATUS status =
      register_interface(Extension, &PRIMARY_UNIT_INTERFACE, &Extension->primary_interface);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  status = take_name(Extension, &Extension->primary_number, NAME_PRIMARY_NUMBER,
                     Extension->primary_dos_name, &Extension->primary_link);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  link_interface(Extension, &Extension->primary_link, &Extension->primary_interface,
                 NAME_PRIMARY_LINK);
  return STATUS_SUCCESS;
}

static NTSTATUS name_secondary(PDEVICE_EXTENSION Extension, const GUID* Class) {
  NTSTATUS status = take_name(Extension, &Extension->secondary_number, NAME_SECONDARY_NUMBER,
                              Extension->secondary_dos_name, &Extension->secondary_link);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  status = register_interface(Extension, Class, &Extension->secondary_interface);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  link_interface(Extension, &Extension->secondary_link, &Extension->secondary_interface,
                 NAME_SECONDARY_LINK);
  return STATUS_SUCCESS;
}

// Units and model number of a board kind: what the records and the names are made for.
static VOID set_board_units(PDEVICE_EXTENSION Extension) {
  switch (Extension->board_kind) {
    case BOARD_KIND_K718:
      Extension->unit_count = 1;
      Extension->model_number = MODEL_NUMBER_718;
      break;
    case BOARD_KIND_K718_K742:
      Extension->unit_count = 2;
      Extension->model_number = MODEL_NUMBER_742;
      break;
    case BOARD_KIND_K718_K806:
      Extension->model_number = MODEL_NUMBER_806;
      break;
    default:
      break;
  }
}

// Publishes the board's names and interfaces. Called last: an application may open the board
// the moment a name exists, so everything an open or a control code reads is in place by then.
static NTSTATUS give_names(PDEVICE_EXTENSION Extension) {
  NTSTATUS status = STATUS_SUCCESS;
  switch (Extension->board_kind) {
    case BOARD_KIND_K718:
      status = name_primary(Extension);
      break;
    case BOARD_KIND_K718_K742:
      status = name_primary(Extension);
      if (NT_SUCCESS(status)) {
        status = name_secondary(Extension, &SECONDARY_UNIT_INTERFACE);
      }
      break;
    case BOARD_KIND_K718_K806:
      status = name_secondary(Extension, &K806_UNIT_INTERFACE);
      break;
    default:
      break;
  }
  return status;
}

// ---- records ------------------------------------------------------------------------------

static VOID free_record_arrays(PUNIT_RECORD Units, PLINE_RECORD Lines, ULONG LineCount) {
  if (Units != NULL) {
    ExFreePoolWithTag(Units, K718_POOL_TAG);
  }
  if (Lines != NULL) {
    for (ULONG n = 0; n < LineCount; n++) {
      free_ring_buffer(Lines[n].ring);
    }
    ExFreePoolWithTag(Lines, K718_POOL_TAG);
  }
}

static VOID free_records(PDEVICE_EXTENSION Extension) {
  free_record_arrays(Extension->unit_records, Extension->line_records,
                     Extension->unit_count * LINES_PER_UNIT);
  Extension->unit_records = NULL;
  Extension->line_records = NULL;
}

// Creates the unit and line records with their rings. All or nothing: a board never keeps a
// line without a ring. The arrays are filled before the extension points at them, so that
// nothing that follows the pointers sees a record half made. PASSIVE_LEVEL.
static NTSTATUS create_records(PDEVICE_EXTENSION Extension) {
  ULONG units = Extension->unit_count;
  if (units == 0 || Extension->unit_records != NULL) {
    return STATUS_SUCCESS;
  }
  ULONG line_count = units * LINES_PER_UNIT;
  PUNIT_RECORD unit_records =
      (PUNIT_RECORD)ExAllocatePoolWithTag(NonPagedPool, units * sizeof(UNIT_RECORD), K718_POOL_TAG);
  PLINE_RECORD line_records = (PLINE_RECORD)ExAllocatePoolWithTag(
      NonPagedPool, line_count * sizeof(LINE_RECORD), K718_POOL_TAG);
  if (unit_records == NULL || line_records == NULL) {
    if (unit_records != NULL) {
      ExFreePoolWithTag(unit_records, K718_POOL_TAG);
    }
    if (line_records != NULL) {
      ExFreePoolWithTag(line_records, K718_POOL_TAG);
    }
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(unit_records, units * sizeof(UNIT_RECORD));
  RtlZeroMemory(line_records, line_count * sizeof(LINE_RECORD));

  ULONG ring_size = CAPTURE_RING_SIZE / line_count;
  for (ULONG k = 0; k < units; k++) {
    unit_records[k].kind = RECORD_KIND_UNIT;
    unit_records[k].unit = (UCHAR)k;
    unit_records[k].open = FALSE;
    for (ULONG j = 0; j < LINES_PER_UNIT; j++) {
      PLINE_RECORD line = &line_records[LINES_PER_UNIT * k + j];
      line->kind = RECORD_KIND_LINE;
      line->unit = (UCHAR)k;
      line->ring = create_ring_buffer(ring_size);
      if (line->ring == NULL) {
        free_record_arrays(unit_records, line_records, line_count);
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      line->state = LINE_STOPPED;
      line->state_block[0] = LINE_STOPPED;
      line->line = (LONG)(LINES_PER_UNIT * k + j);
    }
  }
  Extension->line_records = line_records;
  Extension->unit_records = unit_records;
  return STATUS_SUCCESS;
}

// ---- serial number ---------------------------------------------------------------------------

// Clocks one byte into the EPCS device, most significant bit first. PASSIVE_LEVEL.
VOID flash_send_byte(PDEVICE_EXTENSION Extension, UCHAR Byte) {
  for (int bit = 7; bit >= 0; bit--) {
    ULONG x = EPCS_SELECT | (((Byte >> bit) & 1) ? EPCS_ASDI : 0);
    local_write(Extension, LOCAL_REG0, x);
    local_write(Extension, LOCAL_REG0, x | EPCS_DCLK);
    local_write(Extension, LOCAL_REG0, x);
  }
}

// Clocks one byte out of the EPCS device; the first bit read is the least significant.
static UCHAR flash_receive_byte(PDEVICE_EXTENSION Extension) {
  UCHAR byte = 0;
  for (int bit = 0; bit < 8; bit++) {
    if (local_read(Extension, LOCAL_REG0) & EPCS_DATA_OUT) {
      byte |= (UCHAR)(1 << bit);
    }
    local_write(Extension, LOCAL_REG0, EPCS_SELECT | EPCS_DCLK);
    local_write(Extension, LOCAL_REG0, EPCS_SELECT);
  }
  return byte;
}

// Reads the serial number, the first two bytes of the fw_info_block in the configuration
// flash. The EPCS pins share local register 0 with the unit-select byte of DSP transactions,
// and on a second start the board's names still exist from the first: the pins are clocked
// under dsp_mutex, so that no transaction's unit select can fall into the clocked sequence.
// PASSIVE_LEVEL; waits for dsp_mutex (a running transaction ends within its bounded waits).
static VOID read_serial_number(PDEVICE_EXTENSION Extension) {
  KeWaitForSingleObject(&Extension->dsp_mutex, Executive, KernelMode, FALSE, NULL);
  local_write(Extension, LOCAL_REG0, EPCS_SELECT);
  flash_send_byte(Extension, EPCS_READ_BYTES);
  flash_send_byte(Extension, (UCHAR)(FW_INFO_ADDRESS >> 16));
  flash_send_byte(Extension, (UCHAR)(FW_INFO_ADDRESS >> 8));
  flash_send_byte(Extension, (UCHAR)FW_INFO_ADDRESS);
  UCHAR low = flash_receive_byte(Extension);
  UCHAR high = flash_receive_byte(Extension);
  local_write(Extension, LOCAL_REG0, 0);
  KeReleaseMutex(&Extension->dsp_mutex, FALSE);
  Extension->serial_number = (USHORT)(low | (high << 8));
  if (Extension->has_second_dsp) {
    Extension->secondary_serial_number =
        (USHORT)(Extension->serial_number * SECONDARY_SERIAL_FACTOR);
  }
}

// ---- bring-up and teardown -------------------------------------------------------------------

// Makes a started board usable. PASSIVE_LEVEL, in the start request's thread; sleeps during
// the reset (see reset_board) and waits for the DSP queries (9 s per silent step).
NTSTATUS bring_up_board(PDEVICE_EXTENSION Extension) {
  if (Extension->windows[WINDOW_BRIDGE].mapped == NULL ||
      Extension->windows[WINDOW_LOCAL].mapped == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;  // the board's local window is needed as well
  }
  Extension->board_kind = bridge_read16(Extension, MBOX1_KIND);
  ULONG v = bridge_read(Extension, MBOX6);
  if (!(v > 0 && v <= RUNNING_READY_MAX)) {
    reset_board(Extension);
  }
  Extension->has_second_dsp = Extension->board_kind == BOARD_KIND_K718_K806 ||
                              Extension->board_kind == BOARD_KIND_K718_K742;

  DSP_COMMAND query = make_dsp_header(OP_BOARD_QUERY, DSP_CLASS_BOARD, 0);
  UCHAR answer[BOARD_QUERY_ANSWER];
  dsp_read(Extension, 0, TRUE, query, answer, sizeof(answer));
  if (Extension->has_second_dsp) {
    dsp_read(Extension, 1, TRUE, query, answer, sizeof(answer));
  }

  NTSTATUS status = set_up_dma(Extension);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // Everything an open or a control code reads is made before the names are published.
  set_board_units(Extension);
  status = create_records(Extension);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  read_serial_number(Extension);
  Extension->feature_word_a = FEATURE_WORD_A;
  Extension->feature_word_b = (~bridge_read(Extension, MBOX1)) & MBOX1_UP_MASK;
  Extension->max_voltage = DEFAULT_MAX_VOLTAGE;
  Extension->secondary_max_voltage = DEFAULT_MAX_VOLTAGE;
  return give_names(Extension);
}

// Releases what bring-up allocated. A capture still running (the board went away with its
// channels open) is ended first and channel 0 is aborted, so that neither the thread nor the
// DMA engine touches freed memory. PASSIVE_LEVEL; may wait for the capture thread and the
// bounded DMA abort.
VOID tear_down_board(PDEVICE_EXTENSION Extension) {
  if (Extension->capture_thread != NULL) {
    end_capture_thread(Extension);
  }
  // Always, whatever the driver believes of the channel: a stop that found the board reading
  // all ones may have left it running, and its buffers are freed below.
  abort_capture_for_teardown(Extension);
  Extension->capture_thread_running = FALSE;
  Extension->board_closing = TRUE;
  if (Extension->interrupt != NULL) {
    KeSynchronizeExecution(Extension->interrupt, disable_board_interrupt, Extension);
  }
  KeFlushQueuedDpcs();

  free_records(Extension);
  if (Extension->capture_ring != NULL) {
    free_ring_buffer(Extension->capture_ring);
    Extension->capture_ring = NULL;
  }
  if (Extension->dma_ring.virtual_address != NULL) {
    free_dma_buffer(Extension, &Extension->dma_ring);
  }
  if (Extension->dma_chain.virtual_address != NULL) {
    free_dma_buffer(Extension, &Extension->dma_chain);
  }
  if (Extension->dma_adapter != NULL) {
    Extension->dma_adapter->DmaOperations->PutDmaAdapter(Extension->dma_adapter);
    Extension->dma_adapter = NULL;
  }
}
