// Plug and Play: start with the resources the bus reports (windows, interrupt, PCI location),
// the requests passed down, the completion of the start with the outcome of bring-up, stop and
// restart, orderly and surprise removal.
#include "driver_fixture.h"

#include "k718_ioctl.h"

namespace k718test {
namespace {

// Failure given to the bus driver's location properties in the PCI location test; 0 in the same
// fields lets the property be answered.
constexpr std::uint32_t kDeviceNotReady = 0xC00000A3;

TEST(Start, WindowsAreRecordedInBarOrderAndMappedByKind) {
  machine::BoardSpec spec = board_spec();
  spec.local_window_prefetchable = true;
  spec.extra_memory_ranges = 5;  // eight port or memory ranges in all: two more than recorded
  DriverMachine dm(machine_spec({spec}));
  ASSERT_TRUE(dm.m().start_boards().ok());
  PDEVICE_EXTENSION ext = dm.ext();
  const machine::SlotInfo& slot = dm.m().slot(0);
  // This has to be a fatal check, because the loop below indexes the slot's ranges up to
  // WINDOW_COUNT.
  ASSERT_GE(slot.ranges.size(), 6u);
  for (int k = 0; k < WINDOW_COUNT; k++) {
    EXPECT_EQ(std::uint64_t(ext->windows[k].physical_start.QuadPart), slot.ranges[k].base) << k;
    EXPECT_EQ(ext->windows[k].length, slot.ranges[k].length) << k;
    EXPECT_EQ(bool(ext->windows[k].is_port), slot.ranges[k].is_port) << k;
    // Both sides are truth values: a port range must have no mapping, and a memory range must have
    // one. A mapped port or an unmapped memory window makes them differ.
    EXPECT_EQ(ext->windows[k].mapped == nullptr, slot.ranges[k].is_port) << k;
  }
  EXPECT_TRUE(ext->windows[WINDOW_LOCAL].prefetchable);
  EXPECT_FALSE(ext->windows[WINDOW_BRIDGE].prefetchable);
  EXPECT_NE(ext->interrupt, nullptr);
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

// The memory window never reaches beyond what start mapped: a range shorter than the space's
// fixed size (here the recorded lengths are shortened after the start) bounds the accesses.
TEST(Start, MemoryWindowStaysInsideTheMappedLength) {
  // The lengths in the extension are changed behind the driver's back after a normal start, so the
  // real mappings stay larger than what the driver believes. A refusal therefore comes from the
  // recorded length, not from the memory itself. The true lengths are kept aside for the removal.
  DriverMachine dm(machine_spec({board_spec()}));
  ASSERT_TRUE(dm.m().start_boards().ok());
  PDEVICE_EXTENSION ext = dm.ext();
  const ULONGLONG bridge_length = ext->windows[WINDOW_BRIDGE].length;
  const ULONGLONG local_length = ext->windows[WINDOW_LOCAL].length;
  ext->windows[WINDOW_BRIDGE].length = 0x100;  // less than the bridge's 512 bytes
  ext->windows[WINDOW_LOCAL].length = 8;       // less than the local window's 16
  struct Case {
    std::uint32_t space, width, offset;
    bool served;
  };
  // The end of an access, offset plus width, may equal the length but not pass it. With the bridge
  // at 0x100, four bytes at 0xFC end at 0x100 and are served, while at 0xFD they would end at
  // 0x101. With the local window at 8, one byte at 7 ends at 8 and is served, and one at 8 is
  // refused.
  const Case cases[] = {
      {K718_SPACE_BRIDGE, 4, 0xFC, true},   {K718_SPACE_BRIDGE, 4, 0xFD, false},
      {K718_SPACE_BRIDGE, 1, 0x100, false}, {K718_SPACE_LOCAL, 4, 4, true},
      {K718_SPACE_LOCAL, 1, 7, true},       {K718_SPACE_LOCAL, 1, 8, false},
  };
  // Statuses are only collected in the application and judged later, so that the lengths are put
  // back whatever the outcome.
  std::vector<sim::kernel::Status> statuses;
  machine::Result r = dm.app([&] {
    Opened raw = open_board(0);
    ASSERT_TRUE(raw.ok());
    for (const Case& c : cases) {
      MEMORY_REQUEST request{c.space, c.width, c.offset, 0};
      std::uint8_t reply[16] = {};
      std::uint32_t returned = 0;
      statuses.push_back(sim::kernel::Kernel::current()->user_device_io_control(
          raw.handle, IOCTL_MZRW_READ_MEMORY, &request, sizeof(request), reply, sizeof(reply),
          &returned));
    }
    close_board(raw);
  });
  // Removal unmaps what start mapped.
  ext->windows[WINDOW_BRIDGE].length = bridge_length;
  // Restored before the first fatal check on the result, since such a check leaves the test and
  // the teardown would then run with the shortened lengths.
  ext->windows[WINDOW_LOCAL].length = local_length;
  ASSERT_TRUE(r.finished()) << r.report;
  // A failed open leaves only the lambda, not the test. The count shows it, and also keeps the
  // loop below from reading past the collected statuses.
  ASSERT_EQ(statuses.size(), std::size(cases));
  for (std::size_t k = 0; k < std::size(cases); k++) {
    EXPECT_EQ(statuses[k], cases[k].served ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER)
        << "space " << cases[k].space << " width " << cases[k].width << " offset "
        << cases[k].offset;
  }
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

// Two boards of the same kind share the bus, so a search that settled on the first match for both
// would disagree with one of the slots.
TEST(Start, PciLocationFromPropertiesOrFromTheBusSearch) {
  struct Case {
    std::uint32_t bus_failure, address_failure;
    bool known;  // bus and device are learnt
  };
  // With both properties the location is simply read. With the bus number alone the device can
  // still be found by searching that bus. Without the bus number there is no bus to search, so bus
  // and device both stay 0, even though the address property would be answered.
  const Case cases[] = {{0, 0, true}, {0, kDeviceNotReady, true}, {kDeviceNotReady, 0, false}};
  for (const Case& c : cases) {
    machine::MachineSpec spec = machine_spec({board_spec(), board_spec()});
    // A bus other than 0 keeps a learnt bus number apart from the 0 expected when the location is
    // unknown.
    spec.bus = 3;
    for (auto& b : spec.boards) {
      b.bus_number_failure = c.bus_failure;
      b.address_failure = c.address_failure;
    }
    DriverMachine dm(std::move(spec));
    ASSERT_TRUE(dm.m().start_boards().ok());
    for (int i = 0; i < 2; i++) {
      PDEVICE_EXTENSION ext = dm.ext(i);
      const machine::SlotInfo& slot = dm.m().slot(i);
      EXPECT_EQ(ext->pci_bus, c.known ? slot.bus : 0) << i;
      EXPECT_EQ(ext->pci_device, c.known ? slot.device : 0) << i;
    }
    EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
  }
}

TEST(Start, WithoutAnInterruptTheBoardStillStarts) {
  machine::BoardSpec spec = board_spec();
  spec.has_interrupt = false;
  DriverMachine dm(machine_spec({spec}));
  machine::Result r = dm.m().start_boards();
  ASSERT_TRUE(r.ok()) << r.report;
  PDEVICE_EXTENSION ext = dm.ext();
  EXPECT_EQ(ext->interrupt, nullptr);
  // With no service routine connected, the bridge must not be allowed to raise its interrupt:
  // nobody would claim it.
  EXPECT_EQ(dm.harness().bridge_register(INTCSR) & INTCSR_PCI_INT_ENABLE, 0u);
  // The count is 0 until a start, so 1 shows that bring-up got as far as recognising the board's
  // unit.
  EXPECT_EQ(ext->unit_count, 1u);
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

TEST(Start, RefusedInterruptConnectionIsNotAFailure) {
  DriverMachine dm(machine_spec({board_spec()}));
  // Unlike a board without an interrupt resource, this one is offered an interrupt, but connecting
  // it is refused. The start has to go on all the same and leave the pointer null, the same mark
  // that the case without a resource leaves.
  dm.kernel().faults().fail_always(sim::kernel::FaultSite::IoConnectInterrupt);
  ASSERT_TRUE(dm.m().start_boards().ok());
  EXPECT_EQ(dm.ext()->interrupt, nullptr);
  dm.kernel().faults().clear_all();
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

// The driver passes the start down and may go on only once the bus driver has completed it. Each
// case is a board whose bus driver answers at once or later, with success or failure. A driver
// that took a pended answer for the final one would miss the later failure, or begin bring-up too
// early.
TEST(Start, BusDriverOutcomesAndPendedAnswers) {
  struct Case {
    const char* name;
    std::uint32_t start_status;
    machine::Answer start_answer, config_answer;
    bool started;
  };
  const Case cases[] = {
      {"bus driver fails", 0xC0000001, machine::Answer::AtOnce, machine::Answer::AtOnce, false},
      {"bus driver fails later", 0xC000009A, machine::Answer::Pended, machine::Answer::AtOnce,
       false},
      {"pended start", 0, machine::Answer::Pended, machine::Answer::AtOnce, true},
      {"pended configuration", 0, machine::Answer::AtOnce, machine::Answer::Pended, true},
  };
  for (const Case& c : cases) {
    machine::BoardSpec spec = board_spec();
    spec.start_status = c.start_status;
    spec.start_answer = c.start_answer;
    spec.config_answer = c.config_answer;
    DriverMachine dm(machine_spec({spec}));
    machine::Result r = dm.m().start_boards();
    // Finishing and succeeding are separate: even a refused start must come to an end, and only
    // then does ok() tell whether the board started.
    ASSERT_TRUE(r.finished()) << c.name << ": " << r.report;
    EXPECT_EQ(r.ok(), c.started) << c.name;
    if (!c.started) {
      // The bus driver's own failure has to come through unchanged. The two failing cases use
      // different codes, so a fixed status put in by the driver would be noticed in at least one
      // of them.
      EXPECT_EQ(std::uint32_t(r.status), c.start_status) << c.name;
    }
    if (c.started) {
      EXPECT_NE(dm.m().state(0), machine::BoardState::Added) << c.name;
    }
    EXPECT_EQ(dm.finish(), "") << c.name << " " << dm.m().seed_note();
  }
}

// The bus driver succeeds here and the failure arises later, in the driver's own bring-up, when it
// asks for the DMA adapter. The status set by the bus driver must therefore be replaced before the
// request is completed.
TEST(Start, BringUpFailureIsTheStartRequestsStatus) {
  DriverMachine dm(machine_spec({board_spec()}));
  dm.kernel().faults().fail_always(sim::kernel::FaultSite::IoGetDmaAdapter);
  machine::Result r = dm.m().start_boards();
  ASSERT_TRUE(r.finished()) << r.report;
  EXPECT_EQ(std::uint32_t(r.status), 0xC000009Au);
  // A failed start must leave no registration behind, since a callback could otherwise reach a
  // device that never came up.
  EXPECT_EQ(dm.m().system_state_registrations(), 0);
  dm.kernel().faults().clear_all();
  // The verifier checks that the dispatch routine returned the request's own status.
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

TEST(Requests, QueriesStopsAndCancelsSucceed) {
  DriverMachine dm(machine_spec({board_spec()}));
  ASSERT_TRUE(dm.m().start_boards().ok());
  // The order matters: each query is followed by its cancel, so the board is back in its started
  // state before the next query and at the end.
  for (std::uint8_t minor : {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE,
                             IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE}) {
    machine::Result r = dm.m().send_pnp(0, minor);
    EXPECT_TRUE(r.ok()) << int(minor) << " " << r.report;
  }
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

TEST(Restart, StopAndStartAgainKeepsNamesAndLeaksNothing) {
  DriverMachine dm(machine_spec({board_spec(board::Mezzanine::K742)}));
  ASSERT_TRUE(dm.m().start_boards().ok());
  PDEVICE_EXTENSION ext = dm.ext();
  // The counts are taken after the first start and serve as the baseline: each later stop and
  // start must come back to exactly these figures.
  std::size_t links = dm.kernel().symbolic_links().size();
  std::size_t interfaces = dm.kernel().interfaces().size();
  std::size_t mappings = dm.kernel().live_mappings(dm.m().driver());
  std::size_t pool = dm.kernel().verifier().pool_bytes(dm.m().driver());
  PVOID ring = ext->dma_ring.virtual_address;

  // Two rounds, so that something which goes wrong only when an already restarted board is stopped
  // again is seen as well.
  for (int round = 0; round < 2; round++) {
    ASSERT_TRUE(dm.m().stop_board(0).ok());
    machine::Result r = dm.m().restart_board(0);
    ASSERT_TRUE(r.ok()) << r.report;
    EXPECT_EQ(dm.kernel().symbolic_links().size(), links);
    EXPECT_EQ(dm.kernel().interfaces().size(), interfaces);
    EXPECT_EQ(dm.kernel().live_mappings(dm.m().driver()), mappings);
    EXPECT_EQ(dm.kernel().verifier().pool_bytes(dm.m().driver()), pool);
    // The ring is expected at the same address, so it stays allocated across the stop while the
    // windows are released and mapped anew.
    EXPECT_EQ(ext->dma_ring.virtual_address, ring);
    EXPECT_EQ(ext->primary_number, 0);
    // This board uses two numbers, 0 and 1. Taking fresh ones at a restart would change the names
    // under which applications find it.
    EXPECT_EQ(ext->secondary_number, 1);
    // One registration in all, not one for each start.
    EXPECT_EQ(dm.m().system_state_registrations(), 1);
  }
  // The restarted board works: a configuration channel starts the capture.
  machine::Result r = dm.app([] {
    Opened cfg = open_board(0, u"TALVEKA_CFG");
    EXPECT_TRUE(cfg.ok());
    close_board(cfg);
  });
  ASSERT_TRUE(r.finished()) << r.report;
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

TEST(Removal, SurpriseRemovalWithACaptureRunningDoesNotHang) {
  DriverMachine dm(machine_spec({board_spec(board::Mezzanine::K742)}));
  ASSERT_TRUE(dm.m().start_boards().ok());
  machine::Process& app = dm.m().create_process("recorder");
  Opened cfg, line;
  sim::Thread* opener = dm.m().spawn(app, "open", [&] {
    cfg = open_board(0, u"TALVEKA_CFG");
    line = open_board(0, line_in(0));
  });
  ASSERT_TRUE(dm.m().run_until_finished(opener).finished());
  ASSERT_TRUE(cfg.ok());
  dm.m().run_for(100 * kMillisecond);
  // Without this check the test could pass with no capture running and so prove nothing about the
  // removal.
  ASSERT_TRUE(dm.ext()->dma_running);

  // Only the end of the removal is required here. Both handles are still open, so the device can't
  // go away until they are closed below.
  machine::Result r = dm.m().surprise_remove(0);
  ASSERT_TRUE(r.finished()) << r.report;
  sim::Nanos t0 = dm.now();
  sim::Thread* closer = dm.m().spawn(app, "close", [&] {
    close_board(line);
    close_board(cfg);
  });
  r = dm.m().run_until_finished(closer, 30 * kSecond);
  ASSERT_TRUE(r.finished()) << r.report;
  // The limit is in simulated time. Closing the last channel stops the capture, and a board that
  // is gone sends no more block interrupts; a close that waited for one without a bound would
  // exceed these two seconds.
  EXPECT_LT(dm.now() - t0, 2 * kSecond);
  r = dm.m().run_until([&] { return dm.m().state(0) == machine::BoardState::Removed; },
                       30 * kSecond);
  ASSERT_TRUE(r.finished()) << r.report;
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

// ---- the DMA never outlives its buffers ---------------------------------------------------------

// The last configuration channel closes while the board cannot be reached; once it can, no DMA
// goes on writing into host memory, and the removal frees nothing the channel still writes.
struct UnreachableCase {
  // Also used as the name of the test instance, so it may hold only letters, digits and
  // underscores.
  const char* what;
  bool rebalance;  // the close comes while the board is stopped (decoding off); else it reads
                   // all ones for a while (a transient fault)
};

class CloseWhileUnreachable : public ::testing::TestWithParam<UnreachableCase> {};

// The sequence is: start a capture by opening the channel, make the board unreachable, close the
// channel, make the board reachable again, then watch the bytes it writes to the host. The stop
// ordered by the close may not have reached the channel, so the driver has to make sure of it by
// other means once the board answers.
TEST_P(CloseWhileUnreachable, NoDmaRunsOnceTheBoardAnswersAndRemovalFreesNothingUnderIt) {
  const UnreachableCase& c = GetParam();
  DriverMachine dm(machine_spec({board_spec(board::Mezzanine::None)}));
  ASSERT_TRUE(dm.m().start_boards().ok());
  machine::Process& app = dm.m().create_process("recorder");
  Opened cfg;
  ASSERT_TRUE(dm.m()
                  .run_until_finished(
                      dm.m().spawn(app, "open", [&] { cfg = open_board(0, u"TALVEKA_CFG"); }))
                  .finished());
  ASSERT_TRUE(cfg.ok());
  dm.m().run_for(100 * kMillisecond);
  ASSERT_TRUE(dm.ext()->dma_running);

  if (c.rebalance) {
    ASSERT_TRUE(dm.m().stop_board(0).ok());
  } else {
    dm.harness().set_gone(true);
  }
  // The close must return although the board can't confirm anything. In the transient case every
  // status bit reads as set, the done bit included, so that bit alone is no proof that the channel
  // has stopped.
  machine::Result r =
      dm.m().run_until_finished(dm.m().spawn(app, "close", [&] { close_board(cfg); }));
  ASSERT_TRUE(r.finished()) << r.report;
  if (c.rebalance) {
    r = dm.m().restart_board(0);
    ASSERT_TRUE(r.ok()) << r.report;
  } else {
    dm.harness().set_gone(false);
  }
  dm.m().run_for(200 * kMillisecond);
  // The first 200 ms leave time for the driver to stop the channel after the board is back. From
  // this sample on, not one more byte may arrive during the next 300 ms.
  std::uint64_t written = dm.harness().stream_counters().bytes_to_host;
  dm.m().run_for(300 * kMillisecond);
  EXPECT_EQ(dm.harness().stream_counters().bytes_to_host, written)
      << "DMA into host memory with no channel open; " << dm.m().seed_note();
  // The register is read from the board itself, while the flag after it is the driver's own view;
  // the two must agree that the channel is idle.
  EXPECT_EQ(dm.harness().bridge_register(DMACSR) & DMACSR0_DONE, DMACSR0_DONE);
  EXPECT_FALSE(dm.ext()->dma_running);
  // The removal frees the ring and the chain; nothing may write into them afterwards.
  r = dm.m().remove_board(0);
  ASSERT_TRUE(r.ok()) << r.report;
  // The extra time gives a channel that was still running the chance to write into the freed
  // buffers, which would show up as a DMA fault.
  dm.m().run_for(300 * kMillisecond);
  EXPECT_EQ(dm.harness().stream_counters().dma_faults, 0u);
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

INSTANTIATE_TEST_SUITE_P(Unreachable, CloseWhileUnreachable,
                         ::testing::Values(UnreachableCase{"transient_all_ones", false},
                                           UnreachableCase{"rebalance", true}),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- the hardware is released while nothing uses it -----------------------------------------

// A stop releases the windows and the interrupt at once; requests that come meanwhile wait for
// the new start and are then served by the board, never by a range it no longer decodes.
TEST(Rebalance, RequestsDuringTheStopWaitForTheStartAndTheWindowsAreReleased) {
  DriverMachine dm(machine_spec({board_spec(board::Mezzanine::K742)}));
  ASSERT_TRUE(dm.m().start_boards().ok());
  PDEVICE_EXTENSION ext = dm.ext();
  machine::Process& app = dm.m().create_process("updater");
  Opened raw;
  ASSERT_TRUE(dm.m()
                  .run_until_finished(dm.m().spawn(app, "open", [&] { raw = open_board(0); }))
                  .finished());
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(dm.m().stop_board(0).ok());
  EXPECT_EQ(dm.kernel().live_mappings(dm.m().driver()), 0u) << "windows released at the stop";
  EXPECT_EQ(ext->interrupt, nullptr);

  // Starts as a failure, so a request that was never answered can't pass for a success.
  sim::kernel::Status status = -1;
  std::uint32_t value = 0;
  sim::Nanos answered = 0;
  sim::Thread* reader = dm.m().spawn(app, "read", [&] {
    MEMORY_REQUEST request{K718_SPACE_BRIDGE, 4, MBOX1, 0};
    std::uint32_t returned = 0;
    status = sim::kernel::Kernel::current()->user_device_io_control(
        raw.handle, IOCTL_MZRW_READ_MEMORY, &request, sizeof(request), &value, sizeof(value),
        &returned);
    answered = dm.now();
  });
  dm.m().run_for(100 * kMillisecond);
  // 100 ms is ample for a register read, so a reader still waiting is being held by the driver and
  // not merely slow.
  EXPECT_FALSE(reader->finished()) << "held while the board is stopped";
  // Taken before the restart begins, so that an answer given during the stop would carry an
  // earlier time.
  sim::Nanos restarted = dm.now();
  machine::Result r = dm.m().restart_board(0);
  ASSERT_TRUE(r.ok()) << r.report;
  ASSERT_TRUE(dm.m().run_until_finished(reader, 10 * kSecond).finished());
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_GE(answered, restarted);
  EXPECT_EQ(value, dm.harness().bridge_register(MBOX1)) << "read from the decoding board";
  ASSERT_TRUE(
      dm.m().run_until_finished(dm.m().spawn(app, "close", [&] { close_board(raw); })).finished());
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

// A surprise removal disconnects the interrupt and unmaps the windows at once, though handles
// are still open; their requests then fail without touching the board.
TEST(Removal, SurpriseRemovalReleasesTheHardwareAtOnce) {
  DriverMachine dm(machine_spec({board_spec(board::Mezzanine::K742)}));
  ASSERT_TRUE(dm.m().start_boards().ok());
  PDEVICE_EXTENSION ext = dm.ext();
  machine::Process& app = dm.m().create_process("recorder");
  Opened line;
  ASSERT_TRUE(
      dm.m()
          .run_until_finished(dm.m().spawn(app, "open", [&] { line = open_board(0, line_in(2)); }))
          .finished());
  ASSERT_TRUE(line.ok());
  // The handle stays open across the removal, so the release checked next can't be the work of the
  // final cleanup after the last close.
  ASSERT_TRUE(dm.m().surprise_remove(0).finished());
  EXPECT_EQ(dm.kernel().live_mappings(dm.m().driver()), 0u);
  EXPECT_EQ(ext->interrupt, nullptr);
  // The start and the open have touched the board too; their accesses are dropped, so that an
  // empty trace speaks only for what follows.
  dm.m().clear_trace();
  dm.m().set_trace(true);
  sim::kernel::Status status = 0;
  ASSERT_TRUE(dm.m()
                  .run_until_finished(dm.m().spawn(
                      app, "request",
                      [&] {
                        std::uint8_t reply[10] = {};
                        std::uint32_t n = 0;
                        status = sim::kernel::Kernel::current()->user_device_io_control(
                            line.handle, IOCTL_TALVEKA_IO_GET_STATE, nullptr, 0, reply,
                            sizeof(reply), &n);
                        // Closed while the trace still runs: the cleanup of the handle must keep
                        // away from the board just as the request does.
                        close_board(line);
                      }))
                  .finished());
  dm.m().set_trace(false);
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(dm.m().trace().empty()) << "nothing reached the board after its removal";
  ASSERT_TRUE(
      dm.m()
          .run_until([&] { return dm.m().state(0) == machine::BoardState::Removed; }, 10 * kSecond)
          .finished());
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

// Requests in flight and a rebalance, interleaved at every scheduling point: a request is
// served by a decoding board or waits for it, and never touches a window being released.
class RebalanceRace : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(RebalanceRace, MemoryWindowAndDspRequestsBesideStopsAndStarts) {
  machine::MachineSpec spec = machine_spec({board_spec(board::Mezzanine::None)});
  spec.engine.seed = GetParam();
  // At 0.3 the engine switches threads often at its scheduling points, and the seed decides where.
  // A failing seed can be run again to get the same interleaving.
  spec.engine.preemption = 0.3;
  DriverMachine dm(std::move(spec));
  ASSERT_TRUE(dm.m().start_boards().ok());
  machine::Process& app = dm.m().create_process("updater");
  // Set by the rebalance thread after its last round and looked at by the client before each
  // request, so the client stops early once there is nothing left to race against.
  bool done = false;
  int all_ones = 0, failed = 0, served = 0;
  sim::Thread* client = dm.m().spawn(app, "client", [&] {
    sim::kernel::Kernel& k = *sim::kernel::Kernel::current();
    Opened raw = open_board(0);
    if (!raw.ok()) return;
    for (int i = 0; i < 200 && !done; i++) {
      std::uint32_t n = 0;
      // Requests 3, 7, 11 and so on read firmware through the DSP, and the others read a bridge
      // register. The rebalance thus meets both a longer exchange with the board and a single
      // access.
      if (i % 4 == 3) {
        std::uint8_t block[8] = {0xA2, 0, 0, 0, 0, 0, 0, 0};
        std::uint8_t request[9] = {0xA2, 0, 0, 0, 0, 0, 0, 0, 0};
        if (k.user_device_io_control(raw.handle, IOCTL_718_READ_FIRMWARE_ADDR, request,
                                     sizeof(request), block, sizeof(block), &n) < 0)
          failed++;
        else
          served++;
      } else {
        MEMORY_REQUEST request{K718_SPACE_BRIDGE, 4, MBOX1, 0};
        std::uint32_t value = 0;
        if (k.user_device_io_control(raw.handle, IOCTL_MZRW_READ_MEMORY, &request, sizeof(request),
                                     &value, sizeof(value), &n) < 0) {
          failed++;
        } else {
          served++;
          // A board that isn't decoding reads as all ones and the request still succeeds, so the
          // value has to be examined besides the status.
          if (value == REGISTER_ALL_ONES) all_ones++;
        }
      }
    }
    close_board(raw);
  });
  // Each round leaves the board running for 2 ms and stopped for 3 ms, so that requests can arrive
  // in both phases and on the edges between them.
  sim::Thread* pnp = dm.m().spawn_system("rebalance", [&] {
    for (int round = 0; round < 4; round++) {
      sim::Engine& e = dm.m().engine();
      e.sleep_until(e.now() + 2 * kMillisecond);
      EXPECT_TRUE(dm.m().stop_board(0).ok());
      e.sleep_until(e.now() + 3 * kMillisecond);
      EXPECT_TRUE(dm.m().restart_board(0).ok());
    }
    done = true;
  });
  machine::Result r =
      dm.m().run_until([&] { return client->finished() && pnp->finished(); }, 600 * kSecond);
  ASSERT_TRUE(r.finished()) << r.report;
  // Catches a client that gave up because its open failed: the two counts checked after this would
  // then be 0 without any request having been made.
  EXPECT_GT(served, 0);
  EXPECT_EQ(failed, 0) << dm.m().seed_note();
  EXPECT_EQ(all_ones, 0) << "a read served by a board that was not decoding; "
                         << dm.m().seed_note();
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

// The upper end is left out, so the seeds are 1 to 8.
INSTANTIATE_TEST_SUITE_P(Seeds, RebalanceRace, ::testing::Range<std::uint64_t>(1, 9));

TEST(Removal, ReleasesEverythingAndDeletesTheDevice) {
  DriverMachine dm(machine_spec({board_spec(board::Mezzanine::K742)}));
  ASSERT_TRUE(dm.m().start_boards().ok());
  ASSERT_TRUE(dm.m().remove_board(0).ok());
  EXPECT_EQ(dm.m().state(0), machine::BoardState::Present);  // still on the bus, no driver
  // The bus driver's device is on top again, so the driver has detached its own.
  EXPECT_EQ(dm.kernel().top_of_stack(dm.m().pdo(0)), dm.m().pdo(0));
  // The unload that follows the last removal checks the driver's pool and mappings.
  EXPECT_EQ(dm.m().system_state_registrations(), 0);
  // The driver-wide number table exists from the driver's entry on, and its null pointer shows
  // that the unload after the last board has given it up.
  EXPECT_EQ(free_numbers, nullptr);
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

}  // namespace
}  // namespace k718test

namespace k718test {
namespace {

// The installation information binds every board kind and lets only administrators in.
TEST(Install, EveryBoardKindIsBoundAndOnlyAdministratorsMayOpen) {
  DriverMachine dm(
      machine_spec({board_spec(board::Mezzanine::None), board_spec(board::Mezzanine::K742),
                    board_spec(board::Mezzanine::K806)}));
  ASSERT_TRUE(dm.installed().ok()) << dm.installed().report;
  ASSERT_TRUE(dm.m().start_boards().ok());
  for (int i = 0; i < 3; i++) EXPECT_EQ(dm.m().state(i), machine::BoardState::Started) << i;
  // Both start at the opposite of what is expected, so a process body that never ran can't pass.
  sim::kernel::Status user = 0, admin = -1;
  // The argument false selects a process without administrator rights; dm.app below runs the same
  // open with them.
  machine::Result r = dm.m().run_in_process(false, [&] {
    Opened o = open_board(0);
    user = o.status;
    close_board(o);
  });
  ASSERT_TRUE(r.finished()) << r.report;
  r = dm.app([&] {
    Opened o = open_board(0);
    admin = o.status;
    close_board(o);
  });
  ASSERT_TRUE(r.finished()) << r.report;
  EXPECT_EQ(std::uint32_t(user), 0xC0000022u);  // STATUS_ACCESS_DENIED
  EXPECT_EQ(admin, 0);
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

}  // namespace
}  // namespace k718test
