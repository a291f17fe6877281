// Files and paths of user mode on the simulated machine: Windows paths over host folders.
//
// A drive letter stands for a host folder, as a Windows emulator maps Z: to /. A path is
// first formed as GetFullPathNameA forms it (backslashes or slashes, `.` and `..`, the
// drive-relative forms, the process's current directory, MAX_PATH), then resolved against the
// host one component at a time, case-insensitively. On the Windows side names are in the ANSI
// code page, 1251 here; on the host they are UTF-8.
//
// Free of <windows.h>: the machine, the harness, the file dialogs and the viewer include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::win32 {

// MAX_PATH: a path of the ANSI calls holds at most 259 characters and its terminator.
constexpr std::size_t kMaxPath = 260;
// The longest name of one component the file system takes.
constexpr std::size_t kMaxComponent = 255;

// Drive letters (upper case) and the host folders they stand for.
using DriveMap = std::map<char, std::filesystem::path>;

// A full Windows path split into its parts: "C:\dir\name" is {'C', {"dir", "name"}}.
struct WindowsPath {
  char drive = 0;                       // 'A' to 'Z'
  std::vector<std::string> components;  // ANSI names, none empty, no `.` or `..`
  bool trailing_separator = false;      // written as a folder: "C:\dir\"
  // "C:\dir\name" (with the final backslash when trailing_separator); the root is "C:\".
  std::string text() const;
};

// Forms the full path of `path` as GetFullPathNameA does, against `current_directory` (a full
// path such as "C:\work"). Returns 0, or the Win32 error the ANSI calls fail with:
// ERROR_FILENAME_EXCED_RANGE for a name of MAX_PATH characters or more, ERROR_PATH_NOT_FOUND
// for an empty name, a full path that would not fit in MAX_PATH, or the device and UNC forms
// ("\\.\", "\\?\", "\\server\share"), which name no file here; ERROR_INVALID_NAME for a
// character that no file name may hold.
std::uint32_t full_path(std::string_view path, std::string_view current_directory,
                        WindowsPath* out);

// ANSI (code page 1251) and UTF-8; false when a character has no form on the other side.
bool ansi_to_utf8(std::string_view ansi, std::string* utf8);
bool utf8_to_ansi(std::string_view utf8, std::string* ansi);
// Windows' case-insensitive comparison of two ANSI names (Latin and Cyrillic letters).
bool same_name(std::string_view a, std::string_view b);
// `*` and `?` against an ANSI text, in any case (what the fault rules match full paths with).
bool wildcard_match(std::string_view pattern, std::string_view text);

// What a Windows path names on the host.
struct HostPath {
  std::filesystem::path path;  // the entry found, or where a new one would be made
  bool exists = false;
  bool directory = false;
  std::string windows;  // the full Windows path that was resolved
};

// A failure a test plants in the file calls of a process.
enum class FileOp { Open, Read, Write, Seek };
struct FileFault {
  FileOp op = FileOp::Write;
  std::string pattern = "*";      // matched against the full Windows path, in any case
  const void* process = nullptr;  // the kernel stand-in's process object; null: every process
  // Read and Write: bytes of each matching stream that still go through before the calls fail
  // (a full disk after N bytes). Seek: fseek and rewind calls of each matching stream that
  // still succeed. Open: matching opens that still succeed, counted over all of them.
  std::uint64_t after = 0;
  // The last error of the failing call; 0 gives the usual one: ERROR_ACCESS_DENIED for an
  // open, ERROR_READ_FAULT for a read, ERROR_DISK_FULL for a write, ERROR_NEGATIVE_SEEK for a
  // seek.
  std::uint32_t error = 0;
  std::uint64_t used = 0;  // Open: the opens this rule has let through so far (kept here)
};

struct StreamTable;

// The machine's files as user mode sees them: the drive mapping, the fault rules, and the C
// library streams that processes have open. One per desktop.
class FileSystem {
 public:
  // Z: stands for the host's root, as in a Windows emulator.
  static DriveMap default_drives() { return {{'Z', std::filesystem::path("/")}}; }

  explicit FileSystem(DriveMap drives = default_drives());
  ~FileSystem();
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  const DriveMap& drives() const { return drives_; }
  // Maps a letter (either case) to a host folder; an empty folder removes the letter.
  void map_drive(char letter, std::filesystem::path host_folder);

  // Finds what a full Windows path names: 0, or ERROR_PATH_NOT_FOUND (an unmapped drive, a
  // folder on the way that does not exist or is a file) or ERROR_INVALID_NAME (a name longer
  // than the file system takes, or one with no host form). A last component that does not
  // exist is not an error: `exists` is false and `path` is where it would be made.
  //
  // Each component matches a host name in any case. When several host names differ only in
  // case, the one spelled exactly as asked wins, else the first in byte order of the host
  // names. Host names with no ANSI form cannot be named.
  std::uint32_t resolve(const WindowsPath& path, HostPath* out) const;
  // full_path, then resolve.
  std::uint32_t to_host(std::string_view windows_path, std::string_view current_directory,
                        HostPath* out) const;
  // The Windows path of a host path (absolute, or relative to the host's working folder):
  // through the drive whose folder holds it most closely. Empty when no drive holds it, a name
  // has no ANSI form, or the result would not fit in MAX_PATH.
  std::optional<std::string> to_windows(const std::filesystem::path& host) const;

  // ---- injected faults ---------------------------------------------------------------------
  void add_fault(FileFault fault);
  void clear_faults();
  const std::vector<FileFault>& faults() const { return faults_; }
  // The first rule for `op` that matches the path and the process, or null.
  FileFault* fault_for(FileOp op, std::string_view windows_full_path, const void* process);

  // ---- streams -------------------------------------------------------------------------------
  // The C library streams that fopen opened and fclose has not closed yet.
  std::size_t open_streams() const;
  std::size_t open_streams(const void* process) const;
  // Flushes and closes what a process left open, as its C library does when it exits.
  void close_streams(const void* process);
  StreamTable& streams() { return *streams_; }

 private:
  DriveMap drives_;
  std::vector<FileFault> faults_;
  std::unique_ptr<StreamTable> streams_;
};

class Desktop;

// ---- a process's view ------------------------------------------------------------------------
// For the file dialogs, the launcher and the viewer: what a process of the desktop sees.

// SetCurrentDirectoryA's rules: 0, or ERROR_FILE_NOT_FOUND (nothing there), ERROR_DIRECTORY
// (a file), ERROR_FILENAME_EXCED_RANGE (longer than MAX_PATH - 2), or full_path's and
// resolve's errors. The directory is kept as written, in the case the caller used.
std::uint32_t set_current_directory(Desktop& desktop, const void* process, std::string_view path);
std::string current_directory(Desktop& desktop, const void* process);
// A Windows path as the process names it (relative to its current directory) on the host.
std::uint32_t host_path(Desktop& desktop, const void* process, std::string_view windows_path,
                        HostPath* out);

}  // namespace sim::win32
