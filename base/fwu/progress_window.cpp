// progress_window.cpp: the modal progress window (dialog template 136) that starts the one
// worker of an operation, serves its requests on a 10 ms timer and closes when it has ended.
//
// Window thread. The window has no close control, and it ignores every key and close command:
// only request 5, or a worker that cannot start, closes it.
#include "shell.h"

// The worker's thread, from the start until request 5 has joined it.
static HANDLE worker_thread;

LPVOID worker_argument(WORKER_ROUTINE worker, BOOL* takes_file) {
  if (worker == dsp_fwu_thread || worker == dsp_806_fwu_thread) {
    *takes_file = TRUE;
    return &dsp_update_job;
  }
  if (worker == serial_num_thread) {
    *takes_file = FALSE;
    return &serial_word;
  }
  *takes_file = TRUE;
  return current_file;
}

// The bar keeps its position inside a new range and starts over from the beginning when a step
// passes the maximum: a bar the previous phase filled shows empty again, a fresh one stays at 0.
// The step is left at -10, so a worker sets a range before it steps again.
void restart_progress_bar(HWND bar) {
  SendMessageA(bar, PBM_SETRANGE32, 0, 1000);
  SendMessageA(bar, PBM_SETSTEP, 10, 0);
  SendMessageA(bar, PBM_STEPIT, 0, 0);
  SendMessageA(bar, PBM_SETSTEP, (WPARAM)-10, 0);
  SendMessageA(bar, PBM_STEPIT, 0, 0);
}

// The event outlives the worker's last wait: it is closed only once the worker has ended, or
// when no worker was started.
static void close_progress_window(HWND window) {
  KillTimer(window, PROGRESS_TIMER_ID);
  if (progress_event != NULL) {
    CloseHandle(progress_event);
    progress_event = NULL;
  }
  EndDialog(window, 2);
}

// Without its event or its timer the window could not serve the worker, and request 5 would
// never close it: the worker is then not started at all, as when its thread cannot start.
static void on_init_dialog(HWND window) {
  SetWindowTextA(window, progress_title);
  InterlockedExchange(&update_failed, 0);
  centre_window(window);
  progress_event = CreateEventA(NULL, FALSE, FALSE, NULL);
  BOOL timer_set = SetTimer(window, PROGRESS_TIMER_ID, PROGRESS_TIMER_MS, NULL) != 0;

  BOOL takes_file = FALSE;
  LPVOID argument = worker_argument(pending_worker, &takes_file);
  worker_thread = NULL;
  if (progress_event != NULL && timer_set) {
    worker_thread = CreateThread(NULL, 0, pending_worker, argument, 0, NULL);
  }
  if (worker_thread == NULL) {
    // Nothing was done to the board, and the file stays the shell's.
    MessageBoxA(window, "Failed to start thread.", "DialogBox failure", MB_OK | MB_ICONERROR);
    close_progress_window(window);
    return;
  }
  if (takes_file) {
    current_file = NULL;
  }
}

// The worker waits for the event before it closes its file and ends; only then is it joined.
static void finish_operation(HWND window) {
  KillTimer(window, PROGRESS_TIMER_ID);
  WaitForSingleObject(worker_thread, INFINITE);
  CloseHandle(worker_thread);
  worker_thread = NULL;
  if (InterlockedCompareExchange(&update_failed, 0, 0) == 1) {
    MessageBoxA(window, "Update failed.", "Error", MB_OK | MB_ICONERROR);
  }
  close_progress_window(window);
}

// At most one request per tick. A code that is not a request is left alone, and the event is
// not set for it.
static void on_timer(HWND window) {
  HWND bar = GetDlgItem(window, IDC_PROGRESS_BAR);
  LONG request = InterlockedCompareExchange(&progress_request, 0, 0);
  switch (request) {
    case PROGRESS_SET_RANGE:
      SendMessageA(bar, PBM_SETRANGE32, 0, progress_range);
      SendMessageA(bar, PBM_SETSTEP, (WPARAM)progress_step, 0);
      break;
    case PROGRESS_SET_STEP:
      SendMessageA(bar, PBM_SETSTEP, (WPARAM)progress_step, 0);
      break;
    case PROGRESS_STEP:
      SendMessageA(bar, PBM_STEPIT, 0, 0);
      break;
    case PROGRESS_RESTART:
      restart_progress_bar(bar);
      break;
    case PROGRESS_FINISHED:
      InterlockedExchange(&progress_request, PROGRESS_IDLE);
      SetEvent(progress_event);
      finish_operation(window);
      return;
    default:
      return;
  }
  InterlockedExchange(&progress_request, PROGRESS_IDLE);
  SetEvent(progress_event);
}

INT_PTR CALLBACK progress_dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      on_init_dialog(window);
      return TRUE;
    case WM_TIMER:
      if (wparam == PROGRESS_TIMER_ID) {
        on_timer(window);
      }
      return TRUE;
    case WM_COMMAND:  // Enter and Esc
    case WM_CLOSE:
      return TRUE;
    case WM_SYSCOMMAND:  // Alt+F4
      return (wparam & 0xFFF0) == SC_CLOSE;
  }
  return FALSE;
}
