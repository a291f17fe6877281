// The names the updater accepts and proposes: the DSP file-name table row by row, the default
// backup names built from a board's info record, and the stamping of an FPGA file's name and
// date into the record. Pure routines: no machine needed.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fwu.h"

namespace fwutest {
namespace {

TEST(BareFileName, AfterTheLastBackslash) {
  EXPECT_STREQ(bare_file_name("C:\\firmware\\new\\K718update.bin"), "K718update.bin");
  EXPECT_STREQ(bare_file_name("K718update.bin"), "K718update.bin");
  EXPECT_STREQ(bare_file_name("C:\\firmware\\"), "");
  EXPECT_STREQ(bare_file_name("C:/firmware/K718update.bin"), "C:/firmware/K718update.bin");
}

// Which row takes a bare name, by the selected item and the mode.
TEST(DspFileNames, TableRowByRow) {
  enum Item { Board, Mezzanine };
  struct Case {
    const char* name;
    Item item;
    UCHAR service;
    DSP_WRITER writer;  // DSP_WRITER_NONE: refused
    UCHAR target;
    LONG update_only;
  } cases[] = {
      // board rows
      {"K718update.bin", Board, 0, DSP_WRITER_718, 0, 1},
      {"k718update.bin", Board, 0, DSP_WRITER_718, 0, 1},
      {"K718update.bin", Board, 1, DSP_WRITER_718, 0, 1},
      {"K718image.bin", Board, 0, DSP_WRITER_NONE, 0, 0},
      {"K718image.bin", Board, 1, DSP_WRITER_718, 0, 0},
      {"k718image.bin", Board, 1, DSP_WRITER_718, 0, 0},
      {"K718Update.bin", Board, 1, DSP_WRITER_NONE, 0, 0},
      {"K718update.BIN", Board, 1, DSP_WRITER_NONE, 0, 0},
      {"K718update.bin.bak", Board, 1, DSP_WRITER_NONE, 0, 0},
      {"K718update.bi", Board, 1, DSP_WRITER_NONE, 0, 0},
      {"x718update.bin", Board, 1, DSP_WRITER_NONE, 0, 0},
      {"K718update.bin", Mezzanine, 1, DSP_WRITER_NONE, 0, 0},
      {"K742update.bin", Board, 1, DSP_WRITER_NONE, 0, 0},
      {"k806update.bin", Board, 1, DSP_WRITER_NONE, 0, 0},
      {"", Board, 1, DSP_WRITER_NONE, 0, 0},
      // K742 rows: whole names
      {"K742update.bin", Mezzanine, 0, DSP_WRITER_718, 1, 1},
      {"k742update.bin", Mezzanine, 0, DSP_WRITER_718, 1, 1},
      {"K742image.bin", Mezzanine, 0, DSP_WRITER_NONE, 0, 0},
      {"k742image.bin", Mezzanine, 1, DSP_WRITER_718, 1, 0},
      {"K742image.bin2", Mezzanine, 1, DSP_WRITER_NONE, 0, 0},
      // K806 rows: the first 9 or 10 characters only
      {"K806update.bin", Mezzanine, 0, DSP_WRITER_806, 1, 1},
      {"k806update_v12.bin", Mezzanine, 0, DSP_WRITER_806, 1, 1},
      {"k806update", Mezzanine, 0, DSP_WRITER_806, 1, 1},
      {"k806updat", Mezzanine, 0, DSP_WRITER_NONE, 0, 0},
      {"K806Update.bin", Mezzanine, 0, DSP_WRITER_NONE, 0, 0},
      {"K806image.bin", Mezzanine, 0, DSP_WRITER_NONE, 0, 0},
      {"K806image.bin", Mezzanine, 1, DSP_WRITER_806, 1, 0},
      {"k806imageX", Mezzanine, 1, DSP_WRITER_806, 1, 0},
      {"k806imag", Mezzanine, 1, DSP_WRITER_NONE, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.name << "\" " << (c.item ? "mezzanine" : "board")
                                    << (c.service ? " service" : " normal"));
    DSP_FILE_CHOICE choice = {DSP_WRITER_NONE, 0x55, 0x55};
    BOOL accepted = choose_dsp_file(c.name, c.item == Mezzanine, c.service, &choice);
    EXPECT_EQ(accepted, c.writer != DSP_WRITER_NONE);
    if (c.writer == DSP_WRITER_NONE) {
      EXPECT_EQ(choice.writer, DSP_WRITER_NONE) << "a refusal leaves the choice alone";
      EXPECT_EQ(choice.target, 0x55);
      EXPECT_EQ(choice.update_only, 0x55);
    } else {
      EXPECT_EQ(choice.writer, c.writer);
      EXPECT_EQ(choice.target, c.target);
      EXPECT_EQ(choice.update_only, c.update_only);
    }
  }
}

// An info record as it lies in a flash: fields given as raw bytes, the rest of each field filled.
FW_INFO_BLOCK record(const std::string& name, const std::string& date, char fill = '\0') {
  FW_INFO_BLOCK r;
  std::memset(&r, fill, sizeof(r));
  r.serial_num = 1234;
  std::memcpy(r.file_name, name.data(), std::min(name.size(), sizeof(r.file_name)));
  std::memcpy(r.date, date.data(), std::min(date.size(), sizeof(r.date)));
  return r;
}

TEST(BackupFileName, FromTheInfoRecord) {
  const std::string erased(32, '\xFF');
  const std::string a32(32, 'A');
  const std::string d32 = "05/03/2012/05/03/2012/05/03/2012";
  ASSERT_EQ(d32.size(), 32u);
  struct Case {
    const char* what;
    FW_INFO_BLOCK record;
    USHORT kind;
    std::string expected;
  } cases[] = {
      {"name and date", record("K718top.pof", "05/03/2012"), 0x0718, "K718top(05_03_2012).bin"},
      {"K806 record", record("k806top.pof", "05/03/2012"), 0x2718, "k806top(05_03_2012).bin"},
      {"no dot", record("K718top", "05/03/2012"), 0x0718, "K718top05_03_2012).bin"},
      {"two dots, cut at the first", record("K718.top.pof", "05/03/2012"), 0x0718,
       "K718(05_03_2012).bin"},
      {"erased carrier record", record(erased, erased), 0x0718, "k718(00_00_0000).bin"},
      {"erased K806 record", record(erased, erased), 0x2718, "k806(00_00_0000).bin"},
      {"erased name only", record(erased, "05/03/2012"), 0x0718, "k718(05_03_2012).bin"},
      {"erased date only", record("K718top.pof", erased), 0x0718, "K718top(00_00_0000).bin"},
      // Only the K806 counts a leading zero byte as missing; the carrier's field is just empty.
      {"K806 name starting with 0", record(std::string("\0x.pof", 6), "05/03/2012"), 0x2718,
       "k806(05_03_2012).bin"},
      {"K806 date starting with 0", record("k806.pof", std::string("\0", 1)), 0x2718,
       "k806(00_00_0000).bin"},
      {"carrier name starting with 0", record(std::string("\0x.pof", 6), "05/03/2012"), 0x0718,
       "05_03_2012).bin"},
      {"carrier date starting with 0", record("K718top.pof", std::string("\0", 1)), 0x0718,
       "K718top().bin"},
      // Fields without terminators end at their 32nd byte; the name never runs into the date,
      // nor the date past the record.
      {"no terminators", record(a32, d32, 'Z'), 0x0718,
       a32 + "05_03_2012_05_03_2012_05_03_2012).bin"},
      {"dot in the last byte", record(std::string(31, 'B') + ".", std::string("1/1/2000", 9), 'Z'),
       0x0718, std::string(31, 'B') + "(1_1_2000).bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char name[FILE_NAME_BUFFER_SIZE];
    std::memset(name, 'Q', sizeof(name));
    backup_file_name(&c.record, c.kind, name);
    EXPECT_EQ(std::string(name), c.expected);
  }
}

TEST(StampFwInfo, NameAndDate) {
  struct Case {
    std::string bare_name;
    int day, month, year;
    std::string name, date;
  } cases[] = {
      {"K718fpga.pof", 5, 3, 2012, "K718fpga.pof", "05/03/2012"},
      {"K718fpga.pof", 31, 12, 1999, "K718fpga.pof", "31/12/1999"},
      {"a.pof", 1, 1, 10000, "a.pof", "01/01/10000"},
      {std::string(31, 'N'), 9, 11, 2026, std::string(31, 'N'), "09/11/2026"},
      // Longer names are cut at 31 characters and the terminator.
      {std::string(32, 'L'), 9, 11, 2026, std::string(31, 'L'), "09/11/2026"},
      {std::string(200, 'M') + ".pof", 9, 11, 2026, std::string(31, 'M'), "09/11/2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bare_name);
    FW_INFO_BLOCK r;
    std::memset(&r, 0xEE, sizeof(r));
    r.serial_num = 4321;
    stamp_fw_info(&r, c.bare_name.c_str(), c.day, c.month, c.year);
    EXPECT_EQ(r.serial_num, 4321);
    ASSERT_EQ(r.file_name[c.name.size()], '\0');
    EXPECT_EQ(std::string(r.file_name), c.name);
    ASSERT_EQ(r.date[c.date.size()], '\0');
    EXPECT_EQ(std::string(r.date), c.date);
    // Bytes behind each terminator keep what they held.
    for (std::size_t i = c.name.size() + 1; i < sizeof(r.file_name); i++) {
      EXPECT_EQ(std::uint8_t(r.file_name[i]), 0xEE) << "name byte " << i;
    }
    for (std::size_t i = c.date.size() + 1; i < sizeof(r.date); i++) {
      EXPECT_EQ(std::uint8_t(r.date[i]), 0xEE) << "date byte " << i;
    }
  }
}

}  // namespace
}  // namespace fwutest
