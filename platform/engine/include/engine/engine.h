// The deterministic engine of the simulated machine.
//
// Every simulated activity (application threads, system threads, the interrupt and DPC
// processor, timed hardware activity) runs under one Engine on one OS thread. Simulated
// threads are fibers; exactly one runs at a time, and switches happen only at scheduling
// points (calls into the engine that charge time, wait, wake or yield). Virtual time moves
// only by charged costs and by jumping to the earliest deadline when nothing can run.
// Every choice comes from seeded streams, so a run is reproducible from its seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

using Nanos = std::uint64_t;  // virtual time, nanoseconds since the engine started

constexpr Nanos kNever = ~Nanos{0};

// One seeded pseudo-random stream (xoshiro256** seeded by splitmix64).
class Rng {
 public:
  explicit Rng(std::uint64_t seed = 1);
  std::uint64_t next();
  std::uint64_t below(std::uint64_t n);  // uniform in [0, n); 0 when n is 0
  bool chance(double p);                 // true with probability p
  double unit();                         // uniform in [0, 1)

 private:
  std::uint64_t s_[4];
};

// Separate streams, so that e.g. adding a hardware jitter draw never changes the schedule.
enum class Stream { Schedule = 0, Hardware = 1, Fault = 2, Test = 3 };
constexpr int kStreamCount = 4;

// Fixed virtual costs charged by platform calls, in the orders of magnitude of a real machine.
struct CostTable {
  Nanos register_read = 800;     // non-posted read across PCI Express
  Nanos register_write = 100;    // posted write
  Nanos port_access = 1000;      // I/O port access
  Nanos control_request = 1500;  // user-mode control request round trip (system call + I/O manager)
  Nanos config_request = 3000;   // configuration request through the bus driver
  Nanos interrupt_delivery = 3000;  // from a line being asserted to the ISR running
  Nanos dpc_dispatch = 1000;        // from KeInsertQueueDpc to the DPC running
  Nanos context_switch = 2000;      // a wait that blocks, then resumes
  Nanos kernel_call = 50;           // any other kernel routine
  Nanos file_open = 20000;          // fopen: path translation and a file-system open
  Nanos crt_call = 100;     // any other C library file call (its stream lock and bookkeeping)
  Nanos file_block = 2000;  // each further 4 KiB of a file a call reads or writes
};

struct EngineConfig {
  std::uint64_t seed = 1;  // replaced by the K718_SEED environment setting when it is present
  Nanos clock_tick = 15'625'000;  // timed waits and delays end on a tick, as on Windows
  // Probability of switching to another runnable thread at a plain point; replaced by the
  // K718_PREEMPT environment setting (a decimal fraction in [0, 1]) when it is present, so that
  // a sweep can raise it for tests that never set it.
  double preemption = 0.0;
  bool paced = false;  // never run ahead of the wall clock
  // Every non-processor thread behaves as if on its own processor: one that keeps working
  // without waiting must not starve the others. After this much virtual time since it was
  // last switched in, the running thread gives way at its next point to another runnable
  // thread (a Schedule choice). 0: a thread runs until it waits (or preemption switches it).
  Nanos time_slice = 1'000'000;
  std::size_t stack_size = 256 * 1024;
  CostTable costs;
};

enum class ThreadKind {
  User,       // an application thread (belongs to a simulated process)
  System,     // a kernel system thread, or a harness thread
  Processor,  // the interrupt and DPC processor: served first whenever it is runnable
};

class Engine;

// A simulated thread. Owned by the engine; pointers stay valid until the engine is destroyed.
class Thread {
 public:
  std::uint32_t id() const { return id_; }
  const std::string& name() const { return name_; }
  ThreadKind kind() const { return kind_; }
  bool finished() const { return finished_; }
  // Per-thread state of the stand-ins (IRQL, last error, process, kernel thread object...).
  // Never thread_local: it belongs to the simulated thread.
  void* slot(int index) const { return slots_[index]; }
  void set_slot(int index, void* value) { slots_[index] = value; }
  static constexpr int kSlots = 8;

 private:
  friend class Engine;
  friend struct EngineImpl;
  std::uint32_t id_ = 0;
  std::string name_;
  ThreadKind kind_ = ThreadKind::System;
  bool finished_ = false;
  void* slots_[kSlots] = {};
  void* impl_ = nullptr;  // engine-private
};

// Well-known slot indices, so that independent stand-ins do not collide.
enum Slot : int { kSlotKernel = 0, kSlotWin32 = 1, kSlotMachine = 2, kSlotTest = 3 };

using EventId = std::uint64_t;

enum class Outcome {
  Finished,   // the awaited condition held
  Deadlock,   // nothing runnable and nothing due; report() lists every thread
  Failed,     // fail() was called (a bug check); report() says why
  TimeLimit,  // virtual time limit reached before the condition held
  // Nothing runnable and nothing due, and at least one thread waits for user input
  // (block_for_input): the operator's turn, not a deadlock. report() lists every thread.
  Idle,
};

// "Finished", "Deadlock", "Failed", "TimeLimit", "Idle": for test messages.
const char* to_string(Outcome outcome);

// Thrown by fail() when it is called outside the simulation (neither on a simulated thread nor
// in a timed event), e.g. by a test's own code between runs. The failure is recorded as well.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Engine {
 public:
  explicit Engine(EngineConfig config = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The engine that is running on this OS thread (inside run()); null outside.
  static Engine* current();

  const EngineConfig& config() const;
  std::uint64_t seed() const;  // the seed actually used (after the environment override)
  bool preemption_from_environment() const;  // K718_PREEMPT replaced config().preemption
  Rng& rng(Stream stream);

  // ---- threads -----------------------------------------------------------------------------
  // Creates a runnable thread. May be called before run() or from inside the simulation.
  // Never switches: the new thread runs when a choice picks it. Null while the engine is being
  // destroyed.
  Thread* spawn(std::string name, std::function<void()> body, ThreadKind kind = ThreadKind::System);
  Thread* self();  // the running simulated thread; null when called from a timed event
  std::vector<Thread*> threads() const;
  // "runnable", "running", "blocked", "sleeping", "finished" or "abandoned" (left by fail()).
  const char* state_name(const Thread* thread) const;
  bool in_event() const;               // true while a timed event or posted function runs
  std::size_t pending_events() const;  // timed events scheduled and not yet run or cancelled

  // ---- running -----------------------------------------------------------------------------
  // Runs the simulation until done() holds, until deadlock, failure, or virtual time passes
  // now() + limit. done() is checked whenever control returns to the scheduler (a thread
  // blocks, ends or is switched away from) and after each timed event. Threads that are still
  // alive stay suspended; a later run_until() goes on with them.
  Outcome run_until(const std::function<bool()>& done, Nanos limit = kNever);
  // Runs until the thread has finished.
  Outcome run_until_finished(Thread* thread, Nanos limit = kNever);
  // Runs until virtual time t = now() + duration (events up to t are executed). Threads that
  // wait with nothing due are normal here: time jumps to t and the outcome is Finished, not
  // Deadlock. In both run calls everything at the stop time itself still happens; the run
  // ends at the first scheduling point past it.
  Outcome run_for(Nanos duration);

  // A bug check: records the message and stops the run with Outcome::Failed. Never returns
  // when called from a simulated thread (the thread is abandoned and unwound when the engine
  // is destroyed). From a timed event it ends that event at once (an internal exception that
  // the scheduler catches; the rest of the event is skipped) and the run stops after it; a
  // [[noreturn]] function may not return. Outside the simulation it throws sim::Failure.
  // fail_soft() records the same failure and returns.
  [[noreturn]] void fail(const std::string& message);
  void fail_soft(const std::string& message);  // same, but returns (for use in events)
  bool failed() const;
  // Text for a failed or deadlocked run: the message, the seed, every thread with what it
  // waits for and since when.
  std::string report() const;

  // ---- time --------------------------------------------------------------------------------
  Nanos now() const;
  // Charges a cost to the running thread: advances virtual time and is a scheduling point.
  // Outside the simulation it advances time and runs the events that became due; inside a
  // timed event it only advances time.
  void charge(Nanos cost);
  // A scheduling point without cost; may switch when preemption is set or the time slice is
  // used up, and lets a runnable processor thread run.
  void yield();
  // The next clock tick strictly after t (timed waits end on ticks).
  Nanos next_tick_after(Nanos t) const;

  // ---- waiting -----------------------------------------------------------------------------
  // Blocks the running thread until wake() is called for it, or until the deadline passes
  // (kNever: no deadline). Returns true when woken, false on time-out. 'what' and 'object'
  // describe the wait for the deadlock report. Only on a simulated thread: elsewhere (an event,
  // the test's own code) it aborts with a message.
  bool block(const char* what, const void* object, Nanos deadline = kNever);
  // Makes a blocked thread runnable (its block() returns true). No effect on a runnable one,
  // and not remembered for a later wait. Never switches: the woken thread (the processor too)
  // runs at the next scheduling point of the running thread.
  void wake(Thread* thread);
  // Sleeps until the deadline (a plain timed wait, not woken by wake()).
  void sleep_until(Nanos deadline);
  // block() for a thread that waits for the operator (a window thread in its message loop):
  // woken by wake() or at the deadline like block(), but a run in which nothing else can
  // happen is Idle rather than deadlocked. The state name is "waiting for input".
  bool block_for_input(const char* what, const void* object, Nanos deadline = kNever);
  // True while the thread is blocked in block_for_input().
  bool waiting_for_input(const Thread* thread) const;

  // ---- the processor -----------------------------------------------------------------------
  // The Processor thread (at most one) is run first whenever it is runnable; the kernel
  // stand-in blocks it when it has no interrupt or DPC to serve and wakes it with wake().

  // ---- timed events ------------------------------------------------------------------------
  // Runs fn on the scheduler (not on a fiber) when virtual time reaches t. Events never
  // block; they may wake threads. Events at the same time run in the order scheduled.
  EventId at(Nanos t, std::function<void()> fn);
  EventId after(Nanos delay, std::function<void()> fn);
  bool cancel(EventId id);  // false when it already ran or was cancelled

  // ---- outside input (paced mode) ----------------------------------------------------------
  // Thread-safe: queues fn to run on the scheduler at the current virtual time, and wakes a
  // paced engine that is waiting for the wall clock.
  void post(std::function<void()> fn);

  // ---- trace -------------------------------------------------------------------------------
  // A hash of every switch (thread, virtual time) and every event run. Two runs with the same
  // seed and the same scenario give the same hash.
  std::uint64_t trace_hash() const;
  void trace_mix(std::uint64_t value);  // stand-ins add their own decisions
  std::uint64_t switch_count() const;   // fiber switches made so far

 private:
  std::unique_ptr<struct EngineImpl> impl_;
};

// The line failing tests print: "seed=N (replay with K718_SEED=N)", and with preemption on
// (or set from the environment) "seed=N preemption=P (replay with K718_SEED=N K718_PREEMPT=P)".
std::string seed_note(const Engine& engine);

}  // namespace sim
