// Interrupt service and deferred processing of the board's PCI 9056 bridge.
//
// The ISR only collects the causes, masks the bridge's PCI interrupt and queues the DPC;
// the DPC serves each cause and unmasks again, so at most one DPC is outstanding.
#include "k718.h"

// Claims the board's interrupt: builds the cause set, masks the bridge's PCI interrupt
// and queues the DPC. Device IRQL, under the interrupt lock; blocks on nothing.
BOOLEAN interrupt_service(PKINTERRUPT Interrupt, PVOID ServiceContext) {
  PDEVICE_EXTENSION extension = (PDEVICE_EXTENSION)ServiceContext;
  ULONG v = bridge_read(extension, INTCSR);
  if (v == REGISTER_ALL_ONES || (v & INTCSR_PCI_INT_ENABLE) == 0) {
    return FALSE;
  }

  ULONG causes = 0;
  if ((v & INTCSR_LOCAL_INPUT_ACTIVE) && (v & INTCSR_LOCAL_INPUT_ENABLE)) {
    causes |= CAUSE_LOCAL_INPUT;
  }
  if ((v & INTCSR_PCI_ABORT_ACTIVE) && (v & INTCSR_PCI_ABORT_ENABLE)) {
    causes |= CAUSE_PCI_ABORT;
  }
  if ((v & INTCSR_DOORBELL_ACTIVE) && (v & INTCSR_DOORBELL_ENABLE)) {
    causes |= CAUSE_DOORBELL;
  }
  if ((bridge_read(extension, OPQIS) & OPQIS_INTERRUPT) &&
      (bridge_read(extension, OPQIM) & OPQIM_MASKED) == 0) {
    causes |= CAUSE_POST_QUEUE;
  }
  if ((v & INTCSR_DMA0_ACTIVE) && (v & INTCSR_DMA0_ENABLE) &&
      (bridge_read(extension, DMAMODE0) & DMAMODE_INT_TO_PCI)) {
    causes |= CAUSE_DMA0_DONE;
  }
  if ((v & INTCSR_DMA1_ACTIVE) && (v & INTCSR_DMA1_ENABLE) &&
      (bridge_read(extension, DMAMODE1) & DMAMODE_INT_TO_PCI)) {
    causes |= CAUSE_DMA1_DONE;
  }
  if (causes == 0) {
    return FALSE;
  }

  bridge_write(extension, INTCSR, v & ~INTCSR_PCI_INT_ENABLE);
  KeInsertQueueDpc(&extension->dpc, (PVOID)(ULONG_PTR)causes, NULL);
  return TRUE;
}

// Runs a routine under the interrupt lock, or directly when no interrupt is connected.
static VOID synchronize(PDEVICE_EXTENSION Extension, PKSYNCHRONIZE_ROUTINE Routine, PVOID Context) {
  if (Extension->interrupt != NULL) {
    KeSynchronizeExecution(Extension->interrupt, Routine, Context);
  } else {
    Routine(Context);
  }
}

// Clears the PCI status bits after a PCI abort by writing the command and status word back,
// through the bus interface: configuration requests are not allowed at DISPATCH_LEVEL. FALSE
// when that could not be done (no interface, or a transfer the bus refused).
// DISPATCH_LEVEL; blocks on nothing.
static BOOLEAN clear_pci_abort(PDEVICE_EXTENSION Extension) {
  ULONG command_status = 0;
  if (!bus_read_config(Extension, PCI_COMMAND_STATUS_OFFSET, &command_status,
                       sizeof(command_status))) {
    return FALSE;
  }
  return bus_write_config(Extension, PCI_COMMAND_STATUS_OFFSET, &command_status,
                          sizeof(command_status));
}

// Moves a finished 16 KiB block of dma_ring into capture_ring, or completes a requested
// stop. DISPATCH_LEVEL; spins on capture_ring's lock.
static VOID serve_dma_block(PDEVICE_EXTENSION Extension) {
  UCHAR mode = Extension->capture_mode;
  if (Extension->board_closing) {
    return;
  }
  if (mode == CAPTURE_FOR_THREAD || mode == CAPTURE_RAW) {
    if (Extension->capture_ring != NULL && Extension->dma_ring.virtual_address != NULL) {
      ring_put_at_dpc(Extension->capture_ring,
                      (PUCHAR)Extension->dma_ring.virtual_address + Extension->dma_ring_offset,
                      DMA_BLOCK_SIZE);
      Extension->dma_ring_offset += DMA_BLOCK_SIZE;
      if (Extension->dma_ring_offset >= DMA_RING_SIZE) {
        Extension->dma_ring_offset = 0;
      }
      KeSetEvent(&Extension->block_arrived_event, IO_NO_INCREMENT, FALSE);
    }
  } else if (mode == CAPTURE_STOPPING) {
    KeSetEvent(&Extension->capture_stopped_event, IO_NO_INCREMENT, FALSE);
  } else if (Extension->dma_running) {
    finish_pending_abort(Extension);  // a stop could not reach the board; it answers now
  }
}

// Serves the causes the ISR collected, in a fixed order (the doorbell answer is handed over
// before any block is copied), then unmasks the bridge's PCI interrupt.
// DISPATCH_LEVEL; spins on the interrupt lock and on capture_ring's lock.
VOID deferred_service(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                      PVOID SystemArgument2) {
  PDEVICE_EXTENSION extension = (PDEVICE_EXTENSION)DeferredContext;
  ULONG causes = (ULONG)(ULONG_PTR)SystemArgument1;
  if (extension->windows[WINDOW_BRIDGE].mapped == NULL) {
    return;
  }

  if (causes & CAUSE_LOCAL_INPUT) {
    BRIDGE_REGISTER_CHANGE change;
    change.extension = extension;
    change.offset = INTCSR;
    change.set_mask = 0;
    change.clear_mask = INTCSR_LOCAL_INPUT_ENABLE;
    synchronize(extension, modify_bridge_register, &change);
  }
  if (causes & CAUSE_DOORBELL) {
    ULONG answer = bridge_read(extension, L2PDBELL);
    extension->doorbell_value = answer;
    bridge_write(extension, L2PDBELL, answer);
    KeSetEvent(&extension->doorbell_event, IO_NO_INCREMENT, FALSE);
  }
  if ((causes & CAUSE_PCI_ABORT) && !clear_pci_abort(extension)) {
    // The abort stays pending and would interrupt again at once, for ever: stop listening to
    // it, as for the other sources that nothing here can clear.
    BRIDGE_REGISTER_CHANGE change;
    change.extension = extension;
    change.offset = INTCSR;
    change.set_mask = 0;
    change.clear_mask = INTCSR_PCI_ABORT_ENABLE;
    synchronize(extension, modify_bridge_register, &change);
  }
  if (causes & CAUSE_DMA0_DONE) {
    ULONG csr = bridge_read(extension, DMACSR);
    bridge_write(extension, DMACSR, csr | DMACSR0_CLEAR_INT);
    (void)bridge_read(extension, DMAMODE0);
    serve_dma_block(extension);
  }
  if (causes & CAUSE_DMA1_DONE) {
    ULONG csr = bridge_read(extension, DMACSR);
    bridge_write(extension, DMACSR, csr | DMACSR1_CLEAR_INT);
    (void)bridge_read(extension, DMAMODE1);
  }
  if (causes & CAUSE_POST_QUEUE) {
    bridge_write(extension, OPQIM, OPQIM_MASKED);
  }
  // Unmasking needs a connected interrupt: its lock is what orders it against the masking of a
  // teardown, and enable_board_interrupt checks board_closing again under that lock.
  if (!extension->board_closing && extension->interrupt != NULL) {
    KeSynchronizeExecution(extension->interrupt, enable_board_interrupt, extension);
  }
}

// Masks the bridge's PCI interrupt. Under the interrupt lock (KeSynchronizeExecution).
BOOLEAN disable_board_interrupt(PVOID SynchronizeContext) {
  PDEVICE_EXTENSION extension = (PDEVICE_EXTENSION)SynchronizeContext;
  ULONG v = bridge_read(extension, INTCSR);
  if (v != REGISTER_ALL_ONES) {
    bridge_write(extension, INTCSR, v & ~INTCSR_PCI_INT_ENABLE);
  }
  return TRUE;
}

// Unmasks the bridge's PCI interrupt, unless the board is being taken down (board_closing is
// set before the teardown masks under this same lock, so an unmask can never follow that
// mask). Under the interrupt lock (KeSynchronizeExecution).
BOOLEAN enable_board_interrupt(PVOID SynchronizeContext) {
  PDEVICE_EXTENSION extension = (PDEVICE_EXTENSION)SynchronizeContext;
  if (extension->board_closing) {
    return FALSE;
  }
  ULONG v = bridge_read(extension, INTCSR);
  if (v != REGISTER_ALL_ONES) {
    bridge_write(extension, INTCSR, v | INTCSR_PCI_INT_ENABLE);
  }
  return TRUE;
}

// register = (register | set_mask) & ~clear_mask. Under the interrupt lock.
BOOLEAN modify_bridge_register(PVOID SynchronizeContext) {
  PBRIDGE_REGISTER_CHANGE change = (PBRIDGE_REGISTER_CHANGE)SynchronizeContext;
  ULONG v = bridge_read(change->extension, change->offset);
  if (v != REGISTER_ALL_ONES) {
    bridge_write(change->extension, change->offset, (v | change->set_mask) & ~change->clear_mask);
  }
  return TRUE;
}
