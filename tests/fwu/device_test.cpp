// Board discovery and device access of the updater: open_dev over machines with several boards,
// gaps in the device numbers and boards held by others; dev_io_control's result and its debug
// line.
#include "fwu_fixture.h"

namespace fwutest {
namespace {

using board::Mezzanine;

// The serial number in the info record of entry i's carrier, read through the EPCS layer: it
// tells which board an entry holds.
std::uint16_t serial_of_entry(ULONG i) {
  selected_board = i;
  USHORT serial = 0;
  epcs_read(FW_INFO_ADDRESS, &serial, sizeof(serial));
  return serial;
}

class OpenDev : public UpdaterTest {};

TEST_F(OpenDev, NoBoard) {
  boot({});
  EXPECT_FALSE(open_boards());
  EXPECT_EQ(board_table.count, 0u);
  EXPECT_EQ(take_debug(), Lines{"open_dev: no devices, exit.\n"});
}

TEST_F(OpenDev, BoardsInDeviceOrderWithTheirMezzanines) {
  struct Case {
    std::vector<board::BoardDescription> boards;
    // per entry: serial, kind, installed
    std::vector<std::tuple<std::uint16_t, USHORT, ULONG>> entries;
  } cases[] = {
      {{carrier(Mezzanine::None, 2000)}, {{2000, 0x0718, 0}}},
      {{carrier(Mezzanine::K806, 2000)}, {{2000, 0x2718, 1}}},
      // A K742 board has two device names on one device; the raw handle of the first keeps the
      // second from opening, so the board is listed once.
      {{carrier(Mezzanine::K742, 2000), carrier(Mezzanine::None, 2001)},
       {{2000, 0x4718, 1}, {2001, 0x0718, 0}}},
      {{carrier(Mezzanine::K806, 2000), carrier(Mezzanine::K742, 2001)},
       {{2000, 0x2718, 1}, {2001, 0x4718, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.boards.size() << " boards, first serial " << c.boards[0].factory_serial
                 << " kind " << int(c.boards[0].mezzanine));
    reset_updater_state();
    boot(c.boards);
    ASSERT_TRUE(open_boards());
    ASSERT_EQ(board_table.count, c.entries.size());
    for (ULONG i = 0; i < board_table.count; i++) {
      auto [serial, kind, installed] = c.entries[i];
      const BOARD_ENTRY& e = board_table.entries[i];
      EXPECT_NE(e.handle, INVALID_HANDLE_VALUE);
      EXPECT_EQ(e.mezzanine_kind, kind) << "entry " << i;
      EXPECT_EQ(e.mezzanine_installed, installed) << "entry " << i;
      EXPECT_EQ(e.board_item, nullptr);
      EXPECT_EQ(e.mezzanine_item, nullptr);
      std::uint16_t got = 0;
      run([&] { got = serial_of_entry(i); });
      EXPECT_EQ(got, serial) << "entry " << i;
    }
    EXPECT_EQ(take_debug(), Lines{});
    TearDown();
    m_.reset();
  }
}

// Device 1 given back: entries 0 and 1 hold devices 0 and 2, and the tree names them after the
// entries.
TEST_F(OpenDev, GapInTheDeviceNumbers) {
  boot({carrier(Mezzanine::None, 3000), carrier(Mezzanine::None, 3001),
        carrier(Mezzanine::K806, 3002)});
  ASSERT_TRUE(m().remove_board(1).ok());
  ASSERT_TRUE(open_boards());
  ASSERT_EQ(board_table.count, 2u);
  std::uint16_t serials[2] = {};
  run([&] {
    serials[0] = serial_of_entry(0);
    serials[1] = serial_of_entry(1);
  });
  EXPECT_EQ(serials[0], 3000);
  EXPECT_EQ(serials[1], 3002);
  EXPECT_EQ(board_table.entries[1].mezzanine_kind, 0x2718);
}

// Eleven device names: only "\\.\718_0" to "\\.\718_9" are tried.
TEST_F(OpenDev, AtMostTenBoards) {
  std::vector<board::BoardDescription> boards;
  for (int i = 0; i < 11; i++) boards.push_back(carrier(Mezzanine::None, 4000 + i));
  boot(boards);
  ASSERT_TRUE(open_boards());
  ASSERT_EQ(board_table.count, 10u);
  std::uint16_t last = 0;
  run([&] { last = serial_of_entry(9); });
  EXPECT_EQ(last, 4009);
}

// A board that another program holds open is skipped silently, and the next one still fills the
// free slot.
TEST_F(OpenDev, BoardHeldByAnotherProgram) {
  boot({carrier(Mezzanine::None, 5000), carrier(Mezzanine::None, 5001)});
  machine::Process& other = m().create_process("other", true);
  HANDLE held = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(m().run_in_process(other,
                                 [&] {
                                   held = CreateFileA("\\\\.\\718_0", GENERIC_READ | GENERIC_WRITE,
                                                      0, nullptr, OPEN_EXISTING, 0, nullptr);
                                 })
                  .finished());
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  ASSERT_TRUE(open_boards());
  ASSERT_EQ(board_table.count, 1u);
  std::uint16_t serial = 0;
  run([&] { serial = serial_of_entry(0); });
  EXPECT_EQ(serial, 5001);
  EXPECT_EQ(take_debug(), Lines{});

  ASSERT_TRUE(m().run_in_process(other, [&] { CloseHandle(held); }).finished());
}

// Every board held elsewhere: as if there were none.
TEST_F(OpenDev, OnlyBoardHeldByAnotherProgram) {
  boot({carrier()});
  machine::Process& other = m().create_process("other", true);
  HANDLE held = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(m().run_in_process(other,
                                 [&] {
                                   held = CreateFileA("\\\\.\\718_0", GENERIC_READ | GENERIC_WRITE,
                                                      0, nullptr, OPEN_EXISTING, 0, nullptr);
                                 })
                  .finished());
  EXPECT_FALSE(open_boards());
  EXPECT_EQ(take_debug(), Lines{"open_dev: no devices, exit.\n"});
  ASSERT_TRUE(m().run_in_process(other, [&] { CloseHandle(held); }).finished());
}

// The kind word of a mezzanine the updater does not know, or 0, is kept as it is: the presence
// answer alone decides whether the mezzanine is listed.
TEST_F(OpenDev, KindTakenFromTheBridgeAsItReads) {
  boot({carrier(Mezzanine::K742), carrier(Mezzanine::None, 1001)});
  hw(0).set_bridge_register(0x7C, 0x0000FFC0);
  hw(1).set_bridge_register(0x7C, 0x1234FFE0);
  ASSERT_TRUE(open_boards());
  ASSERT_EQ(board_table.count, 2u);
  EXPECT_EQ(board_table.entries[0].mezzanine_kind, 0);
  EXPECT_EQ(board_table.entries[0].mezzanine_installed, 1u);
  EXPECT_EQ(board_table.entries[1].mezzanine_kind, 0x1234);
  EXPECT_EQ(board_table.entries[1].mezzanine_installed, 0u);
}

// A board that refuses every request (out of D0 while the system sleeps): the kind stays 0, no
// mezzanine is listed, and the board keeps its entry.
TEST_F(OpenDev, KindAndPresenceRequestsRefused) {
  boot({carrier(Mezzanine::K806)});
  ASSERT_TRUE(m().sleep().ok());
  ASSERT_TRUE(open_boards());
  ASSERT_EQ(board_table.count, 1u);
  EXPECT_EQ(board_table.entries[0].mezzanine_kind, 0);
  EXPECT_EQ(board_table.entries[0].mezzanine_installed, 0u);
  EXPECT_EQ(take_debug(), (Lines{"dev_io_control failed\n", "dev_io_control failed\n"}));
  ASSERT_TRUE(m().wake().ok());
}

class DevIoControl : public UpdaterTest {};

TEST_F(DevIoControl, ResultAndDebugLine) {
  boot({carrier(Mezzanine::K742)});
  ASSERT_TRUE(open_boards());
  HANDLE h = board_table.entries[0].handle;
  struct Case {
    const char* what;
    DWORD code;
    std::vector<std::uint8_t> in;
    DWORD out_length;
    BOOL expected;
  } cases[] = {
      {"presence", IOCTL_MZRW_IS_MEZZANINE_INSTALLED, {}, 4, TRUE},
      {"kind word",
       IOCTL_MZRW_READ_MEMORY,
       {0, 0, 0, 0, 4, 0, 0, 0, 0x7C, 0, 0, 0, 0, 0, 0, 0},
       4,
       TRUE},
      {"presence, output too short", IOCTL_MZRW_IS_MEZZANINE_INSTALLED, {}, 2, FALSE},
      {"read outside the bridge window",
       IOCTL_MZRW_READ_MEMORY,
       {0, 0, 0, 0, 4, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0},
       4,
       FALSE},
      {"unknown code", 0x22FFFC, {}, 0, FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BOOL result = -1;
    std::vector<std::uint8_t> in = c.in;
    std::vector<std::uint8_t> out(c.out_length + 1, 0xA5);
    run([&] {
      result = dev_io_control(h, c.code, in.empty() ? nullptr : in.data(), DWORD(in.size()),
                              c.out_length ? out.data() : nullptr, c.out_length);
    });
    EXPECT_EQ(result, c.expected);
    Lines expected_lines;
    if (!c.expected) expected_lines.push_back("dev_io_control failed\n");
    EXPECT_EQ(take_debug(), expected_lines);
  }
  // A handle the process never opened fails the same way.
  BOOL result = -1;
  run([&] {
    ULONG installed = 0;
    result = dev_io_control(reinterpret_cast<HANDLE>(0x7770), IOCTL_MZRW_IS_MEZZANINE_INSTALLED,
                            nullptr, 0, &installed, sizeof(installed));
  });
  EXPECT_EQ(result, FALSE);
  EXPECT_EQ(take_debug(), Lines{"dev_io_control failed\n"});
}

}  // namespace
}  // namespace fwutest
