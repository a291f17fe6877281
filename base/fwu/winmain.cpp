// winmain.cpp: start-up of the updater. Finds the boards, decides whether the program runs in
// service mode and runs the main window; the program's only thread until a worker starts.
#include "shell.h"

#include <stdlib.h>
#include <string.h>

HINSTANCE program_instance;

// The service code is read from the environment each time, so that nothing but the variable
// decides it. An empty variable counts as unset: an empty code would put every plain start of
// the program into service mode.
UCHAR select_service_mode(const char* command_line) {
  char* code = NULL;
  DWORD needed = GetEnvironmentVariableA(SERVICE_CODE_VARIABLE, NULL, 0);
  if (needed > 1) {
    code = (char*)malloc(needed);
    if (code == NULL) {
      return 0;  // no room to read the code: the safe answer is normal mode
    }
    DWORD length = GetEnvironmentVariableA(SERVICE_CODE_VARIABLE, code, needed);
    if (length == 0 || length >= needed) {
      free(code);
      code = NULL;
    }
  }
  UCHAR selected = strcmp(command_line, code != NULL ? code : DEFAULT_SERVICE_CODE) == 0;
  free(code);
  return selected;
}

// Always 0: the program reports its failures in message boxes, not in its exit code. The device
// handles close when the process ends.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous_instance, LPSTR command_line,
                   int show_state) {
  if (!open_dev()) {
    MessageBoxA(NULL, "QEB K718 not found.", "Error", MB_OK | MB_ICONERROR);
    return 0;
  }
  service_mode = select_service_mode(command_line != NULL ? command_line : "");
  program_instance = instance;

  // The dialogs' controls (tree view, progress bar) are registered by the library's loading;
  // the date classes are what the structure names.
  static_assert(sizeof(INITCOMMONCONTROLSEX) == 8, "the structure is 8 bytes");
  INITCOMMONCONTROLSEX controls;
  controls.dwSize = sizeof(controls);
  controls.dwICC = ICC_DATE_CLASSES;
  if (!InitCommonControlsEx(&controls)) {
    MessageBoxA(NULL, "InitCommonControlsEx failed.", "Error", MB_OK | MB_ICONERROR);
    return 0;
  }

  if (DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_MAIN), NULL, main_dialog_proc, 0) == -1) {
    MessageBoxA(NULL, "Unable to create dialog!", "DialogBox failure", MB_OK | MB_ICONERROR);
  }
  return 0;
}
