// k718-fwu-pictures OUTDIR: pictures of the updater's windows as the viewer shows them, for the
// documentation (the `pictures` target writes them into docs/pictures). The main window with the
// first board selected, and the progress window a third of the way through an FPGA update, on
// a fresh default machine with a fixed system time, so that the pictures change only when the
// windows do.
#include <QApplication>
#include <QPixmap>
#include <QWidget>

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "fwu_launch/launch.h"
#include "fwu_launch/script.h"
#include "gui/frame.h"
#include "gui/viewer.h"
#include "resource.h"
#include "sim/desktop.h"

namespace {

bool save(gui::Viewer& viewer, const sim::win32::WindowView* window,
          const std::filesystem::path& file) {
  QWidget* widget = window ? viewer.window(window->handle) : nullptr;
  if (!widget) {
    std::cerr << "k718-fwu-pictures: no window for " << file.filename().string() << "\n";
    return false;
  }
  if (!widget->grab().save(QString::fromStdString(file.string()), "PNG")) {
    std::cerr << "k718-fwu-pictures: cannot write " << file.string() << "\n";
    return false;
  }
  std::cout << file.string() << "\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: k718-fwu-pictures OUTDIR\n";
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("k718-fwu-pictures-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);

  fwu_launch::Options o;
  o.machine = folder;
  o.driver = K718_DRIVER_MODULE;
  o.inf = K718_DRIVER_INF;
  o.program = K718_FWU_PROGRAM;
  o.system_time = sim::win32::file_time(2024, 1, 15, 10);
  std::string why;
  fwu_launch::Updater u = fwu_launch::launch(o, &why);
  if (!u.machine) {
    std::cerr << "k718-fwu-pictures: " << why << "\n";
    return 1;
  }
  fwu_launch::ScriptRunner runner(u, std::cerr);
  std::istringstream script(
      "select k718_0\n"
      "click IDC_POF_OPEN\n"
      "file C:\\firmware\\K718fpga.pof\n"
      "wait\n");
  std::vector<fwu_launch::Step> steps;
  gui::Viewer viewer([](gui::Action, gui::Completion) {});
  bool ok = fwu_launch::parse_script(script, &steps, &why) && runner.run(steps, &why);
  const void* process = u.process->kernel_process();
  auto draw = [&] {
    viewer.show(gui::capture(u.machine->desktop()));
    QCoreApplication::processEvents();
    return viewer.frame().snapshot;
  };
  if (ok) {
    const sim::win32::Snapshot s = draw();
    ok = save(viewer, s.top(" QEB firmware PCIe update", process), out / "main-window.png");
  }
  if (ok) {
    std::istringstream write("click IDC_POF_WRITE\n");
    steps.clear();
    ok = fwu_launch::parse_script(write, &steps, &why) && runner.run(steps, &why);
    // On through the update until its bar is a third of the way.
    const sim::win32::WindowView* progress = nullptr;
    sim::win32::Snapshot s;
    for (int i = 0; ok && i < 100000; ++i) {
      u.machine->run_for(10 * machine::kMillisecond);
      s = runner.snapshot();
      progress = nullptr;
      for (const auto& w : s.windows)
        if (w.process == process && w.child(IDC_PROGRESS_BAR)) progress = &w;
      const sim::win32::WindowView* bar = progress ? progress->child(IDC_PROGRESS_BAR) : nullptr;
      if (bar && bar->high > bar->low && (bar->position - bar->low) * 3 >= bar->high - bar->low)
        break;
    }
    s = draw();
    progress = nullptr;
    for (const auto& w : s.windows)
      if (w.process == process && w.child(IDC_PROGRESS_BAR)) progress = &w;
    ok = ok && save(viewer, progress, out / "progress-window.png");
  }
  if (!ok && !why.empty()) std::cerr << "k718-fwu-pictures: " << why << "\n";
  u.machine.reset();
  std::filesystem::remove_all(folder);
  return ok ? 0 : 1;
}
