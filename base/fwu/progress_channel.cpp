// progress_channel.cpp: the one-slot channel through which a worker drives the progress bar and
// reports its end.
//
// The worker stores the values of a request before the code, and the window clears the code
// before it sets progress_event, so a worker that waited for the event never meets an unserved
// request. The code and update_failed are written with InterlockedExchange and read with
// InterlockedCompareExchange(..., 0, 0): full barriers, so the values stored before a code are
// seen by the thread that sees the code. Worker thread, but for the window's reads.
#include "shell.h"

volatile LONG progress_request;
volatile LONG progress_range;
volatile LONG progress_step;
volatile LONG update_failed;
HANDLE progress_event;

// A window that does not serve the request within the limit holds the worker up no longer: the
// bar lags behind and the work goes on.
DWORD post_progress_request(LONG code) {
  InterlockedExchange(&progress_request, code);
  return WaitForSingleObject(progress_event, PROGRESS_WAIT_MS);
}

DWORD post_progress_range(LONG range, LONG step) {
  progress_range = range;
  progress_step = step;
  return post_progress_request(PROGRESS_SET_RANGE);
}

DWORD post_progress_step_size(LONG step) {
  progress_step = step;
  return post_progress_request(PROGRESS_SET_STEP);
}

void set_update_failed(void) {
  InterlockedExchange(&update_failed, 1);
}
