// The PnP manager as a function driver sees it: resource lists, start answers of the bus
// driver, the removal family with Windows' rules on open handles, rebalance.
#include <cstring>

#include "probe_fixture.h"

using machine::BoardState;
using namespace probe_test;

namespace {

// Drives simulated boards through start, stop, orderly and surprise removal, and compares the
// outcome with what the probe driver recorded. A test boots a machine, triggers a transition from
// outside and then opens the probe's device from an application to fetch its resource record or
// event log. Refusal flags set in the same way make the probe reject a query. Reading the log
// needs a device that can still be reached, so after a removal the tests look at the machine's own
// state, and many end by asking it for recorded problems.
constexpr std::int32_t kStatusUnsuccessful = static_cast<std::int32_t>(0xC0000001u);
constexpr std::int32_t kStatusDeviceBusy = static_cast<std::int32_t>(0x80000011u);

// The CmResourceType values that the probe copies from its descriptors unchanged.
constexpr std::uint8_t kPort = 1, kInterrupt = 2, kMemory = 3;
// PnP minor function codes as they appear in the event log; the start request is 0x00 and is
// written as a literal in the expected lists.
constexpr std::uint8_t kMnQueryRemove = 0x01, kMnCancelRemove = 0x03, kMnStop = 0x04,
                       kMnQueryStop = 0x05, kMnCancelStop = 0x06, kMnSurprise = 0x17;

// A failed ASSERT inside the lambda leaves only the lambda, so the caller still gets a record,
// then all zeros. The handle is closed again before returning, which matters to tests that go on
// to remove the board.
probe::Resources resources_of(machine::Machine& m, int n = 0) {
  probe::Resources r;
  std::memset(&r, 0, sizeof r);
  in_app(m, [&] {
    HANDLE h = CreateFileA(device_name(n).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(query(h, probe::kResources, &r));
    CloseHandle(h);
  });
  return r;
}

// Opening the device to read the log does not change it, since the probe logs PnP and power
// requests but not opens or control codes.
probe::Events events_of(machine::Machine& m, int n = 0) {
  probe::Events e;
  std::memset(&e, 0, sizeof e);
  in_app(m, [&] {
    HANDLE h =
        CreateFileA(device_name(n).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(query(h, probe::kEvents, &e));
    CloseHandle(h);
  });
  return e;
}

// The PnP minor functions the probe saw, in order (power requests left out).
std::vector<int> pnp_minors(const probe::Events& e) {
  std::vector<int> out;
  // 0x1B is IRP_MJ_PNP. Power requests (0x16) and the probe's own 0xFF entries are skipped, so the
  // expected lists need not allow for them.
  for (std::uint32_t i = 0; i < e.count; ++i)
    if (e.event[i].major == 0x1B) out.push_back(e.event[i].minor);
  return out;
}

// Replaces the whole mask, so passing 0 clears earlier refusals. The flags stay in force until
// they are set again or the device is removed.
void set_refusals(machine::Machine& m, std::uint32_t flags) {
  in_app(m, [&] {
    HANDLE h =
        CreateFileA(device_name(0).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD got = 0;
    EXPECT_TRUE(
        DeviceIoControl(h, probe::kSetRefusals, &flags, sizeof flags, nullptr, 0, &got, nullptr));
    CloseHandle(h);
  });
}

struct ResourceCase {
  const char* name;
  bool interrupt;
  bool prefetchable;
  // Memory ranges beyond the three that a board has in every case.
  int extra;
};

class Resources : public ::testing::TestWithParam<ResourceCase> {};

TEST_P(Resources, ListsFollowBaseAddressOrderThenTheSharedInterrupt) {
  const ResourceCase c = GetParam();
  machine::MachineSpec s = spec();
  s.boards[0].has_interrupt = c.interrupt;
  s.boards[0].local_window_prefetchable = c.prefetchable;
  s.boards[0].extra_memory_ranges = c.extra;
  auto m = started(s);
  const probe::Resources r = resources_of(*m);
  const machine::SlotInfo& slot = m->slot(0);

  // For four extra ranges with an interrupt this gives memory, port, memory, four times memory,
  // interrupt: 8 descriptors for 7 ranges.
  std::vector<std::uint8_t> expected_types = {kMemory, kPort, kMemory};
  for (int i = 0; i < c.extra; ++i) expected_types.push_back(kMemory);
  if (c.interrupt) expected_types.push_back(kInterrupt);
  ASSERT_EQ(r.raw_count, expected_types.size()) << m->seed_note();
  ASSERT_EQ(r.translated_count, expected_types.size());
  ASSERT_EQ(slot.ranges.size(), 3u + c.extra);
  // The second limit matters because the probe reports the full count but stores at most
  // kMaxDescriptors records.
  for (std::size_t i = 0; i < expected_types.size() && i < probe::kMaxDescriptors; ++i) {
    SCOPED_TRACE("descriptor " + std::to_string(i));
    EXPECT_EQ(r.raw[i].type, expected_types[i]);
    EXPECT_EQ(r.translated[i].type, expected_types[i]);
    if (expected_types[i] == kInterrupt) {
      EXPECT_EQ(r.raw[i].share, 3) << "shared";
      EXPECT_EQ(r.raw[i].flags, 0) << "level-sensitive";
      EXPECT_EQ(r.translated[i].vector, slot.vector);
      EXPECT_EQ(r.translated[i].level, slot.irql);
      EXPECT_NE(r.translated[i].affinity, 0u);
      // The interrupt comes after the ranges and has no entry in slot.ranges, so going on would
      // index past its end.
      continue;
    }
    EXPECT_EQ(r.raw[i].start, slot.ranges[i].base);
    EXPECT_EQ(r.translated[i].start, slot.ranges[i].base);
    EXPECT_EQ(r.translated[i].length, slot.ranges[i].length);
    // 0x4 is the prefetchable flag of a memory descriptor. It is expected on the third range
    // alone, the local window, and only if the case asks for it.
    const bool prefetchable = (r.translated[i].flags & 0x4) != 0;
    EXPECT_EQ(prefetchable, c.prefetchable && i == 2);
  }
  // The bus put the ranges where its description says: memory high, ports from 0xE000.
  EXPECT_GE(slot.ranges[0].base, 0xF0000000u);
  EXPECT_TRUE(slot.ranges[1].is_port);
  EXPECT_GE(slot.ranges[1].base, 0xE000u);
  // A vector of 0 in the slot stands for a board without an interrupt.
  EXPECT_EQ(slot.vector != 0, c.interrupt);
  EXPECT_EQ(m->problems(), "");
}

INSTANTIATE_TEST_SUITE_P(Variants, Resources,
                         ::testing::Values(ResourceCase{"plain", true, false, 0},
                                           ResourceCase{"no_interrupt", false, false, 0},
                                           ResourceCase{"prefetchable", true, true, 0},
                                           ResourceCase{"more_than_six_ranges", true, false, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Resources, TwoBoardsGetDistinctRangesAndShareOneLine) {
  auto m = started(spec(2));
  const machine::SlotInfo& a = m->slot(0);
  const machine::SlotInfo& b = m->slot(1);
  EXPECT_NE(a.device, b.device);
  for (std::size_t i = 0; i < a.ranges.size(); ++i)
    for (std::size_t j = 0; j < b.ranges.size(); ++j)
      if (a.ranges[i].is_port == b.ranges[j].is_port) {
        EXPECT_TRUE(a.ranges[i].base + a.ranges[i].length <= b.ranges[j].base ||
                    b.ranges[j].base + b.ranges[j].length <= a.ranges[i].base)
            << "ranges " << i << " and " << j << " overlap";
      }
  EXPECT_EQ(a.vector, b.vector);
}

struct PropertyCase {
  const char* name;
  // 0 lets the query succeed; another value is the NTSTATUS with which it must fail.
  std::uint32_t bus_failure;
  std::uint32_t address_failure;
};

class Properties : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(Properties, BusNumberAndAddressAnswerOrFailAsDescribed) {
  const PropertyCase c = GetParam();
  machine::MachineSpec s = spec();
  // A bus number other than 0 tells a real answer from a record that was never filled in.
  s.bus = 3;
  s.boards[0].bus_number_failure = c.bus_failure;
  s.boards[0].address_failure = c.address_failure;
  auto m = started(s);
  const probe::Resources r = resources_of(*m);
  EXPECT_EQ(static_cast<std::uint32_t>(r.bus_status), c.bus_failure);
  EXPECT_EQ(static_cast<std::uint32_t>(r.address_status), c.address_failure);
  if (!c.bus_failure) {
    EXPECT_EQ(r.bus_length, 4u);
    EXPECT_EQ(r.bus_number, 3u);
  }
  if (!c.address_failure) {
    EXPECT_EQ(r.address_length, 4u);
    // The device number is in the upper half and function 0 in the lower: device 4 reads as
    // 0x00040000.
    EXPECT_EQ(r.address, static_cast<std::uint32_t>(m->slot(0).device << 16));
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, Properties,
                         ::testing::Values(PropertyCase{"both", 0, 0},
                                           PropertyCase{"no_bus_number", 0xC0000010u, 0},
                                           PropertyCase{"no_address", 0, 0xC00000BBu}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- start answers of the bus driver
// -------------------------------------------------------------

TEST(Start, PendedStartSucceedsLater) {
  machine::MachineSpec s = spec();
  s.boards[0].start_answer = machine::Answer::Pended;
  // The delay sends the probe through the waiting branch of forward_and_wait. The time is read
  // from the machine's engine, and the started state may not be reached before 5 ms have passed on
  // it.
  s.boards[0].pend_delay = 5 * machine::kMillisecond;
  auto m = started(s);
  EXPECT_EQ(m->state(0), BoardState::Started);
  EXPECT_GE(m->engine().now(), 5 * machine::kMillisecond);
  EXPECT_EQ(resources_of(*m).lower_start_status, 0);
  EXPECT_EQ(m->problems(), "");
}

// Runs both ways a failure can arrive, directly from the call and after STATUS_PENDING. The probe
// must pass the bus driver's status on unchanged in both, or the machine would take the board for
// started.
TEST(Start, FailedStartIsReportedAndTheStackRemoved) {
  for (machine::Answer answer : {machine::Answer::AtOnce, machine::Answer::Pended}) {
    machine::MachineSpec s = spec();
    s.boards[0].start_status = static_cast<std::uint32_t>(kStatusUnsuccessful);
    s.boards[0].start_answer = answer;
    machine::Machine m(s);
    ASSERT_TRUE(m.install_service(probe_image(), "probe").ok());
    // The run finishes normally although the start fails, so finished() and the status are checked
    // separately.
    const machine::Result r = m.start_boards();
    EXPECT_TRUE(r.finished()) << r.report;
    EXPECT_EQ(r.status, kStatusUnsuccessful);
    // As on Windows, the failed start is followed by the removal: the driver's device is gone
    // and, with no device left, so is the driver.
    EXPECT_EQ(m.state(0), BoardState::Present);
    // With the probe's device detached, the bus driver's device is the top of the stack again.
    EXPECT_EQ(m.top(0), m.pdo(0));
    EXPECT_EQ(m.driver(), nullptr);
    EXPECT_EQ(m.problems(), "");
  }
}

// ---- removal
// -------------------------------------------------------------------------------------

TEST(Removal, OrderlyRemovalIsRefusedWhileAHandleIsOpen) {
  auto m = started(spec());
  in_app(*m, [&] {
    HANDLE h =
        CreateFileA(device_name(0).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Called while the handle is open. The refusal comes before a query is sent, which the log
    // confirms: it holds the start and nothing else.
    const machine::Result refused = m->remove_board(0);
    EXPECT_EQ(refused.status, kStatusDeviceBusy);
    EXPECT_EQ(m->state(0), BoardState::Started);
    probe::Events e;
    ASSERT_TRUE(query(h, probe::kEvents, &e));
    EXPECT_EQ(pnp_minors(e), std::vector<int>{0x00}) << "nothing but the start was sent";
    CloseHandle(h);
  });
  // The same call succeeds once the handle is closed, so the open handle was the one obstacle.
  const machine::Result r = m->remove_board(0);
  EXPECT_TRUE(r.ok()) << r.report;
  EXPECT_EQ(m->state(0), BoardState::Present);
  EXPECT_EQ(m->top(0), m->pdo(0));
  EXPECT_EQ(m->driver(), nullptr) << "the driver is unloaded with its last device";
  // Pairs with the registration the probe makes when it starts; a count above 0 would mean its
  // removal had not released it.
  EXPECT_EQ(m->system_state_registrations(), 0);
  EXPECT_EQ(m->problems(), "");
}

TEST(Removal, RefusedQueryIsCancelled) {
  auto m = started(spec());
  set_refusals(*m, probe::kRefuseQueryRemove);
  const machine::Result r = m->remove_board(0);
  EXPECT_EQ(r.status, kStatusUnsuccessful);
  EXPECT_EQ(m->state(0), BoardState::Started);
  const std::vector<int> minors = pnp_minors(events_of(*m));
  // Start, query and cancel make at least three entries; the check also keeps end() - 2 below
  // within the list.
  ASSERT_GE(minors.size(), 3u);
  EXPECT_EQ(std::vector<int>(minors.end() - 2, minors.end()),
            (std::vector<int>{kMnQueryRemove, kMnCancelRemove}));
}

TEST(Removal, SurpriseRemovalSendsRemoveOnceTheLastHandleHasClosed) {
  auto m = started(spec());
  machine::Process& app = m->create_process("recorder", true);
  HANDLE h = INVALID_HANDLE_VALUE;
  // close_now and h are shared by reference with the holder thread, so both must outlive it. The
  // thread runs while the test lets the machine run, and looks at the flag every 10 ms.
  bool close_now = false;
  sim::Thread* t = m->spawn(app, "holder", [&] {
    h = CreateFileA(device_name(0).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    while (!close_now) Sleep(10);
    // The old handle still reaches the probe after the surprise removal, because its device is not
    // deleted until the remove request arrives. The log shows start and surprise removal, with no
    // query between them.
    probe::Events e;
    std::memset(&e, 0, sizeof e);
    EXPECT_TRUE(query(h, probe::kEvents, &e));
    EXPECT_EQ(pnp_minors(e), (std::vector<int>{0x00, kMnSurprise}));
    EXPECT_TRUE(CloseHandle(h));
  });
  // Gives the holder time to open its handle before the board is pulled; without that the removal
  // would complete at once, as in the next test.
  ASSERT_TRUE(m->run_for(50 * machine::kMillisecond).finished());
  ASSERT_NE(h, INVALID_HANDLE_VALUE);

  const machine::Result r = m->surprise_remove(0);
  EXPECT_TRUE(r.ok()) << r.report;
  EXPECT_EQ(m->state(0), BoardState::SurpriseRemoved);
  EXPECT_TRUE(m->harness(0).gone());
  EXPECT_EQ(m->board(0).config_read(0, 4), 0xFFFFFFFFu) << "a removed board reads all ones";
  // New opens are refused while the old handle lives.
  in_app(*m, [&] {
    HANDLE again =
        CreateFileA(device_name(0).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(again, INVALID_HANDLE_VALUE);
  });
  // Long enough for several polls of the holder, so an early removal would show.
  ASSERT_TRUE(m->run_for(100 * machine::kMillisecond).finished());
  EXPECT_EQ(m->state(0), BoardState::SurpriseRemoved) << "no removal while the handle is open";

  // The order matters: the flag lets the thread close its handle, the thread ends, and then the
  // machine gets up to a second to deliver the remove request.
  close_now = true;
  ASSERT_TRUE(m->run_until_finished(t).finished());
  const machine::Result removed =
      m->run_until([&] { return m->state(0) == BoardState::Removed; }, machine::kSecond);
  EXPECT_TRUE(removed.finished()) << removed.report;
  // Unlike an orderly removal, which leaves the board present, this one also deletes the bus
  // driver's device.
  EXPECT_EQ(m->pdo(0), nullptr);
  EXPECT_EQ(m->driver(), nullptr);
  EXPECT_EQ(m->problems(), "");
}

TEST(Removal, SurpriseRemovalWithoutHandlesRemovesAtOnce) {
  // Removing one of two boards separates the end of a device from the end of the driver, which
  // unloads only with its last device.
  auto m = started(spec(2));
  EXPECT_TRUE(m->surprise_remove(1).ok());
  EXPECT_EQ(m->state(1), BoardState::Removed);
  EXPECT_EQ(m->state(0), BoardState::Started);
  EXPECT_NE(m->driver(), nullptr) << "the other board keeps the driver loaded";
  in_app(*m, [&] {
    HANDLE h =
        CreateFileA(device_name(1).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    // The name itself is gone, because the probe deletes its symbolic link when it is removed.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  });
  EXPECT_TRUE(m->shutdown().ok());
  EXPECT_EQ(m->driver(), nullptr);
  EXPECT_EQ(m->problems(), "");
}

// ---- stop and restart
// -----------------------------------------------------------------------------

TEST(Rebalance, StopThenStartAgainWithTheSameResources) {
  auto m = started(spec());
  // Taken before the stop. The helper closes its handle, so none is open when the stop is
  // requested.
  const probe::Resources before = resources_of(*m);
  EXPECT_TRUE(m->stop_board(0).ok());
  EXPECT_EQ(m->state(0), BoardState::Stopped);
  EXPECT_TRUE(m->restart_board(0).ok());
  EXPECT_EQ(m->state(0), BoardState::Started);
  const probe::Resources after = resources_of(*m);
  // The count goes on from the first start because a stop keeps the device and its extension; a
  // newly created device would report 1.
  EXPECT_EQ(after.starts, 2u);
  // Compares the whole array with its unused entries, which are zero in both records because the
  // probe clears its extension when the device is created.
  EXPECT_EQ(std::memcmp(before.translated, after.translated, sizeof before.translated), 0);
  const std::vector<int> minors = pnp_minors(events_of(*m));
  EXPECT_EQ(minors, (std::vector<int>{0x00, kMnQueryStop, kMnStop, 0x00}));
}

TEST(Rebalance, RefusedQueryStopIsCancelled) {
  auto m = started(spec());
  set_refusals(*m, probe::kRefuseQueryStop);
  EXPECT_EQ(m->stop_board(0).status, kStatusUnsuccessful);
  EXPECT_EQ(m->state(0), BoardState::Started);
  const std::vector<int> minors = pnp_minors(events_of(*m));
  EXPECT_EQ(std::vector<int>(minors.end() - 2, minors.end()),
            (std::vector<int>{kMnQueryStop, kMnCancelStop}));
  // 0xC0000184 is STATUS_INVALID_DEVICE_STATE; a restart needs a board that was stopped first.
  EXPECT_EQ(m->restart_board(0).status, static_cast<std::int32_t>(0xC0000184u))
      << "a started board cannot be restarted";
}

// ---- driver images ----------------------------------------------------------------------------

TEST(Install, AReinstalledDriverStartsWithFreshGlobals) {
  auto m = started(spec());
  EXPECT_EQ(m->system_state_registrations(), 1);
  // Removing the only board unloads the driver, so the install below loads the image anew. Had the
  // probe's counter survived, the new device would be number 1 and the open of number 0 would
  // fail.
  ASSERT_TRUE(m->remove_board(0).ok());
  ASSERT_EQ(m->driver(), nullptr);
  ASSERT_TRUE(m->install_service(probe_image(), "probe").ok());
  ASSERT_TRUE(m->start_boards().ok());
  // The probe numbers its devices from a global: a fresh image names its device PROBE0 again.
  in_app(*m, [&] {
    HANDLE h =
        CreateFileA(device_name(0).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
  });
  EXPECT_EQ(m->shutdown().status, 0);
  EXPECT_EQ(m->problems(), "");
}

TEST(Verifier, PoolLeftAtUnloadIsAProblem) {
  auto m = started(spec());
  in_app(*m, [&] {
    HANDLE h =
        CreateFileA(device_name(0).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD got = 0;
    // The control code succeeds and its block stays allocated after the handle is closed.
    EXPECT_TRUE(DeviceIoControl(h, probe::kLeak, nullptr, 0, nullptr, 0, &got, nullptr));
    CloseHandle(h);
  });
  EXPECT_EQ(m->problems(), "") << "pool owned by a live device is no leak";
  // Shutting down unloads the driver, and only then does the block count as left behind. The
  // report must also carry the seed, by which a run can be repeated.
  m->shutdown();
  const std::string problems = m->problems();
  EXPECT_NE(problems.find("LEAK"), std::string::npos) << problems;
  EXPECT_NE(problems.find("seed="), std::string::npos) << problems;
}

TEST(Install, AMissingModuleIsReported) {
  machine::Machine m(spec());
  const machine::Result r =
      m.install_service(machine::DriverImage::from_module("/nonexistent/driver.so"), "none");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(m.state(0), BoardState::Present);
}

}  // namespace

namespace {

// The harness's own example: boot a machine folder, install a driver, open a device.
TEST(Example, BootAMachineFolderInstallAndOpen) {
  const std::filesystem::path folder =
      std::filesystem::path(::testing::TempDir()) / "machine_example_folder";
  // The test directory may still hold the folder of an earlier run; removing it makes sure that
  // from_folder has to create the default machine.
  std::filesystem::remove_all(folder);
  machine::MachineSpec s = machine::MachineSpec::from_folder(folder);  // made on first use
  ASSERT_EQ(s.boards.size(), 2u);
  EXPECT_EQ(s.boards[0].board.mezzanine, board::Mezzanine::K742);
  EXPECT_EQ(s.boards[1].board.mezzanine, board::Mezzanine::K806);
  std::string why;
  auto m = machine::boot(s, probe_image(), {}, &why);
  ASSERT_TRUE(m) << why;
  // Stays 0 if the open succeeds. It is set inside the process and checked after the run, so it
  // must live outside the lambda.
  DWORD error = 0;
  const machine::Result r = m->run_in_process(true, [&] {
    HANDLE h = CreateFileA("\\\\.\\PROBE1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      error = GetLastError();
    } else {
      CloseHandle(h);
    }
  });
  ASSERT_TRUE(r.finished()) << r.report;
  EXPECT_EQ(error, 0u);
  EXPECT_TRUE(m->shutdown().ok());
  EXPECT_EQ(m->driver(), nullptr);
  EXPECT_EQ(m->problems(), "");
  // The folder is reused as it is the next time.
  EXPECT_EQ(machine::MachineSpec::from_folder(folder).boards.size(), 2u);
}

}  // namespace
