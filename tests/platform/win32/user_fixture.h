// A machine without boards whose C: is a fresh host folder, for the tests of user mode's
// files, clocks and environment.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "machine/machine.h"

namespace user_test {

namespace fs = std::filesystem;

// A failing test says which seed its machines ran with.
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

// A host folder of the test's own, removed afterwards.
class HostFolder {
 public:
  HostFolder() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    root_ = fs::temp_directory_path() / ("k718-user-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~HostFolder() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

  void put(const fs::path& relative, const std::string& bytes) const {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << bytes;
  }
  std::string get(const fs::path& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  bool has(const fs::path& relative) const { return fs::exists(root_ / relative); }

 private:
  fs::path root_;
};

// C: is the folder and every process starts at its root.
inline machine::MachineSpec spec_with_c(const HostFolder& folder) {
  machine::MachineSpec s;
  s.user.drives = {{'C', folder.root()}};
  s.user.start_directory = "C:\\";
  return s;
}

// Runs the body in the process and fails the test when the run does not finish.
template <typename Body>
void in_process(machine::Machine& m, machine::Process& p, Body body) {
  const machine::Result r = m.run_in_process(p, body);
  ASSERT_TRUE(r.finished()) << r.report << m.seed_note();
}

template <typename Body>
void in_app(machine::Machine& m, Body body) {
  in_process(m, m.create_process("app"), body);
}

}  // namespace user_test
