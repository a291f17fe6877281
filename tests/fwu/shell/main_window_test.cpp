// The main window: its start, what a selection shows and the failures on the way, the enabling
// of its buttons, its keys and close commands, and the serial-number field of service mode.
#include "shell_fixture.h"

#include <algorithm>

using namespace shelltest;
using board::Mezzanine;

namespace {

// The record as the flash holds it. The EPCS holds each data byte bit-reversed (the updater
// clocks data least significant bit first), the K806's flash holds it as it is.
std::vector<std::uint8_t> record_bytes(std::uint16_t serial, const std::string& name,
                                       const std::string& date, std::uint8_t fill = 0) {
  // The layout the cases rely on: bytes 0 and 1 hold the serial number, low byte first, bytes 2 to
  // 33 the name, bytes 34 to 65 the date. So 4321, which is 0x10E1, is stored as E1 10. Name and
  // date may have at most 32 characters each: a longer name runs into the date, a longer date past
  // the end of the vector.
  std::vector<std::uint8_t> r(66, fill);
  r[0] = static_cast<std::uint8_t>(serial);
  r[1] = static_cast<std::uint8_t>(serial >> 8);
  std::copy(name.begin(), name.end(), r.begin() + 2);
  // A text of exactly 32 characters fills its field and gets no terminator, which is how the
  // unterminated case is built. After a shorter text, the bytes behind the zero keep the fill
  // value.
  if (name.size() < 32) r[2 + name.size()] = 0;
  std::copy(date.begin(), date.end(), r.begin() + 34);
  if (date.size() < 32) r[34 + date.size()] = 0;
  return r;
}

// Mirrors the bits of each byte and leaves the order of the bytes alone: 0xE1 (1110 0001) becomes
// 0x87 (1000 0111). Mirroring twice gives the first value back, and 0x00 and 0xFF map to
// themselves. The vector is taken by value, so the caller's record stays as it was.
std::vector<std::uint8_t> device_order(std::vector<std::uint8_t> bytes) {
  for (std::uint8_t& b : bytes) {
    std::uint8_t r = 0;
    for (int i = 0; i < 8; i++)
      if (b & (1u << i)) r |= static_cast<std::uint8_t>(0x80u >> i);
    b = r;
  }
  return bytes;
}

// Callers pass the record in its plain form, and the reversal happens here. The board must exist,
// so call this after boot, and before the selection that is to read the record.
void put_carrier_record(ShellTest& t, int board, const std::vector<std::uint8_t>& record) {
  t.hw(board).write_epcs(0x7FF00, device_order(record));
}

// Same offset as in the EPCS, but the bytes go in unreversed.
void put_k806_record(ShellTest& t, int board, const std::vector<std::uint8_t>& record) {
  t.hw(board).write_k806_flash(0x7FF00, record);
}

class MainWindow : public ShellTest {};

TEST_F(MainWindow, StartsCentredWithNoSelectionAndItsButtonsOff) {
  // Both modes run in one test body, so each pass ends with its own TearDown before the next boot.
  // GoogleTest calls TearDown once more after the body, so it has to stand being called twice in a
  // row. A failed ASSERT leaves the body at once and skips the remaining passes.
  for (bool service : {false, true}) {
    SCOPED_TRACE(service ? "service mode" : "normal mode");
    boot({carrier(Mezzanine::K742)});
    // The work area must be set before the start, as the window takes its position then. Its top
    // is 40 and not 0, so centring on the full height of 700 would give a different position from
    // centring on the 660 rows that are available.
    m().desktop().windows().set_work_area({0, 40, 1000, 700});
    start(service ? "857" : "");
    const WindowView w = main();
    EXPECT_EQ(w.pixels.left, 0 + (1000 - w.pixels.width()) / 2);
    EXPECT_EQ(w.pixels.top, 40 + (660 - w.pixels.height()) / 2);
    ASSERT_NE(w.big_icon, 0u);
    const sim::win32::IconImage* icon = m().desktop().windows().icon(w.big_icon);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->width, 32);
    EXPECT_EQ(text(kDspGroup), "DSP");
    EXPECT_EQ(text(kAlteraGroup), "ALTERA");
    // One character per button, 1 for enabled. Service mode differs from normal mode in the last
    // two, which are on even without a selection.
    EXPECT_EQ(buttons(), service ? "0000011" : "0000000");
    EXPECT_EQ(w.child(kTree)->selected_item, 0u) << "no selection at the start";
    EXPECT_TRUE(w.child(kStatus)->focused);
    for (int id : {kDspVersion, kSerial, kFpgaVersion, kDate, kFileName, kStatus})
      EXPECT_EQ(text(id), "") << id;
    EXPECT_EQ(take_debug(), Lines{});
    TearDown();
  }
}

// One item of the tree and where its data comes from. The DSP version is read from the low 16 bits
// of its register, the FPGA version from fpga_shift upwards in the other one. The K742 has its own
// DSP register but shares the carrier's ALTERA caption, FPGA register and record, while the K806
// differs from the carrier in all of them.
struct Selection {
  const char* name;
  std::vector<board::BoardDescription> boards;
  std::string item;
  const char* dsp_caption;
  const char* altera_caption;
  std::uint32_t dsp_register;
  std::uint32_t fpga_register;
  int fpga_shift;
  bool k806_record;  // the record comes from the K806's flash
};

TEST_F(MainWindow, ASelectionShowsTheItemsRecordAndVersions) {
  const Selection cases[] = {
      {"a carrier alone", {carrier()}, "k718_0", "K718 DSP", "K718 ALTERA", 0x58, 0x78, 16, false},
      {"the carrier of a K742",
       {carrier(Mezzanine::K742)},
       "k718_0",
       "K718 DSP",
       "K718 ALTERA",
       0x58,
       0x78,
       16,
       false},
      {"a K742",
       {carrier(Mezzanine::K742)},
       "k742",
       "K742 DSP",
       "K718 ALTERA",
       0x54,
       0x78,
       16,
       false},
      {"the carrier of a K806",
       {carrier(Mezzanine::K806)},
       "k718_0",
       "K718 DSP",
       "K718 ALTERA",
       0x58,
       0x78,
       16,
       false},
      {"a K806",
       {carrier(Mezzanine::K806)},
       "k806",
       "K806 DSP",
       "K806 ALTERA",
       0x54,
       0x50,
       24,
       true},
  };
  for (const Selection& c : cases) {
    SCOPED_TRACE(c.name);
    boot(c.boards);
    // The carrier gets its record in the K806 case too. If that selection read the wrong source,
    // the fields would show 4321 and K718top.pof.
    put_carrier_record(*this, 0, record_bytes(4321, "K718top.pof", "05/03/2012"));
    if (c.k806_record) {
      put_k806_record(*this, 0, record_bytes(1111, "k806_fpga.pof", "17/11/2024"));
      // Differs from the 1111 in the flash record, so the text of the serial field tells which of
      // the two sources was used.
      hw(0).set_k806_serial(8061);
    }
    start();
    // The registers are set after the start and before the selection, so the values must be read
    // when the item is selected. In 0x0105 the high byte is the major part and the low byte the
    // minor part, giving 1.05.
    hw(0).set_bridge_register(c.dsp_register, 0x0105);
    // The FPGA version is shown in decimal, so 0x2A reads 42. It sits at bit 16 for the carrier
    // (0x002A0000) and at bit 24 for the K806 (0x2A000000).
    hw(0).set_bridge_register(c.fpga_register, 0x2Au << c.fpga_shift);
    select(c.item);
    EXPECT_EQ(text(kDspGroup), c.dsp_caption);
    EXPECT_EQ(text(kAlteraGroup), c.altera_caption);
    EXPECT_EQ(text(kDspVersion), "1.05");
    EXPECT_EQ(text(kFpgaVersion), "42");
    if (c.k806_record) {
      EXPECT_EQ(text(kSerial), "8061") << "the K806's own serial number wins";
      EXPECT_EQ(text(kDate), "17/11/2024");
      EXPECT_EQ(text(kFileName), "k806_fpga.pof");
    } else {
      EXPECT_EQ(text(kSerial), "4321");
      EXPECT_EQ(text(kDate), "05/03/2012");
      EXPECT_EQ(text(kFileName), "K718top.pof");
    }
    EXPECT_EQ(text(kStatus), "");
    EXPECT_EQ(buttons(), "1011000");
    expect_no_box();
    EXPECT_EQ(take_debug(), Lines{});
    TearDown();
  }
}

// Versions and records as the board has them: the version's minor part has two digits, an
// erased field reads "unknown", an empty one stays empty, and a field without a terminator ends
// at its 32nd byte.
TEST_F(MainWindow, FieldTextsFollowTheRecordsBytes) {
  // Fills the name field to its last byte, so the date's first D follows directly. A reader that
  // ran on to the next zero would append the date to the name.
  const std::string long_name(32, 'N');
  // The expected texts also show which conversions apply. An erased serial number is still a
  // number, 0xFFFF or 65535, while erased name and date read "unknown". The major part of the
  // version is decimal, so 0x0A00 gives 10.00. For the K806 the record's serial number has no
  // effect: 8060 comes from the board itself.
  struct Case {
    const char* name;
    bool k806;
    std::vector<std::uint8_t> record;
    std::uint32_t dsp_version;
    const char* serial;
    const char* date;
    const char* file_name;
    const char* dsp_text;
  } cases[] = {
      {"an erased carrier record", false, std::vector<std::uint8_t>(66, 0xFF), 0x0A00, "65535",
       "unknown", "unknown", "10.00"},
      {"a carrier record whose name starts with 0", false, record_bytes(7, "", "01/01/2020"),
       0x0001, "7", "01/01/2020", "", "0.01"},
      {"a K806 record of zero bytes", true, std::vector<std::uint8_t>(66, 0), 0x0203, "8060", "",
       "", "2.03"},
      {"an erased K806 record", true, std::vector<std::uint8_t>(66, 0xFF), 0x0203, "8060",
       "unknown", "unknown", "2.03"},
      {"fields without a terminator", false, record_bytes(1, long_name, std::string(32, 'D'), 'x'),
       0x0105, "1", "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD", "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN", "1.05"},
  };
  // The board carries a K806 in every case, so that both items exist and the flag alone decides
  // which memory gets the record and which item is selected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boot({carrier(Mezzanine::K806)});
    if (c.k806)
      put_k806_record(*this, 0, c.record);
    else
      put_carrier_record(*this, 0, c.record);
    start();
    hw(0).set_bridge_register(c.k806 ? 0x54 : 0x58, c.dsp_version);
    select(c.k806 ? "k806" : "k718_0");
    EXPECT_EQ(text(kSerial), c.serial);
    EXPECT_EQ(text(kDate), c.date);
    EXPECT_EQ(text(kFileName), c.file_name);
    EXPECT_EQ(text(kDspVersion), c.dsp_text);
    TearDown();
  }
}

// Each failure of a selection's requests is reported; the requests after a failed version read
// are not sent, and a record that could not be read is not shown. The fields keep what the
// previous selection (of the other item) put there where the selection stopped early.
TEST_F(MainWindow, FailuresOfASelectionAreReportedInTheirBoxes) {
  // A negative failing counts from the end because the two version reads come last, DSP before
  // FPGA, whatever number of requests the record takes. The expected fields mix both items: after
  // a failed DSP read the carrier's record (65535, unknown) is already in place, while 2.03 and 7
  // are left over from the K806.
  struct Case {
    const char* name;
    std::string item;
    int failing;  // which request of the selection fails: 1 the first, -1 the last ...
    Box box;
    const char* dsp_version;  // what the fields show afterwards
    const char* fpga_version;
    const char* serial;
    const char* date;
  } cases[] = {
      {"the DSP version read",
       "k718_0",
       -2,
       {"IOCTL_MZRW_READ_MEMORY failed.", "DialogBox failure"},
       "2.03",
       "7",
       "65535",
       "unknown"},
      {"the FPGA version read",
       "k718_0",
       -1,
       {"IOCTL_MZRW_READ_MEMORY failed.", "DialogBox failure"},
       "1.05",
       "7",
       "65535",
       "unknown"},
      {"the carrier's info record",
       "k718_0",
       1,
       {"IOCTL_MZRW_READ_MEMORY failed.", "DialogBox failure"},
       "2.03",
       "7",
       "8060",
       "01/02/2003"},
      {"the K806's flash block",
       "k806",
       1,
       {"IOCTL_806_READ_FLASH_BLOCK failed", "DialogBox failure"},
       "2.03",
       "7",
       "8060",
       "01/02/2003"},  // the record of the earlier read stays; the serial number is read afresh
      {"the K806's serial number",
       "k806",
       2,
       {"IOCTL_806_GET_SERIAL_NUMBER failed", "DialogBox failure"},
       "2.03",
       "7",
       "5555",
       "01/02/2003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boot({carrier(Mezzanine::K806)});
    // The two items get different records and, below, different versions (1.05 and 42 against 2.03
    // and 7), so each field shows which selection filled it last.
    put_carrier_record(*this, 0, std::vector<std::uint8_t>(66, 0xFF));
    put_k806_record(*this, 0, record_bytes(5555, "k806.pof", "01/02/2003"));
    start();
    hw(0).set_bridge_register(0x58, 0x0105);
    hw(0).set_bridge_register(0x54, 0x0203);
    hw(0).set_bridge_register(0x78, 0x2Au << 16);
    hw(0).set_bridge_register(0x50, 0x07u << 24);
    const std::string other = c.item == "k806" ? "k718_0" : "k806";
    sim::win32::FaultPlan& faults = m().desktop().faults();
    // How many requests a selection of the item sends, counted on a first pass.
    select(other);
    std::uint64_t before = faults.calls(sim::win32::Fault::DeviceIoControl);
    select(c.item);
    const std::uint64_t n = faults.calls(sim::win32::Fault::DeviceIoControl) - before;
    ASSERT_GT(n, 3u);
    // The counting pass left the item itself selected. Going back to the other one puts that
    // item's values into the fields again, which the expectations on leftover texts depend on.
    select(other);
    ASSERT_EQ(take_debug(), Lines{});

    // Turns the position into a count from the first request. With n = 5, -1 gives 5 and -2 gives
    // 4.
    const std::uint64_t nth = c.failing > 0 ? static_cast<std::uint64_t>(c.failing)
                                            : n + 1 - static_cast<std::uint64_t>(-c.failing);
    // The position counts from this call and not from boot, so no request may come between here
    // and the selection under test.
    faults.fail_nth(sim::win32::Fault::DeviceIoControl, nth, ERROR_NO_SYSTEM_RESOURCES);
    before = faults.calls(sim::win32::Fault::DeviceIoControl);
    select(c.item);
    expect_box(c.box);
    expect_no_box();
    const std::uint64_t sent = faults.calls(sim::win32::Fault::DeviceIoControl) - before;
    // The failed request counts as sent. A failed DSP read is the last but one, so just the FPGA
    // read is missing and n - 1 remain.
    if (c.failing == -2) {
      EXPECT_EQ(sent, n - 1) << "no FPGA read after a failed DSP read";
    } else if (c.item == "k718_0" && c.failing == 1) {
      // Without the two version reads n - 2 requests would remain, all for the record. Fewer than
      // that means the record read itself was cut short.
      EXPECT_LT(sent, n - 2) << "the EPCS layer stops at its first failure; no version read";
    } else {
      // The FPGA read is the last request, so nothing can follow it. The K806's two failures do
      // not stop the selection: the versions are still read, and after a failed serial-number
      // request the field shows the 5555 from the flash record.
      EXPECT_EQ(sent, n);
    }
    EXPECT_EQ(text(kDspVersion), c.dsp_version);
    EXPECT_EQ(text(kFpgaVersion), c.fpga_version);
    EXPECT_EQ(text(kSerial), c.serial);
    EXPECT_EQ(text(kDate), c.date);
    EXPECT_EQ(take_debug(), Lines{"dev_io_control failed\n"});
    EXPECT_EQ(buttons(), "1011000") << "the buttons a selection enables stay enabled";
    TearDown();
  }
}

// Enter and Esc do nothing; the close commands close the window and the program ends with 0,
// but a system command with the system's low bits (0xF063, a double-click on the icon) does not.
TEST_F(MainWindow, OnlySystemCloseClosesIt) {
  enum class Act { Enter, Escape, AltF4, CloseBox, MenuClose, IconDoubleClick };
  struct Case {
    const char* name;
    Act act;
    bool closes;
  } cases[] = {
      {"Enter", Act::Enter, false},
      {"Esc", Act::Escape, false},
      {"Alt+F4", Act::AltF4, true},
      {"the close box", Act::CloseBox, true},
      {"Close in the system menu", Act::MenuClose, true},
      {"a double-click on the icon", Act::IconDoubleClick, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boot({carrier()});
    start();
    select("k718_0");
    // Taken before the action, since a closed window can no longer be looked up.
    const std::uintptr_t w = main().handle;
    sim::win32::OperatorResult r;
    switch (c.act) {
      case Act::Enter:
        r = op().press(w, sim::win32::Key::Enter);
        break;
      case Act::Escape:
        r = op().press(w, sim::win32::Key::Escape);
        break;
      case Act::AltF4:
        r = op().press(w, sim::win32::Key::AltF4);
        break;
      case Act::CloseBox:
        r = op().close_box(w);
        break;
      case Act::MenuClose:
        r = op().system_menu_close(w);
        break;
      case Act::IconDoubleClick:
        r = op().double_click_icon(w);
        break;
    }
    // Makes sure the operator could carry out the action at all. Otherwise the cases that expect
    // no effect would pass without having tested anything.
    ASSERT_TRUE(r) << sim::win32::to_string(r.status);
    settle();
    EXPECT_EQ(ended(), c.closes);
    EXPECT_EQ(main_window().has_value(), !c.closes);
    if (c.closes) {
      EXPECT_EQ(exit_code(), 0u);
    }
    // A window that stays open must also keep its selection: the buttons remain enabled, and the
    // field still holds 1000, the number the carrier has when no record is put on it.
    if (!c.closes) {
      EXPECT_EQ(buttons(), "1011000");
      EXPECT_EQ(text(kSerial), "1000");
    }
    expect_no_box();
    TearDown();
  }
}

// Service mode: field 128 takes up to five digits; button 129 acts on what it holds.
TEST_F(MainWindow, SerialNumberFieldRules) {
  // For a carrier, a number that is empty, too large or already set is ignored without a box, and
  // a new one starts the worker. The K806 gets its number directly and confirms it with a box,
  // even when it equals the present one. 70000 must not be cut to 16 bits, which would make it
  // 4464, and leading zeros are dropped, so 00042 sets 42.
  struct Case {
    const char* name;
    Mezzanine mezzanine;
    const char* item;  // null: no selection (the carrier of entry 0)
    const char* typed;
    std::vector<Box> boxes;
    bool runs_worker;
    std::uint16_t k806_serial_after;
    Lines debug;
  } cases[] = {
      {"empty", Mezzanine::None, "k718_0", "", {}, false, 8060, {}},
      {"above 65535", Mezzanine::None, "k718_0", "70000", {}, false, 8060, {}},
      {"the carrier's own number", Mezzanine::None, "k718_0", "1000", {}, false, 8060, {}},
      {"a new carrier number",
       Mezzanine::None,
       "k718_0",
       "00042",
       {},
       true,
       8060,
       {"serial_num_thread: serial 42\n"}},
      {"0 is a number",
       Mezzanine::None,
       "k718_0",
       "0",
       {},
       true,
       8060,
       {"serial_num_thread: serial 0\n"}},
      {"before any selection: entry 0's carrier",
       Mezzanine::None,
       nullptr,
       "77",
       {},
       true,
       8060,
       {"serial_num_thread: serial 77\n"}},
      {"a K742 sets the carrier's",
       Mezzanine::K742,
       "k742",
       "65535",
       {},
       true,
       8060,
       {"serial_num_thread: serial 65535\n"}},
      {"the K806's own number",
       Mezzanine::K806,
       "k806",
       "8060",
       {{"serial number is set", "application failed successfully", kIconInformation}},
       false,
       8060,
       {}},
      {"a new K806 number",
       Mezzanine::K806,
       "k806",
       "123",
       {{"serial number is set", "application failed successfully", kIconInformation}},
       false,
       123,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boot({carrier(c.mezzanine)});
    start("857", {{"K718_FWU_STAND_IN", "e"}});
    if (c.item) select(c.item);
    type(kSerial, c.typed);
    click(kSerialWrite);
    for (const Box& b : c.boxes) expect_box(b);
    expect_no_box();
    // Taken once into a variable, as both branches below look at the same lines.
    Lines debug = take_debug();
    if (c.runs_worker) {
      // Has to be an ASSERT, because front() on an empty vector is undefined. Just the first line
      // is compared, which names the number handed to the worker; what the worker writes after it
      // does not matter here.
      ASSERT_FALSE(debug.empty());
      EXPECT_EQ(debug.front(), c.debug.front());
    } else {
      EXPECT_EQ(debug, c.debug);
    }
    // The expected number is checked on K806 boards alone; in the other cases the 8060 is a
    // filler.
    if (c.mezzanine == Mezzanine::K806) {
      EXPECT_EQ(hw(0).k806_serial(), c.k806_serial_after);
    }
    EXPECT_TRUE(main().reachable) << "the main window is back";
    TearDown();
  }
}

// The K806's serial-number requests fail in their own boxes, and nothing is set.
TEST_F(MainWindow, K806SerialNumberFailures) {
  struct Case {
    const char* name;
    std::uint64_t failing;  // of the two requests: the read, then the write
    Box box;
  } cases[] = {
      {"the read", 1, {"IOCTL_806_GET_SERIAL_NUMBER failed", "DialogBox failure"}},
      {"the write", 2, {"IOCTL_806_SET_SERIAL_NUMBER failed", "DialogBox failure"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boot({carrier(Mezzanine::K806)});
    start("857");
    select("k806");
    type(kSerial, "4242");
    // Armed after the selection, which sends requests of its own, so that 1 and 2 are the read and
    // the write caused by the click.
    m().desktop().faults().fail_nth(sim::win32::Fault::DeviceIoControl, c.failing,
                                    ERROR_NO_SYSTEM_RESOURCES);
    click(kSerialWrite);
    expect_box(c.box);
    expect_no_box();
    // Still the board's number from boot and not the typed 4242, whichever of the two requests
    // failed.
    EXPECT_EQ(hw(0).k806_serial(), 8060);
    EXPECT_EQ(take_debug(), Lines{"dev_io_control failed\n"});
    TearDown();
  }
}

// A carrier's serial number that cannot be read back is reported, and no worker starts.
TEST_F(MainWindow, ACarrierSerialNumberThatCannotBeReadStartsNothing) {
  boot({carrier()});
  start("857", {{"K718_FWU_STAND_IN", "e"}});
  select("k718_0");
  // 0 differs from the carrier's 1000 and would start the worker if the read succeeded, so it is
  // the failed read that prevents it.
  type(kSerial, "0");
  m().desktop().faults().fail_nth(sim::win32::Fault::DeviceIoControl, 1, ERROR_NO_SYSTEM_RESOURCES);
  click(kSerialWrite);
  expect_box({"IOCTL_MZRW_READ_MEMORY failed.", "DialogBox failure"});
  expect_no_box();
  // A started worker would add its serial_num_thread line, so this exact match also proves that
  // none ran.
  EXPECT_EQ(take_debug(), Lines{"dev_io_control failed\n"});
}

}  // namespace
