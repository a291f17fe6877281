// user32 entry points over the window system: windows and their texts, enabling, placement,
// messages, timers, system parameters and icons.
#include <algorithm>

#include "user_impl.h"

using namespace sim::win32;

namespace {

// A window call of a simulated thread is a system call: it costs time and may switch.
WindowManager::Impl* enter() {
  // Costs are charged only to a simulated thread of this desktop's own engine; other callers get
  // the manager without a charge. The result is null when there is no desktop, so callers must
  // test it or pass it through window_or_fail, which accepts null.
  WindowManager::Impl* I = window_system();
  if (I && sim::Engine::current() == &I->engine && I->engine.self())
    I->engine.charge(I->engine.config().costs.kernel_call);
  return I;
}

// A null manager, an unknown handle and a destroyed window all end the same way: null, with
// ERROR_INVALID_WINDOW_HANDLE set. Callers just return their own failure value.
Window* window_or_fail(WindowManager::Impl* I, HWND hwnd) {
  Window* w = I ? I->find(hwnd) : nullptr;
  if (!w) set_last_error(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

// Looks at direct children only, in creation order, so the oldest control wins when ids repeat.
// The last error tells a bad dialog handle from a missing control.
Window* dialog_item(WindowManager::Impl* I, HWND dialog, int id) {
  Window* d = window_or_fail(I, dialog);
  if (!d) return nullptr;
  for (Window* c : d->children)
    if (c->id == id) return c;
  set_last_error(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

// When a dialog gets the keyboard back (its modal child ended), its last focus returns.
void restore_focus(WindowManager::Impl* I, Window* top) {
  // EnableWindow calls this right after sending WM_ENABLE, and a handler of that message may have
  // destroyed the window, hence the second look at the flag.
  if (!top || top->destroyed || !top->dialog) return;
  Window* f = top->dialog->focus;
  // The remembered control may have been disabled or hidden in the meantime; then the focus stays
  // where it is.
  if (f && !f->destroyed && I->reachable(f)) I->set_focus(f);
}

// Finds an icon already loaded from the same instance under the same name. An ordinal must also
// match an empty group_name, because a record loaded by name stores group 0 and would otherwise
// answer for ordinal 0.
const IconRecord* icon_record(WindowManager::Impl* I, const void* instance,
                              const ResourceId& name) {
  for (const IconRecord& r : I->icons)
    if (r.instance == instance && (name.is_ordinal ? r.group == name.ordinal && r.group_name.empty()
                                                   : r.group_name == name.name))
      return &r;
  return nullptr;
}

}  // namespace

namespace sim::win32 {

// Goes from the cache to the group resource and then to the one image picked from that group. The
// record is stored and the handle counter moved only after every step has succeeded, so a failed
// load leaves nothing behind and the next call tries again.
HICON WindowManager::Impl::load_icon(const void* instance, const ResourceId& name) {
  // Icons are shared: the same resource gives the same handle each time.
  if (const IconRecord* r = icon_record(this, instance, name))
    return reinterpret_cast<HICON>(r->handle);
  IconRecord record;
  record.instance = instance;
  // One of the two fields carries the key and the other stays 0 or empty; icon_record depends on
  // that.
  record.group = name.is_ordinal ? name.ordinal : 0;
  record.group_name = name.is_ordinal ? std::string() : name.name;
  if (!instance) {
    // The system's icons (IDI_APPLICATION ... IDI_WINLOGO) exist without an image here.
    if (!name.is_ordinal || name.ordinal < 32512 || name.ordinal > 32517) {
      set_last_error(ERROR_RESOURCE_NAME_NOT_FOUND);
      return nullptr;
    }
  } else {
    const std::vector<Resource>* resources = image_resources(instance);
    if (!resources) {
      set_last_error(ERROR_RESOURCE_DATA_NOT_FOUND);
      return nullptr;
    }
    const Resource* group = find_resource(*resources, kResourceGroupIcon, name);
    if (!group) {
      // One icon group under some other name means the name was wrong; no icon group at all means
      // the image lacks the type. The two cases report different errors.
      const bool any = std::any_of(resources->begin(), resources->end(), [](const Resource& r) {
        return r.type.is_ordinal && r.type.ordinal == kResourceGroupIcon;
      });
      set_last_error(any ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
      return nullptr;
    }
    std::vector<IconDirectoryEntry> entries;
    // An empty group has to stop here, since the choice below would leave best null and its id is
    // read afterwards.
    if (!read_icon_group(group->data.data(), group->data.size(), &entries, nullptr) ||
        entries.empty()) {
      set_last_error(ERROR_INVALID_DATA);
      return nullptr;
    }
    // The large icon size (32 by 32), the most colours; else the size nearest to it.
    const IconDirectoryEntry* best = nullptr;
    // Sums the differences in width and height: 32 by 32 gives 0, while 16 by 16 and 48 by 48 both
    // give 32.
    auto distance = [](const IconDirectoryEntry& e) {
      return std::abs(e.width - 32) + std::abs(e.height - 32);
    };
    // Colour depth decides only between equal distances, so a 48 by 48 entry with more bits beats
    // a 16 by 16 one. Both comparisons are strict, so the earlier entry stays on a full tie.
    for (const IconDirectoryEntry& e : entries)
      if (!best || distance(e) < distance(*best) ||
          (distance(e) == distance(*best) && e.bit_count > best->bit_count))
        best = &e;
    ResourceId image_id;
    image_id.ordinal = best->id;
    const Resource* image = find_resource(*resources, kResourceIcon, image_id);
    // A group entry whose image is missing or unreadable counts as bad data; the next best entry
    // is not tried.
    if (!image ||
        !read_icon_image(image->data.data(), image->data.size(), &record.image, nullptr)) {
      set_last_error(ERROR_INVALID_DATA);
      return nullptr;
    }
  }
  // Handles rise in steps of 4 from 0x00050010, so the second icon gets 0x00050014.
  record.handle = next_icon;
  next_icon += 4;
  icons.push_back(std::move(record));
  return reinterpret_cast<HICON>(icons.back().handle);
}

}  // namespace sim::win32

extern "C" {

// ---- dialog items ------------------------------------------------------------------------------

HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem) {
  Window* c = dialog_item(enter(), hDlg, nIDDlgItem);
  return c ? c->hwnd() : nullptr;
}

int WINAPI GetDlgCtrlID(HWND hWnd) {
  Window* w = window_or_fail(enter(), hWnd);
  // A top-level window answers 0 even if it was created with an id, and no error is set for it.
  return w && w->parent ? w->id : 0;
}

UINT WINAPI GetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPSTR lpString, int cchMax) {
  WindowManager::Impl* I = enter();
  Window* c = dialog_item(I, hDlg, nIDDlgItem);
  // cchMax includes the terminator. Where default_procedure answers, a size of 5 takes "Hell" from
  // "Hello" and returns 4. A null buffer or a size below 1 returns 0 without touching the last
  // error.
  if (!c || !lpString || cchMax <= 0) return 0;
  return static_cast<UINT>(
      I->send(c, WM_GETTEXT, static_cast<WPARAM>(cchMax), reinterpret_cast<LPARAM>(lpString)));
}

BOOL WINAPI SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString) {
  WindowManager::Impl* I = enter();
  Window* c = dialog_item(I, hDlg, nIDDlgItem);
  // The conjunction binds before the conditional, so a missing control gives FALSE without a send,
  // and otherwise the control's own answer decides.
  return c && I->send(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) ? TRUE : FALSE;
}

LRESULT WINAPI SendDlgItemMessageA(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam,
                                   LPARAM lParam) {
  WindowManager::Impl* I = enter();
  Window* c = dialog_item(I, hDlg, nIDDlgItem);
  return c ? I->send(c, Msg, wParam, lParam) : 0;
}

BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT lpRect) {
  Window* d = window_or_fail(enter(), hDlg);
  // A live window that is not a dialog, and a null rectangle, report the same error as a bad
  // handle.
  if (!d || !d->dialog || !lpRect) {
    set_last_error(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // All four values are converted in place as positions, using this dialog's own base units, so
  // the same input can give different pixels in another dialog.
  const BaseUnits b = d->dialog->base;
  lpRect->left = dialog_units_to_pixels_x(lpRect->left, b);
  lpRect->right = dialog_units_to_pixels_x(lpRect->right, b);
  lpRect->top = dialog_units_to_pixels_y(lpRect->top, b);
  lpRect->bottom = dialog_units_to_pixels_y(lpRect->bottom, b);
  return TRUE;
}

// ---- windows -----------------------------------------------------------------------------------

BOOL WINAPI IsWindow(HWND hWnd) {
  WindowManager::Impl* I = enter();
  // Uses find directly because a dead handle is an ordinary answer here and must not change the
  // last error.
  return I && I->find(hWnd) ? TRUE : FALSE;
}

HWND WINAPI GetParent(HWND hWnd) {
  Window* w = window_or_fail(enter(), hWnd);
  if (!w) return nullptr;
  // A popup window's parent is its owner.
  Window* p = w->parent ? w->parent : ((w->style & WS_POPUP) ? w->owner : nullptr);
  // destroy_window takes down children but not owned windows, so an owner can be gone while its
  // popup lives on.
  return p && !p->destroyed ? p->hwnd() : nullptr;
}

// The string pointer is passed on as it is, even to a window of another thread. That works because
// send waits for the receiver's answer before it returns.
BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString) {
  WindowManager::Impl* I = enter();
  Window* w = window_or_fail(I, hWnd);
  return w && I->send(w, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) ? TRUE : FALSE;
}

int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) {
  WindowManager::Impl* I = enter();
  Window* w = window_or_fail(I, hWnd);
  if (!w || !lpString || nMaxCount <= 0) return 0;
  return static_cast<int>(
      I->send(w, WM_GETTEXT, static_cast<WPARAM>(nMaxCount), reinterpret_cast<LPARAM>(lpString)));
}

int WINAPI GetWindowTextLengthA(HWND hWnd) {
  WindowManager::Impl* I = enter();
  Window* w = window_or_fail(I, hWnd);
  // Where default_procedure answers, the terminator is not counted, so a buffer for GetWindowTextA
  // needs one more than this.
  return w ? static_cast<int>(I->send(w, WM_GETTEXTLENGTH, 0, 0)) : 0;
}

BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable) {
  WindowManager::Impl* I = enter();
  Window* w = window_or_fail(I, hWnd);
  if (!w) return FALSE;
  // The return value is the state before the call, not success: TRUE means the window was
  // disabled. A call that changes nothing sends no WM_ENABLE.
  const bool was_disabled = !w->enabled();
  if (bEnable && was_disabled) {
    // The style changes before the message goes out, so a handler that asks IsWindowEnabled sees
    // the new state.
    w->style &= ~static_cast<DWORD>(WS_DISABLED);
    I->send(w, WM_ENABLE, TRUE, 0);
    if (!w->parent) restore_focus(I, w);
  } else if (!bEnable && !was_disabled) {
    // Set before the focus is taken away, so a WM_KILLFOCUS handler that calls SetFocus on
    // something in this window is refused.
    w->style |= WS_DISABLED;
    // A disabled window loses the keyboard, and so does anything inside it.
    for (Window* f = w->queue->focus; f; f = f->parent)
      if (f == w) {
        I->set_focus(nullptr);
        break;
      }
    I->send(w, WM_ENABLE, FALSE, 0);
  }
  return was_disabled ? TRUE : FALSE;
}

BOOL WINAPI IsWindowEnabled(HWND hWnd) {
  Window* w = window_or_fail(enter(), hWnd);
  return w && w->enabled() ? TRUE : FALSE;
}

// Only a window of the calling thread's queue can take its focus, and one that is disabled, or
// inside a disabled window, cannot.
HWND WINAPI SetFocus(HWND hWnd) {
  WindowManager::Impl* I = enter();
  ThreadQueue* q = I ? I->current_queue() : nullptr;
  if (!q) return nullptr;
  Window* previous = q->focus;
  // Taken before the change, because the focus messages run handlers that may destroy the previous
  // window.
  HWND previous_handle = previous && !previous->destroyed ? previous->hwnd() : nullptr;
  if (!hWnd) {
    I->set_focus(nullptr);
    return previous_handle;
  }
  Window* w = window_or_fail(I, hWnd);
  if (!w) return nullptr;
  if (w->queue != q) {
    set_last_error(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Hidden is allowed (a dialog sets its focus before it is shown); disabled is not.
  for (const Window* a = w; a; a = a->parent)
    if (!a->enabled()) return nullptr;
  // If w already has the focus nothing is sent, and the handle returned is its own.
  I->set_focus(w);
  return previous_handle;
}

HWND WINAPI GetFocus(void) {
  WindowManager::Impl* I = enter();
  ThreadQueue* q = I ? I->current_queue() : nullptr;
  // The focus belongs to a thread's queue, so a window focused on another thread does not show up
  // here.
  return q && q->focus && !q->focus->destroyed ? q->focus->hwnd() : nullptr;
}

BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy,
                         UINT uFlags) {
  Window* w = window_or_fail(enter(), hWnd);
  if (!w) return FALSE;
  // Move comes first and keeps the size; the size is then laid from the possibly new corner. {10,
  // 10, 110, 60} with X 20, Y 30, cx 50, cy 20 becomes {20, 30, 120, 80} and then {20, 30, 70,
  // 50}.
  Rect r = w->rect;
  if (!(uFlags & SWP_NOMOVE)) {
    const int width = r.width(), height = r.height();
    r = {X, Y, X + width, Y + height};
  }
  if (!(uFlags & SWP_NOSIZE)) {
    // A negative size is taken as 0, so the right edge does not end up left of the left one.
    r.right = r.left + std::max(cx, 0);
    r.bottom = r.top + std::max(cy, 0);
  }
  w->rect = r;
  // With both flags given, hiding wins because it is applied last. Only the style bit changes; no
  // message is sent.
  if (uFlags & SWP_SHOWWINDOW) w->style |= WS_VISIBLE;
  if (uFlags & SWP_HIDEWINDOW) w->style &= ~static_cast<DWORD>(WS_VISIBLE);
  if (!(uFlags & SWP_NOZORDER)) {
    if (hWndInsertAfter == HWND_TOPMOST) w->ex_style |= WS_EX_TOPMOST;
    if (hWndInsertAfter == HWND_NOTOPMOST) w->ex_style &= ~static_cast<DWORD>(WS_EX_TOPMOST);
  }
  return TRUE;
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
  WindowManager::Impl* I = enter();
  Window* w = window_or_fail(I, hWnd);
  if (!w) return FALSE;
  if (!lpRect) {
    set_last_error(ERROR_NOACCESS);
    return FALSE;
  }
  // A control's stored rectangle is relative to its parent, so it has to be converted before it is
  // handed out.
  const Rect r = I->screen_rect(w);
  *lpRect = {r.left, r.top, r.right, r.bottom};
  return TRUE;
}

BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) {
  WindowManager::Impl* I = enter();
  Window* w = window_or_fail(I, hWnd);
  if (!w) return FALSE;
  if (!lpRect) {
    set_last_error(ERROR_NOACCESS);
    return FALSE;
  }
  // Only the size of this rectangle is used, as client coordinates start at 0, 0 in the window
  // itself.
  const Rect r = I->client_rect_on_screen(w);
  *lpRect = {0, 0, r.width(), r.height()};
  return TRUE;
}

// ---- messages ----------------------------------------------------------------------------------

LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  WindowManager::Impl* I = enter();
  Window* w = window_or_fail(I, hWnd);
  return w ? I->send(w, Msg, wParam, lParam) : 0;
}

BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  WindowManager::Impl* I = enter();
  if (!hWnd) {
    // A thread message: it goes to the calling thread's queue.
    ThreadQueue* q = I ? I->current_queue() : nullptr;
    if (!q) return FALSE;
    // No wake is needed: the calling thread is running and will look at its own queue before it
    // blocks. dispatch finds no window for the null handle, so it delivers nothing for such a
    // message.
    q->posted.push_back({nullptr, Msg, wParam, lParam, false});
    return TRUE;
  }
  Window* w = window_or_fail(I, hWnd);
  return w && I->post(w, Msg, wParam, lParam) ? TRUE : FALSE;
}

// ---- timers ------------------------------------------------------------------------------------

UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
  WindowManager::Impl* I = enter();
  ThreadQueue* q = I ? I->current_queue() : nullptr;
  if (!q) {
    set_last_error(ERROR_INVALID_FUNCTION);
    return 0;
  }
  if (hWnd) {
    Window* w = window_or_fail(I, hWnd);
    if (!w) return 0;
    // A window's timers run on the window's own thread.
    if (w->queue != q) {
      set_last_error(ERROR_WINDOW_OF_OTHER_THREAD);
      return 0;
    }
  }
  // For a thread timer set_timer may pick the identifier itself, so the caller needs the returned
  // value to kill it later.
  return I->set_timer(*q, hWnd, nIDEvent, uElapse, lpTimerFunc);
}

BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
  WindowManager::Impl* I = enter();
  ThreadQueue* q = I ? I->current_queue() : nullptr;
  if (!q) return FALSE;
  if (hWnd) {
    Window* w = window_or_fail(I, hWnd);
    if (!w) return FALSE;
    if (w->queue != q) {
      set_last_error(ERROR_WINDOW_OF_OTHER_THREAD);
      return FALSE;
    }
  }
  // A timer that does not exist gives FALSE without setting an error.
  return I->kill_timer(*q, hWnd, uIDEvent) ? TRUE : FALSE;
}

// ---- system ------------------------------------------------------------------------------------

BOOL WINAPI SystemParametersInfoA(UINT uiAction, UINT uiParam, PVOID pvParam, UINT fWinIni) {
  WindowManager::Impl* I = enter();
  if (!I) return FALSE;
  switch (uiAction) {
    case SPI_GETWORKAREA: {
      if (!pvParam) {
        set_last_error(ERROR_NOACCESS);
        return FALSE;
      }
      const Rect& a = I->work_area;
      *static_cast<RECT*>(pvParam) = {a.left, a.top, a.right, a.bottom};
      return TRUE;
    }
    case SPI_SETWORKAREA:
      if (pvParam) {
        const RECT& r = *static_cast<const RECT*>(pvParam);
        I->work_area = {r.left, r.top, r.right, r.bottom};
      } else {
        // Setting the unchanged screen again recomputes the default work area: a 768 high screen
        // gives a bottom of 738.
        I->owner.set_screen(I->screen);
      }
      return TRUE;
    default:
      set_last_error(ERROR_INVALID_SPI_VALUE);
      return FALSE;
  }
}

HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName) {
  WindowManager::Impl* I = enter();
  // Ordinal 0 made with MAKEINTRESOURCE is a null pointer too, so it is refused here. A null
  // instance is let through, since it selects the system's icons.
  if (!I || !lpIconName) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return I->load_icon(hInstance, resource_name(lpIconName));
}

}  // extern "C"
