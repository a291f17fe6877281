// The harness: building the machine, running it, and the operations tests call.
#include <algorithm>
#include <sstream>

#include "board/machine_folder.h"
#include "machine_impl.h"
#include "sim/win32.h"

namespace machine {

void assign_resources(MachineImpl& m, BoardSlot& slot, std::uint64_t* next_memory,
                      std::uint32_t* next_port);

namespace {

constexpr std::uint64_t kMemoryBase = 0xF0000000u;
constexpr std::uint32_t kPortBase = 0xE000u;
constexpr std::uint32_t kConfigAddressPort = 0xCF8;
// The cast makes the code negative, which is how the callers here recognise a failed status.
constexpr std::int32_t kStatusInvalidDeviceState = static_cast<std::int32_t>(0xC0000184u);

}  // namespace

// ---- descriptions ------------------------------------------------------------------------------

MachineSpec MachineSpec::single_board(board::Mezzanine mezzanine, std::filesystem::path nv_folder) {
  MachineSpec spec;
  BoardSpec b;
  b.board.mezzanine = mezzanine;
  b.board.nv_folder = std::move(nv_folder);
  spec.boards.push_back(b);
  return spec;
}

MachineSpec MachineSpec::from_folder(const std::filesystem::path& folder) {
  // A folder without machine.json is initialised instead of being refused, so this call can be the
  // one that sets a folder up.
  board::MachineFolder f = std::filesystem::exists(folder / "machine.json")
                               ? board::load_machine_folder(folder)
                               : board::init_machine_folder(folder);
  MachineSpec spec;
  for (const board::MachineBoard& mb : f.boards) {
    // Only the board description comes from the folder; the other BoardSpec fields keep their
    // defaults.
    BoardSpec b;
    b.board = mb.description;
    spec.boards.push_back(b);
  }
  return spec;
}

// ---- construction ------------------------------------------------------------------------------

MachineImpl::MachineImpl(MachineSpec s) : spec(std::move(s)) {
  // The engine comes first because the kernel and the desktop are both constructed from a
  // reference to it.
  engine = std::make_unique<sim::Engine>(spec.engine);
  kernel = std::make_unique<sim::kernel::Kernel>(*engine);
  desktop = std::make_unique<sim::win32::Desktop>(*engine, spec.user);
  kernel->set_wdm_available(spec.wdm6_available);
  config_ports = std::make_unique<ConfigPorts>(*this);
  // Eight ports cover the PCI configuration address register at 0xCF8 and the data register at
  // 0xCFC.
  kernel->map_ports(kConfigAddressPort, 8, *config_ports);

  // Both counters are passed to assign_resources for one board after another, so they must live
  // outside the loop.
  std::uint64_t next_memory = kMemoryBase;
  std::uint32_t next_port = kPortBase;
  // Vector 0 means that no line has been allocated yet.
  sim::kernel::InterruptLine shared_line{};
  for (std::size_t i = 0; i < spec.boards.size(); ++i) {
    auto slot = std::make_unique<BoardSlot>();
    slot->index = static_cast<int>(i);
    slot->machine = this;
    slot->spec = spec.boards[i];
    slot->info.bus = spec.bus;
    // Board 0 is PCI device 2, board 1 is device 3, and so on.
    slot->info.device = 2 + static_cast<int>(i);
    slot->info.function = 0;
    // The host must exist before the board, which is created with a reference to it. The slot is
    // on the heap, so references to it stay good when slots grows.
    slot->host = std::make_unique<SlotHost>(*this, *slot);
    if (slot->spec.has_interrupt) {
      // With a shared line the first board that has an interrupt allocates it and later ones reuse
      // it: three such boards take one line. Otherwise each takes its own.
      if (!spec.shared_interrupt_line || shared_line.vector == 0)
        shared_line = kernel->allocate_interrupt();
      slot->info.vector = shared_line.vector;
      slot->info.irql = shared_line.level;
      slot->affinity = shared_line.affinity;
    }
    slot->board = board::Board::create(slot->spec.board, *slot->host);
    slot->board->power_on();
    assign_resources(*this, *slot, &next_memory, &next_port);
    // What the firmware leaves in the interrupt line register.
    slot->board->config_write(0x3C, 1, slot->info.vector & 0xFF);
    slots.push_back(std::move(slot));
  }
  // Runs after the loop, when every slot is in place. A failure does not throw: it is recorded in
  // problems, where boot() finds it before installing a driver.
  Result r = on_system_thread("pnp: enumerate", [this] {
    create_bus_driver();
    return enumerate();
  });
  if (!r.ok()) problems.push_back("bus enumeration failed: " + r.report);
  if (spec.firmware_time) engine->run_for(spec.firmware_time);
}

// The boards are powered off while the engine and kernel still exist. The desktop refers to the
// engine, so it is destroyed here and not left to the order of the members.
MachineImpl::~MachineImpl() {
  for (auto& slot : slots)
    if (slot->board) slot->board->power_off();
  desktop.reset();
}

// Returns null when the object is not the pdo of one of these slots.
BoardSlot* MachineImpl::slot_of_pdo(const sim::kernel::DeviceObject* pdo) {
  for (auto& s : slots)
    if (s->pdo == pdo) return s.get();
  return nullptr;
}

Result MachineImpl::finish(sim::Outcome outcome, std::int32_t status) {
  Result r;
  r.outcome = outcome;
  r.status = status;
  // Only a run that did not finish gets a report. An operation that finished with a failing status
  // has an empty one, so callers must look at the status too.
  if (outcome != sim::Outcome::Finished) {
    r.report = engine->report();
    r.report += "\n" + sim::seed_note(*engine);
  }
  return r;
}

// Runs fn on a thread of the engine and hands back its status. Called from a thread of this
// engine, it blocks that thread until fn is done, and limit is not used. Called from outside, it
// drives the engine itself until fn is done or the limit stops it.
Result MachineImpl::on_system_thread(const std::string& name,
                                     const std::function<std::int32_t()>& fn, Nanos limit) {
  // The work and its result live on this frame until the thread has finished it.
  struct Work {
    std::int32_t status = 0;
    bool done = false;
    sim::Thread* waiter = nullptr;
  };
  // Shared with the thread's function: a run that stops early returns from here while that thread
  // may still need the object.
  auto work = std::make_shared<Work>();
  sim::Engine* running = sim::Engine::current();
  // A thread of this engine must not start a nested run, so it waits as any simulated thread
  // would.
  if (running == engine.get() && engine->self()) {
    work->waiter = engine->self();
    engine->spawn(name, [this, work, fn] {
      // The status is stored and done is set before the wake, so the waiter finds both when it
      // looks again. The waiter loops because a wake alone does not prove that fn has ended.
      work->status = fn();
      work->done = true;
      engine->wake(work->waiter);
    });
    while (!work->done) engine->block("harness operation", work.get());
    return finish(sim::Outcome::Finished, work->status);
  }
  engine->spawn(name, [work, fn] {
    work->status = fn();
    work->done = true;
  });
  const sim::Outcome outcome = engine->run_until([work] { return work->done; }, limit);
  // If the run stopped before fn returned, the status is still its initial 0, and only the outcome
  // tells the two cases apart.
  return finish(outcome, work->status);
}

// ---- Process
// -------------------------------------------------------------------------------------

bool Process::ended() const {
  // The cast is sound because create_process fills this pointer from the kernel's own process
  // object.
  return static_cast<sim::kernel::Process*>(kernel_process_)->ended();
}

std::uint32_t Process::exit_code() const {
  return static_cast<sim::kernel::Process*>(kernel_process_)->exit_code();
}

void* Process::instance() const {
  const sim::win32::ProcessRecord* record = machine_->desktop->find_process(kernel_process_);
  // Null before a program is started and again after it has ended, when the handler set in
  // start_program clears it.
  return record ? record->instance : nullptr;
}

std::vector<std::string> Process::debug_output() const {
  const sim::win32::ProcessRecord* record = machine_->desktop->find_process(kernel_process_);
  return record ? record->debug_output : std::vector<std::string>{};
}

// ---- Machine
// -------------------------------------------------------------------------------------

Machine::Machine(MachineSpec spec) : impl_(std::make_unique<MachineImpl>(std::move(spec))) {}
Machine::~Machine() = default;

sim::Engine& Machine::engine() {
  return *impl_->engine;
}
sim::kernel::Kernel& Machine::kernel() {
  return *impl_->kernel;
}
sim::win32::Desktop& Machine::desktop() {
  return *impl_->desktop;
}
std::uint64_t Machine::seed() const {
  return impl_->engine->seed();
}
std::string Machine::seed_note() const {
  return sim::seed_note(*impl_->engine);
}
const MachineSpec& Machine::spec() const {
  return impl_->spec;
}

int Machine::board_count() const {
  return static_cast<int>(impl_->slots.size());
}
board::Board& Machine::board(int index) {
  // at() throws std::out_of_range for a bad index, here and in the other accessors that take one.
  return *impl_->slots.at(index)->board;
}
board::Harness& Machine::harness(int index) {
  return board(index).harness();
}
const SlotInfo& Machine::slot(int index) const {
  return impl_->slots.at(index)->info;
}
BoardState Machine::state(int index) const {
  return impl_->slots.at(index)->state;
}
_DEVICE_OBJECT* Machine::pdo(int index) const {
  return impl_->slots.at(index)->pdo;
}
_DEVICE_OBJECT* Machine::top(int index) const {
  BoardSlot& s = *impl_->slots.at(index);
  // A slot without a pdo has no stack to ask about, so the answer is null.
  return s.pdo ? impl_->kernel->top_of_stack(s.pdo) : nullptr;
}
int Machine::pci_power_state(int index) {
  return static_cast<int>(board(index).harness().power_state());
}
_DRIVER_OBJECT* Machine::driver() const {
  // The stored pointer can outlast the loaded driver, so the kernel is asked before it is handed
  // out.
  sim::kernel::DriverObject* d = impl_->function_driver;
  return d && impl_->kernel->driver_loaded(d) ? d : nullptr;
}

// Starts the boards in slot order and goes on after a failure, so one bad board does not keep the
// others from starting.
Result Machine::start_boards() {
  MachineImpl& m = *impl_;
  return m.on_system_thread("pnp: start", [&m] {
    std::int32_t status = 0;
    for (auto& slot : m.slots) {
      if (slot->state != BoardState::Added) continue;
      const std::int32_t s = m.start(*slot);
      // Keeps the first failure: results of 0, -5 and -7 give -5.
      if (s < 0 && status >= 0) status = s;
    }
    return status;
  });
}

Result Machine::start_board(int index) {
  MachineImpl& m = *impl_;
  // Looked up on the caller's side, so a bad index throws before any system thread exists.
  BoardSlot& slot = *m.slots.at(index);
  return m.on_system_thread("pnp: start", [&m, &slot] {
    // A stopped board may be started here as well; restart_board accepts only a stopped one. Any
    // other state is refused without reaching the driver.
    if (slot.state != BoardState::Added && slot.state != BoardState::Stopped)
      return kStatusInvalidDeviceState;
    return m.start(slot);
  });
}

Result Machine::remove_board(int index) {
  MachineImpl& m = *impl_;
  BoardSlot& slot = *m.slots.at(index);
  return m.on_system_thread("pnp: remove", [&m, &slot] { return m.remove(slot, true); });
}

Result Machine::surprise_remove(int index) {
  MachineImpl& m = *impl_;
  BoardSlot& slot = *m.slots.at(index);
  return m.on_system_thread("pnp: surprise removal", [&m, &slot] { return m.surprise(slot); });
}

Result Machine::stop_board(int index) {
  MachineImpl& m = *impl_;
  BoardSlot& slot = *m.slots.at(index);
  return m.on_system_thread("pnp: stop", [&m, &slot] { return m.stop(slot); });
}

Result Machine::restart_board(int index) {
  MachineImpl& m = *impl_;
  BoardSlot& slot = *m.slots.at(index);
  return m.on_system_thread("pnp: restart", [&m, &slot] {
    if (slot.state != BoardState::Stopped) return kStatusInvalidDeviceState;
    return m.start(slot);
  });
}

Result Machine::send_pnp(int index, std::uint8_t minor) {
  MachineImpl& m = *impl_;
  BoardSlot& slot = *m.slots.at(index);
  return m.on_system_thread("pnp: request", [&m, &slot, minor] { return m.pnp(slot, minor); });
}

// Removes each board that still has a live stack, then unloads a driver left without one. It goes
// on after a failed removal and returns the first failure.
Result Machine::shutdown() {
  MachineImpl& m = *impl_;
  return m.on_system_thread("pnp: shut down", [&m] {
    std::int32_t status = 0;
    for (auto& slot : m.slots) {
      if (slot->state == BoardState::Present || slot->state == BoardState::Removed) continue;
      if (slot->state == BoardState::SurpriseRemoved) continue;  // waits for its last handle
      const std::int32_t s = m.remove(*slot, false);
      if (s < 0 && status >= 0) status = s;
    }
    // The driver goes when its last device has gone (the kernel unloads it then); one that
    // never had a device is unloaded here.
    if (m.function_driver && m.kernel->driver_loaded(m.function_driver)) {
      // A surprise-removed board still counts as a stack here, so the driver stays loaded while
      // such a board waits for its handles.
      bool any_stack = false;
      for (auto& slot : m.slots)
        if (slot->state != BoardState::Present && slot->state != BoardState::Removed)
          any_stack = true;
      if (!any_stack) m.kernel->unload_driver(m.function_driver);
    }
    return status;
  });
}

// ---- power
// ----------------------------------------------------------------------------------------

void Machine::set_wdm_available(bool available) {
  // Both are changed so that spec() keeps agreeing with what the kernel offers.
  impl_->spec.wdm6_available = available;
  impl_->kernel->set_wdm_available(available);
}

bool Machine::asleep() const {
  return impl_->asleep;
}

const std::vector<PowerRecord>& Machine::power_log(int index) const {
  return impl_->slots.at(index)->power_log;
}

int Machine::system_state_registrations() const {
  return static_cast<int>(impl_->kernel->system_state_registrations().size());
}

namespace {
constexpr std::uint8_t kMinorSetPower = 0x02;
constexpr std::uint8_t kMinorQueryPower = 0x03;
// The state that wake sends, and that a vetoed sleep sends to the stacks it has already asked.
constexpr int kPowerSystemWorking = 1;

// A power request needs a device stack to receive it. Boards that were never enumerated, are gone
// or have been removed are passed over by sleep and wake.
bool has_stack(const BoardSlot& slot) {
  return slot.pdo && !slot.gone && slot.state != BoardState::Removed;
}
}  // namespace

// Works in two rounds: every stack is queried, and only if none refuses is the new state set. A
// refusal is reported through the veto fields as well as the status.
PowerResult Machine::sleep(int system_state) {
  MachineImpl& m = *impl_;
  PowerResult out;
  // Shared for the same reason as the work record in on_system_thread: the thread may outlive this
  // call if the run stops early.
  auto veto = std::make_shared<PowerResult>();
  Result r = m.on_system_thread("power: sleep", [&m, system_state, veto] {
    // Queries go to every stack first; devices deeper in the tree would come first, and the
    // boards are siblings, so they go from the last one found to the first.
    std::vector<BoardSlot*> queried;
    for (auto it = m.slots.rbegin(); it != m.slots.rend(); ++it) {
      BoardSlot& slot = **it;
      if (!has_stack(slot)) continue;
      // Added before the query, so the board that refuses is also told to stay in the working
      // state. With boards 2, 1 and 0, a refusal by board 1 sends that to 2 and 1; board 0 was
      // never asked and gets nothing.
      queried.push_back(&slot);
      const std::int32_t s = m.power(slot, kMinorQueryPower, true, system_state);
      if (s < 0) {
        veto->vetoed = true;
        veto->vetoing_board = slot.index;
        veto->veto_status = s;
        break;
      }
    }
    if (veto->vetoed) {
      // The stacks that agreed are told that the system stays where it is.
      for (BoardSlot* slot : queried) m.power(*slot, kMinorSetPower, true, kPowerSystemWorking);
      // Returns before asleep is set, since the machine has not changed state.
      return veto->veto_status;
    }
    std::int32_t status = 0;
    for (BoardSlot* slot : queried) {
      const std::int32_t s = m.power(*slot, kMinorSetPower, true, system_state);
      if (s < 0 && status >= 0) status = s;
    }
    // Set even if a stack failed the request; by now the others have been told to sleep. The first
    // failure is in the status.
    m.asleep = true;
    return status;
  });
  // Assigns only the Result part, which leaves the veto fields to be filled below.
  static_cast<Result&>(out) = r;
  out.vetoed = veto->vetoed;
  out.vetoing_board = veto->vetoing_board;
  out.veto_status = veto->veto_status;
  return out;
}

PowerResult Machine::wake() {
  MachineImpl& m = *impl_;
  PowerResult out;
  Result r = m.on_system_thread("power: wake", [&m] {
    std::int32_t status = 0;
    // First board to last, the reverse of the order used by sleep. Waking has no query round, so
    // the veto fields keep their defaults.
    for (auto& slot : m.slots) {
      if (!has_stack(*slot)) continue;
      const std::int32_t s = m.power(*slot, kMinorSetPower, true, kPowerSystemWorking);
      if (s < 0 && status >= 0) status = s;
    }
    m.asleep = false;
    return status;
  });
  static_cast<Result&>(out) = r;
  return out;
}

// ---- processes and running -------------------------------------------------------------------

Process& Machine::create_process(std::string name, bool elevated) {
  ProcessStart start;
  start.elevated = elevated;
  return create_process(std::move(name), std::move(start));
}

// Creates the kernel process and its desktop record but no thread; nothing runs until spawn or
// start_program is called.
Process& Machine::create_process(std::string name, ProcessStart start) {
  const bool elevated = start.elevated;
  auto p = std::make_unique<Process>();
  // A copy, because the name itself is moved into the kernel call below.
  p->name_ = name;
  p->elevated_ = elevated;
  p->kernel_process_ = impl_->kernel->create_process(std::move(name), elevated);
  p->machine_ = impl_.get();
  sim::win32::ProcessRecord& record = impl_->desktop->process(p->kernel_process_);
  // Replaced only when the caller gave an environment; otherwise the record keeps the one it has.
  if (start.environment) record.environment = std::move(*start.environment);
  if (!start.current_directory.empty()) {
    // A refused directory does not stop the creation. It is noted in problems, and the process is
    // returned all the same.
    const std::uint32_t error = sim::win32::set_current_directory(
        *impl_->desktop, p->kernel_process_, start.current_directory);
    if (error)
      impl_->problems.push_back("process " + p->name_ + ": start directory " +
                                start.current_directory + " refused with error " +
                                std::to_string(error));
  }
  // Held by pointer, so the returned reference stays good when more processes are added.
  impl_->processes.push_back(std::move(p));
  return *impl_->processes.back();
}

sim::Thread* Machine::spawn(Process& process, std::string name, std::function<void()> body) {
  return impl_->kernel->spawn_user_thread(
      static_cast<sim::kernel::Process*>(process.kernel_process()), std::move(name),
      std::move(body));
}

// Loads the image, records it in the process and starts a main thread that calls WinMain. The
// process must not have ended or have a program already. On failure it returns null, with the
// reason in why if that is given.
sim::Thread* Machine::start_program(Process& process, const ProgramImage& image,
                                    std::string command_line, std::string* why) {
  MachineImpl& m = *impl_;
  auto* kp = static_cast<sim::kernel::Process*>(process.kernel_process());
  sim::win32::ProcessRecord& record = m.desktop->process(kp);
  if (record.instance != nullptr || kp->ended()) {
    if (why) *why = "the process already runs a program";
    return nullptr;
  }
  std::string reason;
  void* instance = m.desktop->load_image(image.module.string(), &reason);
  if (instance == nullptr) {
    if (why) *why = "cannot load " + image.module.string() + ": " + reason;
    return nullptr;
  }
  // Checked before anything is recorded, so a module without an entry point is closed again and
  // the process can still be given another program.
  if (sim::win32::image_symbol(instance, "WinMain") == nullptr) {
    m.desktop->close_image(instance);
    if (why) *why = image.module.string() + " exports no WinMain";
    return nullptr;
  }
  // Set before the thread exists, so a second start is refused from this point on.
  record.instance = instance;
  sim::win32::Desktop* desktop = m.desktop.get();
  // Registered before the main thread is spawned, so even a program that ends at once is cleaned
  // up. The record is looked up again because it may be gone by then, and its pointer is cleared
  // before the image is closed so that it never refers to a closed image.
  m.kernel->end_with_last_thread(kp, [desktop, kp, instance] {
    if (sim::win32::ProcessRecord* r = desktop->find_process(kp)) r->instance = nullptr;
    desktop->close_image(instance);
  });
  constexpr int kShowDefault = 10;  // SW_SHOWDEFAULT
  sim::kernel::Kernel* kernel = m.kernel.get();
  // The command line is moved into the thread's function, which keeps its buffer alive during
  // WinMain. The lambda is mutable so that data() gives writable characters.
  return spawn(process, process.name() + ": main",
               [kernel, kp, instance, command_line = std::move(command_line)]() mutable {
                 // Starts at 0, so the exit code is defined even if no result is written.
                 int result = 0;
                 sim::win32::run_win_main(instance, command_line.data(), kShowDefault, &result);
                 kernel->set_exit_code(kp, static_cast<std::uint32_t>(result));
               });
}

// Marked as a system thread, so run() does not wait for it.
sim::Thread* Machine::spawn_system(std::string name, std::function<void()> body) {
  return impl_->engine->spawn(std::move(name), std::move(body), sim::ThreadKind::System);
}

// Finishes when no user thread is left unfinished. System threads may still be active then, and
// with no user threads at all the condition holds from the start.
Result Machine::run(Nanos limit) {
  sim::Engine& e = *impl_->engine;
  return impl_->finish(e.run_until(
                           [&e] {
                             for (sim::Thread* t : e.threads())
                               if (t->kind() == sim::ThreadKind::User && !t->finished())
                                 return false;
                             return true;
                           },
                           limit),
                       0);
}

// Stops once each process with live user threads is idle, which means that all those threads wait
// for input. One busy thread keeps the run going even if its process has others that wait.
Result Machine::run_until_input(Nanos limit) {
  sim::Engine& e = *impl_->engine;
  sim::kernel::Kernel& k = *impl_->kernel;
  return impl_->finish(
      e.run_until(
          [&e, &k] {
            // Per process (in the order met): do all its threads wait for input?
            std::vector<std::pair<sim::kernel::Process*, bool>> seen;
            // The flag of a process starts with its first thread and is and-ed with each later
            // one: waiting, busy, waiting gives false.
            for (auto [process, thread] : k.live_user_threads()) {
              const bool waits = e.waiting_for_input(thread);
              auto it = std::find_if(seen.begin(), seen.end(),
                                     [process](auto& s) { return s.first == process; });
              if (it == seen.end())
                seen.emplace_back(process, waits);
              else
                it->second = it->second && waits;
            }
            // True for an empty list too, so the run also ends when no user thread is alive.
            return std::all_of(seen.begin(), seen.end(), [](auto& s) { return s.second; });
          },
          limit),
      0);
}

Result Machine::run_until_finished(sim::Thread* thread, Nanos limit) {
  return impl_->finish(impl_->engine->run_until_finished(thread, limit), 0);
}

Result Machine::run_until(const std::function<bool()>& done, Nanos limit) {
  return impl_->finish(impl_->engine->run_until(done, limit), 0);
}

Result Machine::run_for(Nanos duration) {
  return impl_->finish(impl_->engine->run_for(duration), 0);
}

// Waits only for the thread it spawns; other threads that body starts may still be running on
// return.
Result Machine::run_in_process(Process& process, std::function<void()> body, Nanos limit) {
  sim::Thread* t = spawn(process, process.name() + ": main", std::move(body));
  return run_until_finished(t, limit);
}

Result Machine::run_in_process(bool elevated, std::function<void()> body, Nanos limit) {
  // Each call makes a new process, and the machine keeps it after the body has ended.
  Process& p = create_process(elevated ? "app (elevated)" : "app", elevated);
  return run_in_process(p, std::move(body), limit);
}

Result Machine::run_in_kernel(std::function<void()> body, Nanos limit) {
  return run_until_finished(spawn_system("kernel: test", std::move(body)), limit);
}

// ---- trace and verifier -----------------------------------------------------------------------

void Machine::set_trace(bool on) {
  impl_->tracer.on = on;
}
const std::vector<Access>& Machine::trace() const {
  // A reference to the log itself, not a snapshot: clear_trace empties what the caller is looking
  // at.
  return impl_->tracer.log;
}
void Machine::clear_trace() {
  impl_->tracer.log.clear();
}

std::string Machine::verifier_report() const {
  return impl_->kernel->verifier().report();
}

// Gathers what went wrong into one text, and an empty text means there is nothing to report. It
// covers a failed run, bug checks, noted problems, requests still pending at the bus driver and
// leaked pool.
std::string Machine::problems() const {
  MachineImpl& m = *impl_;
  std::ostringstream out;
  if (m.engine->failed()) out << "the run failed:\n" << m.engine->report() << "\n";
  for (const sim::kernel::BugCheck& b : m.kernel->verifier().bug_checks())
    out << "bug check " << b.rule << " in " << b.call << " (thread " << b.thread
        << "): " << b.details << "\n";
  for (const std::string& p : m.problems) out << p << "\n";
  for (const auto& slot : m.slots)
    if (slot->outstanding)
      out << "board " << slot->index << ": " << slot->outstanding
          << " request(s) still pending at the bus driver\n";
  // Pool still owned by a driver that has no device left is a leak.
  if (m.function_driver && m.kernel->driver_loaded(m.function_driver)) {
    // While a device is left its driver may rightly own pool, so the leak list is read only when
    // no slot has a stack.
    bool any_stack = false;
    for (const auto& slot : m.slots)
      if (slot->state != BoardState::Present && slot->state != BoardState::Removed)
        any_stack = true;
    if (!any_stack)
      for (const sim::kernel::PoolLeak& leak : m.kernel->verifier().live_pool(m.function_driver))
        out << "leak: " << leak.count << " block(s) of " << leak.size << " bytes, tag 0x"
            << std::hex << leak.tag << std::dec << "\n";
  }
  std::string text = out.str();
  // Added only to a text that already has content, because callers such as boot() test for an
  // empty one.
  if (!text.empty()) text += seed_note() + "\n";
  return text;
}

// Builds a machine, installs the driver and starts the boards, in that order, as each step needs
// the one before. Any failure returns null and destroys the machine, so the reason in why is all
// that remains of it.
std::unique_ptr<Machine> boot(MachineSpec spec, const DriverImage& image,
                              const std::filesystem::path& inf, std::string* why) {
  auto m = std::make_unique<Machine>(std::move(spec));
  // The constructor records enumeration failures and does not throw them, so they have to be
  // looked for here.
  const std::string before = m->problems();
  if (!before.empty()) {
    if (why) *why = before;
    return nullptr;
  }
  // An empty path means there is no information file, and the driver is installed as a plain
  // service.
  Result r = inf.empty() ? m->install_service(image) : m->install(image, inf);
  if (!r.ok()) {
    if (why) *why = "install failed, status " + std::to_string(r.status) + "\n" + r.report;
    return nullptr;
  }
  r = m->start_boards();
  if (!r.ok()) {
    if (why) *why = "start failed, status " + std::to_string(r.status) + "\n" + r.report;
    return nullptr;
  }
  return m;
}

}  // namespace machine
