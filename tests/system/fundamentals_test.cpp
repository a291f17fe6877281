// Device fundamentals: the driver under Plug and Play, power and hostile applications while I/O
// is going on. Every test ends with the machine shut down and checked: no bug check, no leak, no
// request left pending.
#include "control_fixture.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>

namespace k718test {
namespace {

using board::Mezzanine;

constexpr std::uint8_t kQueryRemove = 0x01;
constexpr std::uint8_t kCancelRemove = 0x03;

// A recording application: one configuration channel and one started line, read every 20 ms
// until told to stop. Reads and requests may fail while the board is away or asleep.
struct Recorder {
  machine::Machine& m;
  machine::Process* process = nullptr;
  bool stop = false;
  bool finished = false;
  bool opened = false;
  std::uint64_t bytes = 0;
  std::uint64_t failed_reads = 0;
  int line = 0;

  void start() {
    process = &m.create_process("recorder");
    m.spawn(*process, "recorder", [this] { body(); });
  }
  void body() {
    std::vector<HANDLE> cfg = open_capturing_config();
    HANDLE h = open_device(line_in(line));
    opened = !cfg.empty() && h != INVALID_HANDLE_VALUE;
    if (opened) {
      IO_STATE_RECORD s{};
      s.state = K718_LINE_STARTED;
      DWORD got = 0;
      DeviceIoControl(h, IOCTL_TALVEKA_IO_SET_STATE, &s, sizeof(s), nullptr, 0, &got, nullptr);
      std::vector<std::uint8_t> buffer(0x8000);
      sim::Nanos next = m.engine().now();
      while (!stop) {
        next += 20 * machine::kMillisecond;
        m.engine().sleep_until(next);
        DWORD n = 0;
        if (ReadFile(h, buffer.data(), DWORD(buffer.size()), &n, nullptr)) {
          bytes += n;
        } else {
          failed_reads++;
        }
      }
    }
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    for (HANDLE c : cfg) CloseHandle(c);
    finished = true;
  }
  machine::Result finish() {
    stop = true;
    return m.run_until([this] { return finished; }, 10 * machine::kSecond);
  }
};

class Fundamentals : public DriverTest {
 protected:
  // Runs the machine for a while and says whether the recorder received audio meanwhile.
  bool audio_flows(Recorder& r, sim::Nanos how_long = 300 * machine::kMillisecond) {
    std::uint64_t before = r.bytes;
    m().run_for(how_long);
    return r.bytes > before;
  }
};

TEST_F(Fundamentals, SurpriseRemovalDuringCaptureWithHandlesOpen) {
  boot();
  Recorder rec{m()};
  rec.start();
  ASSERT_TRUE(audio_flows(rec));
  ASSERT_TRUE(rec.opened);

  // A second application keeps a line channel open across the removal.
  machine::Process& other = m().create_process("monitor");
  HANDLE line = INVALID_HANDLE_VALUE;
  m().run_in_process(other, [&] { line = open_device(line_in(5)); });
  ASSERT_NE(line, INVALID_HANDLE_VALUE);

  machine::Result r = m().surprise_remove(0);
  ASSERT_TRUE(r.finished()) << r.report;
  EXPECT_EQ(m().state(0), machine::BoardState::SurpriseRemoved);

  // Requests on the open handle of a board that is gone end, each with one of the driver's
  // statuses, and touch nothing that is no longer mapped.
  m().run_in_process(other, [&] {
    struct Case {
      DWORD code;
      std::vector<std::uint8_t> in;
      DWORD out_len;
    } cases[] = {
        {IOCTL_TALVEKA_IO_GET_STATE, {}, 10},
        {IOCTL_TALVEKA_GET_PHONE_LINE_SETTING, {}, 44},
        {IOCTL_TALVEKA_GET_ATTENUATION, {}, 10},
        {IOCTL_MZRW_READ_MEMORY, memory_request(0, 4, 0x7C), 4},
        {IOCTL_MZRW_WRITE_MEMORY, memory_request(1, 4, 0, 0x14), 0},
        {IOCTL_MZRW_READ_MEMORY, memory_request(2, 4, 0), 4},
        {IOCTL_TALVEKA_TEST_DEVICE, {}, 8},
    };
    for (const Case& c : cases) {
      Reply reply = ioctl(line, c.code, c.in, c.out_len);
      std::uint32_t status = status_of(reply);
      EXPECT_TRUE(status == K718_STATUS_SUCCESS || status == K718_STATUS_UNSUCCESSFUL ||
                  status == K718_STATUS_INVALID_PARAMETER || status == K718_STATUS_NOT_SUPPORTED)
          << std::hex << c.code << " error " << std::dec << reply.error;
    }
    CloseHandle(line);
  });
  // The application goes on for a while against a board that is gone; nothing hangs.
  m().run_for(500 * machine::kMillisecond);
  std::uint64_t after_removal = rec.bytes;
  m().run_for(200 * machine::kMillisecond);
  EXPECT_EQ(rec.bytes, after_removal) << "no audio from a board that is gone";

  r = rec.finish();
  ASSERT_TRUE(r.finished()) << r.report;
  // The last handle closed: the removal completes.
  r = m().run_until([&] { return m().state(0) == machine::BoardState::Removed; },
                    10 * machine::kSecond);
  ASSERT_TRUE(r.finished()) << r.report;
  EXPECT_EQ(m().kernel().live_mappings(m().driver()), 0u);
}

TEST_F(Fundamentals, RemovalRefusedWhileOpenAndCancelledRemoval) {
  boot();
  Recorder rec{m()};
  rec.start();
  ASSERT_TRUE(audio_flows(rec));

  machine::Result r = m().remove_board(0);
  ASSERT_TRUE(r.finished()) << r.report;
  EXPECT_LT(r.status, 0) << "a board with open handles is not removed";
  EXPECT_EQ(m().state(0), machine::BoardState::Started);
  EXPECT_TRUE(audio_flows(rec));

  r = m().send_pnp(0, kQueryRemove);
  ASSERT_TRUE(r.finished()) << r.report;
  r = m().send_pnp(0, kCancelRemove);
  ASSERT_TRUE(r.finished()) << r.report;
  EXPECT_EQ(m().state(0), machine::BoardState::Started);
  EXPECT_TRUE(audio_flows(rec)) << "capture goes on after a cancelled removal";

  r = rec.finish();
  ASSERT_TRUE(r.finished()) << r.report;
  r = m().remove_board(0);
  ASSERT_TRUE(r.ok()) << r.report;
  EXPECT_EQ(m().top(0), m().pdo(0)) << "only the bus driver's object is left";
}

TEST_F(Fundamentals, StopAndRestartForARebalance) {
  boot();
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    Recorder rec{m()};
    rec.line = 2 + round;
    rec.start();
    ASSERT_TRUE(audio_flows(rec));
    ASSERT_TRUE(rec.finish().finished());

    machine::Result r = m().stop_board(0);
    ASSERT_TRUE(r.ok()) << r.report;
    EXPECT_EQ(m().state(0), machine::BoardState::Stopped);
    r = m().restart_board(0);
    ASSERT_TRUE(r.ok()) << r.report;
    EXPECT_EQ(m().state(0), machine::BoardState::Started);
  }
  // The restarted board serves control requests and capture as before.
  Recorder rec{m()};
  rec.start();
  EXPECT_TRUE(audio_flows(rec));
  ASSERT_TRUE(rec.finish().finished());
  app([&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ioctl(raw, IOCTL_MZRW_IS_MEZZANINE_INSTALLED, nullptr, 0, 4).u32(0), 1u);
    CloseHandle(raw);
  });
}

// A rebalance while an application records: its handles stay open across the stop, and the
// capture goes on once the board has started again.
TEST_F(Fundamentals, RebalanceWithHandlesOpen) {
  boot();
  Recorder rec{m()};
  rec.start();
  ASSERT_TRUE(audio_flows(rec));
  machine::Result r = m().stop_board(0);
  ASSERT_TRUE(r.ok()) << r.report;
  m().run_for(200 * machine::kMillisecond);
  r = m().restart_board(0);
  ASSERT_TRUE(r.ok()) << r.report;
  EXPECT_EQ(m().state(0), machine::BoardState::Started);
  EXPECT_TRUE(audio_flows(rec)) << "the capture resumes on the restarted board";
  ASSERT_TRUE(rec.finish().finished());
}

// A rebalance while a DSP transaction waits for the board's answer: the query-stop lets it end
// before the hardware goes, so the answer still ends the wait and no step times out (the DSP
// answers after 2 s, the time-out is 9 s).
TEST_F(Fundamentals, RebalanceWhileADspTransactionWaits) {
  boot({Mezzanine::None});
  hw().faults().dsp[0].extra_delay = 2 * machine::kSecond;
  machine::Process& p = m().create_process("updater");
  Reply result;
  bool done = false;
  sim::Nanos took = 0;
  m().spawn(p, "firmware address", [&] {
    HANDLE raw = open_device();
    if (raw != INVALID_HANDLE_VALUE) {
      FIRMWARE_ADDR_REQUEST request{};
      request.header[0] = 0xA2;  // where the application starts
      sim::Nanos start = m().engine().now();
      result = ioctl(raw, IOCTL_718_READ_FIRMWARE_ADDR, bytes_of(request), 8);
      took = m().engine().now() - start;
      CloseHandle(raw);
    }
    done = true;
  });
  m().run_for(500 * machine::kMillisecond);
  ASSERT_FALSE(done) << "the transaction is still waiting for the DSP";
  machine::Result r = m().stop_board(0);
  ASSERT_TRUE(r.ok()) << r.report;
  r = m().restart_board(0);
  ASSERT_TRUE(r.ok()) << r.report;
  hw().faults().dsp[0].extra_delay = 0;
  r = m().run_until([&] { return done; }, 60 * machine::kSecond);
  ASSERT_TRUE(r.ok()) << r.report;
  EXPECT_TRUE(result.ok) << "status " << std::hex << status_of(result);
  EXPECT_LT(took, 9 * machine::kSecond) << "no answer was lost to a time-out";
}

TEST_F(Fundamentals, SleepWithIoBeforeDuringAndAfter) {
  boot();
  Recorder rec{m()};
  rec.start();
  ASSERT_TRUE(audio_flows(rec));
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    machine::PowerResult s = m().sleep();
    ASSERT_TRUE(s.ok()) << s.report;
    std::uint64_t failed = rec.failed_reads;
    m().run_for(300 * machine::kMillisecond);
    EXPECT_GT(rec.failed_reads, failed) << "reads are refused while the board sleeps";
    machine::PowerResult w = m().wake();
    ASSERT_TRUE(w.ok()) << w.report;
    EXPECT_TRUE(audio_flows(rec)) << "capture resumes after the wake";
  }
  ASSERT_TRUE(rec.finish().finished());
}

// ---- random control requests
// ---------------------------------------------------------------------

const DWORD kKnownCodes[] = {
    IOCTL_TALVEKA_RESET_BOARD,
    IOCTL_TALVEKA_LOAD_PROGRAMM,
    IOCTL_TALVEKA_IO_SET_STATE,
    IOCTL_TALVEKA_IO_GET_STATE,
    IOCTL_TALVEKA_MEM_OPERATION,
    IOCTL_TALVEKA_START_MEMORY,
    IOCTL_TALVEKA_SET_ATTENUATION,
    IOCTL_TALVEKA_GET_ATTENUATION,
    IOCTL_TALVEKA_GET_PHONE_LINE_STATE,
    IOCTL_TALVEKA_SET_PHONE_LINE_STATE,
    IOCTL_TALVEKA_GET_PHONE_LINE_SETTING,
    IOCTL_TALVEKA_SET_PHONE_LINE_SETTING,
    IOCTL_TALVEKA_IO_SET_MODE,
    IOCTL_TALVEKA_IO_SET_AIC10_FREQ,
    IOCTL_TALVEKA_IO_GET_AIC10_FREQ,
    IOCTL_TALVEKA_GET_DMA_BUFFER_STATE,
    IOCTL_TALVEKA_CALIBRATION,
    IOCTL_TALVEKA_SET_POWER_INTERFACE,
    IOCTL_TALVEKA_APPLAY_CALIBRATION,
    IOCTL_TALVEKA_SET_MAX_VOLTAGE,
    IOCTL_TALVEKA_GET_MAX_VOLTAGE,
    IOCTL_TALVEKA_GET_DEVICE_CAPS,
    IOCTL_TALVEKA_TEST_DEVICE,
    IOCTL_TALVEKA_GET_DEVICE_CONNECT,
    IOCTL_TALVEKA_IO_ASET_AIC10_FREQ,
    IOCTL_TALVEKA_SET_ATTENUATION_DB,
    IOCTL_TALVEKA_GET_ATTENUATION_DB,
    IOCTL_TALVEKA_STOP_WDT,
    IOCTL_TALVEKA_IO_SET_SYNCH_STATE,
    IOCTL_TALVEKA_GET_SYNCH_DMA_BUFFER_STATE,
    IOCTL_TALVEKA_GET_PHONE_LINE_ATTENUATION_SETTING,
    IOCTL_TALVEKA_SET_PHONE_LINE_ATTENUATION_SETTING,
    IOCTL_TALVEKA_GET_LINE_COEFFICIENTS,
    IOCTL_TALVEKA_SET_LINE_COEFFICIENTS,
    IOCTL_718_BLOCK_WRITE_EEPROM,
    IOCTL_718_BLOCK_READ_EEPROM,
    IOCTL_718_READ_FIRMWARE_ADDR,
    IOCTL_806_GET_VALUE,
    IOCTL_806_SET_VALUE,
    IOCTL_806_SET_CHANNEL_VALUE,
    IOCTL_806_GET_BLOCK_0E,
    IOCTL_806_SET_BLOCK_0C,
    IOCTL_806_GET_BLOCK_0F,
    IOCTL_806_COMMAND_0D,
    IOCTL_806_BLOCK_WRITE_EEPROM,
    IOCTL_806_BLOCK_READ_EEPROM,
    IOCTL_806_SET_SERIAL_NUMBER,
    IOCTL_806_GET_SERIAL_NUMBER,
    IOCTL_806_WRITE_FLASH_BLOCK,
    IOCTL_806_READ_FLASH_BLOCK,
    IOCTL_MZRW_READ_MEMORY,
    IOCTL_MZRW_WRITE_MEMORY,
    IOCTL_MZRW_START_INPUT_DMA,
    IOCTL_MZRW_GET_FEATURES,
    IOCTL_MZRW_GET_INPUT_OUTPUT_STATE,
    IOCTL_MZRW_SET_LINES_PROP,
    IOCTL_MZRW_SET_E1_RAW_DATA,
    IOCTL_MZRW_IS_MEZZANINE_INSTALLED,
    IOCTL_MZRW_GET_DEV_CONNECTION_INFO,
    IOCTL_MZRW_RESET,
    IOCTL_GET_BUSY,
};

struct Fuzzer {
  sim::Rng& rng;
  std::map<DWORD, int> unexpected;  // Win32 errors outside the driver's four statuses
  int requests = 0;

  std::uint32_t length() {
    switch (rng.below(4)) {
      case 0:
        return 0;
      case 1:
        return std::uint32_t(rng.below(16));
      case 2:
        return std::uint32_t(rng.below(300));
      default:
        return std::uint32_t(rng.below(4200));
    }
  }

  DWORD code() {
    if (rng.below(3) != 0) return kKnownCodes[rng.below(std::size(kKnownCodes))];
    // Any function of the device type, any access, any method.
    return (0x22u << 16) | (std::uint32_t(rng.below(4)) << 14) |
           ((0x800u + std::uint32_t(rng.below(0x200))) << 2) | std::uint32_t(rng.below(4));
  }

  // Keeps a request from reprogramming the machine under the driver: the memory window may
  // read anything, but writes only reach the local window's pins without the DSP reset bit
  // (a bridge or configuration write can move or stop what the driver relies on, and a held
  // DSP only makes the run slower).
  void tame(DWORD code, std::vector<std::uint8_t>& in) {
    if (code == IOCTL_MZRW_WRITE_MEMORY && in.size() >= 16) {
      in[0] = 1;
      in[1] = in[2] = in[3] = 0;
      in[12] &= ~0x20;
    }
  }

  void one(HANDLE h) {
    DWORD c = code();
    std::vector<std::uint8_t> in(length());
    for (auto& b : in) b = std::uint8_t(rng.next());
    // Packets with plausible headers now and then, so that deeper paths run too.
    if (!in.empty() && rng.below(2) == 0) in[0] = std::uint8_t(0xA0 + rng.below(5));
    tame(c, in);
    DWORD out_len = length();
    std::vector<std::uint8_t> out(out_len + 16, kFill);
    DWORD returned = 0xDEADBEEF;
    BOOL ok = DeviceIoControl(h, c, in.empty() ? nullptr : in.data(), DWORD(in.size()),
                              out_len ? out.data() : nullptr, out_len, &returned, nullptr);
    requests++;
    if (ok) {
      EXPECT_LE(returned, out_len) << std::hex << c;
      for (std::size_t i = out_len; i < out.size(); i++) {
        ASSERT_EQ(out[i], kFill) << "written past the output buffer, code " << std::hex << c;
      }
      return;
    }
    DWORD e = GetLastError();
    for (std::uint32_t s :
         {K718_STATUS_UNSUCCESSFUL, K718_STATUS_INVALID_PARAMETER, K718_STATUS_NOT_SUPPORTED}) {
      if (e == error_of(s)) return;
    }
    if (e == ERROR_ACCESS_DENIED) return;  // the I/O manager's check of the code's access
    unexpected[e]++;
  }
};

TEST_F(Fundamentals, RandomControlRequestsOnEveryKindOfHandle) {
  boot();
  sim::Rng& rng = m().engine().rng(sim::Stream::Test);
  Fuzzer fuzz{rng, {}, 0};
  const int kPerHandle = 1500;
  app(
      [&] {
        // The raw handle alone.
        HANDLE raw = open_device();
        ASSERT_NE(raw, INVALID_HANDLE_VALUE);
        for (int i = 0; i < kPerHandle && !::testing::Test::HasFatalFailure(); i++) fuzz.one(raw);
        CloseHandle(raw);
        // Channels: configuration, line input, and a line output beside them.
        HANDLE cfg = open_device(kConfig);
        HANDLE in = open_device(line_in(4));
        HANDLE out = open_device(line_out(4));
        ASSERT_NE(cfg, INVALID_HANDLE_VALUE);
        ASSERT_NE(in, INVALID_HANDLE_VALUE);
        ASSERT_NE(out, INVALID_HANDLE_VALUE);
        for (HANDLE h : {cfg, in, out}) {
          for (int i = 0; i < kPerHandle && !::testing::Test::HasFatalFailure(); i++) fuzz.one(h);
        }
        CloseHandle(out);
        CloseHandle(in);
        CloseHandle(cfg);
        // Afterwards the board still works for an honest application.
        raw = open_device();
        ASSERT_NE(raw, INVALID_HANDLE_VALUE);
        Reply f = ioctl(raw, IOCTL_MZRW_GET_FEATURES, nullptr, 0, 88);
        EXPECT_TRUE(f.ok);
        CloseHandle(raw);
      },
      24 * 3600 * machine::kSecond);
  EXPECT_EQ(fuzz.requests, 4 * kPerHandle);
  for (const auto& [error, count] : fuzz.unexpected) {
    ADD_FAILURE() << "Win32 error " << error << " seen " << count
                  << " times: not one of the driver's statuses";
  }
}

// ---- open/close storms
// ----------------------------------------------------------------------------

TEST_F(Fundamentals, OpenCloseStormsFromSeveralProcesses) {
  boot({.preemption = 0.2});
  sim::Rng& rng = m().engine().rng(sim::Stream::Test);
  const std::vector<std::string> names = {
      "",
      kConfig,
      "talveka_cfg",
      line_in(0),
      line_in(3),
      line_in(7),
      line_out(0),
      line_out(5),
      "PHONE_LINE8_IN_DEV",
      "NOT_A_CHANNEL",
      "phone_line3_in_dev",
  };
  int raw_open = 0, named_open = 0, config_open = 0, finished = 0, opens = 0, raw_opens = 0;
  std::map<std::string, int> line_open;
  const int kProcesses = 3, kThreads = 2, kRounds = 150;
  // The raw handle opens only while no channel of the board is open, and six threads almost
  // never leave such a moment by chance: every 50 ms, for 10 ms, they all ask for the raw
  // handle, so that it opens under any seed, beside the others' attempts.
  bool raw_rush = false;
  sim::EventId rush_event = 0;
  std::function<void()> rush = [&] {
    raw_rush = !raw_rush;
    rush_event = m().engine().after((raw_rush ? 10 : 40) * machine::kMillisecond, rush);
  };
  rush_event = m().engine().after(40 * machine::kMillisecond, rush);
  for (int p = 0; p < kProcesses; p++) {
    machine::Process& proc = m().create_process("storm" + std::to_string(p));
    for (int t = 0; t < kThreads; t++) {
      m().spawn(proc, "storm", [&] {
        for (int round = 0; round < kRounds; round++) {
          const std::string& name = raw_rush ? names[0] : names[rng.below(names.size())];
          HANDLE h = open_device(name);
          if (h != INVALID_HANDLE_VALUE) {
            opens++;
            bool is_raw = name.empty();
            bool is_config = !is_raw && (name == kConfig || name == "talveka_cfg");
            // The raw handle is exclusive: no named open while it is open, and it opens neither
            // beside another raw handle nor while a configuration channel runs the capture.
            if (is_raw) {
              EXPECT_EQ(raw_open, 0);
              INPUT_OUTPUT_STATE io{};
              DWORD n = 0;
              DeviceIoControl(h, IOCTL_MZRW_GET_INPUT_OUTPUT_STATE, nullptr, 0, &io, sizeof(io), &n,
                              nullptr);
              EXPECT_EQ(io.capture_running, 0u) << "a raw handle beside the channels' capture";
              raw_open++;
              raw_opens++;
            } else {
              EXPECT_EQ(raw_open, 0);
              named_open++;
            }
            std::string upper = name;
            for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
            bool is_line = upper.find("_IN_DEV") != std::string::npos;
            if (is_config) {
              EXPECT_LE(++config_open, 2) << "two units, two channels";
            }
            if (is_line) {
              EXPECT_LE(++line_open[upper], 2) << "lines i and i + 8";
            }
            DWORD got = 0;
            std::uint32_t word = 0;
            DeviceIoControl(h, IOCTL_MZRW_IS_MEZZANINE_INSTALLED, nullptr, 0, &word, 4, &got,
                            nullptr);
            m().engine().sleep_until(m().engine().now() +
                                     sim::Nanos(rng.below(5 * machine::kMillisecond)));
            if (is_raw)
              raw_open--;
            else
              named_open--;
            if (is_config) config_open--;
            if (is_line) line_open[upper]--;
            CloseHandle(h);
          } else {
            m().engine().sleep_until(m().engine().now() + 100 * machine::kMicrosecond);
          }
        }
        finished++;
      });
    }
  }
  machine::Result r =
      m().run_until([&] { return finished == kProcesses * kThreads; }, 600 * machine::kSecond);
  m().engine().cancel(rush_event);
  ASSERT_TRUE(r.finished()) << r.report;
  // Both sides of the exclusion were exercised.
  EXPECT_GT(raw_opens, 0);
  EXPECT_GT(opens - raw_opens, 0);
  // Nothing is left behind: the raw handle opens, then a channel starts and stops the capture.
  app([&] {
    HANDLE raw = open_device();
    ASSERT_NE(raw, INVALID_HANDLE_VALUE) << "no raw handle or capture thread left over";
    EXPECT_EQ(ioctl(raw, IOCTL_MZRW_GET_INPUT_OUTPUT_STATE, nullptr, 0, 24).u32(0), 0u);
    CloseHandle(raw);
    std::vector<HANDLE> cfg = open_capturing_config();
    ASSERT_FALSE(cfg.empty());
    EXPECT_EQ(ioctl(cfg.back(), IOCTL_MZRW_GET_INPUT_OUTPUT_STATE, nullptr, 0, 24).u32(0), 1u);
    for (HANDLE c : cfg) CloseHandle(c);
  });
}

}  // namespace
}  // namespace k718test
