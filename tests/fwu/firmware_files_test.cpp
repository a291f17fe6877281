// The firmware files of `k718-machine firmware`: the updater's own check accepts every DSP file
// and reads its version, every .pof carries one whole image packet, and the board models boot
// what the files hold after a power cycle, reporting the versions asked for.
#include "fwu_fixture.h"

#include <cstdio>

#include "board/firmware_files.h"

namespace fwutest {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

// The 512 KiB image of a .pof, found the way the file format defines it: packets after the
// 12-byte header, the first one of tag 0x11 holding 12 bytes and then the image.
Bytes pof_image(const Bytes& pof) {
  std::size_t at = 12;
  while (at + 6 <= pof.size()) {
    unsigned tag = pof[at] | pof[at + 1] << 8;
    std::uint32_t length = le32(pof, at + 2);
    if (tag == 0x11) {
      EXPECT_EQ(length, FLASH_FULL_SIZE + 12u);
      EXPECT_LE(at + 6 + length, pof.size());
      return Bytes(pof.begin() + long(at + 18), pof.begin() + long(at + 18 + FLASH_FULL_SIZE));
    }
    at += 6 + length;
  }
  ADD_FAILURE() << "no image packet";
  return {};
}

const board::FirmwareFile& file_named(const std::vector<board::FirmwareFile>& files,
                                      const std::string& name) {
  for (const board::FirmwareFile& f : files)
    if (f.name == name) return f;
  throw std::runtime_error("no file " + name);
}

class FirmwareFiles : public UpdaterTest {};

TEST_F(FirmwareFiles, NamesAndVersionsParse) {
  struct {
    const char* text;
    std::optional<std::uint16_t> version;
  } cases[] = {
      {"1.06", 0x0106}, {"1.16", 0x0110}, {"0.00", 0x0000}, {"255.99", 0xFF63},
      {"1.6", {}},      {"1.060", {}},    {"256.00", {}},   {".06", {}},
      {"a.06", {}},     {"1.0x", {}},     {"", {}},         {"1,06", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(board::parse_dsp_version(c.text), c.version) << c.text;

  std::vector<std::string> names;
  for (const board::FirmwareFile& f : board::firmware_files()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"K718update.bin", "K718image.bin", "K742update.bin",
                                             "K742image.bin", "K806update.bin", "K806image.bin",
                                             "K718fpga.pof", "K806fpga.pof"}));
}

// What the updater's "Open file..." checks: the structure and CRCs, the version shown, and for
// the image files the second image at the firmware address. The file-name rules accept each
// name for its target (image names in service mode).
TEST_F(FirmwareFiles, TheUpdaterAcceptsEveryDspFile) {
  boot({carrier()});
  board::FirmwareFileOptions options;
  options.dsp_version = 0x0117;
  std::vector<std::filesystem::path> paths =
      board::write_firmware_files(fresh_folder() / "firmware", options);
  ASSERT_EQ(paths.size(), 8u);
  for (const std::filesystem::path& path : paths) {
    std::string name = path.filename().string();
    if (path.extension() != ".bin") continue;
    SCOPED_TRACE(name);
    bool image = name.find("image") != std::string::npos;
    int ok = 0;
    USHORT version = 0, address = 0;
    ULONG second_part = 7;
    run([&] {
      FILE* f = std::fopen(path.string().c_str(), "rb");
      ASSERT_NE(f, nullptr);
      ULONG size = ULONG(std::filesystem::file_size(path));
      ok = check_dsp_file(f, size, &second_part);
      version = ver_or_addr_from_file(f, 1);
      address = ver_or_addr_from_file(f, 0);
      std::fclose(f);
    });
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(version, 0x0117);
    EXPECT_EQ(second_part, image ? 1u : 0u);
    EXPECT_EQ(address, image ? board::kFirmwareAddress : 0u);
    EXPECT_EQ(take_debug(), Lines{});

    bool mezzanine = name.rfind("K718", 0) != 0;
    DSP_FILE_CHOICE choice{};
    EXPECT_TRUE(choose_dsp_file(name.c_str(), mezzanine, 1, &choice));
    EXPECT_EQ(choice.update_only, image ? 0 : 1);
    EXPECT_EQ(choice.writer, name.rfind("K806", 0) == 0 ? DSP_WRITER_806 : DSP_WRITER_718);
  }
}

TEST_F(FirmwareFiles, PofFilesCarryAVersionedImageWithAnErasedInfoRecord) {
  board::FirmwareFileOptions options;
  options.fpga_version = 42;
  std::vector<board::FirmwareFile> files = board::firmware_files(options);
  Bytes previous;
  for (const char* name : {"K718fpga.pof", "K806fpga.pof"}) {
    SCOPED_TRACE(name);
    const Bytes& pof = file_named(files, name).bytes;
    ASSERT_GE(pof.size(), 12u);
    EXPECT_EQ(le32(pof, 0), 0x464F50u);
    EXPECT_EQ(pof[4] | pof[5] << 8, 0);
    Bytes image = pof_image(pof);
    ASSERT_EQ(image.size(), FLASH_FULL_SIZE);
    EXPECT_EQ(Bytes(image.begin() + board::kFpgaVersionAddress,
                    image.begin() + board::kFpgaVersionAddress + 4),
              (Bytes{'F', 'V', 42, std::uint8_t(~42)}));
    EXPECT_EQ(Bytes(image.begin() + FW_INFO_ADDRESS, image.end()), Bytes(0x100, 0xFF));
    // A design that fills the device: every page below the version record is programmed.
    for (std::uint32_t p = 0; p < board::kFpgaVersionAddress; p += FLASH_PAGE_SIZE) {
      ASSERT_NE(Bytes(image.begin() + p, image.begin() + p + FLASH_PAGE_SIZE),
                Bytes(FLASH_PAGE_SIZE, 0xFF))
          << "page " << std::hex << p;
    }
    EXPECT_NE(image, previous) << "each FPGA has its own design";
    previous = image;
  }
}

// The files' contents, placed as the updater places them (a DSP file word-converted at its
// address, an FPGA image into the flash), boot on the default machine after a power cycle: the
// DSPs run the new application and report its version, the FPGAs report theirs.
TEST_F(FirmwareFiles, TheBoardsBootWhatTheFilesHold) {
  const std::filesystem::path dir = fresh_folder();
  board::FirmwareFileOptions options;
  options.dsp_version = 0x0112;
  options.fpga_version = 77;
  std::vector<board::FirmwareFile> files = board::firmware_files(options);
  boot_folder(dir);
  ASSERT_EQ(m().board_count(), 2);

  for (const char* kind : {"update", "image"}) {
    SCOPED_TRACE(kind);
    const std::uint32_t address = std::string(kind) == "update" ? board::kFirmwareAddress : 0;
    const char* targets[2][2] = {{"K718", "K742"}, {"K718", "K806"}};
    for (int b = 0; b < 2; b++) {
      for (int unit = 0; unit < 2; unit++) {
        std::string name = std::string(targets[b][unit]) + kind + ".bin";
        auto current = hw(b).eeprom(unit);
        Bytes eeprom(current.begin(), current.end());
        board::store_dsp_file(eeprom, address, file_named(files, name).bytes);
        hw(b).write_eeprom(unit, 0, eeprom);
      }
    }
    Bytes carrier_image = board::to_epcs_order(pof_image(file_named(files, "K718fpga.pof").bytes));
    hw(0).write_epcs(0, carrier_image);
    hw(1).write_epcs(0, carrier_image);
    hw(1).write_k806_flash(0, pof_image(file_named(files, "K806fpga.pof").bytes));
    power_cycle();
    ASSERT_TRUE(m_);
    for (int b = 0; b < 2; b++) {
      for (int unit = 0; unit < 2; unit++) {
        EXPECT_EQ(hw(b).dsp_state(unit), board::DspState::Running) << b << "/" << unit;
        EXPECT_EQ(hw(b).dsp_version(unit), 0x0112) << b << "/" << unit;
      }
      EXPECT_EQ((hw(b).bridge_register(0x40) >> 16) & 0xFF, 77u) << "carrier FPGA of " << b;
    }
    EXPECT_EQ(hw(1).bridge_register(0x50) >> 24, 77u) << "K806 FPGA";
  }
}

}  // namespace
}  // namespace fwutest
