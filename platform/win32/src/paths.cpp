// Windows paths over host folders: forming full paths, resolving them case-insensitively
// against the host, and translating host paths back.
#include <iconv.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "sim/files.h"

namespace sim::win32 {
namespace {

namespace fs = std::filesystem;

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The host's iconv knows code page 1251 byte for byte; a character without a form on the
// other side fails the conversion rather than turning into a '?', so that no two names are
// made to look alike.
bool convert(const char* to, const char* from, std::string_view in, std::string* out) {
  if (is_ascii(in)) {
    out->assign(in);
    return true;
  }
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string result(in.size() * 4 + 4, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  char* dst = result.data();
  std::size_t dst_left = result.size();
  const std::size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1) || src_left != 0) return false;
  result.resize(result.size() - dst_left);
  *out = std::move(result);
  return true;
}

// Upper case in code page 1251, as the file system's upcase table has it for the letters the
// code page holds: Latin a-z, Cyrillic а-я, and the Cyrillic letters of 0x80-0xBF.
unsigned char upcase(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 0x20);
  if (c >= 0xE0) return static_cast<unsigned char>(c - 0x20);
  switch (c) {
    case 0x83:
      return 0x81;
    case 0x90:
      return 0x80;
    case 0x9A:
      return 0x8A;
    case 0x9C:
      return 0x8C;
    case 0x9D:
      return 0x8D;
    case 0x9E:
      return 0x8E;
    case 0x9F:
      return 0x8F;
    case 0xA2:
      return 0xA1;
    case 0xB3:
      return 0xB2;
    case 0xB4:
      return 0xA5;
    case 0xB8:
      return 0xA8;
    case 0xBA:
      return 0xAA;
    case 0xBC:
      return 0xA3;
    case 0xBE:
      return 0xBD;
    case 0xBF:
      return 0xAF;
    default:
      return c;
  }
}

bool invalid_name_char(unsigned char c) {
  return c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' ||
         c == '*';
}

// The current directory is always a full path this unit formed, so it splits without checks.
WindowsPath split_full(std::string_view text) {
  WindowsPath p;
  if (text.size() < 2 || text[1] != ':') return p;
  p.drive = static_cast<char>(upcase(static_cast<unsigned char>(text[0])));
  std::size_t i = 2;
  while (i < text.size()) {
    while (i < text.size() && text[i] == '\\') ++i;
    const std::size_t end = std::min(text.find('\\', i), text.size());
    if (end > i) p.components.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return p;
}

// The host folder a drive stands for, without a final separator, so that prefixes compare.
fs::path folder_form(const fs::path& folder) {
  fs::path p = fs::absolute(folder).lexically_normal();
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  return p;
}

// The host entry of `dir` that the ANSI name `want` names; empty when there is none.
std::optional<std::string> find_entry(const fs::path& dir, std::string_view want) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::optional<std::string> best;
  bool exact = false;
  for (const fs::directory_entry& entry : it) {
    const std::string host_name = entry.path().filename().string();
    std::string ansi;
    if (!utf8_to_ansi(host_name, &ansi) || !same_name(ansi, want)) continue;
    // The spelling asked for wins; otherwise byte order decides, whatever order the host
    // lists the folder in.
    const bool is_exact = ansi == want;
    if (is_exact && !exact) {
      best = host_name;
      exact = true;
    } else if (is_exact == exact && (!best || host_name < *best)) {
      best = host_name;
    }
  }
  return best;
}

}  // namespace

std::string WindowsPath::text() const {
  std::string s{drive, ':', '\\'};
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i) s += '\\';
    s += components[i];
  }
  if (trailing_separator && !components.empty()) s += '\\';
  return s;
}

bool ansi_to_utf8(std::string_view ansi, std::string* utf8) {
  return convert("UTF-8", "CP1251", ansi, utf8);
}

bool utf8_to_ansi(std::string_view utf8, std::string* ansi) {
  return convert("CP1251", "UTF-8", utf8, ansi);
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upcase(static_cast<unsigned char>(a[i])) != upcase(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() &&
        (pattern[p] == '?' || upcase(static_cast<unsigned char>(pattern[p])) ==
                                  upcase(static_cast<unsigned char>(text[t])))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::uint32_t full_path(std::string_view path, std::string_view current_directory,
                        WindowsPath* out) {
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  // The ANSI calls copy the name into a buffer of MAX_PATH characters before anything else.
  if (path.size() >= kMaxPath) return ERROR_FILENAME_EXCED_RANGE;
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  // "\\.\" and "\\?\" lead into the device namespace, "\\server" to a network share; neither
  // holds files on this machine.
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') return ERROR_PATH_NOT_FOUND;

  const WindowsPath current = split_full(current_directory);
  WindowsPath result;
  std::string_view rest = p;
  const unsigned char first = static_cast<unsigned char>(p[0]);
  if (p.size() >= 2 && p[1] == ':' && ((first | 0x20) >= 'a' && (first | 0x20) <= 'z')) {
    result.drive = static_cast<char>(upcase(first));
    rest.remove_prefix(2);
    // "D:name" is relative to the current directory when D is its drive. Windows keeps one
    // current directory per drive for the others; here they are their drive's root.
    if ((rest.empty() || rest[0] != '\\') && current.drive == result.drive) result = current;
  } else if (p[0] == '\\') {
    result.drive = current.drive;
  } else {
    result = current;
  }
  if (!result.drive) return ERROR_PATH_NOT_FOUND;

  bool ends_in_separator = false;
  std::size_t i = 0;
  while (i < rest.size()) {
    if (rest[i] == '\\') {
      ++i;
      ends_in_separator = true;
      continue;
    }
    const std::size_t end = std::min(rest.find('\\', i), rest.size());
    std::string segment(rest.substr(i, end - i));
    const bool last = end == rest.size();
    i = end;
    ends_in_separator = false;
    if (segment == ".") continue;
    if (segment == "..") {
      if (!result.components.empty()) result.components.pop_back();
      continue;
    }
    // Trailing dots and spaces of the final name are dropped, as Windows normalises it.
    if (last) {
      while (!segment.empty() && (segment.back() == '.' || segment.back() == ' '))
        segment.pop_back();
      if (segment.empty()) continue;
    }
    for (char c : segment)
      if (invalid_name_char(static_cast<unsigned char>(c))) return ERROR_INVALID_NAME;
    result.components.push_back(std::move(segment));
  }
  result.trailing_separator = ends_in_separator && !result.components.empty();
  if (result.text().size() >= kMaxPath) return ERROR_PATH_NOT_FOUND;
  *out = std::move(result);
  return 0;
}

// ---- FileSystem: the drive mapping -------------------------------------------------------------

void FileSystem::map_drive(char letter, std::filesystem::path host_folder) {
  const char drive = static_cast<char>(upcase(static_cast<unsigned char>(letter)));
  if (host_folder.empty())
    drives_.erase(drive);
  else
    drives_[drive] = std::move(host_folder);
}

std::uint32_t FileSystem::resolve(const WindowsPath& path, HostPath* out) const {
  auto drive = drives_.find(path.drive);
  if (drive == drives_.end()) return ERROR_PATH_NOT_FOUND;
  std::error_code ec;
  fs::path host = drive->second;
  if (!fs::is_directory(host, ec)) return ERROR_PATH_NOT_FOUND;
  HostPath result;
  result.windows = path.text();
  result.exists = true;
  result.directory = true;
  for (std::size_t i = 0; i < path.components.size(); ++i) {
    const std::string& name = path.components[i];
    const bool last = i + 1 == path.components.size();
    if (name.size() > kMaxComponent) return ERROR_INVALID_NAME;
    std::optional<std::string> found = find_entry(host, name);
    if (!found) {
      if (!last) return ERROR_PATH_NOT_FOUND;
      std::string utf8;
      if (!ansi_to_utf8(name, &utf8)) return ERROR_INVALID_NAME;
      result.exists = false;
      result.directory = false;
      host /= utf8;
      break;
    }
    host /= *found;
    const bool directory = fs::is_directory(host, ec);
    if (!last && !directory) return ERROR_PATH_NOT_FOUND;
    result.directory = directory;
  }
  result.path = std::move(host);
  *out = std::move(result);
  return 0;
}

std::uint32_t FileSystem::to_host(std::string_view windows_path, std::string_view current_directory,
                                  HostPath* out) const {
  WindowsPath full;
  if (const std::uint32_t error = full_path(windows_path, current_directory, &full)) return error;
  return resolve(full, out);
}

std::optional<std::string> FileSystem::to_windows(const std::filesystem::path& host) const {
  const fs::path target = folder_form(host);
  const DriveMap::value_type* best = nullptr;
  fs::path best_relative;
  std::size_t best_depth = 0;
  for (const auto& drive : drives_) {
    const fs::path root = folder_form(drive.second);
    const fs::path relative = target.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") continue;
    const std::size_t depth = static_cast<std::size_t>(std::distance(root.begin(), root.end()));
    // The drive whose folder lies deepest names the path most closely; the map's letter
    // order breaks ties.
    if (!best || depth > best_depth) {
      best = &drive;
      best_relative = relative;
      best_depth = depth;
    }
  }
  if (!best) return std::nullopt;
  WindowsPath result;
  result.drive = best->first;
  for (const fs::path& part : best_relative) {
    if (part == ".") continue;
    std::string ansi;
    if (!utf8_to_ansi(part.string(), &ansi)) return std::nullopt;
    result.components.push_back(std::move(ansi));
  }
  std::string text = result.text();
  if (text.size() >= kMaxPath) return std::nullopt;
  return text;
}

// ---- FileSystem: fault rules -------------------------------------------------------------------

void FileSystem::add_fault(FileFault fault) {
  faults_.push_back(std::move(fault));
}

void FileSystem::clear_faults() {
  faults_.clear();
}

FileFault* FileSystem::fault_for(FileOp op, std::string_view windows_full_path,
                                 const void* process) {
  for (FileFault& fault : faults_) {
    if (fault.op != op) continue;
    if (fault.process && fault.process != process) continue;
    if (!wildcard_match(fault.pattern, windows_full_path)) continue;
    return &fault;
  }
  return nullptr;
}

}  // namespace sim::win32
