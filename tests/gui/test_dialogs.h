// The updater's two window templates run by a small application of the test's own, so that the
// viewer can be checked against the templates alone. Free of <windows.h>, which the Qt side of
// the tests does not include.
#pragma once

#include <string>
#include <vector>

namespace guitest {

// What the application saw: "command 127", "selected K742", "answer 7", "syscommand close",
// "progress done".
extern std::vector<std::string> g_log;

// Body of a simulated thread: the main window template as a modal dialog with the icon set and
// a board tree (k718_0 with a child K742, then k718_1). "Write file" of the DSP asks a yes/no
// question, "Write file" of the FPGA runs the progress window (a 10 ms timer steps the bar to
// its end), and only SC_CLOSE ends the dialog.
// `instance` is the image whose resources the dialogs come from: null for the test executable.
void run_main_window(void* instance = nullptr);

// Body of a simulated thread: the progress window template alone, its bar at 40 of 100, with
// no timer: it never ends by itself.
void run_progress_window();

}  // namespace guitest
