// Non-volatile state: what the board keeps across power cycles and program restarts, the
// factory contents and the machine folder.
#include <unistd.h>

#include <filesystem>

#include "board/machine_folder.h"
#include "rig.h"

namespace board_test {
namespace {

namespace fs = std::filesystem;

class NvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("k718_board_nv_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
           std::to_string(::getpid()));
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  board::BoardDescription description(board::Mezzanine m) {
    board::BoardDescription d;
    d.mezzanine = m;
    d.nv_folder = dir / "board0";
    return d;
  }
  fs::path dir;
};

// Reads bytes from the EPCS through its pins, least significant bit first, as the host tools
// read data bytes.
Bytes epcs_read_lsb_first(Rig& rig, std::uint32_t address, std::size_t n) {
  auto set = [&](std::uint32_t v) { rig.board->bar_write(2, 0, 4, v); };
  auto put = [&](std::uint8_t b) {
    for (int i = 7; i >= 0; --i) {
      std::uint32_t v = 0x04 | (((b >> i) & 1) ? 0x10 : 0);
      set(v);
      set(v | 0x08);
      set(v);
    }
  };
  set(0x04);
  put(0x03);
  put(static_cast<std::uint8_t>(address >> 16));
  put(static_cast<std::uint8_t>(address >> 8));
  put(static_cast<std::uint8_t>(address));
  Bytes out;
  for (std::size_t k = 0; k < n; ++k) {
    std::uint8_t b = 0;
    for (int i = 0; i < 8; ++i) {
      if (rig.board->bar_read(2, 0, 4) & 1) b |= static_cast<std::uint8_t>(1 << i);
      set(0x0C);
      set(0x04);
    }
    out.push_back(b);
  }
  set(0);
  return out;
}

TEST_F(NvTest, StateSurvivesANewBoardOverTheSameFolder) {
  auto d = description(board::Mezzanine::K806);
  {
    Rig rig(d);
    rig.boot();
    ASSERT_TRUE(rig.dsp_write(0, Rig::header(0xA1, 3, 0x00, 0xF0), {9, 8, 7})) << rig.seed();
    ASSERT_TRUE(rig.dsp_write(1, Rig::header(0x10, 4), {0x39, 0x30}));
    Bytes page(256, 0x42);
    ASSERT_TRUE(rig.dsp_write(1, 0xA4 | (0x000100u << 8), page));
    // An EPCS page program and a protection change, pin by pin.
    auto set = [&](std::uint32_t v) { rig.board->bar_write(2, 0, 4, v); };
    auto put = [&](std::uint8_t b) {
      for (int i = 7; i >= 0; --i) {
        std::uint32_t v = 0x04 | (((b >> i) & 1) ? 0x10 : 0);
        set(v);
        set(v | 0x08);
        set(v);
      }
    };
    auto command = [&](std::initializer_list<std::uint8_t> bytes) {
      set(0x04);
      for (auto b : bytes) put(b);
      set(0);
    };
    command({0x06});
    command({0x02, 0x01, 0x00, 0x00, 0x00});
    rig.run_for(10'000'000);
    command({0x06});
    command({0x01, 0x04});
    rig.run_for(20'000'000);
    ASSERT_EQ(rig.h->epcs_status(), 0x04);
  }  // the program ends here
  Rig rig(d);
  rig.power_on();
  EXPECT_EQ(rig.h->eeprom(0)[0xF000], 9);
  EXPECT_EQ(rig.h->eeprom(0)[0xF002], 7);
  EXPECT_EQ(rig.h->k806_serial(), 12345);
  EXPECT_EQ(rig.h->k806_flash()[0x1FF], 0x42);
  EXPECT_EQ(rig.h->epcs()[0x10000], 0x00);
  EXPECT_EQ(rig.h->epcs_status(), 0x04) << "protect bits are non-volatile";
  // Volatile state starts afresh.
  EXPECT_EQ(rig.r(MBOX6), 0u);
  EXPECT_EQ(rig.h->stream_counters().bytes_to_host, 0u);
}

TEST_F(NvTest, FactoryContentsAsTheHostSeesThem) {
  auto d = description(board::Mezzanine::K742);
  d.factory_serial = 4321;
  Rig rig(d);
  rig.boot();
  // The info record: serial, file name and date, read through the pins as data bytes.
  Bytes info = epcs_read_lsb_first(rig, board::kInfoBlockAddress, 66);
  EXPECT_EQ(info[0] | (info[1] << 8), 4321);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info[2])), "k718_factory.pof");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info[34])), "01/06/2026");
  EXPECT_EQ(rig.r(0x78) >> 16 & 0xFF, board::kFactoryFpgaVersion);
  EXPECT_EQ(rig.r(MBOX6), board::kFactoryCarrierVersion);
  EXPECT_EQ(rig.r(MBOX5), board::kFactoryK742Version);
  EXPECT_TRUE(fs::exists(d.nv_folder / "epcs.bin"));
  EXPECT_EQ(fs::file_size(d.nv_folder / "dsp1_eeprom.bin"), board::kEepromSize);
}

TEST_F(NvTest, FilesWrittenByTheUpdaterPathBoot) {
  auto d = description(board::Mezzanine::None);
  {
    Rig rig(d);
    rig.boot();
    // The update file, converted as the updater stores it, block by block at the firmware
    // address.
    Bytes file = board::make_dsp_update_file(0x0111, 11);
    Bytes converted = file;
    std::size_t whole = converted.size() & ~std::size_t{3};
    for (std::size_t g = 0; g < whole; g += 4) {
      std::reverse(converted.begin() + g, converted.begin() + g + 4);
    }
    std::reverse(converted.begin() + whole, converted.end());
    for (std::size_t i = 0; i < converted.size(); i += 252) {
      std::size_t n = std::min<std::size_t>(252, converted.size() - i);
      std::uint32_t a = board::kFirmwareAddress + static_cast<std::uint32_t>(i);
      ASSERT_TRUE(rig.dsp_write(0,
                                Rig::header(0xA1, static_cast<std::uint8_t>(n), a & 0xFF, a >> 8),
                                Bytes(converted.begin() + i, converted.begin() + i + n)));
    }
  }
  Rig rig(d);
  rig.boot();
  EXPECT_EQ(rig.h->dsp_state(0), board::DspState::Running);
  EXPECT_EQ(rig.r(MBOX6), 0x0111u);
}

TEST_F(NvTest, MachineFolderRoundTrip) {
  auto folder = board::init_machine_folder(dir);
  ASSERT_EQ(folder.boards.size(), 2u);
  auto loaded = board::load_machine_folder(dir);
  ASSERT_EQ(loaded.boards.size(), 2u);
  EXPECT_EQ(loaded.boards[0].description.mezzanine, board::Mezzanine::K742);
  EXPECT_EQ(loaded.boards[1].description.mezzanine, board::Mezzanine::K806);
  EXPECT_EQ(loaded.boards[1].description.nv_folder, dir / "board1");
  EXPECT_EQ(loaded.boards[1].description.factory_serial, 1001);
  EXPECT_TRUE(fs::exists(dir / "board1" / "k806_flash.bin"));
  loaded.boards[0].description.boots_at_power_on = true;
  board::save_machine_folder(loaded);
  EXPECT_TRUE(board::load_machine_folder(dir).boards[0].description.boots_at_power_on);
  EXPECT_THROW(board::load_machine_folder(dir / "missing"), std::runtime_error);
  EXPECT_EQ(board::parse_board_kind("k718+k806"), board::Mezzanine::K806);
  EXPECT_FALSE(board::parse_board_kind("k742"));
}

}  // namespace
}  // namespace board_test

namespace board_test {
namespace {

// A board removed while its events are pending leaves nothing behind that runs.
TEST(BoardLife, EventsOfARemovedBoardDoNothing) {
  sim::Engine engine(Rig::config(3));
  FakeHost host(engine);
  {
    auto b = board::Board::create({}, host);
    b->power_on();
    b->config_write(4, 2, 7);
    b->bar_write(2, 0, 1, 0);  // boot pending
    engine.run_for(200'000'000);
    b->bar_write(0, 0x5C, 4, 0x0204);
    b->bar_write(0, 0x60, 4, 5);  // doorbell take and answer pending
    b->bar_write(0, 0x6C, 4, 1u << 30);
    b->bar_write(0, 0x6C, 4, 0);  // a new boot pending
  }
  EXPECT_EQ(engine.run_for(1'000'000'000), sim::Outcome::Finished);
}

}  // namespace
}  // namespace board_test

namespace board_test {
namespace {

// The firmware files the factory and the tests use follow the file format: the smallest image
// is 14 bytes, its CRC is CRC-16/XMODEM over the byte-swapped pairs (value worked out
// independently of the model), and the EEPROM holds the words byte-reversed.
TEST(FirmwareFiles, LayoutCrcAndStorage) {
  board::DspImageSpec spec;
  spec.reg_cfg_count = 0;
  spec.section_sizes = {};
  spec.seed = 1;
  Bytes image = board::make_dsp_image(spec);
  EXPECT_EQ(image, (Bytes{0x00, 0xC6, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x13, 0x9A}));
  Bytes full = board::make_dsp_full_file(0x0100, 0x0105);
  // The bootloader's record names the second image; the file's last record is the version.
  const Bytes marker = {0x07, 0x5B, 0xCD, 0x15, 0x3A, 0xDE, 0x68, 0xB1};
  auto first = std::search(full.begin(), full.end(), marker.begin(), marker.end());
  ASSERT_NE(first, full.end());
  EXPECT_EQ((first[10] << 8) | first[11], static_cast<int>(board::kFirmwareAddress));
  auto second = std::search(first + 1, full.end(), marker.begin(), marker.end());
  ASSERT_NE(second, full.end());
  EXPECT_EQ((second[8] << 8) | second[9], 0x0105);
  Bytes eeprom(16, 0xEE);
  board::store_dsp_file(eeprom, 2, {1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(eeprom,
            (Bytes{0xEE, 0xEE, 4, 3, 2, 1, 7, 6, 5, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  // The .pof file carries the image in its tag-0x11 packet after 12 bytes.
  Bytes img = board::make_fpga_image({});
  Bytes pof = board::make_pof_file(img);
  EXPECT_EQ(pof.size(), 12u + 6 + 16 + 6 + 12 + board::kEpcsSize);
  EXPECT_TRUE(std::equal(img.begin(), img.end(), pof.end() - board::kEpcsSize));
  EXPECT_EQ(board::reverse_bits(0x01), 0x80);
  EXPECT_EQ(board::reverse_bits(0xA4), 0x25);
}

}  // namespace
}  // namespace board_test
