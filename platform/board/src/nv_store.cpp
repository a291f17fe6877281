/*
 * Holds fixed-size byte images in memory with an open file behind each, and reads or replaces
 * small records as whole files. attach() sets an image's size and contents, and the other image
 * methods rely on both. Without an open descriptor, changes stay in memory only. Failed opens,
 * reads, writes and renames are thrown as std::runtime_error.
 */
#include "nv_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace board::detail {

namespace {

// Reads errno, so call it before another library call can change it.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& file) {
  throw std::runtime_error(what + " " + file.string() + ": " + std::strerror(errno));
}

void write_all(int fd, const std::uint8_t* data, std::size_t length, std::size_t offset,
               const std::filesystem::path& file) {
  while (length > 0) {
    // pwrite may take only part of the range: if 4 of 10 bytes at offset 100 are written, the next
    // pass sends 6 bytes at offset 104.
    ssize_t n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", file);
    }
    data += n;
    offset += static_cast<std::size_t>(n);
    length -= static_cast<std::size_t>(n);
  }
}

}  // namespace

NvImage::~NvImage() {
  if (fd_ >= 0) ::close(fd_);
}

void NvImage::attach(const std::filesystem::path& file, std::vector<std::uint8_t> factory) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  file_ = file;
  bytes_ = std::move(factory);
  // With an empty path fd_ stays -1, so reload() and commit() return early and the factory bytes
  // serve as the image.
  if (file_.empty()) return;
  std::filesystem::create_directories(file_.parent_path());
  fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) fail("cannot open", file_);
  off_t size = ::lseek(fd_, 0, SEEK_END);
  if (size != static_cast<off_t>(bytes_.size())) {
    // A missing or truncated image starts from the factory contents.
    if (::ftruncate(fd_, static_cast<off_t>(bytes_.size())) != 0) fail("cannot size", file_);
    write_all(fd_, bytes_.data(), bytes_.size(), 0, file_);
    ::fsync(fd_);
  }
  reload();
}

void NvImage::reload() {
  if (fd_ < 0) return;
  std::size_t done = 0;
  while (done < bytes_.size()) {
    ssize_t n = ::pread(fd_, bytes_.data() + done, bytes_.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 means the file ends before the image is full; without this test the loop would
    // never finish.
    if (n <= 0) fail("cannot read", file_);
    done += static_cast<std::size_t>(n);
  }
}

// Needed after a change made through data(); until then the next reload() would overwrite that
// change with the file's bytes.
void NvImage::commit(std::size_t offset, std::size_t length) {
  if (fd_ < 0 || length == 0) return;
  write_all(fd_, bytes_.data() + offset, length, offset, file_);
}

void NvImage::write(std::size_t offset, const std::uint8_t* source, std::size_t length) {
  std::memcpy(bytes_.data() + offset, source, length);
  commit(offset, length);
}

void write_small_file(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(file.parent_path());
  // The temporary file sits in the target's own folder because rename cannot move a file across
  // file systems.
  std::filesystem::path temporary = file;
  temporary += ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create", temporary);
  write_all(fd, bytes.data(), bytes.size(), 0, temporary);
  ::fsync(fd);
  ::close(fd);
  if (::rename(temporary.c_str(), file.c_str()) != 0) fail("cannot rename", temporary);
}

std::vector<std::uint8_t> read_small_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened gives an empty vector, the same result as an empty file.
  if (!in) return {};
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace board::detail
