// The DSP command channel: transactions of one header and a number of data bytes, moved one
// 32-bit word at a time through mailbox 7, each word handed over with the doorbell to the
// board and answered with the doorbell to the host (taken by the DPC).
#include "k718.h"

// Packs up to four bytes into *Word, the first byte lowest; a short group is shifted into
// the high-order end. Returns the bytes taken. Any IRQL.
ULONG pack_word(const UCHAR* Bytes, ULONG Count, PULONG Word) {
  ULONG n = Count < 4 ? Count : 4;
  ULONG word = 0;
  for (ULONG k = 0; k < n; k++) {
    word |= (ULONG)Bytes[k] << (8 * k);
  }
  if (n > 0 && n < 4) {
    word <<= 8 * (4 - n);
  }
  *Word = word;
  return n;
}

// Swaps the two 16-bit halves of each complete 32-bit word of the buffer. Any IRQL.
static VOID exchange_halves(PUCHAR Buffer, ULONG Length) {
  for (ULONG k = 0; k + 4 <= Length; k += 4) {
    UCHAR b0 = Buffer[k];
    UCHAR b1 = Buffer[k + 1];
    Buffer[k] = Buffer[k + 2];
    Buffer[k + 1] = Buffer[k + 3];
    Buffer[k + 2] = b0;
    Buffer[k + 3] = b1;
  }
}

static ULONG header_word(DSP_COMMAND Header) {
  return (ULONG)Header.opcode | ((ULONG)Header.cmd_class << 8) | ((ULONG)Header.parameter << 16) |
         ((ULONG)Header.spare << 24);
}

// Rings the doorbell to the board with a step code, after clearing any stale answer.
static VOID ring_step(PDEVICE_EXTENSION Extension, ULONG Step) {
  KeClearEvent(&Extension->doorbell_event);
  bridge_write(Extension, P2LDBELL, Step);
}

// Waits at most 9 s for the board's answer. PASSIVE_LEVEL; blocks on doorbell_event.
static BOOLEAN wait_answer(PDEVICE_EXTENSION Extension, PULONG Answer) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = DSP_STEP_TIMEOUT;
  NTSTATUS status =
      KeWaitForSingleObject(&Extension->doorbell_event, Executive, KernelMode, FALSE, &timeout);
  if (status != STATUS_SUCCESS) {
    return FALSE;
  }
  *Answer = Extension->doorbell_value;
  return TRUE;
}

// One step of a transaction: hand a step code over and check the answer code.
static BOOLEAN step_expect(PDEVICE_EXTENSION Extension, ULONG Step, ULONG Expected) {
  ULONG answer = 0;
  ring_step(Extension, Step);
  return wait_answer(Extension, &answer) && answer == Expected;
}

// Takes dsp_mutex and selects the unit. FALSE (mutex not held) when the board has no
// mapped windows or no longer answers: no transaction could end other than by time-outs.
// PASSIVE_LEVEL; blocks on dsp_mutex.
static BOOLEAN begin_transaction(PDEVICE_EXTENSION Extension, UCHAR Unit) {
  if (Extension->windows[WINDOW_BRIDGE].mapped == NULL ||
      Extension->windows[WINDOW_LOCAL].mapped == NULL) {
    return FALSE;
  }
  KeWaitForSingleObject(&Extension->dsp_mutex, Executive, KernelMode, FALSE, NULL);
  if (bridge_read(Extension, INTCSR) == REGISTER_ALL_ONES) {
    KeReleaseMutex(&Extension->dsp_mutex, FALSE);
    return FALSE;
  }
  local_write8(Extension, LOCAL_REG0, Unit);
  return TRUE;
}

// Sends a header and Length bytes to the DSP of Unit. With Exchange the halves of each word
// of Source are swapped in place first. PASSIVE_LEVEL; blocks on dsp_mutex and up to 9 s
// per word on the doorbell.
NTSTATUS dsp_write(PDEVICE_EXTENSION Extension, UCHAR Unit, BOOLEAN Exchange, DSP_COMMAND Header,
                   PUCHAR Source, ULONG Length) {
  if (!begin_transaction(Extension, Unit)) {
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (Exchange) {
    exchange_halves(Source, Length);
  }

  bridge_write(Extension, MBOX7, header_word(Header));
  if (step_expect(Extension, STEP_WRITE_HEADER, ANSWER_ACCEPTED)) {
    ULONG remaining = Length;
    PUCHAR next = Source;
    BOOLEAN ok = TRUE;
    ULONG word;
    while (remaining > 4) {
      ULONG taken = pack_word(next, remaining, &word);
      bridge_write(Extension, MBOX7, word);
      if (!step_expect(Extension, STEP_WRITE_MORE, ANSWER_ACCEPTED)) {
        ok = FALSE;
        break;
      }
      next += taken;
      remaining -= taken;
    }
    if (ok) {
      pack_word(next, remaining, &word);
      bridge_write(Extension, MBOX7, word);
      if (step_expect(Extension, STEP_WRITE_LAST, ANSWER_ACCEPTED)) {
        status = STATUS_SUCCESS;
      }
    }
  }

  KeReleaseMutex(&Extension->dsp_mutex, FALSE);
  return status;
}

// Reads up to Length bytes that the DSP of Unit answers to a header. The destination may
// be filled partly on failure; an early end of the DSP's data succeeds. PASSIVE_LEVEL;
// blocks on dsp_mutex and up to 9 s per word on the doorbell.
NTSTATUS dsp_read(PDEVICE_EXTENSION Extension, UCHAR Unit, BOOLEAN Exchange, DSP_COMMAND Header,
                  PUCHAR Destination, ULONG Length) {
  if (!begin_transaction(Extension, Unit)) {
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  ULONG answer = 0;

  bridge_write(Extension, MBOX7, header_word(Header));
  if (!step_expect(Extension, STEP_READ_HEADER, ANSWER_ACCEPTED)) {
    goto done;
  }
  if (!step_expect(Extension, STEP_READ_START, ANSWER_DATA_READY)) {
    goto done;
  }
  (void)bridge_read(Extension, MBOX7);
  ring_step(Extension, STEP_READ_NEXT);
  if (!wait_answer(Extension, &answer)) {
    goto done;
  }
  if (Length == 0) {
    goto done;
  }

  {
    PUCHAR next = Destination;
    ULONG remaining = Length;
    for (;;) {
      ULONG word = bridge_read(Extension, MBOX7);
      ULONG take = remaining < 4 ? remaining : 4;
      if (take < 4) {
        word >>= 8 * (4 - take);
      }
      for (ULONG k = 0; k < take; k++) {
        next[k] = (UCHAR)(word >> (8 * k));
      }
      if (answer == ANSWER_LAST) {
        status = STATUS_SUCCESS;
        break;
      }
      if (answer != ANSWER_MORE) {
        break;
      }
      ring_step(Extension, STEP_READ_NEXT);
      if (!wait_answer(Extension, &answer)) {
        break;
      }
      next += take;
      remaining -= take;
      if (remaining == 0) {
        break;  // the DSP announced more than was asked for
      }
    }
  }
  if (status == STATUS_SUCCESS && Exchange) {
    exchange_halves(Destination, Length);
  }

done:
  KeReleaseMutex(&Extension->dsp_mutex, FALSE);
  return status;
}
