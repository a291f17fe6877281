// Non-volatile state of a board: byte images backed by preallocated files.
//
// Each image is a file of fixed size in the board's NV folder. A change is written back at
// once with pwrite over the changed range only, so a program killed after a finished write
// keeps it. Small records (the K806 serial number) are written to a temporary file and renamed
// over the old one. An empty folder path keeps everything in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace board::detail {

class NvImage {
 public:
  NvImage() = default;
  NvImage(const NvImage&) = delete;
  NvImage& operator=(const NvImage&) = delete;
  ~NvImage();

  // Opens (creating with 'factory' when missing or of the wrong size) and loads the image.
  void attach(const std::filesystem::path& file, std::vector<std::uint8_t> factory);
  // Reads the file again (power-on).
  void reload();
  std::uint8_t* data() { return bytes_.data(); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  // Writes bytes [offset, offset + length) back to the file.
  void commit(std::size_t offset, std::size_t length);
  void write(std::size_t offset, const std::uint8_t* source, std::size_t length);

 private:
  std::filesystem::path file_;
  int fd_ = -1;
  std::vector<std::uint8_t> bytes_;
};

// A small value kept in its own file, replaced atomically.
void write_small_file(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_small_file(const std::filesystem::path& file);

}  // namespace board::detail
