/*
 * Boots a simulated machine, runs a recording application inside one of its processes and turns
 * each line's byte stream into a mono 16-bit WAV file. record() checks the options, then its
 * application part sets the sample rate, opens and starts the line channels, and only then reopens
 * the configuration channels that run the capture. It reads the lines periodically, drains what is
 * still in flight and compares its byte counts with the board's own counters. Errors inside the
 * process are carried out as text and thrown again by record().
 */
#include "k718_record/recorder.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <utility>

#include <sndfile.hh>

#include "board/harness.h"
#include "board/machine_folder.h"
#include "k718_ioctl.h"
#include "machine/machine.h"

namespace k718_record {
namespace {

// At 8000 Hz and two bytes per sample, one period brings about 320 bytes per line.
constexpr DWORD kReadPeriodMs = 20;
// After the end the application keeps reading this long, so that the bytes the board had
// written by then but that were still on their way through the driver are counted as received.
constexpr DWORD kDrainMs = 200;
// Also the size of each line's buffer, so a single ReadFile must not ask for more. At 8000 Hz,
// 65536 bytes hold about 4.1 s of audio.
constexpr DWORD kReadChunk = 0x10000;

// A device handle that is closed when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  // The source is left invalid, so just one of the two objects closes the handle.
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  // May be called repeatedly: the handle is invalid after the first call and is not closed twice.
  void reset() {
    if (valid()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// With number 1 and file part "X" the result is \\.\718_1\X; an empty file part names the device
// itself.
std::string device_path(int number, const std::string& file_part) {
  std::string path = "\\\\.\\718_" + std::to_string(number);
  if (!file_part.empty()) path += "\\" + file_part;
  return path;
}

std::string line_input_name(int line_in_unit) {
  char name[32];
  std::snprintf(name, sizeof name, K718_LINE_INPUT_NAME_FORMAT, line_in_unit);
  return name;
}

// Opens a channel; throws Error naming the path and the Win32 error.
Handle open_channel(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    throw Error("cannot open " + path + " (error " + std::to_string(GetLastError()) + ")");
  }
  return Handle(h);
}

// Synchronous call, as no OVERLAPPED is passed. The callers ignore the returned size, so they zero
// their output records first; fields a short reply does not fill then read as zero.
DWORD control(const Handle& h, DWORD code, const char* what, void* in, DWORD in_size, void* out,
              DWORD out_size) {
  DWORD returned = 0;
  if (!DeviceIoControl(h.get(), code, in, in_size, out, out_size, &returned, nullptr)) {
    throw Error(std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")");
  }
  return returned;
}

// Snapshot of one poll. The defaulted comparison covers each field, so a field added here also
// takes part in deciding when a line is printed.
struct LineState {
  USHORT word0 = 0, word1 = 0, word4 = 0;
  SHORT word2 = 0;
  USHORT level = 0;
  std::string digits;
  bool operator==(const LineState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const LineState& s) {
  return out << "state " << s.word0 << ' ' << s.word1 << ' ' << s.word2 << ", word 4 " << s.word4
             << ", level " << s.level << ", digits \"" << s.digits << '"';
}

// One recorded line: its channel, its WAV file and its counts.
class LineRecording {
 public:
  // Takes over the channel and creates the WAV at once. The rate must be the one the board
  // reports, since it goes into the file header. If the file cannot be opened, the throw still
  // closes the channel, which is already a constructed member.
  LineRecording(int line, Handle channel, const std::filesystem::path& wav, unsigned rate)
      : line_(line),
        channel_(std::move(channel)),
        wav_path_(wav),
        wav_(wav.string(), SFM_WRITE, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, static_cast<int>(rate)) {
    if (wav_.error()) throw Error("cannot write " + wav.string() + ": " + wav_.strError());
  }

  int line() const { return line_; }
  const Handle& channel() const { return channel_; }
  const std::filesystem::path& wav_path() const { return wav_path_; }
  std::uint64_t received() const { return received_; }
  std::uint64_t drained() const { return drained_; }

  void start() {
    IO_STATE_RECORD rec{};
    rec.state = K718_LINE_STARTED;
    IO_STATE_RECORD reply{};
    control(channel_, IOCTL_TALVEKA_IO_SET_STATE, "starting the line", &rec, sizeof rec, &reply,
            sizeof reply);
  }
  // Unlike start(), ignores failure, so that counts already collected are not discarded because of
  // a failed stop.
  void stop() {
    IO_STATE_RECORD rec{};
    rec.state = K718_LINE_STOPPED;
    IO_STATE_RECORD reply{};
    DWORD returned = 0;
    DeviceIoControl(channel_.get(), IOCTL_TALVEKA_IO_SET_STATE, &rec, sizeof rec, &reply,
                    sizeof reply, &returned, nullptr);
  }

  // Reads everything the line's buffer holds into the WAV file.
  void read_into_file() {
    // The all-ones limit means no limit; the loop ends at the first short read.
    std::uint64_t n =
        read_all([this](const std::uint8_t* bytes, DWORD count) { append(bytes, count); },
                 ~std::uint64_t{0});
    received_ += n;
  }
  // Reads at most `limit` bytes and only counts them.
  void drain(std::uint64_t limit) {
    // These bytes do not reach the WAV file, which ends with the last read of the recording
    // period.
    drained_ += read_all([](const std::uint8_t*, DWORD) {}, limit);
  }

  // The line's state words and level; printed when they change.
  void poll_state(std::ostream& log, double at_seconds) {
    LINE_STATE_RECORD rec{};
    control(channel_, IOCTL_TALVEKA_GET_PHONE_LINE_STATE, "reading the line state", nullptr, 0,
            &rec, sizeof rec);
    IO_STATE_RECORD io{};
    control(channel_, IOCTL_TALVEKA_IO_GET_STATE, "reading the line level", nullptr, 0, &io,
            sizeof io);
    LineState now;
    now.word0 = rec.word0;
    now.word1 = rec.word1;
    now.word2 = rec.word2;
    now.word4 = rec.word4;
    now.level = io.level;
    // Bounded by the array size, because digits that fill the whole array may leave no terminator.
    now.digits.assign(rec.digits, strnlen(rec.digits, sizeof rec.digits));
    // last_ is empty on the first poll, so the initial state is printed too.
    if (!last_ || !(*last_ == now)) {
      log << std::fixed << std::setprecision(3) << std::setw(8) << at_seconds << " s  line "
          << line_ << ": " << now << '\n';
      last_ = now;
    }
  }

 private:
  // Reads in chunks until `limit` bytes have come or a read returns less than asked. With a limit
  // of 100000 it asks for 65536, then 34464. The sink may be called with a count of 0, when the
  // buffer is empty at the start or was emptied by an exactly full read.
  template <typename Sink>
  std::uint64_t read_all(Sink sink, std::uint64_t limit) {
    std::uint64_t total = 0;
    while (total < limit) {
      DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(kReadChunk, limit - total));
      DWORD got = 0;
      if (!ReadFile(channel_.get(), buffer_.data(), want, &got, nullptr)) {
        throw Error("reading line " + std::to_string(line_) + " failed (error " +
                    std::to_string(GetLastError()) + ")");
      }
      sink(buffer_.data(), got);
      total += got;
      if (got < want) break;  // the buffer is empty for now: reads never wait
    }
    return total;
  }

  // 16-bit little-endian samples; a read may end inside a sample.
  void append(const std::uint8_t* bytes, DWORD count) {
    samples_.clear();
    DWORD i = 0;
    // Joins the low byte kept from the previous read with the first byte of this one. An empty
    // read must leave the kept byte in place, hence the count check. Example: 34 12 78 gives
    // 0x1234 and keeps 0x78; a next read starting with 56 gives 0x5678.
    if (odd_ && count > 0) {
      samples_.push_back(static_cast<short>(*odd_ | (bytes[0] << 8)));
      odd_.reset();
      i = 1;
    }
    for (; i + 1 < count; i += 2) {
      // The cast restores the sign: bytes FF FF make 65535, stored as -1.
      samples_.push_back(static_cast<short>(bytes[i] | (bytes[i + 1] << 8)));
    }
    if (i < count) odd_ = bytes[i];
    if (!samples_.empty()) wav_.write(samples_.data(), static_cast<sf_count_t>(samples_.size()));
  }

  int line_;
  Handle channel_;
  std::filesystem::path wav_path_;
  SndfileHandle wav_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kReadChunk);
  std::vector<short> samples_;
  std::optional<std::uint8_t> odd_;
  std::optional<LineState> last_;
  std::uint64_t received_ = 0;
  std::uint64_t drained_ = 0;
};

// A unit has 8 lines, so 16 means two units. A result of 0 makes record() refuse any line number
// for that board.
int lines_of(board::Mezzanine mezzanine) {
  switch (mezzanine) {
    case board::Mezzanine::None:
      return 8;
    case board::Mezzanine::K742:
      return 16;
    case board::Mezzanine::K806:
      return 0;
  }
  return 0;
}

// Sleeps until virtual millisecond `due` of GetTickCount64.
void sleep_until_tick(ULONGLONG due) {
  // `due` is an absolute time, so time spent reading does not add up over the periods. A time
  // already past returns at once, which also keeps the unsigned subtraction from wrapping.
  ULONGLONG now = GetTickCount64();
  if (due > now) Sleep(static_cast<DWORD>(due - now));
}

}  // namespace

// The order of the text is kept: "8,0-2" gives 8, 0, 1, 2. record() sorts its own copy.
std::vector<int> parse_lines(const std::string& text) {
  std::vector<int> lines;
  std::set<int> seen;
  std::stringstream in(text);
  std::string item;
  auto number = [&](const std::string& s) {
    // At most two digits reach stoi, so it cannot overflow. The same check refuses "-3", whose
    // part before the dash is empty, and "1-2-3", whose second part is "2-3".
    if (s.empty() || s.size() > 2 || !std::all_of(s.begin(), s.end(), ::isdigit)) {
      throw Error("bad line list '" + text + "': '" + s + "' is not a line number");
    }
    int n = std::stoi(s);
    if (n > 15) throw Error("bad line list '" + text + "': line " + s + " is not 0 to 15");
    return n;
  };
  while (std::getline(in, item, ',')) {
    auto dash = item.find('-');
    int first = number(item.substr(0, dash));
    int last = dash == std::string::npos ? first : number(item.substr(dash + 1));
    if (last < first) throw Error("bad line list '" + text + "': range '" + item + "'");
    for (int n = first; n <= last; ++n) {
      if (!seen.insert(n).second) {
        throw Error("bad line list '" + text + "': line " + std::to_string(n) + " twice");
      }
      lines.push_back(n);
    }
  }
  if (lines.empty()) throw Error("no lines given");
  return lines;
}

// With kinds K742, None, K742, board 2 starts at 2 + 1 = 3.
int first_device_number(const std::vector<board::Mezzanine>& kinds, int board) {
  int number = 0;
  for (int i = 0; i < board && i < static_cast<int>(kinds.size()); ++i) {
    number += kinds[i] == board::Mezzanine::K742 ? 2 : 1;
  }
  return number;
}

Report record(const Options& options, std::ostream& log) {
  if (options.seconds <= 0) throw Error("the length must be positive");
  if (options.lines.empty()) throw Error("no lines given");
  if (options.driver.empty() || options.inf.empty()) throw Error("no driver image given");

  machine::MachineSpec spec = machine::MachineSpec::from_folder(options.machine);
  spec.engine.paced = options.paced;
  // A recording application asks for 1 ms timer resolution, so that its 20 ms read period
  // is not stretched to the default clock tick.
  spec.engine.clock_tick = machine::kMillisecond;

  const int board_count = static_cast<int>(spec.boards.size());
  if (options.board < 0 || options.board >= board_count) {
    throw Error("board " + std::to_string(options.board) + " is not in the machine (it has " +
                std::to_string(board_count) + ")");
  }
  std::vector<board::Mezzanine> kinds;
  for (const auto& b : spec.boards) kinds.push_back(b.board.mezzanine);
  const board::Mezzanine kind = kinds[options.board];
  const int line_count = lines_of(kind);
  std::vector<int> lines = options.lines;
  std::sort(lines.begin(), lines.end());  // a line below 8 is opened before line + 8
  // Finds duplicates only because the list is sorted. The check is repeated here since a caller
  // can fill Options without parse_lines.
  if (std::adjacent_find(lines.begin(), lines.end()) != lines.end()) {
    throw Error("a line is given twice");
  }
  for (int line : lines) {
    if (line < 0 || line >= line_count) {
      throw Error("board " + std::to_string(options.board) + " (" + board::board_kind_name(kind) +
                  ") has no line " + std::to_string(line));
    }
  }
  const int device = first_device_number(kinds, options.board);
  // 1 or 2 at this point: a board with no lines was refused by the loop above, as the list is not
  // empty.
  const int units = line_count / 8;
  std::filesystem::create_directories(options.out);

  std::string why;
  std::unique_ptr<machine::Machine> m =
      machine::boot(spec, machine::DriverImage::from_module(options.driver), options.inf, &why);
  if (!m) throw Error("the machine did not start: " + why);
  // The harness gives the board's own counters, a measure of the produced bytes that does not pass
  // through the driver.
  board::Harness& harness = m->board(options.board).harness();
  if (options.prepare) options.prepare(*m, m->engine().now());

  Report report;
  report.board = options.board;
  report.board_kind = board::board_kind_name(kind);
  report.seed_note = m->seed_note();
  std::string error;

  machine::Process& process = m->create_process("k718-record", /*elevated=*/true);
  // Runs inside the simulated process, where the handles it opens are also closed. It shares
  // `report` with record() by reference.
  auto app = [&] {
    auto open_configuration = [&] {
      std::vector<Handle> cfg;
      for (int u = 0; u < units; ++u) {
        cfg.push_back(open_channel(device_path(device + u, K718_CONFIG_CHANNEL_NAME)));
      }
      return cfg;
    };

    // The sample rate, on every unit of the board. The channels are closed again, which ends
    // this first capture, so that the recording starts on a stream at the new rate.
    {
      std::vector<Handle> cfg = open_configuration();
      for (int u = 0; u < units; ++u) {
        ULONG rate = options.rate;
        control(cfg[u], IOCTL_TALVEKA_IO_SET_AIC10_FREQ, "setting the sample rate", &rate,
                sizeof rate, nullptr, 0);
        ULONG actual = 0;
        control(cfg[u], IOCTL_TALVEKA_IO_GET_AIC10_FREQ, "reading the sample rate", nullptr, 0,
                &actual, sizeof actual);
        // Unit 0 sets the reference and a second unit must agree, because the report has one rate
        // for all lines. The value read back, not the one asked for, goes into the WAV headers.
        if (u == 0) report.rate = actual;
        if (actual != report.rate) {
          throw Error("the units report different rates: " + std::to_string(report.rate) + " and " +
                      std::to_string(actual) + " Hz");
        }
      }
    }
    if (report.rate == 0) throw Error("the board reports a sample rate of 0");

    // The line channels. "PHONE_LINE<i>_IN_DEV" binds line i when it is free, else line i + 8,
    // so line i + 8 alone is reached through a channel held on line i for the moment.
    std::vector<std::unique_ptr<LineRecording>> recordings;
    std::set<int> held;
    for (int line : lines) {
      const int unit = line / 8;
      const std::string path = device_path(device + unit, line_input_name(line % 8));
      Handle placeholder;
      if (unit == 1 && !held.count(line - 8)) placeholder = open_channel(path);
      Handle channel = open_channel(path);
      held.insert(line);
      recordings.push_back(std::make_unique<LineRecording>(
          line, std::move(channel), options.out / ("line" + std::to_string(line) + ".wav"),
          report.rate));
    }

    // Lines are started before the capture, so that every byte the board writes for them from
    // now on belongs to the recording.
    for (auto& r : recordings) r->start();
    // Taken before the capture opens, so that the later difference includes its first bytes.
    const board::StreamCounters before = harness.stream_counters();
    std::vector<Handle> cfg = open_configuration();

    const sim::Nanos t0 = m->engine().now();
    const ULONGLONG start = GetTickCount64();
    // Adding 0.5 rounds to the nearest millisecond: 0.0296 s becomes 30 ms.
    const ULONGLONG end = start + static_cast<ULONGLONG>(options.seconds * 1000.0 + 0.5);
    // The last pass is cut short to land on `end`: for 50 ms the reads come at 20, 40 and 50. The
    // exit test follows the reads, so that final pass is still recorded.
    for (ULONGLONG due = start + kReadPeriodMs;; due += kReadPeriodMs) {
      sleep_until_tick(std::min(due, end));
      const double at = static_cast<double>(m->engine().now() - t0) / machine::kSecond;
      for (auto& r : recordings) {
        r->read_into_file();
        r->poll_state(log, at);
      }
      if (due >= end) break;
    }
    report.seconds = static_cast<double>(m->engine().now() - t0) / machine::kSecond;
    // Sampled after the last reads, so it may include bytes that no read has delivered yet; the
    // drain below collects those.
    const board::StreamCounters after = harness.stream_counters();

    // Bytes written by the board before the end but still in the driver arrive within the
    // drain; only as many as are missing are taken, so that later bytes do not count.
    const ULONGLONG drain_end = GetTickCount64() + kDrainMs;
    for (ULONGLONG due = GetTickCount64() + kReadPeriodMs;; due += kReadPeriodMs) {
      sleep_until_tick(std::min(due, drain_end));
      bool missing = false;
      for (auto& r : recordings) {
        const std::uint64_t produced = after.line_bytes[r->line()] - before.line_bytes[r->line()];
        const std::uint64_t have = r->received() + r->drained();
        // The comparison guards the unsigned subtraction. With 16000 produced and 15680 received,
        // at most 320 bytes are drained.
        if (have < produced) r->drain(produced - have);
        missing |= r->received() + r->drained() < produced;
      }
      // Ends as soon as no line is short, otherwise after the pass at the 200 ms limit.
      if (!missing || due >= drain_end) break;
    }

    for (auto& r : recordings) {
      LineReport line;
      line.line = r->line();
      line.wav = r->wav_path();
      line.bytes_received = r->received();
      line.bytes_drained = r->drained();
      line.bytes_produced = after.line_bytes[r->line()] - before.line_bytes[r->line()];
      const std::uint64_t have = line.bytes_received + line.bytes_drained;
      // Clamped to 0, since more bytes may have been received than the counters show and the
      // unsigned difference would wrap.
      line.bytes_lost = line.bytes_produced > have ? line.bytes_produced - have : 0;
      report.lines.push_back(line);
      r->stop();
    }
    report.frames_dropped = after.frames_dropped - before.frames_dropped;
    // Closes the line channels and finishes the WAV files while still inside the process, before
    // the machine is shut down.
    recordings.clear();
    cfg.clear();
  };

  // Exceptions are caught within the process and leave it as text in `error`. That text is tested
  // first, since it names the cause more directly than the run's result.
  machine::Result result = m->run_in_process(process, [&] {
    try {
      app();
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  if (!error.empty()) throw Error(error + " [" + report.seed_note + "]");
  if (!result.finished()) throw Error("the recording did not finish: " + result.report);
  // Asked before and again after shutdown, so problems that appear only while going down are
  // reported too; those found earlier take precedence.
  std::string problems = m->problems();
  machine::Result down = m->shutdown();
  if (problems.empty()) problems = m->problems();
  if (!problems.empty()) throw Error("the machine reports problems: " + problems);
  if (!down.finished()) throw Error("the machine did not shut down: " + down.report);
  return report;
}

void print_summary(const Report& report, std::ostream& out) {
  out << "board " << report.board << " (" << report.board_kind << "), " << report.rate << " Hz, "
      << std::fixed << std::setprecision(3) << report.seconds << " s recorded\n";
  for (const LineReport& l : report.lines) {
    // Two bytes per sample: 320000 bytes at 8000 Hz are 20 s. A rate of 0 gives 0 instead of a
    // division by zero.
    const double seconds = report.rate ? l.bytes_received / (2.0 * report.rate) : 0.0;
    out << "  line " << std::setw(2) << l.line << ": " << std::setw(9) << l.bytes_received
        << " bytes received (" << std::setprecision(3) << seconds << " s) + " << l.bytes_drained
        << " in flight at the end; board wrote " << l.bytes_produced << ", lost " << l.bytes_lost
        << "  -> " << l.wav.string() << '\n';
  }
  if (report.frames_dropped) {
    out << "  the board's FIFO dropped " << report.frames_dropped << " frames\n";
  }
}

}  // namespace k718_record
