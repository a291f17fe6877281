// Shared set-up of the control-code and power tests: a simulated machine with one board and the
// driver installed, applications that open the board's channels and send control requests, and
// the end-of-test checks (no bug check, no leak, no request left pending).
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/harness.h"
#include "machine/machine.h"
#include "sim/kernel.h"
#include "sim/win32.h"

#include "k718_ioctl.h"

#ifndef K718_DRIVER_MODULE
#error "K718_DRIVER_MODULE must name the driver module (k718.so)"
#endif
#ifndef K718_DRIVER_INF
#error "K718_DRIVER_INF must name base/k718.inf"
#endif

namespace k718test {

constexpr std::uint8_t kMarker = 0xCD;  // what the I/O manager leaves in unwritten buffer bytes
constexpr std::uint8_t kFill = 0xA5;    // what the tests put in their output buffers

// The Win32 error an application sees for a driver status.
inline DWORD error_of(std::uint32_t status) {
  return sim::win32::win32_error_from_status(static_cast<std::int32_t>(status));
}

// One control request as an application sees it.
struct Reply {
  bool ok = false;
  DWORD error = 0;                // GetLastError after a failure
  DWORD returned = 0;             // bytes the driver handed back
  std::vector<std::uint8_t> out;  // the whole output buffer after the call (kFill where untouched)

  std::uint16_t u16(std::size_t at) const { return out[at] | (out[at + 1] << 8); }
  std::uint32_t u32(std::size_t at) const {
    return out[at] | (out[at + 1] << 8) | (out[at + 2] << 16) | (std::uint32_t(out[at + 3]) << 24);
  }
  // The first `returned` bytes contain no byte the I/O manager filled in for the driver.
  bool clean() const {
    for (DWORD i = 0; i < returned; i++) {
      if (out[i] == kMarker) return false;
    }
    return true;
  }
};

// The status a reply stands for, in the driver's terms (success or one of its three failures).
inline std::uint32_t status_of(const Reply& r) {
  if (r.ok) return K718_STATUS_SUCCESS;
  for (std::uint32_t s :
       {K718_STATUS_UNSUCCESSFUL, K718_STATUS_INVALID_PARAMETER, K718_STATUS_NOT_SUPPORTED}) {
    if (error_of(s) == r.error) return s;
  }
  return 0xFFFFFFFFu;
}

inline Reply ioctl(HANDLE h, DWORD code, const void* in, DWORD in_len, DWORD out_len) {
  Reply r;
  r.out.assign(out_len, kFill);
  DWORD returned = 0xDEADBEEF;
  BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), in_len,
                            out_len ? r.out.data() : nullptr, out_len, &returned, nullptr);
  r.ok = ok != FALSE;
  r.error = r.ok ? 0 : GetLastError();
  r.returned = r.ok ? returned : 0;
  return r;
}

inline Reply ioctl(HANDLE h, DWORD code, const std::vector<std::uint8_t>& in, DWORD out_len) {
  return ioctl(h, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()), out_len);
}

template <typename T>
std::vector<std::uint8_t> bytes_of(const T& record) {
  std::vector<std::uint8_t> v(sizeof(T));
  std::memcpy(v.data(), &record, sizeof(T));
  return v;
}

inline std::vector<std::uint8_t> u32_bytes(std::uint32_t value) {
  return {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16),
          std::uint8_t(value >> 24)};
}

inline std::vector<std::uint8_t> memory_request(std::uint32_t space, std::uint32_t width,
                                                std::uint32_t offset, std::uint32_t value = 0) {
  MEMORY_REQUEST m{space, width, offset, value};
  return bytes_of(m);
}

inline HANDLE open_device(const std::string& file_part = "", int number = 0) {
  std::string name = "\\\\.\\718_" + std::to_string(number);
  if (!file_part.empty()) name += "\\" + file_part;
  return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

// Opens configuration channels until the board's capture runs, and returns them all. On a
// two-unit board the configuration opens alternate between the units, and an open that lands
// on the second unit while no capture runs does not start one.
inline std::vector<HANDLE> open_capturing_config() {
  std::vector<HANDLE> opened;
  for (int i = 0; i < 2; i++) {
    HANDLE h = CreateFileA("\\\\.\\718_0\\" K718_CONFIG_CHANNEL_NAME, GENERIC_READ | GENERIC_WRITE,
                           0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) break;
    opened.push_back(h);
    INPUT_OUTPUT_STATE s{};
    DWORD got = 0;
    if (DeviceIoControl(h, IOCTL_MZRW_GET_INPUT_OUTPUT_STATE, nullptr, 0, &s, sizeof(s), &got,
                        nullptr) &&
        s.capture_running == 1)
      break;
  }
  return opened;
}

inline std::string line_in(int i) {
  return "PHONE_LINE" + std::to_string(i) + "_IN_DEV";
}
inline std::string line_out(int i) {
  return "PHONE_LINE" + std::to_string(i) + "_OUT_DEV";
}
inline const char* kConfig = K718_CONFIG_CHANNEL_NAME;

struct BoardOptions {
  board::Mezzanine mezzanine = board::Mezzanine::K742;
  bool boots_at_power_on = false;  // true: bring-up finds the board running (no reset)
  bool wdm6 = true;
  bool d2_supported = false;
  // Probability of a switch to another runnable thread at every plain scheduling point, so that
  // concurrent requests interleave at every register access and kernel call.
  double preemption = 0.0;
  // As Windows allows, the bus driver may complete device power requests at DISPATCH_LEVEL:
  // by default each request's level is a seeded draw, so that a seed sweep sees both.
  machine::PowerCompletion device_power_completion = machine::PowerCompletion::Either;
};

// A booted machine with the driver started on one board.
class DriverTest : public ::testing::Test {
 protected:
  void boot(const BoardOptions& options = {}) {
    machine::MachineSpec spec;
    machine::BoardSpec b;
    b.board.mezzanine = options.mezzanine;
    b.board.boots_at_power_on = options.boots_at_power_on;
    b.board.d2_supported = options.d2_supported;
    b.device_power_completion = options.device_power_completion;
    spec.boards.push_back(b);
    spec.wdm6_available = options.wdm6;
    spec.engine.preemption = options.preemption;
    std::string why;
    m_ = machine::boot(spec, machine::DriverImage::from_module(K718_DRIVER_MODULE), K718_DRIVER_INF,
                       &why);
    ASSERT_TRUE(m_) << why;
  }

  machine::Machine& m() { return *m_; }
  board::Harness& hw() { return m_->board(0).harness(); }

  // Runs an application body in an elevated process and expects the run to end normally.
  void app(std::function<void()> body, machine::Nanos limit = machine::kDefaultLimit) {
    machine::Result r = m_->run_in_process(true, std::move(body), limit);
    ASSERT_TRUE(r.finished()) << r.report << "\n" << m_->seed_note();
  }

  void TearDown() override {
    if (!m_) return;
    machine::Result r = m_->shutdown();
    EXPECT_TRUE(r.finished()) << r.report;
    EXPECT_EQ(m_->problems(), "");
    if (HasFailure()) {
      std::cerr << "[k718] " << m_->seed_note() << "\n";
    }
  }

  std::unique_ptr<machine::Machine> m_;
};

}  // namespace k718test
