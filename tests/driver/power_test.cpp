// Power: the board follows the system to D3 and back, stopping and resuming its capture, and
// refuses to let the system sleep where power requests cannot be handled (before WDM 6.0).
#include "control_fixture.h"

namespace k718test {
namespace {

using board::Mezzanine;

std::vector<std::uint8_t> start_line() {
  IO_STATE_RECORD r{};
  r.state = K718_LINE_STARTED;
  return bytes_of(r);
}

class Power : public DriverTest {
 protected:
  // Device power requests that reached the bus driver, in order ("D3", "D0").
  std::vector<int> device_states() {
    std::vector<int> states;
    for (const machine::PowerRecord& p : m().power_log(0)) {
      if (!p.system && p.minor == 2) states.push_back(p.state);
    }
    return states;
  }
  std::uint64_t bytes_to_host() { return hw().stream_counters().bytes_to_host; }
};

// A capture for the channels (mode 1) stops before the board leaves D0 and resumes on return.
TEST_F(Power, SleepDuringChannelCaptureResumesIt) {
  boot();
  machine::Process& p = m().create_process("recorder");
  HANDLE cfg = INVALID_HANDLE_VALUE, line = INVALID_HANDLE_VALUE;
  std::uint32_t before_sleep = 0;
  m().run_in_process(p, [&] {
    cfg = open_device(kConfig);
    line = open_device(line_in(1));
    ASSERT_NE(line, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(ioctl(line, IOCTL_TALVEKA_IO_SET_STATE, start_line(), 0).ok);
    Sleep(100);
    before_sleep = ioctl(line, IOCTL_TALVEKA_IO_GET_STATE, nullptr, 0, 10).u32(4);
  });
  ASSERT_GT(before_sleep, 0u);

  machine::PowerResult s = m().sleep();
  ASSERT_TRUE(s.ok()) << s.report;
  EXPECT_FALSE(s.vetoed);
  EXPECT_EQ(m().pci_power_state(0), 3) << "the function was put into D3";
  EXPECT_EQ(device_states(), (std::vector<int>{4}));
  std::uint64_t stopped_at = bytes_to_host();
  m().run_for(2 * machine::kSecond);
  EXPECT_EQ(bytes_to_host(), stopped_at) << "no DMA while the board sleeps";

  // While the board is out of D0 control requests are refused.
  m().run_in_process(p, [&] {
    EXPECT_EQ(status_of(ioctl(line, IOCTL_TALVEKA_IO_GET_STATE, nullptr, 0, 10)),
              K718_STATUS_INVALID_PARAMETER);
  });

  machine::PowerResult w = m().wake();
  ASSERT_TRUE(w.ok()) << w.report;
  EXPECT_EQ(m().pci_power_state(0), 0);
  EXPECT_EQ(device_states(), (std::vector<int>{4, 1}));
  m().run_in_process(p, [&] {
    Sleep(200);
    Reply r = ioctl(line, IOCTL_TALVEKA_IO_GET_STATE, nullptr, 0, 10);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.u16(0), K718_LINE_STARTED);
    EXPECT_GT(r.u32(4), before_sleep) << "the line receives audio again";
    EXPECT_EQ(ioctl(cfg, IOCTL_MZRW_GET_INPUT_OUTPUT_STATE, nullptr, 0, 24).u32(0), 1u);
    CloseHandle(line);
    CloseHandle(cfg);
  });
  EXPECT_GT(bytes_to_host(), stopped_at);
}

// A raw capture (mode 2) is resumed as a raw capture.
TEST_F(Power, SleepDuringRawCaptureResumesIt) {
  boot();
  machine::Process& p = m().create_process("updater");
  HANDLE raw = INVALID_HANDLE_VALUE;
  m().run_in_process(p, [&] {
    raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(ioctl(raw, IOCTL_MZRW_START_INPUT_DMA, u32_bytes(1), 0).ok);
    Sleep(100);
  });
  ASSERT_TRUE(m().sleep().ok());
  std::uint64_t stopped_at = bytes_to_host();
  m().run_for(machine::kSecond);
  EXPECT_EQ(bytes_to_host(), stopped_at);
  ASSERT_TRUE(m().wake().ok());
  m().run_in_process(p, [&] {
    Sleep(100);
    Reply s = ioctl(raw, IOCTL_MZRW_GET_INPUT_OUTPUT_STATE, nullptr, 0, 24);
    EXPECT_EQ(s.u32(0), 1u);
    std::vector<std::uint8_t> buf(512);
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(raw, buf.data(), 512, &got, nullptr));
    EXPECT_EQ(got, 512u) << "raw frames flow again";
    // A second start is still refused: the resumed capture is the raw one.
    EXPECT_EQ(status_of(ioctl(raw, IOCTL_MZRW_START_INPUT_DMA, u32_bytes(1), 0)),
              K718_STATUS_UNSUCCESSFUL);
    CloseHandle(raw);
  });
  EXPECT_GT(bytes_to_host(), stopped_at);
}

// Channels closed while the board sleeps: nothing is resumed for them, and the board can be
// opened afresh afterwards.
TEST_F(Power, ChannelsClosedDuringSleepAreNotResumed) {
  boot();
  machine::Process& p = m().create_process("recorder");
  HANDLE cfg = INVALID_HANDLE_VALUE;
  m().run_in_process(p, [&] { cfg = open_device(kConfig); });
  ASSERT_NE(cfg, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(m().sleep().ok());
  m().run_in_process(p, [&] { CloseHandle(cfg); });
  ASSERT_TRUE(m().wake().ok());
  std::uint64_t after_wake = bytes_to_host();
  m().run_for(machine::kSecond);
  EXPECT_EQ(bytes_to_host(), after_wake) << "no capture without a channel";
  m().run_in_process(p, [&] {
    // The next open goes to the second unit; the one after it starts the capture again.
    std::vector<HANDLE> again = open_capturing_config();
    ASSERT_EQ(again.size(), 2u) << "a new configuration channel starts a capture";
    HANDLE line = open_device(line_in(0));
    ASSERT_TRUE(ioctl(line, IOCTL_TALVEKA_IO_SET_STATE, start_line(), 0).ok);
    Sleep(200);
    EXPECT_GT(ioctl(line, IOCTL_TALVEKA_IO_GET_STATE, nullptr, 0, 10).u32(4), 0u);
    CloseHandle(line);
    for (HANDLE h : again) CloseHandle(h);
  });
}

TEST_F(Power, SleepWithoutCaptureTouchesOnlyThePowerState) {
  boot();
  ASSERT_TRUE(m().sleep().ok());
  EXPECT_EQ(m().pci_power_state(0), 3);
  ASSERT_TRUE(m().wake().ok());
  EXPECT_EQ(m().pci_power_state(0), 0);
  m().run_in_process(true, [&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ioctl(raw, IOCTL_MZRW_GET_INPUT_OUTPUT_STATE, nullptr, 0, 24).u32(0), 0u);
    EXPECT_TRUE(ioctl(raw, IOCTL_MZRW_IS_MEZZANINE_INSTALLED, nullptr, 0, 4).ok);
    CloseHandle(raw);
  });
  // Sleep and wake twice more: the bookkeeping returns to D0 each time.
  for (int round = 0; round < 2; round++) {
    ASSERT_TRUE(m().sleep().ok());
    ASSERT_TRUE(m().wake().ok());
  }
  EXPECT_EQ(device_states(), (std::vector<int>{4, 1, 4, 1, 4, 1}));
  EXPECT_EQ(m().kernel().device_power_state(m().top(0)), 1);
}

// With no pool for the record that orders the two completions, the system request is still
// carried through by the device request's callback.
TEST_F(Power, SleepAndWakeWithoutPool) {
  boot();
  m().kernel().faults().fail_always(sim::kernel::FaultSite::ExAllocatePoolWithTag, m().driver());
  machine::PowerResult s = m().sleep();
  machine::PowerResult w = m().wake();
  std::uint64_t refused =
      m().kernel().faults().injected(sim::kernel::FaultSite::ExAllocatePoolWithTag);
  m().kernel().faults().clear(sim::kernel::FaultSite::ExAllocatePoolWithTag);
  ASSERT_TRUE(s.ok()) << s.report;
  ASSERT_TRUE(w.ok()) << w.report;
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(device_states(), (std::vector<int>{4, 1}));
  EXPECT_EQ(m().pci_power_state(0), 0);
}

TEST_F(Power, QueriesAreRefusedBeforeWdm6) {
  boot({.wdm6 = false});
  machine::PowerResult s = m().sleep();
  ASSERT_TRUE(s.finished()) << s.report;
  EXPECT_TRUE(s.vetoed);
  EXPECT_EQ(s.vetoing_board, 0);
  EXPECT_EQ(std::uint32_t(s.veto_status), K718_STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(m().asleep());
  EXPECT_EQ(m().pci_power_state(0), 0);
  // The board keeps working.
  m().run_in_process(true, [&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(ioctl(raw, IOCTL_MZRW_IS_MEZZANINE_INSTALLED, nullptr, 0, 4).ok);
    CloseHandle(raw);
  });
}

TEST_F(Power, QueriesAreAnsweredWithWdm6) {
  boot();
  machine::PowerResult s = m().sleep();
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s.vetoed);
  bool queried = false;
  for (const machine::PowerRecord& r : m().power_log(0)) {
    if (r.minor == 3) {
      queried = true;
      EXPECT_EQ(r.status, 0) << "the query reached the bus driver as a success";
    }
  }
  EXPECT_TRUE(queried);
  ASSERT_TRUE(m().wake().ok());
}

}  // namespace
}  // namespace k718test
