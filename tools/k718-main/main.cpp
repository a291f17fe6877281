// k718-main: the project's main job. Records lines 3 and 11 of board 0 of the default machine
// (a K718 with a K742, and a K718 with a K806) at 48000 Hz for two virtual seconds while a call
// is made on each line, and prints the line states as they change and what each line
// received. Then it runs the updater's dialogs on board 0 under a built-in script: each of the
// board's items selected, K718update.bin written to the carrier's DSP and K718fpga.pof to its
// EPCS, a backup saved; the backup is compared with the image the updater stamped. The machine
// folder is made with factory contents on first use.
#include <cmath>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <sndfile.hh>

#include "board/harness.h"
#include "fwu_launch/launch.h"
#include "fwu_launch/script.h"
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

// What a person does with the updater on board 0, a K718 with a K742: look at each item, write
// the DSP's update file and the FPGA's configuration file, save the flash, close the window.
constexpr const char* kUpdaterScript = R"(# the main window as it opens
wait
snapshot
select k718_0/k742
select k718_0
click IDC_DSP_OPEN
file C:\firmware\K718update.bin
click IDC_DSP_WRITE
click IDC_POF_OPEN
file C:\firmware\K718fpga.pof
click IDC_POF_WRITE
click IDC_FLASH_SAVE
file C:\k718_0_backup.bin
# the main window after the writes and the backup
wait
snapshot
key alt-f4
)";

constexpr std::size_t kFlashSize = 0x80000;     // the EPCS image the updater writes and saves
constexpr std::size_t kInfoAddress = 0x7FF00;   // the info record the updater stamps
constexpr std::size_t kInfoSize = 2 + 32 + 32;  // serial number, file name, date

std::vector<unsigned char> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string field(const unsigned char* p) {
  return std::string(reinterpret_cast<const char*>(p),
                     strnlen(reinterpret_cast<const char*>(p), 32));
}

// The backup against the image of the .pof: equal outside the info record, which names the file
// and the day of the write.
bool compare_backup(const std::filesystem::path& backup, const std::filesystem::path& pof,
                    std::ostream& out) {
  const std::vector<unsigned char> saved = read_file(backup);
  const std::vector<unsigned char> file = read_file(pof);
  if (saved.size() != kFlashSize || file.size() < kFlashSize) {
    out << "k718-main: the backup holds " << saved.size() << " bytes, not " << kFlashSize << "\n";
    return false;
  }
  const unsigned char* image = file.data() + file.size() - kFlashSize;
  std::size_t differing = 0, first = 0;
  for (std::size_t i = 0; i < kFlashSize; ++i) {
    if (i >= kInfoAddress && i < kInfoAddress + kInfoSize) continue;
    if (saved[i] != image[i] && differing++ == 0) first = i;
  }
  const unsigned char* info = saved.data() + kInfoAddress;
  const unsigned serial = info[0] | (info[1] << 8);
  const std::string name = field(info + 2), date = field(info + 34);
  out << "k718-main: backup " << backup.filename().string() << ", " << saved.size() << " bytes: ";
  if (differing)
    out << differing << " bytes differ from the image of " << pof.filename().string()
        << ", the first at 0x" << std::hex << first << std::dec << "\n";
  else
    out << "the image of " << pof.filename().string() << " outside the info record\n";
  out << "k718-main: info record: serial " << serial << ", file " << name << ", date " << date
      << "\n";
  return differing == 0 && name == pof.filename().string() && date.size() == 10;
}

// The updater's part of the job; 0 when every step was done and the backup is as written.
int run_updater(const std::filesystem::path& machine_folder, std::ostream& out) {
  fwu_launch::Options o;
  o.machine = machine_folder;
  o.driver = K718_DRIVER_MODULE;
  o.inf = K718_DRIVER_INF;
  o.program = K718_FWU_PROGRAM;
  std::istringstream text(kUpdaterScript);
  std::vector<fwu_launch::Step> steps;
  std::string why;
  fwu_launch::parse_script(text, &steps, &why);
  const std::filesystem::path backup = fwu_launch::drive_c(machine_folder) / "k718_0_backup.bin";
  std::filesystem::remove(backup);
  out << "\nk718-main: the updater on board 0 (C: is "
      << fwu_launch::drive_c(machine_folder).string() << ")\n";
  fwu_launch::Updater updater = fwu_launch::launch(o, &why);
  if (!updater.machine) {
    out << "k718-main: " << why << "\n";
    return 4;
  }
  fwu_launch::ScriptRunner runner(updater, out);
  const bool done = runner.run(steps, &why) && runner.settle(&why);
  if (!done) out << "k718-main: the updater's script stopped: " << why << "\n";
  updater.machine->shutdown();
  const std::string problems = updater.machine->problems();
  if (!problems.empty()) out << "k718-main: " << problems << "\n";
  if (!done || !problems.empty()) return 4;
  return compare_backup(backup, fwu_launch::firmware_folder(machine_folder) / "K718fpga.pof", out)
             ? 0
             : 5;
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
    const int updater = run_updater(options.machine, std::cout);
    std::cout << "\nk718-main: summary: recording " << (lost ? "lost audio" : "complete")
              << "; updater "
              << (updater == 0   ? "wrote the DSP and the FPGA of board 0 and its backup matches"
                  : updater == 5 ? "ran, but the backup does not match what was written"
                                 : "did not finish its script")
              << "\n";
    return lost ? 3 : updater;
  } catch (const std::exception& e) {
    std::cerr << "k718-main: " << e.what() << '\n';
    return 1;
  }
}
