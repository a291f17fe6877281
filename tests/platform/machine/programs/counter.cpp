// A tiny program image: counts its starts in a global, so that a test sees whether each run
// began from zeroed globals, and reports what WinMain was given.
#include <windows.h>

#include <cstdio>
#include <cstring>

// Zero at the start of every process that runs the image.
static int g_starts;

// Exported for the test, which reads it through the instance handle.
extern "C" {
int g_marker = 0x718;
}

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nShowCmd) {
  ++g_starts;
  char line[160];
  std::snprintf(line, sizeof line, "starts=%d cmd=[%s] show=%d prev=%s own=%s", g_starts, lpCmdLine,
                nShowCmd, hPrevInstance ? "set" : "null",
                GetModuleHandleA(nullptr) == hInstance ? "yes" : "no");
  OutputDebugStringA(line);
  // "stay": keep running a while, so that a second process runs the image at the same time.
  if (std::strstr(lpCmdLine, "stay")) Sleep(1000);
  // "leave": end with handles still open; the process's end closes them.
  if (std::strstr(lpCmdLine, "leave")) {
    CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CreateFileA("\\\\.\\PROBE0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  return 40 + g_starts;
}
