// Inside the window system: windows, message queues, timers and the modal loop.
//
// One WindowManager::Impl per desktop. Every window belongs to the simulated thread that made
// it; each such thread has a queue (sent, posted and input messages, and its timers). A thread
// that waits in a message loop with nothing to do blocks in the engine until a message
// arrives or its next timer is due.
#pragma once

#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "sim/desktop.h"
#include "sim/operator.h"
#include "sim/resources.h"
#include "sim/window_manager.h"

namespace sim::win32 {

// The classes the window system implements. The common controls are registered when the
// process starts, as comctl32 registers them when it loads.
enum class WindowClass { Dialog, Button, Edit, Static, TreeView, ProgressBar };

// Messages the operator's input becomes, for the window system's own classes only (never seen
// by an application's procedure).
constexpr UINT kInputTreeClick = 0x7F01;   // wParam: the item clicked
constexpr UINT kInputTreeToggle = 0x7F02;  // wParam: the item whose button was clicked
constexpr UINT kInputSelectAll = 0x7F03;   // an edit field: select everything
constexpr UINT kInputFileChosen = 0x7F04;  // a file dialog: the operator's answer is set
constexpr UINT kInputAnswer = 0x7F05;      // a message box: wParam is the button chosen

struct ThreadQueue;
struct Window;

struct TreeNode {
  std::uintptr_t handle = 0;
  TreeNode* parent = nullptr;
  std::vector<TreeNode*> children;
  std::string text;
  LPARAM param = 0;
  UINT state = 0;         // TVIS_ bits
  int children_flag = 0;  // cChildren as given (I_CHILDRENCALLBACK, 0, 1), -2 when not given
};

struct TreeState {
  std::vector<std::unique_ptr<TreeNode>> nodes;  // every live item
  std::vector<TreeNode*> roots;
  TreeNode* selected = nullptr;
};

struct ProgressState {
  int low = 0;
  int high = 100;
  int position = 0;
  int step = 10;
};

struct EditState {
  std::uint32_t limit = 32767;
  std::uint32_t selection_start = 0;
  std::uint32_t selection_end = 0;  // the caret
  // One level of undo, as EM_REPLACESEL with wParam TRUE and typing leave it.
  bool can_undo = false;
  std::string undo_text;
};

// What makes a top-level window a dialog of the dialog manager.
enum class DialogKind { Application, MessageBox, FileDialog };

struct FileDialogState {
  bool save = false;
  OPENFILENAMEA* request = nullptr;  // the application's structure
  FileDialogView view;
  // The operator's answer, delivered with kInputFileChosen.
  bool answered = false;  // an answer is on its way to the dialog's thread
  bool cancelled = false;
  std::string chosen;  // the full path chosen
  DWORD error = 0;     // CommDlgExtendedError for the outcome
};

// The dialog procedure of the dialogs the system makes itself (message boxes, file dialogs):
// nonzero when it handled the message.
using SystemDialogProcedure = LRESULT (*)(WindowManager::Impl&, Window*, UINT, WPARAM, LPARAM);

struct DialogState {
  DialogKind kind = DialogKind::Application;
  DLGPROC proc = nullptr;                       // an application's dialog
  SystemDialogProcedure system_proc = nullptr;  // a dialog of the system
  bool ended = false;
  INT_PTR result = 0;
  bool modal = false;
  BaseUnits base;
  std::string font;
  int point_size = 0;
  HICON icons[3] = {};                    // ICON_SMALL, ICON_BIG, ICON_SMALL2
  Window* focus = nullptr;                // the control focused the last time the dialog was active
  MessageBoxView box;                     // DialogKind::MessageBox
  std::unique_ptr<FileDialogState> file;  // DialogKind::FileDialog
};

struct Timer {
  HWND hwnd = nullptr;
  UINT_PTR id = 0;
  Nanos elapse = 0;
  Nanos due = 0;  // the earliest time of the next expiry; it happens on the first tick then
  bool ready = false;
  TIMERPROC proc = nullptr;
};

struct Window {
  std::uintptr_t handle = 0;
  WindowClass cls = WindowClass::Static;
  std::string class_name;
  int id = 0;
  DWORD style = 0;
  DWORD ex_style = 0;
  std::string text;
  // The window rectangle: relative to the parent's client area for a control, on the screen
  // for a top-level window.
  Rect rect;
  bool has_units = false;
  Rect units;
  Window* parent = nullptr;
  Window* owner = nullptr;
  std::vector<Window*> children;
  ThreadQueue* queue = nullptr;
  const void* process = nullptr;
  bool destroyed = false;
  bool pressed = false;  // a button between the operator's press and release
  UINT check = BST_UNCHECKED;

  std::unique_ptr<DialogState> dialog;
  EditState edit;
  TreeState tree;
  ProgressState bar;

  HWND hwnd() const { return reinterpret_cast<HWND>(handle); }
  bool visible() const { return (style & WS_VISIBLE) != 0; }
  bool enabled() const { return (style & WS_DISABLED) == 0; }
};

struct Message {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  bool input = false;  // the operator's input: dropped when it cannot reach the window
};

// A message sent from another thread, waiting for the receiver to take it.
struct SentMessage {
  Message m;
  LRESULT result = 0;
  bool done = false;
  Thread* sender = nullptr;
};

struct ThreadQueue {
  Thread* thread = nullptr;
  std::uint32_t thread_id = 0;
  const void* process = nullptr;
  std::deque<Message> posted;
  std::deque<Message> input;
  std::deque<SentMessage*> sent;
  std::vector<Timer> timers;  // in the order they were set
  UINT_PTR next_thread_timer = 0x7FF0;
  bool waiting = false;  // blocked, and woken by what arrives in the queue
  Window* focus = nullptr;
  std::vector<Window*> modal_stack;  // dialogs whose modal loop runs, innermost last
  DWORD common_dialog_error = 0;
};

struct IconRecord {
  std::uintptr_t handle = 0;
  const void* instance = nullptr;
  std::uint16_t group = 0;
  std::string group_name;
  IconImage image;
};

struct WindowManager::Impl {
  explicit Impl(WindowManager& owner);

  WindowManager& owner;
  Engine& engine;
  Rect screen{0, 0, 1024, 768};
  Rect work_area{0, 0, 1024, 738};
  UserFaults faults;
  std::map<std::uintptr_t, std::unique_ptr<Window>> windows;     // ordered by handle
  std::vector<Window*> top_levels;                               // creation order
  std::map<std::uint32_t, std::unique_ptr<ThreadQueue>> queues;  // by engine thread id
  std::uintptr_t next_window = 0x00010010;
  std::uintptr_t next_tree_item = 0x00C00010;
  std::vector<IconRecord> icons;
  std::uintptr_t next_icon = 0x00050010;

  // ---- threads and windows -----------------------------------------------------------------
  // The queue of the running simulated thread, made on first use; null outside a thread.
  ThreadQueue* current_queue();
  Window* find(HWND hwnd);  // a live window, else null
  Window* find(std::uintptr_t handle) { return find(reinterpret_cast<HWND>(handle)); }
  Window* top_level_of(Window* w);
  bool reachable(const Window* w) const;  // it and every ancestor are enabled
  Window* create_window(ThreadQueue& queue, WindowClass cls, std::string class_name, Window* parent,
                        Window* owner, DWORD style, DWORD ex_style, int id, std::string text,
                        Rect rect);
  void destroy_window(Window* w);
  Rect screen_rect(const Window* w) const;
  Rect client_rect_on_screen(const Window* w) const;
  static Rect nonclient(DWORD style, DWORD ex_style);

  // ---- messages ----------------------------------------------------------------------------
  // The window procedure of the window's class, on the window's own thread.
  LRESULT call_procedure(Window* w, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT send(Window* w, UINT msg, WPARAM wp, LPARAM lp);
  bool post(Window* w, UINT msg, WPARAM wp, LPARAM lp);
  void post_input(Window* w, UINT msg, WPARAM wp, LPARAM lp);
  void wake(ThreadQueue& q);
  void serve_sent(ThreadQueue& q);
  // Waits for the next message of the thread (sent messages are served while waiting).
  Message next_message(ThreadQueue& q, const std::function<bool()>& stop);
  void dispatch(const Message& m);
  // What DefWindowProc does for the window system's own classes and for dialogs.
  LRESULT default_procedure(Window* w, UINT msg, WPARAM wp, LPARAM lp);

  // ---- focus -------------------------------------------------------------------------------
  void set_focus(Window* w);  // null removes the focus of the current thread

  // ---- timers ------------------------------------------------------------------------------
  UINT_PTR set_timer(ThreadQueue& q, HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc);
  bool kill_timer(ThreadQueue& q, HWND hwnd, UINT_PTR id);
  Nanos expiry(const Timer& t) const;

  // ---- dialogs (dialog_manager.cpp) --------------------------------------------------------
  INT_PTR run_modal(Window* dialog, Window* owner);
  LRESULT dialog_procedure(Window* w, UINT msg, WPARAM wp, LPARAM lp);
  bool dialog_key(Window* dialog, const Message& m);  // the dialog manager's keyboard handling
  void end_dialog(Window* dialog, INT_PTR result);
  Window* dialog_of(Window* w);  // the dialog window that holds w (w itself for a dialog)

  // ---- controls (controls.cpp, common_controls.cpp) ----------------------------------------
  LRESULT button_procedure(Window* w, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT edit_procedure(Window* w, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT static_procedure(Window* w, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT tree_procedure(Window* w, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT progress_procedure(Window* w, UINT msg, WPARAM wp, LPARAM lp);
  void notify_command(Window* control, WORD code);  // WM_COMMAND to the parent
  LRESULT notify(Window* control, NMHDR* header);   // WM_NOTIFY to the parent

  // ---- icons --------------------------------------------------------------------------------
  HICON load_icon(const void* instance, const ResourceId& name);
};

// The window manager of the running desktop; null when there is no desktop.
WindowManager::Impl* window_system();

// The resources of an image through its instance handle; null when it has none or they are
// malformed.
const std::vector<Resource>* image_resources(const void* instance);

// A resource name as the ANSI calls take it: an ordinal made with MAKEINTRESOURCE, "#123", or
// a name.
ResourceId resource_name(LPCSTR name);

// The operator's answer to a file dialog (common_dialogs.cpp): the path typed, checked as the
// dialog's flags ask.
OperatorResult file_dialog_choose(WindowManager::Impl& I, Window* w, const std::string& path,
                                  bool confirm_overwrite);

// Last error of the running thread.
void set_last_error(DWORD error);

}  // namespace sim::win32
