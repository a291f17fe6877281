// k718-main: the project's main job. Records lines 3 and 11 of board 0 of the default machine
// (a K718 with a K742, and a K718 with a K806) at 48000 Hz for two virtual seconds while a call
// is made on each line, and prints the line states as they change and what each line
// received. The machine folder is made with factory contents on first use.
#include <cmath>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <sndfile.hh>

#include "board/harness.h"
#include "k718_record/recorder.h"
#include "machine/folder_lock.h"

namespace {

// What a listener would notice of a recording: its pitch (from the rising zero crossings) and
// its loudness relative to full scale.
void describe_wav(const std::filesystem::path& path, std::ostream& out) {
  SndfileHandle file(path.string());
  if (file.error() || file.frames() == 0) {
    out << "  " << path.string() << ": no audio\n";
    return;
  }
  std::vector<short> s(static_cast<std::size_t>(file.frames()));
  file.read(s.data(), static_cast<sf_count_t>(s.size()));
  double first = -1, last = -1, energy = 0;
  long crossings = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    energy += static_cast<double>(s[i]) * s[i];
    if (i > 0 && s[i - 1] < 0 && s[i] >= 0) {
      double at = (i - 1) + static_cast<double>(-s[i - 1]) / (s[i] - s[i - 1]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  const double rms = std::sqrt(energy / s.size());
  out << "  " << path.filename().string() << ": " << std::fixed << std::setprecision(3)
      << static_cast<double>(s.size()) / file.samplerate() << " s at " << file.samplerate()
      << " Hz";
  if (crossings > 1) {
    out << ", tone " << std::setprecision(1) << (crossings - 1) * file.samplerate() / (last - first)
        << " Hz";
  }
  out << ", level " << std::setprecision(1) << (rms > 0 ? 20 * std::log10(rms / 32768) : -INFINITY)
      << " dBFS\n";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Records two lines of the default simulated machine and prints a summary."};
  k718_record::Options options;
  options.machine = "out/machine";
  options.out = "out/recording";
  options.board = 0;
  options.lines = {3, 11};
  options.rate = 48000;
  options.seconds = 2.0;
  options.driver = K718_DRIVER_MODULE;
  options.inf = K718_DRIVER_INF;
  // The calls of the scenario: line 3 is picked up and dials a number, line 11 rings and is
  // answered; both hang up before the end.
  options.prepare = [](machine::Machine& m, sim::Nanos now) {
    board::Harness& h = m.board(0).harness();
    auto at = [now](double seconds) {
      return now + static_cast<sim::Nanos>(seconds * machine::kSecond);
    };
    const board::LineConditions idle = h.line_conditions(3, now);  // as the line is now
    board::LineConditions off_hook, ringing;
    off_hook.state0 = 1;
    off_hook.level = 2400;
    ringing.state0 = 2;
    ringing.level = 9000;
    h.script_line(3, at(0.3), off_hook);
    std::string digits;
    for (int i = 0; const char d : std::string("5550172")) {
      digits += d;
      board::LineConditions dialling = off_hook;
      dialling.digits = digits;
      h.script_line(3, at(0.5 + 0.1 * i++), dialling);
    }
    h.script_line(3, at(1.7), idle);
    h.script_line(11, at(0.4), ringing);
    h.script_line(11, at(0.9), off_hook);
    h.script_line(11, at(1.8), idle);
  };
  app.add_option("--machine", options.machine, "machine folder")->capture_default_str();
  app.add_option("--out", options.out, "folder for the WAV files")->capture_default_str();
  app.add_flag("--paced", options.paced, "run no faster than the wall clock");
  CLI11_PARSE(app, argc, argv);

  std::string why;
  const auto lock = machine::FolderLock::take(options.machine, "k718-main", &why);
  if (!lock) {
    std::cerr << "k718-main: " << why << '\n';
    return 1;
  }
  std::cout << "k718-main: machine " << options.machine.string() << ", board 0, lines 3 and 11, "
            << options.rate << " Hz, " << options.seconds << " s\n";
  try {
    k718_record::Report report = k718_record::record(options, std::cout);
    k718_record::print_summary(report, std::cout);
    std::cout << "recordings:\n";
    for (const auto& line : report.lines) describe_wav(line.wav, std::cout);
    bool lost = false;
    for (const auto& line : report.lines) lost |= line.bytes_lost != 0;
    std::cout << (lost ? "k718-main: audio was lost\n" : "k718-main: every byte arrived\n");
    return lost ? 3 : 0;
  } catch (const std::exception& e) {
    std::cerr << "k718-main: " << e.what() << '\n';
    return 1;
  }
}
