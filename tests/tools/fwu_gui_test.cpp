// The launcher k718-fwu-gui as a person runs it from a shell: scripted runs that give the same
// output on every run, the command line passed through to WinMain, script errors and steps that
// cannot be done, and the lock on the machine folder. The program it runs here is the test
// application of tests/gui (the updater's main window template with a board tree).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "machine/folder_lock.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;  // standard output and standard error, in order
};

class Launcher : public ::testing::Test {
 protected:
  Launcher() {
    base = fs::temp_directory_path() /
           ("k718-fwu-gui-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base);
    fs::create_directories(base);
  }
  ~Launcher() override { fs::remove_all(base); }

  fs::path script(const std::string& name, const std::string& text) {
    const fs::path p = base / name;
    std::ofstream(p) << text;
    return p;
  }

  Outcome launch(const std::string& args, const char* program = DIALOG_PROGRAM) {
    const std::string command = std::string(FWU_GUI) + " --program " + program +
                                " --system-time 2024-01-15T10:00:00Z " + args + " 2>&1";
    Outcome r;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return r;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      r.out.append(buffer, n);
    const int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  fs::path base;
};

constexpr const char* kScript =
    "# open the first board and look\n"
    "select k718_0/K742\n"
    "type IDC_SERIAL_NUMBER 12345\n"
    "wait\n"
    "snapshot\n"
    "click IDC_DSP_WRITE\n"
    "answer no\n"
    "key alt-f4\n"
    "wait\n";

TEST_F(Launcher, ScriptedRunGivesTheSameOutputEveryTime) {
  const fs::path s = script("run.txt", kScript);
  const Outcome first =
      launch("--machine " + (base / "a").string() + " --headless --script " + s.string());
  ASSERT_EQ(first.status, 0) << first.out;
  const Outcome second =
      launch("--machine " + (base / "b").string() + " --headless --script " + s.string());
  EXPECT_EQ(second.status, 0) << second.out;
  // The same script on a fresh machine, and again on the first one, now booted a second time.
  const Outcome again =
      launch("--machine " + (base / "a").string() + " --headless --script " + s.string());
  EXPECT_EQ(first.out, second.out);
  EXPECT_EQ(first.out, again.out);
  // What the script did is in the output: the debug line, the selection, the typed number,
  // the question answered, the end.
  for (const char* expected :
       {"debug: command line: []", "    \"K742\" [selected]", "  edit 128 \"12345\"",
        "answer: \"Question\" \"Write the file?\" with no", "debug: main window closed",
        "k718-fwu-gui: the updater has ended"})
    EXPECT_NE(first.out.find(expected), std::string::npos) << expected << "\n" << first.out;
}

TEST_F(Launcher, ArgumentsAfterTheSeparatorAreTheCommandLine) {
  const fs::path s = script("close.txt", "key alt-f4\n");
  struct Case {
    const char* args;
    const char* line;
  };
  for (const Case& c : {Case{"-- 857", "[857]"}, Case{"-- a  b c", "[a b c]"}, Case{"", "[]"}}) {
    const Outcome r = launch("--machine " + (base / "m").string() + " --headless --script " +
                             s.string() + " " + c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(std::string("debug: command line: ") + c.line), std::string::npos)
        << c.args << "\n"
        << r.out;
  }
}

TEST_F(Launcher, ScriptErrorsNameTheirLine) {
  struct Case {
    const char* text;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"wait\npush IDOK\n", 1, "line 2: no action \"push\""},
      {"\n\nclick\n", 1, "line 3: \"click\" needs an argument"},
      {"wait now\n", 1, "line 1: \"wait\" takes no argument"},
      {"select k718_7\n", 2,
       "line 1: select k718_7: no tree item k718_7 (the tree holds k718_0, "
       "K742, k718_1)"},
      {"click IDC_NOTHING\n", 2, "line 1: click IDC_NOTHING: no control named IDC_NOTHING"},
      {"answer\n", 2, "line 1: answer: no message box is open"},
      {"key space\n", 2, "no key space"},
      // The progress window is not the front window, nor there at all: the main window's
      // controls only.
      {"click 138\n", 2, "no window of the updater has control 138"},
      {"key alt-f4\nclick IDC_DSP_OPEN\n", 2, "line 2: click IDC_DSP_OPEN: the updater has ended"},
  };
  for (const Case& c : cases) {
    const Outcome r = launch("--machine " + (base / "m").string() + " --headless --script " +
                             script("bad.txt", c.text).string());
    EXPECT_EQ(r.status, c.status) << c.text << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.text << "\n" << r.out;
  }
}

TEST_F(Launcher, OneProgramAtATimeOnAMachineFolder) {
  const fs::path folder = base / "m";
  std::string why;
  {
    auto held = machine::FolderLock::take(folder, "k718-main", &why);
    ASSERT_NE(held, nullptr) << why;
    // In this process too, a second holder is refused, with the first one's name.
    std::string second;
    EXPECT_EQ(machine::FolderLock::take(folder, "k718-record", &second), nullptr);
    EXPECT_NE(second.find("is in use by k718-main, process " + std::to_string(::getpid())),
              std::string::npos)
        << second;
    const Outcome r = launch("--machine " + folder.string() + " --headless --script " +
                             script("close.txt", "key alt-f4\n").string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("machine folder " + folder.string() + " is in use by k718-main"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("command line"), std::string::npos) << "the updater must not run";
  }
  // Released with its holder: the next program runs.
  const Outcome r = launch("--machine " + folder.string() + " --headless --script " +
                           script("close.txt", "key alt-f4\n").string());
  EXPECT_EQ(r.status, 0) << r.out;
  auto again = machine::FolderLock::take(folder, "test", &why);
  EXPECT_NE(again, nullptr) << why;
}

// ---- the updater itself ----------------------------------------------------------------------

constexpr const char* kUpdaterScript =
    "select k718_0\n"
    "click IDC_DSP_OPEN\n"
    "file C:\\firmware\\K718update.bin\n"
    "click IDC_DSP_WRITE\n"
    "wait\n"
    "snapshot\n"
    "key alt-f4\n";

TEST_F(Launcher, UpdaterScriptGivesTheSameOutputEveryTime) {
  const fs::path s = script("updater.txt", kUpdaterScript);
  const Outcome first = launch(
      "--machine " + (base / "a").string() + " --headless --script " + s.string(), UPDATER_PROGRAM);
  ASSERT_EQ(first.status, 0) << first.out;
  const Outcome second = launch(
      "--machine " + (base / "b").string() + " --headless --script " + s.string(), UPDATER_PROGRAM);
  EXPECT_EQ(first.out, second.out);
  for (const char* expected :
       {"file: open dialog \"Open\" answered with \"C:\\firmware\\K718update.bin\"",
        "debug: dsp_fwu_thread: memcmp ok.",
        "  edit 139 \"C:\\firmware\\K718update.bin, version 1.6\"",
        "k718-fwu-gui: the updater has ended"})
    EXPECT_NE(first.out.find(expected), std::string::npos) << expected << "\n" << first.out;
}

TEST_F(Launcher, ServiceCodeSelectsServiceMode) {
  // In service mode the carrier's serial number can be written; otherwise its field is shut.
  const fs::path s = script("look.txt", "select k718_0\nwait\nsnapshot\nkey alt-f4\n");
  struct Case {
    const char* args;
    bool service;
  };
  for (const Case& c :
       {Case{"-- 857", true}, Case{"", false}, Case{"-- 858", false}, Case{"-- 857 x", false}}) {
    const Outcome r = launch(
        "--machine " + (base / "m").string() + " --headless --script " + s.string() + " " + c.args,
        UPDATER_PROGRAM);
    ASSERT_EQ(r.status, 0) << r.out;
    const bool shut = r.out.find("  edit 128 \"1000\" [disabled]") != std::string::npos;
    const bool open = r.out.find("  edit 128 \"1000\"\n") != std::string::npos;
    EXPECT_EQ(open, c.service) << c.args << "\n" << r.out;
    EXPECT_EQ(shut, !c.service) << c.args << "\n" << r.out;
  }
}

}  // namespace
