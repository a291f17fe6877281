/*
 * Copies the desktop's state into one value that can leave the engine's thread: the window
 * snapshot, the icon images it refers to and the host folders of open file dialogs.
 */
#include "gui/frame.h"

#include "sim/desktop.h"

namespace gui {

namespace {

void collect_icons(const sim::win32::WindowManager& windows,
                   const std::vector<sim::win32::WindowView>& views, Frame* frame) {
  for (const sim::win32::WindowView& v : views) {
    for (std::uintptr_t handle : {v.big_icon, v.small_icon}) {
      // Handle 0 means no icon; a handle already collected, such as one shared by two windows, is
      // not looked up twice.
      if (handle == 0 || frame->icons.count(handle)) continue;
      if (const sim::win32::IconImage* image = windows.icon(handle))
        frame->icons.emplace(handle, *image);
    }
    collect_icons(windows, v.children, frame);
  }
}

}  // namespace

Frame capture(sim::win32::Desktop& desktop) {
  Frame frame;
  const sim::win32::WindowManager& windows = desktop.windows();
  frame.snapshot = windows.snapshot();
  collect_icons(windows, frame.snapshot.windows, &frame);
  for (const sim::win32::WindowView& v : frame.snapshot.windows) {
    if (!v.file_dialog) continue;
    sim::win32::HostPath host;
    // An entry is made only when the translation succeeds and the folder exists on the host.
    if (desktop.files().to_host(v.file_dialog->folder, "C:\\", &host) == 0 && host.exists)
      frame.dialog_folders[v.handle] = host.path;
  }
  return frame;
}

}  // namespace gui
