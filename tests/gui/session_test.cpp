// The viewer with the machine on its own OS thread, as a person meets it: the windows appear,
// a click through the Qt widgets starts the progress window, whose bar moves in wall-clock time
// while the engine runs paced, and closing the main window ends the run.
#include <QApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "gui/session.h"
#include "machine/machine.h"
#include "resource.h"
#include "sim/desktop.h"
#include "test_dialogs.h"

namespace guitest {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kMainTitle = " QEB firmware PCIe update";

// Frames the link has run (on its thread; read once the run is over).
std::atomic<int> g_frames{0};

gui::Boot test_application(bool paced) {
  return [paced](std::string*) {
    gui::Booted booted;
    machine::MachineSpec spec;
    spec.engine.paced = paced;
    booted.machine = std::make_unique<machine::Machine>(spec);
    machine::Process& p = booted.machine->create_process("app");
    sim::Thread* t = booted.machine->spawn(p, "window", [] { run_main_window(); });
    booted.ended = [t] { return t->finished(); };
    booted.after_frame = [] { ++g_frames; };
    return booted;
  };
}

// Lets the QApplication's thread take what the link sends until `done` holds; false after 30 s
// of wall time, which only a hung run takes.
bool pump_until(const std::function<bool()>& done) {
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (Clock::now() > give_up) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return true;
}

const sim::win32::WindowView* shown(gui::Session& s, const char* title) {
  return s.viewer().frame().snapshot.top(title);
}

QWidget* control(gui::Session& s, const char* title, int id) {
  const sim::win32::WindowView* w = shown(s, title);
  const sim::win32::WindowView* c = w ? w->child(id) : nullptr;
  return c ? s.viewer().control(c->handle) : nullptr;
}

TEST(Session, PacedRunThroughTheWidgets) {
  g_log.clear();
  gui::Session session(test_application(true), gui::LinkOptions{});
  ASSERT_TRUE(pump_until([&] { return control(session, kMainTitle, IDC_POF_WRITE) != nullptr; }));
  const std::uintptr_t main_handle = shown(session, kMainTitle)->handle;
  QWidget* main = session.viewer().window(main_handle);
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(main->isVisible());

  QTest::mouseClick(control(session, kMainTitle, IDC_POF_WRITE), Qt::LeftButton);
  ASSERT_TRUE(pump_until([&] { return control(session, "Writing", IDC_PROGRESS_BAR) != nullptr; }));
  const auto started = Clock::now();
  std::vector<int> seen;
  ASSERT_TRUE(pump_until([&] {
    if (auto* bar = qobject_cast<QProgressBar*>(control(session, "Writing", IDC_PROGRESS_BAR)))
      if (seen.empty() || seen.back() != bar->value()) seen.push_back(bar->value());
    return shown(session, "Writing") == nullptr;
  }));
  const auto took = Clock::now() - started;
  // Twenty steps of a 10 ms timer, each ending on a 15.625 ms tick: about 0.3 s of virtual
  // time, which a paced engine cannot pass in less wall time.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_GT(seen.size(), 5u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

  main->close();
  ASSERT_TRUE(pump_until([&] { return session.ended(); }));
  EXPECT_EQ(session.end_message(), "the application has ended");
  EXPECT_EQ(g_log, (std::vector<std::string>{"command " + std::to_string(IDC_POF_WRITE),
                                             "progress done", "syscommand close"}));
  EXPECT_TRUE(session.viewer().frame().snapshot.windows.empty());
  EXPECT_EQ(session.viewer().window(main_handle), nullptr);
}

TEST(Session, UnpacedLinkRunsActionsInOrder) {
  g_log.clear();
  g_frames = 0;
  gui::Session session(test_application(false), gui::LinkOptions{});
  ASSERT_TRUE(pump_until([&] { return shown(session, kMainTitle) != nullptr; }));
  const std::uintptr_t main = shown(session, kMainTitle)->handle;
  std::vector<std::string> answers;
  auto record = [&answers](const sim::win32::OperatorResult& r) {
    answers.push_back(sim::win32::to_string(r.status));
  };
  // Actions straight to the link: a click, one on a control that is not there, and the close.
  session.link().act(
      [main](sim::win32::Desktop& d) { return sim::win32::Operator(d).click(main, IDC_DSP_OPEN); },
      record);
  session.link().act([](sim::win32::Desktop& d) { return sim::win32::Operator(d).click(0x7777); },
                     record);
  session.link().act(
      [main](sim::win32::Desktop& d) { return sim::win32::Operator(d).close_box(main); }, record);
  ASSERT_TRUE(pump_until([&] { return session.ended(); }));
  EXPECT_EQ(answers, (std::vector<std::string>{"Done", "NoSuchWindow", "Done"}));
  EXPECT_GT(g_frames.load(), 0) << "after_frame is called after each frame";
  EXPECT_EQ(g_log, (std::vector<std::string>{"command " + std::to_string(IDC_DSP_OPEN),
                                             "syscommand close"}));
  EXPECT_EQ(session.end_message(), "the application has ended");
}

TEST(Session, MachineThatDoesNotBootEndsTheRunWithTheReason) {
  gui::Session session(
      [](std::string* why) {
        *why = "no such folder";
        return gui::Booted{};
      },
      gui::LinkOptions{});
  ASSERT_TRUE(pump_until([&] { return session.ended(); }));
  EXPECT_EQ(session.end_message(), "the machine did not start: no such folder");
}

}  // namespace
}  // namespace guitest
