// The desktop: per-process user-mode records and the lookup of the running one.
#include "sim/desktop.h"

#include <algorithm>
#include <utility>

#include "sim/win32.h"
#include "sim/window_manager.h"

namespace sim::win32 {

namespace {

// Live desktops in creation order. One machine at a time is the rule; with several, the
// running engine decides.
std::vector<Desktop*>& registry() {
  // Built on first use, so it exists whenever a Desktop constructor registers itself. The pointers
  // are borrowed; each destructor takes its own out.
  static std::vector<Desktop*> desktops;
  return desktops;
}

}  // namespace

// ---- fault injection ---------------------------------------------------------------------------

void FaultPlan::fail_always(Fault site, std::uint32_t error) {
  Rule& r = rule(site);
  r.kind = Rule::Kind::Always;
  r.error = error;
  r.counted = 0;
}

// Counts from the moment the rule is set and fails a single call: with n = 3 the third fails and
// the fourth passes again. An n of 0 never matches, because counting starts at 1.
void FaultPlan::fail_nth(Fault site, std::uint64_t n, std::uint32_t error) {
  Rule& r = rule(site);
  r.kind = Rule::Kind::Nth;
  r.n = n;
  r.error = error;
  r.counted = 0;
}

void FaultPlan::fail_with_probability(Fault site, double p, std::uint32_t error) {
  Rule& r = rule(site);
  r.kind = Rule::Kind::Probability;
  r.p = p;
  r.error = error;
  r.counted = 0;
}

// Only the kind is reset, so the totals given by calls() and injected() survive a cleared rule.
void FaultPlan::clear(Fault site) {
  rule(site).kind = Rule::Kind::None;
}

void FaultPlan::clear_all() {
  for (Rule& r : rules_) r.kind = Rule::Kind::None;
}

std::uint64_t FaultPlan::calls(Fault site) const {
  return rules_[static_cast<int>(site)].calls;
}

std::uint64_t FaultPlan::injected(Fault site) const {
  return rules_[static_cast<int>(site)].injected;
}

const char* FaultPlan::name(Fault site) {
  switch (site) {
    case Fault::CreateEventA:
      return "CreateEventA";
    case Fault::CreateThread:
      return "CreateThread";
    case Fault::InitCommonControlsEx:
      return "InitCommonControlsEx";
    case Fault::DeviceIoControl:
      return "DeviceIoControl";
    case Fault::Count:
      break;
  }
  return "?";
}

// Meant to be asked once per call of the site, since asking is what counts it. The error is
// written only when the answer is true.
bool FaultPlan::hit(Fault site, std::uint32_t* error) {
  Rule& r = rule(site);
  r.calls++;
  // Calls made with no rule set still add to the total but not to the count that Nth compares
  // with.
  if (r.kind == Rule::Kind::None) return false;
  r.counted++;
  bool fail = false;
  switch (r.kind) {
    case Rule::Kind::Always:
      fail = true;
      break;
    case Rule::Kind::Nth:
      fail = r.counted == r.n;
      break;
    case Rule::Kind::Probability:
      // Only probability rules draw from the fault stream, so setting an Always or Nth rule does
      // not shift its sequence.
      fail = engine_.rng(Stream::Fault).chance(r.p);
      break;
    case Rule::Kind::None:
      break;
  }
  if (!fail) return false;
  r.injected++;
  engine_.trace_mix(0xFA032000u + static_cast<std::uint64_t>(site));
  *error = r.error;
  return true;
}

// ---- the desktop -------------------------------------------------------------------------------

Desktop::Desktop(Engine& engine, UserSpec spec)
    : engine_(engine),
      faults_(engine),
      spec_(std::move(spec)),
      files_(spec_.drives),
      clock_(engine, spec_.clock) {
  // The start directory is kept in the form GetCurrentDirectoryA returns.
  WindowsPath start;
  // Zero means the path was resolved. A start directory that cannot be resolved stays as the spec
  // gave it.
  if (full_path(spec_.start_directory, "", &start) == 0) {
    start.trailing_separator = false;
    spec_.start_directory = start.text();
  }
  windows_ = std::make_unique<WindowManager>(*this);
  // Registered last, so current() cannot hand out a desktop whose windows are not built yet.
  registry().push_back(this);
}

Desktop::~Desktop() {
  // The windows go first, while the desktop is still registered and its other members are alive
  // for their teardown.
  windows_.reset();
  auto& r = registry();
  r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

// A lone desktop is returned whatever engine is running. With several, the oldest one on the
// running engine wins; if none matches, the newest is taken.
Desktop* Desktop::current() {
  auto& r = registry();
  if (r.empty()) return nullptr;
  if (r.size() == 1) return r.front();
  if (Engine* e = Engine::current())
    for (Desktop* d : r)
      if (&d->engine() == e) return d;
  return r.back();
}

// Creates the record on first request, with the spec's start directory and environment. Records
// are held by unique_ptr, so a returned reference survives growth of the list, until drop_process
// removes the record.
ProcessRecord& Desktop::process(const void* kernel_process) {
  if (ProcessRecord* found = find_process(kernel_process)) return *found;
  auto record = std::make_unique<ProcessRecord>();
  record->kernel_process = kernel_process;
  record->current_directory = spec_.start_directory;
  record->environment = spec_.environment;
  processes_.push_back(std::move(record));
  return *processes_.back();
}

ProcessRecord* Desktop::find_process(const void* kernel_process) {
  for (auto& p : processes_)
    if (p->kernel_process == kernel_process) return p.get();
  return nullptr;
}

// Streams are closed even if the process never got a record. References to the erased record
// become invalid.
void Desktop::drop_process(const void* kernel_process) {
  files_.close_streams(kernel_process);
  processes_.erase(std::remove_if(processes_.begin(), processes_.end(),
                                  [kernel_process](const std::unique_ptr<ProcessRecord>& p) {
                                    return p->kernel_process == kernel_process;
                                  }),
                   processes_.end());
}

// Borrowed pointers in order of creation, valid only as long as their records.
std::vector<const ProcessRecord*> Desktop::processes() const {
  std::vector<const ProcessRecord*> out;
  out.reserve(processes_.size());
  for (auto& p : processes_) out.push_back(p.get());
  return out;
}

// ---- the harness side (sim/win32.h) --------------------------------------------------------

std::vector<std::string> debug_output(const void* process) {
  // Looks up with find_process rather than process(), so asking about an unknown process gives an
  // empty list and creates no record.
  Desktop* d = Desktop::current();
  ProcessRecord* p = d ? d->find_process(process) : nullptr;
  return p ? p->debug_output : std::vector<std::string>{};
}

void clear_debug_output(const void* process) {
  if (Desktop* d = Desktop::current())
    if (ProcessRecord* p = d->find_process(process)) p->debug_output.clear();
}

}  // namespace sim::win32
