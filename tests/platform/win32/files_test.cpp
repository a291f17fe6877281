// Windows paths over host folders, the current directory, and the C library's files as an
// application sees them, with injected faults.
#include <cstring>
#include <functional>
#include <string>

#include "sim/desktop.h"
#include "sim/files.h"
#include "sim/stdio_calls.h"
#include "stdio_app.h"
#include "user_fixture.h"

using namespace user_test;
using sim::win32::HostPath;
using sim::win32::WindowsPath;

namespace {

// ---- forming full paths ------------------------------------------------------------------------

struct FullCase {
  // The path as an application would pass it: absolute, relative, drive-relative, or malformed.
  std::string path;
  std::string current;
  // Left empty in the failing rows, because the test compares it only after a success.
  std::string full;  // expected, when error is 0
  // Zero means the path must form. Any other value is the exact code full_path has to return.
  DWORD error;
};

// Builds a component of an exact length, so that the rows at the length limit can be added up by
// hand, as in 3 + 100 + 1 + 155 = 259.
std::string repeat(char c, std::size_t n) {
  return std::string(n, c);
}

// Needs no state of its own: full_path takes the current directory as an argument and works on
// text alone, so the rows may name drives that no folder stands behind.
class FullPath : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullPath, FormsThePathAsWindowsDoes) {
  const FullCase& c = GetParam();
  WindowsPath out;
  const std::uint32_t error = sim::win32::full_path(c.path, c.current, &out);
  EXPECT_EQ(error, c.error) << c.path;
  // After a failure only the error is checked. What full_path leaves in the output then is not
  // pinned down here.
  if (!c.error) {
    EXPECT_EQ(out.text(), c.full) << c.path;
  }
}

// The second row shows most of the steps at once: slashes become backslashes, the doubled one
// collapses, "." goes, "x/.." cancels out and the drive letter turns upper case. The two length
// errors differ: a path that is too long as given is ERROR_FILENAME_EXCED_RANGE, while a
// 60-character name under a 203-character directory makes 3 + 200 + 1 + 60 = 264 and is
// ERROR_PATH_NOT_FOUND.
INSTANTIATE_TEST_SUITE_P(
    Table, FullPath,
    ::testing::Values(
        FullCase{"C:\\fw\\k718.pof", "Z:\\", "C:\\fw\\k718.pof", 0},
        FullCase{"c:/fw//sub/./x/../k.bin", "Z:\\", "C:\\fw\\sub\\k.bin", 0},
        FullCase{"k.bin", "C:\\work", "C:\\work\\k.bin", 0},
        FullCase{"..\\k.bin", "C:\\work\\sub", "C:\\work\\k.bin", 0},
        FullCase{"..\\..\\..\\k.bin", "C:\\work", "C:\\k.bin", 0},  // no step above the root
        FullCase{"\\k.bin", "D:\\work", "D:\\k.bin", 0},            // root of the current drive
        FullCase{"D:k.bin", "D:\\work", "D:\\work\\k.bin", 0},      // drive-relative, same drive
        FullCase{"E:k.bin", "D:\\work", "E:\\k.bin", 0},            // another drive: its root
        FullCase{"C:", "C:\\work", "C:\\work", 0}, FullCase{".", "C:\\work", "C:\\work", 0},
        FullCase{"k.bin. . ", "C:\\w", "C:\\w\\k.bin", 0},  // trailing dots and spaces go
        FullCase{"dir\\", "C:\\w", "C:\\w\\dir\\", 0},
        FullCase{"C:\\" + repeat('a', 100) + "\\" + repeat('b', 155), "Z:\\",
                 "C:\\" + repeat('a', 100) + "\\" + repeat('b', 155), 0},  // 259 characters
        FullCase{"C:\\" + repeat('a', 100) + "\\" + repeat('b', 156), "Z:\\", "",
                 ERROR_FILENAME_EXCED_RANGE},  // 260: the name itself is too long
        FullCase{repeat('f', 60), "C:\\" + repeat('d', 200), "",
                 ERROR_PATH_NOT_FOUND},  // short name, full path too long
        FullCase{"", "C:\\", "", ERROR_PATH_NOT_FOUND},
        FullCase{"\\\\server\\share\\k.bin", "C:\\", "", ERROR_PATH_NOT_FOUND},
        FullCase{"\\\\.\\718_0", "C:\\", "", ERROR_PATH_NOT_FOUND},
        FullCase{"k<1>.bin", "C:\\", "", ERROR_INVALID_NAME},
        FullCase{"*.bin", "C:\\", "", ERROR_INVALID_NAME},
        FullCase{"k.bin:stream", "C:\\", "", ERROR_INVALID_NAME}));

// ---- resolving against the host ----------------------------------------------------------------

class Resolve : public ::testing::Test {
 protected:
  // The tree mixes cases on purpose. Data.bin and data.bin can only be two files where the host's
  // file system tells case apart, so these tests need such a host.
  void SetUp() override {
    folder.put("Firmware/K718top.POF", "pof");
    folder.put("Data.bin", "upper");
    folder.put("data.bin", "lower");
    folder.put("Папка/Файл.bin", "cyrillic");
    // Mapped with a small letter while the tests ask for both "c:" and "C:", so the case of the
    // drive letter must not matter in either place.
    fsys.map_drive('c', folder.root());
  }
  // Fixes the current directory at the root of C:, so a path without a drive is looked up from the
  // top of the host folder.
  std::uint32_t resolve(const std::string& path, HostPath* out) {
    return fsys.to_host(path, "C:\\", out);
  }
  HostFolder folder;
  // Declared after the folder and therefore destroyed before it, so the mapping never outlasts the
  // folder it points to.
  sim::win32::FileSystem fsys{{}};
};

// Two results come out of one lookup: the host path takes the spelling found on disk, and the
// Windows path keeps the one that was asked for, apart from the drive letter.
TEST_F(Resolve, EachComponentMatchesInAnyCase) {
  HostPath h;
  ASSERT_EQ(resolve("c:\\FIRMWARE\\k718TOP.pof", &h), 0u);
  EXPECT_TRUE(h.exists);
  EXPECT_FALSE(h.directory);
  EXPECT_EQ(h.path, folder.root() / "Firmware" / "K718top.POF");
  EXPECT_EQ(h.windows, "C:\\FIRMWARE\\k718TOP.pof") << "the path keeps the caller's spelling";

  // Cyrillic names in code page 1251, in the other case than on the host.
  ASSERT_EQ(resolve("\xCF\xC0\xCF\xCA\xC0\\\xF4\xE0\xE9\xEB.BIN", &h), 0u);
  // The folder was asked for in capitals and the file in small letters, and the host names are
  // UTF-8. The match therefore has to convert the code page as well as fold the case.
  EXPECT_EQ(h.path, folder.root() / "Папка" / "Файл.bin");
}

// An exact match wins over a match in another case. Without one the choice must not hang on the
// order in which the host lists the folder: 'D' (0x44) sorts before 'd' (0x64), so DATA.BIN finds
// Data.bin.
TEST_F(Resolve, NamesThatDifferOnlyInCaseOnTheHost) {
  struct Case {
    const char* asked;
    const char* host;
  } cases[] = {
      {"C:\\data.bin", "data.bin"},  // spelled exactly: that one
      {"C:\\Data.bin", "Data.bin"},
      {"C:\\DATA.BIN", "Data.bin"},  // neither: the first in byte order
  };
  for (const Case& c : cases) {
    HostPath h;
    ASSERT_EQ(resolve(c.asked, &h), 0u) << c.asked;
    EXPECT_EQ(h.path.filename(), c.host) << c.asked;
  }
}

// Only the last component may be missing, because a file about to be created has no host entry
// yet. Every component before it must exist and be a folder.
TEST_F(Resolve, MissingPartsAndUnmappedDrives) {
  HostPath h;
  ASSERT_EQ(resolve("C:\\firmware\\new.bin", &h), 0u) << "a missing last name is not an error";
  EXPECT_FALSE(h.exists);
  EXPECT_EQ(h.path, folder.root() / "Firmware" / "new.bin") << "made beside the others";
  EXPECT_EQ(resolve("C:\\nowhere\\new.bin", &h), static_cast<std::uint32_t>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(resolve("C:\\Data.bin\\x", &h), static_cast<std::uint32_t>(ERROR_PATH_NOT_FOUND))
      << "a file on the way";
  EXPECT_EQ(resolve("Q:\\x", &h), static_cast<std::uint32_t>(ERROR_PATH_NOT_FOUND));
  // The whole path is 3 + 256 = 259 characters and so passes the length check. What is refused is
  // the single name of 256.
  EXPECT_EQ(resolve("C:\\" + repeat('n', 256), &h), static_cast<std::uint32_t>(ERROR_INVALID_NAME));
  ASSERT_EQ(resolve("C:\\", &h), 0u);
  EXPECT_TRUE(h.directory);
}

// With C: on the folder and F: on its Firmware subfolder, a file in Firmware lies under both
// drives. The drive with the deeper root names it, which gives the shorter Windows path.
TEST_F(Resolve, HostPathsTranslateBackThroughTheClosestDrive) {
  fsys.map_drive('F', folder.root() / "Firmware");
  EXPECT_EQ(fsys.to_windows(folder.root() / "Data.bin"), "C:\\Data.bin");
  EXPECT_EQ(fsys.to_windows(folder.root() / "Firmware" / "K718top.POF"), "F:\\K718top.POF");
  // The root of a drive comes back with its backslash, since "F:" alone would mean the current
  // directory on that drive.
  EXPECT_EQ(fsys.to_windows(folder.root() / "Firmware"), "F:\\");
  // Going back, the host's own spelling is used and converted from UTF-8 to code page 1251.
  EXPECT_EQ(fsys.to_windows(folder.root() / "Папка" / "Файл.bin"),
            "C:\\\xCF\xE0\xEF\xEA\xE0\\\xD4\xE0\xE9\xEB.bin");
  EXPECT_FALSE(fsys.to_windows(folder.root().parent_path()).has_value()) << "outside every drive";
  // An empty host path removes the drive, and the same folder is then named through C: again.
  fsys.map_drive('F', {});
  EXPECT_EQ(fsys.to_windows(folder.root() / "Firmware"), "C:\\Firmware");
}

TEST(Names, CompareInAnyCaseAndMatchWildcards) {
  EXPECT_TRUE(sim::win32::same_name("K718.POF", "k718.pof"));
  EXPECT_TRUE(sim::win32::same_name("\xEF\xE0\xEF\xEA\xE0", "\xCF\xC0\xCF\xCA\xC0"));  // папка
  // This pair lies outside the main run of Cyrillic letters: there the two cases are 0x20 apart
  // (0xE0 and 0xC0), here only 0x10 (0xB8 and 0xA8). A fold that just subtracts 0x20 would miss
  // it.
  EXPECT_TRUE(sim::win32::same_name("\xB8", "\xA8"));                                  // ё Ё
  EXPECT_FALSE(sim::win32::same_name("k718.pof", "k718.po"));
  // The star also runs across backslashes, so a pattern on the root of a drive covers its
  // subfolders too. The fault patterns further down use the same form.
  EXPECT_TRUE(sim::win32::wildcard_match("C:\\*.BIN", "C:\\backup\\k718(05_03_2012).bin"));
  EXPECT_TRUE(sim::win32::wildcard_match("*\\k718?.bin", "C:\\a\\K7181.bin"));
  EXPECT_FALSE(sim::win32::wildcard_match("*.bin", "C:\\k718.pof"));
  // A question mark stands for exactly one character and does not match the end of the text.
  EXPECT_FALSE(sim::win32::wildcard_match("C:\\?", "C:\\"));
}

// ---- the current directory -------------------------------------------------------------------

TEST(CurrentDirectory, IsKeptPerProcessAsWritten) {
  HostFolder folder;
  folder.put("Firmware/K718top.POF", "pof");
  folder.put("Other/x", "");
  machine::Machine m(spec_with_c(folder));
  machine::Process& first = m.create_process("first");
  machine::ProcessStart start;
  // Differs in case from the folder on the host, so the start directory goes through the same
  // lookup as any other path.
  start.current_directory = "c:\\other";
  machine::Process& second = m.create_process("second", start);
  // A start directory that cannot be used is reported here and not by create_process, so an empty
  // text means that "c:\\other" was accepted.
  EXPECT_EQ(m.problems(), "");

  in_process(m, first, [&] {
    char buffer[MAX_PATH];
    // On success the length leaves out the terminator: "C:\\" counts 3.
    EXPECT_EQ(GetCurrentDirectoryA(sizeof buffer, buffer), 3u);
    EXPECT_STREQ(buffer, "C:\\");
    // The closing backslash is dropped from the stored directory. Only a root keeps its own.
    ASSERT_TRUE(SetCurrentDirectoryA("c:\\firmware\\"));
    // Windows keeps the spelling given (the drive letter in upper case), not the host's.
    EXPECT_EQ(GetCurrentDirectoryA(sizeof buffer, buffer), 11u);
    EXPECT_STREQ(buffer, "C:\\firmware");
    // Too small: the size needed with the terminator, and the buffer untouched.
    std::memset(buffer, 'x', sizeof buffer);
    // The directory has 11 characters and needs 12 bytes with the terminator, so a buffer of 11 is
    // one byte short.
    EXPECT_EQ(GetCurrentDirectoryA(11, buffer), 12u);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(GetCurrentDirectoryA(0, nullptr), 12u);

    // Relative names resolve there, case-insensitively, through fopen as well.
    unsigned long error = 0;
    std::FILE* f = stdio_app::open("k718TOP.pof", "rb", &error);
    ASSERT_NE(f, nullptr) << error;
    EXPECT_EQ(stdio_app::close(f), 0);
    // One step up from C:\firmware is the root, which has 3 characters again.
    EXPECT_TRUE(SetCurrentDirectoryA(".."));
    EXPECT_EQ(GetCurrentDirectoryA(sizeof buffer, buffer), 3u);
  });
  // Runs after the first process has changed directory twice, so a directory shared by the whole
  // machine would show up here.
  in_process(m, second, [&] {
    char buffer[MAX_PATH];
    EXPECT_EQ(GetCurrentDirectoryA(sizeof buffer, buffer), 8u);
    EXPECT_STREQ(buffer, "C:\\other") << "the other process kept its own";
  });
}

TEST(CurrentDirectory, RefusesWhatIsNoFolder) {
  HostFolder folder;
  folder.put("file.bin", "x");
  // 3 + 200 + 1 + 54 = 258 characters as a Windows path, the longest that may be made current. The
  // folder below is one character longer and exists too, so only its length can be the reason for
  // refusing it.
  fs::create_directories(folder.root() / repeat('d', 200) / repeat('e', 54));
  fs::create_directories(folder.root() / repeat('d', 200) / repeat('e', 55));
  machine::Machine m(spec_with_c(folder));
  in_app(m, [&] {
    struct Case {
      std::string path;
      DWORD error;
    } cases[] = {
        {"C:\\missing", ERROR_FILE_NOT_FOUND},
        {"C:\\missing\\deeper", ERROR_PATH_NOT_FOUND},
        {"C:\\file.bin", ERROR_DIRECTORY},
        {"Q:\\", ERROR_PATH_NOT_FOUND},
        // 3 + 200 + 1 + 55 = 259 characters, a folder that exists: beyond MAX_PATH - 2.
        {"C:\\" + repeat('d', 200) + "\\" + repeat('e', 55), ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Case& c : cases) {
      // Clears what an earlier row left behind, so that a refusal which sets no error cannot pass
      // on a stale code.
      SetLastError(0);
      EXPECT_FALSE(SetCurrentDirectoryA(c.path.c_str())) << c.path;
      EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
    char buffer[MAX_PATH];
    EXPECT_EQ(GetCurrentDirectoryA(sizeof buffer, buffer), 3u) << "unchanged by the refusals";
    // 258 characters is the longest current directory.
    const std::string longest = "C:\\" + repeat('d', 200) + "\\" + repeat('e', 54);
    // 258 characters, a closing backslash and the terminator make 260, which is MAX_PATH.
    EXPECT_TRUE(SetCurrentDirectoryA(longest.c_str()));
    EXPECT_EQ(GetCurrentDirectoryA(sizeof buffer, buffer), 258u);
  });
  machine::ProcessStart start;
  start.current_directory = "C:\\file.bin";
  // The process is still created. The bad directory appears in problems() under the name of the
  // process.
  m.create_process("misplaced", start);
  EXPECT_NE(m.problems().find("misplaced"), std::string::npos) << m.problems();
}

// ---- the C library's files ---------------------------------------------------------------------

TEST(Stdio, BinaryFilesReachTheHostThroughTheMapping) {
  HostFolder folder;
  fs::create_directories(folder.root() / "Backup");
  machine::Machine m(spec_with_c(folder));
  in_app(m, [&] {
    const sim::Nanos before = m.engine().now();
    // The blocks are filled so that each byte is the block's index plus its offset, which lets the
    // checks below notice blocks that are lost or swapped.
    const stdio_app::Seen w = stdio_app::write_blocks("c:\\BACKUP\\k718(05_03_2012).bin", 3, 4096);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.count, 3u);
    EXPECT_EQ(w.position, 3 * 4096);
    EXPECT_GT(m.engine().now(), before) << "file calls take virtual time";

    // Asked for in another case than it was written, so the second open has to find the file made
    // by the first. The count here is in bytes, where write_blocks counts blocks.
    const stdio_app::Seen r = stdio_app::read_all("C:\\backup\\K718(05_03_2012).BIN", "rb", 1000);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.position, 3 * 4096) << "the size, by seeking to the end";
    ASSERT_EQ(r.count, 3u * 4096);
    EXPECT_TRUE(r.eof);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(static_cast<unsigned char>(r.data[4096 + 5]), 1 + 5);
  });
  // Read straight from the host, after the application's part has ended, under the exact spelling
  // of the first open.
  const std::string host = folder.get("Backup/k718(05_03_2012).bin");
  ASSERT_EQ(host.size(), 3u * 4096) << "made under the name as the application spelled it";
  EXPECT_EQ(static_cast<unsigned char>(host[2 * 4096 + 7]), 2 + 7);
  EXPECT_EQ(m.desktop().files().open_streams(), 0u);
}

TEST(Stdio, TextModeTranslatesLineEndsAndStopsAtCtrlZ) {
  HostFolder folder;
  // The literal is split because "\x1A" would otherwise swallow the "af" that follows as more hex
  // digits. The file has 5 + 4 + 7 = 16 bytes of text, the Ctrl-Z at offset 16 and 3 bytes after
  // it, 20 in all.
  folder.put("in.txt", std::string("one\r\ntwo\rthree\r\n\x1A"
                                   "aft"));
  machine::Machine m(spec_with_c(folder));
  in_app(m, [&] {
    const stdio_app::Seen text = stdio_app::read_all("C:\\in.txt", "r", 4);
    EXPECT_EQ(text.data, "one\ntwo\rthree\n") << "CR LF is LF; a lone CR stays; Ctrl-Z ends";
    EXPECT_TRUE(text.eof);
    EXPECT_EQ(text.position, 20) << "the size is the file's";
    const stdio_app::Seen bytes = stdio_app::scan_bytes("C:\\in.txt", "rb");
    EXPECT_EQ(bytes.count, 20u) << "binary mode sees every byte";
    EXPECT_EQ(bytes.position, 20);
    const stdio_app::Seen scanned = stdio_app::scan_bytes("C:\\in.txt", "rt");
    EXPECT_EQ(scanned.data, "one\ntwo\rthree\n");
    EXPECT_EQ(scanned.position, 16) << "ftell in text mode gives the raw offset, at the Ctrl-Z";

    // The same text goes out in both modes, so any difference between the two host files comes
    // from the mode alone. The number is written as decimal digits.
    EXPECT_TRUE(stdio_app::write_text("C:\\out.txt", "w", "a\nb\n", 42).ok);
    EXPECT_TRUE(stdio_app::write_text("C:\\out.bin", "wb", "a\nb\n", 42).ok);
  });
  EXPECT_EQ(folder.get("out.txt"), "a\r\nb\r\n42");
  EXPECT_EQ(folder.get("out.bin"), "a\nb\n42");
}

// Checks the last error of opens that succeed as well, because replacing a file reports
// ERROR_ALREADY_EXISTS even though the stream is good.
TEST(Stdio, OpenFailsAsWindowsReportsIt) {
  HostFolder folder;
  folder.put("Firmware/k.bin", "old contents");
  machine::Machine m(spec_with_c(folder));
  in_app(m, [&] {
    struct Case {
      std::string path;
      const char* mode;
      bool opens;
      DWORD error;
    } cases[] = {
        {"C:\\Firmware\\K.BIN", "rb", true, ERROR_SUCCESS},
        {"C:\\Firmware\\k.bin", "wb", true, ERROR_ALREADY_EXISTS},  // replaced, and said so
        {"C:\\Firmware\\new.bin", "wb", true, ERROR_SUCCESS},
        {"C:\\Firmware\\new.bin", "wbx", false, ERROR_FILE_EXISTS},
        {"C:\\Firmware\\missing.bin", "rb", false, ERROR_FILE_NOT_FOUND},
        {"C:\\nowhere\\k.bin", "rb", false, ERROR_PATH_NOT_FOUND},
        {"C:\\nowhere\\k.bin", "wb", false, ERROR_PATH_NOT_FOUND},
        {"C:\\Firmware", "rb", false, ERROR_ACCESS_DENIED},  // a folder
        {"C:\\Firmware\\k.bin\\", "rb", false, ERROR_INVALID_NAME},
        {"C:\\Firmware\\k?.bin", "rb", false, ERROR_INVALID_NAME},
        {"C:\\" + repeat('a', 300), "wb", false, ERROR_FILENAME_EXCED_RANGE},
        {"Q:\\k.bin", "wb", false, ERROR_PATH_NOT_FOUND},
    };
    // The rows run in order on one folder and depend on it: "wb" creates new.bin, and the "wbx"
    // row after it fails because the file now exists.
    for (const Case& c : cases) {
      unsigned long error = 0;
      std::FILE* f = stdio_app::open(c.path.c_str(), c.mode, &error);
      EXPECT_EQ(f != nullptr, c.opens) << c.path << " " << c.mode;
      EXPECT_EQ(error, c.error) << c.path << " " << c.mode;
      if (f) stdio_app::close(f);
    }
  });
  // Nothing was written in that row; opening with "wb" is enough to empty the file.
  EXPECT_EQ(folder.get("Firmware/k.bin"), "") << "\"wb\" replaced the file";
}

TEST(Stdio, SeeksAndTheirErrors) {
  HostFolder folder;
  folder.put("k.bin", std::string(100, 'k'));
  machine::Machine m(spec_with_c(folder));
  in_app(m, [&] {
    unsigned long error = 0;
    std::FILE* f = stdio_app::open("C:\\k.bin", "rb", &error);
    ASSERT_NE(f, nullptr);
    // Ten bytes before the end of a file of 100 is offset 90. The refused seek below has to leave
    // the stream there.
    EXPECT_EQ(stdio_app::seek(f, -10, SEEK_END).position, 90);
    stdio_app::Seen s = stdio_app::seek(f, -1, SEEK_SET);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, static_cast<unsigned long>(ERROR_NEGATIVE_SEEK));
    EXPECT_EQ(s.position, 90) << "a refused seek leaves the position";
    s = stdio_app::seek(f, 1000, SEEK_SET);
    EXPECT_TRUE(s.ok) << "beyond the end is allowed";
    char c;
    // Position 1000 lies past the 100 bytes, so there is nothing to read. The seek itself does not
    // fail and does not lengthen the file.
    EXPECT_EQ(stdio_app::read(f, &c, 1, 1), 0u);
    stdio_app::rewind_file(f);
    EXPECT_EQ(stdio_app::read(f, &c, 1, 1), 1u);
    stdio_app::close(f);
  });
}

TEST(Stdio, MisuseEndsTheRunAsTheCRuntimeEndsTheProcess) {
  HostFolder folder;
  folder.put("k.bin", "k");
  struct Case {
    const char* name;
    // Calls the k718_ functions directly, with arguments that break their contract.
    std::function<void()> body;
    const char* message;
  } cases[] = {
      {"bad mode", [] { k718_fopen("C:\\k.bin", "rq"); }, "fopen: bad mode"},
      {"null name", [] { k718_fopen(nullptr, "rb"); }, "fopen: null name"},
      {"null stream", [] { k718_fread(nullptr, 1, 0, nullptr); }, "fread: null stream"},
      {"closed stream",
       [] {
         std::FILE* f = k718_fopen("C:\\k.bin", "rb");
         k718_fclose(f);
         // The pointer is used after its close on purpose: the library must still recognise the
         // stream as closed and say so.
         k718_fgetc(f);
       },
       "fgetc: stream already closed"},
      {"bad origin",
       [] {
         std::FILE* f = k718_fopen("C:\\k.bin", "rb");
         // 7 is none of SEEK_SET, SEEK_CUR and SEEK_END.
         k718_fseek(f, 0, 7);
       },
       "fseek: bad origin"},
  };
  for (const Case& c : cases) {
    // Each misuse ends its run as Failed, so each gets a machine of its own and leaves nothing
    // behind for the next.
    machine::Machine m(spec_with_c(folder));
    const machine::Result r = m.run_in_process(true, c.body);
    EXPECT_EQ(r.outcome, sim::Outcome::Failed) << c.name;
    EXPECT_NE(r.report.find(c.message), std::string::npos) << c.name << "\n" << r.report;
  }
}

// ---- injected faults
// -----------------------------------------------------------------------------

TEST(FileFaults, AFullDiskCutsABackupShort) {
  HostFolder folder;
  machine::Machine m(spec_with_c(folder));
  machine::Process& app = m.create_process("updater");
  machine::Process& other = m.create_process("other");
  // No error code is set here, and the write then fails with ERROR_DISK_FULL, the default for this
  // operation.
  sim::win32::FileFault full;
  full.op = sim::win32::FileOp::Write;
  full.pattern = "C:\\*.BIN";
  // Ties the fault to one process; the same pattern leaves the other process alone.
  full.process = app.kernel_process();
  // For writes this is a number of bytes: 0x23000 is 0x23 blocks of 4096, so 35 blocks go through
  // and the next one fails.
  full.after = 0x23000;
  m.desktop().files().add_fault(full);
  in_process(m, app, [&] {
    const stdio_app::Seen w = stdio_app::write_blocks("C:\\backup.bin", 0x80, 4096);
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.count, 0x23u) << "the blocks before the disk filled";
    EXPECT_TRUE(w.failed);
    EXPECT_EQ(w.error, static_cast<unsigned long>(ERROR_DISK_FULL));
    EXPECT_EQ(w.position, 0x23000);
    // 0x30 blocks are more than the limit of 0x23, so this write would fail too if the pattern
    // covered it.
    EXPECT_TRUE(stdio_app::write_blocks("C:\\notes.txt", 0x30, 4096).ok) << "another pattern";
  });
  in_process(m, other, [&] {
    EXPECT_TRUE(stdio_app::write_blocks("C:\\other.bin", 0x30, 4096).ok) << "another process";
  });
  EXPECT_EQ(fs::file_size(folder.root() / "backup.bin"), 0x23000u);
  EXPECT_EQ(fs::file_size(folder.root() / "other.bin"), 0x30000u);
}

// In these faults a null process stands for any process, and an error of 0 picks the default code
// of the operation. The limit counts bytes for reads and writes but calls for opens and seeks.
TEST(FileFaults, ShortCountsReadsOpensAndSeeks) {
  HostFolder folder;
  folder.put("k.bin", std::string(300, 'k'));
  machine::Machine m(spec_with_c(folder));
  sim::win32::FileSystem& files = m.desktop().files();
  in_app(m, [&] {
    // A write that crosses the limit delivers the bytes up to it: a short count.
    files.add_fault(
        {sim::win32::FileOp::Write, "*\\part.bin", nullptr, 5000, ERROR_HANDLE_DISK_FULL});
    std::FILE* f = k718_fopen("C:\\part.bin", "wb");
    ASSERT_NE(f, nullptr);
    std::string block(4096, 'p');
    EXPECT_EQ(k718_fwrite(block.data(), 1, block.size(), f), 4096u);
    // 5000 - 4096 leaves 904 bytes of room for the second block.
    EXPECT_EQ(k718_fwrite(block.data(), 1, block.size(), f), 904u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_DISK_FULL));
    EXPECT_NE(k718_ferror(f), 0);
    EXPECT_EQ(k718_fwrite(block.data(), 1, 1, f), 0u) << "and the disk stays full";
    k718_fclose(f);

    files.add_fault({sim::win32::FileOp::Read, "*\\K.BIN", nullptr, 100, 0});
    const stdio_app::Seen r = stdio_app::read_all("C:\\k.bin", "rb", 64);
    // The file has 300 bytes. The read stops at the limit of 100 with the error flag and not the
    // end-of-file flag, which is how an application tells a fault from a short file.
    EXPECT_EQ(r.count, 100u);
    EXPECT_TRUE(r.failed);
    EXPECT_FALSE(r.eof);
    EXPECT_EQ(r.error, static_cast<unsigned long>(ERROR_READ_FAULT));

    // A limit of 1 lets one seek through and fails the next, so the seek to the end works and the
    // one back to the start does not.
    files.add_fault({sim::win32::FileOp::Seek, "*.pof", nullptr, 1, 0});
    files.add_fault(
        {sim::win32::FileOp::Open, "*\\locked.pof", nullptr, 1, ERROR_SHARING_VIOLATION});
    unsigned long error = 0;
    std::FILE* pof = stdio_app::open("C:\\locked.pof", "wb", &error);
    ASSERT_NE(pof, nullptr) << "the first open still succeeds";
    EXPECT_TRUE(stdio_app::seek(pof, 0, SEEK_END).ok);
    const stdio_app::Seen s = stdio_app::seek(pof, 0, SEEK_SET);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, static_cast<unsigned long>(ERROR_NEGATIVE_SEEK));
    stdio_app::close(pof);
    // The second open fails although the file now exists and its first stream is closed; only the
    // injected fault can be the cause.
    EXPECT_EQ(stdio_app::open("C:\\locked.pof", "rb", &error), nullptr);
    EXPECT_EQ(error, static_cast<unsigned long>(ERROR_SHARING_VIOLATION));
  });
  files.clear_faults();
  // With the faults gone the same file reads to its end, so a fault leaves no trace in the host
  // file.
  in_app(m, [&] { EXPECT_EQ(stdio_app::read_all("C:\\k.bin", "rb", 64).count, 300u); });
}

TEST(Stdio, StreamsLeftOpenCloseWithTheirProcess) {
  HostFolder folder;
  machine::Machine m(spec_with_c(folder));
  machine::Process& p = m.create_process("leaves it open");
  in_process(m, p, [&] {
    std::FILE* f = k718_fopen("C:\\left.bin", "wb");
    ASSERT_NE(f, nullptr);
    k718_fputs("kept", f);
  });
  // The end of the body does not close the stream. It stays counted against its process until that
  // process is dropped.
  EXPECT_EQ(m.desktop().files().open_streams(p.kernel_process()), 1u);
  m.desktop().drop_process(p.kernel_process());
  EXPECT_EQ(m.desktop().files().open_streams(), 0u);
  // Checked only after the drop, because text may sit in the stream's buffer until the stream is
  // closed.
  EXPECT_EQ(folder.get("left.bin"), "kept");
}

}  // namespace
