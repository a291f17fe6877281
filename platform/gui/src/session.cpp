#include "gui/session.h"

#include <utility>

namespace gui {

Session::Session(Boot boot, LinkOptions options)
    : viewer_([this](Action action, Completion done) {
        link_->act(std::move(action), std::move(done));
      }) {
  LinkCallbacks callbacks;
  callbacks.frame = [this](Frame frame) {
    bool first;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      first = !pending_.has_value();
      pending_ = std::move(frame);
    }
    if (!first) return;  // a draw is on its way and will take this newer frame
    QMetaObject::invokeMethod(
        &anchor_,
        [this] {
          std::optional<Frame> frame;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            frame.swap(pending_);
          }
          if (frame) viewer_.show(*frame);
        },
        Qt::QueuedConnection);
  };
  callbacks.ended = [this](std::string why) {
    QMetaObject::invokeMethod(
        &anchor_,
        [this, why] {
          // The last frame may still wait to be drawn; it is older than the end.
          std::optional<Frame> frame;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            frame.swap(pending_);
          }
          if (frame) viewer_.show(*frame);
          end_ = why;
          if (on_ended_) on_ended_(why);
        },
        Qt::QueuedConnection);
  };
  link_ = std::make_unique<EngineLink>(std::move(boot), options, std::move(callbacks));
}

Session::~Session() {
  link_.reset();
}

void Session::on_ended(std::function<void(const std::string&)> ended) {
  on_ended_ = std::move(ended);
}

}  // namespace gui
