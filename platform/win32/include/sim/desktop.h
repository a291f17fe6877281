// The owner of user mode on the simulated machine.
//
// One Desktop runs beside one kernel over one sim::Engine; the machine creates it with the
// kernel and destroys it before. It holds what Windows keeps per session and per process for
// user mode: the per-process records (debug output now; windows, message queues, timers, the
// current directory and the environment as the stand-in grows) and the last error of calls
// made outside any simulated thread.
//
// This header never includes <windows.h>: the machine and the harness include it beside
// either API.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace sim::win32 {

// What user mode keeps for one process. Created on first use, dropped when the process goes.
struct ProcessRecord {
  const void* kernel_process = nullptr;  // the kernel stand-in's process object
  // Every OutputDebugStringA call, one string per call, in order.
  std::vector<std::string> debug_output;
};

class Desktop {
 public:
  explicit Desktop(Engine& engine);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // The desktop of the running engine; outside a run, the one desktop alive (or the latest
  // created when there are several). Null when there is none.
  static Desktop* current();
  Engine& engine() { return engine_; }

  // The record of a process, created on first use.
  ProcessRecord& process(const void* kernel_process);
  // The record when it exists, else null (never creates one).
  ProcessRecord* find_process(const void* kernel_process);
  // Drops the record of a process that has gone.
  void drop_process(const void* kernel_process);
  // Live records, in the order they were created.
  std::vector<const ProcessRecord*> processes() const;

  // The last error of calls made outside any simulated thread (the set-up code of a test):
  // there is exactly one such caller, the OS thread that runs the engine.
  std::uint32_t outside_last_error = 0;

 private:
  Engine& engine_;
  // Creation order, so that nothing iterates in the order of pointer values.
  std::vector<std::unique_ptr<ProcessRecord>> processes_;
};

}  // namespace sim::win32
