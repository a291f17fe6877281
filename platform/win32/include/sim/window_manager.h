// The window system of the desktop: windows, their threads' message queues, timers, dialogs,
// message boxes and the common file dialogs, as user32, comctl32 and comdlg32 present them.
//
// The desktop owns one WindowManager. Applications reach it only through the Win32 calls;
// tests, scripts and the viewer read it through snapshots and act on it through the operator
// (sim/operator.h). What a harness may set here is what a machine's owner sets on a real one:
// the screen and its work area, and the faults a test injects.
//
// This header never includes <windows.h>.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/resources.h"

namespace sim::win32 {

class Desktop;

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

// ---- snapshots -------------------------------------------------------------------------------

struct TreeItemView {
  std::uintptr_t handle = 0;
  std::uintptr_t parent = 0;  // 0 for a root item
  int depth = 0;              // 0 for a root item
  std::string text;
  std::intptr_t param = 0;
  bool expanded = false;
  bool selected = false;
  bool visible = false;  // every ancestor is expanded, so a person can click it
  bool has_children = false;
  bool operator==(const TreeItemView&) const = default;
};

struct MessageBoxView {
  std::uint32_t type = 0;  // the MB_ flags given
  std::uint32_t icon = 0;  // type & MB_ICONMASK
  std::string message;
  std::vector<int> buttons;  // identifiers (IDOK ...) in the order shown
  int default_button = 0;
  bool operator==(const MessageBoxView&) const = default;
};

struct FileDialogView {
  bool save = false;
  std::string title;                                         // as shown
  std::vector<std::pair<std::string, std::string>> filters;  // (label, pattern)
  int filter_index = 0;  // 1-based, as nFilterIndex; 0 when the application gave none
  std::uint32_t flags = 0;
  std::string file_name;          // what the name field shows when the dialog opens
  std::string folder;             // the folder the dialog opened in (a full Windows path)
  std::uint32_t buffer_size = 0;  // nMaxFile
  bool operator==(const FileDialogView&) const = default;
};

struct WindowView {
  std::uintptr_t handle = 0;
  std::uintptr_t parent = 0;  // for a control
  std::uintptr_t owner = 0;   // for a top-level window
  const void* process = nullptr;
  std::uint32_t thread = 0;  // the engine's id of the window's thread
  std::string class_name;    // "#32770" for dialogs, "Button", "Edit", "Static", ...
  int id = 0;                // a control's identifier
  std::uint32_t style = 0;
  std::uint32_t ex_style = 0;
  std::string text;
  bool enabled = true;    // the window's own state (IsWindowEnabled)
  bool reachable = true;  // enabled, and so is every ancestor: input can reach it
  bool visible = true;
  bool focused = false;
  // Where the template put it, in dialog units: relative to the dialog's client area for a
  // control; for a dialog its x and y as given and the size of its client area.
  bool has_units = false;
  Rect units;
  Rect pixels;  // window rectangle on the screen
  Rect client;  // client area on the screen
  // Dialogs.
  std::string font;
  int point_size = 0;
  BaseUnits base_units;
  std::uintptr_t big_icon = 0;
  std::uintptr_t small_icon = 0;
  bool modal = false;  // a modal loop is running for it
  // Edit fields.
  std::uint32_t limit = 0;
  std::uint32_t selection_start = 0;
  std::uint32_t selection_end = 0;
  // Tree views: every item, depth first in display order.
  std::vector<TreeItemView> items;
  std::uintptr_t selected_item = 0;
  // Progress bars.
  int low = 0;
  int high = 0;
  int step = 0;
  int position = 0;
  std::optional<MessageBoxView> message_box;
  std::optional<FileDialogView> file_dialog;
  std::vector<WindowView> children;  // controls, in creation (tab) order

  const WindowView* child(int control_id) const;
  const TreeItemView* item(const std::string& text) const;  // first with that text
  // Equal views look the same to a person (the viewer redraws only on a change).
  bool operator==(const WindowView&) const = default;
};

struct Snapshot {
  std::vector<WindowView> windows;  // top-level windows in creation order

  const WindowView* find(std::uintptr_t handle) const;  // at any depth
  // The top-level windows of a process (all processes when null) whose text is `title`.
  const WindowView* top(const std::string& title, const void* process = nullptr) const;
  // The front window of a process: the last created visible top-level window that input can
  // reach (the modal window in front of the others). Null when there is none.
  const WindowView* front(const void* process = nullptr) const;
  bool operator==(const Snapshot&) const = default;
};

// ---- faults ------------------------------------------------------------------------------------

// Dialogs that cannot be created: DialogBoxParamA answers -1 (ERROR_NOT_ENOUGH_MEMORY) for
// these templates. The other injected faults of user mode are sites of Desktop::faults().
struct UserFaults {
  std::vector<ResourceId> failing_dialogs;
  const void* process = nullptr;  // of this process only; null: of every process
};

class WindowManager {
 public:
  explicit WindowManager(Desktop& desktop);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  Desktop& desktop() { return desktop_; }

  // The screen and the part of it that task bars leave (SPI_GETWORKAREA). Setting the screen
  // resets the work area to the screen less a 30-pixel task bar at the bottom.
  Rect screen() const;
  void set_screen(Rect screen);
  Rect work_area() const;
  void set_work_area(Rect area);

  UserFaults& faults();

  // Every window as a person would describe it. On the engine's OS thread only (between runs,
  // or in a function given to Engine::post).
  Snapshot snapshot() const;

  // The image of an icon handle that LoadIconA gave (for the viewer); null for another value.
  const IconImage* icon(std::uintptr_t handle) const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  Desktop& desktop_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::win32
