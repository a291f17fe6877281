// What a DSP's boot code makes of its EEPROM.
//
// The EEPROM holds firmware files as the updater stores them: the file's big-endian 32-bit
// words as little-endian words. The boot code turns each word back, walks the image (header,
// register entries, sections up to the zero word) and checks the image CRC. An image that was
// the last thing written ends in a short group that the updater reversed among its own bytes;
// when the whole-word reading fails its CRC, the boot code reads that group so as well.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace board::detail {

struct BootImage {
  std::uint32_t base = 0;
  std::uint32_t end = 0;  // one past the CRC
  std::optional<std::uint16_t> version;
};

// CRC-16/XMODEM of the covered bytes fed in swapped pairs (b1, b0, b3, b2, ...); an odd last
// byte is not fed.
std::uint16_t image_crc(std::span<const std::uint8_t> covered);

// The image at 'base' of the EEPROM, or nothing when it does not check. The version is the
// last version record inside the image, else (for a second image) the last one before it.
std::optional<BootImage> check_boot_image(std::span<const std::uint8_t> eeprom, std::uint32_t base);

}  // namespace board::detail
