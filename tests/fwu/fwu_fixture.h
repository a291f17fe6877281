// Shared set-up of the updater's tests: a simulated machine with boards and the driver
// installed from its INF, and one elevated process in which the updater's routines run as the
// program would run them, sending their requests through the real driver to the board models.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/factory.h"
#include "board/harness.h"
#include "machine/machine.h"
#include "sim/win32.h"

#include "fwu.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#ifndef K718_DRIVER_MODULE
#error "K718_DRIVER_MODULE must name the driver module (k718.so)"
#endif
#ifndef K718_DRIVER_INF
#error "K718_DRIVER_INF must name base/k718.inf"
#endif

// Full-size operations are heavy: a carrier backup is 12.6 million port requests, a K806 update
// 2176 DSP transactions of up to 1025 words. Under the sanitizers only one backup and one FPGA
// update run at full size (the carrier's, whose path is the longest); the other heavy tests
// skip there.
#if defined(K718_SANITIZED)
#define SKIP_HEAVY_UNDER_SANITIZERS() GTEST_SKIP() << "heavy: runs in the default build only"
#else
#define SKIP_HEAVY_UNDER_SANITIZERS() (void)0
#endif

namespace fwutest {

using machine::kMicrosecond;
using machine::kMillisecond;
using machine::kSecond;
using Lines = std::vector<std::string>;

inline board::BoardDescription carrier(board::Mezzanine mezzanine = board::Mezzanine::None,
                                       std::uint16_t serial = 1000) {
  board::BoardDescription d;
  d.mezzanine = mezzanine;
  d.factory_serial = serial;
  return d;
}

// The updater's globals are the program's own; every test starts them afresh, as a new
// process would.
inline void reset_updater_state() {
  std::memset(&board_table, 0, sizeof(board_table));
  selected_item = nullptr;
  selected_board = 0;
  current_file = nullptr;
  std::memset(&carrier_info, 0, sizeof(carrier_info));
  std::memset(&mezzanine_info, 0, sizeof(mezzanine_info));
  serial_word = 0;
  pending_worker = nullptr;
  progress_title = nullptr;
  std::memset(&dsp_update_job, 0, sizeof(dsp_update_job));
  service_mode = 0;
  epcs_take_failure();
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_updater_state(); }

  // Boots a machine with these boards, installs the driver from its INF and starts them.
  void boot(const std::vector<board::BoardDescription>& boards) {
    machine::MachineSpec spec;
    for (const board::BoardDescription& d : boards) {
      machine::BoardSpec b;
      b.board = d;
      spec.boards.push_back(b);
    }
    boot_spec(std::move(spec));
  }

  void boot_spec(machine::MachineSpec spec) {
    spec_ = spec;
    if (spec.boards.empty()) {
      // No board matches the INF, so Windows would load no driver at all.
      m_ = std::make_unique<machine::Machine>(spec);
    } else {
      std::string why;
      m_ = machine::boot(spec, machine::DriverImage::from_module(K718_DRIVER_MODULE),
                         K718_DRIVER_INF, &why);
      ASSERT_TRUE(m_) << why;
    }
    updater_ = &m_->create_process("k718_fwu", true);
  }

  // A test that switches the machine off in the middle of the program's work: the program's
  // heap goes with it, as a power cut takes a process's memory, but the host process cannot
  // reclaim what the program had allocated. So from the start of that work until the machine is
  // off, allocations are not leaks for the leak checker (all of this runs on one OS thread).
  void program_will_be_switched_off() {
#if defined(__SANITIZE_ADDRESS__)
    if (!leaks_ignored_) __lsan_disable();
#endif
    leaks_ignored_ = true;
  }
  void switch_off_in_the_middle() {
    m_.reset();
    updater_ = nullptr;
#if defined(__SANITIZE_ADDRESS__)
    if (leaks_ignored_) __lsan_enable();
#endif
    leaks_ignored_ = false;
  }

  // A machine folder of this test's own, made afresh with the default machine (a K718 with a
  // K742, a K718 with a K806) and factory contents; removed when the fixture ends.
  std::filesystem::path fresh_folder() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps apart the same test run at once from several build folders or
    // worktrees.
    std::string name = std::string("k718_fwu_") + std::to_string(::getpid()) + "_" +
                       info->test_suite_name() + "_" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';  // parameterised tests
    // The process id keeps apart the same test run at the same time from another build tree.
    name += "_" + std::to_string(::getpid());
    folder_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(folder_);
    return folder_;
  }

  // Boots the machine of a machine folder (see fresh_folder).
  void boot_folder(const std::filesystem::path& dir) {
    boot_spec(machine::MachineSpec::from_folder(dir));
  }

  // Ends the program and the machine as a shutdown does, then switches the machine on again
  // from the same description: only what the boards keep in their NV folders survives. The
  // updater's state starts afresh, as in a new process.
  void power_cycle() {
    end_machine();
    if (HasFatalFailure()) return;
    reset_updater_state();
    boot_spec(spec_);
  }

  machine::Machine& m() {
    return *m_;
  }
  board::Harness& hw(int i = 0) {
    return m_->harness(i);
  }
  sim::Nanos now() {
    return m_->engine().now();
  }

  // Runs body in the updater's process and expects it to end normally.
  void run(std::function<void()> body, sim::Nanos limit = 3600 * kSecond) {
    ASSERT_TRUE(m_) << "no machine";
    machine::Result r = m_->run_in_process(*updater_, std::move(body), limit);
    ASSERT_TRUE(r.finished()) << r.report << "\n" << m_->seed_note();
  }

  // The updater's debug lines since the last call.
  Lines take_debug() {
    Lines lines = updater_->debug_output();
    sim::win32::clear_debug_output(updater_->kernel_process());
    return lines;
  }

  // open_dev in the updater's process; the handles stay open until the test ends.
  BOOL open_boards() {
    BOOL found = FALSE;
    run([&] { found = open_dev(); });
    return found;
  }

  // The program's handles close when it ends; here the process outlives the test body.
  void end_machine() {
    if (!m_) return;
    run([] {
      for (ULONG i = 0; i < board_table.count; i++) CloseHandle(board_table.entries[i].handle);
    });
    machine::Result r = m_->shutdown();
    EXPECT_TRUE(r.finished()) << r.report;
    EXPECT_EQ(m_->problems(), "");
    if (HasFailure()) std::cerr << "[k718_fwu] " << m_->seed_note() << "\n";
    updater_ = nullptr;
    m_.reset();
  }

  void TearDown() override {
#if defined(__SANITIZE_ADDRESS__)
    if (leaks_ignored_) __lsan_enable();
#endif
    end_machine();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  std::unique_ptr<machine::Machine> m_;
  machine::MachineSpec spec_;
  machine::Process* updater_ = nullptr;
  std::filesystem::path folder_;
  bool leaks_ignored_ = false;
};

}  // namespace fwutest
