/*
 * Finds out whether a firmware image at a given EEPROM address is complete and which version it
 * bears. check_boot_image copies the EEPROM with each word's bytes reversed, walks the sections to
 * the end, compares the CRC and only then searches for a version record. Offsets are checked
 * against the size before they are read, so an image that runs past the end gives an empty result.
 */
#include "dsp_image.h"

#include <vector>

namespace board::detail {

namespace {

constexpr std::uint8_t kMarker[8] = {0x07, 0x5B, 0xCD, 0x15, 0x3A, 0xDE, 0x68, 0xB1};

std::uint32_t be32(const std::vector<std::uint8_t>& f, std::uint64_t at) {
  return (std::uint32_t{f[at]} << 24) | (std::uint32_t{f[at + 1]} << 16) |
         (std::uint32_t{f[at + 2]} << 8) | f[at + 3];
}

std::uint16_t crc_byte(std::uint16_t crc, std::uint8_t byte) {
  crc ^= static_cast<std::uint16_t>(byte) << 8;
  for (int i = 0; i < 8; ++i) {
    crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                         : static_cast<std::uint16_t>(crc << 1);
  }
  return crc;
}

// The last version record wholly inside [from, to).
std::optional<std::uint16_t> last_version(const std::vector<std::uint8_t>& f, std::uint64_t from,
                                          std::uint64_t to) {
  std::optional<std::uint16_t> found;
  // A record is the 8 marker bytes and a big-endian version, 10 bytes in all. Searching on after a
  // match makes the last one win.
  for (std::uint64_t i = from; i + 10 <= to; ++i) {
    bool match = true;
    for (int k = 0; k < 8 && match; ++k) match = f[i + k] == kMarker[k];
    if (match) found = static_cast<std::uint16_t>((f[i + 8] << 8) | f[i + 9]);
  }
  return found;
}

}  // namespace

std::uint16_t image_crc(std::span<const std::uint8_t> covered) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i + 1 < covered.size(); i += 2) {
    crc = crc_byte(crc, covered[i + 1]);
    crc = crc_byte(crc, covered[i]);
  }
  return crc;
}

std::optional<BootImage> check_boot_image(std::span<const std::uint8_t> eeprom,
                                          std::uint32_t base) {
  const std::uint64_t size = eeprom.size() & ~std::uint64_t{3};
  std::vector<std::uint8_t> f(size);
  for (std::uint64_t g = 0; g < size; g += 4) {
    f[g] = eeprom[g + 3];
    f[g + 1] = eeprom[g + 2];
    f[g + 2] = eeprom[g + 1];
    f[g + 3] = eeprom[g];
  }
  if (std::uint64_t{base} + 8 > size) return std::nullopt;
  // Three register entries put the first section at base + 32. The sum is 64 bits wide, so a huge
  // count cannot wrap round past the size check.
  std::uint64_t off = std::uint64_t{base} + 8 + 8 * std::uint64_t{be32(f, base + 4)};
  for (;;) {
    if (off + 4 > size) return std::nullopt;
    std::uint32_t count = be32(f, off);
    if (count == 0) break;
    off += 8 + std::uint64_t{count};
  }
  const std::uint64_t end = off + 6;
  if (end > size) return std::nullopt;
  auto matches = [&](const std::vector<std::uint8_t>& bytes) {
    std::uint16_t stored = static_cast<std::uint16_t>((bytes[off + 4] << 8) | bytes[off + 5]);
    // The CRC covers everything from base through the zero word, but not itself.
    return image_crc(std::span(bytes).subspan(base, off + 4 - base)) == stored;
  };
  bool valid = matches(f);
  if (!valid && (end - base) % 4 != 0) {
    // Read the last group as the updater stores a short tail.
    std::uint64_t g = base + ((end - base) / 4) * 4;
    // With r = 2 the tail takes EEPROM bytes g + 1 and g; the whole-word reading took g + 3 and g
    // + 2.
    std::uint64_t r = end - g;
    for (std::uint64_t j = 0; j < r; ++j) f[g + j] = eeprom[g + r - 1 - j];
    valid = matches(f);
  }
  if (!valid) return std::nullopt;
  BootImage image;
  image.base = base;
  image.end = static_cast<std::uint32_t>(end);
  image.version = last_version(f, base, end);
  if (!image.version && base > 0) image.version = last_version(f, 0, base);
  return image;
}

}  // namespace board::detail
