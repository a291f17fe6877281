// The viewer: the stand-in's windows as Qt widgets on a Linux desktop.
//
// Each dialog of the snapshot becomes a top-level Qt window at its place on the simulated
// screen, with its client area in the snapshot's pixels; each control becomes the matching Qt
// widget (group box, push button, edit field, static text, tree, progress bar) at its window
// rectangle and follows the stand-in's text, enabled state, selection and bar position. A
// message box becomes a real QMessageBox, a file dialog a real QFileDialog, whose host path goes
// back to the stand-in as a Windows path of its drive mapping. What a person does becomes an
// operator action, which the stand-in accepts or refuses as it would a person's input on Windows: a
// window that is disabled or held by a modal one takes no input, a window without a close box
// cannot be closed, and the main window closes only when the application says so.
//
// The viewer lives on the thread that owns the QApplication. It never touches the machine: it
// draws frames it is given and hands actions to its sink.
#pragma once

#include <QFileDialog>
#include <QMessageBox>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/engine_link.h"
#include "gui/frame.h"

namespace gui {

// Where the viewer's actions go (EngineLink::act, or a test's own queue). The completion may
// be called on any thread.
using Sink = std::function<void(Action action, Completion done)>;

class Viewer {
 public:
  explicit Viewer(Sink sink);
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Draws a frame: windows that appeared are made, the others follow, the gone ones go.
  void show(const Frame& frame);
  const Frame& frame() const;

  // The Qt window of a top-level stand-in window, a control's widget, a message box's dialog:
  // null when there is none.
  QWidget* window(std::uintptr_t handle) const;
  QWidget* control(std::uintptr_t handle) const;
  QMessageBox* message_box(std::uintptr_t handle) const;
  QFileDialog* file_dialog(std::uintptr_t handle) const;

  // What the stand-in refused of the person's input, oldest first ("click \"Write file\":
  // NotReachable ...").
  const std::vector<std::string>& refusals() const;
  // Told of each refusal as it comes (the launcher prints them).
  void on_refusal(std::function<void(const std::string&)> report);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace gui
