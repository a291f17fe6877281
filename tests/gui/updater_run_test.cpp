// The updater itself in the viewer, on the default machine booted by the launcher's library:
// a person selects the first board in the tree, opens the DSP update file through the Qt file
// dialog, writes it while the progress bar moves, and closes the main window, which ends the
// updater and the run.
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fwu_launch/launch.h"
#include "gui/session.h"
#include "resource.h"

namespace guitest {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kMainTitle = " QEB firmware PCIe update";

bool pump_until(const std::function<bool()>& done) {
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (Clock::now() > give_up) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return true;
}

class UpdaterInTheViewer : public ::testing::Test {
 protected:
  UpdaterInTheViewer() {
    folder =
        std::filesystem::temp_directory_path() / ("k718-gui-updater-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
  }
  ~UpdaterInTheViewer() override { std::filesystem::remove_all(folder); }

  gui::Boot boot() {
    fwu_launch::Options o;
    o.machine = folder;
    o.driver = K718_DRIVER_MODULE;
    o.inf = K718_DRIVER_INF;
    o.program = K718_FWU_PROGRAM;
    o.system_time = sim::win32::file_time(2024, 1, 15, 10);
    return [o](std::string* why) {
      gui::Booted booted;
      fwu_launch::Updater u = fwu_launch::launch(o, why);
      if (!u.machine) return booted;
      machine::Process* p = u.process;
      booted.ended = [p] { return p->ended(); };
      booted.machine = std::move(u.machine);
      return booted;
    };
  }

  const sim::win32::WindowView* main_view(gui::Session& s) {
    return s.viewer().frame().snapshot.top(kMainTitle);
  }
  template <typename W>
  W* control(gui::Session& s, int id) {
    const sim::win32::WindowView* w = main_view(s);
    const sim::win32::WindowView* c = w ? w->child(id) : nullptr;
    return c ? qobject_cast<W*>(s.viewer().control(c->handle)) : nullptr;
  }

  std::filesystem::path folder;
};

TEST_F(UpdaterInTheViewer, SelectOpenWriteWatchAndClose) {
  gui::Session session(boot(), gui::LinkOptions{});
  ASSERT_TRUE(pump_until([&] {
    auto* tree = control<QTreeWidget>(session, IDC_BOARD_TREE);
    return session.ended() || (tree && tree->topLevelItemCount() == 2);
  }));
  ASSERT_FALSE(session.ended()) << session.end_message();
  auto* tree = control<QTreeWidget>(session, IDC_BOARD_TREE);
  QTreeWidgetItem* board = tree->topLevelItem(0);
  ASSERT_EQ(board->text(0), "k718_0");

  // Select the carrier: its DSP version shows and its Open button comes alive.
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(board).center());
  ASSERT_TRUE(
      pump_until([&] { return control<QLineEdit>(session, IDC_DSP_VERSION)->text() != ""; }));
  EXPECT_EQ(control<QLineEdit>(session, IDC_DSP_VERSION)->text(), "1.05");
  auto* open = control<QPushButton>(session, IDC_DSP_OPEN);
  ASSERT_TRUE(open->isEnabled());

  // Open the update file through the real file dialog, which starts in the folder the
  // updater's dialog shows, translated to the host.
  QTest::mouseClick(open, Qt::LeftButton);
  std::uintptr_t dialog = 0;
  ASSERT_TRUE(pump_until([&] {
    for (const auto& w : session.viewer().frame().snapshot.windows)
      if (w.file_dialog && session.viewer().file_dialog(w.handle)) dialog = w.handle;
    return dialog != 0;
  }));
  QFileDialog* qt_dialog = session.viewer().file_dialog(dialog);
  const std::filesystem::path file = fwu_launch::firmware_folder(folder) / "K718update.bin";
  EXPECT_EQ(qt_dialog->directory().absolutePath().toStdString(),
            std::filesystem::absolute(fwu_launch::drive_c(folder)).string());
  // The person types the file's host path into the name field and presses Enter.
  auto* name = qt_dialog->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(name, nullptr);
  name->setText(QString::fromStdString(std::filesystem::absolute(file).string()));
  QTest::keyClick(name, Qt::Key_Return);
  ASSERT_TRUE(pump_until([&] {
    return session.viewer().file_dialog(dialog) == nullptr &&
           control<QLineEdit>(session, IDC_STATUS_LINE)->text().contains("K718update.bin");
  }));
  EXPECT_EQ(control<QLineEdit>(session, IDC_STATUS_LINE)->text(),
            "C:\\firmware\\K718update.bin, version 1.6");
  auto* write = control<QPushButton>(session, IDC_DSP_WRITE);
  ASSERT_TRUE(write->isEnabled());

  // Write it and watch the progress window's bar until the window goes.
  QTest::mouseClick(write, Qt::LeftButton);
  std::vector<int> seen;
  bool progress_shown = false;
  ASSERT_TRUE(pump_until([&] {
    for (const auto& w : session.viewer().frame().snapshot.windows) {
      const sim::win32::WindowView* bar = w.child(IDC_PROGRESS_BAR);
      if (!bar) continue;
      progress_shown = true;
      if (auto* qt_bar = qobject_cast<QProgressBar*>(session.viewer().control(bar->handle)))
        if (seen.empty() || seen.back() != qt_bar->value()) seen.push_back(qt_bar->value());
      return false;
    }
    return progress_shown;
  }));
  EXPECT_FALSE(seen.empty());
  EXPECT_FALSE(control<QPushButton>(session, IDC_DSP_WRITE)->isEnabled())
      << "a written file is written once";
  EXPECT_TRUE(session.viewer().refusals().empty());

  // The close box: the updater ends, and with it the run.
  session.viewer().window(main_view(session)->handle)->close();
  ASSERT_TRUE(pump_until([&] { return session.ended(); }));
  EXPECT_EQ(session.end_message(), "the application has ended");
}

}  // namespace
}  // namespace guitest
