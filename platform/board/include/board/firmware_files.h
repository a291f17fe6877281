// Firmware files a person can hand to the updater: for every target of the default machine a
// DSP update file and a DSP image file, and a configuration file for each FPGA, in the formats
// the updater checks and with contents the board models boot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "board/factory.h"

namespace board {

// Unlike every factory version, so that a written file shows; at most 0x119, so that a driver
// that finds the board running after a warm restart leaves it running.
constexpr std::uint16_t kDefaultFileDspVersion = 0x0106;
constexpr std::uint8_t kDefaultFileFpgaVersion = 13;

struct FirmwareFileOptions {
  std::uint16_t dsp_version = kDefaultFileDspVersion;   // the application image's version record
  std::uint8_t fpga_version = kDefaultFileFpgaVersion;  // the FPGA version record of both .pof
};

struct FirmwareFile {
  std::string name;  // bare file name, as the updater's file-name rules want it
  Bytes bytes;
};

// K718update.bin, K718image.bin, K742update.bin, K742image.bin, K806update.bin, K806image.bin,
// K718fpga.pof, K806fpga.pof, in this order. Update files hold the application image alone
// (written at the DSP's firmware address), image files the bootloader at 0 and the application
// at kFirmwareAddress (written at 0). The contents differ from the factory contents, so that a
// written file can be told from what was there before. The images inside the .pof files carry
// an erased info record: the updater stamps its own.
std::vector<FirmwareFile> firmware_files(const FirmwareFileOptions& options = {});

// Writes them into dir (created if missing), replacing files of the same names; returns the
// paths written.
std::vector<std::filesystem::path> write_firmware_files(const std::filesystem::path& dir,
                                                        const FirmwareFileOptions& options = {});

// "X.YY" as the updater shows a DSP version: X the major byte, YY the minor byte in decimal
// ("1.06" is 0x0106, "1.16" is 0x0110). Nothing when the text is not of that form.
std::optional<std::uint16_t> parse_dsp_version(const std::string& text);

}  // namespace board
