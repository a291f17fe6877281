// A program image for the launcher's tests: it says what command line it was given and runs
// the updater's main window template with the test application's procedure.
#include <windows.h>

#include <string>

#include "test_dialogs.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR command_line, int) {
  const std::string line = std::string("command line: [") + command_line + "]\n";
  OutputDebugStringA(line.c_str());
  guitest::run_main_window(instance);
  OutputDebugStringA("main window closed\n");
  return 0;
}
