// The owner of user mode on the simulated machine.
//
// One Desktop runs beside one kernel over one sim::Engine; the machine creates it with the
// kernel and destroys it before. It holds what Windows keeps per session and per process for
// user mode: the per-process records (debug output, the current directory and the environment
// now; windows, message queues and timers as the stand-in grows), the files and the clocks,
// and the last error of calls made outside any simulated thread.
//
// This header never includes <windows.h>: the machine and the harness include it beside
// either API.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "sim/clock.h"
#include "sim/files.h"
#include "sim/user_spec.h"

namespace sim::win32 {

class WindowManager;

// What user mode keeps for one process. Created on first use, dropped when the process goes.
struct ProcessRecord {
  const void* kernel_process = nullptr;  // the kernel stand-in's process object
  // Every OutputDebugStringA call, one string per call, in order.
  std::vector<std::string> debug_output;
  // The program image the process runs (its instance handle); null for harness processes.
  void* instance = nullptr;
  // A full Windows path without a final backslash, except for a drive's root ("C:\\").
  std::string current_directory;
  Environment environment;
};

// Named places where a Win32 call can be made to fail, as the call documents its failure.
enum class Fault : int {
  CreateEventA,          // CreateEventA returns NULL
  CreateThread,          // CreateThread and _beginthreadex cannot start the thread
  InitCommonControlsEx,  // InitCommonControlsEx returns FALSE (the error is not reported)
  DeviceIoControl,       // DeviceIoControl fails before the request reaches the driver
  Count
};

// Seeded fault injection per Win32 call site (draws from Stream::Fault). A site fails with a
// chosen Win32 error either always, on its n-th call counted from when the rule was set, or with
// a probability per call.
class FaultPlan {
 public:
  explicit FaultPlan(Engine& engine) : engine_(engine) {}
  void fail_always(Fault site, std::uint32_t error);
  void fail_nth(Fault site, std::uint64_t n, std::uint32_t error);
  void fail_with_probability(Fault site, double p, std::uint32_t error);
  void clear(Fault site);
  void clear_all();
  std::uint64_t calls(Fault site) const;     // calls seen since the desktop was made
  std::uint64_t injected(Fault site) const;  // failures injected
  static const char* name(Fault site);       // "CreateEventA"...
  // The stand-in asks at each call: true, with the error to report, when this one fails.
  bool hit(Fault site, std::uint32_t* error);

 private:
  struct Rule {
    enum class Kind { None, Always, Nth, Probability } kind = Kind::None;
    std::uint64_t n = 0;
    double p = 0;
    std::uint32_t error = 0;
    std::uint64_t calls = 0;
    std::uint64_t injected = 0;
    std::uint64_t counted = 0;  // calls since the rule was set
  };
  Rule& rule(Fault site) { return rules_[static_cast<int>(site)]; }
  Engine& engine_;
  std::array<Rule, static_cast<int>(Fault::Count)> rules_{};
};

class Desktop {
 public:
  explicit Desktop(Engine& engine, UserSpec spec = {});
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // The desktop of the running engine; outside a run, the one desktop alive (or the latest
  // created when there are several). Null when there is none.
  static Desktop* current();
  Engine& engine() { return engine_; }
  FaultPlan& faults() { return faults_; }
  // Windows, message queues, timers and the dialogs (sim/window_manager.h).
  WindowManager& windows() { return *windows_; }
  const UserSpec& spec() const { return spec_; }
  FileSystem& files() { return files_; }
  UserClock& clock() { return clock_; }

  // The record of a process, created on first use with the description's start directory
  // and environment.
  ProcessRecord& process(const void* kernel_process);
  // The record when it exists, else null (never creates one).
  ProcessRecord* find_process(const void* kernel_process);
  // Drops the record of a process that has gone, closing the streams it left open.
  void drop_process(const void* kernel_process);
  // Live records, in the order they were created.
  std::vector<const ProcessRecord*> processes() const;

  // ---- program images ----
  // Loads a program image (a shared module) afresh, so that its globals start zeroed: a copy
  // of the file when that image is loaded already. Returns its instance handle, or null with
  // the reason in *why.
  void* load_image(const std::string& path, std::string* why = nullptr);
  // Closes an image loaded here; no code of it may be running or suspended any more. Images
  // still open when the desktop goes are left loaded: suspended threads may still have frames
  // in them until the engine has unwound them.
  void close_image(void* instance);
  bool image_loaded(const void* instance) const;

  // The last error of calls made outside any simulated thread (the set-up code of a test):
  // there is exactly one such caller, the OS thread that runs the engine.
  std::uint32_t outside_last_error = 0;

 private:
  Engine& engine_;
  FaultPlan faults_;
  UserSpec spec_;
  FileSystem files_;
  UserClock clock_;
  // Creation order, so that nothing iterates in the order of pointer values.
  std::vector<std::unique_ptr<ProcessRecord>> processes_;
  std::vector<void*> images_;  // instances loaded and not closed
  std::unique_ptr<WindowManager> windows_;
};

}  // namespace sim::win32
