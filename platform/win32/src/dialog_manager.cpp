// The dialog manager: dialogs built from an image's templates, the modal loop, the default
// dialog procedure and its keyboard handling, and message boxes.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "sim/win32.h"
#include "user_impl.h"

namespace sim::win32 {

namespace {

// Where the build puts an image's resources (cmake/embed_bytes.cmake).
constexpr const char* kResourceSymbol = "k718_resource_section";
constexpr const char* kResourceSizeSymbol = "k718_resource_section_size";

// One cached parse of an image's resource section. A failed parse is kept as well, so unchanged
// bytes are not parsed again just to fail once more.
struct ParsedResources {
  bool ok = false;
  std::vector<std::uint8_t> bytes;  // what was read, so that a later image at the same address
                                    // is read afresh
  std::vector<Resource> resources;
};

// Only instances that name an image are looked into (a program image the desktop loaded, or
// the executable itself): any other value an application passes finds no resources, rather
// than being taken for a loaded object.
const void* find_symbol(const void* instance, const char* name) {
  // The executable's handle comes from dlopen and is therefore one that dlsym accepts; other
  // values go through image_symbol.
  if (instance && instance == executable_instance())
    return dlsym(const_cast<void*>(instance), name);
  return image_symbol(instance, name);
}

// Looks at direct children only and returns the first match in their list order, or null.
Window* child_with_id(Window* parent, int id) {
  for (Window* c : parent->children)
    if (c->id == id) return c;
  return nullptr;
}

// Check boxes, radio buttons and group boxes are buttons by class but not push buttons, so Enter
// on one of them falls through to the dialog's default button.
bool is_push_button(const Window* w) {
  if (w->cls != WindowClass::Button) return false;
  const DWORD type = w->style & BS_TYPEMASK;
  return type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON;
}

// The window classes a template may name, and what they are called in the snapshot.
bool class_of(const ResourceId& id, WindowClass* cls, std::string* name) {
  // The lookup ignores case by comparing in upper case. For an unknown class the name is still
  // filled in, as the template spelled it, but cls is left unset and must not be read.
  std::string n = id.is_ordinal ? predefined_class_name(id.ordinal) : id.name;
  std::string upper = n;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::map<std::string, std::pair<WindowClass, const char*>> known = {
      {"BUTTON", {WindowClass::Button, "Button"}},
      {"EDIT", {WindowClass::Edit, "Edit"}},
      {"STATIC", {WindowClass::Static, "Static"}},
      {"SYSTREEVIEW32", {WindowClass::TreeView, WC_TREEVIEWA}},
      {"MSCTLS_PROGRESS32", {WindowClass::ProgressBar, PROGRESS_CLASSA}},
  };
  const auto it = known.find(upper);
  if (it == known.end()) {
    *name = n;
    return false;
  }
  *cls = it->second.first;
  *name = it->second.second;
  return true;
}

}  // namespace

// Opening a null path yields the handle of the main program. It is kept in a static and never
// closed, so callers can compare instances with it.
void* executable_instance() {
  static void* const self = dlopen(nullptr, RTLD_LAZY);
  return self;
}

// Returns null when the instance lacks either symbol or its section does not parse. The list
// belongs to the cache; map entries do not move, so the pointer holds until the same address is
// parsed again for other bytes.
const std::vector<Resource>* image_resources(const void* instance) {
  static std::map<const void*, ParsedResources> cache;
  const auto* bytes = static_cast<const std::uint8_t*>(find_symbol(instance, kResourceSymbol));
  const auto* size = static_cast<const std::size_t*>(find_symbol(instance, kResourceSizeSymbol));
  if (!bytes || !size) return nullptr;
  // Keyed by where the bytes are: a fresh copy of an image has its own, and an image loaded
  // where an unloaded one was is recognised by its bytes.
  ParsedResources& parsed = cache[bytes];
  // The sizes are compared first, so memcmp never reads past the saved copy. A new entry is empty,
  // differs in size and is parsed here.
  if (parsed.bytes.size() != *size || std::memcmp(parsed.bytes.data(), bytes, *size) != 0) {
    parsed.bytes.assign(bytes, bytes + *size);
    parsed.ok = read_resource_file(bytes, *size, &parsed.resources, nullptr);
  }
  return parsed.ok ? &parsed.resources : nullptr;
}

ResourceId resource_name(LPCSTR name) {
  ResourceId id;
  // Has to come before any look at the characters: an ordinal passed as a pointer is a small
  // number, not an address that can be read.
  if (IS_INTRESOURCE(name)) {
    id.ordinal = static_cast<std::uint16_t>(reinterpret_cast<ULONG_PTR>(name));
    return id;
  }
  // "#123" names the ordinal 123.
  if (name[0] == '#' && name[1]) {
    unsigned value = 0;
    bool digits = true;
    for (const char* p = name + 1; *p; ++p) {
      digits = digits && *p >= '0' && *p <= '9';
      value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    // Anything else after the '#' stays a string name, so "#12a" and "#70000" are looked up as
    // they are written.
    if (digits && value <= 0xFFFF) {
      id.ordinal = static_cast<std::uint16_t>(value);
      return id;
    }
  }
  id.is_ordinal = false;
  id.name = name;
  return id;
}

// Starts with the window itself, so a dialog is its own answer. The walk follows parents, not
// owners, and gives null outside a dialog.
Window* WindowManager::Impl::dialog_of(Window* w) {
  for (; w; w = w->parent)
    if (w->dialog) return w;
  return nullptr;
}

// ---- the modal loop ----------------------------------------------------------------------------

INT_PTR WindowManager::Impl::run_modal(Window* dialog, Window* owner_window) {
  // Nested in the caller, it pumps the thread's messages until the dialog is ended or destroyed.
  // The DialogState must be attached beforehand, and destroying the window is left to the caller.
  ThreadQueue& q = *dialog->queue;
  DialogState& d = *dialog->dialog;
  d.modal = true;
  q.modal_stack.push_back(dialog);
  while (!d.ended && !dialog->destroyed) {
    // The condition lets the wait finish once the dialog has ended, even with no message to
    // deliver; hence the check on the next line before m is used.
    const Message m = next_message(q, [&d] { return d.ended; });
    if (d.ended) break;
    // A key the dialog has acted on is not dispatched as well, or the focused control would also
    // receive it.
    if (dialog_key(dialog, m)) continue;
    dispatch(m);
  }
  // Removes the top entry, which is this dialog because a nested loop takes its own off before it
  // returns.
  q.modal_stack.pop_back();
  d.modal = false;
  return d.result;
}

// True means the message is used up, even where nothing was done with it. Only key presses for
// this dialog or its controls are considered.
bool WindowManager::Impl::dialog_key(Window* dialog, const Message& m) {
  if (m.message != WM_KEYDOWN) return false;
  Window* target = find(m.hwnd);
  if (!target || top_level_of(target) != dialog) return false;
  // A typed key for a window that cannot be reached is swallowed; a posted one carries no input
  // mark and goes on.
  if (m.input && !reachable(target)) return true;
  if (m.wparam == VK_RETURN) {
    // The focused push button, else the default push button, else IDOK.
    Window* focus = dialog->queue->focus;
    int id = IDOK;
    if (focus && top_level_of(focus) == dialog && is_push_button(focus)) {
      id = focus->id;
    } else {
      for (Window* c : dialog->children)
        if (c->cls == WindowClass::Button && (c->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
          id = c->id;
          break;
        }
    }
    // If the chosen button exists but cannot be reached, Enter is dropped. If the dialog has no
    // such button, the command is sent anyway with a null handle, so a dialog without an OK button
    // still hears IDOK.
    Window* button = child_with_id(dialog, id);
    if (button && !reachable(button)) return true;
    send(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
         reinterpret_cast<LPARAM>(button ? button->hwnd() : nullptr));
    return true;
  }
  if (m.wparam == VK_ESCAPE) {
    // The same rule for Esc: a blocked Cancel button silences it, while a dialog without one still
    // receives IDCANCEL.
    Window* cancel = child_with_id(dialog, IDCANCEL);
    if (cancel && !reachable(cancel)) return true;
    send(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
         reinterpret_cast<LPARAM>(cancel ? cancel->hwnd() : nullptr));
    return true;
  }
  return false;
}

// Only records the result and wakes the loop; the window remains until the code that created it
// destroys it. It may run before the loop starts, as when WM_INITDIALOG ends the dialog.
void WindowManager::Impl::end_dialog(Window* dialog, INT_PTR result) {
  dialog->dialog->ended = true;
  dialog->dialog->result = result;
  wake(*dialog->queue);
}

// ---- the dialog procedure ----------------------------------------------------------------------

namespace {

LRESULT message_box_procedure(WindowManager::Impl& I, Window* w, UINT msg, WPARAM wp, LPARAM lp);

}  // namespace

// A built-in dialog's procedure takes precedence over an application's. Whichever runs sees the
// message first, and a zero answer passes it on to the default handling below.
LRESULT WindowManager::Impl::dialog_procedure(Window* w, UINT msg, WPARAM wp, LPARAM lp) {
  DialogState& d = *w->dialog;
  LRESULT handled = FALSE;
  if (d.system_proc)
    handled = d.system_proc(*this, w, msg, wp, lp);
  else if (d.proc)
    handled = d.proc(w->hwnd(), msg, wp, lp);
  // Returned unchanged, because DialogBoxParamA reads the answer to decide whether to set the
  // focus.
  if (msg == WM_INITDIALOG) return handled;
  // A handled message answers with DWLP_MSGRESULT, which nothing here sets.
  if (handled) return 0;
  switch (msg) {
    case WM_CLOSE: {
      // As the default dialog procedure: Cancel, unless the dialog's Cancel is disabled.
      Window* cancel = child_with_id(w, IDCANCEL);
      if (cancel && !cancel->enabled()) return 0;
      // Posted rather than sent, so WM_CLOSE returns before the dialog procedure sees the command.
      post(w, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
           reinterpret_cast<LPARAM>(cancel ? cancel->hwnd() : nullptr));
      return 0;
    }
    default:
      return default_procedure(w, msg, wp, lp);
  }
}

namespace {

// Message boxes end on their own buttons; Cancel (Esc, Close) also ends a box with only OK.
LRESULT message_box_procedure(WindowManager::Impl& I, Window* w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg != WM_COMMAND) return FALSE;
  const int id = LOWORD(wp);
  const std::vector<int>& buttons = w->dialog->box.buttons;
  // The id of the pressed button becomes the result. A Yes/No box has no Cancel in its list, so
  // Esc matches neither branch and the box stays open.
  if (std::find(buttons.begin(), buttons.end(), id) != buttons.end()) {
    I.end_dialog(w, id);
  } else if (id == IDCANCEL && buttons.size() == 1 && buttons[0] == IDOK) {
    I.end_dialog(w, IDOK);
  }
  // Every command counts as handled, including those that ended nothing.
  return TRUE;
}

}  // namespace

// ---- building a dialog -------------------------------------------------------------------------

namespace {

int units_x(int v, BaseUnits b) {
  return dialog_units_to_pixels_x(v, b);
}
int units_y(int v, BaseUnits b) {
  return dialog_units_to_pixels_y(v, b);
}

// Each dialog gets a font handle of its own, so that WM_SETFONT names something.
std::uintptr_t g_next_font = 0x000A0010;

}  // namespace

}  // namespace sim::win32

using namespace sim::win32;

extern "C" {

// Validates, builds the window and its controls hidden, initialises, then runs the modal loop.
// Failures on the way return -1 with the last error set; otherwise the value given to EndDialog is
// returned.
INT_PTR WINAPI DialogBoxParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent,
                               DLGPROC lpDialogFunc, LPARAM dwInitParam) {
  WindowManager::Impl* I = window_system();
  ThreadQueue* q = I ? I->current_queue() : nullptr;
  if (!q) {
    set_last_error(ERROR_INVALID_FUNCTION);
    return -1;
  }
  if (!lpTemplateName) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return -1;
  }
  const ResourceId name = resource_name(lpTemplateName);
  const UserFaults& faults = I->faults;
  // A null process applies the listed failures to every process. The test precedes the owner and
  // resource lookups, so a listed dialog fails with this error even if those would have failed
  // too.
  if (!faults.process || faults.process == q->process)
    for (const ResourceId& f : faults.failing_dialogs)
      if (f == name) {
        set_last_error(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
      }
  Window* owner = nullptr;
  if (hWndParent) {
    // A child control may be passed as the parent; its top-level window becomes the owner. A null
    // result here means the handle names no usable window.
    owner = I->top_level_of(I->find(hWndParent));
    if (!owner) {
      set_last_error(ERROR_INVALID_WINDOW_HANDLE);
      return -1;
    }
  }
  const std::vector<Resource>* resources = image_resources(hInstance);
  if (!resources) {
    set_last_error(ERROR_RESOURCE_DATA_NOT_FOUND);
    return -1;
  }
  const Resource* res = find_resource(*resources, kResourceDialog, name);
  if (!res) {
    set_last_error(ERROR_RESOURCE_NAME_NOT_FOUND);
    return -1;
  }
  DialogTemplate t;
  if (!read_dialog_template(res->data.data(), res->data.size(), &t, nullptr)) {
    set_last_error(ERROR_INVALID_DATA);
    return -1;
  }
  // Only the dialog manager's own class builds dialogs here.
  if (!t.window_class.is_ordinal || t.window_class.ordinal != 0) {
    set_last_error(ERROR_CANNOT_FIND_WND_CLASS);
    return -1;
  }

  const BaseUnits base = dialog_base_units(t);
  DWORD ex_style = t.ex_style;
  if (t.style & DS_MODALFRAME) ex_style |= WS_EX_DLGMODALFRAME;
  // Shown once WM_INITDIALOG has been answered, whatever the template says.
  const DWORD style = static_cast<DWORD>(t.style) & ~static_cast<DWORD>(WS_VISIBLE);
  // The template gives the size of the client area, so the frame and caption are added to get the
  // window's size.
  const Rect nc = WindowManager::Impl::nonclient(style, ex_style);
  const int width = units_x(t.cx, base) + nc.left + nc.right;
  const int height = units_y(t.cy, base) + nc.top + nc.bottom;
  int left = units_x(t.x, base);
  int top = units_y(t.y, base);
  if (t.style & DS_CENTER) {
    // In a work area 1024 wide starting at 0, a window of 400 is placed at (1024 - 400) / 2 = 312.
    left = I->work_area.left + (I->work_area.width() - width) / 2;
    top = I->work_area.top + (I->work_area.height() - height) / 2;
  } else if (owner && !(t.style & DS_ABSALIGN)) {
    // Relative to the owner's client area unless the template asks for the screen.
    const Rect origin = I->client_rect_on_screen(owner);
    left += origin.left;
    top += origin.top;
  }
  Window* dlg = I->create_window(*q, WindowClass::Dialog, "#32770", nullptr, owner, style, ex_style,
                                 0, t.title, {left, top, left + width, top + height});
  dlg->has_units = true;
  dlg->units = {t.x, t.y, t.x + t.cx, t.y + t.cy};
  // Must be in place before the first message goes to the dialog, because dialog_procedure
  // dereferences it without a check.
  dlg->dialog = std::make_unique<DialogState>();
  DialogState& d = *dlg->dialog;
  d.kind = DialogKind::Application;
  d.proc = lpDialogFunc;
  d.base = base;
  d.font = t.has_font ? t.typeface : "System";
  d.point_size = t.has_font ? t.point_size : 0;

  for (const DialogItemTemplate& item : t.items) {
    WindowClass cls;
    std::string class_name;
    if (!class_of(item.window_class, &cls, &class_name)) {
      // With DS_NOFAILCREATE an unknown class costs just that control; without it the half-built
      // dialog is destroyed and the whole call fails.
      if (t.style & DS_NOFAILCREATE) continue;
      I->destroy_window(dlg);
      set_last_error(ERROR_CANNOT_FIND_WND_CLASS);
      return -1;
    }
    const int x = units_x(item.x, base);
    const int y = units_y(item.y, base);
    // WS_CHILD is added whatever the template says. A title given as an ordinal names a resource,
    // not text, so the control starts with an empty text.
    Window* c = I->create_window(*q, cls, class_name, dlg, nullptr, item.style | WS_CHILD,
                                 item.ex_style, static_cast<int>(item.id),
                                 item.title.is_ordinal ? std::string() : item.title.name,
                                 {x, y, x + units_x(item.cx, base), y + units_y(item.cy, base)});
    c->has_units = true;
    c->units = {item.x, item.y, item.x + item.cx, item.y + item.cy};
    if (cls == WindowClass::Edit) c->edit.selection_start = c->edit.selection_end = 0;
  }

  // The dialog's font, then its initialisation with the focus it proposes.
  I->send(dlg, WM_SETFONT, static_cast<WPARAM>(g_next_font), FALSE);
  g_next_font += 2;
  Window* first = nullptr;
  // The first control, in template order, that can take the focus is proposed to the dialog
  // procedure in wParam.
  for (Window* c : dlg->children)
    if ((c->style & WS_TABSTOP) && c->visible() && c->enabled()) {
      first = c;
      break;
    }
  const LRESULT focus = I->send(
      dlg, WM_INITDIALOG, reinterpret_cast<WPARAM>(first ? first->hwnd() : nullptr), dwInitParam);
  INT_PTR result = 0;
  if (d.ended) {
    // Ended during its initialisation: never shown, never focused.
    result = d.result;
  } else {
    // A nonzero answer accepts the proposed control; zero means the procedure has dealt with the
    // focus itself. The handler may also have destroyed the control, hence the last test.
    if (focus && first && !first->destroyed) I->set_focus(first);
    dlg->style |= WS_VISIBLE;
    // Remembered so that an owner that was already disabled, for instance by another dialog, is
    // not enabled when this one closes.
    const bool owner_was_enabled = owner && owner->enabled();
    if (owner_was_enabled) EnableWindow(owner->hwnd(), FALSE);
    result = I->run_modal(dlg, owner);
    // Done before the dialog is destroyed, so the owner can take input again by the time the
    // dialog disappears.
    if (owner_was_enabled && !owner->destroyed) EnableWindow(owner->hwnd(), TRUE);
  }
  I->destroy_window(dlg);
  return result;
}

// Accepts only the handle of a dialog itself; a control inside one is refused, as its parents are
// not searched. The window still exists when this returns, and DialogBoxParamA or MessageBoxA
// destroys it afterwards.
BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult) {
  WindowManager::Impl* I = window_system();
  Window* w = I ? I->find(hDlg) : nullptr;
  if (!w || !w->dialog) {
    set_last_error(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  I->end_dialog(w, nResult);
  return TRUE;
}

// Built without a template: sizes are worked out in pixels and the controls created one by one. It
// then shares run_modal with application dialogs and returns the id of the button that ended it,
// or 0 if it could not be shown.
int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  WindowManager::Impl* I = window_system();
  ThreadQueue* q = I ? I->current_queue() : nullptr;
  if (!q) {
    set_last_error(ERROR_INVALID_FUNCTION);
    return 0;
  }
  Window* owner = nullptr;
  if (hWnd) {
    owner = I->top_level_of(I->find(hWnd));
    if (!owner) {
      set_last_error(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
  }
  // Indexed by the type bits of uType, so the order must follow the MB_ constants from MB_OK at 0
  // to MB_CANCELTRYCONTINUE at 6. Each row also gives the buttons from left to right.
  static const std::vector<std::vector<int>> kButtons = {
      {IDOK},
      {IDOK, IDCANCEL},
      {IDABORT, IDRETRY, IDIGNORE},
      {IDYES, IDNO, IDCANCEL},
      {IDYES, IDNO},
      {IDRETRY, IDCANCEL},
      {IDCANCEL, IDTRYAGAIN, IDCONTINUE},
  };
  const UINT kind = uType & MB_TYPEMASK;
  if (kind >= kButtons.size()) {
    set_last_error(ERROR_INVALID_MSGBOX_STYLE);
    return 0;
  }
  MessageBoxView box;
  box.type = uType;
  box.icon = uType & MB_ICONMASK;
  box.message = lpText ? lpText : "";
  box.buttons = kButtons[kind];
  // MB_DEFBUTTON2 is 0x100 and gives index 1. An index beyond the row falls back to the first
  // button, as MB_DEFBUTTON4 does in a box of three.
  const std::size_t default_index = (uType & MB_DEFMASK) >> 8;
  box.default_button = box.buttons[default_index < box.buttons.size() ? default_index : 0];

  // The layout of a message box in the fonts of the dialog manager: the text beside the icon,
  // the buttons in a row below, the whole centred in the work area.
  const BaseUnits base = dialog_base_units(true, "MS Shell Dlg", 8);
  // Counts the lines and the longest of them: "ab\nabcd" gives 2 and 4. An empty message still
  // takes up one line.
  std::size_t longest = 0, lines = 1, run = 0;
  for (char c : box.message) {
    if (c == '\n') {
      ++lines;
      run = 0;
    } else {
      longest = std::max(longest, ++run);
    }
  }
  const int icon = box.icon ? 32 + 12 : 0;
  // At most 80 characters count towards the width, so one long line cannot stretch the box without
  // bound.
  const int text_width = static_cast<int>(std::min<std::size_t>(longest, 80)) * base.x;
  const int text_height = static_cast<int>(lines) * base.y;
  const int button_w = 75, button_h = 23, gap = 6, margin = 12;
  // Two buttons take 2 * (75 + 6) - 6 = 156 pixels, the last one having no gap after it. With both
  // margins the client area is then at least 180 wide, however short the text.
  const int row = static_cast<int>(box.buttons.size()) * (button_w + gap) - gap;
  const int client_w = std::max(margin + icon + text_width + margin, margin + row + margin);
  const int body_h = std::max(icon ? 32 : 0, text_height);
  const int client_h = margin + body_h + margin + button_h + margin;
  const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
  const DWORD ex_style = WS_EX_DLGMODALFRAME | ((uType & MB_TOPMOST) ? WS_EX_TOPMOST : 0);
  const Rect nc = WindowManager::Impl::nonclient(style, ex_style);
  const int width = client_w + nc.left + nc.right;
  const int height = client_h + nc.top + nc.bottom;
  const Rect& area = I->work_area;
  const int left = area.left + (area.width() - width) / 2;
  const int top = area.top + (area.height() - height) / 2;
  Window* w =
      I->create_window(*q, WindowClass::Dialog, "#32770", nullptr, owner, style, ex_style, 0,
                       lpCaption ? lpCaption : "Error", {left, top, left + width, top + height});
  w->dialog = std::make_unique<DialogState>();
  w->dialog->kind = DialogKind::MessageBox;
  w->dialog->system_proc = message_box_procedure;
  w->dialog->base = base;
  w->dialog->font = "MS Shell Dlg";
  w->dialog->point_size = 8;
  w->dialog->box = box;
  if (icon)
    I->create_window(*q, WindowClass::Static, "Static", w, nullptr, WS_CHILD | WS_VISIBLE | SS_ICON,
                     0, 20, "", {margin, margin, margin + 32, margin + 32});
  I->create_window(*q, WindowClass::Static, "Static", w, nullptr,
                   WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 0, 0xFFFF, box.message,
                   {margin + icon, margin, margin + icon + text_width, margin + text_height});
  static const std::map<int, const char*> kTexts = {
      {IDOK, "OK"},        {IDCANCEL, "Cancel"},       {IDABORT, "&Abort"},
      {IDRETRY, "&Retry"}, {IDIGNORE, "&Ignore"},      {IDYES, "&Yes"},
      {IDNO, "&No"},       {IDTRYAGAIN, "&Try Again"}, {IDCONTINUE, "&Continue"},
  };
  Window* default_button = nullptr;
  // Centres the row: in a client area of 300 a row of 156 starts at 72, and the second button at
  // 72 + 81 = 153.
  int x = (client_w - row) / 2;
  const int y = margin + body_h + margin;
  for (int id : box.buttons) {
    const bool is_default = id == box.default_button;
    Window* b = I->create_window(
        *q, WindowClass::Button, "Button", w, nullptr,
        WS_CHILD | WS_VISIBLE | WS_TABSTOP | (is_default ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON), 0, id,
        kTexts.at(id), {x, y, x + button_w, y + button_h});
    // The default id was taken from this same list, so one button matches and the pointer is set
    // before it is used for the focus.
    if (is_default) default_button = b;
    x += button_w + gap;
  }

  // Task-modal boxes without an owner hold every window of the thread; others their owner.
  std::vector<Window*> disabled;
  // Only windows that are enabled now are listed, so the loop after run_modal gives back exactly
  // what was taken and leaves others disabled.
  if (owner && owner->enabled()) disabled.push_back(owner);
  if (!owner && (uType & MB_TASKMODAL))
    for (Window* t : I->top_levels)
      if (t != w && t->queue == q && t->enabled()) disabled.push_back(t);
  w->style |= WS_VISIBLE;
  for (Window* t : disabled) EnableWindow(t->hwnd(), FALSE);
  // With the focus here, Enter picks the default button through dialog_key until the focus moves
  // to another button.
  I->set_focus(default_button);
  const INT_PTR result = I->run_modal(w, owner);
  // Handlers that ran during the loop may have destroyed some of these windows.
  for (Window* t : disabled)
    if (!t->destroyed) EnableWindow(t->hwnd(), TRUE);
  I->destroy_window(w);
  return static_cast<int>(result);
}

}  // extern "C"
