// The simulated machine on an OS thread of its own, beside a viewer on the main one.
//
// Everything of the machine (booting it, running it, the operator's actions, snapshots, shutting
// it down and destroying it) happens on the link's thread: fibers and the engine never move
// between OS threads. The viewer reaches the machine only through act(), which queues an
// action and wakes the engine, and hears from it only through the callbacks, which the link
// calls on its own thread (the viewer hands them on to its thread).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gui/frame.h"
#include "machine/machine.h"
#include "sim/operator.h"

namespace gui {

// One thing a person did, done on the engine's thread against the machine's desktop.
using Action = std::function<sim::win32::OperatorResult(sim::win32::Desktop&)>;
// Told how an action went (on the engine's thread).
using Completion = std::function<void(const sim::win32::OperatorResult&)>;

// A booted machine and how to tell that the application shown has ended.
struct Booted {
  std::unique_ptr<machine::Machine> machine;
  std::function<bool()> ended;  // null: the application runs until the link stops
  // Called on the link's thread after each frame of virtual time (the launcher prints the
  // debug output that came meanwhile); may be null.
  std::function<void()> after_frame;
};
// Boots the machine (on the link's thread); on failure a null machine and the reason in *why.
// A person's machine is paced (MachineSpec::engine.paced): virtual time follows the wall clock,
// as a person expects of a 10 ms timer or a 7 s erase. An unpaced one runs as fast as it can
// until the application waits for input, and then waits for the next action (tests).
using Boot = std::function<Booted(std::string* why)>;

struct LinkOptions {
  // Virtual time between two looks at the windows.
  machine::Nanos frame = 16 * machine::kMillisecond;
};

struct LinkCallbacks {
  std::function<void(Frame)> frame;        // the windows changed
  std::function<void(std::string)> ended;  // the run is over: why, in a line or a report
};

class EngineLink {
 public:
  // Starts the thread, which boots the machine and runs it.
  EngineLink(Boot boot, LinkOptions options, LinkCallbacks callbacks);
  // Stops the run, shuts the machine down and joins the thread.
  ~EngineLink();
  EngineLink(const EngineLink&) = delete;
  EngineLink& operator=(const EngineLink&) = delete;

  // Thread-safe: queues the action for the engine's thread. Actions run in the order given.
  void act(Action action, Completion done = {});
  // Thread-safe: asks the run to end; the `ended` callback follows.
  void stop();

 private:
  struct Pending {
    Action action;
    Completion done;
  };
  void run(Boot boot);
  void drain(sim::win32::Desktop& desktop);

  LinkOptions options_;
  LinkCallbacks callbacks_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;
  bool stopping_ = false;
  sim::Engine* engine_ = nullptr;  // while the machine runs, under mutex_
  sim::win32::Desktop* desktop_ = nullptr;
  std::thread thread_;
};

}  // namespace gui
