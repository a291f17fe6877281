// DMA capture into dma_ring, and the read path that takes the captured stream from the line
// rings (capture thread running) or raw from capture_ring.
#include "k718.h"

// Slices of the bounded wait of stop_capture: a stop never waits longer than this for the
// interrupt that ends the DMA.
#define STOP_WAIT_SLICE (-100000LL)  // 10 ms in 100 ns units
#define STOP_WAIT_ROUNDS 100

// Starts DMA channel 0 on the descriptor chain built at bring-up. The caller has set
// capture_mode. PASSIVE_LEVEL or DISPATCH_LEVEL; blocks on nothing.
NTSTATUS start_capture(PDEVICE_EXTENSION Extension) {
  Extension->dma_ring_offset = 0;
  if (Extension->windows[WINDOW_BRIDGE].mapped == NULL ||
      Extension->dma_chain.virtual_address == NULL || Extension->capture_ring == NULL) {
    return STATUS_UNSUCCESSFUL;  // bring-up did not get as far as the DMA buffers
  }
  ULONG csr = bridge_read(Extension, DMACSR);
  if (csr == REGISTER_ALL_ONES || (csr & DMACSR0_DONE) == 0) {
    return STATUS_UNSUCCESSFUL;
  }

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

// Aborts DMA channel 0 and waits for the interrupt that ends it, then empties capture_ring
// and leaves capture_mode idle. Returns at once when no DMA runs. The wait is bounded: it
// also ends when the channel reports itself done or the board reads all ones (gone).
// PASSIVE_LEVEL; blocks on capture_stopped_event for at most about one second.
VOID stop_capture(PDEVICE_EXTENSION Extension) {
  if (Extension->dma_running && Extension->windows[WINDOW_BRIDGE].mapped != NULL) {
    KeClearEvent(&Extension->capture_stopped_event);
    ULONG csr = bridge_read(Extension, DMACSR);
    Extension->capture_mode = CAPTURE_STOPPING;
    if (csr != REGISTER_ALL_ONES) {
      bridge_write(Extension, DMACSR, csr | DMACSR0_ABORT);
      LARGE_INTEGER slice;
      slice.QuadPart = STOP_WAIT_SLICE;
      for (int round = 0; round < STOP_WAIT_ROUNDS; round++) {
        if (KeWaitForSingleObject(&Extension->capture_stopped_event, Executive, KernelMode, FALSE,
                                  &slice) == STATUS_SUCCESS) {
          break;
        }
        csr = bridge_read(Extension, DMACSR);
        if (csr == REGISTER_ALL_ONES || (csr & DMACSR0_DONE) != 0) {
          break;  // gone, or aborted without an interrupt reaching us
        }
      }
    }
  }
  if (Extension->capture_ring != NULL) {
    ring_clear(Extension->capture_ring);
  }
  Extension->capture_mode = CAPTURE_IDLE;
  Extension->dma_running = FALSE;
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
