// Start-up: board discovery as the tree shows it, service mode from the command line and the
// service code, and the failures before and at the main window.
#include "shell_fixture.h"

using namespace shelltest;
using board::Mezzanine;

namespace {

class Startup : public ShellTest {};

// With no board the program says so in a box of its own and ends, whatever the command line.
TEST_F(Startup, NoBoardShowsTheBoxAndEnds) {
  for (const char* command_line : {"", "857"}) {
    SCOPED_TRACE(std::string("command line \"") + command_line + "\"");
    boot({});
    start(command_line);
    EXPECT_FALSE(main_window());
    expect_box({"QEB K718 not found.", "Error", kIconError, Box::Owner::None});
    EXPECT_TRUE(ended());
    EXPECT_EQ(exit_code(), 0u);
    EXPECT_EQ(take_debug(), Lines{"open_dev: no devices, exit.\n"});
    TearDown();
  }
}

// The serial number of the board behind each tree item tells which device an entry holds.
std::vector<std::string> serials_of_boards(ShellTest& t) {
  std::vector<std::string> serials;
  for (const std::string& item : t.tree()) {
    if (item.rfind("k718_", 0) != 0) continue;
    t.select(item);
    serials.push_back(t.text(kSerial));
  }
  return serials;
}

struct Discovery {
  const char* name;
  std::vector<board::BoardDescription> boards;
  std::function<void(ShellTest&)> before;  // what happens on the machine before the start
  std::vector<std::string> tree;
  std::vector<std::string> serials;
};

std::vector<board::BoardDescription> carriers(int n) {
  std::vector<board::BoardDescription> boards;
  for (int i = 0; i < n; i++)
    boards.push_back(carrier(Mezzanine::None, static_cast<std::uint16_t>(1000 + i)));
  return boards;
}

// Another program's raw handle on the board's first name.
void hold_device(ShellTest& t, const char* name) {
  machine::Process& other = t.m().create_process("recorder", true);
  machine::Result r = t.m().run_in_process(other, [name] {
    HANDLE h =
        CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);  // left open: the harness process never ends
  });
  ASSERT_TRUE(r.finished()) << r.report;
}

TEST_F(Startup, TheTreeListsTheBoardsThatOpenByTheirPlaceInTheTable) {
  std::vector<std::string> ten;
  std::vector<std::string> ten_serials;
  for (int i = 0; i < 10; i++) {
    ten.push_back("k718_" + std::to_string(i));
    ten_serials.push_back(std::to_string(1000 + i));
  }
  const Discovery cases[] = {
      {"one carrier", carriers(1), {}, {"k718_0"}, {"1000"}},
      {"two carriers", carriers(2), {}, {"k718_0", "k718_1"}, {"1000", "1001"}},
      // A K742 board has two names; the second does not open while the first is held.
      {"a K742 and a K806",
       {carrier(Mezzanine::K742, 3000), carrier(Mezzanine::K806, 4000)},
       {},
       {"k718_0", "  k742", "k718_1", "  k806"},
       {"3000", "4000"}},
      {"eleven names: only ten are tried", carriers(11), {}, ten, ten_serials},
      {"a gap left by a removed board",
       carriers(3),
       [](ShellTest& t) { ASSERT_TRUE(t.m().remove_board(1).ok()); },
       {"k718_0", "k718_1"},
       {"1000", "1002"}},
      {"the first board held by another program",
       carriers(2),
       [](ShellTest& t) { hold_device(t, "\\\\.\\718_0"); },
       {"k718_0"},
       {"1001"}},
  };
  for (const Discovery& c : cases) {
    SCOPED_TRACE(c.name);
    boot(c.boards);
    if (c.before) c.before(*this);
    start();
    EXPECT_EQ(tree(), c.tree);
    EXPECT_EQ(serials_of_boards(*this), c.serials);
    EXPECT_EQ(take_debug(), Lines{});
    TearDown();
  }
}

// The label follows the kind word; a module the updater does not know, or a kind read that
// failed, is "unknown" and handled as a K742.
TEST_F(Startup, MezzanineLabelsFollowTheKindWord) {
  struct Case {
    const char* name;
    std::function<void(ShellTest&)> before;
    const char* label;
    Lines debug;
  } cases[] = {
      {"a kind the updater does not know",
       [](ShellTest& t) {
         t.hw(0).set_bridge_register(0x7C,
                                     (0x1234u << 16) | (t.hw(0).bridge_register(0x7C) & 0xFFFF));
       },
       "unknown",
       {}},
      {"kind 0 while the driver reports the mezzanine",
       [](ShellTest& t) {
         t.hw(0).set_bridge_register(0x7C, t.hw(0).bridge_register(0x7C) & 0xFFFF);
       },
       "unknown",
       {}},
      {"the kind read fails",
       [](ShellTest& t) {
         t.m().desktop().faults().fail_nth(sim::win32::Fault::DeviceIoControl, 1,
                                           ERROR_NO_SYSTEM_RESOURCES);
       },
       "unknown",
       {"dev_io_control failed\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boot({carrier(Mezzanine::K806)});
    c.before(*this);
    start();
    EXPECT_EQ(tree(), (std::vector<std::string>{"k718_0", std::string("  ") + c.label}));
    EXPECT_EQ(take_debug(), c.debug);
    select(c.label);
    EXPECT_EQ(text(kDspGroup), "K742 DSP");
    EXPECT_EQ(text(kAlteraGroup), "K718 ALTERA");
    TearDown();
  }
}

// Service mode is on only when the command line equals the service code, byte for byte.
TEST_F(Startup, ServiceModeOnlyForTheExactCode) {
  struct Case {
    const char* command_line;
    const char* code;  // K718_FWU_SERVICE_CODE; null: not set
    bool service;
  } cases[] = {
      {"857", nullptr, true}, {"857 ", nullptr, false}, {"0857", nullptr, false},
      {"", nullptr, false},   {"85", nullptr, false},   {"8570", nullptr, false},
      {"1234", "1234", true}, {"857", "1234", false},   {"", "", false},
      {"857", "", true},      {"Abc", "abc", false},    {"abc", "abc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("command line \"") + c.command_line + "\", code " +
                 (c.code ? std::string("\"") + c.code + "\"" : std::string("unset")));
    boot({carrier()});
    sim::win32::Environment environment;
    if (c.code) environment.push_back({"K718_FWU_SERVICE_CODE", c.code});
    start(c.command_line, environment);
    EXPECT_EQ(enabled(kSerial), c.service);
    EXPECT_EQ(enabled(kSerialWrite), c.service);
    EXPECT_EQ(main().child(kSerial)->limit, c.service ? 5u : 32767u);
    TearDown();
  }
}

TEST_F(Startup, FailuresBeforeTheMainWindowEndTheProgramWithZero) {
  struct Case {
    const char* name;
    std::function<void(ShellTest&)> before;
    Box box;
  } cases[] = {
      {"the common controls cannot be initialised",
       [](ShellTest& t) {
         t.m().desktop().faults().fail_always(sim::win32::Fault::InitCommonControlsEx, 0);
       },
       {"InitCommonControlsEx failed.", "Error", kIconError, Box::Owner::None}},
      {"the main window cannot be created",
       [](ShellTest& t) {
         t.m().desktop().windows().faults().failing_dialogs.push_back(
             sim::win32::ResourceId{true, 123, {}});
       },
       {"Unable to create dialog!", "DialogBox failure", kIconError, Box::Owner::None}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boot({carrier()});
    c.before(*this);
    start();
    EXPECT_FALSE(main_window());
    expect_box(c.box);
    EXPECT_TRUE(ended());
    EXPECT_EQ(exit_code(), 0u);
    TearDown();
  }
}

}  // namespace
