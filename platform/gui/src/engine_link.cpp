#include "gui/engine_link.h"

#include <exception>
#include <optional>
#include <utility>

#include "sim/desktop.h"

namespace gui {

EngineLink::EngineLink(Boot boot, LinkOptions options, LinkCallbacks callbacks)
    : options_(options), callbacks_(std::move(callbacks)) {
  thread_ = std::thread([this, boot = std::move(boot)]() mutable { run(std::move(boot)); });
}

EngineLink::~EngineLink() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void EngineLink::act(Action action, Completion done) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back({std::move(action), std::move(done)});
  // A running engine takes the actions at its next turn; a waiting link loop wakes.
  if (engine_) {
    sim::win32::Desktop* desktop = desktop_;
    engine_->post([this, desktop] { drain(*desktop); });
  }
  wake_.notify_all();
}

void EngineLink::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  if (engine_) engine_->post([] {});  // ends a paced wait for the wall clock
  wake_.notify_all();
}

void EngineLink::drain(sim::win32::Desktop& desktop) {
  for (;;) {
    Pending next;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    sim::win32::OperatorResult result = next.action(desktop);
    if (next.done) next.done(result);
  }
}

void EngineLink::run(Boot boot) {
  std::string why;
  Booted booted;
  try {
    booted = boot(&why);
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!booted.machine) {
    if (callbacks_.ended) callbacks_.ended("the machine did not start: " + why);
    return;
  }
  machine::Machine& m = *booted.machine;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_ = &m.engine();
    desktop_ = &m.desktop();
  }

  const bool paced = m.engine().config().paced;
  std::optional<sim::win32::Snapshot> shown;
  bool waiting_for_input = false;
  std::string end;
  for (;;) {
    drain(m.desktop());
    Frame frame = capture(m.desktop());
    const bool changed = !shown || *shown != frame.snapshot;
    if (changed) {
      shown = frame.snapshot;
      if (callbacks_.frame) callbacks_.frame(std::move(frame));
    }
    if (booted.ended && booted.ended()) {
      end = "the application has ended";
      break;
    }
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stopping_) {
        end = "stopped";
        break;
      }
      // Unpaced, a machine whose windows wait for input and show nothing new need not race
      // through virtual time: it waits for the person.
      if (!paced && waiting_for_input && !changed)
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    }
    // Unpaced, a run ends as soon as every process waits for input (timers left set do not
    // count: nothing but the person moves it on).
    const machine::Result r = paced ? m.run_for(options_.frame) : m.run_until_input(options_.frame);
    waiting_for_input = !paced && r.finished();
    if (booted.after_frame) booted.after_frame();
    if (!r.finished() && r.outcome != sim::Outcome::TimeLimit) {
      end = r.report;
      break;
    }
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_ = nullptr;
    desktop_ = nullptr;
  }
  // Whatever the person did last still reaches the machine's desktop, which refuses it now
  // that the windows are gone or stays without effect.
  drain(m.desktop());
  m.shutdown();
  const std::string problems = m.problems();
  booted.machine.reset();
  if (!problems.empty()) end += "\n" + problems;
  if (callbacks_.ended) callbacks_.ended(end);
}

}  // namespace gui
