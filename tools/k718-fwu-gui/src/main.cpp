// k718-fwu-gui [--machine DIR] [--headless --script FILE] [--system-time T] [-- ARGS...]
//
// Boots a machine folder (made with factory contents on first use), installs the driver from
// its INF, starts the boards and runs the updater's WinMain in an elevated process with ARGS
// joined by blanks as its command line ("-- 857" selects service mode). The updater's windows
// are shown in the viewer, the machine paced; or, headless, a script of operator actions drives
// them and the debug output is printed as it comes.
#include <QApplication>

#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <memory>

#include "fwu_launch/launch.h"
#include "fwu_launch/script.h"
#include "gui/session.h"
#include "machine/folder_lock.h"
#include "sim/desktop.h"

namespace {

int headless(fwu_launch::Options options, const std::filesystem::path& script_file) {
  std::ifstream in(script_file);
  if (!in) {
    std::cerr << "k718-fwu-gui: cannot read " << script_file.string() << "\n";
    return 1;
  }
  std::vector<fwu_launch::Step> steps;
  std::string why;
  if (!fwu_launch::parse_script(in, &steps, &why)) {
    std::cerr << "k718-fwu-gui: " << script_file.string() << ": " << why << "\n";
    return 1;
  }
  fwu_launch::Updater updater = fwu_launch::launch(options, &why);
  if (!updater.machine) {
    std::cerr << "k718-fwu-gui: " << why << "\n";
    return 1;
  }
  fwu_launch::ScriptRunner runner(updater, std::cout);
  const bool ok = runner.run(steps, &why) && runner.settle(&why);
  if (!ok) std::cerr << "k718-fwu-gui: " << script_file.string() << ": " << why << "\n";
  std::cout << (runner.updater_ended()
                    ? "k718-fwu-gui: the updater has ended\n"
                    : "k718-fwu-gui: the script is done; the updater still runs and is stopped\n");
  updater.machine->shutdown();
  const std::string problems = updater.machine->problems();
  if (!problems.empty()) std::cerr << "k718-fwu-gui: " << problems << "\n";
  return !ok ? 2 : problems.empty() ? 0 : 3;
}

int shown(int argc, char** argv, fwu_launch::Options options) {
  QApplication app(argc, argv);
  options.paced = true;
  gui::Session session(
      [options](std::string* why) {
        gui::Booted booted;
        fwu_launch::Updater u = fwu_launch::launch(options, why);
        if (!u.machine) return booted;
        machine::Process* process = u.process;
        booted.ended = [process] { return process->ended(); };
        // The debug output as it comes, as in a headless run.
        auto seen = std::make_shared<std::size_t>(0);
        booted.after_frame = [process, seen] {
          const std::vector<std::string> lines = process->debug_output();
          for (; *seen < lines.size(); ++*seen) std::cout << fwu_launch::debug_line(lines[*seen]);
          std::cout.flush();
        };
        booted.machine = std::move(u.machine);
        return booted;
      },
      gui::LinkOptions{});
  session.viewer().on_refusal(
      [](const std::string& line) { std::cout << "refused: " << line << std::endl; });
  int code = 0;
  session.on_ended([&](const std::string& why) {
    std::cout << "k718-fwu-gui: " << why << std::endl;
    if (why != "the application has ended") code = 3;
    app.quit();
  });
  app.exec();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Runs the firmware updater on a simulated machine, in the viewer or headless."};
  fwu_launch::Options options;
  options.driver = K718_DRIVER_MODULE;
  options.inf = K718_DRIVER_INF;
  options.program = K718_FWU_PROGRAM;
  bool headless_run = false;
  std::filesystem::path script;
  std::string system_time;
  std::vector<std::string> args;
  cli.add_option("--machine", options.machine, "machine folder")->capture_default_str();
  cli.add_flag("--headless", headless_run, "run a script instead of showing the windows");
  cli.add_option("--script", script, "operator actions, one a line (with --headless)");
  cli.add_option("--program", options.program, "the updater's program image")
      ->capture_default_str();
  cli.add_option("--system-time", system_time,
                 "system time at power-on, YYYY-MM-DDTHH:MM:SSZ (default: the host's UTC clock)");
  cli.add_option("args", args, "the updater's command line (after --)");
  cli.positionals_at_end();
  CLI11_PARSE(cli, argc, argv);
  if (headless_run != !script.empty()) {
    std::cerr << "k718-fwu-gui: --headless and --script go together\n";
    return 1;
  }
  if (!system_time.empty()) {
    sim::win32::FileTime t = 0;
    if (!fwu_launch::parse_system_time(system_time, &t)) {
      std::cerr << "k718-fwu-gui: --system-time " << system_time
                << " is not YYYY-MM-DDTHH:MM:SSZ\n";
      return 1;
    }
    options.system_time = t;
  }
  options.command_line = fwu_launch::join_command_line(args);

  std::string why;
  auto lock = machine::FolderLock::take(options.machine, "k718-fwu-gui", &why);
  if (!lock) {
    std::cerr << "k718-fwu-gui: " << why << "\n";
    return 1;
  }
  return headless_run ? headless(options, script) : shown(argc, argv, options);
}
