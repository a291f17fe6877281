// The desktop: per-process user-mode records and the lookup of the running one.
#include "sim/desktop.h"

#include <algorithm>
#include <utility>

#include "sim/win32.h"

namespace sim::win32 {

namespace {

// Live desktops in creation order. One machine at a time is the rule; with several, the
// running engine decides.
std::vector<Desktop*>& registry() {
  static std::vector<Desktop*> desktops;
  return desktops;
}

}  // namespace

Desktop::Desktop(Engine& engine) : engine_(engine) {
  registry().push_back(this);
}

Desktop::~Desktop() {
  auto& r = registry();
  r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

Desktop* Desktop::current() {
  auto& r = registry();
  if (r.empty()) return nullptr;
  if (r.size() == 1) return r.front();
  if (Engine* e = Engine::current())
    for (Desktop* d : r)
      if (&d->engine() == e) return d;
  return r.back();
}

ProcessRecord& Desktop::process(const void* kernel_process) {
  if (ProcessRecord* found = find_process(kernel_process)) return *found;
  auto record = std::make_unique<ProcessRecord>();
  record->kernel_process = kernel_process;
  processes_.push_back(std::move(record));
  return *processes_.back();
}

ProcessRecord* Desktop::find_process(const void* kernel_process) {
  for (auto& p : processes_)
    if (p->kernel_process == kernel_process) return p.get();
  return nullptr;
}

void Desktop::drop_process(const void* kernel_process) {
  processes_.erase(std::remove_if(processes_.begin(), processes_.end(),
                                  [kernel_process](const std::unique_ptr<ProcessRecord>& p) {
                                    return p->kernel_process == kernel_process;
                                  }),
                   processes_.end());
}

std::vector<const ProcessRecord*> Desktop::processes() const {
  std::vector<const ProcessRecord*> out;
  out.reserve(processes_.size());
  for (auto& p : processes_) out.push_back(p.get());
  return out;
}

// ---- the harness side (sim/win32.h) --------------------------------------------------------

std::vector<std::string> debug_output(const void* process) {
  Desktop* d = Desktop::current();
  ProcessRecord* p = d ? d->find_process(process) : nullptr;
  return p ? p->debug_output : std::vector<std::string>{};
}

void clear_debug_output(const void* process) {
  if (Desktop* d = Desktop::current())
    if (ProcessRecord* p = d->find_process(process)) p->debug_output.clear();
}

}  // namespace sim::win32
