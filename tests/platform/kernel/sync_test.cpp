// Dispatcher objects, waits and their time-outs, spin locks and IRQL, DPCs, interrupts and
// system threads.
#include "kernel_fixture.h"

#include <algorithm>

using namespace kernel_test;
using sim::Nanos;
using sim::Outcome;

namespace {

// One clock tick in nanoseconds, 15.625 ms, or 64 ticks a second. The time-out cases express their
// expected ends in it.
constexpr Nanos kTick = 15'625'000;

// A negative due time means an interval from now, counted in 100 ns units, of which a millisecond
// has 10,000: relative_ms(30) holds -300,000.
LARGE_INTEGER relative_ms(LONGLONG ms) {
  LARGE_INTEGER t;
  t.QuadPart = -ms * 10'000;
  return t;
}

// ---- events ---------------------------------------------------------------------------------

struct EventCase {
  const char* name;
  EVENT_TYPE type;
  int waiters;
  int expected_woken;  // by one KeSetEvent
  LONG state_after;    // KeReadStateEvent once the woken waiters ran
};

// WithParamInterface is added by hand because KernelTest already brings in ::testing::Test; each
// case gets its own engine and kernel.
class Events : public KernelTest, public ::testing::WithParamInterface<EventCase> {};

// Waiters block on one event, the main thread sets it once, and the successful waits are counted.
// A waiter that was not woken leaves through its time-out and is not counted.
TEST_P(Events, OneSetWakesAsTheEventTypeSays) {
  const EventCase c = GetParam();
  KEVENT event;
  int woken = 0;
  // Starts at a value that is neither signalled nor clear, so a read that did not happen cannot
  // pass for a result.
  LONG state = -1;
  ASSERT_EQ(
      run([&] {
        KeInitializeEvent(&event, c.type, FALSE);
        for (int i = 0; i < c.waiters; ++i)
          engine.spawn("waiter", [&] {
            // The limit lets the waiters that one set leaves behind end by themselves. It also has
            // to outlast the short delay before the set, or they would be gone too early.
            LARGE_INTEGER t = relative_ms(1000);
            if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS)
              ++woken;
          });
        LARGE_INTEGER t = relative_ms(1);
        // Blocks this thread so that the waiters can run and reach their waits before the event is
        // set.
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        // Longer than the waiters' 1000 ms, so both the woken and the timed-out ones are done
        // before the state is read.
        t = relative_ms(2000);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        state = KeReadStateEvent(&event);
      }),
      Outcome::Finished)
      << report();
  EXPECT_EQ(woken, c.expected_woken);
  EXPECT_EQ(state, c.state_after);
}

// With three waiters on a synchronization event, the one released wait consumes the signal,
// leaving state 0, and the other two time out. With no waiter nothing consumes it, so the state
// stays 1.
INSTANTIATE_TEST_SUITE_P(Kernel, Events,
                         ::testing::Values(EventCase{"notification_wakes_all_and_stays_set",
                                                     NotificationEvent, 3, 3, 1},
                                           EventCase{"synchronization_wakes_one_and_resets",
                                                     SynchronizationEvent, 3, 1, 0},
                                           EventCase{"synchronization_without_waiter_stays_set",
                                                     SynchronizationEvent, 0, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelTest, SetAndClearReportThePreviousState) {
  ASSERT_EQ(
      run([&] {
        KEVENT e;
        KeInitializeEvent(&e, SynchronizationEvent, TRUE);
        // a satisfied wait on a synchronization event resets it
        EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(KeReadStateEvent(&e), 0);
        // KeSetEvent returns the state before the call, hence 0 and then 1 for two sets in a row.
        EXPECT_EQ(KeSetEvent(&e, 0, FALSE), 0);
        EXPECT_EQ(KeSetEvent(&e, 0, FALSE), 1);
        EXPECT_EQ(KeResetEvent(&e), 1);
        // A zero due time polls without blocking. It times out here because signals do not add up:
        // a single reset undid both sets.
        LARGE_INTEGER zero{};
        EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
      }),
      Outcome::Finished)
      << report();
}

// ---- time-outs and the clock tick ---------------------------------------------------------------

struct TimeoutCase {
  const char* name;
  // Stored as a positive length; the test negates it to make a relative due time.
  LONGLONG relative_100ns;
  Nanos start_offset;  // virtual time to reach before waiting
  // Measured from the moment the wait begins, not from the start of the run.
  Nanos expected_end;
};

class Timeouts : public KernelTest, public ::testing::WithParamInterface<TimeoutCase> {};

// Runs the same relative time through a wait on an event and through a plain delay, and expects
// both to last equally long. The event is not set by anyone, so the time-out is the only way out
// of the wait.
TEST_P(Timeouts, TimedWaitsAndDelaysEndOnTheTickAtOrAfterTheirDueTime) {
  const TimeoutCase c = GetParam();
  Nanos wait_end = 0, delay_end = 0;
  NTSTATUS status = 0;
  ASSERT_EQ(run([&] {
              KEVENT e;
              KeInitializeEvent(&e, NotificationEvent, FALSE);
              // Fixes where in the tick period the wait starts, since the rounding depends on that
              // position and not just on the length.
              engine.sleep_until(c.start_offset);
              Nanos base = engine.now();
              LARGE_INTEGER t;
              t.QuadPart = -c.relative_100ns;
              status = KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
              wait_end = engine.now() - base;
              // Moving on by whole ticks keeps the position within the period. The nine-second
              // wait is already past this point, but it started on a tick and ended on one, so its
              // position is unchanged too.
              engine.sleep_until(c.start_offset + 10 * kTick);
              base = engine.now();
              // The same value serves again because a negative time counts from the call that uses
              // it.
              KeDelayExecutionThread(KernelMode, FALSE, &t);
              delay_end = engine.now() - base;
            }),
            Outcome::Finished)
      << report();
  EXPECT_EQ(status, STATUS_TIMEOUT);
  // both measured from a start that is the same distance from a tick
  EXPECT_EQ(wait_end, c.expected_end);
  EXPECT_EQ(delay_end, c.expected_end);
}

// Worked through for 20 ms from the first tick: it starts at 15.625 ms and is due at 35.625 ms.
// The tick at 31.25 ms is too early, so it ends at 46.875 ms, two ticks after the start. In the
// middle case, 1 ms from 23.4375 ms is due at 24.4375 ms and ends at 31.25 ms, half a period
// later.
INSTANTIATE_TEST_SUITE_P(Kernel, Timeouts,
                         ::testing::Values(
                             // 10 ms from just after a tick lasts until the next tick
                             TimeoutCase{"short_rounds_up", 100'000, kTick, kTick},
                             // due exactly on a tick ends on that tick
                             TimeoutCase{"due_on_tick", 156'250, kTick, kTick},
                             // 20 ms goes to the second tick
                             TimeoutCase{"over_one_tick", 200'000, kTick, 2 * kTick},
                             // from the middle of a tick period, 1 ms ends on the coming tick
                             TimeoutCase{"mid_period", 10'000, kTick + kTick / 2,
                                         kTick - kTick / 2},
                             // nine seconds, in 100 ns units, as a DSP transaction uses
                             TimeoutCase{"nine_seconds", 90'000'000, kTick, 576 * kTick}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelTest, WaitsEndedBySignalAreNotRoundedToATick) {
  Nanos ended = 0;
  ASSERT_EQ(run([&] {
              KEVENT e;
              KeInitializeEvent(&e, SynchronizationEvent, FALSE);
              // Sets the event 3 ms from now, well inside the first tick period, so a wake-up
              // rounded to a tick would show.
              engine.after(3'000'000, [&] { KeSetEvent(&e, 0, FALSE); });
              LARGE_INTEGER t = relative_ms(9000);
              EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t),
                        STATUS_SUCCESS);
              ended = engine.now();
            }),
            Outcome::Finished)
      << report();
  EXPECT_GE(ended, 3'000'000u);
  // Leaves 0.1 ms of slack for the wake-up itself; rounding to the next tick would have given
  // 15.625 ms.
  EXPECT_LT(ended, 3'100'000u);
}

// ---- mutexes ---------------------------------------------------------------------------------

TEST_F(KernelTest, MutexIsRecursiveForItsOwnerAndExcludesOthersUntilFullyReleased) {
  KMUTEX m;
  std::vector<std::string> order;
  ASSERT_EQ(
      run([&] {
        KeInitializeMutex(&m, 0);
        EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        // The owner gets the mutex again without blocking, but now owes two releases.
        EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        sim::Thread* other = engine.spawn("other", [&] {
          LARGE_INTEGER zero{};
          // Polls while the main thread sleeps with both acquisitions held, which shows that
          // another thread is kept out.
          EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
          // Blocks until the owner's second release; the entry below is then written while holding
          // the mutex.
          KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
          order.push_back("other owns");
          KeReleaseMutex(&m, FALSE);
        });
        LARGE_INTEGER t = relative_ms(50);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        order.push_back("release 1");
        KeReleaseMutex(&m, FALSE);
        // Gives the other thread time to run after the first release. If one release were enough,
        // "other owns" would land between the two release entries.
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        // Logged before the release, because the other thread may run as soon as the mutex is
        // free.
        order.push_back("release 2");
        KeReleaseMutex(&m, FALSE);
        while (!other->finished()) KeDelayExecutionThread(KernelMode, FALSE, &t);
      }),
      Outcome::Finished)
      << report();
  EXPECT_EQ(order, (std::vector<std::string>{"release 1", "release 2", "other owns"}));
}

// ---- spin locks and IRQL
// -------------------------------------------------------------------------

TEST_F(KernelTest, SpinLocksRaiseToDispatchAndRestoreTheCallersIrql) {
  ASSERT_EQ(run([&] {
              KSPIN_LOCK lock;
              KeInitializeSpinLock(&lock);
              EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
              KIRQL old;
              KeAcquireSpinLock(&lock, &old);
              EXPECT_EQ(old, PASSIVE_LEVEL);
              EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
              KeReleaseSpinLock(&lock, old);
              EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
              // The AtDpcLevel variant takes the lock without changing the IRQL, so the caller has
              // to be at DISPATCH_LEVEL beforehand.
              KeRaiseIrql(DISPATCH_LEVEL, &old);
              KeAcquireSpinLockAtDpcLevel(&lock);
              EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
              KeReleaseSpinLockFromDpcLevel(&lock);
              // The matching release leaves the IRQL alone as well, so it is lowered by hand, and
              // only after the lock is free.
              KeLowerIrql(old);
            }),
            Outcome::Finished)
      << report();
}

// The thread queues a DPC that wants the lock the thread is holding, then stalls. The order of the
// two log entries shows whether the DPC got past the lock early.
TEST_F(KernelTest, ASpinLockHeldByOneThreadHoldsOffTheDpc) {
  KSPIN_LOCK lock;
  KDPC dpc;
  std::vector<std::string> order;
  // The DPC routine is a plain function pointer and cannot capture, so it reaches the lock and the
  // log through its context pointer.
  struct Ctx {
    KSPIN_LOCK* lock;
    std::vector<std::string>* order;
  } ctx{&lock, &order};
  ASSERT_EQ(run([&] {
              KeInitializeSpinLock(&lock);
              KeInitializeDpc(
                  &dpc,
                  [](PKDPC, PVOID c, PVOID, PVOID) {
                    auto* x = static_cast<Ctx*>(c);
                    // A DPC routine already runs at DISPATCH_LEVEL, so the variant that does not
                    // raise is the right one.
                    KeAcquireSpinLockAtDpcLevel(x->lock);
                    x->order->push_back("dpc");
                    KeReleaseSpinLockFromDpcLevel(x->lock);
                  },
                  &ctx);
              KIRQL old;
              KeAcquireSpinLock(&lock, &old);
              KeInsertQueueDpc(&dpc, nullptr, nullptr);
              KeStallExecutionProcessor(100);  // the DPC runs now and has to spin
              // Written with the lock still held, so the DPC cannot add its own entry first.
              order.push_back("holder releases");
              KeReleaseSpinLock(&lock, old);
              // Lets the spinning DPC take the lock and finish before the thread ends and the run
              // stops.
              KeStallExecutionProcessor(100);
            }),
            Outcome::Finished)
      << report();
  EXPECT_EQ(order, (std::vector<std::string>{"holder releases", "dpc"}));
}

// ---- DPCs -------------------------------------------------------------------------------------

TEST_F(KernelTest, QueueingAQueuedDpcAgainReturnsFalseAndItRunsOnceAtDispatchLevel) {
  KDPC dpc;
  struct Ctx {
    int runs = 0;
    KIRQL irql = 0;
    PVOID arg = nullptr;
  } ctx;
  ASSERT_EQ(run([&] {
              KeInitializeDpc(
                  &dpc,
                  [](PKDPC, PVOID c, PVOID a1, PVOID) {
                    auto* x = static_cast<Ctx*>(c);
                    x->runs++;
                    x->irql = KeGetCurrentIrql();
                    // Keeps the first argument given at queue time, which tells the two queueing
                    // calls apart.
                    x->arg = a1;
                  },
                  &ctx);
              // Only the addresses matter: they are compared later but not read through.
              int a = 1, b = 2;
              EXPECT_TRUE(KeInsertQueueDpc(&dpc, &a, nullptr));
              // The refused call leaves the pending entry as it was, so &b is dropped and the
              // routine still receives &a.
              EXPECT_FALSE(KeInsertQueueDpc(&dpc, &b, nullptr));
              // Returns once the queued DPCs have run, so the fields the routine writes can be
              // checked directly afterwards.
              KeFlushQueuedDpcs();
              EXPECT_EQ(ctx.runs, 1);
              EXPECT_EQ(ctx.arg, &a);
              // once it ran, it can be queued again
              EXPECT_TRUE(KeInsertQueueDpc(&dpc, &b, nullptr));
              KeFlushQueuedDpcs();
              EXPECT_EQ(ctx.arg, &b);
            }),
            Outcome::Finished)
      << report();
  EXPECT_EQ(ctx.runs, 2);
  EXPECT_EQ(ctx.irql, DISPATCH_LEVEL);
}

// ---- system threads -------------------------------------------------------------------------

TEST_F(KernelTest, AThreadObjectIsSignalledWhenItsThreadEnds) {
  struct Ctx {
    bool ran = false;
    Nanos ended = 0;
    sim::Engine* engine;
  } ctx{false, 0, &engine};
  Nanos waited_until = 0;
  ASSERT_EQ(run([&] {
              HANDLE h;
              // The new thread sleeps for 30 ms, notes the time and terminates. Meanwhile this
              // thread turns the handle into an object and waits on that object.
              ASSERT_EQ(PsCreateSystemThread(
                            &h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                            [](PVOID c) {
                              auto* x = static_cast<Ctx*>(c);
                              LARGE_INTEGER t = relative_ms(30);
                              KeDelayExecutionThread(KernelMode, FALSE, &t);
                              x->ran = true;
                              // Taken as the last step before termination, to be compared with the
                              // moment the waiter wakes.
                              x->ended = x->engine->now();
                              PsTerminateSystemThread(STATUS_SUCCESS);
                            },
                            &ctx),
                        STATUS_SUCCESS);
              PVOID object = nullptr;
              // KeWaitForSingleObject needs the object itself, not a handle; the call also adds a
              // reference to it.
              ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                                  &object, nullptr),
                        STATUS_SUCCESS);
              // The handle can go while the thread is still running, because the reference taken
              // above keeps the object valid for the waits below.
              ZwClose(h);
              LARGE_INTEGER zero{};
              // The thread is still in its 30 ms delay, so polling its object times out.
              EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero),
                        STATUS_TIMEOUT);
              EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr),
                        STATUS_SUCCESS);
              waited_until = engine.now();
              // still signalled for a later wait
              EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero),
                        STATUS_SUCCESS);
              // Gives back the reference from ObReferenceObjectByHandle once the last wait is
              // over.
              ObDereferenceObject(object);
            }),
            Outcome::Finished)
      << report();
  EXPECT_TRUE(ctx.ran);
  // Exact equality holds because the clock is simulated: the wake-up comes at the instant the
  // thread ends, not at a later tick.
  EXPECT_EQ(waited_until, ctx.ended);
}

TEST_F(KernelTest, WaitForMultipleObjectsReportsWhichOneEndedTheWait) {
  ASSERT_EQ(run([&] {
              KEVENT a, b;
              KeInitializeEvent(&a, SynchronizationEvent, FALSE);
              KeInitializeEvent(&b, SynchronizationEvent, FALSE);
              // The position in this array decides the status: a wait ended by objects[1] returns
              // STATUS_WAIT_1.
              PVOID objects[2] = {&a, &b};
              // Signals b after 1 ms, when the thread is expected to be blocked on both events, so
              // the wait ends by a wake-up and not by an event that was already set.
              engine.after(1'000'000, [&] { KeSetEvent(&b, 0, FALSE); });
              EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE,
                                                 nullptr, nullptr),
                        STATUS_WAIT_1);
              // the satisfied wait took b's signal; a's wait list is clean again
              EXPECT_EQ(KeReadStateEvent(&b), 0);
              // Now a is set before the wait begins, covering the path that does not need to
              // block.
              KeSetEvent(&a, 0, FALSE);
              EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE,
                                                 nullptr, nullptr),
                        STATUS_WAIT_0);
            }),
            Outcome::Finished)
      << report();
}

// ---- interrupts
// ----------------------------------------------------------------------------------

struct IsrCtx {
  RecordingDevice* device = nullptr;
  sim::kernel::Kernel* kernel = nullptr;
  std::uint32_t vector = 0;
  // When false, the routine declines the interrupt and leaves the line and the DPC alone.
  bool claim = true;
  int calls = 0;
  KIRQL irql = 0;
  // True while the routine run by KeSynchronizeExecution is active; an ISR that finds it set
  // records an overlap.
  bool in_sync = false;
  bool overlapped = false;
  KDPC dpc;
  int dpcs = 0;
};

// Counts the call and notes its IRQL, then checks for an overlap before deciding on the claim, so
// calls that are declined are recorded too.
BOOLEAN test_isr(PKINTERRUPT, PVOID c) {
  auto* x = static_cast<IsrCtx*>(c);
  x->calls++;
  x->irql = KeGetCurrentIrql();
  if (x->in_sync) x->overlapped = true;
  // FALSE tells the kernel that this device did not interrupt, so the next routine on the shared
  // line gets its turn.
  if (!x->claim) return FALSE;
  // The interrupt is level-sensitive: the line has to drop before the routine returns, or it would
  // still be asserted and call for service again.
  x->kernel->set_interrupt_line(x->vector, false);
  KeInsertQueueDpc(&x->dpc, nullptr, nullptr);
  return TRUE;
}

TEST_F(KernelTest, SharedLineCallsEachIsrUntilOneClaimsThenTheDpcRuns) {
  IsrCtx first, second;
  auto line = kernel.allocate_interrupt();
  ASSERT_EQ(run([&] {
              // Each context is filled in before its ISR is connected, because the routine uses
              // the kernel pointer, the vector and the DPC.
              for (IsrCtx* c : {&first, &second}) {
                c->kernel = &kernel;
                c->vector = line.vector;
                KeInitializeDpc(
                    &c->dpc, [](PKDPC, PVOID x, PVOID, PVOID) { static_cast<IsrCtx*>(x)->dpcs++; },
                    c);
              }
              // The first routine connected declines, which forces the kernel to go on to the
              // second.
              first.claim = false;
              PKINTERRUPT i1, i2;
              ASSERT_EQ(IoConnectInterrupt(&i1, test_isr, &first, nullptr, line.vector, line.level,
                                           line.level, LevelSensitive, TRUE, line.affinity, FALSE),
                        STATUS_SUCCESS);
              ASSERT_EQ(IoConnectInterrupt(&i2, test_isr, &second, nullptr, line.vector, line.level,
                                           line.level, LevelSensitive, TRUE, line.affinity, FALSE),
                        STATUS_SUCCESS);
              // One rise of the line has to reach both routines; the second one lowers it.
              kernel.set_interrupt_line(line.vector, true);
              // Gives the ISRs and the DPC 50 microseconds to run before the routines are
              // disconnected.
              KeStallExecutionProcessor(50);
              IoDisconnectInterrupt(i1);
              IoDisconnectInterrupt(i2);
            }),
            Outcome::Finished)
      << report();
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(second.irql, line.level);
  // The declining routine returns before it queues its DPC, so only the claiming context counts
  // one.
  EXPECT_EQ(first.dpcs, 0);
  EXPECT_EQ(second.dpcs, 1);
}

TEST_F(KernelTest, AnUnsharedVectorRefusesASecondConnection) {
  auto line = kernel.allocate_interrupt();
  // The kernel pointer and the DPC stay unset: the line is not raised in this test, so the routine
  // does not run.
  IsrCtx c;
  ASSERT_EQ(run([&] {
              PKINTERRUPT i1, i2;
              ASSERT_EQ(IoConnectInterrupt(&i1, test_isr, &c, nullptr, line.vector, line.level,
                                           line.level, LevelSensitive, FALSE, 1, FALSE),
                        STATUS_SUCCESS);
              // Asking to share is not enough, since the first connection was made with sharing
              // off and both sides have to agree.
              EXPECT_EQ(IoConnectInterrupt(&i2, test_isr, &c, nullptr, line.vector, line.level,
                                           line.level, LevelSensitive, TRUE, 1, FALSE),
                        STATUS_INVALID_PARAMETER);
              // The pointer starts uninitialised, so a null here shows that the failed call wrote
              // it.
              EXPECT_EQ(i2, nullptr);
              EXPECT_EQ(IoConnectInterrupt(&i2, test_isr, &c, nullptr, 0x4000, line.level,
                                           line.level, LevelSensitive, TRUE, 1, FALSE),
                        STATUS_INVALID_PARAMETER);
              IoDisconnectInterrupt(i1);
            }),
            Outcome::Finished)
      << report();
}

// Raises the line from inside a synchronized routine and checks that the ISR waits for that
// routine to finish, yet still runs once afterwards.
TEST_F(KernelTest, KeSynchronizeExecutionExcludesTheIsr) {
  IsrCtx c;
  auto line = kernel.allocate_interrupt();
  RecordingDevice device;
  kernel.map_mmio(0xF0000000, 0x100, device);
  // KeSynchronizeExecution passes its routine one pointer, so everything the routine touches is
  // gathered here.
  struct Sync {
    IsrCtx* c;
    volatile ULONG* reg;
    sim::kernel::Kernel* kernel;
    std::uint32_t vector;
  };
  ASSERT_EQ(run([&] {
              c.kernel = &kernel;
              c.vector = line.vector;
              // The routine has nothing to do, but test_isr queues this DPC when it claims, so it
              // must be initialised.
              KeInitializeDpc(
                  &c.dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
              PHYSICAL_ADDRESS base;
              base.QuadPart = 0xF0000000;
              auto* reg = static_cast<volatile ULONG*>(MmMapIoSpace(base, 0x100, MmNonCached));
              PKINTERRUPT intr;
              ASSERT_EQ(IoConnectInterrupt(&intr, test_isr, &c, nullptr, line.vector, line.level,
                                           line.level, LevelSensitive, TRUE, 1, FALSE),
                        STATUS_SUCCESS);
              Sync s{&c, reg, &kernel, line.vector};
              KeSynchronizeExecution(
                  intr,
                  [](PVOID p) -> BOOLEAN {
                    auto* s = static_cast<Sync*>(p);
                    s->c->in_sync = true;
                    // the line rises while the routine holds the interrupt lock, and the
                    // register accesses give the processor every chance to run the ISR
                    s->kernel->set_interrupt_line(s->vector, true);
                    for (int i = 0; i < 10; ++i) READ_REGISTER_ULONG(s->reg);
                    // Cleared while the interrupt lock is still held, so an ISR that starts right
                    // after the release does not see a false overlap.
                    s->c->in_sync = false;
                    return TRUE;
                  },
                  &s);
              // The lock is free now; the stall lets the held-off interrupt be delivered before it
              // is disconnected.
              KeStallExecutionProcessor(50);
              IoDisconnectInterrupt(intr);
              MmUnmapIoSpace(const_cast<ULONG*>(reg), 0x100);
            }),
            Outcome::Finished)
      << report();
  // Exactly one call shows that the interrupt was put off and not lost.
  EXPECT_EQ(c.calls, 1);
  EXPECT_FALSE(c.overlapped);
}

}  // namespace

namespace {

// The same seed gives the same interleaving of threads, interrupts and DPCs: nothing in the
// kernel adds a choice of its own (no ordering by addresses, no wall clock).
struct Replay {
  std::vector<std::string> order;
  std::uint64_t hash = 0;
};

struct ReplayCtx {
  std::vector<std::string>* order;
  sim::kernel::Kernel* kernel;
  std::uint32_t vector;
  KDPC dpc;
  KEVENT done;
  int dpcs = 0;
};

// Builds a complete machine for one seed, so no state carries over between calls. Three workers
// compete for a mutex while the main thread raises five interrupts; workers and DPCs write to one
// shared log. The result is that log and the engine's trace hash.
Replay replay(std::uint64_t seed) {
  sim::EngineConfig config;
  config.seed = seed;
  config.preemption = 0.3;
  sim::Engine engine(config);
  sim::kernel::Kernel kernel(engine);
  Replay out;
  ReplayCtx ctx{&out.order, &kernel, 0, {}, {}, 0};
  auto line = kernel.allocate_interrupt();
  ctx.vector = line.vector;
  KMUTEX mutex;
  sim::Thread* main = engine.spawn("main", [&] {
    KeInitializeMutex(&mutex, 0);
    KeInitializeEvent(&ctx.done, NotificationEvent, FALSE);
    KeInitializeDpc(
        &ctx.dpc,
        [](PKDPC, PVOID c, PVOID, PVOID) {
          auto* x = static_cast<ReplayCtx*>(c);
          x->order->push_back("dpc");
          // The fifth DPC ends the main thread's wait. The notification event stays set, so it
          // makes no difference whether the main thread is waiting yet.
          if (++x->dpcs == 5) KeSetEvent(&x->done, 0, FALSE);
        },
        &ctx);
    PKINTERRUPT intr;
    IoConnectInterrupt(
        &intr,
        [](PKINTERRUPT, PVOID c) -> BOOLEAN {
          auto* x = static_cast<ReplayCtx*>(c);
          x->kernel->set_interrupt_line(x->vector, false);
          KeInsertQueueDpc(&x->dpc, nullptr, nullptr);
          return TRUE;
        },
        &ctx, nullptr, line.vector, line.level, line.level, LevelSensitive, TRUE, 1, FALSE);
    for (int w = 0; w < 3; ++w) {
      // The worker number is captured by value because the loop moves on before the thread uses
      // it; the rest is by reference to locals of replay.
      engine.spawn("worker", [&, w] {
        for (int i = 0; i < 4; ++i) {
          KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
          out.order.push_back("worker " + std::to_string(w));
          // Holds the mutex for 0 to 49 microseconds. The length comes from the engine's own
          // generator, so it follows the seed.
          KeStallExecutionProcessor(static_cast<ULONG>(engine.rng(sim::Stream::Test).below(50)));
          KeReleaseMutex(&mutex, FALSE);
        }
      });
    }
    for (int i = 0; i < 5; ++i) {
      // Raises the line at a random moment less than 200,000 ns away, while this thread sleeps.
      engine.after(engine.rng(sim::Stream::Test).below(200'000),
                   [&] { kernel.set_interrupt_line(line.vector, true); });
      LARGE_INTEGER t;
      // This is 200 microseconds, no shorter than the longest random wait above, and the delay
      // then lasts until a tick. That spaces the interrupts out; raised too close together, they
      // could merge into one queued DPC and leave the count short of five.
      t.QuadPart = -2'000;
      KeDelayExecutionThread(KernelMode, FALSE, &t);
    }
    // The ISR must stay connected until the fifth DPC has run, so this wait comes before the
    // disconnect.
    KeWaitForSingleObject(&ctx.done, Executive, KernelMode, FALSE, nullptr);
    IoDisconnectInterrupt(intr);
  });
  engine.run_until_finished(main, 60'000'000'000ull);
  // The main thread does not wait for the workers. This extra 100 ms lets them finish their rounds
  // while the mutex and the log they refer to still exist.
  engine.run_for(100'000'000);
  // Read after the extra time, so the hash takes in the workers' last steps as well.
  out.hash = engine.trace_hash();
  return out;
}

TEST(KernelReplay, TheSameSeedGivesTheSameInterleaving) {
  Replay a = replay(11), b = replay(11);
  EXPECT_EQ(a.order, b.order);
  EXPECT_EQ(a.hash, b.hash);
  // The counts guard against two runs that agree only because both did too little.
  EXPECT_EQ(std::count(a.order.begin(), a.order.end(), "dpc"), 5);
  // Five DPC entries, plus three workers with four rounds each.
  EXPECT_EQ(a.order.size(), 5u + 12u);
}

}  // namespace
