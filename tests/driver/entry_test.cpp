// Driver entry and add_device: the device object each board gets, its state before any start,
// the driver-wide state, the I/O manager's default for majors the driver does not install, and
// the failures of creating and attaching the device object.
#include "driver_fixture.h"

namespace k718test {
namespace {

// No board is started here, so all that is checked comes from the driver's entry and add_device
// alone. Two kinds of mezzanine are present to show that this first state doesn't depend on the
// kind.
TEST(AddDevice, EachBoardGetsAnAttachedDeviceReportingD0BeforeAnyStart) {
  DriverMachine dm(machine_spec({board_spec(), board_spec(board::Mezzanine::K742)}));
  ASSERT_TRUE(dm.installed().ok()) << dm.installed().report;
  EXPECT_TRUE(wdm6_available);
  // No number has been handed out yet, although both devices exist: add_device takes none.
  EXPECT_EQ(next_number, 0);
  ASSERT_NE(free_numbers, nullptr);
  EXPECT_EQ(free_numbers->size, 256u);
  for (int i = 0; i < 2; i++) {
    PDEVICE_OBJECT top = dm.m().top(i);
    // The stack's top differs from the bus driver's own device only once the driver's device is
    // attached above it.
    ASSERT_NE(top, dm.m().pdo(i)) << i;
    PDEVICE_EXTENSION ext = dm.ext(i);
    EXPECT_EQ(ext->self_device, top);
    EXPECT_EQ(ext->physical_device, dm.m().pdo(i));
    EXPECT_EQ(ext->lower_device, dm.kernel().lower_device(top));
    // Both flags are masked and compared together, so one alone fails; other flags may have any
    // value.
    EXPECT_EQ(top->Flags & (DO_BUFFERED_IO | DO_POWER_PAGABLE),
              ULONG(DO_BUFFERED_IO | DO_POWER_PAGABLE));
    EXPECT_EQ(top->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_EQ(dm.kernel().device_power_state(top), 1);  // D0, reported at once
    EXPECT_EQ(ext->device_power_state, PowerDeviceD0);
    EXPECT_EQ(ext->unit_count, 0u);  // nothing of the board is known before its start
  }
  EXPECT_NE(dm.ext(0), dm.ext(1));
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

TEST(DriverEntry, WdmVersionIsRememberedForPowerHandling) {
  machine::MachineSpec spec = machine_spec({board_spec()});
  // The version has to be set before DriverMachine is built, because its constructor already
  // installs the driver.
  spec.wdm6_available = false;
  DriverMachine dm(std::move(spec));
  ASSERT_TRUE(dm.installed().ok());
  EXPECT_FALSE(wdm6_available);
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

TEST(DriverEntry, MajorsNotInstalledAreFailedByTheIoManager) {
  DriverMachine dm(machine_spec({board_spec()}));
  // The board is started first, so the refusal below can't come from a device that isn't ready.
  ASSERT_TRUE(dm.m().start_boards().ok());
  for (UCHAR major : {UCHAR(IRP_MJ_SYSTEM_CONTROL), UCHAR(IRP_MJ_CLEANUP)}) {
    sim::kernel::IrpResult result;
    machine::Result r = dm.kernel_call([&] {
      IO_STACK_LOCATION stack;
      RtlZeroMemory(&stack, sizeof(stack));
      stack.MajorFunction = major;
      result = dm.kernel().send_irp_and_wait(dm.m().top(0), stack, STATUS_SUCCESS);
    });
    ASSERT_TRUE(r.finished()) << r.report;
    EXPECT_EQ(result.status, STATUS_INVALID_DEVICE_REQUEST) << int(major);
  }
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

TEST(AddDevice, CreationOrAttachmentFailureLeavesNoDeviceObject) {
  for (sim::kernel::FaultSite site : {sim::kernel::FaultSite::IoCreateDevice,
                                      sim::kernel::FaultSite::IoAttachDeviceToDeviceStack}) {
    // A bare Machine is used because DriverMachine installs during construction, which would be
    // too early to arm the fault.
    machine::Machine m(machine_spec({board_spec()}));
    m.kernel().faults().fail_always(site);
    machine::Result r = m.install(driver_image(), K718_DRIVER_INF);
    // The fault is lifted before the shutdown, so that the teardown runs under normal conditions.
    m.kernel().faults().clear_all();
    const char* name = sim::kernel::FaultPlan::name(site);
    EXPECT_TRUE(r.finished()) << name << " " << r.report;
    // In both cases the bus driver's device must be on top again: nothing was attached, or nothing
    // was created to attach.
    EXPECT_EQ(m.kernel().top_of_stack(m.pdo(0)), m.pdo(0)) << name;
    machine::Result down = m.shutdown();
    EXPECT_TRUE(down.finished()) << name << " " << down.report;
    EXPECT_EQ(m.problems(), "") << name << " " << m.seed_note();
  }
}

}  // namespace
}  // namespace k718test
