// A recording session on a simulated two-unit board, measured from outside the driver: sixteen
// line channels read at a fixed period, the lines' byte counters sampled every millisecond, and
// the board's own frame stamps. From them: bytes produced and bytes read per line, bytes lost,
// and the latency of each audio frame from its DMA write into host memory to its arrival in
// its line's ring (the first counter sample that covers the frame; so the figure is rounded up
// to the sampling period).
//
// Used by the loss test (30 virtual seconds) and by the capture benchmark (10 virtual minutes).
#pragma once

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "board/harness.h"
#include "machine/machine.h"

#include "k718_ioctl.h"

namespace k718test {

struct CaptureSettings {
  sim::Nanos duration = 30 * machine::kSecond;  // of steady recording
  sim::Nanos read_period = 20 * machine::kMillisecond;
  sim::Nanos sample_period = machine::kMillisecond;
  std::uint32_t sample_rate = 96000;
  int lines = 16;
};

struct CaptureFigures {
  bool set_up = false;
  std::string failure;                       // why the session could not run, empty when it ran
  std::array<std::uint64_t, 16> produced{};  // audio payload the board wrote to the host
  std::array<std::uint64_t, 16> expected{};  // of it, what was written before the settling cut
  std::array<std::uint64_t, 16> counted{};   // the line's byte counter at the end
  std::array<std::uint64_t, 16> read{};      // bytes the application read
  std::uint64_t frames_measured = 0;         // audio frames whose latency was measured
  std::uint64_t frames_unmatched = 0;        // frames written before the cut and never in a ring
  std::uint64_t stamp_gaps = 0;              // frame numbers the stamp polls missed (must be 0)
  std::uint64_t board_frames_dropped = 0;
  double latency_max_ms = 0;
  double latency_p99_ms = 0;
  sim::Nanos latency_max_written = 0;  // when the slowest frame was written, since the start
  // Bytes that the board delivered in time and that never reached the application.
  std::uint64_t lost_bytes() const {
    std::uint64_t lost = 0;
    for (int l = 0; l < 16; l++) lost += expected[l] > counted[l] ? expected[l] - counted[l] : 0;
    for (int l = 0; l < 16; l++) lost += counted[l] > read[l] ? counted[l] - read[l] : 0;
    return lost;
  }
};

// Runs the session on machine `m`, whose board 0 has two units and is started.
class CaptureSession {
 public:
  CaptureSession(machine::Machine& m, CaptureSettings settings) : m_(m), s_(settings) {}

  CaptureFigures run() {
    board::Harness& hw = m_.board(0).harness();
    machine::Process& p = m_.create_process("recorder");
    std::array<HANDLE, 16> lines{};
    HANDLE cfg[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};

    // Lines first, started before the capture exists, so that every frame of the stream counts.
    machine::Result r = m_.run_in_process(p, [&] {
      for (int i = 0; i < s_.lines; i++) {
        std::string name = "\\\\.\\718_0\\PHONE_LINE" + std::to_string(i % 8) + "_IN_DEV";
        lines[i] = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (lines[i] == INVALID_HANDLE_VALUE) return fail("line open " + std::to_string(i));
        IO_STATE_RECORD start{};
        start.state = K718_LINE_STARTED;
        DWORD got = 0;
        if (!DeviceIoControl(lines[i], IOCTL_TALVEKA_IO_SET_STATE, &start, sizeof(start), nullptr,
                             0, &got, nullptr))
          return fail("line start " + std::to_string(i));
      }
      for (HANDLE& c : cfg) {
        c = CreateFileA("\\\\.\\718_0\\TALVEKA_CFG", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                        OPEN_EXISTING, 0, nullptr);
        if (c == INVALID_HANDLE_VALUE) return fail("configuration channel");
        DWORD got = 0;
        std::uint32_t rate = s_.sample_rate;
        if (!DeviceIoControl(c, IOCTL_TALVEKA_IO_SET_AIC10_FREQ, &rate, 4, nullptr, 0, &got,
                             nullptr))
          return fail("sample rate");
      }
    });
    if (!r.finished() || !figures_.failure.empty()) {
      if (figures_.failure.empty()) figures_.failure = r.report;
      return figures_;
    }
    figures_.set_up = true;

    sim::Engine& engine = m_.engine();
    const sim::Nanos start = engine.now();
    const sim::Nanos end = start + s_.duration;
    end_ = end;
    start_ = start;
    bool reading_done = false, sampling_done = false;
    std::vector<std::uint8_t> buffer(0x10000);

    m_.spawn(p, "reader", [&] {
      sim::Nanos next = start;
      while (next < end) {
        next += s_.read_period;
        engine.sleep_until(next);
        for (int i = 0; i < s_.lines; i++) figures_.read[i] += read_all(lines[i], buffer);
      }
      reading_done = true;
    });
    m_.spawn(p, "sampler", [&] {
      sim::Nanos next = start;
      sim::Nanos next_poll = start + kStampPoll;
      while (next < end) {
        next += s_.sample_period;
        engine.sleep_until(next);
        Sample sample{engine.now(), {}};
        for (int i = 0; i < s_.lines; i++) sample.counter[i] = byte_counter(lines[i]);
        samples_.push_back(sample);
        if (engine.now() >= next_poll) {
          next_poll += kStampPoll;
          take_stamps(hw);
          match();
        }
      }
      sampling_done = true;
    });
    r = m_.run_until([&] { return reading_done && sampling_done; },
                     s_.duration + 60 * machine::kSecond);
    if (!r.finished()) {
      figures_.failure = r.report;
      return figures_;
    }
    // Drain: the board stops moving data, the thread finishes what arrived, the application
    // reads the rest. Then every counted byte must have been read.
    // Frames the board dropped while the driver was serving it; the stall below drops more by
    // design.
    figures_.board_frames_dropped = hw.stream_counters().frames_dropped;
    hw.stall_dma(true);
    m_.run_for(100 * machine::kMillisecond);
    take_stamps(hw);
    r = m_.run_in_process(p, [&] {
      Sample last{engine.now(), {}};
      for (int i = 0; i < s_.lines; i++) {
        figures_.read[i] += read_all(lines[i], buffer);
        figures_.counted[i] = last.counter[i] = byte_counter(lines[i]);
      }
      samples_.push_back(last);
    });
    hw.stall_dma(false);
    match();
    const sim::Nanos cut = end - kSettle;
    for (int l = 0; l < 16; l++) {
      for (const Pending& f : pending_[l]) {
        if (f.written < cut) figures_.frames_unmatched++;
      }
      figures_.expected[l] = expected_[l];
    }
    board::StreamCounters counters = hw.stream_counters();
    for (int l = 0; l < 16; l++) figures_.produced[l] = counters.line_bytes[l];
    m_.run_in_process(p, [&] {
      for (HANDLE h : lines) CloseHandle(h);
      for (HANDLE c : cfg) CloseHandle(c);
    });
    figures_.latency_max_ms = max_ms_;
    figures_.latency_p99_ms = percentile(0.99);
    cut_ = cut;
    return figures_;
  }

  static constexpr sim::Nanos kStampPoll = 250 * machine::kMillisecond;
  static constexpr sim::Nanos kSettle = 100 * machine::kMillisecond;

  struct Sample {
    sim::Nanos time;
    std::array<std::uint64_t, 16> counter;
  };
  struct Pending {
    std::uint64_t end;  // the line's byte count once this frame is in its ring
    sim::Nanos written;
  };

  void fail(const std::string& why) { figures_.failure = why; }

  static std::uint64_t read_all(HANDLE h, std::vector<std::uint8_t>& buffer) {
    std::uint64_t total = 0;
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(h, buffer.data(), DWORD(buffer.size()), &got, nullptr) || got == 0) break;
      total += got;
      if (got < buffer.size()) break;
    }
    return total;
  }

  static std::uint64_t byte_counter(HANDLE h) {
    IO_STATE_RECORD s{};
    DWORD got = 0;
    if (!DeviceIoControl(h, IOCTL_TALVEKA_IO_GET_STATE, nullptr, 0, &s, sizeof(s), &got, nullptr))
      return 0;
    return s.byte_count;
  }

  // New audio frames since the last poll, in order, as pending arrivals of their lines.
  void take_stamps(board::Harness& hw) {
    for (const board::FrameStamp& f : hw.frame_stamps()) {
      if (have_stamps_ && f.sequence <= last_sequence_) continue;
      if (have_stamps_ && f.sequence != last_sequence_ + 1) figures_.stamp_gaps++;
      have_stamps_ = true;
      last_sequence_ = f.sequence;
      if (f.type >= 16) continue;
      produced_[f.type] += FRAME_PAYLOAD_BYTES;
      if (f.written < end_ - kSettle) expected_[f.type] = produced_[f.type];
      pending_[f.type].push_back({produced_[f.type], f.written});
    }
  }

  // Each pending frame arrives at the first sample whose counter covers it.
  void match() {
    for (int l = 0; l < 16; l++) {
      std::size_t cursor = cursor_[l];
      while (!pending_[l].empty()) {
        const Pending& f = pending_[l].front();
        while (cursor < samples_.size() &&
               (samples_[cursor].counter[l] < f.end || samples_[cursor].time < f.written))
          cursor++;
        if (cursor == samples_.size()) break;
        if (f.written >= end_ - kSettle) {
          // Written while the session ended: the sampler may no longer be watching.
          pending_[l].pop_front();
          continue;
        }
        sim::Nanos latency = samples_[cursor].time - f.written;
        std::size_t bin = std::min<std::size_t>(latency / kBin, histogram_.size() - 1);
        histogram_[bin]++;
        if (double(latency) / 1e6 > max_ms_) {
          max_ms_ = double(latency) / 1e6;
          figures_.latency_max_written = f.written - start_;
        }
        figures_.frames_measured++;
        pending_[l].pop_front();
      }
      cursor_[l] = cursor;
    }
    // Samples before every line's cursor are of no further use.
    std::size_t drop = *std::min_element(cursor_.begin(), cursor_.end());
    if (drop > 0) {
      samples_.erase(samples_.begin(), samples_.begin() + drop);
      for (auto& c : cursor_) c -= drop;
    }
  }

  // Upper edge of the bin that holds the given share of the measured frames, in ms.
  double percentile(double share) const {
    std::uint64_t total = 0;
    for (std::uint64_t n : histogram_) total += n;
    if (total == 0) return 0;
    std::uint64_t want = std::uint64_t(share * double(total));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < histogram_.size(); i++) {
      seen += histogram_[i];
      if (seen >= want) return double((i + 1) * kBin) / 1e6;
    }
    return double(histogram_.size() * kBin) / 1e6;
  }

  static constexpr std::uint64_t FRAME_PAYLOAD_BYTES = 252;
  static constexpr sim::Nanos kBin = 100 * machine::kMicrosecond;

  machine::Machine& m_;
  CaptureSettings s_;
  CaptureFigures figures_;
  std::deque<Sample> samples_;
  std::array<std::size_t, 16> cursor_{};
  std::array<std::deque<Pending>, 16> pending_;
  std::array<std::uint64_t, 16> produced_{};
  std::array<std::uint64_t, 16> expected_{};
  std::array<std::uint64_t, 20000> histogram_{};  // latency in 0.1 ms bins, up to 2 s
  double max_ms_ = 0;
  sim::Nanos start_ = 0;
  sim::Nanos end_ = 0;
  sim::Nanos cut_ = 0;
  std::uint64_t last_sequence_ = 0;
  bool have_stamps_ = false;
};

}  // namespace k718test
