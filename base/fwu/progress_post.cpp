// progress_post.cpp: the worker's side of the progress channel.
//
// The worker stores a request's values before its code, and the window clears the code before
// it sets progress_event, so a worker that waited for the event never meets an unserved
// request. A window that does not serve a request within the limit holds the worker up no
// longer: the bar lags behind and the work goes on. Worker thread.
#include "workers.h"

volatile LONG progress_request;
volatile LONG progress_range;
volatile LONG progress_step;
volatile LONG update_failed;
HANDLE progress_event;

void post_progress_request(LONG code) {
  progress_request = code;
  WaitForSingleObject(progress_event, PROGRESS_WAIT_MS);
}

void post_progress_range(LONG range, LONG step) {
  progress_range = range;
  progress_step = step;
  post_progress_request(PROGRESS_SET_RANGE);
}

void post_progress_step_size(LONG step) {
  progress_step = step;
  post_progress_request(PROGRESS_SET_STEP);
}

void set_update_failed(void) {
  update_failed = 1;
}
