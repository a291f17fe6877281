// Byte FIFOs with running counts: the capture ring, the line rings and the store of free
// device numbers. A put never overwrites: it takes what fits and drops the rest.
#include "k718.h"

// Allocates a ring of size bytes (a power of two); null when memory is short.
// IRQL <= DISPATCH_LEVEL; blocks on nothing. The data area is not cleared.
PRING_BUFFER create_ring_buffer(ULONG size) {
  PRING_BUFFER ring =
      (PRING_BUFFER)ExAllocatePoolWithTag(NonPagedPool, sizeof(RING_BUFFER), K718_POOL_TAG);
  if (ring == NULL) {
    return NULL;
  }
  PUCHAR data = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, size, K718_POOL_TAG);
  if (data == NULL) {
    ExFreePoolWithTag(ring, K718_POOL_TAG);
    return NULL;
  }
  ring->in = 0;
  ring->out = 0;
  KeInitializeSpinLock(&ring->lock);
  ring->data = data;
  ring->size = size;
  return ring;
}

// Frees the data area and the record. IRQL <= DISPATCH_LEVEL.
VOID free_ring_buffer(PRING_BUFFER ring) {
  if (ring == NULL) {
    return;
  }
  if (ring->data != NULL) {
    ExFreePoolWithTag(ring->data, K718_POOL_TAG);
  }
  ExFreePoolWithTag(ring, K718_POOL_TAG);
}

// The copy of a put, with the ring's lock held.
static ULONG ring_put_locked(PRING_BUFFER ring, const UCHAR* source, ULONG length) {
  ULONG free_space = ring->size - (ring->in - ring->out);
  ULONG n = length < free_space ? length : free_space;
  ULONG p = ring->in & (ring->size - 1);
  ULONG first = n < ring->size - p ? n : ring->size - p;
  if (first != 0) {
    RtlCopyMemory(ring->data + p, source, first);
  }
  if (n > first) {
    RtlCopyMemory(ring->data, source + first, n - first);
  }
  ring->in += n;
  return n;
}

// The copy of a get, with the ring's lock held.
static ULONG ring_get_locked(PRING_BUFFER ring, PUCHAR destination, ULONG length) {
  ULONG fill = ring->in - ring->out;
  ULONG n = length < fill ? length : fill;
  ULONG p = ring->out & (ring->size - 1);
  ULONG first = n < ring->size - p ? n : ring->size - p;
  if (first != 0) {
    RtlCopyMemory(destination, ring->data + p, first);
  }
  if (n > first) {
    RtlCopyMemory(destination + first, ring->data, n - first);
  }
  ring->out += n;
  if (ring->out == ring->in) {
    ring->in = 0;
    ring->out = 0;
  }
  return n;
}

// Puts up to length bytes; returns the bytes taken. IRQL <= DISPATCH_LEVEL; spins on the
// ring's lock.
ULONG ring_put(PRING_BUFFER ring, const UCHAR* source, ULONG length) {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&ring->lock);
  ULONG n = ring_put_locked(ring, source, length);
  KeReleaseSpinLock(&ring->lock, irql);
  return n;
}

// As ring_put, for callers already at DISPATCH_LEVEL (the DPC).
ULONG ring_put_at_dpc(PRING_BUFFER ring, const UCHAR* source, ULONG length) {
  KeAcquireSpinLockAtDpcLevel(&ring->lock);
  ULONG n = ring_put_locked(ring, source, length);
  KeReleaseSpinLockFromDpcLevel(&ring->lock);
  return n;
}

// Takes up to length bytes; returns the bytes taken. IRQL <= DISPATCH_LEVEL; spins on the
// ring's lock.
ULONG ring_get(PRING_BUFFER ring, PUCHAR destination, ULONG length) {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&ring->lock);
  ULONG n = ring_get_locked(ring, destination, length);
  KeReleaseSpinLock(&ring->lock, irql);
  return n;
}

// As ring_get, for callers already at DISPATCH_LEVEL.
ULONG ring_get_at_dpc(PRING_BUFFER ring, PUCHAR destination, ULONG length) {
  KeAcquireSpinLockAtDpcLevel(&ring->lock);
  ULONG n = ring_get_locked(ring, destination, length);
  KeReleaseSpinLockFromDpcLevel(&ring->lock);
  return n;
}

// Bytes held, read under the lock. IRQL <= DISPATCH_LEVEL.
ULONG ring_fill(PRING_BUFFER ring) {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&ring->lock);
  ULONG fill = ring->in - ring->out;
  KeReleaseSpinLock(&ring->lock, irql);
  return fill;
}

// Drops everything the ring holds. IRQL <= DISPATCH_LEVEL.
VOID ring_clear(PRING_BUFFER ring) {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&ring->lock);
  ring->in = 0;
  ring->out = 0;
  KeReleaseSpinLock(&ring->lock, irql);
}
