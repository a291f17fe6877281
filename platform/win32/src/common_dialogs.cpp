// comdlg32: the open and save dialogs. The operator types a path (or cancels); the dialog
// checks it as its flags ask, hands it back in the application's buffer and makes its folder
// the process's current directory.
#include <algorithm>
#include <cstring>

#include "sim/files.h"
#include "user_impl.h"

namespace sim::win32 {

namespace {

// Hooks, custom templates and multiple selection change what the dialog is; none is built.
constexpr DWORD kUnbuilt =
    OFN_ENABLEHOOK | OFN_ENABLETEMPLATE | OFN_ENABLETEMPLATEHANDLE | OFN_ALLOWMULTISELECT;

std::vector<std::pair<std::string, std::string>> parse_filter(LPCSTR filter) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!filter) return out;
  // Pairs of strings, each NUL-terminated, the list ended by an empty string.
  for (const char* p = filter; *p;) {
    std::string label = p;
    p += label.size() + 1;
    if (!*p) break;
    std::string pattern = p;
    p += pattern.size() + 1;
    out.emplace_back(std::move(label), std::move(pattern));
  }
  return out;
}

// The folder of a full path: without its final backslash, except for a drive's root.
std::string folder_of(const std::string& full) {
  const std::size_t slash = full.find_last_of('\\');
  if (slash == std::string::npos) return full;
  return slash <= 2 ? full.substr(0, 3) : full.substr(0, slash);
}

std::string bare_name(const std::string& full) {
  const std::size_t slash = full.find_last_of('\\');
  return slash == std::string::npos ? full : full.substr(slash + 1);
}

// The full path the dialog hands back for what was typed in `folder`. The dialog reaches
// folders deeper than the ANSI calls do, so a path past MAX_PATH is joined as it is.
std::string full_text(const std::string& typed, const std::string& folder) {
  WindowsPath p;
  if (full_path(typed, folder, &p) == 0) return p.text();
  std::string t = typed;
  std::replace(t.begin(), t.end(), '/', '\\');
  const bool absolute = t.size() >= 3 && t[1] == ':' && t[2] == '\\';
  if (absolute) return t;
  return folder.back() == '\\' ? folder + t : folder + "\\" + t;
}

OperatorResult refused(std::string why) {
  return {OperatorStatus::Refused, std::move(why)};
}

void finish(WindowManager::Impl& I, Window* w) {
  FileDialogState& f = *w->dialog->file;
  f.answered = false;
  if (f.cancelled) {
    f.error = 0;
    I.end_dialog(w, FALSE);
    return;
  }
  OPENFILENAMEA& o = *f.request;
  const std::string& path = f.chosen;
  if (path.size() + 1 > o.nMaxFile) {
    // The first two bytes of the buffer say how many characters it needed.
    f.error = FNERR_BUFFERTOOSMALL;
    if (o.nMaxFile >= 2) {
      const WORD need = static_cast<WORD>(std::min<std::size_t>(path.size() + 1, 0xFFFF));
      std::memcpy(o.lpstrFile, &need, sizeof need);
    }
    I.end_dialog(w, FALSE);
    return;
  }
  std::memcpy(o.lpstrFile, path.c_str(), path.size() + 1);
  const std::string name = bare_name(path);
  const std::size_t name_at = path.size() - name.size();
  o.nFileOffset = static_cast<WORD>(name_at);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string::npos)
    o.nFileExtension = static_cast<WORD>(path.size());  // the terminator: no extension
  else if (dot + 1 == name.size())
    o.nFileExtension = 0;  // a name ending in a dot
  else
    o.nFileExtension = static_cast<WORD>(name_at + dot + 1);
  if (o.lpstrFileTitle && o.nMaxFileTitle > 0) {
    const std::size_t n = std::min<std::size_t>(name.size(), o.nMaxFileTitle - 1);
    std::memcpy(o.lpstrFileTitle, name.data(), n);
    o.lpstrFileTitle[n] = '\0';
  }
  // Nobody ticked "Open as read-only".
  o.Flags &= ~static_cast<DWORD>(OFN_READONLY);
  // The open dialog always leaves the folder current (OFN_NOCHANGEDIR does nothing there); the
  // save dialog unless asked not to. A folder too deep to be current stays as it was.
  if (!f.save || !(o.Flags & OFN_NOCHANGEDIR))
    set_current_directory(I.owner.desktop(), w->process, folder_of(path));
  f.error = 0;
  I.end_dialog(w, TRUE);
}

LRESULT file_dialog_procedure(WindowManager::Impl& I, Window* w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kInputFileChosen) {
    finish(I, w);
    return TRUE;
  }
  // Esc, the close box and Close come as Cancel.
  if (msg == WM_COMMAND && LOWORD(wp) == IDCANCEL) {
    w->dialog->file->cancelled = true;
    finish(I, w);
    return TRUE;
  }
  return FALSE;
}

BOOL run_file_dialog(LPOPENFILENAMEA ofn, bool save) {
  WindowManager::Impl* I = window_system();
  ThreadQueue* q = I ? I->current_queue() : nullptr;
  if (!q) return FALSE;
  DWORD& error = q->common_dialog_error;
  error = 0;
  if (!ofn) {
    error = CDERR_INITIALIZATION;
    return FALSE;
  }
  if (ofn->lStructSize != sizeof(OPENFILENAMEA) &&
      ofn->lStructSize != OPENFILENAME_SIZE_VERSION_400A) {
    error = CDERR_STRUCTSIZE;
    return FALSE;
  }
  if (ofn->Flags & kUnbuilt) {
    error = CDERR_DIALOGFAILURE;
    return FALSE;
  }
  if (!ofn->lpstrFile || ofn->nMaxFile == 0) {
    error = CDERR_INITIALIZATION;
    return FALSE;
  }
  if (std::find(ofn->lpstrFile, ofn->lpstrFile + ofn->nMaxFile, '\0') ==
      ofn->lpstrFile + ofn->nMaxFile) {
    error = FNERR_INVALIDFILENAME;  // the initial name has no terminator inside the buffer
    return FALSE;
  }
  Window* owner = nullptr;
  if (ofn->hwndOwner) {
    owner = I->top_level_of(I->find(ofn->hwndOwner));
    if (!owner) {
      error = CDERR_DIALOGFAILURE;
      return FALSE;
    }
  }
  const std::string current = current_directory(I->owner.desktop(), q->process);

  FileDialogView view;
  view.save = save;
  view.title = ofn->lpstrTitle ? ofn->lpstrTitle : (save ? "Save As" : "Open");
  view.filters = parse_filter(ofn->lpstrFilter);
  view.filter_index = static_cast<int>(ofn->nFilterIndex);
  view.flags = ofn->Flags;
  view.buffer_size = ofn->nMaxFile;
  // The dialog opens in the folder of a full path given as the name, else in the initial
  // folder, else in the current directory.
  const std::string initial = ofn->lpstrFile;
  WindowsPath p;
  if (initial.find('\\') != std::string::npos && full_path(initial, current, &p) == 0) {
    view.folder = folder_of(p.text());
    view.file_name = bare_name(p.text());
  } else {
    view.file_name = initial;
    if (ofn->lpstrInitialDir && full_path(ofn->lpstrInitialDir, current, &p) == 0)
      view.folder = p.text();
    else
      view.folder = current;
  }
  if (view.folder.size() > 3 && view.folder.back() == '\\') view.folder.pop_back();

  const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
  const Rect nc = WindowManager::Impl::nonclient(style, WS_EX_DLGMODALFRAME);
  const int width = 557 + nc.left + nc.right;
  const int height = 396 + nc.top + nc.bottom;
  const Rect& area = I->work_area;
  const int left = area.left + (area.width() - width) / 2;
  const int top = area.top + (area.height() - height) / 2;
  Window* w =
      I->create_window(*q, WindowClass::Dialog, "#32770", nullptr, owner, style,
                       WS_EX_DLGMODALFRAME, 0, view.title, {left, top, left + width, top + height});
  w->dialog = std::make_unique<DialogState>();
  w->dialog->kind = DialogKind::FileDialog;
  w->dialog->system_proc = file_dialog_procedure;
  w->dialog->base = dialog_base_units(true, "MS Shell Dlg", 8);
  w->dialog->font = "MS Shell Dlg";
  w->dialog->point_size = 8;
  w->dialog->file = std::make_unique<FileDialogState>();
  FileDialogState& f = *w->dialog->file;
  f.save = save;
  f.request = ofn;
  f.view = view;

  const bool owner_was_enabled = owner && owner->enabled();
  w->style |= WS_VISIBLE;
  if (owner_was_enabled) EnableWindow(owner->hwnd(), FALSE);
  const INT_PTR result = I->run_modal(w, owner);
  if (owner_was_enabled && !owner->destroyed) EnableWindow(owner->hwnd(), TRUE);
  error = f.error;
  I->destroy_window(w);
  return result ? TRUE : FALSE;
}

}  // namespace

OperatorResult file_dialog_choose(WindowManager::Impl& I, Window* w, const std::string& typed,
                                  bool confirm_overwrite) {
  FileDialogState& f = *w->dialog->file;
  if (f.answered) return refused("the dialog is already answered");
  if (typed.empty()) return refused("no file name");
  const OPENFILENAMEA& o = *f.request;
  std::string full = full_text(typed, f.view.folder);
  // A name typed without an extension gets the default one (its first three characters).
  if (o.lpstrDefExt && *o.lpstrDefExt && bare_name(full).find('.') == std::string::npos)
    full += "." + std::string(o.lpstrDefExt).substr(0, 3);
  // What the buffer cannot hold is handed back as the failure it makes, without checks.
  if (full.size() + 1 <= o.nMaxFile) {
    HostPath host;
    const std::uint32_t e = I.owner.desktop().files().to_host(full, f.view.folder, &host);
    const bool path_must_exist = o.Flags & (OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST);
    if (e != 0) {
      if (path_must_exist) return refused("the folder of " + full + " does not exist");
    } else {
      if (host.exists && host.directory) return refused(full + " is a folder");
      if ((o.Flags & OFN_FILEMUSTEXIST) && !host.exists) return refused(full + " does not exist");
      if (f.save && (o.Flags & OFN_OVERWRITEPROMPT) && host.exists && !confirm_overwrite)
        return refused(full + " exists and replacing it was not confirmed");
    }
  }
  f.chosen = full;
  f.cancelled = false;
  f.answered = true;
  I.post_input(w, kInputFileChosen, 0, 0);
  return {};
}

}  // namespace sim::win32

using namespace sim::win32;

extern "C" {

BOOL WINAPI GetOpenFileNameA(LPOPENFILENAMEA lpofn) {
  return run_file_dialog(lpofn, false);
}

BOOL WINAPI GetSaveFileNameA(LPOPENFILENAMEA lpofn) {
  return run_file_dialog(lpofn, true);
}

DWORD WINAPI CommDlgExtendedError(void) {
  WindowManager::Impl* I = window_system();
  ThreadQueue* q = I ? I->current_queue() : nullptr;
  return q ? q->common_dialog_error : 0;
}

}  // extern "C"
