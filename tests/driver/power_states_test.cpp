// Device power requests sent straight to the board's stack, as the power manager sends them: the
// driver programs the PCI power-management register itself (one 32-bit configuration write),
// only for states the function's capability offers, and keeps its own bookkeeping either way.
#include "driver_fixture.h"

namespace k718test {
namespace {

constexpr std::uint32_t kCapabilitiesPointer = 0x34;

struct StateCase {
  const char* what;
  bool d1, d2;
  DEVICE_POWER_STATE state;
  bool driver_writes;  // the driver programs the register for this state
  unsigned bits;       // PMCSR bits 1..0 the driver writes
};

class PowerStates : public ::testing::TestWithParam<StateCase> {};

// The 32-bit configuration writes at the power-management control register: the bus driver's
// own update of the same register is a 16-bit write.
struct ControlWrites {
  std::uint32_t offset = 0;
  std::vector<std::uint32_t> values;
};

NTSTATUS send_device_power(DriverMachine& dm, DEVICE_POWER_STATE state) {
  IO_STACK_LOCATION stack;
  std::memset(&stack, 0, sizeof stack);
  stack.MajorFunction = IRP_MJ_POWER;
  stack.MinorFunction = IRP_MN_SET_POWER;
  stack.Parameters.Power.Type = DevicePowerState;
  stack.Parameters.Power.State.DeviceState = state;
  sim::kernel::IrpResult r{};
  dm.kernel_call(
      [&] { r = dm.kernel().send_irp_and_wait(dm.m().top(0), stack, STATUS_NOT_SUPPORTED); });
  return r.status;
}

TEST_P(PowerStates, RegisterFollowsTheCapability) {
  const StateCase& c = GetParam();
  machine::BoardSpec spec = board_spec(board::Mezzanine::K742);
  spec.board.d1_supported = c.d1;
  spec.board.d2_supported = c.d2;
  DriverMachine dm(machine_spec({spec}));
  ASSERT_TRUE(dm.installed().ok()) << dm.installed().report;
  ASSERT_TRUE(dm.m().start_boards().ok());
  PDEVICE_EXTENSION ext = dm.ext();
  ASSERT_NE(ext, nullptr);

  // The driver finds the capability where the function's list puts it.
  USHORT found = 0;
  ASSERT_TRUE(dm.kernel_call([&] { found = find_pm_capability(ext); }).ok());
  std::uint32_t p = dm.m().board(0).config_read(kCapabilitiesPointer, 1);
  while (p != 0 && (dm.m().board(0).config_read(p, 1) != 0x01)) {
    p = dm.m().board(0).config_read(p + 1, 1);
  }
  ASSERT_NE(p, 0u);
  EXPECT_EQ(found, p);

  ControlWrites writes{p + 4, {}};
  dm.harness().set_access_observer([&](const board::RegisterAccess& a) {
    if (a.space == board::RegisterAccess::Config && a.write && a.width == 4 &&
        a.offset == writes.offset)
      writes.values.push_back(a.value);
  });
  EXPECT_EQ(send_device_power(dm, c.state), STATUS_SUCCESS) << c.what;
  EXPECT_EQ(ext->device_power_state, c.state) << c.what;
  if (c.driver_writes) {
    ASSERT_EQ(writes.values.size(), 1u) << c.what;
    EXPECT_EQ(writes.values[0] & 3u, c.bits) << c.what;
  } else {
    EXPECT_TRUE(writes.values.empty()) << c.what << ": a state the function lacks";
  }

  // A request for the state the device is in goes down untouched.
  writes.values.clear();
  EXPECT_EQ(send_device_power(dm, c.state), STATUS_SUCCESS);
  EXPECT_TRUE(writes.values.empty());

  // Back to D0: the register is programmed after the bus driver powered the board.
  EXPECT_EQ(send_device_power(dm, PowerDeviceD0), STATUS_SUCCESS);
  ASSERT_EQ(writes.values.size(), 1u);
  EXPECT_EQ(writes.values[0] & 3u, 0u);
  EXPECT_EQ(ext->device_power_state, PowerDeviceD0);
  EXPECT_EQ(dm.harness().power_state(), 0u);
  dm.harness().set_access_observer({});
  EXPECT_EQ(dm.finish(), "");
}

INSTANTIATE_TEST_SUITE_P(
    States, PowerStates,
    ::testing::Values(StateCase{"D1 offered", true, false, PowerDeviceD1, true, 1},
                      StateCase{"D1 not offered", false, true, PowerDeviceD1, false, 0},
                      StateCase{"D2 offered", false, true, PowerDeviceD2, true, 2},
                      StateCase{"D2 not offered", true, false, PowerDeviceD2, false, 0},
                      StateCase{"D3", false, false, PowerDeviceD3, true, 3}),
    [](const ::testing::TestParamInfo<StateCase>& info) {
      std::string name = info.param.what;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// A bus driver may complete the power-up at DISPATCH_LEVEL: the configuration writes and the
// resume of the capture (under channel_mutex) are passive work, done by a work item that
// completes the request afterwards.
TEST(PowerUp, CompletedAtDispatchLevelItIsFinishedByAWorkItem) {
  machine::BoardSpec spec = board_spec(board::Mezzanine::K742);
  spec.device_power_completion = machine::PowerCompletion::Dispatch;
  DriverMachine dm(machine_spec({spec}));
  ASSERT_TRUE(dm.m().start_boards().ok());
  PDEVICE_EXTENSION ext = dm.ext();
  ASSERT_TRUE(dm.kernel_call([&] {
                  KeWaitForSingleObject(&ext->channel_mutex, Executive, KernelMode, FALSE, NULL);
                  EXPECT_EQ(start_capture(ext, CAPTURE_RAW), STATUS_SUCCESS);
                  KeReleaseMutex(&ext->channel_mutex, FALSE);
                }).ok());
  EXPECT_EQ(send_device_power(dm, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_FALSE(ext->dma_running);
  EXPECT_EQ(ext->saved_capture_mode, CAPTURE_RAW);
  EXPECT_EQ(send_device_power(dm, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(ext->device_power_state, PowerDeviceD0);
  EXPECT_EQ(dm.harness().power_state(), 0u);
  EXPECT_TRUE(ext->dma_running) << "the raw capture resumed";
  EXPECT_EQ(ext->capture_mode, CAPTURE_RAW);
  EXPECT_EQ(dm.kernel().device_power_state(dm.m().top(0)), PowerDeviceD0);
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

}  // namespace
}  // namespace k718test
