// k718-record: records telephone lines of a simulated machine through the driver's public
// contract, the way a recording application on Windows does, and writes one WAV file per line.
//
// The machine side (booting the machine folder, installing the driver, reading the board
// model's counters) is harness work; everything between the application and the driver goes
// through CreateFileA, DeviceIoControl and ReadFile of the Win32 stand-in, in an elevated user
// process of the simulated machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board.h"
#include "machine/machine.h"

namespace k718_record {

struct Options {
  std::filesystem::path machine;  // machine folder; made with factory contents when missing
  int board = 0;                  // index of the board in the machine description
  std::vector<int> lines;         // the board's line numbers, 0 to 15
  unsigned rate = 8000;           // sample rate asked of the board's units (Hz)
  double seconds = 1.0;           // virtual seconds of recording
  bool paced = false;             // run the simulation no faster than the wall clock
  std::filesystem::path out;      // folder for line<n>.wav
  // The driver image and its installation file (defaults: the ones this build produced).
  std::filesystem::path driver;
  std::filesystem::path inf;
  // Called once the machine is up, before the application starts: a scenario scripts the
  // lines' conditions here (board::Harness::script_line), at times relative to `now`.
  std::function<void(machine::Machine& machine, sim::Nanos now)> prepare;
};

struct LineReport {
  int line = 0;
  std::filesystem::path wav;
  std::uint64_t bytes_received = 0;  // audio bytes the application read during the recording
  std::uint64_t bytes_drained = 0;   // read after the end, while waiting for bytes in flight
  std::uint64_t bytes_produced = 0;  // audio bytes the board wrote for the line meanwhile
  std::uint64_t bytes_lost = 0;      // produced by the end and still missing after the drain
};

struct Report {
  int board = 0;
  std::string board_kind;            // "k718", "k718+k742"...
  unsigned rate = 0;                 // the rate the board reports after it was set
  double seconds = 0;                // virtual time from the first read to the last
  std::uint64_t frames_dropped = 0;  // frames the board's FIFO dropped during the recording
  std::vector<LineReport> lines;
  std::string seed_note;
};

// A bad option or a failure of the machine or the driver; the message says which.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "3,11" -> {3, 11}; ranges "0-3" too. Throws Error on anything else, or a repeated line.
std::vector<int> parse_lines(const std::string& text);

// Boots the machine, records, writes the WAV files. Line state changes are printed to `log` as
// they are seen. Throws Error.
Report record(const Options& options, std::ostream& log);

void print_summary(const Report& report, std::ostream& out);

// The first device number of board `board` ("\\.\718_<n>"): the boards are started in order
// and each takes one number per device name, two for a carrier with a K742.
int first_device_number(const std::vector<board::Mezzanine>& kinds, int board);

}  // namespace k718_record
