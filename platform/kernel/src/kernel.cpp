// The kernel object, per-thread state, the verifier's bug check, the interrupt and DPC
// processor, IRQL, spin locks, dispatcher objects, waits and system threads.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "kernel_impl.h"

namespace sim::kernel {

namespace {

// A function-local static is built on first use. Entries stay in construction order, so back() is
// the newest machine still alive.
std::vector<std::pair<Engine*, Kernel*>>& registry() {
  static std::vector<std::pair<Engine*, Kernel*>> kernels;
  return kernels;
}
// Caches the machine created or looked up last, so Kernel::current() rarely has to search. The
// destructor must replace it when its own machine goes, or it would dangle.
Kernel* g_last = nullptr;
// Mirrors registry().size() so the common case of one machine is a single comparison.
int g_alive = 0;

// Thrown by PsTerminateSystemThread; caught at the bottom of the thread's fiber.
struct ThreadExit {
  // Ends up in the thread object's exit_status.
  NTSTATUS status;
};

// System time of virtual time 0: 2026-01-01 00:00 UTC in 100 ns units since 1601.
constexpr LONGLONG kSystemTimeBase = 134115264000000000LL;

// Compared by address, never by name: ObReferenceObjectByHandle accepts a type pointer only if it
// is null or points here.
_OBJECT_TYPE g_thread_type{"Thread"};
POBJECT_TYPE g_thread_type_ptr = &g_thread_type;

}  // namespace

}  // namespace sim::kernel

// Callers write *PsThreadType to obtain the type, hence the extra pointer between this and
// g_thread_type.
POBJECT_TYPE* PsThreadType = &sim::kernel::g_thread_type_ptr;

namespace sim::kernel {

// Kernel routines have no context parameter, so they find their machine through here. Without a
// machine there is no engine to report a failure to, so the process is aborted.
Kernel::Impl& K() {
  Kernel* k = Kernel::current();
  if (k == nullptr) {
    std::fprintf(stderr, "kernel routine called with no simulated machine running\n");
    std::abort();
  }
  return k->impl();
}

Kernel* Kernel::current() {
  // One machine at a time is the rule; only with several does the running engine decide.
  if (g_alive == 1) return g_last;
  auto& r = registry();
  Engine* e = Engine::current();
  // The cached machine is good if no engine is running or if the running engine is its own.
  // Otherwise the registry is searched by engine, and a hit becomes the new cached value.
  if (g_last != nullptr && (e == nullptr || &g_last->engine() == e)) return g_last;
  for (auto& [engine, kernel] : r) {
    if (engine == e) {
      g_last = kernel;
      return kernel;
    }
  }
  // The running engine has no registered kernel: fall back to the newest machine, or null when
  // there is none, which K() turns into an abort.
  return r.empty() ? nullptr : r.back().second;
}

Kernel::Kernel(Engine& engine) : impl_(std::make_unique<Impl>(*this, engine)) {
  // Registration comes before the spawn so that K() can already find this machine when the
  // processor thread runs its first kernel call.
  registry().emplace_back(&engine, this);
  g_last = this;
  g_alive = static_cast<int>(registry().size());
  impl_->processor = engine.spawn(
      "processor", [this] { impl_->processor_main(); }, ThreadKind::Processor);
}

Kernel::~Kernel() {
  auto& r = registry();
  r.erase(std::remove_if(r.begin(), r.end(), [this](auto& p) { return p.second == this; }),
          r.end());
  // Leave the cache on a live machine or on null, never on the object being destroyed.
  if (g_last == this) g_last = r.empty() ? nullptr : r.back().second;
  g_alive = static_cast<int>(r.size());
  // Threads the engine has not finished yet still have frames that refer to the kernel's
  // records; they are unwound when the engine goes, after this. Keep the records (reachable)
  // and free only the large memory now.
  impl_->release_memory();
  // Driver frames may still unwind after this. ~DriverCall reads the flag and then no longer tries
  // to wake anyone.
  impl_->gone = true;
  // The vector is allocated and never deleted, so no static destructor frees the records at
  // process exit while late frames might still use them.
  static auto* graveyard = new std::vector<std::unique_ptr<Impl>>();
  graveyard->push_back(std::move(impl_));
}

Engine& Kernel::engine() {
  return impl_->engine;
}
Verifier& Kernel::verifier() {
  return impl_->verifier;
}
FaultPlan& Kernel::faults() {
  return impl_->faults;
}

Kernel::Impl::Impl(Kernel& s, Engine& e)
    : self(s), engine(e), costs(e.config().costs), verifier(*this), faults(e) {
  // An uninitialised list head has null links. The processor thread tests this queue on its first
  // pass, so it has to be a valid empty list by then.
  InitializeListHead(&dpc_queue);
  event_state.irql = PASSIVE_LEVEL;
  init_io_region();
}

// Finds the kernel's record for an engine thread, creating it on first use and caching it in the
// thread's slot. Code running outside any thread, such as a timed event, passes null and shares
// event_state. The unique_ptr keeps a record's address fixed while thread_states grows, which
// matters because spin locks store that address as their owner.
KThreadState* Kernel::Impl::state_of(Thread* t) {
  if (t == nullptr) return &event_state;
  auto* st = static_cast<KThreadState*>(t->slot(kSlotKernel));
  if (st == nullptr) {
    thread_states.push_back(std::make_unique<KThreadState>());
    st = thread_states.back().get();
    st->thread = t;
    t->set_slot(kSlotKernel, st);
  }
  return st;
}

KThreadState* Kernel::Impl::state() {
  return state_of(engine.self());
}

std::string Kernel::Impl::thread_name() const {
  Thread* t = engine.self();
  return t ? t->name() : std::string("(timed event)");
}

// Records the violation in the verifier first and then fails the engine, so the entry exists
// however the failure unwinds. Callers depend on this not returning: interrupt_record, for one,
// has no return statement after its last call. The message reads "BUGCHECK rule in call (thread
// name): details", with the last part left out when details is empty.
void Kernel::Impl::bug_check(const char* rule, const char* call, const std::string& details) {
  BugCheck b;
  b.rule = rule;
  b.call = call;
  b.thread = thread_name();
  b.details = details;
  b.time = engine.now();
  verifier.checks_.push_back(b);
  std::string msg = "BUGCHECK " + b.rule + " in " + b.call + " (thread " + b.thread + ")";
  if (!details.empty()) msg += ": " + details;
  engine.fail(msg);
}

void Kernel::Impl::require_irql(KIRQL max, const char* call) {
  require_irql(max, call, state());
}

// For example, KeSetEvent allows DISPATCH_LEVEL (2), so a call at 5 gives "called at IRQL 5,
// allowed at most 2".
void Kernel::Impl::irql_failure(KIRQL max, const char* call, KThreadState* st) {
  bug_check(
      "IRQL_NOT_LESS_OR_EQUAL", call,
      "called at IRQL " + std::to_string(st->irql) + ", allowed at most " + std::to_string(max));
}

// Scope guard that marks the thread as running code of driver d. The previous driver is saved and
// restored, so calls from one driver into another nest correctly. A null d is allowed and means no
// driver; then no frame is counted.
Kernel::Impl::DriverCall::DriverCall(Impl& kernel, KThreadState* s, DriverRecord* d)
    : k(kernel), st(s), saved(s->driver), driver(d) {
  st->driver = d;
  if (d) d->active_frames++;
}

// Members are initialised in declaration order, so st has to be declared ahead of saved, which
// reads it.
Kernel::Impl::DriverCall::DriverCall(Impl& kernel, DriverRecord* d)
    : k(kernel), st(kernel.state()), saved(st->driver), driver(d) {
  st->driver = d;
  if (d) d->active_frames++;
}

// Also runs when an exception such as ThreadExit unwinds the frame, so the count stays balanced.
Kernel::Impl::DriverCall::~DriverCall() {
  st->driver = saved;
  if (driver) {
    driver->active_frames--;
    // The driver record itself serves as the lock address: whoever waits on it during unloading is
    // woken when the last frame leaves. After the kernel is gone the wake is skipped.
    if (driver->active_frames == 0 && driver->unloading && !k.gone) k.wake_lock(driver);
  }
}

// ---- spin-style waits ------------------------------------------------------------------------

void Kernel::Impl::wait_lock(const void* lock, const char* what) {
  // Blocks until something wakes the thread, which does not mean the lock is now free. Callers
  // therefore test their condition in a loop around this call.
  Thread* t = engine.self();
  lock_waiters.emplace_back(lock, t);
  engine.block(what, lock);
  // wake_lock removes the entry before waking, so one is still present only if the thread was
  // woken some other way. Left behind, it would cause a stray wake later.
  auto it = std::find(lock_waiters.begin(), lock_waiters.end(), std::make_pair(lock, t));
  if (it != lock_waiters.end()) lock_waiters.erase(it);
}

void Kernel::Impl::wake_lock(const void* lock) {
  // Wakes every waiter on this address in arrival order. The first to run takes the lock and the
  // others find it held and wait again. After an erase the next entry moves into position i, so i
  // advances only when nothing was removed.
  for (std::size_t i = 0; i < lock_waiters.size();) {
    if (lock_waiters[i].first == lock) {
      Thread* t = lock_waiters[i].second;
      lock_waiters.erase(lock_waiters.begin() + static_cast<long>(i));
      engine.wake(t);
    } else {
      ++i;
    }
  }
}

// ---- the processor ---------------------------------------------------------------------------

VectorState* Kernel::Impl::find_vector(std::uint32_t v) {
  for (auto& s : vectors)
    if (s->vector == v) return s.get();
  return nullptr;
}

void Kernel::Impl::wake_processor() {
  // A busy processor needs no wake, because processor_main looks at interrupts and DPCs again
  // before it goes idle.
  if (processor_idle && processor != nullptr) engine.wake(processor);
}

// Serves at most one vector per call and returns true if it did anything. The caller then starts
// again from the first vector, so vectors allocated earlier are preferred and pending interrupts
// go ahead of queued DPCs.
bool Kernel::Impl::deliver_interrupts() {
  for (auto& vp : vectors) {
    VectorState& v = *vp;
    if (v.sources == 0 || v.stalled || v.isrs.empty()) continue;
    bool level = false;
    // One level-sensitive routine is enough to make the whole vector level triggered: it is
    // delivered as long as the line is asserted. Otherwise a latched edge is needed.
    for (auto* r : v.isrs) level |= (r->mode == LevelSensitive);
    if (!level && !v.edge) continue;
    // Cleared before the routines run, so an edge that arrives during delivery is latched again
    // and served on a later pass.
    v.edge = false;
    KThreadState* st = state();
    engine.charge(costs.interrupt_delivery);
    if (v.sources == 0) return true;  // withdrawn while being delivered
    bool claimed = false;
    auto isrs = v.isrs;  // connection order; a disconnect during delivery is seen next time
    for (auto* r : isrs) {
      // The copied list may name a routine disconnected in the meantime. Its record can still be
      // read because k.interrupts keeps owning it after the disconnect.
      if (!r->connected) continue;
      while (r->lock_owner != nullptr) wait_lock(r, "interrupt spin lock");
      // Same lock that KeSynchronizeExecution takes, so a synchronised routine and the service
      // routine of one interrupt object exclude each other.
      r->lock_owner = engine.self();
      KIRQL old = st->irql;
      st->irql = r->irql;
      BOOLEAN mine;
      {
        // The inner scope ends the driver frame before the checks below, whatever the routine
        // returned.
        DriverCall call(*this, r->driver);
        mine = r->isr(reinterpret_cast<PKINTERRUPT>(r), r->context);
      }
      // A routine must leave IRQL as it found it. Checking before the old value is restored is
      // what makes a violation visible.
      if (st->irql != r->irql) {
        bug_check("IRQL_CHANGED_IN_ISR", "interrupt service routine",
                  "returned at IRQL " + std::to_string(st->irql));
      }
      if (st->spin_locks_held != 0)
        bug_check("SPIN_LOCK_HELD_AFTER_ISR", "interrupt service routine", "");
      st->irql = old;
      r->lock_owner = nullptr;
      wake_lock(r);
      // The first routine to claim the interrupt ends the chain. With two sharing a vector, a
      // FALSE from the first passes it to the second, and a TRUE from the first means the second
      // is not called.
      if (mine) {
        claimed = true;
        break;
      }
    }
    // A level line nobody claims would interrupt for ever; it is served again once the line
    // changes or another routine connects.
    if (!claimed) v.stalled = true;
    return true;
  }
  return false;
}

namespace {
// Maps a DPC's address to the driver that was current in KeInitializeDpc. processor_main uses it
// to run the deferred routine on behalf of that driver, since the processor thread has no driver
// of its own.
std::unordered_map<const KDPC*, DriverRecord*>& dpc_owner() {
  static std::unordered_map<const KDPC*, DriverRecord*> owners;
  return owners;
}
}  // namespace

// Body of the simulated processor. Each pass delivers one interrupt, or else runs one DPC, or else
// goes idle. Returning to the top after a single DPC lets an interrupt in between two queued DPCs.
void Kernel::Impl::processor_main() {
  KThreadState* st = state();
  for (;;) {
    if (deliver_interrupts()) continue;
    if (!IsListEmpty(&dpc_queue)) {
      PLIST_ENTRY e = RemoveHeadList(&dpc_queue);
      KDPC* dpc = CONTAINING_RECORD(e, KDPC, DpcListEntry);
      // A null DpcData means "not queued". Clearing it before the routine runs lets the routine,
      // or an interrupt, queue the same DPC again.
      dpc->DpcData = nullptr;
      // Copied now because queuing the DPC again overwrites both arguments in the object.
      PVOID a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
      engine.charge(costs.dpc_dispatch);
      st->irql = DISPATCH_LEVEL;
      // A running DPC is no longer on the queue, so this count is what shows KeFlushQueuedDpcs
      // that its routine has not returned.
      dpcs_running++;
      DriverRecord* owner = nullptr;
      auto it = dpc_owner().find(dpc);
      if (it != dpc_owner().end()) owner = it->second;
      {
        DriverCall call(*this, owner);
        dpc->DeferredRoutine(dpc, dpc->DeferredContext, a1, a2);
      }
      dpcs_running--;
      // The routine may raise IRQL or take locks, but has to undo both before returning; otherwise
      // the damage would carry over into the next DPC.
      if (st->irql != DISPATCH_LEVEL)
        bug_check("IRQL_CHANGED_IN_DPC", "deferred routine",
                  "returned at IRQL " + std::to_string(st->irql));
      if (st->spin_locks_held != 0) bug_check("SPIN_LOCK_HELD_AFTER_DPC", "deferred routine", "");
      st->irql = PASSIVE_LEVEL;
      continue;
    }
    // Reached only with no interrupt to deliver and an empty queue. Woken flushers test their
    // condition again and register anew if more work has arrived.
    for (Thread* t : dpc_flush_waiters) engine.wake(t);
    dpc_flush_waiters.clear();
    // Set right before blocking and cleared right after, since wake_processor wakes the thread
    // only while this is true.
    processor_idle = true;
    engine.block("processor idle: no interrupt or DPC", this);
    processor_idle = false;
  }
}

// Hands a device model its own vector. Levels cycle through 3 to 11 with the vector number: 0x50
// gets 3, 0x58 gets 11 and 0x59 starts again at 3.
InterruptLine Kernel::allocate_interrupt() {
  auto& k = *impl_;
  auto v = std::make_unique<VectorState>();
  v->vector = k.next_vector++;
  // Device IRQLs lie between DISPATCH_LEVEL and CLOCK_LEVEL, as Windows assigns them.
  v->level = static_cast<KIRQL>(3 + (v->vector - 0x50) % 9);
  InterruptLine line{v->vector, v->level, 1};
  k.vectors.push_back(std::move(v));
  return line;
}

// Every source owns one bit and the line counts as asserted while any bit is set, so devices
// sharing a vector can raise and drop it independently.
void Kernel::set_interrupt_line(std::uint32_t vector, bool asserted, std::uint32_t source) {
  auto& k = *impl_;
  VectorState* v = k.find_vector(vector);
  if (v == nullptr) {
    k.engine.fail_soft("set_interrupt_line: vector " + std::to_string(vector) +
                       " was never allocated");
    return;
  }
  // Sources from 63 upwards share the top bit; shifting a 64-bit value by 64 or more would be
  // undefined.
  std::uint64_t bit = 1ull << std::min<std::uint32_t>(source, 63);
  std::uint64_t old = v->sources;
  v->sources = asserted ? (old | bit) : (old & ~bit);
  if (v->sources != old) {
    // Any change of the sources gives a vector that nobody claimed another chance.
    v->stalled = false;
    // An edge is only the step from no source to some source. Source 0 asserting takes the mask
    // from 0 to 1 and latches an edge; source 1 joining takes it from 1 to 3 and does not.
    if (old == 0 && v->sources != 0) v->edge = true;
    k.wake_processor();
  }
}

}  // namespace sim::kernel

using namespace sim::kernel;
using sim::Thread;
using sim::ThreadKind;

// ---- IRQL ------------------------------------------------------------------------------------

extern "C" KIRQL KeGetCurrentIrql(VOID) {
  return K().state()->irql;
}

extern "C" VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  auto& k = K();
  KThreadState* st = k.state();
  // Raising to the current level is allowed; only a lower target is an error.
  if (NewIrql < st->irql)
    k.bug_check("IRQL_NOT_GREATER_OR_EQUAL", "KeRaiseIrql",
                "from " + std::to_string(st->irql) + " to " + std::to_string(NewIrql));
  // Another processor may act while this one is about to raise.
  k.engine.yield();
  *OldIrql = st->irql;
  st->irql = NewIrql;
}

extern "C" VOID KeLowerIrql(KIRQL NewIrql) {
  auto& k = K();
  KThreadState* st = k.state();
  // Lowering to the current level is allowed and still yields below.
  if (NewIrql > st->irql)
    k.bug_check("IRQL_NOT_LESS_OR_EQUAL", "KeLowerIrql",
                "from " + std::to_string(st->irql) + " to " + std::to_string(NewIrql));
  st->irql = NewIrql;
  // Lowering is where pending DPCs and interrupts get in, and other processors go on.
  k.engine.yield();
}

extern "C" KIRQL KeRaiseIrqlToDpcLevel(VOID) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

// Every simulated processor runs on the one OS thread: keeping the compiler from moving
// accesses across the barrier is all a full barrier has to do here. A barrier stands between
// accesses to state that others share without a lock, so it is also a place to interleave.
extern "C" VOID KeMemoryBarrier(VOID) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // Does not go through K(), so a barrier executed with no engine running is just the compiler
  // fence.
  if (sim::Engine* e = sim::Engine::current()) e->yield();
}

// ---- spin locks -----------------------------------------------------------------------------

extern "C" VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
  *SpinLock = 0;
}

// The lock word is 0 when free and otherwise holds the address of the owner's KThreadState. That
// is how a recursive acquisition is recognised and reported instead of waiting for ever. The loop
// is needed because a wake goes to all waiters and another may have taken the lock first.
static void acquire_spin(Kernel::Impl& k, PKSPIN_LOCK lock, const char* call) {
  KThreadState* st = k.state();
  k.engine.charge(k.costs.kernel_call);
  while (*lock != 0) {
    if (*lock == reinterpret_cast<ULONG_PTR>(st))
      k.bug_check("SPIN_LOCK_ALREADY_OWNED", call,
                  "recursive acquisition of lock " + hex(reinterpret_cast<std::uintptr_t>(lock)));
    k.wait_lock(lock, "spin lock");
  }
  *lock = reinterpret_cast<ULONG_PTR>(st);
  // Checked to be zero when an ISR, a DPC or a system thread ends.
  st->spin_locks_held++;
}

// Only the owner may release. The word is cleared before wake_lock so that a woken waiter finds
// the lock free.
static void release_spin(Kernel::Impl& k, PKSPIN_LOCK lock, const char* call) {
  KThreadState* st = k.state();
  if (*lock != reinterpret_cast<ULONG_PTR>(st))
    k.bug_check("SPIN_LOCK_NOT_OWNED", call,
                std::string(*lock == 0 ? "lock is free " : "lock held by another thread ") +
                    hex(reinterpret_cast<std::uintptr_t>(lock)));
  *lock = 0;
  st->spin_locks_held--;
  k.wake_lock(lock);
}

extern "C" KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
  auto& k = K();
  KThreadState* st = k.state();
  if (st->irql > DISPATCH_LEVEL) k.require_irql(DISPATCH_LEVEL, "KeAcquireSpinLock");
  // IRQL goes up before the lock is sought, so any waiting happens at DISPATCH_LEVEL. The caller
  // must hand the returned level back to KeReleaseSpinLock.
  KIRQL old = st->irql;
  st->irql = DISPATCH_LEVEL;
  acquire_spin(k, SpinLock, "KeAcquireSpinLock");
  return old;
}

extern "C" VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  auto& k = K();
  KThreadState* st = k.state();
  // Exactly DISPATCH_LEVEL is required: any other value means IRQL was changed while the lock was
  // held.
  if (st->irql != DISPATCH_LEVEL)
    k.bug_check("IRQL_NOT_DISPATCH_LEVEL", "KeReleaseSpinLock",
                "IRQL is " + std::to_string(st->irql));
  release_spin(k, SpinLock, "KeReleaseSpinLock");
  if (NewIrql > DISPATCH_LEVEL)
    k.bug_check("IRQL_NOT_LESS_OR_EQUAL", "KeReleaseSpinLock",
                "restoring IRQL " + std::to_string(NewIrql));
  // Lowered only after the lock is free, so the lock is never held below DISPATCH_LEVEL on this
  // path.
  st->irql = NewIrql;
  // A waiter on another processor takes the lock the moment it is free.
  k.engine.yield();
}

extern "C" VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  auto& k = K();
  // This variant leaves IRQL alone, so the caller must already be at DISPATCH_LEVEL or above.
  if (k.state()->irql < DISPATCH_LEVEL)
    k.bug_check("IRQL_NOT_DISPATCH_LEVEL", "KeAcquireSpinLockAtDpcLevel",
                "IRQL is " + std::to_string(k.state()->irql));
  acquire_spin(k, SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

extern "C" VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
  auto& k = K();
  if (k.state()->irql < DISPATCH_LEVEL)
    k.bug_check("IRQL_NOT_DISPATCH_LEVEL", "KeReleaseSpinLockFromDpcLevel",
                "IRQL is " + std::to_string(k.state()->irql));
  release_spin(k, SpinLock, "KeReleaseSpinLockFromDpcLevel");
  k.engine.yield();
}

// ---- dispatcher objects -----------------------------------------------------------------------

namespace {

void check_header(Kernel::Impl& k, DISPATCHER_HEADER* h, const char* call) {
  // An initialised list head points at least to itself. A null link therefore means zeroed storage
  // on which no initialiser ran.
  if (h->WaitListHead.Flink == nullptr)
    k.bug_check("UNINITIALIZED_DISPATCHER_OBJECT", call,
                "object " + hex(reinterpret_cast<std::uintptr_t>(h)) + " was never initialised");
}

// Creates the waitable object for a thread on first need, for example when it takes a mutex.
// Threads from PsCreateSystemThread have st->object set at their start and get that one back.
// thread_objects owns the storage.
_KTHREAD* thread_object(Kernel::Impl& k, KThreadState* st) {
  if (st->object == nullptr) {
    k.thread_objects.push_back(std::make_unique<_KTHREAD>());
    _KTHREAD* t = k.thread_objects.back().get();
    t->Header.Type = kTypeThread;
    t->Header.SignalState = 0;
    InitializeListHead(&t->Header.WaitListHead);
    t->references = 1;
    t->thread = st->thread;
    st->object = t;
  }
  return st->object;
}

// Tells whether this thread could acquire the object now, without changing it. A mutex is also
// available to the thread that already owns it, whatever its count.
bool can_take(Kernel::Impl& k, DISPATCHER_HEADER* h, KThreadState* st) {
  if (h->Type == kTypeMutant) {
    auto* m = reinterpret_cast<KMUTEX*>(h);
    return h->SignalState > 0 || m->OwnerThread == thread_object(k, st);
  }
  return h->SignalState > 0;
}

// Applies the effect of a successful wait; call it only after can_take has said yes.
void take(Kernel::Impl& k, DISPATCHER_HEADER* h, KThreadState* st) {
  switch (h->Type) {
    case kTypeSynchronizationEvent:
      h->SignalState = 0;
      break;
    case kTypeSemaphore:
      h->SignalState--;
      break;
    case kTypeMutant: {
      auto* m = reinterpret_cast<KMUTEX*>(h);
      // Only the first acquisition records the owner. A recursive one just lowers the count
      // further: 1 is free, 0 is held once, -1 is held twice.
      if (h->SignalState > 0) {
        m->OwnerThread = thread_object(k, st);
        st->mutexes.push_back(m);
      }
      h->SignalState--;
      break;
    }
    // Notification events and thread objects stay signalled, so one signal releases every waiter.
    default:
      break;
  }
}

// Lives on the stack of the waiting thread while its blocks are linked into the objects' wait
// lists, so it must be unlinked before wait_any returns. satisfy casts a WaitGroup pointer back to
// this type, so group has to stay the first member.
struct Waiter {
  WaitGroup group;
  WaitBlock blocks[MAXIMUM_WAIT_OBJECTS];
  DISPATCHER_HEADER* objects[MAXIMUM_WAIT_OBJECTS];
  int count = 0;
};

// Takes a thread off the lists of all objects it waits on, since a wait-any ends with the first
// one. Nulled links mark a block as removed, so a second call does nothing. k.waited counts blocks
// per object and drops the object at zero.
void unlink_all(Kernel::Impl& k, Waiter& w) {
  for (int i = 0; i < w.count; ++i) {
    if (w.blocks[i].entry.Flink != nullptr) {
      RemoveEntryList(&w.blocks[i].entry);
      w.blocks[i].entry.Flink = w.blocks[i].entry.Blink = nullptr;
      auto it = k.waited.find(w.objects[i]);
      if (it != k.waited.end() && --it->second == 0) k.waited.erase(it);
    }
  }
}

// Initialising an object again would reset its list head and strand the threads linked there.
void check_not_waited(Kernel::Impl& k, const void* object, const char* call) {
  if (!k.waited.empty() && k.waited.count(object))
    k.bug_check("OBJECT_REINITIALIZED_WHILE_WAITED_ON", call,
                "object " + hex(reinterpret_cast<std::uintptr_t>(object)) + " has " +
                    std::to_string(k.waited[object]) + " waiting thread(s)");
}

// Wakes the waiters the object's state now satisfies, first come first served.
void satisfy(Kernel::Impl& k, DISPATCHER_HEADER* h) {
  // Looks only at the head of the list and stops at the first waiter that cannot take the object.
  // A semaphore raised to 2 with three waiters releases two and leaves the third queued.
  while (!IsListEmpty(&h->WaitListHead)) {
    WaitBlock* b = CONTAINING_RECORD(h->WaitListHead.Flink, WaitBlock, entry);
    // The waiter's state, not the caller's: a mutex must end up owned by the thread being woken.
    KThreadState* st = k.state_of(b->thread);
    if (!can_take(k, h, st)) break;
    Waiter* w = reinterpret_cast<Waiter*>(b->group);  // group is the first member
    w->group.satisfied = true;
    w->group.which = b->index;
    // Unlinked before the wake, so another of its objects signalled before the thread runs cannot
    // satisfy the same wait twice. The object is also taken here on the waiter's behalf, leaving
    // nobody else a chance to grab it first.
    unlink_all(k, *w);
    take(k, h, st);
    k.engine.wake(b->thread);
  }
}

sim::Nanos deadline_of(Kernel::Impl& k, PLARGE_INTEGER timeout, bool* immediate) {
  *immediate = false;
  // No timeout means wait for ever; immediate stays false.
  if (timeout == nullptr) return sim::kNever;
  LONGLONG v = timeout->QuadPart;
  sim::Nanos now = k.engine.now();
  sim::Nanos due;
  // Timeouts are in 100 ns units and negative ones are relative. A value of -10000 is due
  // 1,000,000 ns, or 1 ms, from now.
  if (v < 0) {
    due = now + static_cast<sim::Nanos>(-v) * 100;
  } else {
    // Positive values are absolute system time. Anything at or before virtual time 0 becomes due 0
    // and so counts as already expired.
    LONGLONG rel = v - kSystemTimeBase;
    due = rel <= 0 ? 0 : static_cast<sim::Nanos>(rel) * 100;
  }
  // Past this test due is greater than now, so the due - 1 below cannot go under zero.
  if (v == 0 || due <= now) {
    *immediate = true;
    return now;
  }
  // Timers expire on the clock tick at or after their due time.
  return k.engine.next_tick_after(due - 1);
}

// Common core of the wait routines. It first tries to take an object on the spot, then links one
// block per object and sleeps until satisfy chooses this thread or the deadline passes. The
// returned status carries the index of the object that ended the wait.
NTSTATUS wait_any(Kernel::Impl& k, ULONG count, PVOID* objects, PLARGE_INTEGER timeout,
                  const char* call) {
  KThreadState* st = k.state();
  // A zero timeout only polls and never blocks, so it is allowed up to DISPATCH_LEVEL; other waits
  // need APC_LEVEL or below.
  bool zero = timeout != nullptr && timeout->QuadPart == 0;
  k.require_irql(zero ? DISPATCH_LEVEL : APC_LEVEL, call);
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS)
    k.bug_check("INVALID_WAIT_COUNT", call, std::to_string(count) + " objects");
  // The due time counts from the call; the call's own cost does not delay it.
  bool immediate = false;
  sim::Nanos deadline = deadline_of(k, timeout, &immediate);
  k.engine.charge(k.costs.kernel_call);
  // All headers are checked before the first is touched, so a bad object is reported even if an
  // earlier one is signalled.
  for (ULONG i = 0; i < count; ++i)
    check_header(k, static_cast<DISPATCHER_HEADER*>(objects[i]), call);
  for (ULONG i = 0; i < count; ++i) {
    auto* h = static_cast<DISPATCHER_HEADER*>(objects[i]);
    // The lowest index wins and only that object is changed; others that are signalled too stay
    // so.
    if (can_take(k, h, st)) {
      take(k, h, st);
      return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
    }
  }
  if (immediate) return STATUS_TIMEOUT;
  Waiter w;
  w.count = static_cast<int>(count);
  for (int i = 0; i < w.count; ++i) {
    w.objects[i] = static_cast<DISPATCHER_HEADER*>(objects[i]);
    w.blocks[i].thread = k.engine.self();
    w.blocks[i].group = &w.group;
    w.blocks[i].index = i;
    InsertTailList(&w.objects[i]->WaitListHead, &w.blocks[i].entry);
    k.waited[w.objects[i]]++;
  }
  // block can return without this wait being over, so the loop ends only on satisfied or once the
  // deadline has really been reached.
  while (!w.group.satisfied) {
    if (!k.engine.block(call, objects[0], deadline)) {
      if (!w.group.satisfied && k.engine.now() >= deadline) break;
    }
  }
  if (!w.group.satisfied) {
    // The blocks are part of this stack frame and must leave the objects' lists before it
    // disappears. On the satisfied path satisfy has already unlinked them and taken the object.
    unlink_all(k, w);
    return STATUS_TIMEOUT;
  }
  return STATUS_WAIT_0 + w.group.which;
}

}  // namespace

extern "C" VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  check_not_waited(K(), Event, "KeInitializeEvent");
  // The EVENT_TYPE value goes straight into the header, where take uses it to tell the
  // auto-resetting kind from the other.
  Event->Header.Type = static_cast<UCHAR>(Type);
  Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
  Event->Header.SignalState = State ? 1 : 0;
  InitializeListHead(&Event->Header.WaitListHead);
}

extern "C" LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  auto& k = K();
  k.require_irql(DISPATCH_LEVEL, "KeSetEvent");
  check_header(k, &Event->Header, "KeSetEvent");
  k.engine.charge(k.costs.kernel_call);
  LONG old = Event->Header.SignalState;
  // Signals do not add up: setting a signalled event changes nothing. For a synchronization event
  // with a waiter, satisfy wakes one thread and the state is back at 0 before this routine
  // returns.
  Event->Header.SignalState = 1;
  satisfy(k, &Event->Header);
  // A woken waiter on another processor runs at once, possibly before the setter goes on.
  k.engine.yield();
  return old;
}

extern "C" VOID KeClearEvent(PRKEVENT Event) {
  auto& k = K();
  check_header(k, &Event->Header, "KeClearEvent");
  // Yields ahead of the clear, so other threads can still see and use the signalled state up to
  // the last moment.
  k.engine.yield();
  Event->Header.SignalState = 0;
}

extern "C" LONG KeResetEvent(PRKEVENT Event) {
  auto& k = K();
  check_header(k, &Event->Header, "KeResetEvent");
  k.engine.yield();
  // Read after the yield and right next to the reset, so the returned value is the one actually
  // overwritten.
  LONG old = Event->Header.SignalState;
  Event->Header.SignalState = 0;
  return old;
}

extern "C" LONG KeReadStateEvent(PRKEVENT Event) {
  auto& k = K();
  check_header(k, &Event->Header, "KeReadStateEvent");
  k.engine.charge(k.costs.kernel_call);
  return Event->Header.SignalState;
}

extern "C" VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
  check_not_waited(K(), Mutex, "KeInitializeMutex");
  Mutex->Header.Type = kTypeMutant;
  Mutex->Header.Size = sizeof(KMUTEX) / sizeof(LONG);
  // 1 means free; every acquisition subtracts one and every release adds one.
  Mutex->Header.SignalState = 1;
  InitializeListHead(&Mutex->Header.WaitListHead);
  Mutex->OwnerThread = nullptr;
  Mutex->Abandoned = FALSE;
  Mutex->ApcDisable = 1;
  InitializeListHead(&Mutex->MutantListEntry);
}

extern "C" LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
  auto& k = K();
  k.require_irql(DISPATCH_LEVEL, "KeReleaseMutex");
  check_header(k, &Mutex->Header, "KeReleaseMutex");
  KThreadState* st = k.state();
  // Both a free mutex and one owned by another thread are errors; the message tells them apart.
  if (Mutex->Header.SignalState > 0 || Mutex->OwnerThread != thread_object(k, st))
    k.bug_check("MUTEX_NOT_OWNED", "KeReleaseMutex",
                std::string(Mutex->Header.SignalState > 0 ? "mutex is not held"
                                                          : "mutex held by another thread") +
                    " " + hex(reinterpret_cast<std::uintptr_t>(Mutex)));
  k.engine.charge(k.costs.kernel_call);
  LONG old = Mutex->Header.SignalState;
  Mutex->Header.SignalState++;
  // Only the outermost release frees the mutex. From -1 the count goes to 0 and the thread still
  // owns it; from 0 it goes to 1 and it is free.
  if (Mutex->Header.SignalState > 0) {
    // Ownership is cleared and the list entry removed before satisfy, which may give the mutex to
    // the next waiter straight away.
    Mutex->OwnerThread = nullptr;
    auto it = std::find(st->mutexes.begin(), st->mutexes.end(), Mutex);
    if (it != st->mutexes.end()) st->mutexes.erase(it);
    satisfy(k, &Mutex->Header);
  }
  k.engine.yield();
  return old;
}

extern "C" LONG KeReadStateMutex(PRKMUTEX Mutex) {
  return Mutex->Header.SignalState;
}

extern "C" VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
  Semaphore->Header.Type = kTypeSemaphore;
  Semaphore->Header.Size = sizeof(KSEMAPHORE) / sizeof(LONG);
  Semaphore->Header.SignalState = Count;
  InitializeListHead(&Semaphore->Header.WaitListHead);
  Semaphore->Limit = Limit;
}

extern "C" LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment,
                                   BOOLEAN Wait) {
  auto& k = K();
  check_header(k, &Semaphore->Header, "KeReleaseSemaphore");
  LONG old = Semaphore->Header.SignalState;
  // The adjustment must be positive and may not take the count past the limit. With limit 5 and
  // count 4, releasing 1 is fine and releasing 2 is reported.
  if (Adjustment <= 0 || old + Adjustment > Semaphore->Limit)
    k.bug_check("SEMAPHORE_LIMIT_EXCEEDED", "KeReleaseSemaphore", "");
  Semaphore->Header.SignalState += Adjustment;
  satisfy(k, &Semaphore->Header);
  k.engine.yield();
  return old;
}

extern "C" NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                          KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                          PLARGE_INTEGER Timeout) {
  // Handled as a wait-any on one object. WaitReason, WaitMode and Alertable have no effect on it.
  PVOID objects[1] = {Object};
  return wait_any(K(), 1, objects, Timeout, "KeWaitForSingleObject");
}

extern "C" NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                             KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                             BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                             PKWAIT_BLOCK WaitBlockArray) {
  auto& k = K();
  if (WaitType != WaitAny)
    k.bug_check("NOT_IMPLEMENTED", "KeWaitForMultipleObjects", "only WaitAny is modelled");
  // The array is only required to be present. It is not used, because wait_any keeps its blocks in
  // its own Waiter.
  if (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr)
    k.bug_check("INVALID_WAIT_COUNT", "KeWaitForMultipleObjects",
                "more than THREAD_WAIT_OBJECTS objects need a wait block array");
  return wait_any(k, Count, Object, Timeout, "KeWaitForMultipleObjects");
}

extern "C" NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                           PLARGE_INTEGER Interval) {
  auto& k = K();
  k.require_irql(APC_LEVEL, "KeDelayExecutionThread");
  bool immediate = false;
  // Computed before the call's cost is charged, so that cost is part of the interval and does not
  // lengthen it.
  sim::Nanos deadline = deadline_of(k, Interval, &immediate);
  k.engine.charge(k.costs.kernel_call);
  // A zero or already expired interval just gives other threads a turn.
  if (immediate)
    k.engine.yield();
  else
    k.engine.sleep_until(deadline);
  return STATUS_SUCCESS;
}

extern "C" VOID KeStallExecutionProcessor(ULONG MicroSeconds) {
  auto& k = K();
  // Modelled as time spent, converted from microseconds to nanoseconds, without putting the thread
  // to sleep on an object.
  k.engine.charge(static_cast<sim::Nanos>(MicroSeconds) * 1000);
}

extern "C" VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  // Virtual time is in nanoseconds and system time in 100 ns units, so 1000 ns after the start
  // reads as the base plus 10.
  CurrentTime->QuadPart = kSystemTimeBase + static_cast<LONGLONG>(K().engine.now() / 100);
}

extern "C" ULONGLONG KeQueryInterruptTime(VOID) {
  // Same 100 ns units, but counted from virtual time 0 instead of 1601.
  return K().engine.now() / 100;
}

extern "C" PKTHREAD KeGetCurrentThread(VOID) {
  auto& k = K();
  // Adds no reference; a caller that wants to keep the pointer has to take one itself.
  return thread_object(k, k.state());
}

// ---- DPCs ----------------------------------------------------------------------------------

extern "C" VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine,
                                PVOID DeferredContext) {
  auto& k = K();
  Dpc->Type = 0x13;
  Dpc->Importance = 1;
  Dpc->Number = 0;
  Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
  Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
  Dpc->DpcData = nullptr;
  // Remembers the initialising driver, because the routine later runs on the processor thread.
  // Initialising the same address again replaces the entry.
  dpc_owner()[Dpc] = k.state()->driver;
}

extern "C" BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  auto& k = K();
  if (Dpc->DeferredRoutine == nullptr) k.bug_check("UNINITIALIZED_DPC", "KeInsertQueueDpc", "");
  // Already queued: the DPC will run once, with the arguments of the first call, and the new ones
  // are dropped.
  if (Dpc->DpcData != nullptr) return FALSE;
  // Only tested against null; any non-null value marks the DPC as queued.
  Dpc->DpcData = &k.dpc_queue;
  Dpc->SystemArgument1 = SystemArgument1;
  Dpc->SystemArgument2 = SystemArgument2;
  InsertTailList(&k.dpc_queue, &Dpc->DpcListEntry);
  k.wake_processor();
  return TRUE;
}

extern "C" BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
  // FALSE also covers a DPC whose routine is running now, since processor_main clears DpcData
  // first. It does not mean that the routine has finished.
  if (Dpc->DpcData == nullptr) return FALSE;
  RemoveEntryList(&Dpc->DpcListEntry);
  Dpc->DpcData = nullptr;
  return TRUE;
}

extern "C" VOID KeFlushQueuedDpcs(VOID) {
  auto& k = K();
  k.require_irql(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
  k.engine.charge(k.costs.kernel_call);
  while (!IsListEmpty(&k.dpc_queue) || k.dpcs_running > 0) {
    // Registered again on every pass, because processor_main empties the waiter list each time it
    // wakes the flushers.
    k.dpc_flush_waiters.push_back(k.engine.self());
    k.wake_processor();
    k.engine.block("KeFlushQueuedDpcs", &k.dpc_queue);
  }
}

// ---- interrupts --------------------------------------------------------------------------

extern "C" NTSTATUS IoConnectInterrupt(PKINTERRUPT* InterruptObject,
                                       PKSERVICE_ROUTINE ServiceRoutine, PVOID ServiceContext,
                                       PKSPIN_LOCK SpinLock, ULONG Vector, KIRQL Irql,
                                       KIRQL SynchronizeIrql, KINTERRUPT_MODE InterruptMode,
                                       BOOLEAN ShareVector, KAFFINITY ProcessorEnableMask,
                                       BOOLEAN FloatingSave) {
  auto& k = K();
  k.require_irql(PASSIVE_LEVEL, "IoConnectInterrupt");
  k.engine.charge(k.costs.kernel_call);
  *InterruptObject = nullptr;
  // An injected failure leaves before anything is registered, with the caller's pointer already
  // null.
  if (k.faults.hit(FaultSite::IoConnectInterrupt, k.state()->driver))
    return STATUS_INSUFFICIENT_RESOURCES;
  VectorState* v = k.find_vector(Vector);
  if (v == nullptr || ServiceRoutine == nullptr || SynchronizeIrql < Irql ||
      ProcessorEnableMask == 0)
    return STATUS_INVALID_PARAMETER;
  // Sharing needs the consent of every routine on the vector, including the new one. On a vector
  // without routines ShareVector makes no difference.
  for (auto* r : v->isrs)
    if (!r->share || !ShareVector) return STATUS_INVALID_PARAMETER;
  auto rec = std::make_unique<InterruptRecord>();
  rec->isr = ServiceRoutine;
  rec->context = ServiceContext;
  rec->vector = Vector;
  rec->irql = Irql;
  rec->sync_irql = SynchronizeIrql;
  rec->mode = InterruptMode;
  rec->share = ShareVector != 0;
  rec->driver = k.state()->driver;
  // The vector holds a plain pointer while k.interrupts owns the record. Moving the unique_ptr
  // below does not change the record's address.
  v->isrs.push_back(rec.get());
  // The line may have been asserted with no routine to claim it; a new routine gets its turn at
  // once.
  v->stalled = false;
  *InterruptObject = reinterpret_cast<PKINTERRUPT>(rec.get());
  k.interrupts.push_back(std::move(rec));
  k.wake_processor();
  return STATUS_SUCCESS;
}

// Compares the handle with the known records instead of dereferencing it, so a bad pointer ends in
// a bug check. Disconnected records stay in k.interrupts, which lets their later use be told apart
// from a pointer that was never valid.
static InterruptRecord* interrupt_record(Kernel::Impl& k, PKINTERRUPT i, const char* call) {
  for (auto& r : k.interrupts)
    if (reinterpret_cast<PKINTERRUPT>(r.get()) == i) {
      if (!r->connected) k.bug_check("INTERRUPT_NOT_CONNECTED", call, "disconnected object");
      return r.get();
    }
  k.bug_check("INVALID_INTERRUPT_OBJECT", call, hex(reinterpret_cast<std::uintptr_t>(i)));
}

extern "C" VOID IoDisconnectInterrupt(PKINTERRUPT InterruptObject) {
  auto& k = K();
  k.require_irql(PASSIVE_LEVEL, "IoDisconnectInterrupt");
  InterruptRecord* r = interrupt_record(k, InterruptObject, "IoDisconnectInterrupt");
  // An ISR of this object still running on the processor finishes first.
  while (r->lock_owner != nullptr) k.wait_lock(r, "interrupt spin lock");
  // deliver_interrupts may still hold this record in its copied list and skips it by this flag.
  // The erase below keeps it out of later deliveries.
  r->connected = false;
  VectorState* v = k.find_vector(r->vector);
  if (v) v->isrs.erase(std::remove(v->isrs.begin(), v->isrs.end(), r), v->isrs.end());
}

extern "C" BOOLEAN KeSynchronizeExecution(PKINTERRUPT Interrupt,
                                          PKSYNCHRONIZE_ROUTINE SynchronizeRoutine,
                                          PVOID SynchronizeContext) {
  auto& k = K();
  InterruptRecord* r = interrupt_record(k, Interrupt, "KeSynchronizeExecution");
  // The call raises IRQL to sync_irql, so the caller may not be above it.
  k.require_irql(r->sync_irql, "KeSynchronizeExecution");
  KThreadState* st = k.state();
  k.engine.charge(k.costs.kernel_call);
  KIRQL old = st->irql;
  while (r->lock_owner != nullptr) {
    // Calling this from the object's own service routine, or nested in itself, would otherwise
    // wait for a lock the thread already holds.
    if (r->lock_owner == k.engine.self())
      k.bug_check("SPIN_LOCK_ALREADY_OWNED", "KeSynchronizeExecution", "interrupt lock");
    k.wait_lock(r, "interrupt spin lock");
  }
  r->lock_owner = k.engine.self();
  st->irql = r->sync_irql;
  BOOLEAN result = SynchronizeRoutine(SynchronizeContext);
  if (st->irql != r->sync_irql)
    k.bug_check("IRQL_CHANGED_IN_SYNCHRONIZE_ROUTINE", "KeSynchronizeExecution",
                "returned at IRQL " + std::to_string(st->irql));
  // IRQL is restored before the lock is released and waiters are woken; the yield then lets one of
  // them in.
  st->irql = old;
  r->lock_owner = nullptr;
  k.wake_lock(r);
  k.engine.yield();
  return result;
}

// ---- system threads and objects ---------------------------------------------------------------

extern "C" NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                         POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                         PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                         PVOID StartContext) {
  auto& k = K();
  k.require_irql(PASSIVE_LEVEL, "PsCreateSystemThread");
  k.engine.charge(k.costs.kernel_call);
  // The new thread runs on behalf of the driver that creates it, which also gives the thread its
  // name.
  DriverRecord* creator = k.state()->driver;
  if (k.faults.hit(FaultSite::PsCreateSystemThread, creator)) return STATUS_INSUFFICIENT_RESOURCES;
  // Made before the spawn because the thread's body uses the object from its first steps.
  k.thread_objects.push_back(std::make_unique<_KTHREAD>());
  _KTHREAD* obj = k.thread_objects.back().get();
  obj->Header.Type = kTypeThread;
  obj->Header.SignalState = 0;
  InitializeListHead(&obj->Header.WaitListHead);
  obj->references = 2;  // the handle and the running thread
  std::string name = (creator ? creator->service_utf8 : std::string("system")) + " thread";
  Kernel::Impl* kp = &k;
  obj->thread = k.engine.spawn(
      name,
      [kp, obj, creator, StartRoutine, StartContext] {
        Kernel::Impl& kk = *kp;
        KThreadState* st = kk.state();
        // From here on KeGetCurrentThread and mutex ownership refer to the same object that the
        // creator's handle refers to.
        st->object = obj;
        st->system_thread = true;
        {
          // The frame closes before the checks and the signal below, so the driver no longer
          // counts this thread as active when waiters on it wake.
          Kernel::Impl::DriverCall call(kk, creator);
          try {
            StartRoutine(StartContext);
          } catch (ThreadExit& e) {
            obj->exit_status = e.status;
          }
        }
        // Whatever the thread still holds at its end could never be given back, so IRQL, spin
        // locks and mutexes are checked before the object is signalled.
        if (st->irql != PASSIVE_LEVEL)
          kk.bug_check("THREAD_EXIT_AT_RAISED_IRQL", "PsTerminateSystemThread",
                       "IRQL " + std::to_string(st->irql));
        if (st->spin_locks_held != 0)
          kk.bug_check("THREAD_EXIT_HOLDING_SPIN_LOCK", "PsTerminateSystemThread",
                       std::to_string(st->spin_locks_held) + " spin lock(s) held");
        if (!st->mutexes.empty())
          kk.bug_check("THREAD_EXIT_HOLDING_MUTEX", "PsTerminateSystemThread",
                       "mutex " + hex(reinterpret_cast<std::uintptr_t>(st->mutexes.front())));
        // A thread object stays signalled for good, so waits that begin after the thread has ended
        // succeed too.
        obj->Header.SignalState = 1;
        satisfy(kk, &obj->Header);
        // Drops the running thread's reference. The one for the handle remains until ZwClose.
        ObfDereferenceObject(obj);
      },
      ThreadKind::System);
  if (ClientId) {
    // 4 is the id Windows gives its System process.
    ClientId->UniqueProcess = reinterpret_cast<HANDLE>(4);
    ClientId->UniqueThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(obj->thread->id()));
  }
  HandleEntry h;
  h.used = true;
  h.thread = obj;
  h.access = DesiredAccess;
  // Reuses the lowest free slot. Slot 0 becomes handle 0xFFFFFFFF80000004 and slot 1 becomes
  // 0xFFFFFFFF80000008; kernel_handle does the reverse.
  std::size_t index = 0;
  while (index < k.kernel_handles.size() && k.kernel_handles[index].used) ++index;
  if (index == k.kernel_handles.size())
    k.kernel_handles.push_back(h);
  else
    k.kernel_handles[index] = h;
  *ThreadHandle =
      reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0xFFFFFFFF80000000ull + 4 * (index + 1)));
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
  auto& k = K();
  // Only threads started by PsCreateSystemThread have the handler that catches the exception
  // thrown next.
  if (!k.state()->system_thread) k.bug_check("NOT_A_SYSTEM_THREAD", "PsTerminateSystemThread", "");
  // Unwinds the driver's frames down to the thread body, so this never returns to the caller.
  throw ThreadExit{ExitStatus};
}

extern "C" HANDLE PsGetCurrentThreadId(VOID) {
  auto& k = K();
  Thread* t = k.engine.self();
  // Code outside any thread, such as a timed event, gets 0.
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(t ? t->id() : 0));
}

// Turns a handle back into its table slot, or null if it is out of range or closed.
// 0xFFFFFFFF80000008 gives 8 / 4 - 1 = slot 1. The result points into a vector, so do not keep it
// across the creation of another handle.
static HandleEntry* kernel_handle(Kernel::Impl& k, HANDLE h) {
  auto v = reinterpret_cast<ULONG_PTR>(h);
  if (v < 0xFFFFFFFF80000004ull) return nullptr;
  std::size_t index = (v - 0xFFFFFFFF80000000ull) / 4 - 1;
  if (index >= k.kernel_handles.size() || !k.kernel_handles[index].used) return nullptr;
  return &k.kernel_handles[index];
}

extern "C" NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                              POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                              PVOID* Object,
                                              POBJECT_HANDLE_INFORMATION HandleInformation) {
  auto& k = K();
  k.engine.charge(k.costs.kernel_call);
  *Object = nullptr;
  if (k.faults.hit(FaultSite::ObReferenceObjectByHandle, k.state()->driver))
    return STATUS_INVALID_HANDLE;
  HandleEntry* e = kernel_handle(k, Handle);
  if (e == nullptr || e->thread == nullptr) return STATUS_INVALID_HANDLE;
  // A null type skips the check.
  if (ObjectType != nullptr && ObjectType != *PsThreadType) return STATUS_OBJECT_TYPE_MISMATCH;
  // The caller receives its own reference and may close the handle while still using the object.
  e->thread->references++;
  *Object = e->thread;
  if (HandleInformation) {
    HandleInformation->HandleAttributes = 0;
    HandleInformation->GrantedAccess = e->access;
  }
  return STATUS_SUCCESS;
}

extern "C" LONG_PTR ObfReferenceObject(PVOID Object) {
  // Thread objects are the only kind counted here, so the pointer is cast without a type check.
  auto* t = static_cast<_KTHREAD*>(Object);
  return ++t->references;
}

extern "C" LONG_PTR ObfDereferenceObject(PVOID Object) {
  auto& k = K();
  auto* t = static_cast<_KTHREAD*>(Object);
  bool known = false;
  // The address is looked up before the object is read, so an unknown pointer is reported without
  // being dereferenced.
  for (auto& o : k.thread_objects) known |= (o.get() == t);
  if (!known || t->references <= 0)
    k.bug_check("OBJECT_REFERENCE_UNDERFLOW", "ObDereferenceObject",
                "object " + hex(reinterpret_cast<std::uintptr_t>(Object)));
  // Reaching zero frees nothing: the object stays in thread_objects, and one dereference too many
  // is therefore still recognised.
  return --t->references;
}

extern "C" NTSTATUS ZwClose(HANDLE Handle) {
  auto& k = K();
  k.engine.charge(k.costs.kernel_call);
  HandleEntry* e = kernel_handle(k, Handle);
  if (e == nullptr)
    k.bug_check("INVALID_KERNEL_HANDLE", "ZwClose", hex(reinterpret_cast<ULONG_PTR>(Handle)));
  // Saved first because the slot is emptied, and so open for reuse, before the handle's reference
  // is dropped. Closing the handle does not stop the thread.
  _KTHREAD* t = e->thread;
  *e = HandleEntry{};
  if (t) ObfDereferenceObject(t);
  return STATUS_SUCCESS;
}
