// Every operation of the updater as a person does it, on the default machine (a K718 with a
// K742, a K718 with a K806) kept in a machine folder: the updater's own program image with its
// firmware engines, the files of `k718-machine firmware` on drive C:, the tree, the buttons, the
// file dialogs and the progress window; then the machine switched off and on again, and the
// updater started afresh to show what the boards now report.
#include "shell_fixture.h"

#include <cstring>

#include "board/firmware_files.h"
#include "sim/clock.h"
#include "sim/operator.h"

#ifndef K718_FWU_PROGRAM_IMAGE
#error "K718_FWU_PROGRAM_IMAGE must name the updater's program image"
#endif

using namespace shelltest;

// The full-size carrier operations run under the sanitizers in the worker tests only (see
// tests/fwu/fwu_fixture.h).
#if defined(K718_SANITIZED)
#define SKIP_HEAVY_UNDER_SANITIZERS() GTEST_SKIP() << "heavy: runs in the default build only"
#else
#define SKIP_HEAVY_UNDER_SANITIZERS() (void)0
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

// 23:50 UTC on 5 March 2027, three hours east of Greenwich: the local date is already the 6th,
// so a stamp of the local date would show. Every operation here ends well before midnight UTC.
constexpr sim::win32::FileTime kClock = sim::win32::file_time(2027, 3, 5, 23, 50, 0);
constexpr std::int32_t kBias = -180;

class EndToEnd : public ShellTest {
 protected:
  // The machine folder and drive C: of this test; the firmware files in C:\v106 (update files
  // 1.06, FPGA 13) and C:\v107 (image files 1.07).
  void SetUp() override {
    folder_ = files() / "machine";
    board::FirmwareFileOptions v106;
    board::write_firmware_files(files() / "v106", v106);
    board::FirmwareFileOptions v107;
    v107.dsp_version = 0x0107;
    board::write_firmware_files(files() / "v107", v107);
  }

  void power_on() {
    machine::MachineSpec spec = machine::MachineSpec::from_folder(folder_);
    spec.user.drives['C'] = files();
    spec.user.start_directory = "C:\\";
    spec.user.clock.system_time_start = kClock;
    spec.user.clock.time_zone_bias = kBias;
    std::string why;
    m_ = machine::boot(spec, machine::DriverImage::from_module(K718_DRIVER_MODULE), K718_DRIVER_INF,
                       &why);
    ASSERT_TRUE(m_) << why;
    op_ = std::make_unique<sim::win32::Operator>(m_->desktop());
  }

  void start_updater(const std::string& command_line = "") {
    process_ = &m_->create_process("k718_fwu", machine::ProcessStart{});
    std::string why;
    ASSERT_NE(
        m_->start_program(*process_, machine::ProgramImage::from_module(K718_FWU_PROGRAM_IMAGE),
                          command_line, &why),
        nullptr)
        << why;
    settle();
    ASSERT_TRUE(main_window());
  }

  // Closes the updater as a person does.
  void quit_updater() {
    ASSERT_TRUE(op().system_menu_close(main().handle));
    settle();
    ASSERT_TRUE(ended());
    EXPECT_EQ(open_streams(), 0u);
  }

  // Closes the updater, then switches the machine off and on again: only what the boards keep
  // in the machine folder survives.
  void power_cycle() {
    quit_updater();
    if (HasFatalFailure()) return;
    machine::Result r = m_->shutdown();
    ASSERT_TRUE(r.finished()) << r.report;
    EXPECT_EQ(m_->problems(), "");
    op_.reset();
    m_.reset();
    power_on();
  }

  std::size_t open_streams() { return m().desktop().files().open_streams(kernel_process()); }

  void choose(const std::string& path) {
    std::optional<WindowView> f = front();
    ASSERT_TRUE(f && f->file_dialog) << "no file dialog for " << path;
    sim::win32::OperatorResult r = op().choose_file(f->handle, path);
    ASSERT_TRUE(r) << path << ": " << sim::win32::to_string(r.status) << " " << r.detail;
    settle();
  }

  // Runs an operation's button and lets it finish: the progress window comes and goes, and a
  // failure is the only message box.
  void run_operation(int button, const std::string& title) {
    click(button);
    bool progress = false;
    for (const WindowView& w : snap().windows)
      if (w.process == kernel_process() && w.child(kProgressBar)) progress = true;
    EXPECT_FALSE(progress) << "the progress window of \"" << title << "\" is still up";
    expect_no_box();
    EXPECT_EQ(open_streams(), 0u) << "the worker closed its file";
  }

  Bytes carrier_flash(int board) {
    auto device = hw(board).epcs();
    Bytes out(device.size());
    for (std::size_t i = 0; i < out.size(); i++) out[i] = board::reverse_bits(device[i]);
    return out;
  }
  Bytes host_file(const std::string& name) {
    std::ifstream in(files() / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path folder_;
};

// The three DSPs, each with its update file in normal mode and then its image file in service
// mode: after each power cycle the version field shows the file's version.
TEST_F(EndToEnd, DspFirmwareOfEveryTarget) {
  power_on();
  struct Target {
    const char* item;
    int nth;
    const char* name;  // K718, K742, K806
  } targets[] = {{"k718_0", 0, "K718"}, {"k742", 0, "K742"}, {"k806", 0, "K806"}};

  for (const char* kind : {"update", "image"}) {
    SCOPED_TRACE(kind);
    const bool image = std::string(kind) == "image";
    start_updater(image ? "857" : "");
    for (const Target& t : targets) {
      SCOPED_TRACE(t.name);
      select(t.item, t.nth);
      click(kDspOpen);
      choose(std::string(image ? "C:\\v107\\" : "C:\\v106\\") + t.name + kind + ".bin");
      EXPECT_EQ(text(kStatus), std::string(image ? "C:\\v107\\" : "C:\\v106\\") + t.name + kind +
                                   ".bin, version 1." + (image ? "7" : "6"));
      ASSERT_TRUE(enabled(kDspWrite));
      run_operation(kDspWrite, "updating firmware");
      EXPECT_FALSE(enabled(kDspWrite));
    }
    const Lines lines = take_debug();
    for (const char* writer : {"dsp_fwu_thread", "dsp_806_fwu_thread"}) {
      bool ok = false;
      for (const std::string& l : lines)
        if (l.rfind(std::string(writer) + ": memcmp ok", 0) == 0) ok = true;
      EXPECT_TRUE(ok) << writer << " did not compare equal";
    }
    power_cycle();
    start_updater();
    for (const Target& t : targets) {
      select(t.item, t.nth);
      EXPECT_EQ(text(kDspVersion), image ? "1.07" : "1.06") << t.name;
    }
    EXPECT_EQ(hw(0).dsp_state(0), board::DspState::Running);
    quit_updater();
  }
}

// The carrier's and the K806's configuration files: the flashes hold the images with the
// stamped records, and after a power cycle the fields show the FPGA version, the UTC date and
// the file's name.
TEST_F(EndToEnd, FpgaConfigurationOfBothTargets) {
  SKIP_HEAVY_UNDER_SANITIZERS();
  power_on();
  start_updater();
  Bytes pof = host_file("v106/K718fpga.pof");
  const Bytes image(pof.end() - 0x80000, pof.end());

  select("k718_0");
  click(kPofOpen);
  choose("C:\\v106\\K718fpga.pof");
  ASSERT_TRUE(enabled(kPofWrite));
  run_operation(kPofWrite, "updating firmware");
  select("k806");
  click(kPofOpen);
  choose("C:\\v106\\K806fpga.pof");
  ASSERT_TRUE(enabled(kPofWrite));
  run_operation(kPofWrite, "updating firmware");
  EXPECT_EQ(take_debug(), Lines{});

  // The record the board had, with the name and the date written over the start of their
  // fields, each with its terminator; the bytes behind stay.
  Bytes record = board::make_info_block(1000, "k718_factory.pof", "01/06/2026");
  std::memcpy(record.data() + 2, "K718fpga.pof", 13);
  std::memcpy(record.data() + 34, "05/03/2027", 11);
  Bytes expected = image;
  std::copy(record.begin(), record.end(), expected.begin() + 0x7FF00);
  EXPECT_TRUE(carrier_flash(0) == expected) << "the carrier's image with its stamped record";

  power_cycle();
  start_updater();
  select("k718_0");
  EXPECT_EQ(text(kFpgaVersion), "13");
  EXPECT_EQ(text(kDate), "05/03/2027") << "the UTC date of the write";
  EXPECT_EQ(text(kFileName), "K718fpga.pof");
  EXPECT_EQ(text(kSerial), "1000");
  select("k806");
  EXPECT_EQ(text(kFpgaVersion), "13");
  EXPECT_EQ(text(kDate), "05/03/2027");
  EXPECT_EQ(text(kFileName), "K806fpga.pof");
}

// Saving both flashes: the files are the flashes byte for byte, under the proposed names.
TEST_F(EndToEnd, BackupsOfBothFlashes) {
  SKIP_HEAVY_UNDER_SANITIZERS();
  power_on();
  start_updater();
  select("k718_1");  // the carrier of the board with the K806
  click(kSave);
  std::optional<WindowView> f = front();
  ASSERT_TRUE(f && f->file_dialog);
  EXPECT_EQ(f->file_dialog->file_name, "k718_factory(01_06_2026).bin");
  choose("C:\\carrier.bin");
  expect_no_box();
  select("k806");
  click(kSave);
  f = front();
  ASSERT_TRUE(f && f->file_dialog);
  EXPECT_EQ(f->file_dialog->file_name, "k806_factory(01_06_2026).bin");
  choose("C:\\k806.bin");
  expect_no_box();
  EXPECT_EQ(open_streams(), 0u);
  EXPECT_TRUE(host_file("carrier.bin") == carrier_flash(1));
  auto k806 = hw(1).k806_flash();
  EXPECT_TRUE(host_file("k806.bin") == Bytes(k806.begin(), k806.end()));
}

// Service mode: the carrier's serial number through the configuration flash (1234 is D2 04 at
// 0x7FF00, nothing else changes), the K806's through its own codes; both show after a power
// cycle.
TEST_F(EndToEnd, SerialNumbersOfBothKinds) {
  SKIP_HEAVY_UNDER_SANITIZERS();
  power_on();
  start_updater("857");
  Bytes expected = carrier_flash(0);
  expected[0x7FF00] = 0xD2;
  expected[0x7FF01] = 0x04;
  select("k718_0");
  type(kSerial, "1234");
  run_operation(kSerialWrite, "setting up serial number");
  EXPECT_TRUE(carrier_flash(0) == expected);
  select("k806");
  type(kSerial, "4321");
  click(kSerialWrite);
  expect_box({"serial number is set", "application failed successfully", kIconInformation});
  EXPECT_EQ(hw(1).k806_serial(), 4321);

  power_cycle();
  start_updater();
  select("k718_0");
  EXPECT_EQ(text(kSerial), "1234");
  select("k806");
  EXPECT_EQ(text(kSerial), "4321");
}

// A DSP that falls silent in the middle of a write: "Update failed." over the progress window,
// and after a power cycle the module runs only its bootloader.
TEST_F(EndToEnd, AFailedWriteSaysSo) {
  power_on();
  start_updater();
  select("k806");
  click(kDspOpen);
  choose("C:\\v106\\K806update.bin");
  const std::uint64_t transactions = hw(1).dsp_transactions(1);
  sim::win32::OperatorResult r = op().click(main().handle, kDspWrite);
  ASSERT_TRUE(r);
  machine::Result run =
      m().run_until([&] { return hw(1).dsp_transactions(1) - transactions >= 8; }, 3600 * kSecond);
  ASSERT_TRUE(run.finished()) << run.report;
  hw(1).faults().dsp[1].silent = true;
  settle();
  expect_box({"Update failed.", "Error", kIconError, Box::Owner::Progress});
  hw(1).faults().dsp[1].silent = false;
  EXPECT_EQ(open_streams(), 0u);
  const Lines lines = take_debug();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "dsp_806_fwu_thread: IOCTL_806_BLOCK_WRITE_EEPROM failed\n");
  power_cycle();
  EXPECT_EQ(hw(1).dsp_state(1), board::DspState::BootloaderOnly);
}

}  // namespace
