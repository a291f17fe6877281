// Scripted runs of the updater: operator actions from a file, one a line.
//
//   select k718_N | select k718_N/CHILD   selects a tree item by its text (opening its parent)
//   click ID                              clicks a control of the front window
//   type ID TEXT                          types TEXT into a field, replacing what it holds
//   key enter | key esc | key alt-f4      presses a key in the front window
//   file PATH | file cancel               answers the next file dialog (a Windows path)
//   answer [BUTTON]                       answers the next message box (its default button,
//                                         or ok, cancel, yes, no, abort, retry, ignore)
//   wait                                  waits until the updater waits for input again
//   snapshot                              prints every window of the updater
//   # ...                                 a comment; blank lines are skipped
//
// ID is a number or a control's name (IDC_DSP_WRITE, IDOK ...). Every action first waits
// until the updater waits for input, so that it acts on what a person would see; `snapshot`
// prints the windows as they are, so a `wait` before it shows the result of the last action.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "fwu_launch/launch.h"
#include "sim/window_manager.h"

namespace fwu_launch {

struct Step {
  int line = 0;
  std::string verb;
  std::string argument;  // the rest of the line, blanks at both ends removed
};

// One line of the updater's debug output as the launcher prints it: "debug: ", the text with
// its CR LF removed and code page 1251 as UTF-8, and a newline.
std::string debug_line(const std::string& ansi);

// Reads a script; false with "line N: ..." in *why for a line that is not an action.
bool parse_script(std::istream& in, std::vector<Step>* steps, std::string* why);

// The updater's windows as text: each window with its title, each control with its id, text
// and state, the tree's items, the bar, message boxes and file dialogs.
std::string describe(const sim::win32::Snapshot& snapshot, const void* process);

class ScriptRunner {
 public:
  ScriptRunner(Updater& updater, std::ostream& out);

  // Runs the steps; false at the first that cannot be done, with "line N: ... : why".
  bool run(const std::vector<Step>& steps, std::string* why);
  // Runs until the updater waits for input (or has ended), printing its debug output as it
  // comes; false with the engine's report when the machine fails.
  bool settle(std::string* why);
  // The updater's windows now.
  sim::win32::Snapshot snapshot() const;
  bool updater_ended() const;

 private:
  bool step(const Step& s, std::string* why);
  void flush_debug();

  Updater& updater_;
  std::ostream& out_;
  std::size_t debug_seen_ = 0;
};

}  // namespace fwu_launch
