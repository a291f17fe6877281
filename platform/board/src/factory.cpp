/*
 * Builds the contents of a board's non-volatile memories and reads them back into a summary. DSP
 * boot images are assembled as big-endian byte streams ending in a checksum, then stored in the
 * EEPROM with each group of four bytes reversed. FPGA images are filled flash images, bit-reversed
 * for the EPCS but plain for the module flash. factory_contents combines these builders from the
 * board description alone, so equal descriptions give equal bytes. write_factory_nv saves that
 * result, and summarize_nv regenerates it as the fallback for files whose size does not fit.
 */
#include "board/factory.h"

#include <algorithm>
#include <cstring>

#include "board/harness.h"
#include "dsp_image.h"
#include "nv_store.h"
#include "nv_files.h"

namespace board {

namespace {

// A small deterministic generator for contents (not a simulation choice: contents only).
struct Contents {
  std::uint32_t x;
  // Multiplying by an odd constant spreads neighbouring seeds, such as 1, 2 and 3, over the 32-bit
  // state; the arithmetic wraps.
  explicit Contents(std::uint32_t seed) : x(seed * 2654435761u + 0x9E3779B9u) {}
  std::uint8_t next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return static_cast<std::uint8_t>(x >> 24);
  }
};

void put_be32(Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Least significant byte first, for the POF fields: put_le(out, 3, 2) appends 03 00.
void put_le(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

constexpr std::uint8_t kMarker[8] = {0x07, 0x5B, 0xCD, 0x15, 0x3A, 0xDE, 0x68, 0xB1};

}  // namespace

// Each section is a size word, a load address word and its bytes without padding. Section sizes
// must not be zero, since a zero size word reads as the end of the list.
Bytes make_dsp_image(const DspImageSpec& spec) {
  Contents gen(spec.seed);
  Bytes out;
  put_be32(out, 0x00C60000u | (spec.seed & 0xFFFF));  // entry point word
  put_be32(out, spec.reg_cfg_count);
  for (std::uint32_t i = 0; i < spec.reg_cfg_count; ++i) {
    put_be32(out, 0x01800000u + 4 * i);
    put_be32(out, gen.next() | (gen.next() << 8));
  }
  for (std::size_t s = 0; s < spec.section_sizes.size(); ++s) {
    std::uint32_t size = spec.section_sizes[s];
    put_be32(out, size);
    put_be32(out, 0x00000400u * static_cast<std::uint32_t>(s + 1));  // load address
    std::size_t data = out.size();
    for (std::uint32_t i = 0; i < size; ++i) {
      std::uint8_t b = gen.next();
      out.push_back(b == kMarker[0] ? 0x00 : b);  // no stray version markers
    }
    // The version record takes 12 bytes: the marker, then version and second-image address, high
    // byte first. It overwrites filler, so the section keeps its size; a first section under 12
    // bytes carries no version.
    if (s == 0 && size >= 12) {
      std::copy(std::begin(kMarker), std::end(kMarker), out.begin() + data);
      out[data + 8] = static_cast<std::uint8_t>(spec.version >> 8);
      out[data + 9] = static_cast<std::uint8_t>(spec.version);
      out[data + 10] = static_cast<std::uint8_t>(spec.second_image >> 8);
      out[data + 11] = static_cast<std::uint8_t>(spec.second_image);
    }
  }
  put_be32(out, 0);  // the zero word ends the sections
  // Taken over the stream as it stands, zero word included, so it must come before its own two
  // bytes are appended.
  std::uint16_t crc = detail::image_crc(out);
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  out.push_back(static_cast<std::uint8_t>(crc));
  return out;
}

Bytes make_dsp_full_file(std::uint16_t boot_version, std::uint16_t app_version,
                         std::uint32_t seed) {
  DspImageSpec boot;
  boot.version = boot_version;
  boot.second_image = static_cast<std::uint16_t>(kFirmwareAddress);
  boot.section_sizes = {96, 1024};
  boot.seed = seed;
  Bytes file = make_dsp_image(boot);
  // Zero padding puts the application image exactly at kFirmwareAddress, where summarize_nv looks
  // for it. The bootloader image must not be longer than that, or resize would cut it off.
  file.resize(kFirmwareAddress, 0);
  DspImageSpec app;
  app.version = app_version;
  app.section_sizes = {128, 4096, 2048};
  // Same offset as in make_dsp_update_file, so for equal version and seed both files carry an
  // identical application.
  app.seed = seed + 100;
  Bytes image = make_dsp_image(app);
  file.insert(file.end(), image.begin(), image.end());
  return file;
}

Bytes make_dsp_update_file(std::uint16_t app_version, std::uint32_t seed) {
  DspImageSpec app;
  app.version = app_version;
  app.section_sizes = {128, 4096, 2048};
  app.seed = seed + 100;
  return make_dsp_image(app);
}

// Groups of four are counted from the start of the file: 1 2 3 4 5 6 is stored as 4 3 2 1 6 5.
// Bytes past the end wrap round to the start of the EEPROM, which must not be empty.
void store_dsp_file(Bytes& eeprom, std::uint32_t address, const Bytes& file) {
  Bytes converted = file;
  std::size_t whole = converted.size() & ~std::size_t{3};
  for (std::size_t g = 0; g < whole; g += 4)
    std::reverse(converted.begin() + g, converted.begin() + g + 4);
  std::reverse(converted.begin() + whole, converted.end());
  for (std::size_t i = 0; i < converted.size(); ++i) {
    eeprom[(address + i) % eeprom.size()] = converted[i];
  }
}

// Layout: serial at 0, low byte first, file name at 2 and date at 34, each text field 32 bytes
// long.
Bytes make_info_block(std::uint16_t serial, const std::string& file_name, const std::string& date) {
  Bytes out(66, 0);
  out[0] = static_cast<std::uint8_t>(serial);
  out[1] = static_cast<std::uint8_t>(serial >> 8);
  auto field = [&](std::size_t at, const std::string& text) {
    if (text.empty()) {
      // decode_info takes 0xFF in the first byte as a missing text and reports "unknown".
      std::fill(out.begin() + at, out.begin() + at + 32, 0xFF);
      return;
    }
    // Copying at most 31 characters leaves the field's last byte zero from the initial fill, so
    // long text is cut but still terminated.
    std::memcpy(out.data() + at, text.data(), std::min<std::size_t>(text.size(), 31));
  };
  field(2, file_name);
  field(34, date);
  return out;
}

Bytes make_fpga_image(const FpgaImageSpec& spec) {
  // Bytes not filled below stay 0xFF, the erased state of flash.
  Bytes image(kEpcsSize, 0xFF);
  Contents gen(spec.seed + 7);
  // The cap keeps the filler from running into the version record.
  std::uint32_t design = std::min(spec.design_bytes, kFpgaVersionAddress);
  for (std::uint32_t i = 0; i < design; ++i) image[i] = gen.next();
  image[kFpgaVersionAddress] = 'F';
  image[kFpgaVersionAddress + 1] = 'V';
  image[kFpgaVersionAddress + 2] = spec.version;
  // The complement lets decode_info tell a version from chance data: 0x12 is stored with 0xED.
  image[kFpgaVersionAddress + 3] = static_cast<std::uint8_t>(~spec.version);
  // With none of the three given, the block stays 0xFF, which decodes as serial 0xFFFF and unknown
  // texts.
  if (spec.serial != 0xFFFF || !spec.file_name.empty() || !spec.date.empty()) {
    Bytes info = make_info_block(spec.serial, spec.file_name, spec.date);
    std::copy(info.begin(), info.end(), image.begin() + kInfoBlockAddress);
  }
  return image;
}

// Two packets follow the header, each a two-byte tag, a four-byte length and a payload. The image
// must be exactly kEpcsSize bytes, because the second length comes from that constant and not from
// the image.
Bytes make_pof_file(const Bytes& image) {
  Bytes out = {'P', 'O', 'F', 0, 0, 0};
  put_le(out, 3, 2);  // rest of the header: a version and a packet count
  put_le(out, 2, 4);
  const std::string creator = "k718 board model";
  put_le(out, 0x01, 2);
  put_le(out, creator.size(), 4);
  out.insert(out.end(), creator.begin(), creator.end());
  put_le(out, 0x11, 2);
  put_le(out, kEpcsSize + 12, 4);
  out.insert(out.end(), 12, 0);
  out.insert(out.end(), image.begin(), image.end());
  return out;
}

// Swaps nibbles, then bit pairs, then neighbouring bits: 0x12 becomes 0x21, 0x84 and finally 0x48.
std::uint8_t reverse_bits(std::uint8_t b) {
  b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  b = static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
  return b;
}

// The reversal is its own inverse, which decode_info relies on to read an EPCS image.
Bytes to_epcs_order(const Bytes& image) {
  Bytes out(image.size());
  std::transform(image.begin(), image.end(), out.begin(), reverse_bits);
  return out;
}

FactoryContents factory_contents(const BoardDescription& description) {
  FactoryContents c;
  const std::string date = "01/06/2026";
  FpgaImageSpec carrier;
  carrier.version = kFactoryFpgaVersion;
  carrier.serial = description.factory_serial;
  carrier.file_name = "k718_factory.pof";
  carrier.date = date;
  carrier.seed = description.factory_serial;
  c.epcs = to_epcs_order(make_fpga_image(carrier));
  c.eeprom[0].assign(kEepromSize, 0xFF);
  store_dsp_file(c.eeprom[0], 0,
                 make_dsp_full_file(kFactoryBootVersion, kFactoryCarrierVersion, 1));
  // An eeprom[1] or k806_flash left empty means the part is not fitted; write_factory_nv and
  // summarize_nv test for that.
  if (description.mezzanine != Mezzanine::None) {
    bool k806 = description.mezzanine == Mezzanine::K806;
    c.eeprom[1].assign(kEepromSize, 0xFF);
    store_dsp_file(
        c.eeprom[1], 0,
        make_dsp_full_file(kFactoryBootVersion, k806 ? kFactoryK806Version : kFactoryK742Version,
                           k806 ? 3 : 2));
    if (k806) {
      FpgaImageSpec module;
      module.version = kFactoryK806FpgaVersion;
      module.serial = description.factory_k806_serial;
      module.file_name = "k806_factory.pof";
      module.date = date;
      module.seed = description.factory_k806_serial;
      // Plain bit order, unlike the EPCS image, so summarize_nv decodes it with epcs_order false.
      c.k806_flash = make_fpga_image(module);
      c.k806_serial = description.factory_k806_serial;
    }
  }
  return c;
}

void write_factory_nv(const BoardDescription& description) {
  const auto& dir = description.nv_folder;
  std::filesystem::create_directories(dir);
  FactoryContents c = factory_contents(description);
  detail::write_small_file(dir / detail::kEpcsFile, c.epcs);
  // Protect bits from earlier use must not survive into factory state. An absent file is no error
  // for remove.
  std::filesystem::remove(dir / detail::kEpcsProtectFile);
  detail::write_small_file(dir / detail::kEepromFile[0], c.eeprom[0]);
  if (!c.eeprom[1].empty()) detail::write_small_file(dir / detail::kEepromFile[1], c.eeprom[1]);
  if (!c.k806_flash.empty()) {
    detail::write_small_file(dir / detail::kK806FlashFile, c.k806_flash);
    detail::write_small_file(
        dir / detail::kK806SerialFile,
        {static_cast<std::uint8_t>(c.k806_serial), static_cast<std::uint8_t>(c.k806_serial >> 8)});
  }
}

}  // namespace board

namespace board {

namespace {

NvSummary::Info decode_info(const Bytes& image, bool epcs_order) {
  NvSummary::Info info;
  // The fixed addresses below count on a full-size image; a shorter one yields the default Info.
  if (image.size() < kEpcsSize) return info;
  auto at = [&](std::uint32_t a) { return epcs_order ? reverse_bits(image[a]) : image[a]; };
  info.serial =
      static_cast<std::uint16_t>(at(kInfoBlockAddress) | (at(kInfoBlockAddress + 1) << 8));
  auto text = [&](std::uint32_t a) {
    if (at(a) == 0xFF) return std::string("unknown");
    std::string s;
    // A field without a zero ends after its 32 bytes instead of running into the next one.
    for (std::uint32_t i = 0; i < 32 && at(a + i) != 0; ++i)
      s.push_back(static_cast<char>(at(a + i)));
    return s;
  };
  info.file_name = text(kInfoBlockAddress + 2);
  info.date = text(kInfoBlockAddress + 34);
  std::uint32_t v = kFpgaVersionAddress;
  // The cast is needed because ~ works on int: ~0x12 is negative and would not equal the stored
  // 0xED.
  if (at(v) == 'F' && at(v + 1) == 'V' && static_cast<std::uint8_t>(~at(v + 2)) == at(v + 3)) {
    info.fpga_version = at(v + 2);
  }
  return info;
}

// A file of another size is dropped whole, not padded or cut, so the result has the length of the
// factory image.
Bytes load_or(const std::filesystem::path& file, const Bytes& fallback) {
  Bytes b = detail::read_small_file(file);
  return b.size() == fallback.size() ? b : fallback;
}

}  // namespace

NvSummary summarize_nv(const BoardDescription& description) {
  FactoryContents factory = factory_contents(description);
  const auto& dir = description.nv_folder;
  NvSummary s;
  s.carrier = decode_info(load_or(dir / detail::kEpcsFile, factory.epcs), true);
  for (int u = 0; u < 2; ++u) {
    if (factory.eeprom[u].empty()) continue;
    Bytes e = load_or(dir / detail::kEepromFile[u], factory.eeprom[u]);
    s.unit[u].present = true;
    auto boot = detail::check_boot_image(e, 0);
    // The application is checked only behind a valid bootloader; without one the unit boots
    // nothing, even if the application is intact.
    auto app = boot ? detail::check_boot_image(e, kFirmwareAddress) : std::nullopt;
    if (app) {
      s.unit[u].boots = "application";
      s.unit[u].version = app->version.value_or(0);
    } else if (boot) {
      s.unit[u].boots = "bootloader only";
      s.unit[u].version = boot->version.value_or(0);
    } else {
      s.unit[u].boots = "nothing";
    }
  }
  if (!factory.k806_flash.empty()) {
    s.k806 = true;
    s.k806_info = decode_info(load_or(dir / detail::kK806FlashFile, factory.k806_flash), false);
    Bytes serial = detail::read_small_file(dir / detail::kK806SerialFile);
    // A serial file that is not exactly two bytes gives way to the factory serial.
    s.k806_serial = serial.size() == 2 ? static_cast<std::uint16_t>(serial[0] | (serial[1] << 8))
                                       : factory.k806_serial;
  }
  return s;
}

}  // namespace board
