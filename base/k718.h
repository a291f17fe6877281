// k718: per-board record, the records handles are bound to, the hardware constants the
// driver uses, and the prototypes of every routine of the driver.
//
// Plain records and procedural code only: this header is shared by every source file of
// the driver and builds unchanged for the stand-in kernel and for Windows.
#pragma once

#include <wdm.h>

#include "dsp_commands.h"
#include "hardware.h"

// ---------------------------------------------------------------------------------------------
// Pool

// Every allocation of the driver carries this tag: the bytes 'k','7','1','8' in memory order.
#define K718_POOL_TAG ((ULONG)'k' | ((ULONG)'7' << 8) | ((ULONG)'1' << 16) | ((ULONG)'8' << 24))

// ---------------------------------------------------------------------------------------------
// DSP command channel

// Time-out of each doorbell round trip of the DSP command channel: 9 s in 100 ns units.
#define DSP_STEP_TIMEOUT (-90000000LL)

// ---------------------------------------------------------------------------------------------
// Units and lines

#define LINES_PER_UNIT 8
#define MAX_UNITS 2
#define LINE_STARTED 1
#define LINE_STOPPED 2
#define RECORD_KIND_UNIT 0
#define RECORD_KIND_LINE 1
#define STATE_WORDS 6
#define DIGIT_STRING_SIZE 32
#define STATE_BLOCK_SIZE 44
#define DEVICE_NAME_CHARS 256
#define FREE_NUMBERS_SIZE 256

// ---------------------------------------------------------------------------------------------
// Records

// Byte FIFO with running counts; size is a power of two.
typedef struct _RING_BUFFER {
  PUCHAR data;
  ULONG size;
  ULONG in;
  ULONG out;
  KSPIN_LOCK lock;
} RING_BUFFER, *PRING_BUFFER;

typedef struct _MEMORY_WINDOW {
  PVOID mapped;
  PHYSICAL_ADDRESS physical_start;
  ULONGLONG length;
  BOOLEAN is_port;
  BOOLEAN prefetchable;
} MEMORY_WINDOW, *PMEMORY_WINDOW;

typedef struct _DMA_BUFFER {
  PVOID virtual_address;
  PHYSICAL_ADDRESS logical_address;
  ULONG length;
} DMA_BUFFER, *PDMA_BUFFER;

#pragma pack(push, 1)

// Bound to a configuration channel. Begins with the same three bytes as LINE_RECORD.
typedef struct _UNIT_RECORD {
  UCHAR kind;  // RECORD_KIND_UNIT
  UCHAR unit;
  BOOLEAN open;
} UNIT_RECORD, *PUNIT_RECORD;

// Bound to a line input channel.
typedef struct _LINE_RECORD {
  UCHAR kind;  // RECORD_KIND_LINE
  UCHAR unit;
  BOOLEAN open;
  PRING_BUFFER ring;
  USHORT state;  // LINE_STARTED or LINE_STOPPED
  ULONG byte_counter;
  UCHAR state_block[STATE_BLOCK_SIZE];  // six 16-bit state words, then the digit string
  USHORT level;
  LONG line;
} LINE_RECORD, *PLINE_RECORD;

#pragma pack(pop)

// One entry of the driver-wide calibration table (line within a unit).
typedef struct _CALIBRATION_ENTRY {
  SHORT level_low;
  SHORT level_high;
} CALIBRATION_ENTRY;

// Context of modify_bridge_register.
typedef struct _BRIDGE_REGISTER_CHANGE {
  struct _DEVICE_EXTENSION* extension;
  ULONG offset;
  ULONG set_mask;
  ULONG clear_mask;
} BRIDGE_REGISTER_CHANGE, *PBRIDGE_REGISTER_CHANGE;

// Bits of DEVICE_EXTENSION.names_held: what bring-up reached, so that removal gives back
// exactly what was taken.
#define NAME_PRIMARY_NUMBER 0x01
#define NAME_SECONDARY_NUMBER 0x02
#define NAME_PRIMARY_LINK 0x04
#define NAME_SECONDARY_LINK 0x08

// One per board, the device object's extension. The fields up to secondary_max_voltage
// keep their documented order; fields after it were added later.
typedef struct _DEVICE_EXTENSION {
  PDEVICE_OBJECT self_device;
  PDEVICE_OBJECT physical_device;
  PDEVICE_OBJECT lower_device;
  WCHAR primary_dos_name[DEVICE_NAME_CHARS];
  UNICODE_STRING primary_link;
  UNICODE_STRING primary_interface;
  UCHAR primary_number;
  DEVICE_POWER_STATE device_power_state;
  PVOID system_state_handle;
  UCHAR saved_capture_mode;
  UCHAR pci_bus;
  UCHAR pci_device;
  MEMORY_WINDOW windows[WINDOW_COUNT];
  PKINTERRUPT interrupt;
  KDPC dpc;
  KEVENT capture_stopped_event;
  PDMA_ADAPTER dma_adapter;
  DMA_BUFFER dma_ring;
  DMA_BUFFER dma_chain;
  PRING_BUFFER capture_ring;
  volatile UCHAR capture_mode;
  KEVENT doorbell_event;
  volatile ULONG doorbell_value;
  KMUTEX dsp_mutex;
  ULONG model_number;
  USHORT board_kind;
  BOOLEAN has_second_dsp;
  BOOLEAN board_was_reset;
  ULONG dma_ring_offset;
  BOOLEAN raw_open;
  BOOLEAN dma_running;
  PUNIT_RECORD unit_records;
  PLINE_RECORD line_records;
  KEVENT thread_stop_event;
  PVOID capture_thread;
  ULONG feature_word_a;
  ULONG feature_word_b;
  ULONG unit_count;
  USHORT serial_number;
  USHORT max_voltage;
  UCHAR config_open_toggle;
  volatile BOOLEAN capture_thread_running;
  volatile BOOLEAN synch_mode;
  UNICODE_STRING secondary_interface;
  UNICODE_STRING secondary_link;
  WCHAR secondary_dos_name[DEVICE_NAME_CHARS];
  UCHAR secondary_number;
  USHORT secondary_serial_number;
  USHORT secondary_max_voltage;

  // ---- added fields ----
  // Set by the DPC each time it has put a block into capture_ring; the capture thread
  // sleeps on it (and on thread_stop_event) while no full block waits.
  KEVENT block_arrived_event;
  // Serialises opens and closes of one board: they share the open flags, the toggle,
  // raw_open and the thread fields.
  KMUTEX channel_mutex;
  // NAME_* bits: the numbers taken and the links created by bring-up.
  UCHAR names_held;
  // Set while the board is being taken down: the DPC then neither copies blocks nor
  // unmasks the bridge's PCI interrupt again.
  volatile BOOLEAN board_closing;
  // Line output channels open on the board. They bind no record, yet the raw open must see
  // them: the updater's raw handle is exclusive of every channel.
  ULONG output_channels_open;
  // The bus driver's standard interface, queried at start and referenced until removal: its
  // GetBusData / SetBusData reach configuration space from the DPC, where configuration
  // requests are not allowed.
  BUS_INTERFACE_STANDARD bus_interface;
  BOOLEAN bus_interface_held;
  // Finishes a power-up at PASSIVE_LEVEL after its completion routine (which may run at
  // DISPATCH_LEVEL). One suffices: device set-power requests of a device come one at a time.
  PIO_WORKITEM power_work_item;
  // The request gate (request_gate.cpp): control requests and opens pass it while the board's
  // hardware is in place. Held from the query-stop until the start or the cancel-stop, closed
  // for good at surprise removal and removal; gate_users counts the requests inside.
  KSPIN_LOCK gate_lock;
  UCHAR gate_state;
  LONG gate_users;
  KEVENT gate_open_event;     // notification: set unless the gate is held
  KEVENT gate_drained_event;  // notification: set while no request is inside
} DEVICE_EXTENSION, *PDEVICE_EXTENSION;

// gate_state values
#define GATE_OPEN 0
#define GATE_HELD 1
#define GATE_CLOSED 2

// ---------------------------------------------------------------------------------------------
// Driver-wide state (entry.cpp)

extern BOOLEAN wdm6_available;
extern UCHAR next_number;
extern PRING_BUFFER free_numbers;
// Guards next_number and the life of free_numbers while boards start and go away.
extern KSPIN_LOCK numbering_lock;
// Numbers issued and not yet seen back in free_numbers' count (0 to 256): next_number is
// 8 bits wide and cannot tell 256 issued numbers from none.
extern ULONG numbers_issued;

// Driver-wide calibration table (control_lines.cpp), one entry per line within a unit.
extern CALIBRATION_ENTRY calibration_table[LINES_PER_UNIT];

// ---------------------------------------------------------------------------------------------
// Register access: every write is one volatile access followed by a full barrier.

inline ULONG bridge_read(PDEVICE_EXTENSION extension, ULONG offset) {
  return READ_REGISTER_ULONG((PULONG)((PUCHAR)extension->windows[WINDOW_BRIDGE].mapped + offset));
}

inline USHORT bridge_read16(PDEVICE_EXTENSION extension, ULONG offset) {
  return READ_REGISTER_USHORT((PUSHORT)((PUCHAR)extension->windows[WINDOW_BRIDGE].mapped + offset));
}

inline void bridge_write(PDEVICE_EXTENSION extension, ULONG offset, ULONG value) {
  WRITE_REGISTER_ULONG((PULONG)((PUCHAR)extension->windows[WINDOW_BRIDGE].mapped + offset), value);
  KeMemoryBarrier();
}

inline ULONG local_read(PDEVICE_EXTENSION extension, ULONG offset) {
  return READ_REGISTER_ULONG((PULONG)((PUCHAR)extension->windows[WINDOW_LOCAL].mapped + offset));
}

inline void local_write(PDEVICE_EXTENSION extension, ULONG offset, ULONG value) {
  WRITE_REGISTER_ULONG((PULONG)((PUCHAR)extension->windows[WINDOW_LOCAL].mapped + offset), value);
  KeMemoryBarrier();
}

inline void local_write8(PDEVICE_EXTENSION extension, ULONG offset, UCHAR value) {
  WRITE_REGISTER_UCHAR((PUCHAR)extension->windows[WINDOW_LOCAL].mapped + offset, value);
  KeMemoryBarrier();
}

// ---------------------------------------------------------------------------------------------
// entry.cpp

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS add_device(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
VOID driver_unload(PDRIVER_OBJECT DriverObject);

// ---------------------------------------------------------------------------------------------
// ring_buffer.cpp

PRING_BUFFER create_ring_buffer(ULONG size);
VOID free_ring_buffer(PRING_BUFFER ring);  // data area and record; null is ignored
ULONG ring_put(PRING_BUFFER ring, const UCHAR* source, ULONG length);
ULONG ring_put_at_dpc(PRING_BUFFER ring, const UCHAR* source, ULONG length);
ULONG ring_get(PRING_BUFFER ring, PUCHAR destination, ULONG length);
ULONG ring_get_at_dpc(PRING_BUFFER ring, PUCHAR destination, ULONG length);
ULONG ring_fill(PRING_BUFFER ring);
VOID ring_clear(PRING_BUFFER ring);  // empties the ring under its lock

// ---------------------------------------------------------------------------------------------
// pnp.cpp

NTSTATUS dispatch_pnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS forward_and_wait(PDEVICE_OBJECT TargetDevice, PIRP Irp);
NTSTATUS start_device(PDEVICE_OBJECT DeviceObject, PDEVICE_EXTENSION Extension, PIRP Irp);
VOID release_hardware(PDEVICE_OBJECT DeviceObject);

// ---------------------------------------------------------------------------------------------
// request_gate.cpp

VOID initialize_gate(PDEVICE_EXTENSION Extension);
// TRUE: the request may use the hardware and must call leave_gate. FALSE: the board is gone.
// Waits while the gate is held.
BOOLEAN enter_gate(PDEVICE_EXTENSION Extension);
VOID leave_gate(PDEVICE_EXTENSION Extension);
VOID hold_gate(PDEVICE_EXTENSION Extension);   // new requests wait; those inside drain
VOID open_gate(PDEVICE_EXTENSION Extension);   // held requests go on
VOID close_gate(PDEVICE_EXTENSION Extension);  // new and held requests fail; those inside drain

// ---------------------------------------------------------------------------------------------
// bringup.cpp

NTSTATUS bring_up_board(PDEVICE_EXTENSION Extension);
VOID tear_down_board(PDEVICE_EXTENSION Extension);
PVOID alloc_dma_buffer(PDEVICE_EXTENSION Extension, PDMA_BUFFER Buffer);
VOID free_dma_buffer(PDEVICE_EXTENSION Extension, PDMA_BUFFER Buffer);
VOID flash_send_byte(PDEVICE_EXTENSION Extension, UCHAR Byte);
// Takes a device number: the oldest given back, else a fresh one. FALSE when none is left.
BOOLEAN take_device_number(PUCHAR Number);
// Gives a device number back; frees the store once every number issued has come back.
VOID give_back_device_number(UCHAR Number);
// Frees free_numbers once every number issued has come back, and starts numbering afresh.
VOID free_numbers_if_all_back(VOID);

// ---------------------------------------------------------------------------------------------
// pci_config.cpp

NTSTATUS read_config(PDEVICE_OBJECT DeviceObject, ULONG Offset, PVOID Buffer, ULONG Length,
                     PIRP Irp);
NTSTATUS write_config(PDEVICE_OBJECT DeviceObject, ULONG Offset, ULONG Value, ULONG Length);
// The bus interface: queried once (PASSIVE_LEVEL), released at removal.
VOID query_bus_interface(PDEVICE_EXTENSION Extension);
VOID release_bus_interface(PDEVICE_EXTENSION Extension);
// Configuration space through the bus interface, at IRQL <= DISPATCH_LEVEL. FALSE when the
// interface is missing or fewer than Length bytes moved.
BOOLEAN bus_read_config(PDEVICE_EXTENSION Extension, ULONG Offset, PVOID Buffer, ULONG Length);
BOOLEAN bus_write_config(PDEVICE_EXTENSION Extension, ULONG Offset, PVOID Buffer, ULONG Length);

// ---------------------------------------------------------------------------------------------
// dsp_channel.cpp

NTSTATUS dsp_write(PDEVICE_EXTENSION Extension, UCHAR Unit, BOOLEAN Exchange, DSP_COMMAND Header,
                   PUCHAR Source, ULONG Length);
NTSTATUS dsp_read(PDEVICE_EXTENSION Extension, UCHAR Unit, BOOLEAN Exchange, DSP_COMMAND Header,
                  PUCHAR Destination, ULONG Length);
// Packs up to four bytes into *Word (a short group in the high-order end); returns the
// number of bytes taken.
ULONG pack_word(const UCHAR* Bytes, ULONG Count, PULONG Word);

// ---------------------------------------------------------------------------------------------
// interrupt.cpp

BOOLEAN interrupt_service(PKINTERRUPT Interrupt, PVOID ServiceContext);
VOID deferred_service(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                      PVOID SystemArgument2);
BOOLEAN disable_board_interrupt(PVOID SynchronizeContext);  // context: the extension
BOOLEAN enable_board_interrupt(PVOID SynchronizeContext);   // context: the extension
BOOLEAN modify_bridge_register(PVOID SynchronizeContext);   // context: BRIDGE_REGISTER_CHANGE

// Cause set handed from the ISR to the DPC
#define CAUSE_LOCAL_INPUT 0x01
#define CAUSE_PCI_ABORT 0x04
#define CAUSE_DOORBELL 0x08
#define CAUSE_POST_QUEUE 0x10
#define CAUSE_DMA0_DONE 0x20
#define CAUSE_DMA1_DONE 0x40

// ---------------------------------------------------------------------------------------------
// capture.cpp

// Every change of capture_mode is made by these routines (capture.cpp).
NTSTATUS start_capture(PDEVICE_EXTENSION Extension, UCHAR Mode);
VOID stop_capture(PDEVICE_EXTENSION Extension);
VOID pause_capture(PDEVICE_EXTENSION Extension);   // power-down: stop and keep the mode
VOID resume_capture(PDEVICE_EXTENSION Extension);  // power-up: start the kept mode again
VOID forget_paused_capture(PDEVICE_EXTENSION Extension, UCHAR Mode);
NTSTATUS raw_capture_command(PDEVICE_EXTENSION Extension, ULONG Command);
// Teardown: aborts channel 0 whatever the driver believes of it and waits (bounded) for it to
// be seen idle, before the buffers it writes into are freed.
VOID abort_capture_for_teardown(PDEVICE_EXTENSION Extension);
// DPC, DISPATCH_LEVEL: a channel whose abort was never seen done (the board read all ones when
// it was stopped) is aborted again now that the board answers.
VOID finish_pending_abort(PDEVICE_EXTENSION Extension);
NTSTATUS dispatch_read(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS dispatch_write(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// ---------------------------------------------------------------------------------------------
// channels.cpp

NTSTATUS dispatch_create(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS dispatch_close(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID capture_thread_main(PVOID StartContext);  // context: the extension
CHAR digit_map(UCHAR Code);
// Parses Count bytes of the capture stream at Work into the line records; returns the
// number of bytes at the end that could still begin a frame (moved to the start of Work).
ULONG parse_capture_block(PDEVICE_EXTENSION Extension, PUCHAR Work, ULONG Count);
// Ends the capture thread (every line stopped first) and waits for it.
VOID end_capture_thread(PDEVICE_EXTENSION Extension);

// ---------------------------------------------------------------------------------------------
// control.cpp (the request frame and the routes; the handlers are declared in control.h)

NTSTATUS dispatch_device_control(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// ---------------------------------------------------------------------------------------------
// control_lines.cpp (line and configuration-channel routines)

NTSTATUS get_attenuation(PDEVICE_EXTENSION Extension, PUCHAR Buffer, PLINE_RECORD Line);
NTSTATUS set_attenuation(PDEVICE_EXTENSION Extension, PUCHAR Buffer, PLINE_RECORD Line);
NTSTATUS get_io_state(PDEVICE_EXTENSION Extension, PUCHAR Buffer, PLINE_RECORD Line);
NTSTATUS set_line_state(PDEVICE_EXTENSION Extension, PUCHAR Buffer, PLINE_RECORD Line);
NTSTATUS calibrate_line(PDEVICE_EXTENSION Extension, PUCHAR Buffer, PUNIT_RECORD Unit);

// ---------------------------------------------------------------------------------------------
// power.cpp

NTSTATUS dispatch_power(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS pass_power_down(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS set_power(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS system_power_done(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS device_power_up_done(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
VOID device_power_request_done(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                               POWER_STATE PowerState, PVOID Context, PIO_STATUS_BLOCK IoStatus);
USHORT find_pm_capability(PDEVICE_EXTENSION Extension);
NTSTATUS set_pci_power_state(PDEVICE_EXTENSION Extension, DEVICE_POWER_STATE State);
