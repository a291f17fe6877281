// Register and port access through mapped windows, their costs, and DMA common buffers as
// devices see them.
#include "kernel_fixture.h"

using namespace kernel_test;
using sim::Outcome;

namespace {

constexpr std::uint64_t kWindow = 0xF1000000;

// One access to replay against the mapped window. Offset counts from kWindow rather than from the
// driver's mapping, and value matters for writes alone, so the read cases leave it 0.
struct AccessCase {
  unsigned width;
  std::uint64_t offset;
  bool write;
  std::uint32_t value;
};

class RegisterAccess : public KernelTest, public ::testing::WithParamInterface<AccessCase> {};

// The device's bytes hold their own index, so a value read back tells which offsets were touched.
// The mapping covers window offsets 0x10 to 0xFF, and the cases must stay within that range.
TEST_P(RegisterAccess, EveryWidthAndOffsetInsideTheWindowReachesTheModel) {
  const AccessCase c = GetParam();
  RecordingDevice device;
  for (std::size_t i = 0; i < device.bytes.size(); ++i)
    device.bytes[i] = static_cast<std::uint8_t>(i);
  // the mapping starts 0x10 into the window: offsets are the window's
  kernel.map_mmio(kWindow, 0x100, device);
  std::uint32_t got = 0;
  sim::Nanos cost = 0;
  ASSERT_EQ(run([&] {
              PHYSICAL_ADDRESS base;
              base.QuadPart = kWindow + 0x10;
              auto* r = static_cast<PUCHAR>(MmMapIoSpace(base, 0xF0, MmNonCached));
              ASSERT_NE(r, nullptr);
              // The mapping's first byte is window offset 0x10, so that amount comes off again.
              // Offset 0x68 becomes r + 0x58, which the device must log as 0x68.
              PUCHAR a = r + c.offset - 0x10;
              // The clock is read after mapping and again before unmapping, so the cost covers the
              // single register access and nothing else.
              sim::Nanos t0 = engine.now();
              if (c.write) {
                if (c.width == 1) WRITE_REGISTER_UCHAR(a, static_cast<UCHAR>(c.value));
                if (c.width == 2)
                  WRITE_REGISTER_USHORT(reinterpret_cast<PUSHORT>(a), static_cast<USHORT>(c.value));
                if (c.width == 4) WRITE_REGISTER_ULONG(reinterpret_cast<PULONG>(a), c.value);
              } else {
                if (c.width == 1) got = READ_REGISTER_UCHAR(a);
                if (c.width == 2) got = READ_REGISTER_USHORT(reinterpret_cast<PUSHORT>(a));
                if (c.width == 4) got = READ_REGISTER_ULONG(reinterpret_cast<PULONG>(a));
              }
              cost = engine.now() - t0;
              MmUnmapIoSpace(r, 0xF0);
            }),
            Outcome::Finished)
      << report();
  // Exactly one entry proves that a 2 or 4 byte access arrives whole, even at an odd offset such
  // as 0x13, and is not split into bytes.
  ASSERT_EQ(device.log.size(), 1u);
  EXPECT_EQ(device.log[0].offset, c.offset);
  EXPECT_EQ(device.log[0].width, c.width);
  EXPECT_EQ(device.log[0].write, c.write);
  const auto& costs = engine.config().costs;
  EXPECT_EQ(cost, c.write ? costs.register_write : costs.register_read);
  if (c.write) {
    EXPECT_EQ(device.log[0].value, c.value);
  } else {
    std::uint32_t want = 0;
    // Builds the little-endian value from bytes that equal their offsets. A 4 byte read at 0x68
    // must give 0x6B6A6968, and a 2 byte read at 0xFD must give 0xFEFD.
    for (unsigned i = 0; i < c.width; ++i) want |= std::uint32_t(c.offset + i) << (8 * i);
    EXPECT_EQ(got, want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, RegisterAccess,
    ::testing::Values(AccessCase{4, 0x68, false, 0}, AccessCase{2, 0x7E, false, 0},
                      AccessCase{1, 0x11, false, 0}, AccessCase{4, 0x13, false, 0},
                      AccessCase{2, 0xFD, false, 0}, AccessCase{4, 0x5C, true, 0xDEADBEEF},
                      AccessCase{1, 0xFF, true, 0x20}, AccessCase{2, 0x21, true, 0xBEEF}));

TEST_F(KernelTest, PortsReachTheirRangeAndChargeThePortCost) {
  RecordingDevice device;
  kernel.map_ports(0xCF8, 8, device);
  sim::Nanos cost = 0;
  ASSERT_EQ(run([&] {
              sim::Nanos t0 = engine.now();
              WRITE_PORT_ULONG(reinterpret_cast<PULONG>(0xCF8), 0x80000010);
              // The cost is taken before the read that follows, so it is the price of the one port
              // write.
              cost = engine.now() - t0;
              READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(0xCFD));
            }),
            Outcome::Finished)
      << report();
  ASSERT_EQ(device.log.size(), 2u);
  EXPECT_EQ(device.log[0], (RecordingDevice::Access{true, 0, 4, 0x80000010}));
  // Port 0xCFD lies 5 above the start of the range at 0xCF8, and the model sees that relative
  // offset.
  EXPECT_EQ(device.log[1].offset, 5u);
  EXPECT_EQ(device.log[1].width, 1u);
  EXPECT_EQ(cost, engine.config().costs.port_access);
}

// ---- DMA ---------------------------------------------------------------------------------------

struct Dma {
  PDMA_ADAPTER adapter = nullptr;
  PVOID va[2] = {};
  PHYSICAL_ADDRESS la[2] = {};
};

NTSTATUS empty_entry(PDRIVER_OBJECT, PUNICODE_STRING) {
  return STATUS_SUCCESS;
}

// Allocates a 1 MiB and a 64 KiB common buffer through a bus-master adapter limited to 32-bit
// addresses. The tests call it inside run(), since it uses kernel services. A failed assertion
// here returns from this helper alone, not from the test that called it.
void get_buffers(sim::kernel::Kernel& kernel, Dma& d) {
  PDRIVER_OBJECT drv = kernel.load_builtin_driver(empty_entry, u"dma");
  PDEVICE_OBJECT pdo;
  IoCreateDevice(drv, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo);
  DEVICE_DESCRIPTION desc{};
  desc.Version = DEVICE_DESCRIPTION_VERSION;
  desc.Master = TRUE;
  desc.ScatterGather = TRUE;
  desc.Dma32BitAddresses = TRUE;
  desc.InterfaceType = PCIBus;
  desc.MaximumLength = 0x7FFFFF;
  ULONG n;
  d.adapter = IoGetDmaAdapter(pdo, &desc, &n);
  ASSERT_NE(d.adapter, nullptr);
  d.va[0] = d.adapter->DmaOperations->AllocateCommonBuffer(d.adapter, 0x100000, &d.la[0], FALSE);
  d.va[1] = d.adapter->DmaOperations->AllocateCommonBuffer(d.adapter, 0x10000, &d.la[1], FALSE);
}

TEST_F(KernelTest, CommonBuffersHaveDeterministicPageAlignedBusAddressesBelow4GiB) {
  Dma d;
  ASSERT_EQ(run([&] { get_buffers(kernel, d); }), Outcome::Finished) << report();
  for (auto& la : d.la) {
    // The low 12 bits must be clear for a 4 KiB page boundary, and a zero HighPart means that the
    // address fits in 32 bits.
    EXPECT_EQ(la.QuadPart & 0xFFF, 0);
    EXPECT_EQ(la.HighPart, 0);
  }
  EXPECT_EQ(d.la[0].QuadPart, 0x10000000);
  // the second buffer does not touch the first: an overrun of one never lands in the other
  EXPECT_GT(d.la[1].QuadPart, d.la[0].QuadPart + 0x100000);
}

TEST_F(KernelTest, DevicesReadAndWriteCommonBuffersByBusAddress) {
  Dma d;
  ASSERT_EQ(run([&] { get_buffers(kernel, d); }), Outcome::Finished) << report();
  auto bus = static_cast<std::uint32_t>(d.la[0].QuadPart);
  std::uint8_t frame[256];
  for (int i = 0; i < 256; ++i) frame[i] = static_cast<std::uint8_t>(i);
  // The 256 bytes start at 0xFFF00 and end exactly at 0x100000, so this write checks that the last
  // byte of the buffer is still inside.
  EXPECT_TRUE(kernel.dma_write(bus + 0xFFF00, frame, 256));
  EXPECT_EQ(std::memcmp(static_cast<std::uint8_t*>(d.va[0]) + 0xFFF00, frame, 256), 0);
  std::memset(d.va[1], 0x5A, 16);
  std::uint8_t back[16];
  EXPECT_TRUE(kernel.dma_read(static_cast<std::uint32_t>(d.la[1].QuadPart), back, 16));
  EXPECT_EQ(back[15], 0x5A);
  // The host address for a bus address must point into the driver's own buffer, not into a copy,
  // so the pointers themselves are compared.
  EXPECT_EQ(kernel.dma_host_address(bus + 0x10, 4), static_cast<std::uint8_t*>(d.va[0]) + 0x10);
  EXPECT_FALSE(engine.failed());
}

// A device access that must be refused. The offset is added in 32-bit arithmetic, so a large value
// wraps: 0x10000000 + 0xFFFFF000 gives 0x0FFFF000, one page before the buffer.
struct DmaViolation {
  const char* name;
  std::uint32_t offset;  // from the first buffer's bus address
  std::size_t length;
};

class DmaOutside : public KernelTest, public ::testing::WithParamInterface<DmaViolation> {};

TEST_P(DmaOutside, ADeviceAccessOutsideTheCommonBuffersIsAVerifierFailure) {
  Dma d;
  ASSERT_EQ(run([&] { get_buffers(kernel, d); }), Outcome::Finished) << report();
  // Larger than the longest case, 256 bytes, so the source stays in bounds whatever happens on the
  // bus side.
  std::uint8_t data[512] = {};
  auto bus = static_cast<std::uint32_t>(d.la[0].QuadPart);
  EXPECT_FALSE(kernel.dma_write(bus + GetParam().offset, data, GetParam().length));
  EXPECT_TRUE(engine.failed());
  ASSERT_FALSE(kernel.verifier().bug_checks().empty());
  EXPECT_EQ(kernel.verifier().bug_checks().back().rule, "DMA_OUTSIDE_COMMON_BUFFER");
}

// The first case starts inside the buffer and runs 128 bytes over its end, so checking the start
// address alone would not catch it. The last one lies 2 KiB past the first buffer, before the
// second begins.
INSTANTIATE_TEST_SUITE_P(Kernel, DmaOutside,
                         ::testing::Values(DmaViolation{"past_the_end", 0xFFF80, 256},
                                           DmaViolation{"before_the_start", 0xFFFFF000, 16},
                                           DmaViolation{"in_the_gap", 0x100800, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelTest, AFreedCommonBufferIsNoLongerReachable) {
  Dma d;
  ASSERT_EQ(run([&] {
              get_buffers(kernel, d);
              // The length, bus address and virtual address must be the ones the allocation gave.
              // The bus address stays in d.la[1], so the test can try it after the free.
              d.adapter->DmaOperations->FreeCommonBuffer(d.adapter, 0x10000, d.la[1], d.va[1],
                                                         FALSE);
            }),
            Outcome::Finished)
      << report();
  std::uint8_t b[4];
  EXPECT_FALSE(kernel.dma_read(static_cast<std::uint32_t>(d.la[1].QuadPart), b, 4));
}

}  // namespace
