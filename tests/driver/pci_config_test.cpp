// Configuration space through the bus driver: whole reads, small writes, pended answers, the
// mapping of the bus driver's status, and a request that cannot be allocated.
#include "driver_fixture.h"

namespace k718test {
namespace {

class PciConfigTest : public ::testing::TestWithParam<machine::Answer> {
 protected:
  void SetUp() override {
    machine::BoardSpec spec = board_spec();
    spec.config_answer = GetParam();
    dm_ = std::make_unique<DriverMachine>(machine_spec({spec}));
    ASSERT_TRUE(dm_->m().start_boards().ok());
    ext_ = dm_->ext();
  }
  void TearDown() override { EXPECT_EQ(dm_->finish(), "") << dm_->m().seed_note(); }

  NTSTATUS read(ULONG offset, void* buffer, ULONG length) {
    NTSTATUS status = -1;
    EXPECT_TRUE(dm_->kernel_call([&] {
                     PIRP irp = IoAllocateIrp(ext_->self_device->StackSize, FALSE);
                     ASSERT_NE(irp, nullptr);
                     status = read_config(ext_->self_device, offset, buffer, length, irp);
                   })
                    .finished());
    return status;
  }
  NTSTATUS write(ULONG offset, ULONG value, ULONG length) {
    NTSTATUS status = -1;
    EXPECT_TRUE(
        dm_->kernel_call([&] { status = write_config(ext_->self_device, offset, value, length); })
            .finished());
    return status;
  }

  std::unique_ptr<DriverMachine> dm_;
  PDEVICE_EXTENSION ext_ = nullptr;
};

TEST_P(PciConfigTest, ReadOfTheSixBaseAddressRegistersInOneCall) {
  ULONG bars[6] = {};
  ASSERT_EQ(read(0x10, bars, sizeof(bars)), STATUS_SUCCESS);
  for (int k = 0; k < 6; k++) {
    EXPECT_EQ(bars[k], dm_->m().board(0).config_read(0x10 + 4 * k, 4)) << k;
  }
  EXPECT_EQ(bars[0] & ~0xFu, std::uint32_t(dm_->m().slot(0).ranges[0].base));
}

TEST_P(PciConfigTest, WriteTakesOnlyTheGivenBytesOfTheValue) {
  // The latency timer (offset 0x0D) is written alone; the cache line size next to it keeps
  // its value although the 32-bit value carries other bytes too.
  std::uint8_t cache_line = std::uint8_t(dm_->m().board(0).config_read(0x0C, 1));
  ASSERT_EQ(write(0x0D, 0xAABBCC40, 1), STATUS_SUCCESS);
  UCHAR got[2] = {};
  ASSERT_EQ(read(0x0C, got, 2), STATUS_SUCCESS);
  EXPECT_EQ(got[0], cache_line);
  EXPECT_EQ(got[1], 0x40);
}

TEST_P(PciConfigTest, BusDriverFailureIsReportedAsUnsuccessful) {
  ULONG value = 0;
  EXPECT_EQ(read(0x100, &value, 4), STATUS_UNSUCCESSFUL);  // beyond the function's space
}

TEST_P(PciConfigTest, WriteWithoutARequestIsInsufficientResources) {
  NTSTATUS status = -1;
  ASSERT_TRUE(dm_->kernel_call([&] {
                   dm_->kernel().faults().fail_always(sim::kernel::FaultSite::IoAllocateIrp);
                   status = write_config(ext_->self_device, 0x0D, 0x20, 1);
                   dm_->kernel().faults().clear(sim::kernel::FaultSite::IoAllocateIrp);
                 })
                  .finished());
  EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
}

INSTANTIATE_TEST_SUITE_P(Answers, PciConfigTest,
                         ::testing::Values(machine::Answer::AtOnce, machine::Answer::Pended),
                         [](const ::testing::TestParamInfo<machine::Answer>& info) {
                           return info.param == machine::Answer::AtOnce ? "AtOnce" : "Pended";
                         });

}  // namespace
}  // namespace k718test
