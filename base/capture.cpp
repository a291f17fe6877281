// DMA capture into dma_ring, and the read path that takes the captured stream from the line
// rings (capture thread running) or raw from capture_ring.
#include "k718.h"
#include "k718_ioctl.h"

// Slices of the bounded wait of stop_capture: a stop never waits longer than this for the
// interrupt that ends the DMA.
#define STOP_WAIT_SLICE (-100000LL)  // 10 ms in 100 ns units
#define STOP_WAIT_ROUNDS 100

// Every change of capture_mode is made in this file. Opens and closes (channels.cpp), power
// handling (power.cpp) and the raw capture code (below) hold channel_mutex around them; the
// DPC only reads the mode.

// Starts DMA channel 0 on the descriptor chain built at bring-up, for the capture of Mode
// (CAPTURE_FOR_THREAD or CAPTURE_RAW). Refused while another capture holds the channel: its
// mode is never overwritten, so that the stop that belongs to it still finds it. On failure
// the mode stays idle. PASSIVE_LEVEL; waits only to finish an earlier abort (see stop_capture).
NTSTATUS start_capture(PDEVICE_EXTENSION Extension, UCHAR Mode) {
  if (Extension->capture_mode != CAPTURE_IDLE) {
    return STATUS_UNSUCCESSFUL;
  }
  if (Extension->dma_running) {
    stop_capture(Extension);  // an abort never seen done: finish it before a new start
    if (Extension->dma_running) {
      return STATUS_UNSUCCESSFUL;
    }
  }
  Extension->dma_ring_offset = 0;
  if (Extension->windows[WINDOW_BRIDGE].mapped == NULL ||
      Extension->dma_chain.virtual_address == NULL || Extension->capture_ring == NULL) {
    return STATUS_UNSUCCESSFUL;  // bring-up did not get as far as the DMA buffers
  }
  ULONG csr = bridge_read(Extension, DMACSR);
  if (csr == REGISTER_ALL_ONES || (csr & DMACSR0_DONE) == 0) {
    return STATUS_UNSUCCESSFUL;
  }
  // Set before the channel runs: its first block interrupt must find the mode.
  Extension->capture_mode = Mode;

  ULONG mode = bridge_read(Extension, DMAMODE0);
  mode &= ~DMAMODE_CLEAR_COUNT;
  mode |= DMAMODE_INT_TO_PCI | DMAMODE_DONE_INT_ENABLE | DMAMODE_SCATTER_GATHER;
  bridge_write(Extension, DMAMODE0, mode);

  ULONG chain = (Extension->dma_chain.logical_address.LowPart + (DMA_DESCRIPTOR_BYTES - 1)) &
                ~(ULONG)(DMA_DESCRIPTOR_BYTES - 1);
  bridge_write(Extension, DMADAC0, 0);
  bridge_write(Extension, DMADPR0, chain | DMADPR_PCI_SPACE);

  csr = bridge_read(Extension, DMACSR);
  bridge_write(Extension, DMACSR, csr | DMACSR0_ENABLE);
  bridge_write(Extension, DMACSR, csr | DMACSR0_ENABLE | DMACSR0_START);
  Extension->dma_running = TRUE;
  return STATUS_SUCCESS;
}

// Aborts DMA channel 0 and waits, bounded, until it is seen done: by the interrupt that ends it
// (the DPC sets capture_stopped_event in mode CAPTURE_STOPPING) or by its done bit. A board that
// reads all ones proves nothing about its DMA (a transient fault, a board whose decoding is off):
// the abort is issued as soon as the board answers within the wait. With Always, the abort is
// issued even to a channel that reads done. TRUE when the channel was seen done.
// PASSIVE_LEVEL, with the windows mapped; blocks on capture_stopped_event for at most about one
// second.
static BOOLEAN abort_channel(PDEVICE_EXTENSION Extension, BOOLEAN Always) {
  KeClearEvent(&Extension->capture_stopped_event);
  Extension->capture_mode = CAPTURE_STOPPING;
  BOOLEAN issued = FALSE;
  LARGE_INTEGER slice;
  slice.QuadPart = STOP_WAIT_SLICE;
  for (int round = 0; round < STOP_WAIT_ROUNDS; round++) {
    ULONG csr = bridge_read(Extension, DMACSR);
    if (csr != REGISTER_ALL_ONES) {
      if ((csr & DMACSR0_DONE) != 0 && (issued || !Always)) {
        return TRUE;
      }
      if (!issued) {
        bridge_write(Extension, DMACSR, csr | DMACSR0_ABORT);
        issued = TRUE;
        continue;  // an idle channel reads done at once
      }
    }
    KeWaitForSingleObject(&Extension->capture_stopped_event, Executive, KernelMode, FALSE, &slice);
  }
  return FALSE;
}

// Stops the capture: aborts DMA channel 0 (abort_channel), then empties capture_ring and leaves
// capture_mode idle. Returns at once when no DMA runs. The DMA stays marked running until its
// abort was seen done: when the board could not be reached, or its windows are released, the
// abort is completed later (the DPC's finish_pending_abort once the board answers, the next
// start, or the teardown) before anything reuses or frees the buffers.
// PASSIVE_LEVEL; blocks for at most about one second.
VOID stop_capture(PDEVICE_EXTENSION Extension) {
  if (Extension->dma_running && Extension->windows[WINDOW_BRIDGE].mapped != NULL) {
    if (abort_channel(Extension, FALSE)) {
      Extension->dma_running = FALSE;
    }
  }
  if (Extension->capture_ring != NULL) {
    ring_clear(Extension->capture_ring);
  }
  Extension->capture_mode = CAPTURE_IDLE;
}

VOID abort_capture_for_teardown(PDEVICE_EXTENSION Extension) {
  if (Extension->windows[WINDOW_BRIDGE].mapped != NULL) {
    abort_channel(Extension, TRUE);
  }
  if (Extension->capture_ring != NULL) {
    ring_clear(Extension->capture_ring);
  }
  Extension->capture_mode = CAPTURE_IDLE;
  // Whatever was seen: the buffers go next, and a board that is not reachable now (its windows
  // released at a surprise removal) has left the bus with its DMA.
  Extension->dma_running = FALSE;
}

VOID finish_pending_abort(PDEVICE_EXTENSION Extension) {
  ULONG csr = bridge_read(Extension, DMACSR);
  if (csr == REGISTER_ALL_ONES) {
    return;
  }
  if ((csr & DMACSR0_DONE) != 0) {
    Extension->dma_running = FALSE;
    return;
  }
  bridge_write(Extension, DMACSR, csr | DMACSR0_ABORT);
}

// Power-down: a running capture is stopped and its mode kept for the power-up.
// PASSIVE_LEVEL, channel_mutex held; waits as stop_capture.
VOID pause_capture(PDEVICE_EXTENSION Extension) {
  UCHAR mode = Extension->capture_mode;
  if (mode == CAPTURE_FOR_THREAD || mode == CAPTURE_RAW) {
    Extension->saved_capture_mode = mode;
  }
  if (mode != CAPTURE_IDLE || Extension->dma_running) {
    stop_capture(Extension);
  }
}

// Power-up: the capture that power-down paused starts again, unless nobody wants it any more
// (a capture for the thread needs a configuration channel still open: the last one may have
// closed while the board slept). A failed start leaves the capture idle.
// PASSIVE_LEVEL, channel_mutex held; blocks on nothing.
VOID resume_capture(PDEVICE_EXTENSION Extension) {
  UCHAR mode = Extension->saved_capture_mode;
  Extension->saved_capture_mode = CAPTURE_IDLE;
  if (mode == CAPTURE_IDLE || (mode == CAPTURE_FOR_THREAD && !Extension->capture_thread_running)) {
    return;
  }
  start_capture(Extension, mode);
}

// A paused capture of this mode is no longer wanted: nothing is resumed for it.
// PASSIVE_LEVEL, channel_mutex held.
VOID forget_paused_capture(PDEVICE_EXTENSION Extension, UCHAR Mode) {
  if (Extension->saved_capture_mode == Mode) {
    Extension->saved_capture_mode = CAPTURE_IDLE;
  }
}

// IOCTL_MZRW_START_INPUT_DMA: K718_CAPTURE_START starts a raw capture, K718_CAPTURE_STOP stops
// whatever capture runs. Any handle with a record may send it, so it takes channel_mutex as
// opens, closes and power handling do, and sees the power state under it: a power-down that
// has begun finds no capture started behind its back. PASSIVE_LEVEL; waits for channel_mutex
// and, for a stop, for the bounded DMA stop.
NTSTATUS raw_capture_command(PDEVICE_EXTENSION Extension, ULONG Command) {
  NTSTATUS status = STATUS_SUCCESS;
  KeWaitForSingleObject(&Extension->channel_mutex, Executive, KernelMode, FALSE, NULL);
  if (Command == K718_CAPTURE_STOP) {
    // With no DMA running there is no abort interrupt to wait for.
    if (Extension->capture_mode != CAPTURE_IDLE || Extension->dma_running) {
      stop_capture(Extension);
    }
  } else if (Extension->device_power_state != PowerDeviceD0 ||
             !NT_SUCCESS(start_capture(Extension, CAPTURE_RAW))) {
    status = STATUS_UNSUCCESSFUL;
  }
  KeReleaseMutex(&Extension->channel_mutex, FALSE);
  return status;
}

// Interleaved read of the eight lines of a unit: only whole groups of one 16-bit sample per
// line, as many as the emptiest ring holds. Returns the bytes placed.
static ULONG read_interleaved(PDEVICE_EXTENSION Extension, PLINE_RECORD First, PUCHAR Buffer,
                              ULONG Length) {
  ULONG groups = Length / (2 * LINES_PER_UNIT);
  for (int k = 0; k < LINES_PER_UNIT; k++) {
    ULONG samples = ring_fill(First[k].ring) / 2;
    if (samples < groups) {
      groups = samples;
    }
  }
  ULONG taken = 0;
  for (int k = 0; k < LINES_PER_UNIT; k++) {
    for (ULONG j = 0; j < groups; j++) {
      taken += ring_get(First[k].ring, Buffer + 2 * LINES_PER_UNIT * j + 2 * k, 2);
    }
  }
  return taken;
}

// IRP_MJ_READ: never waits for data; returns what is there. PASSIVE_LEVEL; spins on the
// rings' locks.
NTSTATUS dispatch_read(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PDEVICE_EXTENSION extension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  ULONG length = stack->Parameters.Read.Length;
  PUCHAR buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG taken = 0;

  if (extension->device_power_state != PowerDeviceD0 || stack->FileObject == NULL || length == 0 ||
      buffer == NULL) {
    status = STATUS_UNSUCCESSFUL;
  } else if (extension->capture_thread_running) {
    PLINE_RECORD line = (PLINE_RECORD)stack->FileObject->FsContext;
    if (line == NULL || line->kind != RECORD_KIND_LINE) {
      status = STATUS_UNSUCCESSFUL;
    } else if (extension->synch_mode) {
      if (line->line != 0 && line->line != LINES_PER_UNIT) {
        status = STATUS_UNSUCCESSFUL;
      } else {
        taken = read_interleaved(extension, line, buffer, length);
      }
    } else {
      taken = ring_get(line->ring, buffer, length);
    }
  } else if (extension->capture_ring != NULL) {
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    taken = ring_get_at_dpc(extension->capture_ring, buffer, length);
    KeLowerIrql(irql);
  }

  Irp->IoStatus.Status = status;
  Irp->IoStatus.Information = NT_SUCCESS(status) ? taken : 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return status;
}

// IRP_MJ_WRITE: the output channels carry no function; the data is accepted and dropped.
// PASSIVE_LEVEL.
NTSTATUS dispatch_write(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  Irp->IoStatus.Status = STATUS_SUCCESS;
  Irp->IoStatus.Information = stack->Parameters.Write.Length;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}
