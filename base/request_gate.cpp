// The request gate: control requests and opens use the board's windows, its DSP channel and
// its DMA, so they may only run while the hardware is in place. A stop for a rebalance holds
// new requests from the query-stop until the new start (or the cancel-stop) and lets those
// already inside finish before the hardware is released; a surprise removal or a removal
// closes the gate for good. Closes never wait here: they run under channel_mutex, which the
// release of the hardware takes too.
#include "k718.h"

// Prepares an open gate. PASSIVE_LEVEL (add_device).
VOID initialize_gate(PDEVICE_EXTENSION Extension) {
  KeInitializeSpinLock(&Extension->gate_lock);
  Extension->gate_state = GATE_OPEN;
  Extension->gate_users = 0;
  KeInitializeEvent(&Extension->gate_open_event, NotificationEvent, TRUE);
  KeInitializeEvent(&Extension->gate_drained_event, NotificationEvent, TRUE);
}

// PASSIVE_LEVEL; waits on gate_open_event while the gate is held (until the start or the
// cancel-stop that ends the rebalance).
BOOLEAN enter_gate(PDEVICE_EXTENSION Extension) {
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&Extension->gate_lock, &irql);
    UCHAR state = Extension->gate_state;
    if (state == GATE_OPEN) {
      Extension->gate_users++;
      KeClearEvent(&Extension->gate_drained_event);
    }
    KeReleaseSpinLock(&Extension->gate_lock, irql);
    if (state == GATE_OPEN) {
      return TRUE;
    }
    if (state == GATE_CLOSED) {
      return FALSE;
    }
    KeWaitForSingleObject(&Extension->gate_open_event, Executive, KernelMode, FALSE, NULL);
  }
}

// IRQL <= DISPATCH_LEVEL; blocks on nothing.
VOID leave_gate(PDEVICE_EXTENSION Extension) {
  KIRQL irql;
  KeAcquireSpinLock(&Extension->gate_lock, &irql);
  Extension->gate_users--;
  if (Extension->gate_users == 0) {
    KeSetEvent(&Extension->gate_drained_event, IO_NO_INCREMENT, FALSE);
  }
  KeReleaseSpinLock(&Extension->gate_lock, irql);
}

// Moves the gate to State and waits until no request is inside.
static VOID shut_gate(PDEVICE_EXTENSION Extension, UCHAR State) {
  KIRQL irql;
  KeAcquireSpinLock(&Extension->gate_lock, &irql);
  if (Extension->gate_state != GATE_CLOSED) {
    Extension->gate_state = State;
  }
  if (Extension->gate_state == GATE_HELD) {
    KeClearEvent(&Extension->gate_open_event);
  } else {
    KeSetEvent(&Extension->gate_open_event, IO_NO_INCREMENT, FALSE);  // held ones now fail
  }
  KeReleaseSpinLock(&Extension->gate_lock, irql);
  KeWaitForSingleObject(&Extension->gate_drained_event, Executive, KernelMode, FALSE, NULL);
}

// Query-stop: PASSIVE_LEVEL; waits for the requests inside, each bounded by its own waits (a
// DSP transaction by its 9 s per word).
VOID hold_gate(PDEVICE_EXTENSION Extension) {
  shut_gate(Extension, GATE_HELD);
}

// Surprise removal, removal, a failed start: PASSIVE_LEVEL; waits as hold_gate.
VOID close_gate(PDEVICE_EXTENSION Extension) {
  shut_gate(Extension, GATE_CLOSED);
}

// Start or cancel-stop: held requests go on. IRQL <= DISPATCH_LEVEL.
VOID open_gate(PDEVICE_EXTENSION Extension) {
  KIRQL irql;
  KeAcquireSpinLock(&Extension->gate_lock, &irql);
  if (Extension->gate_state == GATE_HELD) {
    Extension->gate_state = GATE_OPEN;
    KeSetEvent(&Extension->gate_open_event, IO_NO_INCREMENT, FALSE);
  }
  KeReleaseSpinLock(&Extension->gate_lock, irql);
}
