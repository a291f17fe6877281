// The bus as kernel code reaches it: configuration mechanism #1 on ports 0xCF8/0xCFC, and the
// board's ranges mapped into the kernel's physical space.
#include <wdm.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <tuple>
#include <vector>
#include <iostream>

#include "machine/machine.h"

namespace {

// Runs kernel code against simulated machines and compares what it sees through ports, mapped
// memory and requests to the bus driver with what the board model itself reports. The port tests
// go through port32, port8 and probe_config; the bus driver tests build IRPs by hand or through
// send_to_pdo. Kernel code runs inside run_in_kernel, and its result is checked before values it
// left behind are relied on. Some tests also switch on the machine's trace and check the accesses
// one by one. A listener added at start-up prints the seed after a failed test so the run can be
// repeated.
class SeedOnFailure : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (!info.result()->Failed()) return;
    const char* env = std::getenv("K718_SEED");
    // Without the environment variable the engine's default seed is printed, so the line names a
    // usable seed in both cases.
    const std::string seed = env ? env : std::to_string(sim::EngineConfig{}.seed);
    std::cout << "[  SEED    ] seed=" << seed << " (replay with K718_SEED=" << seed << ")\n";
  }
};

// The variable exists for its initializer, which runs before main and so before the tests start.
// The listener list takes ownership of the new object, so nothing here deletes it.
const bool kSeedListener = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SeedOnFailure);
  return true;
}();

// Adds n boards with default settings; a test that needs something else changes the returned spec
// before it builds the machine.
machine::MachineSpec boards(int n, int bus = 0) {
  machine::MachineSpec s;
  s.bus = bus;
  for (int i = 0; i < n; ++i) s.boards.push_back({});
  return s;
}

// Bit 31 enables the access, the bus starts at bit 16, the device at 11 and the function at 8.
// Device 3, offset 0x10 on bus 0 gives 0x80000000 | 0x1800 | 0x10 = 0x80001810. Nothing is masked,
// so arguments must fit their fields: device below 32, function below 8, offset below 256.
ULONG config_address(int bus, int device, int function, int offset) {
  return 0x80000000u | bus << 16 | device << 11 | function << 8 | offset;
}

// The port routines take the port number in the form of a pointer. It is only a number and must
// not be dereferenced; going through ULONG_PTR widens it to pointer size first.
PULONG port32(ULONG port) {
  return reinterpret_cast<PULONG>(static_cast<ULONG_PTR>(port));
}
PUCHAR port8(ULONG port) {
  return reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(port));
}

// Reads one configuration doubleword the way a driver probes the bus: at DISPATCH_LEVEL, with
// the previous address written back.
ULONG probe_config(int bus, int device, int offset) {
  KIRQL old;
  // Address and data are two separate accesses. At DISPATCH_LEVEL no other thread on this
  // processor can run in between and point 0xCF8 elsewhere.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  const ULONG saved = READ_PORT_ULONG(port32(0xCF8));
  WRITE_PORT_ULONG(port32(0xCF8), config_address(bus, device, 0, offset));
  const ULONG value = READ_PORT_ULONG(port32(0xCFC));
  // Puts back the address found on entry, so code that was interrupted between its own two
  // accesses still reads the register it selected.
  WRITE_PORT_ULONG(port32(0xCF8), saved);
  KeLowerIrql(old);
  return value;
}

TEST(ConfigMechanism, FindsEachBoardByItsBaseAddressOnItsBus) {
  machine::Machine m(boards(2, 1));
  ASSERT_EQ(m.problems(), "");
  machine::Result r = m.run_in_kernel([&] {
    for (int b = 0; b < 2; ++b) {
      const machine::SlotInfo& slot = m.slot(b);
      EXPECT_EQ(slot.bus, 1);
      // Read straight from the board model, this value is the key for the search: the slot whose
      // BAR 0 reads the same through the ports must be this board.
      const ULONG bar0 = m.board(b).config_read(0x10, 4);
      int found = -1;
      // Tries the 32 device numbers of the bus and stops at the first match; found stays -1 if
      // none answers with that value.
      for (int d = 0; d < 32 && found < 0; ++d)
        if (probe_config(1, d, 0x10) == bar0) found = d;
      EXPECT_EQ(found, slot.device) << "board " << b;
      // The same device number on another bus is nobody.
      EXPECT_EQ(probe_config(0, slot.device, 0x10), 0xFFFFFFFFu);
    }
  });
  ASSERT_TRUE(r.finished()) << r.report;
}

TEST(ConfigMechanism, TracedAsPortAccessesAndAsConfigurationAccesses) {
  machine::Machine m(boards(1));
  const int dev = m.slot(0).device;
  m.set_trace(true);
  ULONG value = 0;
  machine::Result r = m.run_in_kernel([&] { value = probe_config(0, dev, 0x10); });
  ASSERT_TRUE(r.finished()) << r.report;
  // Saved address read, address written, data read, address written back.
  std::vector<std::tuple<int, std::uint32_t, bool>> ports;
  std::vector<machine::Access> config;
  for (const machine::Access& a : m.trace()) {
    // Offsets in this window count from 0xCF8, so 0 is the address port and 4 the data port at
    // 0xCFC.
    if (a.window == machine::Access::ConfigPorts) ports.emplace_back(a.offset, a.value, a.write);
    if (a.window == machine::Access::Config) config.push_back(a);
  }
  const std::uint32_t address = config_address(0, dev, 0, 0x10);
  // The address register starts out as 0, so the first read yields 0 and the last write puts 0
  // back.
  EXPECT_EQ(ports, (std::vector<std::tuple<int, std::uint32_t, bool>>{
                       {0, 0u, false}, {0, address, true}, {4, value, false}, {0, 0u, true}}));
  // Four port accesses make just one configuration access: only the one to the data port reaches
  // the board.
  ASSERT_EQ(config.size(), 1u);
  EXPECT_EQ(config[0].offset, 0x10u);
  EXPECT_EQ(config[0].value, value);
  EXPECT_EQ(config[0].board, 0);
}

TEST(ConfigMechanism, DataPortWidthsAndTheEnableBit) {
  machine::Machine m(boards(1));
  const int dev = m.slot(0).device;
  const ULONG id = m.board(0).config_read(0, 4);
  machine::Result r = m.run_in_kernel([&] {
    // The low two bits of the data port pick the byte within the selected doubleword. If id were
    // 0x12345678, port 0xCFE read as a word would give 0x1234 and port 0xCFD read as a byte 0x56.
    // Accesses that reach no function give all ones in the width of the read.
    struct Case {
      ULONG address;
      ULONG port;
      int width;
      ULONG expected;
    } cases[] = {
        {config_address(0, dev, 0, 0), 0xCFC, 4, id},
        {config_address(0, dev, 0, 0), 0xCFE, 2, id >> 16},
        {config_address(0, dev, 0, 0), 0xCFD, 1, (id >> 8) & 0xFF},
        {config_address(0, dev, 0, 0) & ~0x80000000u, 0xCFC, 4, 0xFFFFFFFFu},  // not enabled
        {config_address(0, dev, 1, 0), 0xCFC, 4, 0xFFFFFFFFu},                 // no function 1
        {config_address(0, 31, 0, 0), 0xCFC, 2, 0xFFFFu},                      // empty slot
    };
    for (const Case& c : cases) {
      WRITE_PORT_ULONG(port32(0xCF8), c.address);
      // The mask drops bits 30 to 24 and the low two bits. The addresses in the table have those
      // clear already, so each must read back as written, including the one without the enable
      // bit.
      EXPECT_EQ(READ_PORT_ULONG(port32(0xCF8)), c.address & 0x80FFFFFCu);
      ULONG v = 0;
      if (c.width == 4) v = READ_PORT_ULONG(port32(c.port));
      if (c.width == 2)
        v = READ_PORT_USHORT(reinterpret_cast<PUSHORT>(static_cast<ULONG_PTR>(c.port)));
      if (c.width == 1) v = READ_PORT_UCHAR(port8(c.port));
      EXPECT_EQ(v, c.expected) << std::hex << "address " << c.address << " port " << c.port;
    }
    // A write through the data port reaches the function.
    WRITE_PORT_ULONG(port32(0xCF8), config_address(0, dev, 0, 0x3C));
    // 0x3C is a multiple of 4, so the byte at port 0xCFC is register 0x3C itself and the other
    // three bytes of the doubleword are not written.
    WRITE_PORT_UCHAR(port8(0xCFC), 0x5B);
  });
  ASSERT_TRUE(r.finished()) << r.report;
  EXPECT_EQ(m.board(0).config_read(0x3C, 1), 0x5Bu);
}

TEST(Windows, BothBridgeRangesReachTheSameRegistersAndAreTraced) {
  machine::Machine m(boards(1));
  const machine::SlotInfo::Range memory = m.slot(0).ranges[0];
  const machine::SlotInfo::Range ports = m.slot(0).ranges[1];
  // The rest of the test depends on this order: range 0 is the memory range and range 1 the port
  // range.
  ASSERT_FALSE(memory.is_port);
  ASSERT_TRUE(ports.is_port);
  constexpr ULONG kMailbox3 = 0x4C;
  ULONG read_back = 0;
  m.set_trace(true);
  machine::Result r = m.run_in_kernel([&] {
    PHYSICAL_ADDRESS at;
    at.QuadPart = static_cast<LONGLONG>(memory.base);
    auto* base = static_cast<UCHAR*>(MmMapIoSpace(at, memory.length, MmNonCached));
    ASSERT_NE(base, nullptr);
    WRITE_PORT_ULONG(port32(static_cast<ULONG>(ports.base) + kMailbox3), 0x1234ABCD);
    // The value went in through the port range and is read through the mapping, so a match shows
    // that both lead to one register.
    read_back = READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + kMailbox3));
    MmUnmapIoSpace(base, memory.length);
  });
  ASSERT_TRUE(r.finished()) << r.report;
  EXPECT_EQ(read_back, 0x1234ABCDu);
  EXPECT_EQ(m.harness(0).bridge_register(kMailbox3), 0x1234ABCDu);
  const auto& t = m.trace();
  // Exactly the port write and the register read are recorded; mapping and unmapping the range add
  // no entries.
  ASSERT_EQ(t.size(), 2u);
  // The window number matches the index in ranges: 1 for the write through ports, 0 for the read
  // through memory.
  EXPECT_EQ(t[0].window, 1);
  EXPECT_TRUE(t[0].write);
  EXPECT_EQ(t[1].window, 0);
  EXPECT_FALSE(t[1].write);
  for (const machine::Access& a : t) {
    EXPECT_EQ(a.offset, kMailbox3);
    EXPECT_EQ(a.width, 4);
    EXPECT_EQ(a.value, 0x1234ABCDu);
  }
  EXPECT_LT(t[0].time, t[1].time) << "each access costs virtual time";
}

TEST(BusDriver, APendedAnswerStillOutstandingIsAProblem) {
  machine::MachineSpec s = boards(1);
  s.boards[0].config_answer = machine::Answer::Pended;
  // The answer comes one virtual second after the request, later than the end of the kernel body
  // below.
  s.boards[0].pend_delay = machine::kSecond;
  machine::Machine m(s);
  // Both are static because the request completes after the body that sent it has returned, and
  // because the completion routine, which must convert to a plain function pointer, cannot
  // capture.
  static UCHAR buffer[4];
  static bool completed = false;
  machine::Result r = m.run_in_kernel([&] {
    PDEVICE_OBJECT pdo = m.pdo(0);
    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    // A PnP request starts out as STATUS_NOT_SUPPORTED, so a driver that does not handle it can
    // leave the status alone.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_READ_CONFIG;
    next->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
    next->Parameters.ReadWriteConfig.Buffer = buffer;
    next->Parameters.ReadWriteConfig.Offset = 0;
    next->Parameters.ReadWriteConfig.Length = 4;
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP done, PVOID) -> NTSTATUS {
          completed = NT_SUCCESS(done->IoStatus.Status);
          IoFreeIrp(done);
          // Stops completion processing here; the IRP has just been freed and the I/O manager must
          // not touch it again.
          return STATUS_MORE_PROCESSING_REQUIRED;
        },
        nullptr, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(pdo, irp), STATUS_PENDING);
  });
  ASSERT_TRUE(r.finished()) << r.report;
  EXPECT_FALSE(completed);
  // The sender has finished but the answer is still due, and that alone must be reported as a
  // problem.
  EXPECT_NE(m.problems().find("pending at the bus driver"), std::string::npos) << m.problems();
  // Two virtual seconds carry the machine past the one-second delay, so the completion routine
  // runs within this call.
  ASSERT_TRUE(m.run_for(2 * machine::kSecond).finished());
  EXPECT_TRUE(completed);
  // Configuration space is little-endian: bytes 0x34, 0x12 would make 0x1234. Only the first two
  // of the four bytes read are compared.
  EXPECT_EQ(std::uint32_t{buffer[0]} | std::uint32_t{buffer[1]} << 8, m.board(0).config_read(0, 2));
  // Once the answer has arrived, the problem seen above must be gone from the list.
  EXPECT_EQ(m.problems(), "");
}

// ---- what the bus driver allows at DISPATCH_LEVEL
// ------------------------------------------------

// {496B8280-6F25-11D0-BEAF-08002BE2092F}
const GUID kBusInterfaceStandard = {
    0x496B8280, 0x6F25, 0x11D0, {0xBE, 0xAF, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};

// One request to the PDO, waited for at PASSIVE_LEVEL; its status.
NTSTATUS send_to_pdo(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor,
                     const std::function<void(PIO_STACK_LOCATION)>& fill) {
  // The stack size comes from the PDO because the request is sent directly to it, with no driver
  // in between.
  PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->MinorFunction = minor;
  fill(next);
  // One static event serves all calls and is reset for each request, so only one request may be in
  // progress at a time.
  static KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(
      irp,
      [](PDEVICE_OBJECT, PIRP, PVOID event) -> NTSTATUS {
        KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE);
        // Keeps the IRP alive after completion, since the sender still has to read its status and
        // then frees it itself.
        return STATUS_MORE_PROCESSING_REQUIRED;
      },
      &done, TRUE, TRUE, TRUE);
  // Only a pended request needs the wait. If the bus driver answered at once, the completion
  // routine has already run.
  if (IoCallDriver(pdo, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return status;
}

TEST(BusDriver, OffersTheStandardBusInterfaceForConfigurationSpaceAtDispatchLevel) {
  machine::MachineSpec s = boards(1);
  s.boards[0].config_answer = machine::Answer::Pended;  // the interface never pends
  machine::Machine m(s);
  machine::Result r = m.run_in_kernel([&] {
    BUS_INTERFACE_STANDARD bus{};
    NTSTATUS status =
        send_to_pdo(m.pdo(0), IRP_MJ_PNP, IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION st) {
          st->Parameters.QueryInterface.InterfaceType = &kBusInterfaceStandard;
          st->Parameters.QueryInterface.Size = sizeof(bus);
          st->Parameters.QueryInterface.Version = 1;
          st->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&bus);
        });
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(bus.Size, sizeof(bus));
    EXPECT_EQ(bus.Version, 1);
    ASSERT_NE(bus.GetBusData, nullptr);
    ASSERT_NE(bus.SetBusData, nullptr);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    ULONG ids = 0;
    EXPECT_EQ(bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, &ids, 0, 4), 4u);
    ULONG line = 0x5A;
    EXPECT_EQ(bus.SetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, &line, 0x3C, 1), 1u);
    // 0xFE + 4 is 0x102, past the end at 0x100. Nothing may be copied, not even the two bytes that
    // would fit; ids is compared below with the first read and so must have kept its value.
    EXPECT_EQ(bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, &ids, 0xFE, 4), 0u)
        << "a transfer past the function's 256 bytes is refused whole";
    KeLowerIrql(irql);
    EXPECT_EQ(ids, m.board(0).config_read(0, 4));
    EXPECT_EQ(m.board(0).config_read(0x3C, 1), 0x5Au);
    // A successful query hands over a reference to the interface, and the holder drops it when
    // done. The bus functions are not called after this.
    bus.InterfaceDereference(bus.Context);
    // Another interface keeps the status the request came with.
    GUID other = kBusInterfaceStandard;
    // Flipping the lowest bit turns 0x496B8280 into 0x496B8281, a GUID that differs from the
    // supported one in a single bit.
    other.Data1 ^= 1;
    status = send_to_pdo(m.pdo(0), IRP_MJ_PNP, IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION st) {
      st->Parameters.QueryInterface.InterfaceType = &other;
      st->Parameters.QueryInterface.Size = sizeof(bus);
      st->Parameters.QueryInterface.Version = 1;
      st->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&bus);
    });
    EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
  });
  ASSERT_TRUE(r.finished()) << r.report;
  EXPECT_EQ(m.problems(), "");
}

TEST(BusDriver, RefusesConfigurationRequestsAtDispatchLevel) {
  machine::Machine m(boards(1));
  machine::Result r = m.run_in_kernel([&] {
    KIRQL irql;
    // The level stays raised across the whole call, so the request reaches the bus driver at
    // DISPATCH_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    static UCHAR buffer[4];
    send_to_pdo(m.pdo(0), IRP_MJ_PNP, IRP_MN_READ_CONFIG, [](PIO_STACK_LOCATION st) {
      st->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
      st->Parameters.ReadWriteConfig.Buffer = buffer;
      st->Parameters.ReadWriteConfig.Length = 4;
    });
    KeLowerIrql(irql);
  });
  // The verifier must stop the run, so here an unfinished result is the expected one and the
  // reason is looked up in its report.
  EXPECT_FALSE(r.finished());
  EXPECT_NE(m.verifier_report().find("BUGCHECK CONFIG_REQUEST_AT_DISPATCH_LEVEL"),
            std::string::npos)
      << m.verifier_report();
}

// Device set-power requests are completed at the IRQL the board's description asks for; a
// completion routine above sees it.
TEST(BusDriver, CompletesDevicePowerRequestsAtTheLevelItIsSetTo) {
  for (machine::PowerCompletion level :
       {machine::PowerCompletion::Passive, machine::PowerCompletion::Dispatch}) {
    machine::MachineSpec s = boards(1);
    s.boards[0].device_power_completion = level;
    machine::Machine m(s);
    static KIRQL seen;
    // A static initializer would run only once, so the value is reset for each level. HIGH_LEVEL
    // equals neither expected result, which exposes a completion routine that was never called.
    seen = HIGH_LEVEL;
    machine::Result r = m.run_in_kernel([&] {
      PDEVICE_OBJECT pdo = m.pdo(0);
      PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
      ASSERT_NE(irp, nullptr);
      PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
      next->MajorFunction = IRP_MJ_POWER;
      next->MinorFunction = IRP_MN_SET_POWER;
      next->Parameters.Power.Type = DevicePowerState;
      next->Parameters.Power.State.DeviceState = PowerDeviceD0;
      IoSetCompletionRoutine(
          irp,
          [](PDEVICE_OBJECT, PIRP done, PVOID) -> NTSTATUS {
            // Recorded inside the completion routine, which runs at the level the bus driver
            // completes the request at.
            seen = KeGetCurrentIrql();
            IoFreeIrp(done);
            return STATUS_MORE_PROCESSING_REQUIRED;
          },
          nullptr, TRUE, TRUE, TRUE);
      // The completion routine frees the IRP, so irp must not be used after this call.
      PoCallDriver(pdo, irp);
    });
    ASSERT_TRUE(r.finished()) << r.report;
    EXPECT_EQ(seen, level == machine::PowerCompletion::Dispatch ? DISPATCH_LEVEL : PASSIVE_LEVEL);
  }
}

}  // namespace
