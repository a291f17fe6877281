// What the viewer draws: a snapshot of the desktop's windows, with what the viewer cannot read
// for itself because it belongs to the engine's OS thread (the icon images, the host folders
// of the file dialogs).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>

#include "sim/resources.h"
#include "sim/window_manager.h"

namespace sim::win32 {
class Desktop;
}

namespace gui {

struct Frame {
  sim::win32::Snapshot snapshot;
  // The image of every icon handle the windows show.
  std::map<std::uintptr_t, sim::win32::IconImage> icons;
  // For each open file dialog, the host folder its Windows folder stands for through the
  // drive mapping (none when no drive holds it).
  std::map<std::uintptr_t, std::filesystem::path> dialog_folders;
};

// Takes a frame of the desktop. On the engine's OS thread (between runs or in a posted
// function), like every other look at the desktop.
Frame capture(sim::win32::Desktop& desktop);

}  // namespace gui
