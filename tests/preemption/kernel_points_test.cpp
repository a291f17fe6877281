// Every kind of kernel call at which real processors interleave is a scheduling point: two
// threads that read a shared counter, make one call and write the counter back lose updates
// under preemption for some seed, and never without it. The same seed replays the same run.
#include <wdm.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "sim/kernel.h"

namespace {

// Runs a table of kernel calls through one small race and counts the counter updates that go
// missing. For each case race() builds a fresh simulated machine, lets a set-up thread fill
// Shared, then starts two threads that loop over the case's steps with their own Own. Set-up has
// to end before the racing threads start, because the steps use the mapped registers, interrupt
// object and DMA adapter without checking them. The parameterised tests compare runs by lost count
// and by trace hash. Two further tests check the harness with an empty call, and a register read
// that races an unmap.
constexpr std::uint64_t kWindow = 0xF2000000;
constexpr std::uint32_t kPorts = 0x300;
constexpr int kRounds = 20;
constexpr ULONG kTag = 0x746e6950;  // "Pint"

// Answers every read with its offset and ignores writes; counts the reads that arrive once the
// test has declared the window gone.
struct Device : sim::kernel::IoHandler {
  // Set by the unmapping thread in the last test once MmUnmapIoSpace has returned; in race() it
  // stays false.
  bool gone = false;
  int reads_after_gone = 0;
  std::uint32_t read(std::uint64_t offset, unsigned) override {
    if (gone) reads_after_gone++;
    return static_cast<std::uint32_t>(offset);
  }
  void write(std::uint64_t, unsigned, std::uint32_t) override {}
};

// What the racing threads share.
struct Shared {
  // Deliberately updated by a separate read and write, with no lock of its own, so that an
  // interleaving shows up as a missing count.
  int counter = 0;
  PUCHAR regs = nullptr;
  KSPIN_LOCK lock = 0;
  PKINTERRUPT interrupt = nullptr;
  KMUTEX mutex;
  KEVENT event;
  KSEMAPHORE semaphore;
  LONG word = 0;
  PVOID pointer = nullptr;
  PDMA_ADAPTER adapter = nullptr;
};

// What one racing thread carries from the call before the window to the call after it.
struct Own {
  // The level saved when this thread raised or took a lock. It is kept per thread because the
  // other thread would otherwise overwrite it before it is restored.
  KIRQL irql = PASSIVE_LEVEL;
  PVOID memory = nullptr;
  PVOID mapping = nullptr;
  // Filled in by AllocateCommonBuffer and needed again by FreeCommonBuffer, together with the
  // virtual address in `memory`.
  PHYSICAL_ADDRESS bus{};
  ULONG buffer[2] = {};
};

using Step = void (*)(Shared&, Own&);

// The window is: read the counter, `call`, write the counter plus one. `before` and `after`
// run outside it, so only a switch inside `call` can lose an update.
struct PointCase {
  const char* name;
  Step call;
  Step before = nullptr;
  Step after = nullptr;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const PointCase& c, std::ostream* os) {
  *os << c.name;
}

// Maps 0x100 bytes of the 0x1000-byte window; the MmUnmapIoSpace calls have to pass the same
// 0x100.
PVOID map(PHYSICAL_ADDRESS at) {
  return MmMapIoSpace(at, 0x100, MmNonCached);
}

PHYSICAL_ADDRESS window_base() {
  PHYSICAL_ADDRESS p;
  p.QuadPart = kWindow;
  return p;
}

// Claims no interrupt. The routine is connected only so that there is an interrupt object to give
// KeSynchronizeExecution.
BOOLEAN never_mine(PKINTERRUPT, PVOID) {
  return FALSE;
}

BOOLEAN nothing_to_do(PVOID) {
  return TRUE;
}

// Does nothing but succeed; the driver loaded with it serves only as the owner of the device
// object that set-up creates.
NTSTATUS empty_entry(PDRIVER_OBJECT, PUNICODE_STRING) {
  return STATUS_SUCCESS;
}

// Returns the virtual address and leaves the bus address in o.bus. Length 0x1000 and the uncached
// setting are repeated in free_common and must stay equal in both.
PVOID allocate_common(Shared& s, Own& o) {
  return s.adapter->DmaOperations->AllocateCommonBuffer(s.adapter, 0x1000, &o.bus, FALSE);
}

void free_common(Shared& s, Own& o) {
  s.adapter->DmaOperations->FreeCommonBuffer(s.adapter, 0x1000, o.bus, o.memory, FALSE);
}

// `regs` is a byte pointer, so the offset is 0x10 bytes, which keeps the ULONG access aligned.
PULONG reg32(Shared& s) {
  return reinterpret_cast<PULONG>(s.regs + 0x10);
}

// Carries the port number itself as a pointer value, which is the form the port routines take; it
// is no mapped address.
PULONG port32() {
  return reinterpret_cast<PULONG>(static_cast<ULONG_PTR>(kPorts));
}

// Has the signature of a Step, so the same function is the call under test in one row and the
// preparation in another.
void acquire(Shared& s, Own& o) {
  KeAcquireSpinLock(&s.lock, &o.irql);
}
void release(Shared& s, Own& o) {
  KeReleaseSpinLock(&s.lock, o.irql);
}
void raise_to_dpc(Shared&, Own& o) {
  KeRaiseIrql(DISPATCH_LEVEL, &o.irql);
}
void lower(Shared&, Own& o) {
  KeLowerIrql(o.irql);
}
// Waits without a time limit. A kernel mutex belongs to the thread that took it, so give_mutex has
// to run in the same thread, which the before and after steps ensure.
void take_mutex(Shared& s, Own&) {
  KeWaitForSingleObject(&s.mutex, Executive, KernelMode, FALSE, nullptr);
}
void give_mutex(Shared& s, Own&) {
  KeReleaseMutex(&s.mutex, FALSE);
}
void pool(Shared&, Own& o) {
  o.memory = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag);
}
// The tag has to be the one pool() allocated with.
void unpool(Shared&, Own& o) {
  ExFreePoolWithTag(o.memory, kTag);
}

// Each row is name, call, before, after, and must leave locks, level and memory balanced so that
// it can repeat for every round. In the KeReleaseSpinLock row the counter is read under the lock
// and written after it is released: left reads 5 and releases, right takes the lock, reads 5 and
// writes 6, then left also writes 6, and one update is lost.
const PointCase kCases[] = {
    {"READ_REGISTER_UCHAR", [](Shared& s, Own&) { READ_REGISTER_UCHAR(s.regs); }},
    {"READ_REGISTER_USHORT",
     [](Shared& s, Own&) { READ_REGISTER_USHORT(reinterpret_cast<PUSHORT>(s.regs)); }},
    {"READ_REGISTER_ULONG", [](Shared& s, Own&) { READ_REGISTER_ULONG(reg32(s)); }},
    {"READ_REGISTER_BUFFER_ULONG",
     [](Shared& s, Own& o) { READ_REGISTER_BUFFER_ULONG(reg32(s), o.buffer, 2); }},
    {"WRITE_REGISTER_UCHAR", [](Shared& s, Own&) { WRITE_REGISTER_UCHAR(s.regs, 1); }},
    {"WRITE_REGISTER_USHORT",
     [](Shared& s, Own&) { WRITE_REGISTER_USHORT(reinterpret_cast<PUSHORT>(s.regs), 1); }},
    {"WRITE_REGISTER_ULONG", [](Shared& s, Own&) { WRITE_REGISTER_ULONG(reg32(s), 1); }},
    {"WRITE_REGISTER_BUFFER_ULONG",
     [](Shared& s, Own& o) { WRITE_REGISTER_BUFFER_ULONG(reg32(s), o.buffer, 2); }},
    {"READ_PORT_UCHAR",
     [](Shared&, Own&) { READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(ULONG_PTR{kPorts})); }},
    {"READ_PORT_USHORT",
     [](Shared&, Own&) { READ_PORT_USHORT(reinterpret_cast<PUSHORT>(ULONG_PTR{kPorts})); }},
    {"READ_PORT_ULONG", [](Shared&, Own&) { READ_PORT_ULONG(port32()); }},
    {"WRITE_PORT_UCHAR",
     [](Shared&, Own&) { WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(ULONG_PTR{kPorts}), 1); }},
    {"WRITE_PORT_USHORT",
     [](Shared&, Own&) { WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(ULONG_PTR{kPorts}), 1); }},
    {"WRITE_PORT_ULONG", [](Shared&, Own&) { WRITE_PORT_ULONG(port32(), 1); }},

    {"KeAcquireSpinLock", acquire, nullptr, release},
    {"KeReleaseSpinLock", release, acquire},
    {"KeAcquireSpinLockAtDpcLevel", [](Shared& s, Own&) { KeAcquireSpinLockAtDpcLevel(&s.lock); },
     raise_to_dpc,
     [](Shared& s, Own& o) {
       // This release leaves the IRQL alone, so the level is lowered separately, and only after
       // the lock is free; the other order would hold a spin lock below DISPATCH_LEVEL.
       KeReleaseSpinLockFromDpcLevel(&s.lock);
       lower(s, o);
     }},
    {"KeReleaseSpinLockFromDpcLevel",
     [](Shared& s, Own&) { KeReleaseSpinLockFromDpcLevel(&s.lock); },
     [](Shared& s, Own& o) {
       // The AtDpcLevel routine does not raise the level itself, so this has to come first.
       raise_to_dpc(s, o);
       KeAcquireSpinLockAtDpcLevel(&s.lock);
     },
     lower},
    {"IoAcquireCancelSpinLock", [](Shared&, Own& o) { IoAcquireCancelSpinLock(&o.irql); }, nullptr,
     [](Shared&, Own& o) { IoReleaseCancelSpinLock(o.irql); }},
    {"IoReleaseCancelSpinLock", [](Shared&, Own& o) { IoReleaseCancelSpinLock(o.irql); },
     [](Shared&, Own& o) { IoAcquireCancelSpinLock(&o.irql); }},
    {"KeSynchronizeExecution",
     [](Shared& s, Own&) { KeSynchronizeExecution(s.interrupt, nothing_to_do, nullptr); }},

    {"KeWaitForSingleObject(mutex)", take_mutex, nullptr, give_mutex},
    {"KeReleaseMutex", give_mutex, take_mutex},
    {"KeWaitForSingleObject(signalled event)",
     [](Shared& s, Own&) {
       // The event is a notification event that starts signalled, so the wait is satisfied at once
       // and does not reset it. Rows that clear the event cannot disturb this one, as each run has
       // its own Shared.
       KeWaitForSingleObject(&s.event, Executive, KernelMode, FALSE, nullptr);
     }},
    {"KeSetEvent", [](Shared& s, Own&) { KeSetEvent(&s.event, IO_NO_INCREMENT, FALSE); }},
    {"KeResetEvent", [](Shared& s, Own&) { KeResetEvent(&s.event); }},
    {"KeClearEvent", [](Shared& s, Own&) { KeClearEvent(&s.event); }},
    {"KeReadStateEvent", [](Shared& s, Own&) { KeReadStateEvent(&s.event); }},
    {"KeReleaseSemaphore", [](Shared& s, Own&) { KeReleaseSemaphore(&s.semaphore, 0, 1, FALSE); }},
    {"KeDelayExecutionThread(0)",
     [](Shared&, Own&) {
       // The run without preemption expects no lost update here either, so a zero delay must not
       // hand over to the other thread by itself.
       LARGE_INTEGER zero;
       zero.QuadPart = 0;
       KeDelayExecutionThread(KernelMode, FALSE, &zero);
     }},

    {"InterlockedIncrement", [](Shared& s, Own&) { InterlockedIncrement(&s.word); }},
    {"InterlockedDecrement", [](Shared& s, Own&) { InterlockedDecrement(&s.word); }},
    {"InterlockedExchange", [](Shared& s, Own&) { InterlockedExchange(&s.word, 3); }},
    {"InterlockedExchangeAdd", [](Shared& s, Own&) { InterlockedExchangeAdd(&s.word, 3); }},
    {"InterlockedCompareExchange",
     [](Shared& s, Own&) { InterlockedCompareExchange(&s.word, 1, 0); }},
    {"InterlockedExchangePointer",
     [](Shared& s, Own&) { InterlockedExchangePointer(&s.pointer, &s); }},
    {"InterlockedCompareExchangePointer",
     [](Shared& s, Own&) { InterlockedCompareExchangePointer(&s.pointer, &s, nullptr); }},
    {"KeMemoryBarrier", [](Shared&, Own&) { KeMemoryBarrier(); }},

    {"ExAllocatePoolWithTag", pool, nullptr, unpool},
    {"ExFreePoolWithTag", unpool, pool},
    {"ExAllocatePool2",
     [](Shared&, Own& o) { o.memory = ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, kTag); }, nullptr,
     [](Shared&, Own& o) { ExFreePool(o.memory); }},
    {"ExFreePool", [](Shared&, Own& o) { ExFreePool(o.memory); }, pool},

    {"MmMapIoSpace", [](Shared&, Own& o) { o.mapping = map(window_base()); }, nullptr,
     [](Shared&, Own& o) { MmUnmapIoSpace(o.mapping, 0x100); }},
    {"MmUnmapIoSpace", [](Shared&, Own& o) { MmUnmapIoSpace(o.mapping, 0x100); },
     [](Shared&, Own& o) { o.mapping = map(window_base()); }},
    {"AllocateCommonBuffer", [](Shared& s, Own& o) { o.memory = allocate_common(s, o); }, nullptr,
     free_common},
    {"FreeCommonBuffer", free_common, [](Shared& s, Own& o) { o.memory = allocate_common(s, o); }},

    {"KeRaiseIrql", raise_to_dpc, nullptr, lower},
    {"KeLowerIrql", lower, raise_to_dpc},
    {"KeRaiseIrqlToDpcLevel", [](Shared&, Own& o) { o.irql = KeRaiseIrqlToDpcLevel(); }, nullptr,
     lower},
};

struct Race {
  sim::Outcome outcome;
  int lost;
  // Hash of the engine's trace, compared between two runs to show that they took the same course.
  std::uint64_t trace;
  std::string report;
  std::string seed;
};

// Two threads each run the case's window kRounds times on a fresh machine.
Race race(const PointCase& c, std::uint64_t seed, double preemption) {
  // Engine, kernel, device and Shared are all local to one run, so nothing carries over between
  // seeds or cases. The thread bodies capture these locals by reference.
  sim::EngineConfig config;
  config.seed = seed;
  config.preemption = preemption;
  config.time_slice = 0;  // only preemption may switch between two busy threads
  sim::Engine engine(config);
  sim::kernel::Kernel kernel(engine);
  Device device;
  kernel.map_mmio(kWindow, 0x1000, device);
  // Covers ports 0x300 to 0x307, enough for the widest access used, a ULONG at 0x300.
  kernel.map_ports(kPorts, 8, device);
  const sim::kernel::InterruptLine line = kernel.allocate_interrupt();
  Shared s;
  Race out{};
  // Taken before anything can fail, so the early return below carries it too.
  out.seed = sim::seed_note(engine);
  sim::Thread* setup = engine.spawn("setup", [&] {
    s.regs = static_cast<PUCHAR>(map(window_base()));
    KeInitializeSpinLock(&s.lock);
    KeInitializeMutex(&s.mutex, 0);
    KeInitializeEvent(&s.event, NotificationEvent, TRUE);
    // Nobody waits on the semaphore, so its count only grows: two threads times 20 rounds gives
    // 40, well under the limit of 1000. Going over the limit would raise an exception, so keep
    // this in mind when raising kRounds.
    KeInitializeSemaphore(&s.semaphore, 0, 1000);
    // The level is passed both as the interrupt's IRQL and as the synchronize IRQL, since only one
    // vector uses this interrupt object.
    IoConnectInterrupt(&s.interrupt, never_mine, nullptr, nullptr, line.vector, line.level,
                       line.level, LevelSensitive, TRUE, 1, FALSE);
    PDRIVER_OBJECT driver = kernel.load_builtin_driver(empty_entry, u"points");
    PDEVICE_OBJECT pdo = nullptr;
    // Needed only because IoGetDmaAdapter asks for a device object.
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo);
    DEVICE_DESCRIPTION description{};
    description.Version = DEVICE_DESCRIPTION_VERSION;
    description.Master = TRUE;
    description.Dma32BitAddresses = TRUE;
    description.InterfaceType = PCIBus;
    description.MaximumLength = 0x10000;
    // Receives the number of map registers; the routine requires the pointer, but the value is not
    // used here.
    ULONG registers = 0;
    s.adapter = IoGetDmaAdapter(pdo, &description, &registers);
  });
  out.outcome = engine.run_until_finished(setup);
  if (out.outcome != sim::Outcome::Finished || s.regs == nullptr || s.interrupt == nullptr ||
      s.adapter == nullptr) {
    out.report = "set-up failed\n" + engine.report();
    return out;
  }
  int finished = 0;
  for (const char* name : {"left", "right"}) {
    engine.spawn(name, [&] {
      // Declared inside the thread body, so each thread has its own copy, kept across its rounds.
      Own own;
      for (int round = 0; round < kRounds; ++round) {
        if (c.before != nullptr) c.before(s, own);
        // The value is held in a local across the call; whatever the other thread adds meanwhile
        // is overwritten by the write below.
        const int seen = s.counter;
        c.call(s, own);
        s.counter = seen + 1;
        if (c.after != nullptr) c.after(s, own);
      }
      finished++;
    });
  }
  out.outcome = engine.run_until([&] { return finished == 2; });
  // One stale write can wipe out several rounds: if left reads 5, right moves the counter on to 12
  // and left then writes 6, seven updates are gone. With none lost the counter ends at 40.
  out.lost = 2 * kRounds - s.counter;
  out.trace = engine.trace_hash();
  if (out.outcome != sim::Outcome::Finished) out.report = engine.report();
  return out;
}

// These tests choose the seed and the probability themselves: a replay setting from the
// environment would turn the no-preemption half into a preempted one.
class SchedulingPoint : public ::testing::TestWithParam<PointCase> {
 protected:
  void SetUp() override {
    for (Saved& v : saved_) {
      const char* value = std::getenv(v.name);
      v.had = value != nullptr;
      // Copied into a string because the pointer from getenv need not survive the unsetenv below.
      // `had` keeps a variable that was set but empty apart from one that was not set.
      if (v.had) v.value = value;
      unsetenv(v.name);
    }
  }
  // Puts back only what was set before, so variables that were absent stay absent for later tests
  // in the process.
  void TearDown() override {
    for (Saved& v : saved_)
      if (v.had) setenv(v.name, v.value.c_str(), 1);
  }

 private:
  struct Saved {
    const char* name;
    bool had;
    std::string value;
  };
  Saved saved_[2] = {{"K718_SEED", false, {}}, {"K718_PREEMPT", false, {}}};
};

constexpr std::uint64_t kSeeds[] = {1, 2, 3, 4, 5, 6};

TEST_P(SchedulingPoint, AnotherThreadGetsInAtTheCallOnlyUnderPreemption) {
  const PointCase& c = GetParam();
  // Counts seeds that lost something, not lost updates; one seed out of the six is enough to pass.
  int interleaved = 0;
  for (std::uint64_t seed : kSeeds) {
    const Race off = race(c, seed, 0.0);
    // Stops the test here, since the lost count says nothing about a run that did not finish.
    ASSERT_EQ(off.outcome, sim::Outcome::Finished) << off.seed << "\n" << off.report;
    EXPECT_EQ(off.lost, 0) << off.seed << ": without preemption each thread runs alone";
    const Race on = race(c, seed, 0.5);
    ASSERT_EQ(on.outcome, sim::Outcome::Finished) << on.seed << "\n" << on.report;
    interleaved += on.lost > 0 ? 1 : 0;
  }
  EXPECT_GT(interleaved, 0) << c.name << " never let the other thread in, under any seed";
}

TEST_P(SchedulingPoint, OneSeedReplaysTheSameRun) {
  const Race a = race(GetParam(), 11, 0.5);
  const Race b = race(GetParam(), 11, 0.5);
  ASSERT_EQ(a.outcome, sim::Outcome::Finished) << a.seed << "\n" << a.report;
  EXPECT_EQ(a.trace, b.trace) << a.seed;
  EXPECT_EQ(a.lost, b.lost) << a.seed;
}

INSTANTIATE_TEST_SUITE_P(Kernel, SchedulingPoint, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so the rest is dropped: "KeDelayExecutionThread(0)" becomes
                           // KeDelayExecutionThread0. Case names must still differ after this, as
                           // duplicate test names are rejected.
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

// The window of the harness itself has no point in it: even a certain switch at every point
// outside the window loses nothing, so a lost update above belongs to the call.
TEST_F(SchedulingPoint, AWindowWithoutACallIsNeverEntered) {
  // The barriers before and after provide the switching points, while the call itself is empty.
  // This is a TEST_F on a parameterised fixture: it gets the environment handling but has no
  // parameter, so GetParam must not be used here.
  const PointCase empty{"nothing", [](Shared&, Own&) {}, [](Shared&, Own&) { KeMemoryBarrier(); },
                        [](Shared&, Own&) { KeMemoryBarrier(); }};
  for (std::uint64_t seed : kSeeds) {
    const Race r = race(empty, seed, 1.0);
    ASSERT_EQ(r.outcome, sim::Outcome::Finished) << r.seed << "\n" << r.report;
    EXPECT_EQ(r.lost, 0) << r.seed;
  }
}

// A read takes its time before it reaches the device; a window unmapped by another processor
// meanwhile is a fault at that moment, and the device never sees the read.
TEST_F(SchedulingPoint, AReadOfAWindowUnmappedWhileItWasUnderWayIsAFault) {
  for (std::uint64_t seed : kSeeds) {
    sim::EngineConfig config;
    config.seed = seed;
    config.preemption = 0.5;
    sim::Engine engine(config);
    sim::kernel::Kernel kernel(engine);
    Device device;
    kernel.map_mmio(kWindow, 0x1000, device);
    // Doubles as the signal between the threads: the unmapper yields until the reader has stored
    // its mapping.
    PULONG regs = nullptr;
    engine.spawn("reader", [&] {
      regs = static_cast<PULONG>(map(window_base()));
      // Has no exit of its own; the run ends when a read faults.
      for (;;) READ_REGISTER_ULONG(regs);
    });
    engine.spawn("unmapper", [&] {
      while (regs == nullptr) engine.yield();
      // Gives the scheduler a few places to switch, so the seed decides how far the reader has got
      // when the window goes.
      for (int i = 0; i < 3; ++i) KeMemoryBarrier();
      MmUnmapIoSpace(regs, 0x100);
      // Set only after the unmap has returned, so any read counted from here on would have reached
      // the device through a mapping that no longer exists.
      device.gone = true;
    });
    // The condition never holds, so the run can end only by failing or by reaching the limit; the
    // next check makes sure that the failure is the expected fault and not another one.
    EXPECT_EQ(engine.run_until([] { return false; }, 1'000'000'000), sim::Outcome::Failed)
        << sim::seed_note(engine);
    EXPECT_NE(engine.report().find("REGISTER_ACCESS_TO_UNMAPPED_SPACE"), std::string::npos)
        << sim::seed_note(engine) << "\n"
        << engine.report();
    EXPECT_EQ(device.reads_after_gone, 0) << sim::seed_note(engine);
  }
}

}  // namespace
