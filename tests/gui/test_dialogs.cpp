/*
 * Runs two modal dialogs on the calling thread and records in a shared log what reaches them. The
 * main dialog's procedure logs clicks, tree selections and the close command, and from inside a
 * click it can open a message box or the progress dialog, so their log entries follow that
 * click's. Each run call returns only once EndDialog has been called for its dialog.
 */
#include "test_dialogs.h"

#include <windows.h>
#include <commctrl.h>
#include <dlfcn.h>

#include "resource.h"

namespace guitest {

// Appended to without a lock and not cleared here: clear it before a run, and read it from another
// thread only once the run is over.
std::vector<std::string> g_log;

namespace {

// The image whose resources the dialogs use: the test executable's, unless a program image
// runs them.
HINSTANCE g_instance = nullptr;
HINSTANCE self() {
  if (g_instance) return g_instance;
  static void* handle = dlopen(nullptr, RTLD_LAZY);
  return static_cast<HINSTANCE>(handle);
}

HTREEITEM add_item(HWND tree, HTREEITEM parent, const char* text) {
  TVINSERTSTRUCTA insert = {};
  insert.hParent = parent;
  insert.hInsertAfter = TVI_LAST;
  insert.item.mask = TVIF_TEXT;
  insert.item.pszText = const_cast<char*>(text);
  return reinterpret_cast<HTREEITEM>(
      SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&insert)));
}

INT_PTR CALLBACK progress_proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG:
      SetWindowTextA(h, "Writing");
      // A nonzero parameter selects the timed run; zero leaves the bar fixed at 40 with nothing to
      // end the dialog.
      if (lp) {
        SetTimer(h, 1, 10, nullptr);
      } else {
        SendDlgItemMessageA(h, IDC_PROGRESS_BAR, PBM_SETPOS, 40, 0);
      }
      return TRUE;
    case WM_TIMER: {
      SendDlgItemMessageA(h, IDC_PROGRESS_BAR, PBM_DELTAPOS, 5, 0);
      // PBM_DELTAPOS returns the old position, so the new one is asked for. From 0 in steps of 5,
      // the twentieth tick reaches 100.
      if (SendDlgItemMessageA(h, IDC_PROGRESS_BAR, PBM_GETPOS, 0, 0) >= 100) {
        KillTimer(h, 1);
        g_log.push_back("progress done");
        EndDialog(h, 1);
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

INT_PTR CALLBACK main_proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG: {
      HICON icon = LoadIconA(self(), MAKEINTRESOURCEA(IDI_K718_FWU));
      SendMessageA(h, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
      SendMessageA(h, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
      HWND tree = GetDlgItem(h, IDC_BOARD_TREE);
      HTREEITEM board = add_item(tree, TVI_ROOT, "k718_0");
      add_item(tree, board, "K742");
      add_item(tree, TVI_ROOT, "k718_1");
      // As the updater does: a tree that took the focus would select its first item.
      SetFocus(GetDlgItem(h, IDC_STATUS_LINE));
      return FALSE;
    }
    case WM_COMMAND:
      // Edit controls send WM_COMMAND too, with nonzero codes, and would fill the log. Esc passes
      // as a click with id 2 and is logged without closing the dialog.
      if (HIWORD(wp) != BN_CLICKED) return FALSE;
      g_log.push_back("command " + std::to_string(LOWORD(wp)));
      if (LOWORD(wp) == IDC_DSP_WRITE) {
        const int answer =
            MessageBoxA(h, "Write the file?", "Question", MB_YESNO | MB_ICONQUESTION);
        g_log.push_back("answer " + std::to_string(answer));
      } else if (LOWORD(wp) == IDC_POF_WRITE) {
        DialogBoxParamA(self(), MAKEINTRESOURCEA(IDD_PROGRESS), h, progress_proc, 1);
      }
      return TRUE;
    case WM_NOTIFY: {
      const auto* hdr = reinterpret_cast<const NMHDR*>(lp);
      if (hdr->code == TVN_SELCHANGEDA) {
        const auto* nm = reinterpret_cast<const NMTREEVIEWA*>(lp);
        char text[64] = {};
        TVITEMA item = {};
        item.mask = TVIF_TEXT;
        item.hItem = nm->itemNew.hItem;
        item.pszText = text;
        item.cchTextMax = sizeof text;
        SendMessageA(hdr->hwndFrom, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item));
        g_log.push_back(std::string("selected ") + text);
      }
      return FALSE;
    }
    case WM_SYSCOMMAND:
      // Windows uses the low four bits of wParam internally, so they are masked off before
      // comparing.
      if ((wp & 0xFFF0) == SC_CLOSE) {
        g_log.push_back("syscommand close");
        EndDialog(h, 0);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

void run_main_window(void* instance) {
  // Set on every call, so null brings back the executable's own resources after an earlier image.
  g_instance = static_cast<HINSTANCE>(instance);
  DialogBoxParamA(self(), MAKEINTRESOURCEA(IDD_MAIN), nullptr, main_proc, 0);
}

void run_progress_window() {
  DialogBoxParamA(self(), MAKEINTRESOURCEA(IDD_PROGRESS), nullptr, progress_proc, 0);
}

}  // namespace guitest
