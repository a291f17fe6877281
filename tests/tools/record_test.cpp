// k718-record on the default machine: the WAV files carry each line's tone at the rate asked
// for, and every byte the board wrote for a line reaches the application.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <sndfile.hh>
#include <unistd.h>

#include "board/machine_folder.h"
#include "k718_record/recorder.h"

namespace {

namespace fs = std::filesystem;
constexpr double kFramePayload = 252;  // audio bytes of one frame of the capture stream
using k718_record::Error;

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("k718-record-") + info->test_suite_name() + "-" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    // The process id keeps two builds' runs of the same test apart.
    path_ = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Wav {
  int rate = 0;
  int channels = 0;
  std::vector<short> samples;
};

Wav read_wav(const fs::path& path) {
  SndfileHandle file(path.string());
  Wav wav;
  if (file.error()) return wav;
  wav.rate = file.samplerate();
  wav.channels = file.channels();
  wav.samples.resize(static_cast<std::size_t>(file.frames()));
  file.read(wav.samples.data(), static_cast<sf_count_t>(wav.samples.size()));
  return wav;
}

// Frequency from the rising zero crossings, interpolated between samples.
double tone_frequency(const std::vector<short>& s, int rate) {
  double first = -1, last = -1;
  int crossings = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      double at = (i - 1) + static_cast<double>(-s[i - 1]) / (s[i] - s[i - 1]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return (crossings - 1) * rate / (last - first);
}

// A pure tone satisfies x[i+1] = 2 cos(w) x[i] - x[i-1] up to rounding; a dropped, repeated or
// misaligned piece of audio breaks that at the seam. The largest deviation, in sample units.
double largest_seam(const std::vector<short>& s, double frequency, int rate) {
  const double k = 2.0 * std::cos(2.0 * M_PI * frequency / rate);
  double worst = 0;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    worst = std::max(worst, std::abs(s[i + 1] - k * s[i] + s[i - 1]));
  }
  return worst;
}

double rms(const std::vector<short>& s) {
  double sum = 0;
  for (short v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / s.size());
}

k718_record::Options options_for(const fs::path& dir, std::vector<int> lines, unsigned rate,
                                 double seconds) {
  k718_record::Options o;
  o.machine = dir / "machine";
  o.out = dir / "wav";
  o.board = 0;
  o.lines = std::move(lines);
  o.rate = rate;
  o.seconds = seconds;
  o.driver = K718_DRIVER_MODULE;
  o.inf = K718_DRIVER_INF;
  return o;
}

TEST(RecordLines, ParsesListsAndRanges) {
  struct Case {
    std::string text;
    std::vector<int> lines;
  } cases[] = {
      {"3,11", {3, 11}},
      {"0-3", {0, 1, 2, 3}},
      {"15", {15}},
      {"7,8-9", {7, 8, 9}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(k718_record::parse_lines(c.text), c.lines) << c.text;
  }
}

TEST(RecordLines, RefusesBadLists) {
  for (std::string text : {"", "16", "3,3", "0-2,1", "a", "5-2", "3,,4", "-1", "3 ", "123"}) {
    EXPECT_THROW(k718_record::parse_lines(text), Error) << "'" << text << "'";
  }
}

TEST(RecordDeviceNumbers, FollowTheNamesOfTheBoardsBefore) {
  using board::Mezzanine;
  const std::vector<Mezzanine> default_machine = {Mezzanine::K742, Mezzanine::K806};
  EXPECT_EQ(k718_record::first_device_number(default_machine, 0), 0);
  EXPECT_EQ(k718_record::first_device_number(default_machine, 1), 2);
  const std::vector<Mezzanine> mixed = {Mezzanine::None, Mezzanine::K742, Mezzanine::K806,
                                        Mezzanine::None};
  EXPECT_EQ(k718_record::first_device_number(mixed, 1), 1);
  EXPECT_EQ(k718_record::first_device_number(mixed, 2), 3);
  EXPECT_EQ(k718_record::first_device_number(mixed, 3), 4);
}

TEST(RecordOptions, RefusesBoardsAndLinesTheMachineDoesNotHave) {
  TempDir dir;
  std::ostringstream log;
  auto no_board = options_for(dir.path(), {3}, 8000, 0.1);
  no_board.board = 2;
  EXPECT_THROW(k718_record::record(no_board, log), Error);
  auto k806 = options_for(dir.path(), {0}, 8000, 0.1);
  k806.board = 1;  // the carrier with a K806 has no lines
  EXPECT_THROW(k718_record::record(k806, log), Error);
  EXPECT_THROW(k718_record::record(options_for(dir.path(), {3}, 8000, 0), log), Error);
  EXPECT_THROW(k718_record::record(options_for(dir.path(), {3, 3}, 8000, 0.1), log), Error);
  EXPECT_THROW(k718_record::record(options_for(dir.path(), {16}, 8000, 0.1), log), Error);
}

TEST(RecordOptions, ARateTheBoardDoesNotTakeIsAnError) {
  TempDir dir;
  std::ostringstream log;
  try {
    k718_record::record(options_for(dir.path(), {3}, 9600, 0.1), log);
    ADD_FAILURE() << "9600 Hz was accepted";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("sample rate"), std::string::npos) << e.what();
  }
}

// Device names follow the boards before: on a machine with a carrier alone (one name) and then a
// carrier with a K742 (two names), the second board's units are 718_1 and 718_2.
TEST(RecordMachines, TheSecondBoardIsFoundByTheNamesOfTheFirst) {
  TempDir dir;
  board::init_machine_folder(dir.path() / "machine",
                             {board::Mezzanine::None, board::Mezzanine::K742});
  std::ostringstream log;
  auto options = options_for(dir.path(), {2, 10}, 8000, 0.3);
  options.board = 1;
  k718_record::Report report = k718_record::record(options, log);
  SCOPED_TRACE(report.seed_note);
  EXPECT_EQ(report.board_kind, "k718+k742");
  ASSERT_EQ(report.lines.size(), 2u);
  for (const auto& line : report.lines) {
    Wav wav = read_wav(line.wav);
    const double tone = 300.0 + 50.0 * line.line;
    EXPECT_NEAR(tone_frequency(wav.samples, wav.rate), tone, tone * 0.005) << line.line;
    // The bytes came from the board whose counters were read: it was the one capturing.
    EXPECT_GT(line.bytes_produced, 0u);
    EXPECT_EQ(line.bytes_received + line.bytes_drained, line.bytes_produced);
  }

  // The carrier alone has one unit: lines 0 to 7.
  auto alone = options_for(dir.path(), {7}, 8000, 0.2);
  k718_record::Report first = k718_record::record(alone, log);
  ASSERT_EQ(first.lines.size(), 1u);
  EXPECT_EQ(first.board_kind, "k718");
  EXPECT_NEAR(tone_frequency(read_wav(first.lines[0].wav).samples, 8000), 650.0, 650.0 * 0.005);
  alone.lines = {9};
  EXPECT_THROW(k718_record::record(alone, log), Error);
}

// Line conditions the board reports are printed as they change: state words, level, digits.
TEST(RecordStates, ChangesOfALineArePrintedAsTheyHappen) {
  TempDir dir;
  std::ostringstream log;
  auto options = options_for(dir.path(), {3, 12}, 8000, 0.6);
  options.prepare = [](machine::Machine& m, sim::Nanos now) {
    board::LineConditions off_hook;
    off_hook.state0 = 1;
    off_hook.level = 2000;
    board::LineConditions dialled = off_hook;
    dialled.digits = "12#";
    board::Harness& h = m.board(0).harness();
    h.script_line(3, now + 200 * machine::kMillisecond, off_hook);
    h.script_line(3, now + 300 * machine::kMillisecond, dialled);
  };
  k718_record::Report report = k718_record::record(options, log);
  SCOPED_TRACE(report.seed_note);
  const std::string text = log.str();
  const auto off = text.find("line 3: state 1 0 0, word 4 0, level 2000, digits \"\"");
  const auto digits = text.find("line 3: state 1 0 0, word 4 0, level 2000, digits \"12#\"");
  EXPECT_NE(off, std::string::npos) << text;
  EXPECT_NE(digits, std::string::npos) << text;
  EXPECT_LT(off, digits) << text;
  // Line 12 kept its conditions: after its first report nothing more is printed for it.
  std::size_t reports = 0;
  for (auto at = text.find("line 12:"); at != std::string::npos;
       at = text.find("line 12:", at + 1)) {
    ++reports;
  }
  EXPECT_LE(reports, 2u) << text;  // the state before the first state frame, then idle
}

struct RecordingCase {
  std::vector<int> lines;
  unsigned rate;
  double seconds;
  bool paced = false;
};

void PrintTo(const RecordingCase& c, std::ostream* out) {
  *out << "lines";
  for (int line : c.lines) *out << ' ' << line;
  *out << " at " << c.rate << " Hz for " << c.seconds << " s" << (c.paced ? ", paced" : "");
}

class Recording : public ::testing::TestWithParam<RecordingCase> {};

// Line n of board 0 carries a tone of 300 + 50 n Hz; the recording has it at the rate asked
// for, holds what the application received, and nothing the board wrote went missing.
TEST_P(Recording, EachLineHoldsItsToneAndEveryByte) {
  const RecordingCase& c = GetParam();
  TempDir dir;
  std::ostringstream log;
  auto options = options_for(dir.path(), c.lines, c.rate, c.seconds);
  options.paced = c.paced;
  const auto wall_start = std::chrono::steady_clock::now();
  k718_record::Report report = k718_record::record(options, log);
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_start;
  // Paced, the machine never runs ahead of the wall clock.
  if (c.paced) {
    EXPECT_GE(wall.count(), c.seconds);
  }
  SCOPED_TRACE(report.seed_note);
  EXPECT_EQ(report.rate, c.rate);
  EXPECT_NEAR(report.seconds, c.seconds, 0.002);
  ASSERT_EQ(report.lines.size(), c.lines.size());

  const double expected_bytes = 2.0 * c.rate * c.seconds;
  for (const auto& line : report.lines) {
    SCOPED_TRACE("line " + std::to_string(line.line));
    // The board wrote one recording's worth, in whole frames of 252 bytes: the line's stream
    // starts with the recording.
    EXPECT_GE(static_cast<double>(line.bytes_produced), expected_bytes - 2 * kFramePayload);
    EXPECT_LE(static_cast<double>(line.bytes_produced), expected_bytes + kFramePayload);
    EXPECT_EQ(line.bytes_lost, 0u);
    EXPECT_EQ(line.bytes_received + line.bytes_drained, line.bytes_produced);
    // Reads every 20 ms keep up: what is still on its way at the end is at most a DMA block,
    // a capture-thread period and a read period behind (under 150 ms even at 8000 Hz).
    EXPECT_LT(static_cast<double>(line.bytes_drained), 2.0 * c.rate * 0.150);

    // The line's state is printed when first seen.
    EXPECT_NE(log.str().find("line " + std::to_string(line.line) + ": state "), std::string::npos)
        << log.str();

    Wav wav = read_wav(line.wav);
    EXPECT_EQ(wav.rate, static_cast<int>(c.rate));
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.samples.size(), line.bytes_received / 2);
    EXPECT_GT(rms(wav.samples), 1000.0) << "the recording is silent";
    const double tone = 300.0 + 50.0 * line.line;
    EXPECT_NEAR(tone_frequency(wav.samples, wav.rate), tone, tone * 0.005);
    // Rounding to 16 bits leaves at most 2 units; a seam between two pieces of the stream that
    // do not follow on leaves hundreds.
    EXPECT_LE(largest_seam(wav.samples, tone, wav.rate), 3.0) << "the audio is not continuous";
  }
}

INSTANTIATE_TEST_SUITE_P(
    DefaultMachine, Recording,
    ::testing::Values(RecordingCase{{3, 11}, 48000, 0.5},  // one line of each unit
                      RecordingCase{{11}, 8000, 0.5},      // a second-unit line alone
                      RecordingCase{{0, 7, 8, 15}, 16000, 0.3},
                      RecordingCase{{5}, 8000, 0.3, /*paced=*/true}));

}  // namespace
