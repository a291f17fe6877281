// The C library's file streams for applications of the simulated machine.
//
// fopen translates the Windows path, resolves it against the host and opens the host file; the
// stream it returns is a host FILE made with fopencookie, unbuffered, whose reads, writes and
// seeks come here. So every host call works on it, while the calls of sim/stdio_calls.h add
// what Windows' C library does differently: text mode, the last error, the 32-bit `long` of
// ftell, and what a test injects (a full disk, a failing read or seek).
//
// Every call on a stream is a scheduling point and charges virtual time: on Windows it takes
// the stream's lock and may wait for the disk. The charge comes before the host call, so that
// no switch happens while the host's stream lock is held.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "sim/desktop.h"
#include "sim/files.h"
#include "sim/kernel.h"
#include "sim/stdio_calls.h"

namespace sim::win32 {

namespace {

constexpr std::uint64_t kBlock = 4096;
constexpr unsigned char kCtrlZ = 0x1A;  // the end of a text-mode file, as the C runtime reads it

// A fault copied into a stream when it is opened: later rule changes do not touch it.
struct Budget {
  std::uint64_t left = 0;  // bytes (read, write) or calls (seek) that still succeed
  std::uint32_t error = 0;
};

}  // namespace

struct Stream {
  StreamTable* table = nullptr;
  FILE* file = nullptr;
  int fd = -1;
  const void* process = nullptr;
  std::string windows_path;
  bool text = false;
  bool append = false;
  std::uint64_t position = 0;  // raw byte offset of the host file
  std::uint64_t cached_block = ~std::uint64_t{0};
  std::optional<Budget> read_fault;
  std::optional<Budget> write_fault;
  std::optional<Budget> seek_fault;
};

struct StreamTable {
  std::vector<std::unique_ptr<Stream>> open;  // in the order they were opened
  std::set<const void*> closed;               // streams closed here, to catch a later use

  Stream* find(const FILE* file) {
    for (auto& s : open)
      if (s->file == file) return s.get();
    return nullptr;
  }
  void remove(Stream* stream) {
    closed.insert(stream->file);
    open.erase(
        std::remove_if(open.begin(), open.end(),
                       [stream](const std::unique_ptr<Stream>& s) { return s.get() == stream; }),
        open.end());
  }
};

FileSystem::FileSystem(DriveMap drives)
    : drives_(std::move(drives)), streams_(std::make_unique<StreamTable>()) {
  DriveMap upper;
  for (auto& [letter, folder] : drives_) upper[static_cast<char>(letter & ~0x20)] = folder;
  drives_ = std::move(upper);
}

FileSystem::~FileSystem() {
  while (!streams_->open.empty()) std::fclose(streams_->open.front()->file);
}

std::size_t FileSystem::open_streams() const {
  return streams_->open.size();
}

std::size_t FileSystem::open_streams(const void* process) const {
  return static_cast<std::size_t>(
      std::count_if(streams_->open.begin(), streams_->open.end(),
                    [process](const std::unique_ptr<Stream>& s) { return s->process == process; }));
}

void FileSystem::close_streams(const void* process) {
  std::vector<FILE*> files;
  for (auto& s : streams_->open)
    if (s->process == process) files.push_back(s->file);
  for (FILE* f : files) std::fclose(f);
}

namespace {

std::uint32_t error_from_errno(int e) {
  switch (e) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EIO:
      return ERROR_IO_DEVICE;
    default:
      return ERROR_GEN_FAILURE;
  }
}

std::uint64_t file_size(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The bytes the budget still lets through, out of `want`.
std::size_t allowed(const std::optional<Budget>& budget, std::size_t want) {
  if (!budget) return want;
  return static_cast<std::size_t>(std::min<std::uint64_t>(want, budget->left));
}

void spend(std::optional<Budget>& budget, std::uint64_t amount) {
  if (budget) budget->left -= std::min(budget->left, amount);
}

bool write_all(Stream& s, const char* data, std::size_t size, std::uint64_t at,
               std::size_t* written) {
  *written = 0;
  while (*written < size) {
    const ssize_t n =
        pwrite(s.fd, data + *written, size - *written, static_cast<off_t>(at + *written));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastError(error_from_errno(errno));
      return false;
    }
    *written += static_cast<std::size_t>(n);
  }
  return true;
}

// ---- the host stream's callbacks -----------------------------------------------------------

ssize_t binary_read(Stream& s, char* buffer, std::size_t size) {
  const std::size_t want = allowed(s.read_fault, size);
  if (want == 0) {
    SetLastError(s.read_fault->error);
    return -1;
  }
  const ssize_t n = pread(s.fd, buffer, want, static_cast<off_t>(s.position));
  if (n < 0) {
    SetLastError(error_from_errno(errno));
    return -1;
  }
  s.position += static_cast<std::uint64_t>(n);
  spend(s.read_fault, static_cast<std::uint64_t>(n));
  return n;
}

// Text mode as Windows' C runtime reads it: CR LF becomes LF, and a Ctrl-Z ends the file.
ssize_t text_read(Stream& s, char* buffer, std::size_t size) {
  std::size_t out = 0;
  std::vector<char> raw;
  while (out == 0) {
    const std::size_t want = allowed(s.read_fault, size);
    if (want == 0) {
      SetLastError(s.read_fault->error);
      return -1;
    }
    raw.resize(want);
    const ssize_t n = pread(s.fd, raw.data(), want, static_cast<off_t>(s.position));
    if (n < 0) {
      SetLastError(error_from_errno(errno));
      return -1;
    }
    if (n == 0) return 0;
    std::size_t used = 0;
    bool end_of_text = false;
    while (used < static_cast<std::size_t>(n) && out < size) {
      const char c = raw[used];
      if (static_cast<unsigned char>(c) == kCtrlZ) {
        end_of_text = true;
        break;
      }
      if (c == '\r') {
        char next = 0;
        if (used + 1 < static_cast<std::size_t>(n))
          next = raw[used + 1];
        else if (pread(s.fd, &next, 1, static_cast<off_t>(s.position + used + 1)) != 1)
          next = 0;
        if (next == '\n') {
          ++used;  // the CR goes; the LF is taken as the line's end
          continue;
        }
      }
      buffer[out++] = c;
      ++used;
    }
    s.position += used;
    spend(s.read_fault, used);
    if (end_of_text) break;
  }
  return static_cast<ssize_t>(out);
}

ssize_t stream_read(void* cookie, char* buffer, std::size_t size) {
  Stream& s = *static_cast<Stream*>(cookie);
  return s.text ? text_read(s, buffer, size) : binary_read(s, buffer, size);
}

// Text mode writes LF as CR LF. The count returned is of the caller's bytes whose whole raw
// form reached the file; fewer than asked marks the stream's error.
ssize_t stream_write(void* cookie, const char* buffer, std::size_t size) {
  Stream& s = *static_cast<Stream*>(cookie);
  std::string raw;
  if (s.text) {
    raw.reserve(size + size / 8);
    for (std::size_t i = 0; i < size; ++i) {
      if (buffer[i] == '\n') raw += '\r';
      raw += buffer[i];
    }
  }
  const char* data = s.text ? raw.data() : buffer;
  const std::size_t length = s.text ? raw.size() : size;
  const std::uint64_t at = s.append ? file_size(s.fd) : s.position;
  const std::size_t want = allowed(s.write_fault, length);
  std::size_t written = 0;
  const bool ok = write_all(s, data, want, at, &written);
  s.position = at + written;
  spend(s.write_fault, written);
  if (ok && want < length) SetLastError(s.write_fault->error);
  if (!s.text) return static_cast<ssize_t>(written);
  std::size_t consumed = 0;
  for (std::size_t raw_used = 0; consumed < size; ++consumed) {
    const std::size_t need = buffer[consumed] == '\n' ? 2 : 1;
    if (raw_used + need > written) break;
    raw_used += need;
  }
  return static_cast<ssize_t>(consumed);
}

int stream_seek(void* cookie, off64_t* offset, int whence) {
  Stream& s = *static_cast<Stream*>(cookie);
  std::int64_t base = 0;
  if (whence == SEEK_CUR)
    base = static_cast<std::int64_t>(s.position);
  else if (whence == SEEK_END)
    base = static_cast<std::int64_t>(file_size(s.fd));
  const std::int64_t target = base + *offset;
  if (target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    errno = EINVAL;
    return -1;
  }
  s.position = static_cast<std::uint64_t>(target);
  *offset = target;
  return 0;
}

int stream_close(void* cookie) {
  Stream* s = static_cast<Stream*>(cookie);
  const int rc = close(s->fd);
  s->table->remove(s);
  return rc == 0 ? 0 : -1;
}

// ---- the calls ---------------------------------------------------------------------------------

sim::Engine* simulated_engine() {
  sim::Engine* e = sim::Engine::current();
  return e && e->self() ? e : nullptr;
}

// Windows' C runtime sends a bad argument to its invalid-parameter handler, which ends the
// process; the stand-in ends the run and names the call.
void invalid_parameter(const char* call, const char* what) {
  if (sim::Engine* e = simulated_engine())
    e->fail(std::string(call) + ": " + what + " (the C runtime's invalid-parameter handler)");
}

// The stand-in's record of a stream for a call on it, after the call's cost: null for a host
// stream (stdout, or one opened outside the simulation). A stream closed here is a fault.
Stream* enter(FILE* file, const char* call, std::uint64_t bytes, bool charged = true) {
  if (!file) {
    invalid_parameter(call, "null stream");
    return nullptr;
  }
  Desktop* d = Desktop::current();
  if (!d) return nullptr;
  StreamTable& table = d->files().streams();
  Stream* s = table.find(file);
  if (!s) {
    if (table.closed.count(file)) invalid_parameter(call, "stream already closed");
    return nullptr;
  }
  sim::Engine* e = simulated_engine();
  if (!e || !charged) return s;
  const CostTable& costs = e->config().costs;
  Nanos cost = costs.crt_call;
  if (bytes) {
    // The C runtime's 4 KiB buffer: only a block the call moves into costs a file-system trip.
    const std::uint64_t first = s->position / kBlock;
    const std::uint64_t last = (s->position + bytes - 1) / kBlock;
    cost += (last - first + 1 - (first == s->cached_block ? 1 : 0)) * costs.file_block;
    s->cached_block = last;
  }
  e->charge(cost);
  // Another thread may have closed the stream while this one waited for its turn.
  Stream* again = table.find(file);
  if (!again) invalid_parameter(call, "stream closed by another thread during the call");
  return again;
}

struct Mode {
  bool read = false, write = false, append = false, plus = false, text = true, exclusive = false;
};

// Windows' C runtime modes: r, w or a; then +, b or t, and the flags it knows (c, n, N, S, R,
// T, D, x with w).
bool parse_mode(const char* text, Mode* m) {
  switch (text[0]) {
    case 'r':
      m->read = true;
      break;
    case 'w':
      m->write = true;
      break;
    case 'a':
      m->append = true;
      break;
    default:
      return false;
  }
  bool seen_plus = false, seen_translation = false;
  for (const char* p = text + 1; *p; ++p) {
    switch (*p) {
      case '+':
        if (seen_plus) return false;
        seen_plus = m->plus = true;
        break;
      case 'b':
      case 't':
        if (seen_translation) return false;
        seen_translation = true;
        m->text = *p == 't';
        break;
      case 'x':
        if (!m->write) return false;
        m->exclusive = true;
        break;
      case 'c':
      case 'n':
      case 'N':
      case 'S':
      case 'R':
      case 'T':
      case 'D':
        break;
      case ' ':
        break;
      default:
        return false;
    }
  }
  return true;
}

std::optional<Budget> budget_for(FileSystem& fs, FileOp op, const std::string& path,
                                 const void* process) {
  FileFault* rule = fs.fault_for(op, path, process);
  if (!rule) return std::nullopt;
  static constexpr std::uint32_t kUsual[] = {ERROR_ACCESS_DENIED, ERROR_READ_FAULT, ERROR_DISK_FULL,
                                             ERROR_NEGATIVE_SEEK};
  return Budget{rule->after, rule->error ? rule->error : kUsual[static_cast<int>(op)]};
}

FILE* open_stream(Desktop& d, const char* name, const char* mode_text) {
  Mode mode;
  if (!parse_mode(mode_text, &mode)) {
    invalid_parameter("fopen", "bad mode");
    return nullptr;
  }
  sim::kernel::Kernel* k = sim::kernel::Kernel::current();
  const void* process = k ? k->current_process() : nullptr;
  FileSystem& fs = d.files();
  HostPath host;
  if (std::uint32_t error = host_path(d, process, name, &host)) {
    SetLastError(error);
    return nullptr;
  }
  if (FileFault* rule = fs.fault_for(FileOp::Open, host.windows, process)) {
    if (rule->used >= rule->after) {
      SetLastError(rule->error ? rule->error : ERROR_ACCESS_DENIED);
      return nullptr;
    }
    ++rule->used;
  }
  // A folder cannot be opened as a file; a name written as a folder must be one.
  if (host.exists && host.directory) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (host.windows.back() == '\\') {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (mode.read && !host.exists) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (mode.exclusive && host.exists) {
    SetLastError(ERROR_FILE_EXISTS);
    return nullptr;
  }
  int flags = O_CLOEXEC;
  if (mode.plus)
    flags |= O_RDWR;
  else
    flags |= mode.read ? O_RDONLY : O_WRONLY;
  if (mode.write) flags |= O_CREAT | O_TRUNC;
  if (mode.append) flags |= O_CREAT;
  const int fd = open(host.path.c_str(), flags, 0666);
  if (fd < 0) {
    SetLastError(error_from_errno(errno));
    return nullptr;
  }
  auto stream = std::make_unique<Stream>();
  Stream* s = stream.get();
  s->table = &fs.streams();
  s->fd = fd;
  s->process = process;
  s->windows_path = host.windows;
  s->text = mode.text;
  s->append = mode.append;
  s->read_fault = budget_for(fs, FileOp::Read, host.windows, process);
  s->write_fault = budget_for(fs, FileOp::Write, host.windows, process);
  s->seek_fault = budget_for(fs, FileOp::Seek, host.windows, process);
  const cookie_io_functions_t io{stream_read, stream_write, stream_seek, stream_close};
  const bool reads = mode.read || mode.plus;
  const bool writes = !mode.read || mode.plus;
  FILE* file = fopencookie(s, reads && writes ? "r+" : reads ? "r" : "w", io);
  if (!file) {
    close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  setvbuf(file, nullptr, _IONBF, 0);
  s->file = file;
  fs.streams().closed.erase(file);
  fs.streams().open.push_back(std::move(stream));
  // CreateFile reports an existing file it opened to replace or to append to.
  SetLastError(host.exists && !mode.read ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return file;
}

}  // namespace

}  // namespace sim::win32

using sim::win32::Desktop;
using sim::win32::Stream;

extern "C" {

FILE* k718_fopen(const char* name, const char* mode) {
  if (!name || !mode) {
    sim::win32::invalid_parameter("fopen", "null name or mode");
    return nullptr;
  }
  Desktop* d = Desktop::current();
  // Outside any machine the application is a host program.
  if (!d) return std::fopen(name, mode);
  if (sim::Engine* e = sim::win32::simulated_engine()) e->charge(e->config().costs.file_open);
  return sim::win32::open_stream(*d, name, mode);
}

int k718_fclose(FILE* stream) {
  sim::win32::enter(stream, "fclose", 0);
  if (!stream) return EOF;
  return std::fclose(stream);
}

size_t k718_fread(void* buffer, size_t size, size_t count, FILE* stream) {
  if (!buffer && size && count) {
    sim::win32::invalid_parameter("fread", "null buffer");
    return 0;
  }
  sim::win32::enter(stream, "fread", static_cast<std::uint64_t>(size) * count);
  if (!stream) return 0;
  return std::fread(buffer, size, count, stream);
}

size_t k718_fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
  if (!buffer && size && count) {
    sim::win32::invalid_parameter("fwrite", "null buffer");
    return 0;
  }
  sim::win32::enter(stream, "fwrite", static_cast<std::uint64_t>(size) * count);
  if (!stream) return 0;
  return std::fwrite(buffer, size, count, stream);
}

int k718_fseek(FILE* stream, long offset, int origin) {
  if (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END) {
    sim::win32::invalid_parameter("fseek", "bad origin");
    return -1;
  }
  Stream* s = sim::win32::enter(stream, "fseek", 0);
  if (!stream) return -1;
  if (s && s->seek_fault) {
    if (s->seek_fault->left == 0) {
      SetLastError(s->seek_fault->error);
      return -1;
    }
    --s->seek_fault->left;
  }
  return std::fseek(stream, offset, origin);
}

long k718_ftell(FILE* stream) {
  Stream* s = sim::win32::enter(stream, "ftell", 0);
  if (!stream) return -1;
  const long position = std::ftell(stream);
  // Windows' long is 32 bits: a position beyond it cannot be told.
  if (s && position > 0x7FFFFFFFL) {
    errno = EINVAL;
    return -1;
  }
  return position;
}

void k718_rewind(FILE* stream) {
  Stream* s = sim::win32::enter(stream, "rewind", 0);
  if (!stream) return;
  if (s && s->seek_fault) {
    // rewind reports nothing; a failing seek leaves the position, the indicators still clear.
    if (s->seek_fault->left == 0) {
      SetLastError(s->seek_fault->error);
      std::clearerr(stream);
      return;
    }
    --s->seek_fault->left;
  }
  std::rewind(stream);
}

int k718_fgetc(FILE* stream) {
  sim::win32::enter(stream, "fgetc", 1);
  return stream ? std::fgetc(stream) : EOF;
}

int k718_ungetc(int c, FILE* stream) {
  sim::win32::enter(stream, "ungetc", 0);
  return stream ? std::ungetc(c, stream) : EOF;
}

char* k718_fgets(char* buffer, int size, FILE* stream) {
  if (!buffer || size <= 0) {
    sim::win32::invalid_parameter("fgets", "null buffer or bad size");
    return nullptr;
  }
  sim::win32::enter(stream, "fgets", static_cast<std::uint64_t>(size));
  return stream ? std::fgets(buffer, size, stream) : nullptr;
}

int k718_fputc(int c, FILE* stream) {
  sim::win32::enter(stream, "fputc", 1);
  return stream ? std::fputc(c, stream) : EOF;
}

int k718_fputs(const char* text, FILE* stream) {
  if (!text) {
    sim::win32::invalid_parameter("fputs", "null string");
    return EOF;
  }
  sim::win32::enter(stream, "fputs", std::strlen(text));
  return stream ? std::fputs(text, stream) : EOF;
}

int k718_vfprintf(FILE* stream, const char* format, va_list args) {
  if (!format) {
    sim::win32::invalid_parameter("fprintf", "null format");
    return -1;
  }
  if (!stream) {
    sim::win32::invalid_parameter("fprintf", "null stream");
    return -1;
  }
  Desktop* d = Desktop::current();
  if (!d || !d->files().streams().find(stream)) return std::vfprintf(stream, format, args);
  // Formatted first, so that the cost and the faults see the bytes that go to the file.
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length < 0) return -1;
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.pop_back();
  sim::win32::enter(stream, "fprintf", text.size());
  if (text.empty()) return 0;
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() ? length : -1;
}

int k718_fprintf(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = k718_vfprintf(stream, format, args);
  va_end(args);
  return n;
}

int k718_fflush(FILE* stream) {
  // A null stream flushes every stream; the stand-in's are unbuffered.
  if (!stream) return std::fflush(nullptr);
  sim::win32::enter(stream, "fflush", 0);
  return std::fflush(stream);
}

// The indicators are flags of the stream: reading them takes no lock and no time.
int k718_feof(FILE* stream) {
  sim::win32::enter(stream, "feof", 0, false);
  return stream ? std::feof(stream) : 0;
}

int k718_ferror(FILE* stream) {
  sim::win32::enter(stream, "ferror", 0, false);
  return stream ? std::ferror(stream) : 0;
}

void k718_clearerr(FILE* stream) {
  sim::win32::enter(stream, "clearerr", 0, false);
  if (stream) std::clearerr(stream);
}

}  // extern "C"
