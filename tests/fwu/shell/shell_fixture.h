// Shared set-up of the shell's tests: a simulated machine with boards and the driver installed
// from its INF, the updater run as its program image in an elevated process, and the operator
// to look at its windows and act on them as a person would. Nothing here reaches into the
// updater's state: what a test knows, it knows from the windows, the debug output, the files
// and the boards.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/harness.h"
#include "machine/machine.h"
#include "sim/desktop.h"
#include "sim/operator.h"
#include "sim/win32.h"
#include "sim/window_manager.h"

#ifndef K718_DRIVER_MODULE
#error "K718_DRIVER_MODULE must name the driver module (k718.so)"
#endif
#ifndef K718_DRIVER_INF
#error "K718_DRIVER_INF must name base/k718.inf"
#endif
#ifndef K718_FWU_STAND_IN_IMAGE
#error "K718_FWU_STAND_IN_IMAGE must name the updater's image with stand-in workers"
#endif

namespace shelltest {

using machine::kMillisecond;
using machine::kSecond;
using sim::win32::OperatorStatus;
using sim::win32::Snapshot;
using sim::win32::WindowView;
using Lines = std::vector<std::string>;

// The control identifiers of the two windows, as a person sees them on the screen; the test
// does not include the program's resource header.
enum Control : int {
  kTree = 124,
  kDspVersion = 125,
  kDspOpen = 126,
  kDspWrite = 127,
  kSerial = 128,
  kSerialWrite = 129,
  kFpgaVersion = 130,
  kDate = 131,
  kFileName = 132,
  kSave = 133,
  kPofOpen = 134,
  kPofWrite = 135,
  kStatus = 139,
  kDspGroup = 140,
  kAlteraGroup = 141,
  kProgressBar = 138,
};

inline constexpr const char* kMainTitle = " QEB firmware PCIe update";

// Message box flags as the snapshot reports them.
inline constexpr std::uint32_t kIconError = 0x10;
inline constexpr std::uint32_t kIconInformation = 0x40;

inline board::BoardDescription carrier(board::Mezzanine mezzanine = board::Mezzanine::None,
                                       std::uint16_t serial = 1000) {
  board::BoardDescription d;
  d.mezzanine = mezzanine;
  d.factory_serial = serial;
  return d;
}

// A message box as the test expects it: text, caption, icon and whether the main window owns it
// (else it has no owner, or the progress window owns it).
struct Box {
  std::string text;
  std::string caption;
  std::uint32_t icon = kIconError;
  enum class Owner { None, Main, Progress } owner = Owner::Main;
};

// The helpers are public, so that the tables of cases can act through them.
class ShellTest : public ::testing::Test {
 public:
  // Boots a machine with these boards, installs the driver from its INF and starts them.
  void boot(const std::vector<board::BoardDescription>& boards,
            const std::function<void(machine::MachineSpec&)>& adjust = {}) {
    machine::MachineSpec spec;
    for (const board::BoardDescription& d : boards) {
      machine::BoardSpec b;
      b.board = d;
      spec.boards.push_back(b);
    }
    spec.user.drives['C'] = files();
    spec.user.start_directory = "C:\\";
    if (adjust) adjust(spec);
    if (spec.boards.empty()) {
      // No board matches the INF, so Windows would load no driver at all.
      m_ = std::make_unique<machine::Machine>(spec);
    } else {
      std::string why;
      m_ = machine::boot(spec, machine::DriverImage::from_module(K718_DRIVER_MODULE),
                         K718_DRIVER_INF, &why);
      ASSERT_TRUE(m_) << why;
    }
    op_ = std::make_unique<sim::win32::Operator>(m_->desktop());
  }

  // Starts the updater with this command line and environment, and lets it come to rest.
  void start(const std::string& command_line = "", sim::win32::Environment environment = {}) {
    ASSERT_TRUE(m_) << "no machine";
    machine::ProcessStart how;
    how.elevated = true;
    how.environment = std::move(environment);
    process_ = &m_->create_process("k718_fwu", how);
    std::string why;
    ASSERT_NE(
        m_->start_program(*process_, machine::ProgramImage::from_module(K718_FWU_STAND_IN_IMAGE),
                          command_line, &why),
        nullptr)
        << why;
    settle();
  }

  // Runs until every process waits for input (or the updater has ended).
  void settle(sim::Nanos limit = 3600 * kSecond) {
    machine::Result r = m_->run_until_input(limit);
    ASSERT_TRUE(r.finished()) << r.report << "\n" << m_->seed_note();
  }

  Snapshot snap() const { return op_->snapshot(); }
  const void* kernel_process() const { return process_->kernel_process(); }

  // The updater's top-level windows, last created last.
  std::vector<WindowView> windows() const {
    std::vector<WindowView> mine;
    for (const WindowView& w : snap().windows)
      if (w.process == kernel_process() && w.visible) mine.push_back(w);
    return mine;
  }
  std::optional<WindowView> main_window() const {
    for (const WindowView& w : windows())
      if (w.text == kMainTitle && !w.message_box) return w;
    return std::nullopt;
  }
  WindowView main() const {
    std::optional<WindowView> w = main_window();
    EXPECT_TRUE(w) << "no main window";
    return w ? *w : WindowView{};
  }
  // The window in front: what a person would act on next.
  std::optional<WindowView> front() const {
    const Snapshot s = snap();
    const WindowView* w = s.front(kernel_process());
    if (!w) return std::nullopt;
    return *w;
  }

  // ---- reading the main window --------------------------------------------------------------
  std::string text(int id) const {
    const WindowView w = main();
    const WindowView* c = w.child(id);
    EXPECT_NE(c, nullptr) << "no control " << id;
    return c ? c->text : std::string();
  }
  bool enabled(int id) const {
    const WindowView w = main();
    const WindowView* c = w.child(id);
    EXPECT_NE(c, nullptr) << "no control " << id;
    return c && c->enabled;
  }
  // The enabled state of 126, 127, 133, 134, 135, 128, 129 as a string of 1s and 0s.
  std::string buttons() const {
    std::string s;
    for (int id : {kDspOpen, kDspWrite, kSave, kPofOpen, kPofWrite, kSerial, kSerialWrite})
      s += enabled(id) ? '1' : '0';
    return s;
  }
  std::vector<std::string> tree() const {
    std::vector<std::string> items;
    const WindowView w = main();
    const WindowView* t = w.child(kTree);
    if (!t) return items;
    for (const sim::win32::TreeItemView& i : t->items)
      items.push_back(std::string(static_cast<std::size_t>(i.depth) * 2, ' ') + i.text);
    return items;
  }

  // ---- acting on it ------------------------------------------------------------------------
  // Selects the n-th tree item with this text (0: the first) and lets the updater answer.
  void select(const std::string& item_text, int nth = 0) {
    const WindowView w = main();
    const WindowView* t = w.child(kTree);
    ASSERT_NE(t, nullptr);
    for (const sim::win32::TreeItemView& i : t->items) {
      if (i.text != item_text || nth-- > 0) continue;
      sim::win32::OperatorResult r = op_->select(t->handle, i.handle);
      ASSERT_TRUE(r) << sim::win32::to_string(r.status) << " " << r.detail;
      settle();
      return;
    }
    FAIL() << "no tree item \"" << item_text << "\"";
  }
  void click(int id) {
    sim::win32::OperatorResult r = op_->click(main().handle, id);
    ASSERT_TRUE(r) << "click " << id << ": " << sim::win32::to_string(r.status) << " " << r.detail;
    settle();
  }
  void type(int id, const std::string& s) {
    sim::win32::OperatorResult r = op_->type(main().handle, id, s);
    ASSERT_TRUE(r) << sim::win32::to_string(r.status) << " " << r.detail;
    settle();
  }
  sim::win32::Operator& op() { return *op_; }

  // The message box in front: checks it as the test expects, then presses OK.
  void expect_box(const Box& want) {
    std::optional<WindowView> f = front();
    ASSERT_TRUE(f && f->message_box) << "no message box in front (want \"" << want.text << "\")";
    EXPECT_EQ(f->message_box->message, want.text);
    EXPECT_EQ(f->text, want.caption) << want.text;
    EXPECT_EQ(f->message_box->icon, want.icon) << want.text;
    std::uintptr_t owner = 0;
    if (want.owner == Box::Owner::Main) owner = main().handle;
    if (want.owner == Box::Owner::Progress) {
      // Also while it is not shown yet (a box from its initialisation).
      for (const WindowView& w : snap().windows)
        if (w.process == kernel_process() && w.child(kProgressBar)) owner = w.handle;
      EXPECT_NE(owner, 0u) << "no progress window for " << want.text;
    }
    EXPECT_EQ(f->owner, owner) << want.text;
    sim::win32::OperatorResult r = op_->answer(f->handle, 1 /* IDOK */);
    ASSERT_TRUE(r) << sim::win32::to_string(r.status);
    settle();
  }
  // No message box is up.
  void expect_no_box() const {
    std::optional<WindowView> f = front();
    if (f && f->message_box) ADD_FAILURE() << "message box \"" << f->message_box->message << "\"";
  }

  // ---- the updater's process -----------------------------------------------------------------
  Lines take_debug() {
    Lines lines = process_->debug_output();
    sim::win32::clear_debug_output(process_->kernel_process());
    return lines;
  }
  bool ended() const { return process_->ended(); }
  std::uint32_t exit_code() const { return process_->exit_code(); }

  machine::Machine& m() { return *m_; }
  board::Harness& hw(int i = 0) { return m_->harness(i); }
  sim::Nanos now() { return m_->engine().now(); }

  // The host folder behind drive C: of this test's machine.
  std::filesystem::path files() {
    if (files_.empty()) {
      const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
      std::string name = std::string("k718_shell_") + info->test_suite_name() + "_" + info->name() +
                         "_" + std::to_string(::getpid());
      for (char& c : name)
        if (c == '/') c = '_';
      files_ = std::filesystem::temp_directory_path() / name;
      std::filesystem::remove_all(files_);
      std::filesystem::create_directories(files_);
    }
    return files_;
  }

  void TearDown() override {
    if (HasFailure() && m_) std::cerr << "[k718_fwu] " << m_->seed_note() << "\n";
    op_.reset();
    m_.reset();
    if (!files_.empty()) std::filesystem::remove_all(files_);
    files_.clear();
  }

  std::unique_ptr<machine::Machine> m_;
  std::unique_ptr<sim::win32::Operator> op_;
  machine::Process* process_ = nullptr;
  std::filesystem::path files_;
};

}  // namespace shelltest
