// A viewer and the machine it shows, wired: the machine runs on the engine link's thread, the
// viewer on the thread of the QApplication, and frames and the end of the run cross over as
// queued calls. Only the newest frame is drawn: one that a newer one overtook is dropped.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gui/engine_link.h"
#include "gui/viewer.h"

namespace gui {

class Session {
 public:
  // On the QApplication's thread; starts the machine.
  Session(Boot boot, LinkOptions options);
  // Stops the machine first, then removes the windows.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Viewer& viewer() { return viewer_; }
  EngineLink& link() { return *link_; }

  // Called on the QApplication's thread once the run is over, with the link's reason.
  void on_ended(std::function<void(const std::string&)> ended);
  bool ended() const { return end_.has_value(); }
  const std::string& end_message() const { return *end_; }

 private:
  QObject anchor_;  // the queued calls' receiver on the QApplication's thread
  Viewer viewer_;
  std::function<void(const std::string&)> on_ended_;
  std::optional<std::string> end_;
  std::mutex mutex_;
  std::optional<Frame> pending_;      // the newest frame not drawn yet
  std::unique_ptr<EngineLink> link_;  // last: it goes first
};

}  // namespace gui
