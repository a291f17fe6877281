// The viewer against the updater's own window templates: each window's widgets where the
// template puts them, in pixels, with its texts; the icon; and a person's input through the Qt
// widgets reaching the application as operator actions, or refused where the stand-in refuses
// it. The machine runs on the test's thread here; the actions the viewer hands out are delivered
// between runs, as the engine link delivers them between its frames.
#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <deque>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "gui/frame.h"
#include "gui/icon.h"
#include "gui/viewer.h"
#include "machine/machine.h"
#include "resource.h"
#include "sim/desktop.h"
#include "sim/resources.h"
#include "test_dialogs.h"

extern "C" const unsigned char k718_resource_section[];
extern "C" const std::size_t k718_resource_section_size;

namespace guitest {
namespace {

using sim::win32::WindowView;

constexpr const char* kMainTitle = " QEB firmware PCIe update";

sim::win32::DialogTemplate dialog_template(int id) {
  std::vector<sim::win32::Resource> all;
  std::string error;
  EXPECT_TRUE(sim::win32::read_resource_file(k718_resource_section, k718_resource_section_size,
                                             &all, &error))
      << error;
  sim::win32::ResourceId name;
  name.ordinal = static_cast<std::uint16_t>(id);
  const sim::win32::Resource* r = sim::win32::find_resource(all, sim::win32::kResourceDialog, name);
  sim::win32::DialogTemplate t;
  EXPECT_NE(r, nullptr);
  if (r) {
    EXPECT_TRUE(sim::win32::read_dialog_template(r->data.data(), r->data.size(), &t, &error));
  }
  return t;
}

// The 32 x 32 image of the updater's icon, read from the resources as the loader reads it.
sim::win32::IconImage icon_resource() {
  std::vector<sim::win32::Resource> all;
  std::string error;
  sim::win32::read_resource_file(k718_resource_section, k718_resource_section_size, &all, &error);
  sim::win32::ResourceId name;
  name.ordinal = IDI_K718_FWU;
  const auto* group = sim::win32::find_resource(all, sim::win32::kResourceGroupIcon, name);
  std::vector<sim::win32::IconDirectoryEntry> entries;
  EXPECT_NE(group, nullptr);
  sim::win32::IconImage image;
  if (!group) return image;
  sim::win32::read_icon_group(group->data.data(), group->data.size(), &entries, &error);
  for (const auto& e : entries) {
    if (e.width != 32) continue;
    sim::win32::ResourceId id;
    id.ordinal = e.id;
    const auto* r = sim::win32::find_resource(all, sim::win32::kResourceIcon, id);
    if (r) sim::win32::read_icon_image(r->data.data(), r->data.size(), &image, &error);
  }
  return image;
}

class Viewer : public ::testing::Test {
 protected:
  Viewer()
      : m(machine::MachineSpec{}),
        process(&m.create_process("app")),
        viewer([this](gui::Action a, gui::Completion d) {
          queue.emplace_back(std::move(a), std::move(d));
        }) {
    g_log.clear();
  }

  void TearDown() override {
    if (HasFailure()) std::cout << "[  SEED    ] " << m.seed_note() << "\n";
  }

  void start(void (*body)()) {
    m.spawn(*process, "window", body);
    settle();
  }
  // Runs until the application waits for input, then draws what it shows.
  void settle() {
    const machine::Result r = m.run_until_input();
    ASSERT_TRUE(r.finished()) << r.report;
    draw();
  }
  void draw() {
    viewer.show(gui::capture(m.desktop()));
    QCoreApplication::processEvents();
  }
  // Hands what the person did to the machine, lets the application act on it, and draws.
  void deliver() {
    while (!queue.empty()) {
      auto [action, done] = std::move(queue.front());
      queue.pop_front();
      const sim::win32::OperatorResult r = action(m.desktop());
      if (done) done(r);
    }
    settle();
    QCoreApplication::processEvents();  // the completions come back queued
  }

  const WindowView* top(const std::string& title) {
    snapshot = m.desktop().windows().snapshot();
    return snapshot.top(title);
  }
  template <typename W>
  W* widget(const WindowView& window, int id) {
    const WindowView* c = window.child(id);
    EXPECT_NE(c, nullptr) << "no control " << id;
    return c ? qobject_cast<W*>(viewer.control(c->handle)) : nullptr;
  }

  // Every control of the window against its template: the widget kind for its class, its
  // rectangle in the client area in pixels, its text.
  void expect_layout(const WindowView& window, int template_id) {
    const sim::win32::DialogTemplate t = dialog_template(template_id);
    const sim::win32::BaseUnits base = sim::win32::dialog_base_units(t);
    auto px = [&](int x, int y) {
      return QPoint(sim::win32::dialog_units_to_pixels_x(x, base),
                    sim::win32::dialog_units_to_pixels_y(y, base));
    };
    QWidget* qt = viewer.window(window.handle);
    ASSERT_NE(qt, nullptr);
    const QPoint size = px(t.cx, t.cy);
    EXPECT_EQ(qt->size(), QSize(size.x(), size.y()));
    EXPECT_EQ(qt->geometry().topLeft(), QPoint(window.client.left, window.client.top));
    ASSERT_EQ(window.children.size(), t.items.size());
    for (std::size_t i = 0; i < t.items.size(); ++i) {
      const auto& item = t.items[i];
      SCOPED_TRACE("item " + std::to_string(i) + " id " + std::to_string(item.id));
      QWidget* w = viewer.control(window.children[i].handle);
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(w->parentWidget(), qt);
      const QPoint at = px(item.x, item.y);
      const QPoint extent = px(item.cx, item.cy);
      EXPECT_EQ(w->geometry(), QRect(at, QSize(extent.x(), extent.y())));
      const QString text = QString::fromStdString(item.title.name);
      const std::string cls = item.window_class.is_ordinal
                                  ? sim::win32::predefined_class_name(item.window_class.ordinal)
                                  : item.window_class.name;
      if (cls == "Button" && (item.style & 0xF) == 7) {
        auto* g = qobject_cast<QGroupBox*>(w);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->title(), text);
      } else if (cls == "Button") {
        auto* b = qobject_cast<QPushButton*>(w);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->text(), text);
      } else if (cls == "Edit") {
        auto* e = qobject_cast<QLineEdit*>(w);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->text(), text);
        EXPECT_EQ(e->isReadOnly(), (item.style & 0x0800) != 0);
      } else if (cls == "Static") {
        auto* l = qobject_cast<QLabel*>(w);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->text(), text);
      } else if (cls == "SYSTREEVIEW32" || cls == "SysTreeView32") {
        EXPECT_NE(qobject_cast<QTreeWidget*>(w), nullptr);
      } else if (cls == "MSCTLS_PROGRESS32" || cls == "msctls_progress32") {
        EXPECT_NE(qobject_cast<QProgressBar*>(w), nullptr);
      } else {
        ADD_FAILURE() << "a class the template should not hold: " << cls;
      }
    }
  }

  machine::Machine m;
  machine::Process* process;
  std::deque<std::pair<gui::Action, gui::Completion>> queue;
  gui::Viewer viewer;
  sim::win32::Snapshot snapshot;
};

// ---- layout ------------------------------------------------------------------------------------

TEST_F(Viewer, MainWindowIsLaidOutAsItsTemplate) {
  start([] { run_main_window(); });
  const WindowView* main = top(kMainTitle);
  ASSERT_NE(main, nullptr);
  expect_layout(*main, IDD_MAIN);
  QWidget* qt = viewer.window(main->handle);
  EXPECT_EQ(qt->windowTitle().toStdString(), kMainTitle);
  EXPECT_TRUE(qt->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(qt->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(qt->isVisible());
}

TEST_F(Viewer, ProgressWindowIsLaidOutAsItsTemplateWithoutACloseBox) {
  start(run_progress_window);
  const WindowView* progress = top("Writing");
  ASSERT_NE(progress, nullptr);
  expect_layout(*progress, IDD_PROGRESS);
  QWidget* qt = viewer.window(progress->handle);
  EXPECT_FALSE(qt->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(qt->windowFlags() & Qt::WindowSystemMenuHint);
  auto* bar = widget<QProgressBar>(*progress, IDC_PROGRESS_BAR);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->minimum(), 0);
  EXPECT_EQ(bar->maximum(), 100);
  EXPECT_EQ(bar->value(), 40);
}

TEST_F(Viewer, MainWindowShowsIconResource122) {
  start([] { run_main_window(); });
  const WindowView* main = top(kMainTitle);
  ASSERT_NE(main, nullptr);
  const QIcon icon = viewer.window(main->handle)->windowIcon();
  ASSERT_FALSE(icon.isNull());
  const QImage shown = icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
  const QImage expected = gui::icon_image(icon_resource());
  ASSERT_EQ(expected.size(), QSize(32, 32));
  EXPECT_EQ(shown, expected);
}

// ---- input -------------------------------------------------------------------------------------

TEST_F(Viewer, ButtonClickReachesTheApplication) {
  start([] { run_main_window(); });
  const WindowView* main = top(kMainTitle);
  ASSERT_NE(main, nullptr);
  auto* open = widget<QPushButton>(*main, IDC_DSP_OPEN);
  ASSERT_NE(open, nullptr);
  QTest::mouseClick(open, Qt::LeftButton);
  ASSERT_EQ(queue.size(), 1u);
  deliver();
  EXPECT_EQ(g_log, std::vector<std::string>{"command " + std::to_string(IDC_DSP_OPEN)});
  EXPECT_TRUE(viewer.refusals().empty());
}

TEST_F(Viewer, TreeFollowsSelectionAndExpansion) {
  start([] { run_main_window(); });
  const WindowView* main = top(kMainTitle);
  ASSERT_NE(main, nullptr);
  auto* tree = widget<QTreeWidget>(*main, IDC_BOARD_TREE);
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  QTreeWidgetItem* board = tree->topLevelItem(0);
  EXPECT_EQ(board->text(0), "k718_0");
  EXPECT_FALSE(board->isExpanded());
  EXPECT_TRUE(tree->selectedItems().isEmpty());

  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(board).center());
  deliver();
  EXPECT_EQ(g_log, std::vector<std::string>{"selected k718_0"});
  ASSERT_EQ(tree->selectedItems().size(), 1);
  EXPECT_EQ(tree->selectedItems().front(), board);

  // The person opens the branch (its button or a double-click); the stand-in expands it.
  board->setExpanded(true);
  deliver();
  const WindowView* now = top(kMainTitle);
  ASSERT_NE(now, nullptr);
  const sim::win32::TreeItemView* k742 = now->child(IDC_BOARD_TREE)->item("K742");
  ASSERT_NE(k742, nullptr);
  EXPECT_TRUE(k742->visible);
  QTreeWidgetItem* child = board->child(0);
  ASSERT_NE(child, nullptr);
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(child).center());
  deliver();
  EXPECT_EQ(g_log.back(), "selected K742");
  EXPECT_EQ(tree->selectedItems().front(), child);
}

TEST_F(Viewer, TypingGoesThroughTheStandInsField) {
  start([] { run_main_window(); });
  const WindowView* main = top(kMainTitle);
  ASSERT_NE(main, nullptr);
  auto* serial = widget<QLineEdit>(*main, IDC_SERIAL_NUMBER);
  ASSERT_NE(serial, nullptr);
  // The field takes digits only (ES_NUMBER): the stand-in, not Qt, drops the letter.
  QTest::keyClicks(serial, "12a3");
  deliver();
  const WindowView* now = top(kMainTitle);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->child(IDC_SERIAL_NUMBER)->text, "123");
  EXPECT_EQ(serial->text(), "123");
}

TEST_F(Viewer, MessageBoxIsARealDialogAndHoldsItsOwner) {
  start([] { run_main_window(); });
  const WindowView* main = top(kMainTitle);
  ASSERT_NE(main, nullptr);
  QTest::mouseClick(widget<QPushButton>(*main, IDC_DSP_WRITE), Qt::LeftButton);
  deliver();
  snapshot = m.desktop().windows().snapshot();
  ASSERT_NE(snapshot.front(), nullptr);
  ASSERT_TRUE(snapshot.front()->message_box.has_value());
  const std::uintptr_t box = snapshot.front()->handle;
  QMessageBox* qt_box = viewer.message_box(box);
  ASSERT_NE(qt_box, nullptr);
  EXPECT_EQ(qt_box->text(), "Write the file?");
  EXPECT_EQ(qt_box->windowTitle(), "Question");
  EXPECT_EQ(qt_box->icon(), QMessageBox::Question);
  ASSERT_EQ(qt_box->buttons().size(), 2);

  // The main window is held by the box: a click on it goes nowhere.
  QTest::mouseClick(widget<QPushButton>(*top(kMainTitle), IDC_DSP_OPEN), Qt::LeftButton);
  EXPECT_TRUE(queue.empty());
  // Esc does nothing to a yes/no box, as on Windows: the box stays.
  QTest::keyClick(qt_box, Qt::Key_Escape);
  deliver();
  EXPECT_NE(viewer.message_box(box), nullptr);
  EXPECT_EQ(g_log, std::vector<std::string>{"command " + std::to_string(IDC_DSP_WRITE)});

  QAbstractButton* no = nullptr;
  for (QAbstractButton* b : qt_box->buttons())
    if (b->text() == "&No") no = b;
  ASSERT_NE(no, nullptr);
  QTest::mouseClick(no, Qt::LeftButton);
  deliver();
  EXPECT_EQ(g_log.back(), "answer 7");
  EXPECT_EQ(viewer.message_box(box), nullptr);
  // The owner takes input again.
  QTest::mouseClick(widget<QPushButton>(*top(kMainTitle), IDC_DSP_OPEN), Qt::LeftButton);
  EXPECT_EQ(queue.size(), 1u);
}

TEST_F(Viewer, ProgressBarIsWatchedToItsEnd) {
  start([] { run_main_window(); });
  const WindowView* main = top(kMainTitle);
  ASSERT_NE(main, nullptr);
  const std::uintptr_t main_handle = main->handle;
  QTest::mouseClick(widget<QPushButton>(*main, IDC_POF_WRITE), Qt::LeftButton);
  deliver();
  const WindowView* progress = top("Writing");
  ASSERT_NE(progress, nullptr);
  const std::uintptr_t progress_handle = progress->handle;
  auto* bar = widget<QProgressBar>(*progress, IDC_PROGRESS_BAR);
  ASSERT_NE(bar, nullptr);
  std::vector<int> seen{bar->value()};
  for (int i = 0; i < 100 && top("Writing"); ++i) {
    ASSERT_TRUE(m.run_for(16 * machine::kMillisecond).finished());
    draw();
    if (viewer.window(progress_handle) && bar->value() != seen.back()) seen.push_back(bar->value());
    // Held by the progress window meanwhile.
    if (top("Writing")) {
      EXPECT_FALSE(snapshot.find(main_handle)->reachable);
    }
  }
  EXPECT_EQ(g_log.back(), "progress done");
  EXPECT_EQ(viewer.window(progress_handle), nullptr);
  EXPECT_GT(seen.size(), 5u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // The step to 100 ends the window at once, so the last position a person sees is just below.
  EXPECT_GE(seen.back(), 90);
}

TEST_F(Viewer, ClosingIsRefusedWhereTheStandInRefusesIt) {
  start(run_progress_window);
  const WindowView* progress = top("Writing");
  ASSERT_NE(progress, nullptr);
  viewer.window(progress->handle)->close();
  deliver();
  ASSERT_EQ(viewer.refusals().size(), 1u);
  EXPECT_NE(viewer.refusals()[0].find("NoSuchControl"), std::string::npos) << viewer.refusals()[0];
  ASSERT_NE(viewer.window(progress->handle), nullptr);
  EXPECT_TRUE(viewer.window(progress->handle)->isVisible());
}

TEST_F(Viewer, MainWindowClosesOnlyThroughTheApplication) {
  start([] { run_main_window(); });
  const WindowView* main = top(kMainTitle);
  ASSERT_NE(main, nullptr);
  const std::uintptr_t handle = main->handle;
  // Esc is the dialog's Cancel command, which the application does not take as closing.
  QTest::keyClick(viewer.window(handle), Qt::Key_Escape);
  deliver();
  EXPECT_EQ(g_log, std::vector<std::string>{"command 2"});
  ASSERT_NE(viewer.window(handle), nullptr);
  // The close box is SC_CLOSE, which it takes.
  viewer.window(handle)->close();
  deliver();
  EXPECT_EQ(g_log.back(), "syscommand close");
  EXPECT_EQ(viewer.window(handle), nullptr);
}

TEST_F(Viewer, AltF4IsTheSystemClose) {
  start([] { run_main_window(); });
  const WindowView* main = top(kMainTitle);
  ASSERT_NE(main, nullptr);
  QTest::keyClick(widget<QLineEdit>(*main, IDC_SERIAL_NUMBER), Qt::Key_F4, Qt::AltModifier);
  deliver();
  EXPECT_EQ(g_log, std::vector<std::string>{"syscommand close"});
}

// ---- icons
// ---------------------------------------------------------------------------------------

// A 2 x 2 icon of 4 bits per pixel: palette entries 1 (red) and 2 (green), the right column
// masked out. `colours` is the header's count of palette entries (0: all 16); `top_row` the
// two pixels of the top row.
sim::win32::IconImage four_bit_icon(std::uint32_t colours = 0, std::uint8_t top_row = 0x12) {
  std::vector<std::uint8_t> d(40, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(0, 40);
  put32(4, 2);
  put32(8, 4);  // twice the height
  d[12] = 1;
  d[14] = 4;
  put32(32, colours);
  std::vector<std::uint8_t> palette((colours ? colours : 16) * 4, 0);
  palette[1 * 4 + 2] = 0xFF;  // blue, green, red, reserved
  palette[2 * 4 + 1] = 0xFF;
  d.insert(d.end(), palette.begin(), palette.end());
  // Rows bottom-up, 4 bytes each: bottom row pixels 2 and 1, then the top row.
  const std::uint8_t colour[8] = {0x21, 0, 0, 0, top_row, 0, 0, 0};
  d.insert(d.end(), colour, colour + 8);
  const std::uint8_t mask[8] = {0x40, 0, 0, 0, 0x40, 0, 0, 0};
  d.insert(d.end(), mask, mask + 8);
  sim::win32::IconImage icon;
  icon.width = 2;
  icon.height = 2;
  icon.bit_count = 4;
  icon.data = d;
  return icon;
}

TEST(Icon, PaletteImageTakesItsTransparencyFromTheMask) {
  const QImage image = gui::icon_image(four_bit_icon());
  ASSERT_EQ(image.size(), QSize(2, 2));
  EXPECT_EQ(image.pixel(0, 0), qRgba(0xFF, 0, 0, 0xFF));  // top row: red ...
  EXPECT_EQ(qAlpha(image.pixel(1, 0)), 0);                // ... and a masked pixel
  EXPECT_EQ(image.pixel(0, 1), qRgba(0, 0xFF, 0, 0xFF));
  EXPECT_EQ(qAlpha(image.pixel(1, 1)), 0);
}

TEST(Icon, MalformedImagesGiveNoPicture) {
  struct Case {
    const char* what;
    std::function<void(sim::win32::IconImage&)> spoil;
  };
  const std::vector<Case> cases = {
      {"cut short", [](auto& i) { i.data.resize(i.data.size() - 1); }},
      {"header only", [](auto& i) { i.data.resize(40); }},
      {"compressed", [](auto& i) { i.data[16] = 1; }},
      {"3 bits per pixel", [](auto& i) { i.data[14] = 3; }},
  };
  for (const Case& c : cases) {
    sim::win32::IconImage icon = four_bit_icon();
    c.spoil(icon);
    EXPECT_TRUE(gui::icon_image(icon).isNull()) << c.what;
  }
  // Three palette entries, and a pixel that names the fourth.
  EXPECT_FALSE(gui::icon_image(four_bit_icon(3, 0x12)).isNull());
  EXPECT_TRUE(gui::icon_image(four_bit_icon(3, 0x13)).isNull());
}

}  // namespace
}  // namespace guitest
