// A machine with the probe driver installed, and the application-side calls the tests make.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "machine/machine.h"
#include "probe_ioctl.h"

namespace probe_test {

// Every machine of these tests runs with the engine's default seed unless K718_SEED replaces
// it; a failing test says which one it was.
class SeedOnFailure : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (!info.result()->Failed()) return;
    const char* env = std::getenv("K718_SEED");
    const std::string seed = env ? env : std::to_string(sim::EngineConfig{}.seed);
    std::cout << "[  SEED    ] seed=" << seed << " (replay with K718_SEED=" << seed << ")\n";
  }
};

inline const bool kSeedListener = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SeedOnFailure);
  return true;
}();

inline machine::DriverImage probe_image() {
  return machine::DriverImage::from_module(PROBE_DRIVER_PATH);
}

// Boards without NV folders keep their state in memory.
inline machine::MachineSpec spec(int boards = 1) {
  machine::MachineSpec s;
  for (int i = 0; i < boards; ++i) s.boards.push_back({});
  return s;
}

inline std::unique_ptr<machine::Machine> started(machine::MachineSpec s) {
  auto m = std::make_unique<machine::Machine>(std::move(s));
  machine::Result r = m->install_service(probe_image(), "probe");
  EXPECT_TRUE(r.ok()) << "install: " << std::hex << r.status << "\n" << r.report << m->seed_note();
  r = m->start_boards();
  EXPECT_TRUE(r.ok()) << "start: " << std::hex << r.status << "\n" << r.report << m->seed_note();
  return m;
}

inline std::string device_name(int n) {
  return "\\\\.\\PROBE" + std::to_string(n);
}

// One control request on a fresh handle, made from a user thread. Returns the BOOL result.
template <typename In, typename Out>
BOOL control(HANDLE h, DWORD code, const In& in, Out* out, DWORD* returned = nullptr) {
  DWORD got = 0;
  BOOL ok =
      DeviceIoControl(h, code, const_cast<In*>(&in), sizeof(In), out, sizeof(Out), &got, nullptr);
  if (returned) *returned = got;
  return ok;
}

template <typename Out>
BOOL query(HANDLE h, DWORD code, Out* out) {
  DWORD got = 0;
  return DeviceIoControl(h, code, nullptr, 0, out, sizeof(Out), &got, nullptr);
}

// Runs body in an elevated process and fails the test when the run does not finish.
template <typename Body>
void in_app(machine::Machine& m, Body body, bool elevated = true) {
  machine::Result r = m.run_in_process(elevated, body);
  ASSERT_TRUE(r.finished()) << r.report;
}

}  // namespace probe_test
