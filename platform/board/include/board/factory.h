// Factory contents of a board's non-volatile state, and builders for the formats the board
// reads: DSP firmware files and FPGA configuration images. Tests and tools use the builders
// to make files that the board accepts (or, changed by hand, refuses).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "board/board.h"

namespace board {

using Bytes = std::vector<std::uint8_t>;

// ---- DSP firmware files (big-endian words, one or two images, version record) --------------
struct DspImageSpec {
  std::uint16_t version = 0x0105;  // goes into the image's version record
  std::uint16_t second_image = 0;  // address field of the version record (0: none)
  std::uint32_t reg_cfg_count = 2;
  std::vector<std::uint32_t> section_sizes = {64, 200};  // bytes of each section
  std::uint32_t seed = 1;                                // section contents are derived from it
};
// One image: header, register entries, sections (the first one holds the version record),
// the zero word and the image CRC (CRC-16/XMODEM over the pair-swapped bytes).
Bytes make_dsp_image(const DspImageSpec& spec);
// A full file: bootloader image at 0, application image at kFirmwareAddress (zero padding
// between), the bootloader's record naming the application's offset.
Bytes make_dsp_full_file(std::uint16_t boot_version, std::uint16_t app_version,
                         std::uint32_t seed = 1);
// An update file: the application image alone.
Bytes make_dsp_update_file(std::uint16_t app_version, std::uint32_t seed = 1);
// What the EEPROM holds after the updater wrote 'file' at 'address': each 32-bit group of the
// file byte-reversed (a short last group reversed among its own bytes).
void store_dsp_file(Bytes& eeprom, std::uint32_t address, const Bytes& file);

// ---- FPGA configuration image (the 512 KiB flash image, as the updater holds it) -----------
struct FpgaImageSpec {
  std::uint8_t version = 12;             // FPGA version record at kFpgaVersionAddress
  std::uint32_t design_bytes = 0x30000;  // pseudo-random design data from 0, 0xFF after
  std::uint32_t seed = 1;
  std::uint16_t serial = 0xFFFF;  // fw_info_block fields; an erased record by default
  std::string file_name;          // empty: erased (0xFF)
  std::string date;               // empty: erased
};
Bytes make_fpga_image(const FpgaImageSpec& spec);
// The 66-byte fw_info_block.
Bytes make_info_block(std::uint16_t serial, const std::string& file_name, const std::string& date);
// A Programmer Object File carrying 'image' (512 KiB) in its flash packet (tag 0x11), with a
// leading packet of another tag.
Bytes make_pof_file(const Bytes& image);

// Device order of the EPCS: a byte as the updater hands it is stored with its bits reversed.
std::uint8_t reverse_bits(std::uint8_t b);
Bytes to_epcs_order(const Bytes& image);

// ---- factory contents --------------------------------------------------------------------------
struct FactoryContents {
  Bytes epcs;        // device order
  Bytes eeprom[2];   // unit 0, unit 1 (empty when absent)
  Bytes k806_flash;  // empty without a K806
  std::uint16_t k806_serial = 0xFFFF;
};
FactoryContents factory_contents(const BoardDescription& description);
// Writes the factory contents into description.nv_folder (created if missing), replacing
// whatever is there.
void write_factory_nv(const BoardDescription& description);

// What a board's NV folder holds, decoded as the board would see it at power-on.
struct NvSummary {
  struct Info {
    std::uint16_t serial = 0xFFFF;
    std::string file_name;  // "unknown" when erased
    std::string date;       // "unknown" when erased
    std::uint8_t fpga_version = 0;
  };
  struct Unit {
    bool present = false;
    std::string boots;  // "application", "bootloader only", "nothing"
    std::uint16_t version = 0;
  };
  Info carrier;
  Unit unit[2];
  bool k806 = false;
  Info k806_info;
  std::uint16_t k806_serial = 0xFFFF;
};
NvSummary summarize_nv(const BoardDescription& description);

// Factory versions (all at most 0x119, so that bring-up sees a running board as running).
constexpr std::uint16_t kFactoryBootVersion = 0x0100;
constexpr std::uint16_t kFactoryCarrierVersion = 0x0105;
constexpr std::uint16_t kFactoryK742Version = 0x0103;
constexpr std::uint16_t kFactoryK806Version = 0x0110;
constexpr std::uint8_t kFactoryFpgaVersion = 12;
constexpr std::uint8_t kFactoryK806FpgaVersion = 7;

}  // namespace board
