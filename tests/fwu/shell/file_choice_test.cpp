// File choice and the commands behind the file buttons: the three dialogs as they open, the
// DSP file-name table row by row, the default backup names, the stamp of a configuration file,
// the current directory after a dialog, and the enabling of the buttons through it all.
#include "shell_fixture.h"

#include <algorithm>

#include "board/firmware_files.h"
#include "sim/clock.h"
#include "sim/files.h"

using namespace shelltest;
using board::Mezzanine;

namespace {

// Drives the updater's file buttons on a simulated machine and checks what a person would see,
// together with the debug lines and the number of files left open. A test boots a machine, puts
// files on its drive C:, starts the updater, selects a tree item and answers the dialogs through
// the Files fixture. Flash records are written straight into the simulated devices, so the names
// and serial numbers the updater shows can be predicted. Tests that go through several machines
// tear each one down before booting the next; the enabling test instead keeps one machine and
// carries its state from step to step.
constexpr std::uint32_t OFN_HIDEREADONLY_ = 0x00000004;
constexpr std::uint32_t OFN_PATHMUSTEXIST_ = 0x00000800;
constexpr std::uint32_t OFN_FILEMUSTEXIST_ = 0x00001000;
constexpr std::uint32_t OFN_DONTADDTORECENT_ = 0x02000000;
// Comes to 0x02001804. The dialog's flags are compared for equality, so a flag added in the
// updater has to be added here too.
constexpr std::uint32_t kOpenFlags =
    OFN_HIDEREADONLY_ | OFN_PATHMUSTEXIST_ | OFN_FILEMUSTEXIST_ | OFN_DONTADDTORECENT_;
// Without OFN_FILEMUSTEXIST a new name can be entered, and without an overwrite prompt flag an
// existing file is accepted silently.
constexpr std::uint32_t kSaveFlags = OFN_PATHMUSTEXIST_ | OFN_DONTADDTORECENT_;

// Builds the 66-byte info record: the serial number in two bytes, low byte first (1234 becomes D2
// 04), the name in 32 bytes from offset 2 and the date in 32 bytes from offset 34. A text of
// exactly 32 characters fills its field and gets no terminator. Longer texts must not be passed: a
// long name would run into the date and a long date past the end of the vector. Bytes behind a
// terminator keep the fill value.
std::vector<std::uint8_t> record_bytes(std::uint16_t serial, const std::string& name,
                                       const std::string& date, std::uint8_t fill = 0) {
  std::vector<std::uint8_t> r(66, fill);
  r[0] = static_cast<std::uint8_t>(serial);
  r[1] = static_cast<std::uint8_t>(serial >> 8);
  std::copy(name.begin(), name.end(), r.begin() + 2);
  if (name.size() < 32) r[2 + name.size()] = 0;
  std::copy(date.begin(), date.end(), r.begin() + 34);
  if (date.size() < 32) r[34 + date.size()] = 0;
  return r;
}

// Reverses the bits of each byte, giving the order in which the carrier's configuration flash
// holds its data: 0x01 becomes 0x80 and 0xD2 becomes 0x4B. Applying it twice gives the input back.
// The K806's flash takes its records without this step.
std::vector<std::uint8_t> device_order(std::vector<std::uint8_t> bytes) {
  for (std::uint8_t& b : bytes) {
    std::uint8_t r = 0;
    for (int i = 0; i < 8; i++)
      if (b & (1u << i)) r |= static_cast<std::uint8_t>(0x80u >> i);
    b = r;
  }
  return bytes;
}

// Looks a generated firmware file up by its exact name. An unknown name is recorded as a failure
// and yields empty bytes, and the test carries on.
board::Bytes firmware(const std::string& name) {
  for (const board::FirmwareFile& f : board::firmware_files())
    if (f.name == name) return f.bytes;
  ADD_FAILURE() << "no firmware file " << name;
  return {};
}

// Fixture for the file buttons. Its members are public because the enabling test calls them
// through a Files reference from inside lambdas, which protected access would not allow.
class Files : public ShellTest {
 public:
  // Writes a file under drive C: (a Windows path below C:\).
  void put(const std::string& windows_path, const std::vector<std::uint8_t>& bytes) {
    // Drops the leading "C:\", so C:\fw\K718update.bin becomes fw/K718update.bin below the host
    // folder that serves as the drive. A path shorter than three characters would throw.
    std::string rel = windows_path.substr(3);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const std::filesystem::path p = files() / rel;
    std::filesystem::create_directories(p.parent_path());
    // Binary mode keeps firmware bytes from being changed by newline translation on a Windows
    // host. Opening also empties a file that is already there.
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  // Reads a file from the host side, past the simulated file layer. A missing file gives an empty
  // string, the same as an empty one.
  std::string contents(const std::string& windows_path) {
    std::string rel = windows_path.substr(3);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    std::ifstream in(files() / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The file dialog in front; the test fails when there is none.
  WindowView dialog() {
    std::optional<WindowView> f = front();
    EXPECT_TRUE(f && f->file_dialog) << "no file dialog in front";
    // With no dialog in front this returns a default view, so the failure is already recorded when
    // the caller tries to use its handle.
    return f && f->file_dialog ? *f : WindowView{};
  }
  // Answers the dialog in front with a path and lets the updater react before returning, so the
  // checks that follow see the finished state. A refused answer leaves this helper only, not the
  // calling test.
  void choose(const std::string& path) {
    sim::win32::OperatorResult r = op().choose_file(dialog().handle, path);
    ASSERT_TRUE(r) << path << ": " << sim::win32::to_string(r.status) << " " << r.detail;
    settle();
  }
  void cancel() {
    ASSERT_TRUE(op().cancel_file(dialog().handle));
    settle();
  }
  // Clicks a file button and answers its dialog with a path (empty: Cancel).
  void open_with(int button, const std::string& path) {
    // The click has to come first: both branches look for the dialog that it brings to the front.
    click(button);
    if (path.empty()) {
      cancel();
    } else {
      choose(path);
    }
  }
  std::size_t open_streams() { return m().desktop().files().open_streams(kernel_process()); }
  std::string current_directory() {
    return sim::win32::current_directory(m().desktop(), kernel_process());
  }
};

// ---- the dialogs as they open ---------------------------------------------------------------

TEST_F(Files, EachButtonOpensItsDialog) {
  // One row for each button. The text after a cancel is part of the row because the configuration
  // file button words it differently, in lower case and without a full stop.
  struct Case {
    int button;
    bool save;
    const char* title;
    const char* label;
    const char* pattern;
    std::uint32_t flags;
    const char* file_name;
    const char* cancelled;
  } cases[] = {
      {kDspOpen, false, "Open", "BIN files (*.bin)", "*.bin", kOpenFlags, "", "Open file failed."},
      {kSave, true, "Save", "BIN files (*.bin)", "*.bin", kSaveFlags, "K718top(05_03_2012).bin",
       "Open file failed."},
      {kPofOpen, false, "Open", "POF files (*.pof)", "*.pof", kOpenFlags, "", "open file failed"},
  };
  boot({carrier()});
  // This record is where the save dialog's proposed name comes from: K718top.pof with 05/03/2012
  // gives K718top(05_03_2012).bin.
  hw(0).write_epcs(0x7FF00, device_order(record_bytes(1, "K718top.pof", "05/03/2012")));
  start();
  select("k718_0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title + std::string(" of ") + std::to_string(c.button));
    click(c.button);
    const WindowView d = dialog();
    ASSERT_TRUE(d.file_dialog);
    EXPECT_EQ(d.file_dialog->save, c.save);
    EXPECT_EQ(d.file_dialog->title, c.title);
    EXPECT_EQ(d.file_dialog->filters,
              (std::vector<std::pair<std::string, std::string>>{{c.label, c.pattern}}));
    EXPECT_EQ(d.file_dialog->flags, c.flags);
    EXPECT_EQ(d.file_dialog->file_name, c.file_name);
    EXPECT_EQ(d.file_dialog->buffer_size, 261u);
    EXPECT_EQ(d.file_dialog->folder, "C:\\") << "no initial folder: the current directory";
    EXPECT_EQ(d.owner, main().handle);
    cancel();
    EXPECT_EQ(text(kStatus), c.cancelled);
    // One digit for each control in the order 126, 127, 133, 134, 135, 128, 129. Here the two open
    // buttons and the save button are on, while both write buttons and the serial number's field
    // and button are off.
    EXPECT_EQ(buttons(), "1011000");
  }
  EXPECT_EQ(take_debug(), Lines{});
}

// ---- the DSP file-name table ------------------------------------------------------------------

struct NameRow {
  const char* name;
  const char* worker;  // null: refused with "Invalid file."
  // 0 in the accepted rows for the board itself, 1 in those for the module it carries.
  int target;
  // 1 for an update file and 0 for an image file, which the rows accept in service mode only.
  int update_only;
};

// Tries each name on a freshly booted machine for each kind of target and mode. The rows pin down
// how names match: the first letter may be K or k, but K718Update.bin and K718update.BIN are
// refused. K718 names must match to the end, so K718update.bin.bak fails, whereas for the K806 a
// beginning is enough: k806update_v12.bin and k806image pass, K806updat.bin does not.
TEST_F(Files, TheDspFileNameTableRowByRow) {
  // The same bytes go under every name, so a different outcome between rows can come only from the
  // name, the target or the mode.
  const board::Bytes update = firmware("K718update.bin");
  struct Case {
    const char* name;
    Mezzanine mezzanine;
    const char* item;
    bool service;
    std::vector<NameRow> rows;
  } cases[] = {
      {"the board, normal mode",
       Mezzanine::K806,
       "k718_0",
       false,
       {{"K718image.bin", nullptr, 0, 0},
        {"k718image.bin", nullptr, 0, 0},
        {"K718update.bin", "dsp_fwu_thread", 0, 1},
        {"k718update.bin", "dsp_fwu_thread", 0, 1},
        {"K718Update.bin", nullptr, 0, 0},
        {"K718update.BIN", nullptr, 0, 0},
        {"K718update.bin.bak", nullptr, 0, 0},
        {"k806update.bin", nullptr, 0, 0},
        {"K742update.bin", nullptr, 0, 0}}},
      {"the board, service mode",
       Mezzanine::K806,
       "k718_0",
       true,
       {{"K718image.bin", "dsp_fwu_thread", 0, 0},
        {"k718image.bin", "dsp_fwu_thread", 0, 0},
        {"K718update.bin", "dsp_fwu_thread", 0, 1},
        {"K718image.bin2", nullptr, 0, 0},
        {"K806image.bin", nullptr, 0, 0}}},
      {"a K806, normal mode",
       Mezzanine::K806,
       "k806",
       false,
       {{"K742image.bin", nullptr, 0, 0},
        {"K742update.bin", "dsp_fwu_thread", 1, 1},
        {"k742update.bin", "dsp_fwu_thread", 1, 1},
        {"K806image.bin", nullptr, 0, 0},
        {"K806update.bin", "dsp_806_fwu_thread", 1, 1},
        {"k806update_v12.bin", "dsp_806_fwu_thread", 1, 1},
        {"K806updat.bin", nullptr, 0, 0},
        {"K718update.bin", nullptr, 0, 0}}},
      {"a K806, service mode",
       Mezzanine::K806,
       "k806",
       true,
       {{"K742image.bin", "dsp_fwu_thread", 1, 0},
        {"K806image.bin", "dsp_806_fwu_thread", 1, 0},
        {"k806image", "dsp_806_fwu_thread", 1, 0},
        {"K806imag.bin", nullptr, 0, 0}}},
      {"a K742 takes a K806 name",
       Mezzanine::K742,
       "k742",
       false,
       {{"k806update.bin", "dsp_806_fwu_thread", 1, 1},
        {"K742update.bin", "dsp_fwu_thread", 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boot({carrier(c.mezzanine)});
    for (const NameRow& row : c.rows) put(std::string("C:\\fw\\") + row.name, update);
    start(c.service ? "857" : "", {{"K718_FWU_STAND_IN", "e"}});
    select(c.item);
    for (const NameRow& row : c.rows) {
      SCOPED_TRACE(row.name);
      const std::string path = std::string("C:\\fw\\") + row.name;
      open_with(kDspOpen, path);
      if (!row.worker) {
        EXPECT_EQ(text(kStatus), "Invalid file.");
        EXPECT_FALSE(enabled(kDspWrite));
        EXPECT_EQ(take_debug(), Lines{});
        // A refused name has nothing to write, so the rest of the loop body, which presses the
        // write button, does not apply.
        continue;
      }
      // The status line shows the minor version without a leading zero, and it is the same for
      // each accepted row because the contents are the same.
      EXPECT_EQ(text(kStatus), path + ", version 1.6");
      ASSERT_TRUE(enabled(kDspWrite));
      click(kDspWrite);
      expect_no_box();
      Lines debug = take_debug();
      ASSERT_FALSE(debug.empty());
      // The first debug line names the worker and its arguments, which shows both that the right
      // thread was started and what it was handed. A K718 update on the board must give target 0
      // and update_only 1.
      EXPECT_EQ(debug.front(), std::string(row.worker) + ": size " + std::to_string(update.size()) +
                                   " target " + std::to_string(row.target) + " update_only " +
                                   std::to_string(row.update_only) + "\n");
      EXPECT_EQ(debug.back(), std::string(row.worker) + ": file closed\n");
      EXPECT_FALSE(enabled(kDspWrite));
      EXPECT_EQ(open_streams(), 0u) << "the worker closed the file it was handed";
    }
    // Called by hand so that the next case can boot its own machine. The test framework calls it
    // once more after the body, so TearDown() must tolerate a second call.
    TearDown();
  }
}

// A file that does not check, cannot be opened or measured, or has no version record.
TEST_F(Files, DspFilesThatAreRefused) {
  board::Bytes update = firmware("K718update.bin");
  board::Bytes corrupt = update;
  // XOR with a nonzero value is certain to change the byte, while the file's length stays the
  // same.
  corrupt[corrupt.size() / 2] ^= 0x55;
  board::Bytes unmarked = update;
  // The version record's marker, wherever it is, no longer matches.
  const std::uint8_t marker[] = {0x07, 0x5B, 0xCD, 0x15, 0x3A, 0xDE, 0x68, 0xB1};
  auto at = std::search(unmarked.begin(), unmarked.end(), std::begin(marker), std::end(marker));
  // Must be fatal: the next statement writes through the iterator, which would be invalid at the
  // end of the vector.
  ASSERT_NE(at, unmarked.end());
  *at ^= 0xFF;
  struct Case {
    const char* name;
    board::Bytes bytes;
    // Left empty in the row that needs no fault; an empty std::function tests false, and the loop
    // then skips the call.
    std::function<void(ShellTest&)> fault;
    std::string status;
    bool accepted;
  } cases[] = {
      {"a CRC that does not match", corrupt, {}, "CRC check failed.", false},
      {"a file that cannot be opened", update,
       [](ShellTest& t) {
         t.m().desktop().files().add_fault({sim::win32::FileOp::Open, "*K718update.bin"});
       },
       "Open file failed.", false},
      {"a file that cannot be measured", update,
       [](ShellTest& t) {
         // Here the open succeeds and the failure comes only when the updater seeks in the file,
         // so the file is already open and has to be closed again.
         t.m().desktop().files().add_fault({sim::win32::FileOp::Seek, "*K718update.bin"});
       },
       "Open file failed.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boot({carrier()});
    put("C:\\fw\\K718update.bin", c.bytes);
    start();
    select("k718_0");
    if (c.fault) c.fault(*this);
    open_with(kDspOpen, "C:\\fw\\K718update.bin");
    EXPECT_EQ(text(kStatus), c.status);
    EXPECT_FALSE(enabled(kDspWrite));
    // Covers the open and seek failures. For the CRC row nothing is asserted about whether the
    // file stays open.
    if (c.status == "Open file failed.") {
      EXPECT_EQ(open_streams(), 0u) << "closed again";
    }
    TearDown();
  }
  // No version marker: the file is still opened, and its version reads 0.0. (Its CRC no longer
  // matches only if the marker lies inside an image; the status shows the version either way
  // until the check.)
  boot({carrier()});
  put("C:\\fw\\K718update.bin", unmarked);
  start();
  select("k718_0");
  open_with(kDspOpen, "C:\\fw\\K718update.bin");
  const std::string status = text(kStatus);
  EXPECT_TRUE(status == "C:\\fw\\K718update.bin, version 0.0" || status == "CRC check failed.")
      << status;
}

// ---- backups ------------------------------------------------------------------------------------

TEST_F(Files, DefaultBackupNames) {
  // Exactly as long as the name field, so the record has no terminator between name and date.
  const std::string n32(32, 'N');
  const std::string d32(32, 'D');
  struct Case {
    const char* name;
    bool k806;
    std::vector<std::uint8_t> record;
    // The expected names follow one pattern: the name up to its first dot, an opening bracket, the
    // date with underscores for slashes, then ").bin". K718.top.pof is therefore cut to K718, and
    // a name without a dot gets no opening bracket. An erased carrier record and a K806 record of
    // zero bytes fall back to k718 or k806 with a date of zeros. An empty name is replaced by k806
    // on the K806, but on the carrier it leaves the date alone.
    std::string proposed;
  } cases[] = {
      {"a carrier record", false, record_bytes(1, "K718top.pof", "05/03/2012"),
       "K718top(05_03_2012).bin"},
      {"an erased carrier record", false, std::vector<std::uint8_t>(66, 0xFF),
       "k718(00_00_0000).bin"},
      {"a name without a dot", false, record_bytes(1, "K718top", "05/03/2012"),
       "K718top05_03_2012).bin"},
      {"a name with two dots", false, record_bytes(1, "K718.top.pof", "05/03/2012"),
       "K718(05_03_2012).bin"},
      {"a carrier name that starts with 0", false, record_bytes(1, "", "05/03/2012"),
       "05_03_2012).bin"},
      {"fields without a terminator", false, record_bytes(1, n32, d32, 'x'), n32 + d32 + ").bin"},
      {"a K806 record", true, record_bytes(1, "k806.pof", "17/11/2024"), "k806(17_11_2024).bin"},
      {"a K806 name that starts with 0", true, record_bytes(1, "", "17/11/2024"),
       "k806(17_11_2024).bin"},
      {"a K806 record of zero bytes", true, std::vector<std::uint8_t>(66, 0),
       "k806(00_00_0000).bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boot({carrier(Mezzanine::K806)});
    if (c.k806) {
      hw(0).write_k806_flash(0x7FF00, c.record);
    } else {
      // The carrier's record goes in with its bits reversed, unlike the K806's above; written in
      // plain order it would read back as different text.
      hw(0).write_epcs(0x7FF00, device_order(c.record));
    }
    start();
    select(c.k806 ? "k806" : "k718_0");
    click(kSave);
    EXPECT_EQ(dialog().file_dialog->file_name, c.proposed);
    cancel();
    EXPECT_EQ(text(kStatus), "Open file failed.");
    TearDown();
  }
}

// The backup is handed to the worker, which fills it; an existing file is replaced without a
// prompt, and the path is on the status line either way.
TEST_F(Files, SavingReplacesAnExistingFileAndHandsItToTheWorker) {
  for (bool k806 : {false, true}) {
    SCOPED_TRACE(k806 ? "a K806" : "a carrier");
    boot({carrier(Mezzanine::K806)});
    // A thousand bytes is far longer than the single line the worker writes, so the comparison of
    // the contents below also proves that the old file was cut off and not just written over at
    // its start.
    put("C:\\backup\\old.bin", std::vector<std::uint8_t>(1000, 'o'));
    start("", {{"K718_FWU_STAND_IN", "r10/1 s e"}});
    select(k806 ? "k806" : "k718_0");
    open_with(kSave, "C:\\backup\\old.bin");
    expect_no_box();
    const char* worker = k806 ? "save_806_eeprom_thread" : "save_eeprom_thread";
    EXPECT_EQ(contents("C:\\backup\\old.bin"), std::string(worker) + "\n");
    EXPECT_EQ(text(kStatus), "C:\\backup\\old.bin");
    // The dialog moves the process's current directory to the folder of the chosen file, as the
    // Windows file dialogs do when not told otherwise.
    EXPECT_EQ(current_directory(), "C:\\backup");
    Lines debug = take_debug();
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug.back(), std::string(worker) + ": file closed\n");
    EXPECT_EQ(open_streams(), 0u);
    EXPECT_EQ(buttons(), "1011000");
    TearDown();
  }
}

// Three ways for a backup to stop early, each at a later point: before the dialog, when the file
// is created, and when the worker thread is started. What is left open differs, so each part
// counts the streams or checks that no dialog came up.
TEST_F(Files, ABackupThatCannotStart) {
  // The K806's block read fails: nothing is asked, no dialog appears.
  boot({carrier(Mezzanine::K806)});
  start();
  select("k806");
  // Throws away the debug lines so far, so that the comparison below sees only those of the failed
  // save.
  take_debug();
  // Armed after the selection so that the first device call it meets is the block read made by the
  // save button. Armed earlier, it could be used up by another call.
  m().desktop().faults().fail_nth(sim::win32::Fault::DeviceIoControl, 1, ERROR_NO_SYSTEM_RESOURCES);
  click(kSave);
  std::optional<WindowView> f = front();
  EXPECT_FALSE(f && f->file_dialog) << "no dialog after a failed read";
  EXPECT_EQ(text(kStatus), "Open file failed.");
  EXPECT_EQ(take_debug(),
            (Lines{"dev_io_control failed\n", "save_file: IOCTL_806_READ_FLASH_BLOCK failed\n"}));
  TearDown();

  // A file that cannot be created: the path is still shown.
  boot({carrier()});
  start();
  select("k718_0");
  m().desktop().files().add_fault({sim::win32::FileOp::Open, "*locked.bin"});
  open_with(kSave, "C:\\locked.bin");
  EXPECT_EQ(text(kStatus), "Open file failed.") << "the path shown, then the failure";
  EXPECT_EQ(open_streams(), 0u);
  TearDown();

  // A worker thread that cannot start: the file stays the shell's until the next selection.
  boot({carrier(Mezzanine::K742)});
  start("", {{"K718_FWU_STAND_IN", "e"}});
  select("k718_0");
  // Fails each thread creation from here on, so the file has already been chosen and created when
  // the worker cannot start.
  m().desktop().faults().fail_always(sim::win32::Fault::CreateThread, ERROR_NOT_ENOUGH_MEMORY);
  open_with(kSave, "C:\\kept.bin");
  expect_box({"Failed to start thread.", "DialogBox failure", kIconError, Box::Owner::Progress});
  EXPECT_EQ(open_streams(), 1u) << "the backup is still the shell's";
  // Nobody took the file over, so it is the selection change that has to release it; the count
  // falls from 1 to 0.
  select("k742");
  EXPECT_EQ(open_streams(), 0u) << "the selection change closes it";
  EXPECT_EQ(contents("C:\\kept.bin"), "") << "nothing was written into it";
}

// ---- configuration files --------------------------------------------------------------------

// The stamp is the date in UTC: half an hour after local midnight two hours east of Greenwich it
// is still the day before.
TEST_F(Files, ConfigurationFilesAreStampedWithTheUtcDate) {
  const board::Bytes pof = firmware("K718fpga.pof");
  struct Case {
    const char* name;
    Mezzanine mezzanine;
    const char* item;
    std::string file;
    // The thread expected to do the write: the K806 has one of its own, while a K742 goes through
    // the carrier's.
    const char* worker;  // null: refused
    const char* serial;
    // The name field holds 32 bytes with its terminator, which leaves 31 characters. The long file
    // name has 4 + 36 + 4 = 44, so only K718 and 27 of the x characters remain.
    std::string stamped_name;
  } cases[] = {
      {"a carrier's file", Mezzanine::None, "k718_0", "K718fpga.pof", "altera_fwu_thread", "1000",
       "K718fpga.pof"},
      {"a carrier's file with another name", Mezzanine::None, "k718_0", "k718_fpga.pof", nullptr,
       "", ""},
      {"a K742 stamps the carrier's record", Mezzanine::K742, "k742", "K718x.pof",
       "altera_fwu_thread", "1000", "K718x.pof"},
      {"a K806 takes any name", Mezzanine::K806, "k806", "whatever.pof", "altera_806_fwu_thread",
       "8061", "whatever.pof"},
      {"a long name is cut to 31 characters", Mezzanine::None, "k718_0",
       "K718" + std::string(36, 'x') + ".pof", "altera_fwu_thread", "1000",
       "K718" + std::string(27, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boot({carrier(c.mezzanine)}, [](machine::MachineSpec& spec) {
      spec.user.clock.system_time_start = sim::win32::file_time(2012, 3, 4, 22, 30);
      // Local time is UTC minus the bias in minutes, so -120 puts the clock at 00:30 on 5 March
      // while UTC is still at 22:30 on the 4th. A stamp taken from local time would read
      // 05/03/2012 and fail.
      spec.user.clock.time_zone_bias = -120;
    });
    // A K806 has its own serial number, set here to a value unlike the carrier's 1000, so the
    // debug line shows which of the two was read.
    if (c.mezzanine == Mezzanine::K806) hw(0).set_k806_serial(8061);
    const std::string path = "C:\\fpga\\" + c.file;
    put(path, pof);
    start("", {{"K718_FWU_STAND_IN", "e"}});
    select(c.item);
    open_with(kPofOpen, path);
    EXPECT_EQ(current_directory(), "C:\\fpga");
    if (!c.worker) {
      EXPECT_EQ(text(kStatus), "Invalid file.");
      EXPECT_FALSE(enabled(kPofWrite));
      EXPECT_EQ(open_streams(), 1u) << "the refused file stays current";
      // Needed here as well, since the continue skips the call at the end of the loop.
      TearDown();
      continue;
    }
    EXPECT_EQ(text(kStatus), path);
    ASSERT_TRUE(enabled(kPofWrite));
    click(kPofWrite);
    expect_no_box();
    Lines debug = take_debug();
    ASSERT_FALSE(debug.empty());
    // The first 16 bytes of the file, cut at the first zero byte through c_str() below, because
    // the expected line holds them as text.
    const std::string head(pof.begin(), pof.begin() + 16);
    EXPECT_EQ(debug.front(), std::string(c.worker) + ": serial " + c.serial + " name " +
                                 c.stamped_name + " date 04/03/2012 file " +
                                 std::string(head.c_str()) + "\n");
    EXPECT_FALSE(enabled(kPofWrite));
    EXPECT_EQ(open_streams(), 0u);
    TearDown();
  }
}

// The serial number is read after a file has been chosen, to go into the stamp. When that read
// fails the updater must show a box, leave the write button off and close the file, unlike a file
// refused for its name, which stays open.
TEST_F(Files, AConfigurationFileWhoseSerialNumberCannotBeRead) {
  struct Case {
    const char* name;
    Mezzanine mezzanine;
    const char* item;
    Box box;
  } cases[] = {
      {"a K806",
       Mezzanine::K806,
       "k806",
       {"IOCTL_806_GET_SERIAL_NUMBER failed", "DialogBox failure"}},
      {"a carrier",
       Mezzanine::None,
       "k718_0",
       {"IOCTL_MZRW_READ_MEMORY failed.", "DialogBox failure"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boot({carrier(c.mezzanine)});
    put("C:\\K718fpga.pof", firmware("K718fpga.pof"));
    start();
    select(c.item);
    click(kPofOpen);
    // Armed between opening the dialog and answering it, so the first device call it meets is the
    // serial number read. This is why the test does not use open_with(), which does both in one
    // go.
    m().desktop().faults().fail_nth(sim::win32::Fault::DeviceIoControl, 1,
                                    ERROR_NO_SYSTEM_RESOURCES);
    choose("C:\\K718fpga.pof");
    expect_box(c.box);
    EXPECT_EQ(text(kStatus), "open file failed");
    EXPECT_FALSE(enabled(kPofWrite));
    EXPECT_EQ(open_streams(), 0u);
    TearDown();
  }
}

// ---- the enabling table ---------------------------------------------------------------------

TEST_F(Files, ButtonsFollowTheEnablingTable) {
  // Walks one machine through a chain of steps in service mode. Each step starts from what the one
  // before left behind, so their order matters: a file still open from an earlier step is what the
  // next one has to close.
  boot({carrier(Mezzanine::K742)});
  put("C:\\fw\\K718update.bin", firmware("K718update.bin"));
  put("C:\\fw\\K718fpga.pof", firmware("K718fpga.pof"));
  start("857", {{"K718_FWU_STAND_IN", "e"}});
  // 126 127 133 134 135 128 129
  EXPECT_EQ(buttons(), "0000011");
  select("k718_0");
  EXPECT_EQ(buttons(), "1011011");
  struct Step {
    const char* name;
    std::function<void(Files&)> act;
    // The second digit is the DSP write button and the fifth the FPGA one. At most one of them is
    // on in these steps, as the two kinds of file replace each other.
    const char* buttons;
    // Files open after the step. It stays at 1 when an FPGA file follows a DSP file, so the
    // earlier one was closed. A refused file also counts 1, although its write button is off.
    std::size_t streams;
  } steps[] = {
      {"DSP file accepted", [](Files& t) { t.open_with(kDspOpen, "C:\\fw\\K718update.bin"); },
       "1111011", 1},
      {"FPGA file accepted", [](Files& t) { t.open_with(kPofOpen, "C:\\fw\\K718fpga.pof"); },
       "1011111", 1},
      {"save cancelled", [](Files& t) { t.open_with(kSave, ""); }, "1011011", 0},
      {"DSP file accepted again", [](Files& t) { t.open_with(kDspOpen, "C:\\fw\\K718update.bin"); },
       "1111011", 1},
      {"a selection change", [](Files& t) { t.select("k742"); }, "1011011", 0},
      {"DSP file for the K742 refused",
       [](Files& t) { t.open_with(kDspOpen, "C:\\fw\\K718update.bin"); }, "1011011", 1},
      {"back to the carrier", [](Files& t) { t.select("k718_0"); }, "1011011", 0},
      {"DSP file accepted and written",
       [](Files& t) {
         t.open_with(kDspOpen, "C:\\fw\\K718update.bin");
         t.click(kDspWrite);
       },
       "1011011", 0},
      {"FPGA file accepted and written",
       [](Files& t) {
         t.open_with(kPofOpen, "C:\\fw\\K718fpga.pof");
         t.click(kPofWrite);
       },
       "1011011", 0},
      {"a serial number with a file open",
       [](Files& t) {
         // Opens a DSP file first, so that the step shows the serial number operation closing it
         // and switching the DSP write button off again.
         t.open_with(kDspOpen, "C:\\fw\\K718update.bin");
         t.type(kSerial, "");
         t.click(kSerialWrite);
       },
       "1011011", 0},
      {"DSP open cancelled", [](Files& t) { t.open_with(kDspOpen, ""); }, "1011011", 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.act(*this);
    // A message box would mean that the step failed, so this is checked before the buttons and the
    // count of open files.
    expect_no_box();
    EXPECT_EQ(buttons(), s.buttons);
    EXPECT_EQ(open_streams(), s.streams);
  }
}

}  // namespace
