// worker_end.cpp: the one way a worker ends.
//
// The order is fixed: the window reads update_failed while it serves the finished request, and
// it joins the worker right after; the file is closed only once the window has been told, so a
// window that shows "Update failed." never races a file still being written. Worker thread.
#include "workers.h"

DWORD finish_worker(BOOL failed, FILE* file) {
  if (failed) {
    set_update_failed();
  }
  post_progress_request(PROGRESS_FINISHED);
  if (file != NULL) {
    fclose(file);
  }
  return 0;
}
