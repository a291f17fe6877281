// The DSP firmware file check: a table of small files built here, each with the verdict and the
// debug lines it must give; the version-record scan; files made by the board's own builder; and
// the stream errors. The checks run in the updater's process, so that their debug lines are
// the process's own.
#include "fwu_fixture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fwutest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// CRC-16/XMODEM bit by bit over the bytes in the order given.
std::uint16_t crc_bitwise(const Bytes& bytes) {
  // Start value 0, high bit first, no final XOR. The single byte 0x01 becomes 0x0100, reaches
  // 0x8000 after seven shifts, and the eighth gives 0x1021.
  std::uint16_t crc = 0;
  for (std::uint8_t b : bytes) {
    // The byte enters at the top half because the register shifts left and tests bit 15.
    crc ^= std::uint16_t(b << 8);
    for (int i = 0; i < 8; i++)
      crc = (crc & 0x8000) ? std::uint16_t((crc << 1) ^ 0x1021) : crc << 1;
  }
  return crc;
}

// The image CRC as the board's boot code takes it: pairs with their second byte first, an odd
// last byte left out.
std::uint16_t image_crc(const Bytes& covered) {
  Bytes order;
  // Writing the bound as i + 1 < size() drops the odd last byte and also copes with an empty
  // vector, where size() - 1 would wrap. Bytes 1 2 3 are fed as 2 1.
  for (std::size_t i = 0; i + 1 < covered.size(); i += 2) {
    order.push_back(covered[i + 1]);
    order.push_back(covered[i]);
  }
  return crc_bitwise(order);
}

void put_be32(Bytes& b, std::uint32_t v) {
  // The shift counter is signed so that the loop can end below zero. The bytes go out most
  // significant first, and 0x10AA0000 is stored as 10 AA 00 00.
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}
void put_be16(Bytes& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}

Bytes version_record(std::uint16_t version, std::uint16_t address) {
  // Eight marker bytes, then version and address, both high byte first, 12 bytes in all. The
  // length does not depend on the values, which two_images relies on.
  Bytes r = {0x07, 0x5B, 0xCD, 0x15, 0x3A, 0xDE, 0x68, 0xB1};
  put_be16(r, version);
  put_be16(r, address);
  return r;
}

// One image: header word, reg_cfg_count, its entries, the sections, the zero word and the CRC.
struct Image {
  // Number of 8-byte register entries. bytes() writes each as the pair i, ~i, so the count and the
  // entries agree unless a test edits the result.
  std::uint32_t reg_cfg_count = 0;
  std::vector<Bytes> sections;
  // How the image ends: a matching CRC, one with a flipped bit, one that also took in the odd last
  // byte, no CRC at all, or only its first byte.
  enum Crc { Right, Wrong, FedWithTheOddByte, Missing, OneByte } crc = Right;

  // The length is 8 for the header, 8 per register entry, 8 plus the data for each section, 4 for
  // the zero word and 2 for the CRC. An image with no entries and no sections is therefore 14
  // bytes.
  Bytes bytes() const {
    Bytes b;
    put_be32(b, 0x10AA0000);
    put_be32(b, reg_cfg_count);
    for (std::uint32_t i = 0; i < reg_cfg_count; i++) put_be32(b, i), put_be32(b, ~i);
    for (const Bytes& s : sections) {
      put_be32(b, std::uint32_t(s.size()));
      put_be32(b, 0x00800000);
      b.insert(b.end(), s.begin(), s.end());
    }
    put_be32(b, 0);
    // Taken before the CRC is appended, so it covers everything from the header word through the
    // zero word.
    std::uint16_t value = image_crc(b);
    if (crc == Wrong) value ^= 0x0100;
    if (crc == FedWithTheOddByte) {
      // The added zero completes the last pair, so the odd byte is fed too. This differs from
      // Right only when the covered length is odd; with an even length the added zero is itself
      // the byte left out.
      Bytes padded = b;
      padded.push_back(0);
      value = image_crc(padded);
    }
    if (crc == Missing) return b;
    put_be16(b, value);
    if (crc == OneByte) b.pop_back();
    return b;
  }
};

Bytes filler(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  // Neighbouring bytes differ by 13 modulo 256, while the marker starts 07 5B, a difference of 84.
  // Filler therefore cannot contain a version record by accident.
  for (std::size_t i = 0; i < n; i++) b[i] = std::uint8_t(seed + i * 13);
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A one-image file of exactly `size` bytes: one section sized to fill it.
Bytes one_image_of_size(std::size_t size) {
  Image image;
  // The 22 bytes are the file header (8), section header (8), zero word (4) and CRC (2). Size 258
  // gives 236 data bytes and 256 bytes under the CRC. A size below 22 would wrap.
  image.sections = {filler(size - 22)};
  Bytes b = image.bytes();
  EXPECT_EQ(b.size(), size);
  return b;
}

// A two-image file: the first image carries the version record naming where the second begins.
Bytes two_images(const Image& second, std::uint16_t gap = 6, std::uint16_t address = 0,
                 std::uint32_t first_count = 1) {
  Image first;
  first.reg_cfg_count = first_count;
  // The record starts with address 0 as a placeholder, since the address depends on the length of
  // the image that holds it.
  first.sections = {filler(16), version_record(0x0100, 0)};
  std::size_t first_size = first.bytes().size();
  // An address of 0 means "first image plus gap". With the defaults the first image is 66 bytes,
  // so the second begins at 72.
  std::uint16_t at = address ? address : std::uint16_t(first_size + gap);
  first.sections[1] = version_record(0x0100, at);
  // Built again after the address is filled in, because the CRC covers the record and the earlier
  // bytes would no longer match.
  Bytes b = first.bytes();
  // Taking the larger size keeps the first image whole if the address falls inside it; otherwise
  // the gap is filled with zeros.
  b.resize(std::max<std::size_t>(b.size(), at), 0);
  Bytes s = second.bytes();
  if (at + s.size() > b.size()) b.resize(at + s.size(), 0);
  std::copy(s.begin(), s.end(), b.begin() + at);
  return b;
}

class DspFile : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    boot({});
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("k718_fwu_dsp_file_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    UpdaterTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  std::string write_file(const Bytes& bytes) {
    std::string path = (dir_ / ("f" + std::to_string(files_++) + ".bin")).string();
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before its path is handed out.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  }

  struct Checked {
    // The starting values are ones that no case expects, so an output that the check leaves
    // untouched shows up as a failure.
    int result = -1;
    ULONG second_part = 0xEEEE;
    long position = -1;
    Lines lines;
  };
  // check_dsp_file on a file holding these bytes, with `size` as the caller measured it.
  Checked check(const Bytes& bytes, std::size_t size) {
    std::string path = write_file(bytes);
    Checked c;
    run([&] {
      FILE* f = std::fopen(path.c_str(), "rb");
      // A failed ASSERT leaves only this lambda. The caller then compares the starting values and
      // fails as well.
      ASSERT_NE(f, nullptr);
      c.result = check_dsp_file(f, ULONG(size), &c.second_part);
      c.position = std::ftell(f);
      std::fclose(f);
    });
    c.lines = take_debug();
    return c;
  }

  std::filesystem::path dir_;
  int files_ = 0;
};

TEST_F(DspFile, CheckTable) {
  // Header word, count 0, zero word and CRC: 14 bytes, and the base for several damaged files
  // below.
  Image minimal;
  Image bad_crc;
  bad_crc.crc = Image::Wrong;
  Image second_own_count;
  second_own_count.reg_cfg_count = 3;
  second_own_count.sections = {filler(10, 9)};
  Image second_bad_crc = second_own_count;
  second_bad_crc.crc = Image::Wrong;
  Image odd;
  odd.sections = {filler(21)};
  Image odd_fed = odd;
  odd_fed.crc = Image::FedWithTheOddByte;
  Image several;
  several.reg_cfg_count = 5;
  // The file ends with this image, so the record in it does not call for a second one: the
  // expected second_part is 0.
  several.sections = {filler(100), filler(3, 7), filler(600, 3), version_record(0x0105, 0)};

  Bytes count_2_29 = minimal.bytes();
  count_2_29[4] = 0x20;  // reg_cfg_count 2^29: 8 x count is 2^32, which 32 bits would make 0
  Bytes count_2_29_plus_1 = minimal.bytes();
  count_2_29_plus_1[4] = 0x20;
  // 8 x (2^29 + 1) is 2^32 + 8. The expected line shows only the low 32 bits, 8, yet the file must
  // still be refused.
  count_2_29_plus_1[7] = 0x01;
  Bytes count_too_big = minimal.bytes();
  count_too_big[7] = 2;  // 16 bytes of entries in a 14-byte file
  // Header and one entry take all 16 bytes, leaving nothing for the first section word.
  Bytes count_fits_no_section = concat({{0x10, 0xAA, 0, 0, 0, 0, 0, 1}, filler(8)});
  Bytes data_to_the_end =
      concat({{0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 4, 0, 0x80, 0, 0}, filler(4)});
  // The section data would start at offset 16, and 16 + 0xFFFFFFF0 is 0 in 32 bits, so a wrapped
  // sum would look as if it were inside the file.
  Bytes huge_section = concat({{0, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 0, 0}});
  // The byte count is there but its second word has only two bytes, which gives a different line
  // from a missing first field.
  Bytes short_section_header = concat({{0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 4, 0, 0}});
  Bytes header_only = {0x10, 0xAA, 0, 0, 0, 0, 0, 0};
  Bytes crc_missing = minimal.bytes();
  crc_missing.resize(12);
  Bytes crc_one_byte = minimal.bytes();
  crc_one_byte.resize(13);
  Bytes extra_no_record = concat({minimal.bytes(), filler(5)});
  Bytes second_with_tail = concat({two_images(second_own_count), filler(3)});
  Bytes second_beyond = two_images(minimal, 6, 0x4000);
  // Cutting to 256 bytes keeps the 66-byte first image whole, while its record still names 0x4000,
  // beyond the end.
  second_beyond.resize(0x100);

  const std::string crc_missing_line = "Invalid file format, crc is missing.\n";
  struct Case {
    const char* what;
    Bytes bytes;
    int result;
    ULONG second_part;
    Lines lines;
  } cases[] = {
      {"7 bytes", filler(7), 0, 0, {"Invalid file size(DSP_FILE_HEADER) = 7.\n"}},
      {"8 bytes", header_only, 0, 0, {"Invalid file format, DSP_SECTION_HEADER(first field).\n"}},
      {"smallest valid file, 14 bytes", minimal.bytes(), 1, 0, {}},
      {"ends after the zero word", crc_missing, 0, 0, {crc_missing_line}},
      {"ends inside the CRC", crc_one_byte, 0, 0, {crc_missing_line}},
      {"wrong CRC", bad_crc.bytes(), 0, 0, {}},  // line checked below
      {"251 bytes", one_image_of_size(251), 1, 0, {}},
      {"252 bytes", one_image_of_size(252), 1, 0, {}},
      {"253 bytes", one_image_of_size(253), 1, 0, {}},
      {"covered 256 bytes", one_image_of_size(258), 1, 0, {}},
      {"covered 257 bytes", one_image_of_size(259), 1, 0, {}},
      {"sections and register entries", several.bytes(), 1, 0, {}},
      {"odd covered length", odd.bytes(), 1, 0, {}},
      {"odd covered length, CRC fed with the last byte", odd_fed.bytes(), 0, 0, {}},
      {"reg_cfg_count 2^29", count_2_29, 0, 0, {"Invalid file format, reg_cfg_count is = 0.\n"}},
      {"reg_cfg_count 2^29 + 1",
       count_2_29_plus_1,
       0,
       0,
       {"Invalid file format, reg_cfg_count is = 8.\n"}},
      {"entries longer than the file",
       count_too_big,
       0,
       0,
       {"Invalid file format, reg_cfg_count is = 16.\n"}},
      {"entries fill the file",
       count_fits_no_section,
       0,
       0,
       {"Invalid file format, DSP_SECTION_HEADER(first field).\n"}},
      {"section data ends at the end of the file",
       data_to_the_end,
       0,
       0,
       {"Invalid file format, DSP_SECTION_HEADER(first field).\n"}},
      {"section count beyond the file",
       huge_section,
       0,
       0,
       {"Invalid section_byte_count value fffffff0.\n"}},
      {"section header cut short",
       short_section_header,
       0,
       0,
       {"Invalid file format, DSP_SECTION_HEADER.\n"}},
      {"bytes after the image, no version record",
       extra_no_record,
       0,
       0,
       {"ver_or_addr_from_file failed.\n"}},
      {"second image", two_images(minimal), 1, 1, {}},
      {"second image with its own reg_cfg_count", two_images(second_own_count), 1, 1, {}},
      {"second image right after the first", two_images(second_own_count, 0), 1, 1, {}},
      {"second image with a wrong CRC", two_images(second_bad_crc), 0, 1, {}},
      {"second image with bytes after it",
       second_with_tail,
       0,
       1,
       {"Invalid file format, second image does not end at the end of the file.\n"}},
      {"second image beyond the file",
       second_beyond,
       0,
       1,
       {"Invalid file format, second DSP_FILE_HEADER.\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Checked got = check(c.bytes, c.bytes.size());
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.second_part, c.second_part);
    EXPECT_EQ(got.position, 0) << "the stream is left at its start";
    // A refusal with no lines in the table marks a CRC mismatch, whose line depends on the file's
    // bytes and is worked out here. Stored bytes 12 34 print as 3412.
    if (c.result == 0 && c.lines.empty()) {
      // A CRC mismatch names the stored bytes, the file's last two here, read little-endian.
      ASSERT_EQ(got.lines.size(), 1u);
      std::size_t n = c.bytes.size();
      char expected[64];
      std::snprintf(expected, sizeof(expected), "Bootloader is corrupted crc = %x.\n",
                    c.bytes[n - 2] | (c.bytes[n - 1] << 8));
      EXPECT_EQ(got.lines[0], expected);
    } else {
      EXPECT_EQ(got.lines, c.lines);
    }
  }
}

// Files made by the board's own builder, which its boot code accepts, pass the check.
TEST_F(DspFile, FilesTheBoardBoots) {
  struct Case {
    const char* what;
    Bytes bytes;
    ULONG second_part;
  } cases[] = {
      {"update file", board::make_dsp_update_file(0x0107, 5), 0},
      {"full image", board::make_dsp_full_file(0x0100, 0x0107, 5), 1},
      {"image with many register entries", board::make_dsp_image({0x0203, 0, 40, {7, 1000, 33}, 9}),
       0},
  };
  // These files do not come from Image, so they test the check against a layout built
  // independently of the helpers above.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Checked got = check(c.bytes, c.bytes.size());
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.second_part, c.second_part);
    EXPECT_EQ(got.lines, Lines{});
  }
}

TEST_F(DspFile, ShortRead) {
  Image minimal;
  // The file has 14 bytes but the caller claims 20, so the read comes up short. With the true size
  // the same bytes pass in CheckTable.
  Checked got = check(minimal.bytes(), 20);
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.lines, Lines{"fread for buf failed, size = 20.\n"});
}

// A stream that cannot be repositioned (a pipe): the rewind after the read fails.
TEST_F(DspFile, RewindFails) {
  Image minimal;
  std::string path = write_file(minimal.bytes());
  int result = -1;
  run([&] {
    FILE* f = ::popen(("cat " + path).c_str(), "r");
    ASSERT_NE(f, nullptr);
    ULONG second_part = 0;
    // 14 is the true length, so the read from the pipe succeeds and the rewind is the step that
    // fails.
    result = check_dsp_file(f, 14, &second_part);
    ::pclose(f);
  });
  EXPECT_EQ(result, 0);
  Lines lines = take_debug();
  ASSERT_EQ(lines.size(), 1u);
  // "код" in code page 1251, then the last-error code and CR LF.
  const std::string prefix = "fseek failed with parameter SEEK_SET, \xEA\xEE\xE4 = ";
  // Only the two ends of the line are compared, leaving the error code between them open.
  EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 3), ".\r\n");
}

TEST_F(DspFile, CrcRoutines) {
  // Words go in low byte first: 0x3231 feeds "1" then "2".
  const USHORT words[] = {0x3231, 0x3433, 0x3635, 0x3837};
  const UCHAR text[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  // The count is in words, so 4 covers all eight characters.
  EXPECT_EQ(crc16_update(0, words, 4), crc_bitwise(Bytes(text, text + 8)));
  // Passing the first half's result as the start value of the second half must equal one pass. A
  // long buffer can thus be fed in pieces.
  EXPECT_EQ(crc16_update(0x1D0F, words, 4),
            crc16_update(crc16_update(0x1D0F, words, 2), words + 2, 2));
  // check_crc pairs the bytes the other way round: b1 b0 b3 b2 ...
  Bytes data = filler(1001, 5);
  // 1001 bytes make 500 pairs; the last byte is outside the CRC.
  std::uint16_t expected = image_crc(data);
  EXPECT_EQ(check_crc(data.data(), ULONG(data.size()), expected), 1);
  EXPECT_EQ(check_crc(data.data(), ULONG(data.size()), USHORT(expected ^ 1)), 0);
  // The odd last byte is not fed, whatever it is.
  data.back() ^= 0xFF;
  EXPECT_EQ(check_crc(data.data(), ULONG(data.size()), expected), 1);
  // With no pairs fed the CRC stays at its start value 0, so a stored 0 matches.
  EXPECT_EQ(check_crc(data.data(), 0, 0), 1);
}

class VersionRecord : public DspFile {};

TEST_F(VersionRecord, ScanTable) {
  const Bytes marker = {0x07, 0x5B, 0xCD, 0x15, 0x3A, 0xDE, 0x68, 0xB1};
  // The last four marker bytes, used to complete a marker after a stray byte has broken it.
  Bytes tail_of_marker(marker.begin() + 4, marker.end());
  struct Case {
    const char* what;
    Bytes bytes;
    USHORT version, address;
  } cases[] = {
      {"empty file", {}, 0, 0},
      {"no marker", filler(300), 0, 0},
      {"one record", concat({filler(5), version_record(0x0105, 0x1234), filler(3)}), 0x0105,
       0x1234},
      {"record at the very end", concat({filler(5), version_record(0x0203, 0x0040)}), 0x0203,
       0x0040},
      {"two records: the later version, the earlier address",
       concat({version_record(0x0101, 0x1000), filler(9), version_record(0x0202, 0x2000)}), 0x0202,
       0x1000},
      {"a false start 07 5B before the marker", concat({{0x07, 0x5B}, marker, {1, 2, 3, 4}}), 0, 0},
      {"07 07 5B ...: the breaking byte is not retried", concat({{0x07}, marker, {1, 2, 3, 4}}), 0,
       0},
      {"5B 07 5B ...", concat({{0x5B}, marker, {1, 2, 3, 4}}), 0x0102, 0x0304},
      {"marker with one byte after it", concat({marker, {9}}), 0, 0},
      {"a later record cut short keeps the earlier version",
       concat({version_record(0x0101, 0x1000), marker, {9}}), 0x0101, 0x1000},
      // The version bytes go into the word first; without all four bytes no address replaces it.
      {"a record whose address is cut short", concat({marker, {1, 2, 3}}), 0x0102, 0x0102},
      {"marker interrupted by another byte",
       concat({{0x07, 0x5B, 0xCD, 0x15, 0x00}, tail_of_marker, {1, 2, 3, 4}}), 0, 0},
  };
  // The table fixes how the scan recovers. In 07 07 5B the second 07 breaks the match and is used
  // up, so the real marker is missed; in 5B 07 5B the first byte begins no match and nothing is
  // lost.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = write_file(c.bytes);
    USHORT version = 0xEEEE, address = 0xEEEE;
    long pos_version = -1, pos_address = -1;
    run([&] {
      FILE* f = std::fopen(path.c_str(), "rb");
      ASSERT_NE(f, nullptr);
      // A second argument of 1 asks for the version and 0 for the address. With two records the
      // version comes from the last and the address from the first.
      version = ver_or_addr_from_file(f, 1);
      pos_version = std::ftell(f);
      // This call uses the same stream without a seek, so it finds the record only if the call
      // before it went back to the start.
      address = ver_or_addr_from_file(f, 0);
      pos_address = std::ftell(f);
      std::fclose(f);
    });
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(pos_version, 0);
    EXPECT_EQ(pos_address, 0);
  }
  // Checked once after the loop: no case, not even a missing or cut record, may write a debug
  // line.
  EXPECT_EQ(take_debug(), Lines{});
}

// The scan starts where the stream stands.
TEST_F(VersionRecord, StartsAtTheStreamPosition) {
  Bytes bytes = concat({version_record(0x0101, 0x1000), version_record(0x0202, 0x2000)});
  std::string path = write_file(bytes);
  USHORT address = 0;
  run([&] {
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Skipping one byte spoils the first marker, so the scan finds the record at offset 12 and
    // gives 0x2000. From offset 0 the address would be 0x1000.
    std::fseek(f, 1, SEEK_SET);
    address = ver_or_addr_from_file(f, 0);
    std::fclose(f);
  });
  EXPECT_EQ(address, 0x2000);
}

}  // namespace
}  // namespace fwutest
