// k718-record --machine DIR [--board B] --lines 3,11 [--rate HZ] --seconds S [--paced] --out OUTDIR
#include <iostream>

#include <CLI/CLI.hpp>

#include "k718_record/recorder.h"
#include "machine/folder_lock.h"

// Exit status: 0 when no recorded line lost bytes, 1 when the folder lock is refused or the
// recording throws, 3 when a line lost bytes. When CLI11 stops at the command line, the parse
// macro returns its own code.
int main(int argc, char** argv) {
  CLI::App app{"Records telephone lines of a simulated machine into one WAV file per line."};
  k718_record::Options options;
  std::string lines;
  app.add_option("--machine", options.machine,
                 "machine folder (made with factory contents when missing)")
      ->required();
  app.add_option("--board", options.board, "board index in the machine description")
      ->capture_default_str();
  app.add_option("--lines", lines, "the board's line numbers, e.g. 3,11 or 0-7")->required();
  app.add_option("--rate", options.rate, "sample rate in Hz")->capture_default_str();
  app.add_option("--seconds", options.seconds, "virtual seconds to record")->required();
  app.add_flag("--paced", options.paced, "run no faster than the wall clock");
  app.add_option("--out", options.out, "folder for line<n>.wav")->required();
  app.add_option("--driver", options.driver, "driver module")->capture_default_str();
  app.add_option("--inf", options.inf, "the driver's installation file")->capture_default_str();
  // Assigned before the parse, so that --driver or --inf on the command line overwrites the
  // built-in path.
  options.driver = K718_DRIVER_MODULE;
  options.inf = K718_DRIVER_INF;
  CLI11_PARSE(app, argc, argv);

  std::string why;
  // Held until main returns, so the lock covers boot, recording, shutdown and summary.
  const auto lock = machine::FolderLock::take(options.machine, "k718-record", &why);
  if (!lock) {
    std::cerr << "k718-record: " << why << '\n';
    return 1;
  }
  try {
    options.lines = k718_record::parse_lines(lines);
    k718_record::Report report = k718_record::record(options, std::cout);
    k718_record::print_summary(report, std::cout);
    for (const auto& line : report.lines) {
      // The WAV files and the summary are already written here; 3 marks a recording that finished
      // but is incomplete.
      if (line.bytes_lost) return 3;
    }
  } catch (const k718_record::Error& e) {
    std::cerr << "k718-record: " << e.what() << '\n';
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "k718-record: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
