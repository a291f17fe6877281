// The DSP firmware writers end to end on the default machine: the files of `k718-machine
// firmware` written into each DSP's EEPROM through the driver, the progress requests and debug
// lines of each writer, the DSP booting the new firmware after a power cycle; the edge sizes;
// and the faults: a DSP that falls silent, a read-back that differs, a machine stopped in the
// middle of a write.
#include "worker_fixture.h"

namespace fwutest {
namespace {

struct Geometry {
  const char* writer;
  ULONG block;
  WORKER_ROUTINE routine;
};
const Geometry k718{"dsp_fwu_thread", 252, dsp_fwu_thread};
const Geometry k806{"dsp_806_fwu_thread", 248, dsp_806_fwu_thread};

// The requests a writer posts for a file of `size` bytes written and read back whole.
Pattern writer_pattern(ULONG size, ULONG block) {
  Pattern p;
  ULONG blocks = size / block, tail = size % block;
  p.range(LONG(size), LONG(block)).steps(blocks);
  if (tail) p.step_size(LONG(tail)).steps(1);
  p.restart().range(LONG(size), LONG(block)).steps(blocks);
  if (tail) p.step_size(LONG(tail)).steps(1);
  return p.restart().finished();
}

// The debug lines of a writer that succeeded.
Lines writer_lines(const Geometry& g, ULONG size, DWORD start) {
  bool k = g.block == 248;
  Lines lines{std::string(g.writer) + " is started.\n"};
  if (k) {
    for (ULONG i = 0; i < size / g.block; i++) {
      char line[96];
      std::snprintf(line, sizeof line, "write: cmd a1, addr %x, size 248, index %u\n",
                    unsigned(start + i * 248), unsigned(i));
      lines.push_back(line);
    }
  }
  lines.push_back(std::string(g.writer) + (k ? ": memcmp ok\n" : ": memcmp ok.\n"));
  lines.push_back(std::string("exit ") + g.writer + (k ? "\n" : ".\n"));
  return lines;
}

class DspWriter : public WorkerTest {
 protected:
  void boot_default() {
    if (folder_.empty()) fresh_folder();
    boot_folder(folder_);
    ASSERT_TRUE(open_boards());
    ASSERT_EQ(board_table.count, 2u);
    take_debug();
  }

  void boot_carrier() {
    boot({carrier(board::Mezzanine::K806)});
    ASSERT_TRUE(open_boards());
    take_debug();
  }

  Bytes eeprom(int board, int unit) {
    auto e = hw(board).eeprom(unit);
    return Bytes(e.begin(), e.end());
  }

  // Runs a writer on a file as the "Write file" button does.
  WorkerRun write(const Geometry& g, const Bytes& file, UCHAR target, LONG update_only) {
    dsp_update_job.file = open_for_worker("dsp.bin", file);
    dsp_update_job.size = ULONG(file.size());
    dsp_update_job.target = target;
    dsp_update_job.update_only = update_only;
    return run_worker(g.routine, &dsp_update_job);
  }
};

// A file that the writers take as it is (they do not look inside): bytes of a known pattern.
Bytes pattern_file(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; i++) b[i] = std::uint8_t(i * 13 + 7);
  return b;
}

// ---- every target of the default machine, update and image files ---------------------------

struct Target {
  const char* file;  // the firmware file of `k718-machine firmware`
  USHORT kind;       // the board that carries the DSP
  int board;         // its index on the default machine
  UCHAR target;      // dsp_update_job.target
  const Geometry* geometry;
  ULONG version_register;  // where the main window reads the DSP's version
};

void PrintTo(const Target& t, std::ostream* os) {
  *os << t.file;
}

class DspWriterTarget : public DspWriter, public ::testing::WithParamInterface<Target> {};

TEST_P(DspWriterTarget, WritesVerifiesAndBootsAfterAPowerCycle) {
  const Target& t = GetParam();
  const bool image = std::string(t.file).find("image") != std::string::npos;
  board::FirmwareFileOptions options;
  options.dsp_version = 0x0114;
  Bytes file;
  for (const board::FirmwareFile& f : board::firmware_files(options))
    if (f.name == t.file) file = f.bytes;
  ASSERT_FALSE(file.empty());

  boot_default();
  selected_board = entry_of(t.kind);
  const int unit = t.target;
  Bytes expected = eeprom(t.board, unit);
  const DWORD start = image ? 0 : board::kFirmwareAddress;
  board::store_dsp_file(expected, start, file);
  ASSERT_NE(expected, eeprom(t.board, unit)) << "the file differs from what the EEPROM holds";
  const std::uint64_t transactions = hw(t.board).dsp_transactions(unit);

  WorkerRun r = write(*t.geometry, file, t.target, image ? 0 : 1);
  EXPECT_EQ(r.update_failed, 0);
  EXPECT_EQ(r.exit_code, 0u);
  std::vector<Post> want = writer_pattern(ULONG(file.size()), t.geometry->block).v;
  EXPECT_EQ(r.posts, want) << first_difference(r.posts, want);
  EXPECT_EQ(take_debug(), writer_lines(*t.geometry, ULONG(file.size()), start));
  EXPECT_TRUE(eeprom(t.board, unit) == expected)
      << "the EEPROM holds the converted file at " << std::hex << start;
  // One request per block each way, and the firmware address for an update file.
  const std::uint64_t blocks = (file.size() + t.geometry->block - 1) / t.geometry->block;
  EXPECT_EQ(hw(t.board).dsp_transactions(unit) - transactions, 2 * blocks + (image ? 0 : 1));

  power_cycle();
  ASSERT_TRUE(open_boards());
  EXPECT_EQ(hw(t.board).dsp_state(unit), board::DspState::Running);
  EXPECT_EQ(bridge_register(entry_of(t.kind), t.version_register) & 0xFFFF, 0x0114u)
      << "the version field shows the file's version";
}

INSTANTIATE_TEST_SUITE_P(
    DefaultMachine, DspWriterTarget,
    ::testing::Values(Target{"K718update.bin", K718_KIND_WITH_K742, 0, 0, &k718, 0x58},
                      Target{"K718image.bin", K718_KIND_WITH_K806, 1, 0, &k718, 0x58},
                      Target{"K742update.bin", K718_KIND_WITH_K742, 0, 1, &k718, 0x54},
                      Target{"K742image.bin", K718_KIND_WITH_K742, 0, 1, &k718, 0x54},
                      Target{"K806update.bin", K718_KIND_WITH_K806, 1, 1, &k806, 0x54},
                      Target{"K806image.bin", K718_KIND_WITH_K806, 1, 1, &k806, 0x54}),
    [](const ::testing::TestParamInfo<Target>& info) {
      std::string name = info.param.file;
      return name.substr(0, name.find('.'));
    });

// ---- sizes and addresses -------------------------------------------------------------------

// Sizes around one block and around the word groups, with and without the firmware address:
// what lands in the EEPROM, what the writer posts and says.
TEST_F(DspWriter, EdgeSizes) {
  boot_carrier();
  struct Case {
    const Geometry* g;
    std::size_t size;
    LONG update_only;
  } cases[] = {
      {&k718, 251, 1}, {&k718, 251, 0}, {&k718, 252, 0}, {&k718, 253, 1},
      {&k718, 256, 0}, {&k718, 255, 1}, {&k718, 254, 0}, {&k806, 247, 1},
      {&k806, 248, 0}, {&k806, 249, 1}, {&k806, 500, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.g->writer) + " size " + std::to_string(c.size) +
                 (c.update_only ? " update" : " image"));
    const int unit = c.g == &k806 ? 1 : 0;
    Bytes file = pattern_file(c.size);
    Bytes before = eeprom(0, unit);
    const std::uint64_t transactions = hw(0).dsp_transactions(unit);
    WorkerRun r = write(*c.g, file, UCHAR(unit), c.update_only);
    const DWORD start = c.update_only ? board::kFirmwareAddress : 0;
    const bool k = c.g == &k806;
    if (c.size < c.g->block) {
      // Refused after request 1; only the firmware-address request went to the board.
      EXPECT_EQ(r.update_failed, 1);
      EXPECT_EQ(r.posts, Pattern().range(LONG(c.size), LONG(c.g->block)).finished().v);
      EXPECT_EQ(take_debug(), (Lines{std::string(c.g->writer) + " is started.\n",
                                     std::string(c.g->writer) +
                                         (k ? ": no data to write\n" : ": no data to write.\n"),
                                     std::string("exit ") + c.g->writer + (k ? "\n" : ".\n")}));
      EXPECT_EQ(hw(0).dsp_transactions(unit) - transactions, std::uint64_t(c.update_only));
      EXPECT_EQ(eeprom(0, unit), before);
      continue;
    }
    EXPECT_EQ(r.update_failed, 0);
    std::vector<Post> want = writer_pattern(ULONG(c.size), c.g->block).v;
    EXPECT_EQ(r.posts, want) << first_difference(r.posts, want);
    EXPECT_EQ(take_debug(), writer_lines(*c.g, ULONG(c.size), start));
    Bytes expected = before;
    board::store_dsp_file(expected, start, file);
    EXPECT_EQ(eeprom(0, unit), expected);
    // A one-byte tail is its own reversal: the file's last byte lands unchanged.
    if (c.size % 4 == 1) {
      EXPECT_EQ(eeprom(0, unit)[start + c.size - 1], file.back());
    }
  }
}

// The 718 packet's address is 16 bits wide: a file that would run past 0xFFFF (and wrap onto
// the bootloader at 0) is refused before any block is sent; one that ends at 0xFFFF is written.
TEST_F(DspWriter, RefusesAFileThatDoesNotFitBelow64KiB) {
  boot_carrier();
  Bytes before = eeprom(0, 0);
  const std::uint64_t transactions = hw(0).dsp_transactions(0);
  WorkerRun r = write(k718, pattern_file(0x10000 - board::kFirmwareAddress + 1), 0, 1);
  EXPECT_EQ(r.update_failed, 1);
  EXPECT_EQ(r.posts, Pattern().range(0x10000 - board::kFirmwareAddress + 1, 252).finished().v);
  EXPECT_EQ(take_debug(),
            (Lines{"dsp_fwu_thread is started.\n",
                   "dsp_fwu_thread: file does not fit below EEPROM address 0x10000.\n",
                   "exit dsp_fwu_thread.\n"}));
  EXPECT_EQ(hw(0).dsp_transactions(0) - transactions, 1u) << "the firmware address only";
  EXPECT_EQ(eeprom(0, 0), before);

  Bytes whole = pattern_file(0x10000);
  r = write(k718, whole, 0, 0);
  EXPECT_EQ(r.update_failed, 0);
  Bytes expected(0x10000);
  board::store_dsp_file(expected, 0, whole);
  EXPECT_EQ(eeprom(0, 0), expected);
}

// ---- faults ------------------------------------------------------------------------------------

// The board does not answer the firmware-address request: nothing else is sent and the bar
// never moved.
TEST_F(DspWriter, FirmwareAddressFails) {
  boot_carrier();
  for (const Geometry* g : {&k718, &k806}) {
    SCOPED_TRACE(g->writer);
    const int unit = g == &k806 ? 1 : 0;
    hw().faults().dsp[unit].silent = true;
    Bytes before = eeprom(0, unit);
    WorkerRun r = write(*g, pattern_file(600), UCHAR(unit), 1);
    hw().faults().dsp[unit].silent = false;
    EXPECT_EQ(r.update_failed, 1);
    EXPECT_EQ(r.posts, Pattern().finished().v);
    std::string w = g->writer;
    EXPECT_EQ(take_debug(), (Lines{w + " is started.\n", "dev_io_control failed\n",
                                   w + ": IOCTL_718_READ_FIRMWARE_ADDR failed.\n",
                                   std::string("exit ") + w + (g == &k806 ? "\n" : ".\n")}));
    EXPECT_EQ(eeprom(0, unit), before);
  }
}

// The DSP falls silent after some blocks, while writing and then while reading back: the failed
// request is the last one, the EEPROM keeps what was written, and the operation fails.
TEST_F(DspWriter, DspFallsSilent) {
  boot_carrier();
  struct Case {
    const Geometry* g;
    bool while_reading;
  } cases[] = {{&k718, false}, {&k718, true}, {&k806, false}, {&k806, true}};
  const std::size_t size = 20 * 252 + 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.g->writer) + (c.while_reading ? " reading" : " writing"));
    const int unit = c.g == &k806 ? 1 : 0;
    const ULONG blocks = ULONG(size / c.g->block);
    Bytes file = pattern_file(size);
    for (std::uint8_t& b : file) b ^= c.while_reading ? 0x5A : 0xA5;  // unlike what is there
    Bytes before = eeprom(0, unit);
    dsp_update_job.file = open_for_worker("dsp.bin", file);
    dsp_update_job.size = ULONG(size);
    dsp_update_job.target = UCHAR(unit);
    dsp_update_job.update_only = 0;
    const std::uint64_t transactions = hw(0).dsp_transactions(unit);
    start_run(c.g->routine, &dsp_update_job);
    // 5 blocks into the phase.
    const std::uint64_t at = (c.while_reading ? blocks + 1 : 0) + 5;
    run_until([&] { return hw(0).dsp_transactions(unit) - transactions >= at; });
    hw().faults().dsp[unit].silent = true;
    const sim::Nanos silent_from = now();
    WorkerRun r = finish_run();
    hw().faults().dsp[unit].silent = false;
    EXPECT_GE(now() - silent_from, 9 * kSecond) << "the driver waited for the answer";
    EXPECT_EQ(hw(0).dsp_transactions(unit) - transactions, at) << "nothing after the failure";

    EXPECT_EQ(r.update_failed, 1);
    Pattern p;
    p.range(LONG(size), LONG(c.g->block));
    if (c.while_reading) {
      p.steps(blocks).step_size(LONG(size % c.g->block)).steps(1);
      p.restart().range(LONG(size), LONG(c.g->block));
    }
    p.steps(5).finished();
    EXPECT_EQ(r.posts, p.v) << first_difference(r.posts, p.v);
    Lines lines = take_debug();
    ASSERT_GE(lines.size(), 3u);
    const bool k = c.g == &k806;
    std::string failed_line =
        std::string(c.g->writer) + ": IOCTL_" + (k ? "806" : "718") +
        (c.while_reading ? "_BLOCK_READ_EEPROM failed" : "_BLOCK_WRITE_EEPROM failed") +
        (k ? "\n" : ".\n");
    EXPECT_EQ(lines[lines.size() - 3], "dev_io_control failed\n");
    EXPECT_EQ(lines[lines.size() - 2], failed_line);
    EXPECT_EQ(lines.back(), std::string("exit ") + c.g->writer + (k ? "\n" : ".\n"));
    // The blocks that were written are in the EEPROM (the sixth may be partly there).
    Bytes expected = before;
    Bytes written(file.begin(), file.begin() + long((c.while_reading ? size : 5 * c.g->block)));
    board::store_dsp_file(expected, 0, written);
    Bytes now_there = eeprom(0, unit);
    EXPECT_TRUE(
        std::equal(expected.begin(), expected.begin() + long(written.size()), now_there.begin()));
  }
}

// A byte that reads back differently after all blocks were written: the first difference gives
// the sign, as memcmp of unsigned bytes does.
TEST_F(DspWriter, ReadBackDiffers) {
  boot_carrier();
  struct Case {
    const Geometry* g;
    std::uint8_t file_byte, eeprom_byte;
    int sign;
  } cases[] = {{&k718, 0x01, 0x00, 1},
               {&k718, 0x00, 0x01, -1},
               {&k718, 0x7F, 0x80, -1},
               {&k806, 0x01, 0x00, 1},
               {&k806, 0x80, 0x7F, 1}};
  const std::size_t size = 3 * 252;
  const std::size_t at = 400;  // converted-file offset of the byte that differs
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.g->writer) + " " + std::to_string(c.sign));
    const int unit = c.g == &k806 ? 1 : 0;
    Bytes file = pattern_file(size);
    file[at ^ 3] = c.file_byte;  // lands at `at` after the word conversion
    dsp_update_job.file = open_for_worker("dsp.bin", file);
    dsp_update_job.size = ULONG(size);
    dsp_update_job.target = UCHAR(unit);
    dsp_update_job.update_only = 0;
    const std::uint64_t transactions = hw(0).dsp_transactions(unit);
    const std::uint64_t writes = (size + c.g->block - 1) / c.g->block;
    start_run(c.g->routine, &dsp_update_job);
    run_until([&] { return hw(0).dsp_transactions(unit) - transactions >= writes; });
    ASSERT_EQ(hw(0).eeprom(unit)[at], c.file_byte);
    std::uint8_t wrong = c.eeprom_byte;
    hw(0).write_eeprom(unit, at, std::span(&wrong, 1));
    WorkerRun r = finish_run();
    EXPECT_EQ(r.update_failed, 1);
    const bool k = c.g == &k806;
    Lines lines = take_debug();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], std::string(c.g->writer) +
                                           ": memcmp failed, returned value " +
                                           std::to_string(c.sign) + (k ? "\n" : ".\n"));
    // No request 4 after the comparison: the read phase's steps, then the end.
    ASSERT_GE(r.posts.size(), 2u);
    EXPECT_EQ(r.posts[r.posts.size() - 2].code, PROGRESS_STEP);
    EXPECT_EQ(r.posts.back().code, PROGRESS_FINISHED);
  }
}

// A file shorter than the size it was measured at (it changed in between): nothing is sent.
TEST_F(DspWriter, ShortRead) {
  boot_carrier();
  dsp_update_job.file = open_for_worker("dsp.bin", pattern_file(300));
  dsp_update_job.size = 301;
  dsp_update_job.target = 0;
  dsp_update_job.update_only = 1;
  const std::uint64_t transactions = hw().dsp_transactions(0);
  WorkerRun r = run_worker(dsp_fwu_thread, &dsp_update_job);
  EXPECT_EQ(r.update_failed, 1);
  EXPECT_EQ(r.posts, Pattern().finished().v);
  EXPECT_EQ(take_debug(), (Lines{"dsp_fwu_thread is started.\n", "dsp_fwu_thread: fread failed.\n",
                                 "exit dsp_fwu_thread.\n"}));
  EXPECT_EQ(hw().dsp_transactions(0), transactions);
}

// The machine is switched off in the middle of writing an update file: after the power comes
// back the application image is incomplete, so the DSP runs its bootloader only; the same file
// written again boots.
TEST_F(DspWriter, MachineStoppedInTheMiddleOfAWrite) {
  Bytes file;
  for (const board::FirmwareFile& f : board::firmware_files())
    if (f.name == "K718update.bin") file = f.bytes;
  boot_default();
  selected_board = entry_of(K718_KIND_WITH_K742);
  Bytes before = eeprom(0, 0);
  dsp_update_job.file = open_for_worker("K718update.bin", file);
  dsp_update_job.size = ULONG(file.size());
  dsp_update_job.target = 0;
  dsp_update_job.update_only = 1;
  const std::uint64_t transactions = hw(0).dsp_transactions(0);
  program_will_be_switched_off();
  start_run(dsp_fwu_thread, &dsp_update_job);
  run_until([&] { return hw(0).dsp_transactions(0) - transactions >= 10; });
  // Power off: the program and the machine end where they are.
  switch_off_in_the_middle();
  std::fclose(dsp_update_job.file);
  reset_updater_state();
  boot_spec(spec_);
  ASSERT_TRUE(open_boards());
  selected_board = entry_of(K718_KIND_WITH_K742);
  EXPECT_NE(eeprom(0, 0), before) << "some blocks reached the EEPROM";
  EXPECT_EQ(hw(0).dsp_state(0), board::DspState::BootloaderOnly);
  EXPECT_EQ(bridge_register(selected_board, 0x58) & 0xFFFF, board::kFactoryBootVersion);
  take_debug();

  // The bootloader answers the EEPROM commands and the firmware address.
  WorkerRun r = write(k718, file, 0, 1);
  EXPECT_EQ(r.update_failed, 0);
  power_cycle();
  ASSERT_TRUE(open_boards());
  EXPECT_EQ(hw(0).dsp_state(0), board::DspState::Running);
  EXPECT_EQ(hw(0).dsp_version(0), board::kDefaultFileDspVersion);
}

}  // namespace
}  // namespace fwutest
