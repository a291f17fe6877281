// Fault injection: every site fails the way its routine documents failure, on the schedule the
// plan says, and only for the driver it names.
#include "kernel_fixture.h"

#include <functional>

using namespace kernel_test;
using sim::Outcome;
using sim::kernel::FaultPlan;
using sim::kernel::FaultSite;

namespace {

// Sets up nothing; it exists so that the kernel creates a driver object for the tests to use.
NTSTATUS empty_entry(PDRIVER_OBJECT, PUNICODE_STRING) {
  return STATUS_SUCCESS;
}
// Returns at once, so a thread created with it ends by itself and only its handle needs closing.
VOID idle_thread(PVOID) {}

// One call of a site's routine; true when it reported failure as documented.
struct World {
  // prepare() fills these fields, and the attempts only borrow them: whatever an attempt creates,
  // it releases itself.
  sim::kernel::Kernel* kernel;
  PDRIVER_OBJECT driver;
  PDEVICE_OBJECT device;
  PDMA_ADAPTER adapter;
  sim::kernel::InterruptLine line;
  HANDLE thread;
};

using Attempt = std::function<bool(World&)>;

// Pairs a fault site with the call that exercises it; the parameterized test runs once for each
// pair.
struct SiteCase {
  FaultSite site;
  Attempt attempt;
};

// An attempt that succeeds undoes its work before returning, so it can be repeated within one
// test. Where a failing routine must also clear its output pointer, the pointer starts as the
// non-null value 1, so one left untouched does not pass for a documented failure.
const SiteCase kSites[] = {
    {FaultSite::ExAllocatePoolWithTag,
     [](World&) {
       PVOID p = ExAllocatePoolWithTag(NonPagedPool, 16, 0x74736554u);
       if (p) ExFreePoolWithTag(p, 0x74736554u);
       return p == nullptr;
     }},
    {FaultSite::IoAllocateIrp,
     [](World&) {
       PIRP irp = IoAllocateIrp(2, FALSE);
       if (irp) IoFreeIrp(irp);
       return irp == nullptr;
     }},
    {FaultSite::IoCreateDevice,
     [](World& w) {
       PDEVICE_OBJECT d = reinterpret_cast<PDEVICE_OBJECT>(1);
       NTSTATUS s = IoCreateDevice(w.driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &d);
       if (NT_SUCCESS(s)) IoDeleteDevice(d);
       // Both parts are required: the exact status and an output pointer reset to null.
       return s == STATUS_INSUFFICIENT_RESOURCES && d == nullptr;
     }},
    {FaultSite::IoAttachDeviceToDeviceStack,
     [](World& w) {
       PDEVICE_OBJECT d;
       // The attempt makes its own device to attach. The rule under test covers only the attach
       // site, so this call still succeeds.
       IoCreateDevice(w.driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &d);
       PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(d, w.device);
       // IoDetachDevice() takes the device that was attached to, not the one on top, and must run
       // before the upper device is deleted.
       if (lower) IoDetachDevice(lower);
       IoDeleteDevice(d);
       return lower == nullptr;
     }},
    {FaultSite::MmMapIoSpace,
     [](World&) {
       PHYSICAL_ADDRESS a;
       // prepare() maps a simulated device at this address, so the mapping has something behind it
       // when no fault is injected.
       a.QuadPart = TOY_REGISTERS;
       PVOID p = MmMapIoSpace(a, 0x10, MmNonCached);
       if (p) MmUnmapIoSpace(p, 0x10);
       return p == nullptr;
     }},
    {FaultSite::IoConnectInterrupt,
     [](World& w) {
       PKINTERRUPT i = reinterpret_cast<PKINTERRUPT>(1);
       // Vector and level come from the line that prepare() allocated. The service routine claims
       // no interrupt, since only the connection matters here.
       NTSTATUS s = IoConnectInterrupt(
           &i, [](PKINTERRUPT, PVOID) -> BOOLEAN { return FALSE; }, nullptr, nullptr, w.line.vector,
           w.line.level, w.line.level, LevelSensitive, TRUE, 1, FALSE);
       if (NT_SUCCESS(s)) IoDisconnectInterrupt(i);
       return !NT_SUCCESS(s) && i == nullptr;
     }},
    {FaultSite::IoGetDmaAdapter,
     [](World& w) {
       DEVICE_DESCRIPTION d{};
       d.Master = TRUE;
       d.Dma32BitAddresses = TRUE;
       d.InterfaceType = PCIBus;
       // The routine must have somewhere to store the number of map registers, though the test
       // does not read it.
       ULONG n;
       PDMA_ADAPTER a = IoGetDmaAdapter(w.device, &d, &n);
       if (a) a->DmaOperations->PutDmaAdapter(a);
       return a == nullptr;
     }},
    {FaultSite::AllocateCommonBuffer,
     [](World& w) {
       PHYSICAL_ADDRESS la;
       PVOID p = w.adapter->DmaOperations->AllocateCommonBuffer(w.adapter, 4096, &la, FALSE);
       // Freeing needs the logical address as well as the virtual one, so la is kept from the
       // allocation.
       if (p) w.adapter->DmaOperations->FreeCommonBuffer(w.adapter, 4096, la, p, FALSE);
       return p == nullptr;
     }},
    {FaultSite::IoRegisterDeviceInterface,
     [](World& w) {
       static const GUID g = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
       // Zeroed first so that a null Buffer after a failure shows that no string was handed out.
       // On success the caller owns the string and frees it.
       UNICODE_STRING link{};
       NTSTATUS s = IoRegisterDeviceInterface(w.device, &g, nullptr, &link);
       if (NT_SUCCESS(s)) RtlFreeUnicodeString(&link);
       return !NT_SUCCESS(s) && link.Buffer == nullptr;
     }},
    {FaultSite::PsCreateSystemThread,
     [](World&) {
       HANDLE h = nullptr;
       NTSTATUS s = PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                         idle_thread, nullptr);
       // Closes only the handle; the thread itself ends when idle_thread() returns.
       if (NT_SUCCESS(s)) ZwClose(h);
       return !NT_SUCCESS(s);
     }},
    {FaultSite::ObReferenceObjectByHandle,
     [](World& w) {
       PVOID o = reinterpret_cast<PVOID>(1);
       // Uses the thread handle that prepare() leaves open, so the lookup can be repeated with a
       // valid object behind it.
       NTSTATUS s = ObReferenceObjectByHandle(w.thread, THREAD_ALL_ACCESS, *PsThreadType,
                                              KernelMode, &o, nullptr);
       if (NT_SUCCESS(s)) ObDereferenceObject(o);
       return !NT_SUCCESS(s) && o == nullptr;
     }},
};

class FaultSites : public KernelTest, public ::testing::WithParamInterface<SiteCase> {
 protected:
  RecordingDevice device;
  World w{};
  // Must run before a rule is set, because it calls three of the routines under test itself:
  // IoCreateDevice, IoGetDmaAdapter and PsCreateSystemThread. With a rule already active for one
  // of them, the setup would fail instead of the attempt.
  void prepare() {
    kernel.map_mmio(TOY_REGISTERS, TOY_REGISTERS_SIZE, device);
    w.kernel = &kernel;
    w.line = kernel.allocate_interrupt();
    w.driver = kernel.load_builtin_driver(empty_entry, u"faulty");
    IoCreateDevice(w.driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &w.device);
    DEVICE_DESCRIPTION d{};
    d.Master = TRUE;
    d.Dma32BitAddresses = TRUE;
    ULONG n;
    w.adapter = IoGetDmaAdapter(w.device, &d, &n);
    PsCreateSystemThread(&w.thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, idle_thread,
                         nullptr);
  }
};

TEST_P(FaultSites, EachScheduleFailsTheRoutineAsDocumented) {
  const SiteCase& c = GetParam();
  // Results are collected inside the simulated run and compared after it, one vector for each
  // schedule.
  std::vector<bool> always, nth, other_driver, cleared;
  ASSERT_EQ(run([&] {
              prepare();
              auto& faults = kernel.faults();
              faults.fail_always(c.site);
              for (int i = 0; i < 2; ++i) always.push_back(c.attempt(w));
              // Replaces the rule above and counts from here: the two earlier attempts do not
              // count, so the third of the next four fails and the fourth succeeds again.
              faults.fail_nth(c.site, 3);
              for (int i = 0; i < 4; ++i) nth.push_back(c.attempt(w));
              // a rule for another driver leaves this caller alone
              faults.fail_always(c.site, kernel.load_builtin_driver(empty_entry, u"other"));
              other_driver.push_back(c.attempt(w));
              // Drops the rule for this site, so the last attempt has to succeed.
              faults.clear(c.site);
              cleared.push_back(c.attempt(w));
            }),
            Outcome::Finished)
      << report();
  EXPECT_EQ(always, (std::vector<bool>{true, true}));
  EXPECT_EQ(nth, (std::vector<bool>{false, false, true, false}));
  EXPECT_EQ(other_driver, (std::vector<bool>{false}));
  EXPECT_EQ(cleared, (std::vector<bool>{false}));
  // Two failures from fail_always() and one from fail_nth() make 3. Clearing the rule does not
  // reset the count.
  EXPECT_EQ(kernel.faults().injected(c.site), 3u);
}

// The site name becomes part of the test name, so it must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Kernel, FaultSites, ::testing::ValuesIn(kSites), [](const auto& info) {
  return std::string(FaultPlan::name(info.param.site));
});

TEST(KernelFaults, SiteNamesRoundTrip) {
  // Count is the end marker and not a site. Looping up to it includes sites added later, provided
  // the values stay contiguous from 0.
  for (int i = 0; i < static_cast<int>(FaultSite::Count); ++i) {
    FaultSite s;
    ASSERT_TRUE(FaultPlan::from_name(FaultPlan::name(static_cast<FaultSite>(i)), &s));
    EXPECT_EQ(static_cast<int>(s), i);
  }
  FaultSite s;
  // This is a prefix of the real name ExAllocatePoolWithTag, so the lookup has to match whole
  // names.
  EXPECT_FALSE(FaultPlan::from_name("ExAllocatePool", &s));
}

// Probabilistic failures come from the fault stream: the same seed gives the same failures.
std::vector<bool> draws(std::uint64_t seed) {
  sim::EngineConfig config;
  config.seed = seed;
  sim::Engine engine(config);
  // Declared after the engine it refers to, so it is destroyed first.
  sim::kernel::Kernel kernel(engine);
  std::vector<bool> out;
  kernel.faults().fail_with_probability(FaultSite::ExAllocatePoolWithTag, 0.3);
  // The allocations are made from a simulated thread, so the run below has to finish before out is
  // complete.
  sim::Thread* t = engine.spawn("draws", [&] {
    for (int i = 0; i < 200; ++i) {
      PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, 0x74736554u);
      // Records true for an injected failure; successful blocks are freed at once, so they do not
      // pile up over the 200 calls.
      out.push_back(p == nullptr);
      if (p) ExFreePoolWithTag(p, 0x74736554u);
    }
  });
  engine.run_until_finished(t);
  return out;
}

TEST(KernelFaults, ProbabilisticFailuresAreReproducibleFromTheSeed) {
  auto a = draws(7), b = draws(7);
  EXPECT_EQ(a, b);
  long failures = std::count(a.begin(), a.end(), true);
  // 200 calls at 0.3 average 60 failures with a standard deviation of about 6.5. The bounds also
  // rule out two runs that match only because every call failed or none did.
  EXPECT_GT(failures, 30);
  EXPECT_LT(failures, 100);
}

}  // namespace
