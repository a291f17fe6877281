// Board bring-up: what each board kind gets (names, interfaces, units, records), device
// numbering across boards and removals, the reset and its bounded waits, the DMA descriptor
// chain, the serial number from the configuration flash, and allocation failures.
#include "driver_fixture.h"

#include <algorithm>

#include "k718_ioctl.h"

namespace k718test {
namespace {

// Every character here is ASCII, so widening the string one char at a time is exact: dos(3) gives
// \DosDevices\718_3.
std::u16string dos(int n) {
  std::string s = "\\DosDevices\\718_" + std::to_string(n);
  return std::u16string(s.begin(), s.end());
}

// Returns only the links with the 718_ prefix, sorted so that tests don't depend on the order of
// publication. The sort is by text, not by number: 718_10 would come before 718_2, so an expected
// list that reaches two digits must be written in that order.
std::vector<std::u16string> link_names(sim::kernel::Kernel& k) {
  std::vector<std::u16string> names;
  for (const auto& l : k.symbolic_links()) {
    // Searching backwards from position 0 can match only at the start of the name, which makes
    // this a prefix test.
    if (l.name.rfind(u"\\DosDevices\\718_", 0) == 0) names.push_back(l.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Interface classes by board: a plain board enables kPrimary, a K742 board adds kSecondary for its
// second unit, and a K806 board enables kK806 alone.
const sim::kernel::Guid kPrimary = {
    0x1E59F084, 0xF574, 0x4A93, {0xB1, 0x81, 0x0E, 0xED, 0x60, 0xF4, 0x1D, 0x8E}};
const sim::kernel::Guid kSecondary = {
    0x88BE46F9, 0x4FB6, 0x4F13, {0x87, 0xDD, 0x78, 0x08, 0x79, 0x29, 0xC9, 0x52}};
const sim::kernel::Guid kK806 = {
    0x413F6CC4, 0x3565, 0x48A0, {0xAC, 0xBE, 0x26, 0x21, 0xDE, 0xBA, 0xDB, 0xDB}};

// The expected outcome for one board kind. The number of links can't be derived from units: the
// K806 case has no units and still owns one name. The links must be listed in sorted order,
// because they are compared whole with the result of link_names.
struct KindCase {
  board::Mezzanine mezzanine;
  USHORT kind;
  ULONG units;
  ULONG model;
  BOOLEAN second_dsp;
  std::vector<std::u16string> links;
  std::vector<sim::kernel::Guid> interfaces;  // enabled, in any order
};

TEST(BringUp, EachBoardKindGetsItsNamesUnitsAndRecords) {
  const KindCase cases[] = {
      {board::Mezzanine::None, BOARD_KIND_K718, 1, 718, FALSE, {dos(0)}, {kPrimary}},
      {board::Mezzanine::K742,
       BOARD_KIND_K718_K742,
       2,
       742,
       TRUE,
       {dos(0), dos(1)},
       {kPrimary, kSecondary}},
      {board::Mezzanine::K806, BOARD_KIND_K718_K806, 0, 806, TRUE, {dos(0)}, {kK806}},
  };
  // Each kind runs on a machine of its own, which is why the expected names start again from
  // dos(0) in every case.
  for (const KindCase& c : cases) {
    DriverMachine dm(machine_spec({board_spec(c.mezzanine)}));
    machine::Result r = dm.m().start_boards();
    ASSERT_TRUE(r.ok()) << r.report;
    PDEVICE_EXTENSION ext = dm.ext();
    EXPECT_EQ(ext->board_kind, c.kind);
    EXPECT_EQ(ext->unit_count, c.units);
    EXPECT_EQ(ext->model_number, c.model);
    EXPECT_EQ(ext->has_second_dsp, c.second_dsp);
    EXPECT_TRUE(ext->board_was_reset);
    EXPECT_EQ(link_names(dm.kernel()), c.links);
    int enabled = 0;
    for (const auto& i : dm.kernel().interfaces()) {
      // A registered interface that isn't enabled doesn't count. Those that are enabled must each
      // have an expected class, and their number must match too.
      if (!i.enabled) continue;
      enabled++;
      EXPECT_NE(std::find(c.interfaces.begin(), c.interfaces.end(), i.class_guid),
                c.interfaces.end());
    }
    EXPECT_EQ(enabled, int(c.interfaces.size()));
    // Each link points at its unit's interface, not at a device name.
    for (const auto& l : dm.kernel().symbolic_links()) {
      if (l.name.rfind(u"\\DosDevices\\718_", 0) != 0) continue;
      bool found = false;
      for (const auto& i : dm.kernel().interfaces()) found = found || i.symbolic_link == l.target;
      EXPECT_TRUE(found);
    }
    if (c.units > 0) {
      ASSERT_NE(ext->line_records, nullptr);
      // Eight lines belong to each unit, and line numbers run on across units: on a K742 board
      // record 11 belongs to unit 1 and its line is 11, not 3.
      for (ULONG n = 0; n < 8 * c.units; n++) {
        const LINE_RECORD& line = ext->line_records[n];
        EXPECT_EQ(line.kind, RECORD_KIND_LINE);
        EXPECT_EQ(line.unit, n / 8);
        EXPECT_EQ(LONG(line.line), LONG(n));
        EXPECT_EQ(ULONG(line.state), LINE_STOPPED);
        EXPECT_EQ(word_at(line.state_block, 0), LINE_STOPPED);
        PRING_BUFFER ring = line.ring;
        ASSERT_NE(ring, nullptr);
        // The lines share CAPTURE_RING_SIZE equally, so a line's ring on a two-unit board is a
        // sixteenth of it, against an eighth on a one-unit board.
        EXPECT_EQ(ring->size, ULONG(CAPTURE_RING_SIZE / (8 * c.units)));
      }
      EXPECT_EQ(ext->unit_records[c.units - 1].unit, c.units - 1);
    } else {
      EXPECT_EQ(ext->line_records, nullptr);
      EXPECT_EQ(ext->unit_records, nullptr);
    }
    EXPECT_EQ(ext->feature_word_a, 174u);
    // The word is the complement of the mailbox's low half; the mask drops the inverted upper
    // half. A low half of 0x00FF would give 0xFF00.
    EXPECT_EQ(ext->feature_word_b, ULONG(~dm.harness().bridge_register(MBOX1) & 0xFFFF));
    EXPECT_EQ(ext->max_voltage, 50);
    EXPECT_EQ(ext->secondary_max_voltage, 50);
    EXPECT_EQ(dm.m().system_state_registrations(), 1);
    EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
  }
}

// A K742 board takes two numbers and a plain one takes one, so the order of the starts and
// removals below decides every expected number.
TEST(BringUp, NumbersAreReusedOldestFirstAndStartAfreshWhenAllCameBack) {
  DriverMachine dm(
      machine_spec({board_spec(board::Mezzanine::None), board_spec(board::Mezzanine::K742),
                    board_spec(board::Mezzanine::None), board_spec(board::Mezzanine::K742)}));
  ASSERT_TRUE(dm.m().start_board(0).ok());  // 0
  ASSERT_TRUE(dm.m().start_board(1).ok());  // 1, 2
  EXPECT_EQ(dm.ext(1)->primary_number, 1);
  EXPECT_EQ(dm.ext(1)->secondary_number, 2);
  ASSERT_TRUE(dm.m().remove_board(1).ok());  // gives back 1, then 2
  ASSERT_NE(free_numbers, nullptr);          // board 0 still holds number 0
  // The difference of the two counters is how many numbers wait in the store. They lie in data in
  // the order they were returned, primary before secondary.
  EXPECT_EQ(free_numbers->in - free_numbers->out, 2u);
  EXPECT_EQ(free_numbers->data[0], 1);
  EXPECT_EQ(free_numbers->data[1], 2);
  ASSERT_TRUE(dm.m().start_board(2).ok());  // takes 1, the oldest given back
  EXPECT_EQ(dm.ext(2)->primary_number, 1);
  // This board needs two numbers but the store holds only one, so a single start draws from both
  // sources.
  ASSERT_TRUE(dm.m().start_board(3).ok());  // 2 (given back), then 3 (fresh)
  EXPECT_EQ(dm.ext(3)->primary_number, 2);
  EXPECT_EQ(dm.ext(3)->secondary_number, 3);
  EXPECT_EQ(link_names(dm.kernel()), (std::vector<std::u16string>{dos(0), dos(1), dos(2), dos(3)}));

  // Board 1 is already gone. These three return the four numbers still held, 0 to 3, which is the
  // condition for dropping the store and restarting the counter.
  for (int b : {0, 2, 3}) {
    ASSERT_TRUE(dm.m().remove_board(b).ok());
  }
  EXPECT_EQ(free_numbers, nullptr);  // every number came back: the store is gone
  EXPECT_EQ(next_number, 0);
  EXPECT_TRUE(link_names(dm.kernel()).empty());
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

TEST(BringUp, ARunningBoardIsNotReset) {
  machine::BoardSpec spec = board_spec(board::Mezzanine::K742);
  spec.board.boots_at_power_on = true;
  DriverMachine dm(machine_spec({spec}));
  // The DSPs need this time before the start; otherwise the driver would not find a board that is
  // already running.
  dm.m().run_for(300 * kMillisecond);  // the DSPs boot from their EEPROMs by themselves
  // Tracing begins just before the start, so the search below covers the driver's accesses during
  // it.
  dm.m().set_trace(true);
  sim::Nanos t0 = dm.now();
  ASSERT_TRUE(dm.m().start_boards().ok());
  EXPECT_LT(dm.now() - t0, 200 * kMillisecond);  // no 200 ms reset pulse
  EXPECT_FALSE(dm.ext()->board_was_reset);
  // A short start alone would not prove that the reset was left out, so the trace is also searched
  // for any write to CNTRL in the bridge window.
  for (const machine::Access& a : dm.m().trace()) {
    EXPECT_FALSE(a.write && a.window == WINDOW_BRIDGE && a.offset == CNTRL) << "reset written";
  }
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

TEST(BringUp, BoardThatNeverAnswersItsResetStillComesUp) {
  DriverMachine dm(machine_spec({board_spec(board::Mezzanine::None)}));
  // No valid firmware image: the DSP never posts its ready word nor answers a command.
  std::vector<std::uint8_t> erased(board::kEepromSize, 0xFF);
  dm.harness().write_eeprom(0, 0, erased);
  sim::Nanos t0 = dm.now();
  machine::Result r = dm.m().start_boards();
  ASSERT_TRUE(r.ok()) << r.report;
  sim::Nanos took = dm.now() - t0;
  // Both waits must run to their ends, at least 14 s of simulated time, yet the start succeeds and
  // the name is published.
  EXPECT_GE(took, 5 * kSecond + 9 * kSecond);  // mailbox 6's rounds, then the query's time-out
  EXPECT_TRUE(dm.ext()->board_was_reset);
  EXPECT_EQ(link_names(dm.kernel()), (std::vector<std::u16string>{dos(0)}));
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

TEST(BringUp, SilentDspCostsItsTimeOutButNotTheStart) {
  DriverMachine dm(machine_spec({board_spec(board::Mezzanine::K742)}));
  // The fault is set before the start so that the query sent during bring-up meets it. Only the
  // second DSP is silent.
  dm.harness().faults().dsp[1].silent = true;
  sim::Nanos t0 = dm.now();
  ASSERT_TRUE(dm.m().start_boards().ok());
  EXPECT_GE(dm.now() - t0, 9 * kSecond);
  // The unit count doesn't depend on the DSP's answer: a K742 board keeps both units.
  EXPECT_EQ(dm.ext()->unit_count, 2u);
  dm.harness().faults().dsp[1].silent = false;
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

TEST(BringUp, DescriptorChainIsACircleWithAnInterruptEvery64) {
  DriverMachine dm(machine_spec({board_spec()}));
  ASSERT_TRUE(dm.m().start_boards().ok());
  PDEVICE_EXTENSION ext = dm.ext();
  ULONG chain = ext->dma_chain.logical_address.LowPart;
  // Rounds up to 16 bytes: 0x1008 becomes 0x1010, and 0x1010 stays. Descriptors need this because
  // the low four bits of a link word carry flags.
  ULONG first = (chain + 15) & ~15u;
  // The virtual address moves by the same distance as the logical one, so d views the descriptor
  // that the device sees at first.
  const ULONG* d = reinterpret_cast<const ULONG*>(
      static_cast<const UCHAR*>(ext->dma_chain.virtual_address) + (first - chain));
  ULONG ring = ext->dma_ring.logical_address.LowPart;
  struct Case {
    ULONG index, next, flags;
  };
  // Cases sit on both sides of the boundaries. The last descriptor of each 64 (63, 127, 4095) has
  // bit 0x4 set besides 0x9, and 4095 links back to 0.
  const Case cases[] = {{0, 1, 0x9},     {62, 63, 0x9},     {63, 64, 0xD}, {64, 65, 0x9},
                        {127, 128, 0xD}, {4094, 4095, 0x9}, {4095, 0, 0xD}};
  for (const Case& c : cases) {
    // A descriptor is four 32-bit words, 16 bytes, and covers 256 bytes of the ring. For index 64
    // the address is ring + 0x4000 and the link word is first + 0x410 with 0x9 in its low bits.
    const ULONG* w = d + 4 * c.index;
    EXPECT_EQ(w[0], ring + 256 * c.index) << c.index;
    EXPECT_EQ(w[1], 0u) << c.index;
    EXPECT_EQ(w[2], 256u) << c.index;
    EXPECT_EQ(w[3], (first + 16 * c.next) | c.flags) << c.index;
  }
  EXPECT_EQ(ext->dma_ring.length, ULONG(DMA_RING_SIZE));
  // The chain starts at the first 16-byte boundary; the buffer holds it from there whatever the
  // alignment of its logical address.
  EXPECT_EQ(ext->dma_chain.length, ULONG(DMA_CHAIN_SIZE + 16));
  // In the worst case first lies 15 bytes past chain, so 15 + 65536 bytes have to fit.
  EXPECT_LE(first - chain + 16 * 4096, ext->dma_chain.length);
  EXPECT_EQ(ext->capture_ring->size, ULONG(CAPTURE_RING_SIZE));
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

// Moves bit k to bit 7 - k: 0xD2 becomes 0x4B. Applying it twice gives the original byte back.
std::uint8_t reversed(std::uint8_t b) {
  std::uint8_t r = 0;
  for (int k = 0; k < 8; k++) r |= ((b >> k) & 1) << (7 - k);
  return r;
}

TEST(BringUp, SerialNumberComesFromTheConfigurationFlash) {
  struct Case {
    board::Mezzanine mezzanine;
    USHORT serial;
    USHORT secondary;
  };
  // The secondary serial is ten times the serial on boards with a mezzanine and 0 without one.
  // 6553 is the largest serial whose tenfold, 65530, still fits in 16 bits; 0x2000 gives 0x14000,
  // which is cut to 0x4000.
  const Case cases[] = {{board::Mezzanine::None, 1234, 0},
                        {board::Mezzanine::K742, 0x2000, 0x4000},  // 10 x 0x2000 kept to 16 bits
                        {board::Mezzanine::K806, 6553, 65530}};
  for (const Case& c : cases) {
    DriverMachine dm(machine_spec({board_spec(c.mezzanine)}));
    // The driver takes the first bit the device shifts out as the least significant.
    std::vector<std::uint8_t> stored = {reversed(std::uint8_t(c.serial)),
                                        reversed(std::uint8_t(c.serial >> 8))};
    // The low byte comes first in the flash. Serial 1234 is 0x04D2, so the stored bytes are 0x4B
    // and then 0x20.
    dm.harness().write_epcs(board::kInfoBlockAddress, stored);
    ASSERT_TRUE(dm.m().start_boards().ok());
    EXPECT_EQ(dm.ext()->serial_number, c.serial);
    EXPECT_EQ(dm.ext()->secondary_serial_number, c.secondary);
    EXPECT_EQ(dm.harness().local_register(), 0u);  // device deselected at the end
    EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
  }
}

TEST(BringUp, UnknownBoardKindStartsWithoutNames) {
  machine::BoardSpec spec = board_spec(board::Mezzanine::None);
  // A running board is not reset by the start, so the mailbox value planted below is still there
  // when the driver reads it.
  spec.board.boots_at_power_on = true;
  DriverMachine dm(machine_spec({spec}));
  dm.m().run_for(300 * kMillisecond);
  board::Harness& h = dm.harness();
  // The board kind is the upper half of this mailbox. The lower half is kept because
  // feature_word_b is derived from it.
  h.set_bridge_register(MBOX1, 0x12340000 | (h.bridge_register(MBOX1) & 0xFFFF));
  ASSERT_TRUE(dm.m().start_boards().ok());
  PDEVICE_EXTENSION ext = dm.ext();
  EXPECT_EQ(ext->board_kind, 0x1234);
  EXPECT_EQ(ext->model_number, 0u);
  EXPECT_EQ(ext->unit_count, 0u);
  EXPECT_TRUE(link_names(dm.kernel()).empty());
  // Only what depends on the kind stays empty; the feature word and the voltage are filled in as
  // on a known board.
  EXPECT_EQ(ext->feature_word_a, 174u);
  EXPECT_EQ(ext->max_voltage, 50);
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

// One injected failure. A status of 0 means that any failing status will do; otherwise the exact
// code is compared. The two common-buffer cases rely on the driver allocating the ring before the
// chain.
struct FailureCase {
  const char* name;
  sim::kernel::FaultSite site;
  std::uint64_t nth;  // 0: always
  std::uint32_t status;
};

TEST(BringUp, AllocationAndRegistrationFailuresFailTheStartAndLeakNothing) {
  const FailureCase cases[] = {
      {"adapter", sim::kernel::FaultSite::IoGetDmaAdapter, 0, 0xC000009A},
      {"dma ring", sim::kernel::FaultSite::AllocateCommonBuffer, 1, 0xC000009A},
      {"dma chain", sim::kernel::FaultSite::AllocateCommonBuffer, 2, 0xC000009A},
      {"interface", sim::kernel::FaultSite::IoRegisterDeviceInterface, 0, 0},
  };
  for (const FailureCase& c : cases) {
    DriverMachine dm(machine_spec({board_spec(board::Mezzanine::K742)}));
    if (c.nth == 0) {
      dm.kernel().faults().fail_always(c.site);
    } else {
      dm.kernel().faults().fail_nth(c.site, c.nth);
    }
    machine::Result r = dm.m().start_boards();
    // Checks finished() and not ok(), because the start has to fail here but must still come to an
    // end.
    EXPECT_TRUE(r.finished()) << c.name << ": " << r.report;
    // NTSTATUS is signed and failures have the top bit set, so 0xC000009A reads as a negative
    // number.
    EXPECT_LT(r.status, 0) << c.name;
    if (c.status != 0) {
      EXPECT_EQ(std::uint32_t(r.status), c.status) << c.name;
    }
    dm.kernel().faults().clear_all();
    EXPECT_TRUE(link_names(dm.kernel()).empty()) << c.name;
    // A successful start leaves one registration; a failed one must leave none.
    EXPECT_EQ(dm.m().system_state_registrations(), 0) << c.name;
    EXPECT_EQ(dm.finish(), "") << c.name << " " << dm.m().seed_note();
  }
}

}  // namespace
}  // namespace k718test

namespace k718test {
namespace {

TEST(Numbering, WithoutTheStoreFromDriverEntryBoardsStillGetNumbers) {
  machine::MachineSpec spec =
      machine_spec({board_spec(board::Mezzanine::None), board_spec(board::Mezzanine::None)});
  // Builds the machine by hand because the fault has to be armed before install() runs
  // DriverEntry.
  machine::Machine m(std::move(spec));
  // DriverEntry's first allocation is the record of the store of free numbers.
  m.kernel().faults().fail_nth(sim::kernel::FaultSite::ExAllocatePoolWithTag, 1);
  ASSERT_TRUE(m.install(driver_image(), K718_DRIVER_INF).ok());
  m.kernel().faults().clear_all();
  EXPECT_EQ(free_numbers, nullptr);
  ASSERT_TRUE(m.start_board(0).ok());
  ASSERT_TRUE(m.start_board(1).ok());
  // Reads the extension through the top device object, so call it only while that board is
  // started.
  auto ext = [&](int i) { return static_cast<PDEVICE_EXTENSION>(m.top(i)->DeviceExtension); };
  EXPECT_EQ(ext(0)->primary_number, 0);
  EXPECT_EQ(ext(1)->primary_number, 1);
  // Number 0 comes back while board 1 still holds 1, so the new store must keep it.
  ASSERT_TRUE(m.remove_board(0).ok());  // the store is made when a number comes back
  ASSERT_NE(free_numbers, nullptr);
  EXPECT_EQ(free_numbers->in - free_numbers->out, 1u);
  machine::Result r = m.shutdown();
  EXPECT_TRUE(r.finished()) << r.report;
  EXPECT_EQ(m.problems(), "") << m.seed_note();
}

// Two K742 boards and a plain one need five numbers in all. Heavy preemption interleaves the three
// starts.
TEST(Numbering, BoardsStartingAtTheSameTimeGetDistinctNumbers) {
  machine::MachineSpec spec =
      machine_spec({board_spec(board::Mezzanine::K742), board_spec(board::Mezzanine::K742),
                    board_spec(board::Mezzanine::None)});
  spec.engine.preemption = 0.5;
  DriverMachine dm(std::move(spec));
  std::vector<sim::Thread*> starters;
  for (int i = 0; i < 3; i++) {
    // The index is captured by value, since the loop variable changes and is gone before the
    // thread has finished using it.
    starters.push_back(dm.m().spawn_system("start " + std::to_string(i),
                                           [&dm, i] { EXPECT_TRUE(dm.m().start_board(i).ok()); }));
  }
  machine::Result r = dm.m().run_until(
      [&] {
        for (sim::Thread* t : starters) {
          if (!t->finished()) return false;
        }
        return true;
      },
      600 * kSecond);
  ASSERT_TRUE(r.finished()) << r.report;
  std::vector<int> numbers;
  for (int i = 0; i < 3; i++) {
    PDEVICE_EXTENSION ext = dm.ext(i);
    ASSERT_NE(ext, nullptr);
    // The flags tell which numbers a board holds. Without this check the plain board's unused
    // secondary number would be counted as well.
    if (ext->names_held & NAME_PRIMARY_NUMBER) numbers.push_back(ext->primary_number);
    if (ext->names_held & NAME_SECONDARY_NUMBER) numbers.push_back(ext->secondary_number);
  }
  // Which board gets which number depends on the schedule, so only the sorted set is fixed. A
  // number given out twice would show as a repeat, such as 0, 1, 1, 2, 3.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

}  // namespace
}  // namespace k718test

namespace k718test {
namespace {

// An application that opens the board the moment its names appear finds it complete: records
// filled, the configuration channel's unit marked open, the settings of bring-up in place. The
// names are published last; an open that came between them and the records bound stale ones.
class NamesLast : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(NamesLast, AnOpenRacingTheStartFindsTheBoardComplete) {
  machine::BoardSpec board = board_spec(board::Mezzanine::K742);
  board.board.boots_at_power_on = true;  // no reset: the names come soon after the start
  machine::MachineSpec spec = machine_spec({board});
  spec.engine.seed = GetParam();
  spec.engine.preemption = 0.3;
  DriverMachine dm(std::move(spec));
  ASSERT_TRUE(dm.installed().ok()) << dm.installed().report;
  sim::Thread* starter =
      dm.m().spawn_system("start", [&dm] { EXPECT_TRUE(dm.m().start_board(0).ok()); });
  machine::Process& app = dm.m().create_process("early");
  std::uint16_t voltage = 0;
  // Each value starts as the opposite of what is expected, so a check whose call never ran fails
  // instead of passing by default.
  sim::kernel::Status second_unit = -1, third_config = 0, line_state = -1;
  std::uint16_t state = 0;
  bool opened = false;
  sim::Thread* opener = dm.m().spawn(app, "open", [&] {
    sim::kernel::Kernel& k = *sim::kernel::Kernel::current();
    Opened cfg;
    // Marks the handle as failed so that the loop runs at least once.
    cfg.status = -1;
    // Spin while the names are missing: the open that first succeeds is the one that races.
    for (int tries = 0; tries < 100000 && !cfg.ok(); tries++) {
      // Must be read before the open. Read afterwards, it could turn true just after a failed try,
      // and the loop would give up without an attempt made when the names surely existed.
      bool start_done = starter->finished();
      cfg = open_board(0, u"TALVEKA_CFG");
      if (start_done) break;
    }
    if (!cfg.ok()) return;
    opened = true;
    std::uint32_t n = 0;
    k.user_device_io_control(cfg.handle, IOCTL_TALVEKA_GET_MAX_VOLTAGE, nullptr, 0, &voltage,
                             sizeof(voltage), &n);
    // The first configuration handle stays open, so this open has to get unit 1 and the next one
    // finds both channels taken. Closing cfg earlier would spoil both results.
    Opened unit1 = open_board(0, u"TALVEKA_CFG");
    second_unit = unit1.status;
    Opened unit_extra = open_board(0, u"TALVEKA_CFG");
    third_config = unit_extra.status;
    Opened line = open_board(0, line_in(7));
    if (line.ok()) {
      std::uint8_t reply[10] = {};
      line_state = k.user_device_io_control(line.handle, IOCTL_TALVEKA_IO_GET_STATE, nullptr, 0,
                                            reply, sizeof(reply), &n);
      // The state is the reply's first two bytes, low byte first: 0x34, 0x12 would read as 0x1234.
      state = std::uint16_t(reply[0] | reply[1] << 8);
    }
    close_board(line);
    close_board(unit_extra);
    close_board(unit1);
    close_board(cfg);
  });
  // Waits for both threads, because the opener writes its results into locals of this function,
  // which are checked only after it has ended.
  machine::Result r =
      dm.m().run_until([&] { return starter->finished() && opener->finished(); }, 600 * kSecond);
  ASSERT_TRUE(r.finished()) << r.report;
  ASSERT_TRUE(opened) << dm.m().seed_note();
  EXPECT_EQ(voltage, 50) << dm.m().seed_note();
  EXPECT_EQ(second_unit, STATUS_SUCCESS) << "unit 1's channel" << dm.m().seed_note();
  EXPECT_LT(third_config, 0) << "two units, two channels" << dm.m().seed_note();
  EXPECT_EQ(line_state, STATUS_SUCCESS) << dm.m().seed_note();
  EXPECT_EQ(state, LINE_STOPPED) << dm.m().seed_note();
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

// The upper bound is exclusive: seeds 1 to 8, each giving another interleaving of start and open.
INSTANTIATE_TEST_SUITE_P(Seeds, NamesLast, ::testing::Range<std::uint64_t>(1, 9));

}  // namespace
}  // namespace k718test
