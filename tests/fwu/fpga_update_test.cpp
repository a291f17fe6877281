// The FPGA configuration update end to end on the default machine: the .pof files of
// `k718-machine firmware` written into the carrier's EPCS device and the K806's flash, the
// progress requests, the FPGA reporting the new version after a power cycle; a table of .pof
// files for the packet walk; and the faults: stuck bits, port requests that fail, a K806 that
// falls silent or reads back differently, a machine stopped while programming.
#include "worker_fixture.h"

namespace fwutest {
namespace {

void put_le(Bytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; i++) b.push_back(std::uint8_t(v >> (8 * i)));
}

Bytes pof_header(std::uint32_t magic = 0x464F50, std::uint16_t field = 0) {
  Bytes b;
  put_le(b, magic, 4);
  put_le(b, field, 2);
  put_le(b, 0x0003, 2);
  put_le(b, 0x0002, 4);
  return b;
}

void packet(Bytes& b, std::uint16_t tag, std::uint32_t length, const Bytes& body = {}) {
  put_le(b, tag, 2);
  put_le(b, length, 4);
  b.insert(b.end(), body.begin(), body.end());
}

// A body of the image packet: 12 bytes not examined, then the image.
Bytes image_body(const Bytes& image) {
  Bytes body(12, 0xA5);
  body.insert(body.end(), image.begin(), image.end());
  return body;
}

Bytes fpga_image(std::uint8_t version, std::uint32_t design_bytes, std::uint32_t seed) {
  board::FpgaImageSpec spec;
  spec.version = version;
  spec.design_bytes = design_bytes;
  spec.seed = seed;
  return board::make_fpga_image(spec);
}

Bytes stamped(Bytes image, const FW_INFO_BLOCK& info) {
  std::memcpy(image.data() + FW_INFO_ADDRESS, &info, sizeof(info));
  return image;
}

Pattern update_pattern() {
  Pattern p;
  p.restart().range(FLASH_FULL_SIZE, FLASH_PAGE_SIZE).steps(2048);
  p.restart().range(FLASH_FULL_SIZE, FLASH_BLOCK_SIZE).steps(128);
  return p.restart().finished();
}

class FpgaUpdate : public WorkerTest {
 protected:
  void boot_default() {
    boot_folder(fresh_folder());
    ASSERT_TRUE(open_boards());
    ASSERT_EQ(board_table.count, 2u);
    take_debug();
  }
  void boot_carrier() {
    boot({carrier(board::Mezzanine::K806)});
    ASSERT_TRUE(open_boards());
    take_debug();
  }

  Bytes carrier_flash(int board = 0) {
    auto device = hw(board).epcs();
    Bytes out(device.size());
    for (std::size_t i = 0; i < out.size(); i++) out[i] = board::reverse_bits(device[i]);
    return out;
  }
  Bytes k806_flash(int board = 0) {
    auto f = hw(board).k806_flash();
    return Bytes(f.begin(), f.end());
  }

  // The record open_pof_file stamps: the serial number the board has, the bare name, a date.
  FW_INFO_BLOCK record(USHORT serial, const char* name) {
    FW_INFO_BLOCK info;
    std::memset(&info, 0xFF, sizeof(info));
    info.serial_num = serial;
    stamp_fw_info(&info, name, 18, 12, 2026);
    return info;
  }

  WorkerRun update(WORKER_ROUTINE worker, const Bytes& pof) {
    return run_worker(worker, open_for_worker("fpga.pof", pof));
  }
};

// ---- end to end ------------------------------------------------------------------------------

// The carrier's file as a user gets it: the flash then holds its image with the stamped record
// at 0x7FF00, and after a power cycle the FPGA reports the file's version and the record the
// file's name and date.
TEST_F(FpgaUpdate, CarrierEndToEnd) {
  board::FirmwareFileOptions options;
  options.fpga_version = 21;
  Bytes pof;
  for (const board::FirmwareFile& f : board::firmware_files(options))
    if (f.name == "K718fpga.pof") pof = f.bytes;
  boot_default();
  selected_board = entry_of(K718_KIND_WITH_K742);
  carrier_info = record(1000, "K718fpga.pof");
  Bytes other_carrier = carrier_flash(1);

  WorkerRun r = update(altera_fwu_thread, pof);
  EXPECT_EQ(r.update_failed, 0);
  EXPECT_EQ(r.exit_code, 0u);
  std::vector<Post> want = update_pattern().v;
  EXPECT_EQ(r.posts, want) << first_difference(r.posts, want);
  EXPECT_EQ(take_debug(), Lines{});
  Bytes image(pof.end() - FLASH_FULL_SIZE, pof.end());
  EXPECT_TRUE(carrier_flash(0) == stamped(image, carrier_info));
  EXPECT_TRUE(carrier_flash(1) == other_carrier) << "only the selected board";

  power_cycle();
  ASSERT_TRUE(open_boards());
  selected_board = entry_of(K718_KIND_WITH_K742);
  EXPECT_EQ((bridge_register(selected_board, 0x78) >> 16) & 0xFF, 21u);
  FW_INFO_BLOCK shown;
  run([&] { epcs_read(FW_INFO_ADDRESS, &shown, sizeof(shown)); });
  EXPECT_EQ(shown.serial_num, 1000);
  EXPECT_STREQ(shown.file_name, "K718fpga.pof");
  EXPECT_STREQ(shown.date, "18/12/2026");
}

// The K806 path sends every page, blank ones too, one request each, and reads back in 4 KiB
// blocks; the module reports the new version after a power cycle.
TEST_F(FpgaUpdate, K806EndToEnd) {
  SKIP_HEAVY_UNDER_SANITIZERS();
  board::FirmwareFileOptions options;
  options.fpga_version = 9;
  Bytes pof;
  for (const board::FirmwareFile& f : board::firmware_files(options))
    if (f.name == "K806fpga.pof") pof = f.bytes;
  boot_default();
  selected_board = entry_of(K718_KIND_WITH_K806);
  mezzanine_info = record(8061, "K806fpga.pof");
  const Bytes carrier_before = carrier_flash(1);
  const std::uint64_t transactions = hw(1).dsp_transactions(1);

  WorkerRun r = update(altera_806_fwu_thread, pof);
  EXPECT_EQ(r.update_failed, 0);
  std::vector<Post> want = update_pattern().v;
  EXPECT_EQ(r.posts, want) << first_difference(r.posts, want);
  EXPECT_EQ(take_debug(), Lines{});
  EXPECT_EQ(hw(1).dsp_transactions(1) - transactions, 2048u + 128u);
  Bytes image(pof.end() - FLASH_FULL_SIZE, pof.end());
  EXPECT_TRUE(k806_flash(1) == stamped(image, mezzanine_info));
  EXPECT_TRUE(carrier_flash(1) == carrier_before) << "the carrier's EPCS is not touched";

  power_cycle();
  ASSERT_TRUE(open_boards());
  EXPECT_EQ(bridge_register(entry_of(K718_KIND_WITH_K806), 0x50) >> 24, 9u);
}

// ---- the packet walk ---------------------------------------------------------------------------

struct PofCase {
  const char* what;
  Bytes file;
  const char* line;  // the failure line without its prefix and ending
};

std::vector<PofCase> pof_cases() {
  const Bytes image = fpga_image(5, 0x800, 3);
  std::vector<PofCase> cases;
  auto add = [&](const char* what, Bytes file, const char* line) {
    cases.push_back({what, std::move(file), line});
  };
  add("empty file", {}, "fread failed");
  Bytes b = pof_header();
  b.pop_back();
  add("11-byte header", b, "fread failed");
  add("wrong magic", pof_header(0x464F51), "invalid file format");
  add("magic without its zero byte", pof_header(0x01464F50), "invalid file format");
  add("bytes 4-5 not zero", pof_header(0x464F50, 1), "invalid file format");
  add("no packet at all", pof_header(), "fread for packet_header failed");
  b = pof_header();
  packet(b, 0x01, 3, {1, 2, 3});
  add("no tag-0x11 packet", b, "fread for packet_header failed");
  b = pof_header();
  packet(b, 0x01, 2, {1, 2});
  b.insert(b.end(), {0x11, 0x00, 0x0C});
  add("a packet header cut short", b, "fread for packet_header failed");
  b = pof_header();
  packet(b, 0x05, 0);
  packet(b, 0x11, 0x8000C, image_body(image));
  add("length 0 before the image, another tag", b, "packet_header length is zero");
  b = pof_header();
  packet(b, 0x11, 0);
  add("tag 0x11 of length 0", b, "packet_header length is zero");
  b = pof_header();
  packet(b, 0x11, 0x80000, image);
  add("image packet without its 12-byte preamble", b,
      "packet_header length is not FLASH_FULL_SIZE for tag 0x11");
  b = pof_header();
  packet(b, 0x11, 0x8000D, image_body(image));
  b.push_back(0);
  add("image packet one byte too long", b,
      "packet_header length is not FLASH_FULL_SIZE for tag 0x11");
  for (std::uint32_t length : {0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFAu}) {
    b = pof_header();
    packet(b, 0x02, length, Bytes(64, 0));
    packet(b, 0x11, 0x8000C, image_body(image));
    cases.push_back({length == 0x80000000u   ? "packet length 2^31"
                     : length == 0xFFFFFFFFu ? "packet length 2^32 - 1"
                                             : "packet length 2^32 - 6 (back onto itself)",
                     b, "fread for packet_header failed"});
  }
  b = pof_header();
  packet(b, 0x02, 100, Bytes(99, 0));
  add("a skip past the end of the file", b, "fread for packet_header failed");
  b = pof_header();
  packet(b, 0x11, 0x8000C, Bytes(5, 0));
  add("file ends inside the 12-byte preamble", b, "fread for flash image failed");
  Bytes body = image_body(image);
  body.resize(body.size() - 1);
  b = pof_header();
  packet(b, 0x11, 0x8000C, body);
  add("file ends inside the image", b, "fread for flash image failed");
  return cases;
}

// Every refused file is refused before anything is sent, on either path, with the path's line
// (the K806's without its full stop); the flash is untouched and only request 5 is posted.
TEST_F(FpgaUpdate, RefusedFiles) {
  boot_carrier();
  const Bytes epcs_before = carrier_flash(), k806_before = k806_flash();
  const std::uint64_t commands = hw().epcs_commands();
  const std::uint64_t transactions = hw().dsp_transactions(1);
  for (const PofCase& c : pof_cases()) {
    SCOPED_TRACE(c.what);
    for (bool k806 : {false, true}) {
      WorkerRun r = update(k806 ? altera_806_fwu_thread : altera_fwu_thread, c.file);
      EXPECT_EQ(r.update_failed, 1);
      EXPECT_EQ(r.posts, Pattern().finished().v);
      std::string line = k806 ? std::string("altera_806_fwu_thread: ") + c.line + "\n"
                              : std::string("altera_fwu_thread: ") + c.line + ".\n";
      EXPECT_EQ(take_debug(), Lines{line});
    }
  }
  EXPECT_EQ(hw().epcs_commands(), commands);
  EXPECT_EQ(hw().dsp_transactions(1), transactions);
  EXPECT_EQ(carrier_flash(), epcs_before);
  EXPECT_EQ(k806_flash(), k806_before);
}

// Files that are taken, on the K806 path: packets of other tags skipped whatever their length,
// only the first of two image packets used, the rest of the file never read; an image whose
// bytes at 0x7FF00 are not blank gets the record there and keeps the rest of its last page.
TEST_F(FpgaUpdate, AcceptedFiles) {
  SKIP_HEAVY_UNDER_SANITIZERS();
  boot_carrier();
  Bytes first = fpga_image(6, 0x1000, 4), second = fpga_image(7, 0x1000, 5);
  for (std::uint32_t i = FW_INFO_ADDRESS; i < FLASH_FULL_SIZE; i++) first[i] = std::uint8_t(i);
  mezzanine_info = record(4321, "k806_any_name.pof");
  struct Case {
    const char* what;
    Bytes file;
  } cases[3];
  cases[0].what = "two image packets";
  cases[0].file = pof_header();
  packet(cases[0].file, 0x11, 0x8000C, image_body(first));
  packet(cases[0].file, 0x11, 0x8000C, image_body(second));
  cases[1].what = "skipped packets, one ending at the image";
  cases[1].file = pof_header();
  packet(cases[1].file, 0x01, 1, {9});
  packet(cases[1].file, 0x7777, 0x1000, Bytes(0x1000, 0x11));
  packet(cases[1].file, 0x11, 0x8000C, image_body(first));
  cases[2].what = "garbage after the image packet";
  cases[2].file = cases[1].file;
  packet(cases[2].file, 0x00, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkerRun r = update(altera_806_fwu_thread, c.file);
    EXPECT_EQ(r.update_failed, 0);
    EXPECT_EQ(take_debug(), Lines{});
    Bytes flash = k806_flash();
    EXPECT_TRUE(flash == stamped(first, mezzanine_info));
    EXPECT_TRUE(std::equal(first.begin() + FW_INFO_ADDRESS + sizeof(FW_INFO_BLOCK), first.end(),
                           flash.begin() + FW_INFO_ADDRESS + sizeof(FW_INFO_BLOCK)));
  }
}

// ---- carrier faults -------------------------------------------------------------------------

// An image of mostly blank pages: only the others are programmed (three commands each: write
// enable, program, status), yet the bar steps for every page. A bit stuck in the device where
// the image wants the other value shows in the verification of its block.
TEST_F(FpgaUpdate, CarrierSkipsBlankPagesAndFindsAStuckBit) {
  SKIP_HEAVY_UNDER_SANITIZERS();
  boot_carrier();
  Bytes image(FLASH_FULL_SIZE, 0xFF);
  for (std::uint32_t p : {0x00000u, 0x10000u, 0x23400u, 0x7FE00u}) {
    for (std::uint32_t i = 0; i < FLASH_PAGE_SIZE; i++) image[p + i] = std::uint8_t(i ^ 0x3C);
  }
  image[0x23456] = 0x00;  // the device will keep bit 7 of this byte (as shifted out) at 1
  hw().faults().epcs_stuck_bits.push_back({0x23456, 0x80, 0x80});
  carrier_info = record(1000, "K718small.pof");
  Bytes pof = pof_header();
  packet(pof, 0x11, 0x8000C, image_body(image));
  const std::uint64_t commands = hw().epcs_commands();

  WorkerRun r = update(altera_fwu_thread, pof);
  EXPECT_EQ(r.update_failed, 1);
  Pattern p;
  p.restart().range(FLASH_FULL_SIZE, FLASH_PAGE_SIZE).steps(2048);
  p.restart().range(FLASH_FULL_SIZE, FLASH_BLOCK_SIZE).steps(0x23);
  p.finished();
  EXPECT_EQ(r.posts, p.v) << first_difference(r.posts, p.v);
  EXPECT_EQ(take_debug(), Lines{"altera_fwu_thread: memcmp failed.\n"});
  // Unprotect, 8 erases, 5 pages (the four above and the stamped record), 0x24 block reads.
  EXPECT_EQ(hw().epcs_commands() - commands, 3u + 8 * 3 + 5 * 3 + 0x24);
  // Everything else as programmed (the stuck byte is the device's own business).
  Bytes expected = stamped(image, carrier_info), flash = carrier_flash();
  expected[0x23456] = flash[0x23456];
  EXPECT_TRUE(flash == expected);
}

// Port requests start failing in the middle of programming (the system goes to sleep, the board
// refuses them): nothing more is sent, and the verification's first block reports the failed
// read instead of comparing zeros.
TEST_F(FpgaUpdate, CarrierPortRequestsFail) {
  boot_carrier();
  Bytes image = fpga_image(8, 0x20000, 6);
  carrier_info = record(1000, "K718a.pof");
  Bytes pof = pof_header();
  packet(pof, 0x11, 0x8000C, image_body(image));
  const Bytes before = carrier_flash();
  start_run(altera_fwu_thread, open_for_worker("fpga.pof", pof));
  // Into the first sector's pages.
  run_until([&] { return run_.posts.size() >= 2 + 40; });
  ASSERT_TRUE(m().sleep().ok());
  const std::uint64_t commands = hw().epcs_commands();
  ASSERT_TRUE(m().wake().ok());
  WorkerRun r = finish_run();
  EXPECT_EQ(r.update_failed, 1);
  Pattern p;
  p.restart().range(FLASH_FULL_SIZE, FLASH_PAGE_SIZE).steps(2048);
  p.restart().range(FLASH_FULL_SIZE, FLASH_BLOCK_SIZE).finished();
  EXPECT_EQ(r.posts, p.v) << first_difference(r.posts, p.v);
  EXPECT_EQ(take_debug(),
            (Lines{"dev_io_control failed\n", "altera_fwu_thread: epcs_read failed.\n"}));
  EXPECT_LE(hw().epcs_commands() - commands, 1u) << "at most the command under way ends";
  // The first sector was erased and partly programmed; the others keep the old image.
  Bytes flash = carrier_flash();
  EXPECT_TRUE(std::equal(before.begin() + FLASH_SECTOR_SIZE, before.end(),
                         flash.begin() + FLASH_SECTOR_SIZE));
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 30 * FLASH_PAGE_SIZE, flash.begin()));
}

// The machine is switched off while the first sector is being programmed and switched on again:
// the sectors before hold the new image, the one under way part of it and blank pages, the
// later ones the old image, whose version the FPGA still reports.
TEST_F(FpgaUpdate, MachineStoppedWhileProgramming) {
  SKIP_HEAVY_UNDER_SANITIZERS();
  boot_default();
  selected_board = entry_of(K718_KIND_WITH_K742);
  Bytes image = fpga_image(30, FLASH_FULL_SIZE, 9);
  carrier_info = record(1000, "K718b.pof");
  Bytes pof = pof_header();
  packet(pof, 0x11, 0x8000C, image_body(image));
  const Bytes before = carrier_flash(0);
  program_will_be_switched_off();
  FILE* file = open_for_worker("fpga.pof", pof);
  start_run(altera_fwu_thread, file);
  run_until([&] { return run_.posts.size() >= 2 + FLASH_SECTOR_SIZE / FLASH_PAGE_SIZE + 20; });
  switch_off_in_the_middle();
  std::fclose(file);
  reset_updater_state();
  boot_spec(spec_);
  ASSERT_TRUE(open_boards());
  Bytes flash = carrier_flash(0);
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + FLASH_SECTOR_SIZE + 19 * FLASH_PAGE_SIZE,
                         flash.begin()))
      << "sector 0 and the first pages of sector 1";
  EXPECT_TRUE(std::all_of(flash.begin() + FLASH_SECTOR_SIZE + 21 * FLASH_PAGE_SIZE,
                          flash.begin() + 2 * FLASH_SECTOR_SIZE, [](auto b) { return b == 0xFF; }))
      << "the rest of sector 1 erased";
  EXPECT_TRUE(std::equal(before.begin() + 2 * FLASH_SECTOR_SIZE, before.end(),
                         flash.begin() + 2 * FLASH_SECTOR_SIZE));
  EXPECT_EQ((bridge_register(entry_of(K718_KIND_WITH_K742), 0x78) >> 16) & 0xFF,
            unsigned(board::kFactoryFpgaVersion));
}

// ---- K806 faults ------------------------------------------------------------------------------

TEST_F(FpgaUpdate, K806Faults) {
  SKIP_HEAVY_UNDER_SANITIZERS();
  boot_carrier();
  Bytes image = fpga_image(8, 0x40000, 7);
  mezzanine_info = record(8060, "k806.pof");
  Bytes pof = pof_header();
  packet(pof, 0x11, 0x8000C, image_body(image));

  struct Case {
    const char* what;
    std::uint64_t after;  // DSP transactions before the fault
    bool silent;          // the DSP falls silent; otherwise one flash byte changes
    std::size_t steps_written, steps_verified;
    const char* line;
  } cases[] = {
      {"silent while writing", 100, true, 100, 0,
       "altera_806_fwu_thread: IOCTL_806_WRITE_FLASH_BLOCK failed\n"},
      {"silent while verifying", 2048 + 3, true, 2048, 3,
       "altera_806_fwu_thread: IOCTL_806_READ_FLASH_BLOCK failed\n"},
      {"the last block reads back differently", 2048, false, 2048, 127,
       "altera_806_fwu_thread: memcmp failed, address 7f000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t transactions = hw().dsp_transactions(1);
    start_run(altera_806_fwu_thread, open_for_worker("fpga.pof", pof));
    run_until([&] { return hw().dsp_transactions(1) - transactions >= c.after; });
    if (c.silent) {
      hw().faults().dsp[1].silent = true;
    } else {
      std::uint8_t b = std::uint8_t(~image[0x7F123]);
      hw().write_k806_flash(0x7F123, std::span(&b, 1));
    }
    WorkerRun r = finish_run();
    hw().faults().dsp[1].silent = false;
    EXPECT_EQ(r.update_failed, 1);
    EXPECT_EQ(hw().dsp_transactions(1) - transactions, c.silent ? c.after : 2048 + 128)
        << "nothing after the failed request";
    Pattern p;
    p.restart().range(FLASH_FULL_SIZE, FLASH_PAGE_SIZE).steps(c.steps_written);
    if (c.steps_written == 2048) {
      p.restart().range(FLASH_FULL_SIZE, FLASH_BLOCK_SIZE).steps(c.steps_verified);
    }
    p.finished();
    EXPECT_EQ(r.posts, p.v) << first_difference(r.posts, p.v);
    Lines lines = take_debug();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);
    EXPECT_EQ(lines.size(), c.silent ? 2u : 1u);
  }
}

}  // namespace
}  // namespace fwutest
