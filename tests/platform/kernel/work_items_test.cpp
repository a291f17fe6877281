// I/O work items: queued at DISPATCH_LEVEL, run later at PASSIVE_LEVEL in a worker thread as
// the device's driver, and every misuse the verifier names.
#include "kernel_fixture.h"

using namespace kernel_test;
using sim::Outcome;

namespace {

// Loads a small driver into the simulated kernel and checks when, where and at what IRQL its I/O
// work items run, then that misuse ends the run with the expected rule. Loading the driver calls
// device_entry, which sets g_device, and the items are allocated against that device. The first
// two tests reset g_seen, queue a routine that fills it in, and read it back after the run. The
// misuse cases share one test body that loads the driver, sets up g_mutex, runs the case and then
// waits for the worker.
PDEVICE_OBJECT g_device = nullptr;

NTSTATUS device_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  NTSTATUS s = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_device);
  // Done only on success, because a failed IoCreateDevice leaves no device behind g_device to
  // touch.
  if (NT_SUCCESS(s)) g_device->Flags &= ~DO_DEVICE_INITIALIZING;
  return s;
}

// The defaults are values a correct run cannot leave behind: irql starts at HIGH_LEVEL, not
// PASSIVE_LEVEL, and slept at 0, so a routine that never ran cannot pass the checks.
struct Seen {
  int runs = 0;
  KIRQL irql = HIGH_LEVEL;
  PDEVICE_OBJECT device = nullptr;
  PVOID context = nullptr;
  sim::Thread* thread = nullptr;
  sim::Nanos slept = 0;
};
Seen g_seen;

// Records the caller's circumstances first and raises runs last, after the wait. A poller that
// sees runs != 0 can therefore rely on the other fields being filled in.
VOID recording_routine(PDEVICE_OBJECT device, PVOID context) {
  g_seen.irql = KeGetCurrentIrql();
  g_seen.device = device;
  g_seen.context = context;
  g_seen.thread = sim::Engine::current()->self();
  // Passive work: a wait is allowed here.
  sim::Nanos t0 = sim::Engine::current()->now();
  LARGE_INTEGER delay;
  delay.QuadPart = -10000;  // 1 ms
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
  g_seen.slept = sim::Engine::current()->now() - t0;
  g_seen.runs++;
}

// The usual one-shot item: the routine frees the item it ran from.
VOID freeing_routine(PDEVICE_OBJECT device, PVOID context) {
  // Passes nullptr on, so g_seen.context does not keep a pointer to the item freed on the next
  // line.
  recording_routine(device, nullptr);
  // The context has to be the item itself, which is why the callers pass item both as the work
  // item and as its context.
  IoFreeWorkItem(static_cast<PIO_WORKITEM>(context));
}

TEST_F(KernelTest, AWorkItemQueuedAtDispatchRunsLaterAtPassiveInAWorkerThread) {
  g_seen = Seen{};
  PDRIVER_OBJECT driver = nullptr;
  PIO_WORKITEM item = nullptr;
  // Starts as true so that a body that stops before the assignment fails the EXPECT_FALSE below.
  bool ran_before_return = true;
  sim::Thread* queuer = nullptr;
  ASSERT_EQ(run([&] {
              driver = kernel.load_builtin_driver(device_entry, u"worker");
              ASSERT_NE(driver, nullptr);
              item = IoAllocateWorkItem(g_device);
              ASSERT_NE(item, nullptr);
              queuer = sim::Engine::current()->self();
              KIRQL irql;
              KeRaiseIrql(DISPATCH_LEVEL, &irql);
              IoQueueWorkItem(item, freeing_routine, DelayedWorkQueue, item);
              // Sampled while still at DISPATCH_LEVEL, before the IRQL drops and lets other
              // threads in, so it tells whether the routine ran inside the queueing call.
              ran_before_return = g_seen.runs != 0;
              KeLowerIrql(irql);
            }),
            Outcome::Finished)
      << report();
  // A second run gives the worker time: up to 100 sleeps of 1 ms each, ending at the first one
  // after which runs is no longer 0.
  ASSERT_EQ(run([&] {
              for (int i = 0; i < 100 && g_seen.runs == 0; i++) {
                LARGE_INTEGER d;
                d.QuadPart = -10000;
                KeDelayExecutionThread(KernelMode, FALSE, &d);
              }
            }),
            Outcome::Finished)
      << report();
  EXPECT_FALSE(ran_before_return);
  EXPECT_EQ(g_seen.runs, 1);
  EXPECT_EQ(g_seen.irql, PASSIVE_LEVEL);
  EXPECT_EQ(g_seen.device, g_device);
  EXPECT_NE(g_seen.thread, queuer);
  // The delay of 10000 units of 100 ns is 1,000,000 ns, so a wait that really blocked advances the
  // clock by at least that much.
  EXPECT_GE(g_seen.slept, 1'000'000);
  EXPECT_TRUE(kernel.verifier().live_pool(driver).empty()) << "the routine freed its item";
}

TEST_F(KernelTest, AnUnloadWaitsForTheWorkItemsItsDriverQueued) {
  g_seen = Seen{};
  PDRIVER_OBJECT driver = nullptr;
  ASSERT_EQ(run([&] {
              driver = kernel.load_builtin_driver(device_entry, u"worker");
              ASSERT_NE(driver, nullptr);
              PIO_WORKITEM item = IoAllocateWorkItem(g_device);
              IoQueueWorkItem(item, freeing_routine, DelayedWorkQueue, item);
              // The device is deleted and the driver unloaded straight after queueing. The body
              // has no wait of its own, so it is the unload that must outlast the routine,
              // including its 1 ms sleep.
              IoDeleteDevice(g_device);
              kernel.unload_driver(driver);
            }),
            Outcome::Finished)
      << report();
  EXPECT_EQ(g_seen.runs, 1) << "the item ran before the image went";
  EXPECT_FALSE(kernel.driver_loaded(driver));
}

// ---- misuse ---------------------------------------------------------------------------------

VOID quiet_routine(PDEVICE_OBJECT, PVOID) {}

// Returns with the worker thread still at DISPATCH_LEVEL, which is the breach the
// routine_returns_raised case needs.
VOID raising_routine(PDEVICE_OBJECT, PVOID) {
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
}

// Initialized afresh by the misuse test before each case body, so it is free when locking_routine
// waits for it.
KMUTEX g_mutex;
// The wait on a free mutex succeeds at once, and the routine returns as its owner without
// releasing it.
VOID locking_routine(PDEVICE_OBJECT, PVOID) {
  KeWaitForSingleObject(&g_mutex, Executive, KernelMode, FALSE, nullptr);
}

// One misuse: name becomes the test's suffix, body runs in the kernel once the driver is loaded,
// and rule is the text expected in the first bug check.
struct MisuseCase {
  const char* name;
  std::function<void()> body;
  const char* rule;
};

class WorkItemMisuse : public KernelTest, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(WorkItemMisuse, TheVerifierNamesIt) {
  const MisuseCase& c = GetParam();
  Outcome o = run([&] {
    ASSERT_NE(kernel.load_builtin_driver(device_entry, u"worker"), nullptr);
    KeInitializeMutex(&g_mutex, 0);
    c.body();
    // Let a queued routine run and return.
    LARGE_INTEGER d;
    // 100000 units of 100 ns make 10 ms. The cases whose breach lies in the routine rather than in
    // the body depend on this wait.
    d.QuadPart = -100000;
    KeDelayExecutionThread(KernelMode, FALSE, &d);
  });
  EXPECT_EQ(o, Outcome::Failed) << report();
  // An ASSERT, because front() below must not be called on an empty list.
  ASSERT_FALSE(kernel.verifier().bug_checks().empty()) << report();
  // Only the first bug check is compared; later ones may be consequences of it.
  EXPECT_EQ(kernel.verifier().bug_checks().front().rule, c.rule) << report();
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, WorkItemMisuse,
    ::testing::Values(MisuseCase{"queued_twice",
                                 [] {
                                   PIO_WORKITEM item = IoAllocateWorkItem(g_device);
                                   IoQueueWorkItem(item, quiet_routine, DelayedWorkQueue, nullptr);
                                   // Nothing waits between the two calls, so the item is still
                                   // queued when it is queued again.
                                   IoQueueWorkItem(item, quiet_routine, DelayedWorkQueue, nullptr);
                                 },
                                 "WORK_ITEM_QUEUED_TWICE"},
                      MisuseCase{"freed_while_queued",
                                 [] {
                                   PIO_WORKITEM item = IoAllocateWorkItem(g_device);
                                   IoQueueWorkItem(item, quiet_routine, DelayedWorkQueue, nullptr);
                                   IoFreeWorkItem(item);
                                 },
                                 "WORK_ITEM_FREED_WHILE_QUEUED"},
                      MisuseCase{"routine_returns_raised",
                                 [] {
                                   PIO_WORKITEM item = IoAllocateWorkItem(g_device);
                                   // Queueing is correct here; the breach comes when the routine
                                   // returns in the worker, during the wait at the end of the test
                                   // body.
                                   IoQueueWorkItem(item, raising_routine, DelayedWorkQueue,
                                                   nullptr);
                                 },
                                 "IRQL_CHANGED_IN_WORK_ITEM"},
                      MisuseCase{"routine_returns_holding_a_mutex",
                                 [] {
                                   PIO_WORKITEM item = IoAllocateWorkItem(g_device);
                                   IoQueueWorkItem(item, locking_routine, DelayedWorkQueue,
                                                   nullptr);
                                 },
                                 "WORK_ITEM_RETURNED_HOLDING_MUTEX"},
                      MisuseCase{"queued_above_dispatch",
                                 [] {
                                   PIO_WORKITEM item = IoAllocateWorkItem(g_device);
                                   KIRQL irql;
                                   // The item is allocated before the raise, so that the queueing
                                   // call is the one made above DISPATCH_LEVEL, the highest level
                                   // IoQueueWorkItem accepts.
                                   KeRaiseIrql(HIGH_LEVEL, &irql);
                                   IoQueueWorkItem(item, quiet_routine, DelayedWorkQueue, nullptr);
                                 },
                                 "IRQL_NOT_LESS_OR_EQUAL"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
