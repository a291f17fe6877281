// A simulated machine with nothing but the kernel: an engine, a kernel, helpers to run code in
// a system or user thread, and a register model that records what reaches it.
#pragma once

#include <wdm.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "sim/kernel.h"
#include "toys/toy.h"

namespace kernel_test {

// A device window that answers reads from a bank of bytes and records every access.
struct RecordingDevice : sim::kernel::IoHandler {
  struct Access {
    bool write;
    std::uint64_t offset;
    unsigned width;
    std::uint32_t value;
    bool operator==(const Access&) const = default;
  };
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(0x100);
  std::vector<Access> log;
  std::uint32_t read(std::uint64_t offset, unsigned width) override {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i)
      v |= std::uint32_t{offset + i < bytes.size() ? bytes[offset + i] : std::uint8_t{0xFF}}
           << (8 * i);
    log.push_back({false, offset, width, v});
    return v;
  }
  void write(std::uint64_t offset, unsigned width, std::uint32_t value) override {
    for (unsigned i = 0; i < width; ++i)
      if (offset + i < bytes.size())
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    log.push_back({true, offset, width, value});
  }
};

class KernelTest : public ::testing::Test {
 protected:
  sim::Engine engine;
  sim::kernel::Kernel kernel{engine};

  // Runs body in a system thread until it ends (or the run stops otherwise).
  sim::Outcome run(std::function<void()> body, sim::Nanos limit = 600'000'000'000ull) {
    sim::Thread* t = engine.spawn("test", std::move(body), sim::ThreadKind::System);
    return engine.run_until_finished(t, limit);
  }
  // Runs body in a user thread of a process (elevated unless said otherwise).
  sim::Outcome run_user(std::function<void()> body, bool elevated = true) {
    sim::kernel::Process* p = kernel.create_process("test.exe", elevated);
    sim::Thread* t = kernel.spawn_user_thread(p, "user", std::move(body));
    return engine.run_until_finished(t, 600'000'000'000ull);
  }
  // The text of the run's failure: where a bug check names itself.
  std::string report() const { return engine.report(); }

  void TearDown() override {
    if (HasFailure()) std::cout << sim::seed_note(engine) << "\n" << engine.report() << "\n";
  }
};

inline std::u16string u16(const char* s) {
  std::u16string r;
  while (*s) r += static_cast<char16_t>(*s++);
  return r;
}

}  // namespace kernel_test
