#include "board/firmware_files.h"

#include <fstream>
#include <stdexcept>

#include "board/harness.h"

namespace board {

namespace {

// Content seeds apart from the factory's (1, 2, 3 for the DSPs, the serial numbers for the
// FPGAs), so that every byte a test compares has changed.
constexpr std::uint32_t kCarrierDspSeed = 11;
constexpr std::uint32_t kK742DspSeed = 12;
constexpr std::uint32_t kK806DspSeed = 13;
constexpr std::uint32_t kCarrierFpgaSeed = 718;
constexpr std::uint32_t kK806FpgaSeed = 806;

// A configuration that fills the device up to its version record, as a large design does: every
// page but the last two is programmed and verified.
Bytes fpga_image(std::uint8_t version, std::uint32_t seed) {
  FpgaImageSpec spec;
  spec.version = version;
  spec.design_bytes = kFpgaVersionAddress;
  spec.seed = seed;
  return make_fpga_image(spec);
}

}  // namespace

std::vector<FirmwareFile> firmware_files(const FirmwareFileOptions& options) {
  const std::uint16_t v = options.dsp_version;
  return {
      {"K718update.bin", make_dsp_update_file(v, kCarrierDspSeed)},
      {"K718image.bin", make_dsp_full_file(kFactoryBootVersion, v, kCarrierDspSeed)},
      {"K742update.bin", make_dsp_update_file(v, kK742DspSeed)},
      {"K742image.bin", make_dsp_full_file(kFactoryBootVersion, v, kK742DspSeed)},
      {"K806update.bin", make_dsp_update_file(v, kK806DspSeed)},
      {"K806image.bin", make_dsp_full_file(kFactoryBootVersion, v, kK806DspSeed)},
      {"K718fpga.pof", make_pof_file(fpga_image(options.fpga_version, kCarrierFpgaSeed))},
      {"K806fpga.pof", make_pof_file(fpga_image(options.fpga_version, kK806FpgaSeed))},
  };
}

std::vector<std::filesystem::path> write_firmware_files(const std::filesystem::path& dir,
                                                        const FirmwareFileOptions& options) {
  std::filesystem::create_directories(dir);
  std::vector<std::filesystem::path> written;
  for (const FirmwareFile& f : firmware_files(options)) {
    std::filesystem::path path = dir / f.name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(f.bytes.data()),
              static_cast<std::streamsize>(f.bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
    written.push_back(path);
  }
  return written;
}

std::optional<std::uint16_t> parse_dsp_version(const std::string& text) {
  // Digits, a dot and exactly two digits: "1.6" would be ambiguous beside "1.06" and "1.60".
  const std::size_t dot = text.find('.');
  if (dot == std::string::npos || dot == 0 || dot > 3 || text.size() != dot + 3)
    return std::nullopt;
  unsigned major = 0;
  for (std::size_t i = 0; i < dot; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    major = major * 10 + unsigned(text[i] - '0');
  }
  const char a = text[dot + 1], b = text[dot + 2];
  if (a < '0' || a > '9' || b < '0' || b > '9' || major > 0xFF) return std::nullopt;
  const unsigned minor = unsigned(a - '0') * 10 + unsigned(b - '0');
  return static_cast<std::uint16_t>((major << 8) | minor);
}

}  // namespace board
