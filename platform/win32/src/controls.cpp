// The predefined controls a dialog template names: buttons, edit fields and static texts.
#include <algorithm>
#include <cctype>

#include "user_impl.h"

namespace sim::win32 {

// Reaches the parent at once through send, so its handler has run by the time this returns. The
// low word of wParam is the control's id and the high word the code: id 1001 with EN_CHANGE
// (0x0300) gives 0x030003E9. Without a parent nothing is sent.
void WindowManager::Impl::notify_command(Window* control, WORD code) {
  if (Window* parent = control->parent)
    send(parent, WM_COMMAND, MAKEWPARAM(control->id, code),
         reinterpret_cast<LPARAM>(control->hwnd()));
}

// Fills in only the sender's handle and id, so the caller must set the code and any fields after
// the header beforehand. The parent's answer comes back to the caller, or 0 when there is no
// parent.
LRESULT WindowManager::Impl::notify(Window* control, NMHDR* header) {
  header->hwndFrom = control->hwnd();
  header->idFrom = static_cast<UINT_PTR>(control->id);
  Window* parent = control->parent;
  return parent ? send(parent, WM_NOTIFY, static_cast<WPARAM>(control->id),
                       reinterpret_cast<LPARAM>(header))
                : 0;
}

// ---- buttons -----------------------------------------------------------------------------------

LRESULT WindowManager::Impl::button_procedure(Window* w, UINT msg, WPARAM wp, LPARAM lp) {
  const DWORD type = w->style & BS_TYPEMASK;
  switch (msg) {
    case WM_LBUTTONDOWN:
      // A group box takes no clicks; every other button takes the focus when pressed.
      if (type == BS_GROUPBOX) return 0;
      // Ties the two halves of a click together: WM_LBUTTONUP does nothing unless this was set
      // first.
      w->pressed = true;
      set_focus(w);
      return 0;
    case WM_LBUTTONUP:
      if (!w->pressed) return 0;
      // Cleared before the parent hears of the click, so a handler that sends this button more
      // messages finds the press already over.
      w->pressed = false;
      if (type == BS_AUTOCHECKBOX)
        w->check = w->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
      else if (type == BS_AUTORADIOBUTTON)
        w->check = BST_CHECKED;
      // Comes after the check state has changed, so a parent that asks with BM_GETCHECK in its
      // handler reads the new value.
      notify_command(w, BN_CLICKED);
      return 0;
    case BM_CLICK:
      // Replays a real click through the two cases above, so focus, check state and BN_CLICKED
      // behave the same. On a group box the press returns early, and the release then does
      // nothing.
      if (!w->enabled()) return 0;
      send(w, WM_LBUTTONDOWN, 0, 0);
      send(w, WM_LBUTTONUP, 0, 0);
      return 0;
    case BM_GETCHECK:
      return w->check;
    case BM_SETCHECK:
      w->check = static_cast<UINT>(wp);
      return 0;
    case WM_SETFOCUS:
      // Focus notices go only to parents that asked for them with BS_NOTIFY; an edit field below
      // sends its own without such a style.
      if (w->style & BS_NOTIFY) notify_command(w, 6);  // BN_SETFOCUS
      return 0;
    case WM_KILLFOCUS:
      if (w->style & BS_NOTIFY) notify_command(w, 7);  // BN_KILLFOCUS
      return 0;
    default:
      return default_procedure(w, msg, wp, lp);
  }
}

// ---- edit fields -------------------------------------------------------------------------------

namespace {

std::uint32_t length_of(const Window* w) {
  return static_cast<std::uint32_t>(w->text.size());
}

}  // namespace

// Works on the window's text and two byte offsets in its EditState. Equal offsets are a caret,
// different ones a selection; readers take the minimum and maximum rather than rely on their
// order.
LRESULT WindowManager::Impl::edit_procedure(Window* w, UINT msg, WPARAM wp, LPARAM lp) {
  EditState& e = w->edit;
  // Replaces the selection with as much of `text` as the limit leaves room for; typed and
  // replaced text never grows the field past its limit (text set with WM_SETTEXT may).
  auto replace_selection = [&](std::string text, bool undoable) {
    const std::uint32_t start = std::min(e.selection_start, e.selection_end);
    const std::uint32_t end = std::max(e.selection_start, e.selection_end);
    // What stays once the selection is gone. With a limit of 10, 9 characters and 2 selected, 7
    // are kept and 3 fit, so "abcd" goes in as "abc" and EN_MAXTEXT is sent.
    const std::uint32_t kept = length_of(w) - (end - start);
    // WM_SETTEXT can leave more text than the limit allows; the test keeps the unsigned
    // subtraction from wrapping round to a huge room.
    const std::uint32_t room = e.limit > kept ? e.limit - kept : 0;
    const bool truncated = text.size() > room;
    if (truncated) text.resize(room);
    // An undoable change keeps what it replaced; any other empties the undo buffer.
    e.can_undo = undoable;
    // The whole text is saved, not just the replaced part, so it has to be copied before the
    // replacement below.
    if (undoable) e.undo_text = w->text;
    w->text.replace(start, end - start, text);
    e.selection_start = e.selection_end = start + static_cast<std::uint32_t>(text.size());
    if (truncated) notify_command(w, EN_MAXTEXT);
    notify_command(w, EN_UPDATE);
    notify_command(w, EN_CHANGE);
  };
  switch (msg) {
    case WM_SETTEXT:
      w->text = lp ? reinterpret_cast<const char*>(lp) : "";
      e.selection_start = e.selection_end = 0;
      e.can_undo = false;
      notify_command(w, EN_UPDATE);
      notify_command(w, EN_CHANGE);
      return TRUE;
    case EM_SETSEL: {
      const int start = static_cast<int>(static_cast<INT_PTR>(wp));
      int end = static_cast<int>(lp);
      const int length = static_cast<int>(length_of(w));
      if (start == -1) {
        // Deselects, leaving the caret where it is.
        e.selection_start = e.selection_end;
        return 0;
      }
      // A negative or too large end means the end of the text, so 0 and -1 select everything. In a
      // text of 5, 3 and 99 select 3 to 5, while 4 and 1 are put in order as 1 to 4.
      if (end < 0 || end > length) end = length;
      const int s = std::clamp(start, 0, length);
      e.selection_start = static_cast<std::uint32_t>(std::min(s, end));
      e.selection_end = static_cast<std::uint32_t>(std::max(s, end));
      return 0;
    }
    case EM_GETSEL: {
      const DWORD start = std::min(e.selection_start, e.selection_end);
      const DWORD end = std::max(e.selection_start, e.selection_end);
      if (wp) *reinterpret_cast<DWORD*>(wp) = start;
      if (lp) *reinterpret_cast<DWORD*>(lp) = end;
      // The packed result has 16 bits for each offset. Beyond that only the values written through
      // the pointers are usable.
      if (start > 0xFFFF || end > 0xFFFF) return -1;
      return MAKELRESULT(start, end);
    }
    case EM_REPLACESEL:
      replace_selection(lp ? reinterpret_cast<const char*>(lp) : "", wp != 0);
      return 0;
    case EM_LIMITTEXT:
      // Zero asks for the largest limit a single-line field has.
      e.limit = wp ? static_cast<std::uint32_t>(wp) : 0x7FFFFFFE;
      return 0;
    case EM_GETLIMITTEXT:
      return static_cast<LRESULT>(e.limit);
    case EM_SETREADONLY:
      if (wp)
        w->style |= ES_READONLY;
      else
        w->style &= ~static_cast<DWORD>(ES_READONLY);
      return TRUE;
    case EM_CANUNDO:
      return e.can_undo;
    case EM_UNDO:
      if (!e.can_undo) return FALSE;
      // The swap keeps the present text as the next undo text, so a second EM_UNDO brings it back.
      // The old offsets may not fit the other text, hence the caret goes to its end.
      std::swap(w->text, e.undo_text);
      e.selection_start = e.selection_end = length_of(w);
      notify_command(w, EN_UPDATE);
      notify_command(w, EN_CHANGE);
      return TRUE;
    case WM_CHAR: {
      // Read-only stops typing alone; WM_SETTEXT and EM_REPLACESEL still change the text.
      if (w->style & ES_READONLY) return 0;
      unsigned char c = static_cast<unsigned char>(wp);
      if (c == VK_BACK) {
        // With no selection, the character before the caret is selected so that replace_selection
        // removes it. At the start of the text nothing happens and no notice is sent.
        if (e.selection_start == e.selection_end) {
          if (e.selection_end == 0) return 0;
          e.selection_start = e.selection_end - 1;
        }
        replace_selection("", true);
        return 0;
      }
      if (c < 0x20) return 0;
      // A digits-only field drops anything else that is typed.
      if ((w->style & ES_NUMBER) && !std::isdigit(c)) return 0;
      if (w->style & ES_UPPERCASE) c = static_cast<unsigned char>(std::toupper(c));
      if (w->style & ES_LOWERCASE) c = static_cast<unsigned char>(std::tolower(c));
      const std::uint32_t selected = std::max(e.selection_start, e.selection_end) -
                                     std::min(e.selection_start, e.selection_end);
      // Refused here rather than in replace_selection, which would cut the character to nothing
      // and still delete the selection. A full field of 10 with 1 selected passes, as 10 - 1 + 1
      // is not above 10.
      if (length_of(w) - selected + 1 > e.limit) {
        notify_command(w, EN_MAXTEXT);
        return 0;
      }
      replace_selection(std::string(1, static_cast<char>(c)), true);
      return 0;
    }
    case WM_LBUTTONDOWN:
      set_focus(w);
      e.selection_start = e.selection_end = length_of(w);
      return 0;
    case kInputSelectAll:
      e.selection_start = 0;
      e.selection_end = length_of(w);
      return 0;
    case WM_SETFOCUS:
      notify_command(w, EN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      notify_command(w, EN_KILLFOCUS);
      return 0;
    default:
      return default_procedure(w, msg, wp, lp);
  }
}

// ---- static texts ------------------------------------------------------------------------------

LRESULT WindowManager::Impl::static_procedure(Window* w, UINT msg, WPARAM wp, LPARAM lp) {
  return default_procedure(w, msg, wp, lp);
}

}  // namespace sim::win32
