// The operator: what a person at the simulated machine's screen does.
//
// Tests, the viewer and scripted runs drive applications only through this interface. Each
// action checks what a person could check by looking (the window is there, visible, of the
// right kind, and input can reach it: it is enabled and no modal window holds it), then hands
// the input to the window's thread, waking it if it waits for input. The application sees the
// action when that thread next takes a message; a harness run lets it happen.
//
// Operator calls run on the engine's OS thread: between runs, in a function given to
// Engine::post (the viewer's way in from its own thread), or on a simulated thread.
//
// This header never includes <windows.h>.
#pragma once

#include <cstdint>
#include <string>

#include "sim/window_manager.h"

namespace sim::win32 {

enum class OperatorStatus {
  Done,           // the input was handed to the window's thread
  NoSuchWindow,   // no live window has that handle
  NotReachable,   // disabled, hidden, or held by a modal window
  WrongKind,      // the window does not take this action (a click on a tree's item of an edit)
  NoSuchItem,     // a tree item or a message box button that is not there, or hidden
  NoSuchControl,  // the window has no close box, no system menu
  Refused,        // the dialog would not accept it (a file that must exist does not)
};

const char* to_string(OperatorStatus status);

struct OperatorResult {
  OperatorStatus status = OperatorStatus::Done;
  std::string detail;
  explicit operator bool() const { return status == OperatorStatus::Done; }
};

enum class Key { Enter, Escape, AltF4 };

class Operator {
 public:
  explicit Operator(Desktop& desktop);

  Snapshot snapshot() const;

  // Clicks a button (or puts the caret into an edit field).
  OperatorResult click(std::uintptr_t window);
  OperatorResult click(std::uintptr_t dialog, int control_id);
  // Clicks a tree item's label, which selects it; or the item's expand button.
  OperatorResult select(std::uintptr_t tree, std::uintptr_t item);
  OperatorResult toggle(std::uintptr_t tree, std::uintptr_t item);
  // Clicks into an edit field and types; with `replace`, everything in it is selected first,
  // so the typing replaces it.
  OperatorResult type(std::uintptr_t edit, const std::string& text, bool replace = true);
  OperatorResult type(std::uintptr_t dialog, int control_id, const std::string& text,
                      bool replace = true);
  // A key pressed while the top-level window has the keyboard.
  OperatorResult press(std::uintptr_t top_level, Key key);
  // The caption's close box; Close in the system menu; a double-click on the caption's icon.
  OperatorResult close_box(std::uintptr_t top_level);
  OperatorResult system_menu_close(std::uintptr_t top_level);
  OperatorResult double_click_icon(std::uintptr_t top_level);
  // Clicks one of a message box's buttons (IDOK ...).
  OperatorResult answer(std::uintptr_t message_box, int button);
  // A file dialog: a path typed into its name field and confirmed (relative to the folder the
  // dialog shows), or Cancel. With `confirm_overwrite` the person agrees to replace an existing
  // file when the dialog asks (OFN_OVERWRITEPROMPT).
  OperatorResult choose_file(std::uintptr_t dialog, const std::string& path,
                             bool confirm_overwrite = false);
  OperatorResult cancel_file(std::uintptr_t dialog);

 private:
  Desktop& desktop_;
};

}  // namespace sim::win32
