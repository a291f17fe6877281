// k718-main: the project's main job. Records lines 3 and 11 of board 0 of the default machine
// (a K718 with a K742, and a K718 with a K806) at 48000 Hz for two virtual seconds, and prints
// what each line received. The machine folder is made with factory contents on first use.
#include <iostream>

#include <CLI/CLI.hpp>

#include "k718_record/recorder.h"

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
  app.add_option("--machine", options.machine, "machine folder")->capture_default_str();
  app.add_option("--out", options.out, "folder for the WAV files")->capture_default_str();
  app.add_flag("--paced", options.paced, "run no faster than the wall clock");
  CLI11_PARSE(app, argc, argv);

  std::cout << "k718-main: machine " << options.machine.string() << ", board 0, lines 3 and 11, "
            << options.rate << " Hz, " << options.seconds << " s\n";
  try {
    k718_record::Report report = k718_record::record(options, std::cout);
    k718_record::print_summary(report, std::cout);
    bool lost = false;
    for (const auto& line : report.lines) lost |= line.bytes_lost != 0;
    std::cout << (lost ? "k718-main: audio was lost\n" : "k718-main: every byte arrived\n");
    return lost ? 3 : 0;
  } catch (const std::exception& e) {
    std::cerr << "k718-main: " << e.what() << '\n';
    return 1;
  }
}
