// Shared set-up of the white-box driver tests: a simulated machine with the driver linked into
// the test (its routines can be called directly in kernel context), applications that open the
// board through the kernel stand-in's user/kernel boundary, and the end-of-test checks (no bug
// check, no leak, no request left pending).
#pragma once

#include "k718.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/harness.h"
#include "machine/machine.h"
#include "sim/kernel.h"

namespace k718test {

using machine::kMillisecond;
using machine::kSecond;

// The bus driver completes each device power request at PASSIVE_LEVEL or DISPATCH_LEVEL, a
// seeded draw, as Windows allows either.
inline machine::BoardSpec board_spec(board::Mezzanine mezzanine = board::Mezzanine::None) {
  machine::BoardSpec spec;
  spec.board.mezzanine = mezzanine;
  spec.device_power_completion = machine::PowerCompletion::Either;
  return spec;
}

inline machine::MachineSpec machine_spec(std::vector<machine::BoardSpec> boards) {
  machine::MachineSpec spec;
  spec.boards = std::move(boards);
  return spec;
}

inline machine::DriverImage driver_image() {
  return machine::DriverImage::in_process(&DriverEntry);
}

// A machine with the driver installed (not yet started unless start() is called).
class DriverMachine {
 public:
  explicit DriverMachine(machine::MachineSpec spec) : m_(std::move(spec)) {
    installed_ = m_.install(driver_image(), K718_DRIVER_INF);
  }
  ~DriverMachine() = default;

  machine::Machine& m() { return m_; }
  const machine::Result& installed() const { return installed_; }
  board::Harness& harness(int i = 0) { return m_.harness(i); }
  sim::kernel::Kernel& kernel() { return m_.kernel(); }
  sim::Nanos now() { return m_.engine().now(); }

  // The board's device extension (the top of its stack is the driver's device object).
  PDEVICE_EXTENSION ext(int i = 0) {
    PDEVICE_OBJECT top = m_.top(i);
    return top != nullptr ? static_cast<PDEVICE_EXTENSION>(top->DeviceExtension) : nullptr;
  }

  // Runs body in a system thread at PASSIVE_LEVEL and waits for it.
  machine::Result kernel_call(std::function<void()> body, sim::Nanos limit = 600 * kSecond) {
    return m_.run_in_kernel(std::move(body), limit);
  }

  // Runs body as an application in an elevated process.
  machine::Result app(std::function<void()> body, sim::Nanos limit = 600 * kSecond) {
    return m_.run_in_process(true, std::move(body), limit);
  }

  // Removes every board, unloads the driver and reports what went wrong (empty: nothing).
  std::string finish() {
    machine::Result r = m_.shutdown();
    std::string problems = m_.problems();
    if (!r.finished()) problems += "shutdown: " + r.report;
    return problems;
  }

 private:
  machine::Machine m_;
  machine::Result installed_;
};

// Starts every board of a machine whose driver is installed and hands back board 0's extension.
// A failure here is fatal to the calling SetUp(), so the test body does not run.
inline void start_boards_and_take_extension(DriverMachine& dm, PDEVICE_EXTENSION* ext) {
  ASSERT_TRUE(dm.installed().ok()) << dm.installed().report;
  machine::Result r = dm.m().start_boards();
  ASSERT_TRUE(r.ok()) << r.report;
  *ext = dm.ext();
  ASSERT_NE(*ext, nullptr);
}

// ---- applications (inside an app() body) ------------------------------------------------------

inline std::u16string board_path(int number, const std::u16string& file_part = u"") {
  std::u16string path = u"\\\\.\\718_";
  std::string digits = std::to_string(number);
  path.append(digits.begin(), digits.end());
  if (!file_part.empty()) path += u"\\" + file_part;
  return path;
}

inline std::u16string line_in(int i) {
  std::string s = "PHONE_LINE" + std::to_string(i) + "_IN_DEV";
  return std::u16string(s.begin(), s.end());
}
inline std::u16string line_out(int i) {
  std::string s = "PHONE_LINE" + std::to_string(i) + "_OUT_DEV";
  return std::u16string(s.begin(), s.end());
}

struct Opened {
  sim::kernel::Status status = 0;
  sim::kernel::Handle handle = nullptr;
  bool ok() const { return status >= 0; }
};

inline Opened open_board(int number, const std::u16string& file_part = u"") {
  Opened o;
  o.status = sim::kernel::Kernel::current()->user_open(
      board_path(number, file_part), sim::kernel::kGenericRead | sim::kernel::kGenericWrite,
      &o.handle);
  return o;
}

inline void close_board(Opened& o) {
  if (o.ok() && o.handle != nullptr) sim::kernel::Kernel::current()->user_close(o.handle);
  o.handle = nullptr;
}

struct ReadResult {
  sim::kernel::Status status = 0;
  std::vector<std::uint8_t> data;  // the whole buffer (0xEE where the driver left it)
  std::uint32_t returned = 0;
};

inline ReadResult read_board(const Opened& o, std::uint32_t length) {
  ReadResult r;
  r.data.assign(length, 0xEE);
  r.status =
      sim::kernel::Kernel::current()->user_read(o.handle, r.data.data(), length, &r.returned);
  return r;
}

// ---- the capture stream -----------------------------------------------------------------------

inline std::vector<std::uint8_t> audio_frame(std::uint8_t line, std::uint8_t fill) {
  std::vector<std::uint8_t> f(FRAME_SIZE, fill);
  f[0] = FRAME_MARK;
  f[1] = line;
  f[2] = 0;
  f[3] = 0;
  for (int k = 0; k < FRAME_PAYLOAD; k++) f[FRAME_HEADER + k] = std::uint8_t(fill + k);
  return f;
}

struct SubRecord {
  std::uint8_t state0 = 0, state1 = 0;
  std::int8_t state2 = 0;
  std::uint16_t level = 0;
  std::uint8_t digit_count = 0;
  std::vector<std::uint8_t> codes;  // up to 32 digit codes
};

inline std::vector<std::uint8_t> state_frame(std::uint8_t type, const std::vector<SubRecord>& subs,
                                             int bad_at = -1) {
  std::vector<std::uint8_t> f(FRAME_SIZE, 0);
  f[0] = FRAME_MARK;
  f[1] = type;
  for (int k = 0; k < STATE_SUBRECORDS; k++) {
    std::uint8_t* s = &f[FRAME_HEADER + STATE_SUBRECORD_SIZE * k];
    SubRecord r = k < int(subs.size()) ? subs[k] : SubRecord{};
    s[0] = std::uint8_t(0x80 + k + (k == bad_at ? 1 : 0));
    s[1] = STATE_SUBRECORD_TAG;
    s[3] = r.state0;
    s[4] = r.state1;
    s[5] = std::uint8_t(r.state2);
    s[8] = std::uint8_t(r.level);
    s[9] = std::uint8_t(r.level >> 8);
    s[11] = r.digit_count;
    for (std::size_t c = 0; c < r.codes.size() && c < 32; c++) {
      s[12 + c / 2] |= std::uint8_t((r.codes[c] & 0x0F) << (c % 2 ? 4 : 0));
    }
  }
  return f;
}

inline void append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

inline std::uint16_t word_at(const UCHAR* block, int index) {
  return std::uint16_t(block[2 * index] | (block[2 * index + 1] << 8));
}

}  // namespace k718test
