// The operator's actions become input in the queue of the window's thread.
#include "sim/operator.h"

#include "user_impl.h"

namespace sim::win32 {

// The strings are literals, so callers need not free or copy them. The switch has no default,
// which lets a compiler warn when a new status is added without a name here.
const char* to_string(OperatorStatus status) {
  switch (status) {
    case OperatorStatus::Done:
      return "Done";
    case OperatorStatus::NoSuchWindow:
      return "NoSuchWindow";
    case OperatorStatus::NotReachable:
      return "NotReachable";
    case OperatorStatus::WrongKind:
      return "WrongKind";
    case OperatorStatus::NoSuchItem:
      return "NoSuchItem";
    case OperatorStatus::NoSuchControl:
      return "NoSuchControl";
    case OperatorStatus::Refused:
      return "Refused";
  }
  // Reached only for a value outside the cases above, such as an integer cast to the enum.
  return "?";
}

namespace {

OperatorResult result(OperatorStatus status, std::string detail = {}) {
  return {status, std::move(detail)};
}

// The window, if a person could act on it.
OperatorResult reach(WindowManager::Impl& I, std::uintptr_t handle, Window** out) {
  // The window is stored before any check, so after a NotReachable result the caller's pointer is
  // set, and after NoSuchWindow it is null. Callers use it only once the result tests true.
  Window* w = I.find(handle);
  *out = w;
  if (!w) return result(OperatorStatus::NoSuchWindow, "no window " + std::to_string(handle));
  if (!I.reachable(w))
    return result(OperatorStatus::NotReachable,
                  "\"" + w->text + "\" (" + w->class_name + " " + std::to_string(w->id) +
                      ") is disabled, hidden or held by a modal window");
  // An empty result counts as success: callers go on when it converts to true.
  return {};
}

// Reachability is judged first, so a disabled child window gives NotReachable, not WrongKind. The
// parent is read only after reach() succeeded, when the pointer is known not to be null.
OperatorResult top_level(WindowManager::Impl& I, std::uintptr_t handle, Window** out) {
  OperatorResult r = reach(I, handle, out);
  if (r && (*out)->parent) return result(OperatorStatus::WrongKind, "not a top-level window");
  return r;
}

bool has_caption_buttons(const Window* w) {
  // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME, so it is compared for equality; a plain
  // nonzero test would also accept a window that merely has a border.
  return (w->style & WS_CAPTION) == WS_CAPTION && (w->style & WS_SYSMENU);
}

// The handle is compared with those of the tree's nodes and never turned into a pointer, so a
// stale or foreign value gives null.
TreeNode* tree_item(Window* tree, std::uintptr_t item) {
  for (auto& n : tree->tree.nodes)
    if (n->handle == item) return n.get();
  return nullptr;
}

// Only the ancestors count, not the item's own state. With A expanded and its child B collapsed, B
// is shown but B's child C is not. A root item has no parent to test and is shown.
bool shown(const TreeNode* n) {
  for (const TreeNode* p = n->parent; p; p = p->parent)
    if (!(p->state & TVIS_EXPANDED)) return false;
  return true;
}

// The first parameter of a mouse message tells which buttons are held, so the press carries
// MK_LBUTTON and the release carries 0.
void click_input(WindowManager::Impl& I, Window* w) {
  I.post_input(w, WM_LBUTTONDOWN, MK_LBUTTON, 0);
  I.post_input(w, WM_LBUTTONUP, 0, 0);
}

// Looks at direct children only and returns the first match, so with duplicate identifiers the
// order of the children decides.
Window* child_with_id(Window* parent, int id) {
  for (Window* c : parent->children)
    if (c->id == id) return c;
  return nullptr;
}

}  // namespace

// The actions share one pattern: find the window, check that a person could act on it, then post
// input. A failed check returns before anything is posted. Success means that the input was
// queued, not that the application has already handled it.
Operator::Operator(Desktop& desktop) : desktop_(desktop) {}

Snapshot Operator::snapshot() const {
  return desktop_.windows().snapshot();
}

OperatorResult Operator::click(std::uintptr_t window) {
  WindowManager::Impl& I = desktop_.windows().impl();
  Window* w = nullptr;
  if (OperatorResult r = reach(I, window, &w); !r) return r;
  if (w->cls != WindowClass::Button && w->cls != WindowClass::Edit)
    return result(OperatorStatus::WrongKind, w->class_name + " takes no clicks here");
  click_input(I, w);
  return {};
}

// Only looks up the control; the overload that takes a window handle checks its reachability and
// kind.
OperatorResult Operator::click(std::uintptr_t dialog, int control_id) {
  WindowManager::Impl& I = desktop_.windows().impl();
  Window* d = I.find(dialog);
  Window* c = d ? child_with_id(d, control_id) : nullptr;
  if (!c) return result(OperatorStatus::NoSuchWindow, "no control " + std::to_string(control_id));
  return click(c->handle);
}

OperatorResult Operator::select(std::uintptr_t tree, std::uintptr_t item) {
  WindowManager::Impl& I = desktop_.windows().impl();
  Window* w = nullptr;
  if (OperatorResult r = reach(I, tree, &w); !r) return r;
  if (w->cls != WindowClass::TreeView) return result(OperatorStatus::WrongKind, "not a tree");
  TreeNode* n = tree_item(w, item);
  if (!n || !shown(n)) return result(OperatorStatus::NoSuchItem, "the item is not shown");
  // The item is posted as its handle, not as the node found above, which served only for the
  // checks.
  I.post_input(w, kInputTreeClick, static_cast<WPARAM>(item), 0);
  return {};
}

// An item without child nodes can still have a button: children_flag equal to 1 is enough, so an
// application can announce children before adding them.
OperatorResult Operator::toggle(std::uintptr_t tree, std::uintptr_t item) {
  WindowManager::Impl& I = desktop_.windows().impl();
  Window* w = nullptr;
  if (OperatorResult r = reach(I, tree, &w); !r) return r;
  if (w->cls != WindowClass::TreeView) return result(OperatorStatus::WrongKind, "not a tree");
  TreeNode* n = tree_item(w, item);
  if (!n || !shown(n)) return result(OperatorStatus::NoSuchItem, "the item is not shown");
  // The button is drawn only for an item with children, in a tree that has buttons.
  if (!(w->style & TVS_HASBUTTONS) || (n->children.empty() && n->children_flag != 1))
    return result(OperatorStatus::NoSuchControl, "the item has no expand button");
  I.post_input(w, kInputTreeToggle, static_cast<WPARAM>(item), 0);
  return {};
}

OperatorResult Operator::type(std::uintptr_t edit, const std::string& text, bool replace) {
  WindowManager::Impl& I = desktop_.windows().impl();
  Window* w = nullptr;
  if (OperatorResult r = reach(I, edit, &w); !r) return r;
  if (w->cls != WindowClass::Edit) return result(OperatorStatus::WrongKind, "not an edit field");
  // The click comes first, as a person clicks a field before typing. Select-all must follow it and
  // precede the characters, so that the typing replaces the old text.
  click_input(I, w);
  if (replace) I.post_input(w, kInputSelectAll, 0, 0);
  // The cast keeps bytes above 127 positive: where char is signed, 0xE9 would otherwise be -23 and
  // sign-extend into a huge WPARAM instead of 233. The final 1 is the repeat count.
  for (char c : text) I.post_input(w, WM_CHAR, static_cast<unsigned char>(c), 1);
  return {};
}

OperatorResult Operator::type(std::uintptr_t dialog, int control_id, const std::string& text,
                              bool replace) {
  WindowManager::Impl& I = desktop_.windows().impl();
  Window* d = I.find(dialog);
  Window* c = d ? child_with_id(d, control_id) : nullptr;
  if (!c) return result(OperatorStatus::NoSuchWindow, "no control " + std::to_string(control_id));
  return type(c->handle, text, replace);
}

OperatorResult Operator::press(std::uintptr_t top, Key key) {
  WindowManager::Impl& I = desktop_.windows().impl();
  Window* w = nullptr;
  if (OperatorResult r = top_level(I, top, &w); !r) return r;
  // The key goes to the window with the keyboard focus, if it is inside this one.
  Window* target = w;
  // The focus belongs to the queue, so it may be null or lie in another top-level window of the
  // same thread. In those cases, or when the focused window is unreachable, the key goes to the
  // top-level window itself.
  if (Window* f = w->queue->focus; f && I.top_level_of(f) == w && I.reachable(f)) target = f;
  constexpr LPARAM kAlt = LPARAM{1} << 29;
  // Bit 30 says the key was down before and bit 31 that it is going up, so an Enter release
  // carries 0xC0000001 in its low 32 bits. Bit 29 above marks Alt as held.
  constexpr LPARAM kRelease = (LPARAM{1} << 30) | (LPARAM{1} << 31);
  switch (key) {
    case Key::Enter:
      I.post_input(target, WM_KEYDOWN, VK_RETURN, 1);
      I.post_input(target, WM_KEYUP, VK_RETURN, 1 | kRelease);
      break;
    case Key::Escape:
      I.post_input(target, WM_KEYDOWN, VK_ESCAPE, 1);
      I.post_input(target, WM_KEYUP, VK_ESCAPE, 1 | kRelease);
      break;
    case Key::AltF4:
      // Alt goes down first and up last, so both F4 messages are system keys with the Alt bit set.
      // Alt's own release is a plain WM_KEYUP without that bit, because Alt is no longer held.
      I.post_input(target, WM_SYSKEYDOWN, VK_MENU, 1 | kAlt);
      I.post_input(target, WM_SYSKEYDOWN, VK_F4, 1 | kAlt);
      I.post_input(target, WM_SYSKEYUP, VK_F4, 1 | kAlt | kRelease);
      I.post_input(target, WM_KEYUP, VK_MENU, 1 | kRelease);
      break;
  }
  return {};
}

OperatorResult Operator::close_box(std::uintptr_t top) {
  WindowManager::Impl& I = desktop_.windows().impl();
  Window* w = nullptr;
  if (OperatorResult r = top_level(I, top, &w); !r) return r;
  if (!has_caption_buttons(w)) return result(OperatorStatus::NoSuchControl, "no close box");
  // The hit-test code HTCLOSE names the part of the frame that is pressed; press and release both
  // carry it, so the button is let go over the close box.
  I.post_input(w, WM_NCLBUTTONDOWN, HTCLOSE, 0);
  I.post_input(w, WM_NCLBUTTONUP, HTCLOSE, 0);
  return {};
}

OperatorResult Operator::system_menu_close(std::uintptr_t top) {
  WindowManager::Impl& I = desktop_.windows().impl();
  Window* w = nullptr;
  if (OperatorResult r = top_level(I, top, &w); !r) return r;
  if (!has_caption_buttons(w)) return result(OperatorStatus::NoSuchControl, "no system menu");
  // Posts the menu's resulting command directly; no input for opening the menu is generated.
  I.post_input(w, WM_SYSCOMMAND, SC_CLOSE, 0);
  return {};
}

OperatorResult Operator::double_click_icon(std::uintptr_t top) {
  WindowManager::Impl& I = desktop_.windows().impl();
  Window* w = nullptr;
  if (OperatorResult r = top_level(I, top, &w); !r) return r;
  if (!has_caption_buttons(w)) return result(OperatorStatus::NoSuchControl, "no system menu");
  // On Windows, the default handling of a double click on the system menu icon closes the window.
  I.post_input(w, WM_NCLBUTTONDBLCLK, HTSYSMENU, 0);
  return {};
}

OperatorResult Operator::answer(std::uintptr_t message_box, int button) {
  WindowManager::Impl& I = desktop_.windows().impl();
  Window* w = nullptr;
  if (OperatorResult r = top_level(I, message_box, &w); !r) return r;
  if (!w->dialog || w->dialog->kind != DialogKind::MessageBox)
    return result(OperatorStatus::WrongKind, "not a message box");
  // The button is named by its control identifier, such as IDOK. The class check keeps another
  // kind of child with that identifier from being clicked, and click() then refuses a disabled
  // button.
  Window* b = child_with_id(w, button);
  if (!b || b->cls != WindowClass::Button)
    return result(OperatorStatus::NoSuchItem, "the box has no button " + std::to_string(button));
  return click(b->handle);
}

OperatorResult Operator::choose_file(std::uintptr_t dialog, const std::string& path,
                                     bool confirm_overwrite) {
  WindowManager::Impl& I = desktop_.windows().impl();
  Window* w = nullptr;
  if (OperatorResult r = top_level(I, dialog, &w); !r) return r;
  if (!w->dialog || w->dialog->kind != DialogKind::FileDialog)
    return result(OperatorStatus::WrongKind, "not a file dialog");
  return file_dialog_choose(I, w, path, confirm_overwrite);
}

OperatorResult Operator::cancel_file(std::uintptr_t dialog) {
  WindowManager::Impl& I = desktop_.windows().impl();
  Window* w = nullptr;
  if (OperatorResult r = top_level(I, dialog, &w); !r) return r;
  if (!w->dialog || w->dialog->kind != DialogKind::FileDialog)
    return result(OperatorStatus::WrongKind, "not a file dialog");
  FileDialogState& f = *w->dialog->file;
  if (f.answered) return result(OperatorStatus::Refused, "the dialog is already answered");
  // Both flags are set before the input is posted, because the message carries no data and the
  // outcome is held only in this state. Setting answered at once also makes a second cancel return
  // Refused, even while the input is still queued.
  f.cancelled = true;
  f.answered = true;
  I.post_input(w, kInputFileChosen, 0, 0);
  return {};
}

}  // namespace sim::win32
