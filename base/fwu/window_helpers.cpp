// window_helpers.cpp: what both of the updater's windows do to place themselves and to write
// into an edit field. Window thread.
#include "shell.h"

// The work area is the screen less the task bars. Halves are truncated toward zero, so a window
// wider than the work area sits as far left of it as it juts out on the right.
void centre_window(HWND window) {
  RECT work;
  RECT frame;
  if (!SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0) || !GetWindowRect(window, &frame)) {
    return;
  }
  int width = frame.right - frame.left;
  int height = frame.bottom - frame.top;
  int left = work.left + (work.right - work.left - width) / 2;
  int top = work.top + (work.bottom - work.top - height) / 2;
  SetWindowPos(window, HWND_TOP, left, top, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
}

// Through the selection rather than WM_SETTEXT, so that the user can undo the change.
void set_field_text(HWND window, int control_id, const char* text) {
  SendDlgItemMessageA(window, control_id, EM_SETSEL, 0, 512);
  SendDlgItemMessageA(window, control_id, EM_REPLACESEL, TRUE, (LPARAM)text);
}
