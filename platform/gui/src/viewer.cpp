/*
 * Keeps a set of Qt widgets in step with the frames it is given and turns a person's input into
 * operator actions. Input leaves through Impl::act(), which passes a closure to the sink; the
 * result returns as a queued call to completed(), which records a refusal and redraws the last
 * frame. Drawing goes from show() to draw(), which creates or updates a mirror for each window,
 * keyed by its handle, and then deletes the mirrors whose handles are gone. Widgets are never the
 * authority: whatever Qt changed by itself is set back to what the last frame says.
 */
#include "gui/viewer.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetricsF>
#include <QFileDialog>
#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QWindow>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <utility>

#include "gui/icon.h"
#include "sim/desktop.h"
#include "sim/files.h"

namespace gui {

namespace {

using sim::win32::Key;
using sim::win32::Operator;
using sim::win32::OperatorResult;
using sim::win32::WindowView;

// Window styles, as documented; the viewer does not include <windows.h>.
constexpr std::uint32_t kWsCaption = 0x00C00000;
constexpr std::uint32_t kWsSysMenu = 0x00080000;
constexpr std::uint32_t kWsMinimizeBox = 0x00020000;
// The low four bits hold a number, not flags, so they are masked and compared as a whole: 7 also
// contains the bit of 1, and a group box tested by bit would pass for a default button.
constexpr std::uint32_t kBsTypeMask = 0x0000000F;
constexpr std::uint32_t kBsDefPushButton = 0x00000001;
constexpr std::uint32_t kBsGroupBox = 0x00000007;
constexpr std::uint32_t kEsCenter = 0x0001;
constexpr std::uint32_t kEsRight = 0x0002;
constexpr std::uint32_t kEsPassword = 0x0020;
constexpr std::uint32_t kEsReadOnly = 0x0800;
constexpr std::uint32_t kSsTypeMask = 0x001F;
constexpr std::uint32_t kSsCenter = 0x0001;
constexpr std::uint32_t kSsRight = 0x0002;
constexpr std::uint32_t kSsLeftNoWordWrap = 0x000C;
constexpr std::uint32_t kTvsHasButtons = 0x0001;
constexpr std::uint32_t kTvsLinesAtRoot = 0x0004;
// These too are numbers to compare whole: 0x30 contains the bits of both 0x10 and 0x20.
constexpr std::uint32_t kMbIconHand = 0x10;
constexpr std::uint32_t kMbIconQuestion = 0x20;
constexpr std::uint32_t kMbIconExclamation = 0x30;
constexpr std::uint32_t kMbIconAsterisk = 0x40;

enum class Kind { PushButton, GroupBox, Edit, Static, Tree, Progress, Other };

// Windows compares class names without regard to case, so "BUTTON" and "Button" must match. The
// sizes are compared first because std::equal reads as many characters of the second text as the
// first one has.
bool same_class(const std::string& a, const char* b) {
  const std::string c(b);
  return a.size() == c.size() && std::equal(a.begin(), a.end(), c.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A group box is a Button by class and differs only in its style; every other button type is shown
// as a push button. Classes not listed become Other, which still gets a widget.
Kind kind_of(const WindowView& v) {
  if (same_class(v.class_name, "Button"))
    return (v.style & kBsTypeMask) == kBsGroupBox ? Kind::GroupBox : Kind::PushButton;
  if (same_class(v.class_name, "Edit")) return Kind::Edit;
  if (same_class(v.class_name, "Static")) return Kind::Static;
  if (same_class(v.class_name, "SysTreeView32")) return Kind::Tree;
  if (same_class(v.class_name, "msctls_progress32")) return Kind::Progress;
  return Kind::Other;
}

// Latin-1 maps each byte to exactly one character, so the conversion cannot fail, and toLatin1()
// in the edit field's handler turns the text back into the same bytes.
QString qt_text(const std::string& ansi) {
  return QString::fromLatin1(ansi.data(), ansi.size());
}

// Names a control for the refusal lines: text "OK", class "Button" and id 1 give "OK" (Button 1)
// with the text in quotes. Without text, the class and id stand alone.
std::string describe(const WindowView& v) {
  std::string what = v.class_name;
  if (v.id) what += " " + std::to_string(v.id);
  return v.text.empty() ? what : "\"" + v.text + "\" (" + what + ")";
}

// The dialog's font as this desktop has it: a face the project installs, at the template's size
// at 96 DPI, made smaller until the average width of the alphabet is no more than the dialog's
// horizontal base unit, which is how dialog units are defined. So texts fit the rectangles the
// template gave them, as they do in the template's own font.
QFont dialog_font(const WindowView& dialog) {
  QFont font(QStringLiteral("DejaVu Sans"));
  const int points = dialog.point_size > 0 ? dialog.point_size : 8;
  // Points become pixels at 96 per 72 points, and the added 36 rounds to the nearest: 8 points
  // give (768 + 36) / 72 = 11.
  int pixels = (points * 96 + 36) / 72;
  const QString alphabet = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
  for (; pixels > 6; --pixels) {
    font.setPixelSize(pixels);
    const double average = QFontMetricsF(font).horizontalAdvance(alphabet) / alphabet.size();
    // Without a base unit there is nothing to fit to, so the first size stands.
    if (dialog.base_units.x <= 0 || average <= dialog.base_units.x) break;
  }
  // When no size fitted, the loop ends at 6 without having set it, so the size is set once more
  // here.
  font.setPixelSize(pixels);
  return font;
}

}  // namespace

class TopWindow;

// A QObject so that it can be the application's event filter, the context of the signal
// connections and the receiver of queued completions. The windows and boxes hold a reference to
// it, so it has to outlive them.
struct Viewer::Impl : QObject {
  explicit Impl(Sink s) : sink(std::move(s)) {}

  Sink sink;
  // The frame drawn last. The sync functions look up icons and dialog folders in it, and
  // completed() draws it again.
  Frame last;
  std::vector<std::string> refusals;
  std::function<void(const std::string&)> report;

  struct Control {
    Kind kind = Kind::Other;
    QWidget* widget = nullptr;
    // The items and their parents as last built; sync_tree() rebuilds the widget's items only when
    // this list differs.
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> tree_shape;  // (item, parent)
    std::map<std::uintptr_t, QTreeWidgetItem*> items;
    int typing = 0;  // typed texts on their way to the stand-in
  };
  struct Mirror {
    // Owned by this entry and deleted explicitly by draw() or ~Viewer(). The widgets in `controls`
    // are its Qt children and go with it.
    TopWindow* window = nullptr;
    // As of the last frame drawn; eventFilter() decides by it whether input gets through.
    bool reachable = true;
    std::map<std::uintptr_t, Control> controls;
  };
  std::map<std::uintptr_t, Mirror> windows;
  std::map<std::uintptr_t, QMessageBox*> boxes;
  std::map<std::uintptr_t, QFileDialog*> file_dialogs;

  // Hands an action to the sink; `typed_into` names the edit field whose typing it carries.
  void act(std::string what, Action action, std::uintptr_t typed_into = 0);
  void completed(const std::string& what, std::uintptr_t typed_into, const OperatorResult& r);
  void draw(const Frame& frame);
  Mirror* mirror_of(const QWidget* w);
  bool eventFilter(QObject* object, QEvent* event) override;

  void sync_window(const WindowView& v);
  void sync_control(Mirror& m, const WindowView& top, const WindowView& c);
  void sync_tree(Control& control, const WindowView& c);
  void sync_box(const WindowView& v);
  void sync_file_dialog(const WindowView& v);
};

// A dialog's Qt window. Closing it is never Qt's decision: the close box becomes the operator's
// click on the stand-in's close box, and the window goes when the stand-in's does.
class TopWindow : public QWidget {
 public:
  TopWindow(Viewer::Impl& impl, std::uintptr_t handle) : impl_(impl), handle_(handle) {}
  std::uintptr_t handle() const { return handle_; }

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    // The handle is copied because the action runs later on the engine's thread, where neither
    // this widget nor its members may be touched.
    const std::uintptr_t h = handle_;
    impl_.act("close box of \"" + windowTitle().toStdString() + "\"",
              [h](sim::win32::Desktop& d) { return Operator(d).close_box(h); });
  }

 private:
  Viewer::Impl& impl_;
  std::uintptr_t handle_;
};

namespace {

// A message box stays open until the stand-in's goes: its buttons, keys and close box only
// tell the stand-in what the person chose.
class MirrorBox : public QMessageBox {
 public:
  MirrorBox(Viewer::Impl& impl, std::uintptr_t handle) : impl_(impl), handle_(handle) {}
  // Qt calls done() when a button is clicked or the box is dismissed, and the base version would
  // hide it. The choice itself travels through the clicked connections made in sync_box() and the
  // handlers below.
  void done(int) override {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    const std::uintptr_t h = handle_;
    impl_.act("close box of a message box",
              [h](sim::win32::Desktop& d) { return Operator(d).close_box(h); });
  }
  void keyPressEvent(QKeyEvent* event) override {
    const std::uintptr_t h = handle_;
    if (event->key() == Qt::Key_Escape) {
      impl_.act("Esc in a message box",
                [h](sim::win32::Desktop& d) { return Operator(d).press(h, Key::Escape); });
    } else if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      impl_.act("Enter in a message box",
                [h](sim::win32::Desktop& d) { return Operator(d).press(h, Key::Enter); });
    } else {
      QMessageBox::keyPressEvent(event);
    }
  }

 private:
  Viewer::Impl& impl_;
  std::uintptr_t handle_;
};

// A file dialog stays open until the stand-in's goes: the person's choice only tells the
// stand-in, which may refuse it (a file that must exist does not) and keep its dialog open.
class MirrorFileDialog : public QFileDialog {
 public:
  MirrorFileDialog(Viewer::Impl& impl, std::uintptr_t handle) : impl_(impl), handle_(handle) {
    // With Qt's own widget dialog, staying open is up to done() below; a native dialog would
    // belong to the desktop.
    setOption(QFileDialog::DontUseNativeDialog);
  }
  // The base version is deliberately not called, as it would hide the dialog. Every way out
  // becomes either a cancel or a choice, and sync_file_dialog() or draw() changes the dialog once
  // a frame says so.
  void done(int result) override {
    const std::uintptr_t h = handle_;
    // An accept without any selected file counts as a cancel, so front() below always has an
    // element.
    if (result != QDialog::Accepted || selectedFiles().isEmpty()) {
      impl_.act("cancel a file dialog",
                [h](sim::win32::Desktop& d) { return Operator(d).cancel_file(h); });
      return;
    }
    const std::filesystem::path host = selectedFiles().front().toStdString();
    // Qt has asked about replacing a file already, so the person agreed.
    impl_.act("choose " + host.string(), [h, host](sim::win32::Desktop& d) {
      const std::optional<std::string> windows = d.files().to_windows(host);
      if (!windows)
        return OperatorResult{sim::win32::OperatorStatus::Refused,
                              "no drive of the machine holds " + host.string()};
      return Operator(d).choose_file(h, *windows, /*confirm_overwrite=*/true);
    });
  }

 private:
  Viewer::Impl& impl_;
  std::uintptr_t handle_;
};

// "*.bin;*.pof" as Qt writes a filter's patterns.
QString qt_patterns(const std::string& patterns) {
  QString out = qt_text(patterns);
  out.replace(';', ' ');
  return out;
}

struct ButtonLook {
  int id;
  const char* text;
  QMessageBox::ButtonRole role;
};

// The buttons a message box can show, with the captions Windows gives them.
constexpr ButtonLook kButtons[] = {
    {1, "OK", QMessageBox::AcceptRole},
    {2, "Cancel", QMessageBox::RejectRole},
    {3, "&Abort", QMessageBox::ActionRole},
    {4, "&Retry", QMessageBox::ActionRole},
    {5, "&Ignore", QMessageBox::ActionRole},
    {6, "&Yes", QMessageBox::YesRole},
    {7, "&No", QMessageBox::NoRole},
    {10, "&Try Again", QMessageBox::ActionRole},
    {11, "&Continue", QMessageBox::ActionRole},
};

}  // namespace

void Viewer::Impl::act(std::string what, Action action, std::uintptr_t typed_into) {
  QPointer<QObject> self(this);
  // The completion may arrive on the engine's thread, while the maps and widgets belong to the
  // viewer's, so the result crosses as a queued call. Queuing also matters when a sink completes
  // at once: completed() redraws and may delete widgets, which must not happen inside the signal
  // handler that called act().
  sink(std::move(action), [self, what = std::move(what), typed_into](const OperatorResult& r) {
    if (!self) return;
    QMetaObject::invokeMethod(
        self.data(),
        [self, what, typed_into, r] {
          if (self) static_cast<Impl*>(self.data())->completed(what, typed_into, r);
        },
        Qt::QueuedConnection);
  });
}

void Viewer::Impl::completed(const std::string& what, std::uintptr_t typed_into,
                             const OperatorResult& r) {
  // The text is no longer on its way, so the field's count drops by one. Only the control's handle
  // is known, hence the search through the windows; a field that disappeared meanwhile is simply
  // not found. After two quick edits the count is 2, and frames leave the field's text alone until
  // both have completed.
  if (typed_into)
    for (auto& [handle, m] : windows) {
      auto c = m.controls.find(typed_into);
      if (c != m.controls.end() && c->second.typing > 0) --c->second.typing;
    }
  if (!r) {
    std::string line = what + ": " + sim::win32::to_string(r.status);
    if (!r.detail.empty()) line += " (" + r.detail + ")";
    refusals.push_back(line);
    if (report) report(line);
  }
  // Qt may already show what the person did (a selected item, an expanded branch); whether
  // the stand-in took it or not, the last frame says what is true.
  const Frame again = last;
  // draw() assigns its argument to `last`, so it is given a copy and not a reference to the member
  // it overwrites.
  draw(again);
}

// Finds the mirror that a widget at any depth belongs to. Message boxes and file dialogs are not
// TopWindows and give null, which leaves their events to Qt and their own classes.
Viewer::Impl::Mirror* Viewer::Impl::mirror_of(const QWidget* w) {
  const auto* top = dynamic_cast<const TopWindow*>(w ? w->window() : nullptr);
  if (!top) return nullptr;
  auto it = windows.find(top->handle());
  return it == windows.end() ? nullptr : &it->second;
}

// Installed on the application, so it sees events before the widgets do. Returning true swallows
// the event; false lets it go on to the widget.
bool Viewer::Impl::eventFilter(QObject* object, QEvent* event) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (!widget || !widget->isWidgetType()) return false;
  Mirror* m = mirror_of(widget);
  if (!m) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyRelease:
      // A window that a modal one holds, or that is disabled, takes no input at all.
      return !m->reachable;
    case QEvent::KeyPress: {
      if (!m->reachable) return true;
      const auto* key = static_cast<QKeyEvent*>(event);
      const std::uintptr_t h = m->window->handle();
      // Alt separates the cases: F4 counts only with it and Enter only without it.
      const bool alt = key->modifiers() & Qt::AltModifier;
      std::optional<Key> which;
      if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !alt)
        which = Key::Enter;
      else if (key->key() == Qt::Key_Escape)
        which = Key::Escape;
      else if (key->key() == Qt::Key_F4 && alt)
        which = Key::AltF4;
      // Other keys go on to the focused widget, which is how typing reaches an edit field.
      if (!which) return false;
      // Indexed by the numeric value of Key, so the names must stand in the order of its
      // enumerators.
      static const char* const names[] = {"Enter", "Esc", "Alt+F4"};
      const Key k = *which;
      act(std::string(names[static_cast<int>(k)]) + " in \"" +
              m->window->windowTitle().toStdString() + "\"",
          [h, k](sim::win32::Desktop& d) { return Operator(d).press(h, k); });
      // Swallowed so that Qt does not also act on the key, for instance by clicking the focused
      // button, which would send a second action.
      return true;
    }
    default:
      return false;
  }
}

void Viewer::Impl::sync_window(const WindowView& v) {
  // Indexing creates the entry for a new handle, and its null window marks the first sight of it.
  // Flags and font are set only then; the rest is compared with each frame.
  Mirror& m = windows[v.handle];
  if (!m.window) {
    m.window = new TopWindow(*this, v.handle);
    // CustomizeWindowHint drops Qt's default decorations, so the window gets just those its style
    // asks for below.
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint;
    // The caption style is made of two bits and needs both; either one alone is only a kind of
    // border. A close button requires the caption and the system menu together.
    if ((v.style & kWsCaption) == kWsCaption) flags |= Qt::WindowTitleHint;
    if ((v.style & kWsCaption) == kWsCaption && (v.style & kWsSysMenu))
      flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (v.style & kWsMinimizeBox) flags |= Qt::WindowMinimizeButtonHint;
    m.window->setWindowFlags(flags);
    // The controls are Qt children of the window and inherit this font, so it is set in one place.
    m.window->setFont(dialog_font(v));
    m.window->setAttribute(Qt::WA_DeleteOnClose, false);
  }
  TopWindow* w = m.window;
  m.reachable = v.reachable;
  if (w->windowTitle() != qt_text(v.text)) w->setWindowTitle(qt_text(v.text));
  const QRect client(v.client.left, v.client.top, v.client.width(), v.client.height());
  if (w->geometry() != client) {
    w->setFixedSize(client.size());
    w->setGeometry(client);
  }
  // Both sizes go into one QIcon, from which Qt picks. Missing or malformed images are skipped,
  // and if none is left the window keeps the icon it had.
  QIcon icon;
  for (std::uintptr_t handle : {v.big_icon, v.small_icon}) {
    auto it = last.icons.find(handle);
    if (it != last.icons.end()) {
      const QImage image = icon_image(it->second);
      if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
    }
  }
  if (!icon.isNull()) w->setWindowIcon(icon);

  std::map<std::uintptr_t, bool> present;
  for (const WindowView& c : v.children) {
    present[c.handle] = true;
    sync_control(m, v, c);
  }
  for (auto it = m.controls.begin(); it != m.controls.end();) {
    if (!present.count(it->first)) {
      // Deleting a child also takes it off its parent's list, so the window will not delete it a
      // second time.
      delete it->second.widget;
      it = m.controls.erase(it);
    } else {
      ++it;
    }
  }
  // Shown only after the controls are in place, so that the window does not first appear empty.
  if (w->isVisible() != v.visible) w->setVisible(v.visible);
  // The native window handles are there only once Qt has created the windows, so this comes after
  // setVisible(). If the owner is not ready yet, a later draw makes the link.
  if (v.visible && v.owner) {
    auto owner = windows.find(v.owner);
    if (owner != windows.end() && owner->second.window && w->windowHandle() &&
        owner->second.window->windowHandle())
      w->windowHandle()->setTransientParent(owner->second.window->windowHandle());
  }
}

// Makes the widget on first sight, then brings it up to date in the same call. Kind and style bits
// are read only at creation; position, enabled state, content and visibility are compared on every
// draw and set only where they differ.
void Viewer::Impl::sync_control(Mirror& m, const WindowView& top, const WindowView& c) {
  Control& control = m.controls[c.handle];
  const std::uintptr_t h = c.handle;
  const std::string name = describe(c);
  if (!control.widget) {
    control.kind = kind_of(c);
    switch (control.kind) {
      case Kind::PushButton: {
        auto* b = new QPushButton(m.window);
        b->setAutoDefault(false);
        b->setDefault((c.style & kBsTypeMask) == kBsDefPushButton);
        QObject::connect(b, &QPushButton::clicked, this, [this, h, name] {
          act("click " + name, [h](sim::win32::Desktop& d) { return Operator(d).click(h); });
        });
        control.widget = b;
        break;
      }
      case Kind::GroupBox:
        control.widget = new QGroupBox(m.window);
        break;
      case Kind::Edit: {
        auto* e = new QLineEdit(m.window);
        e->setReadOnly(c.style & kEsReadOnly);
        if (c.style & kEsPassword) e->setEchoMode(QLineEdit::Password);
        e->setAlignment((c.style & kEsCenter)  ? Qt::AlignCenter
                        : (c.style & kEsRight) ? (Qt::AlignRight | Qt::AlignVCenter)
                                               : (Qt::AlignLeft | Qt::AlignVCenter));
        // A std::map does not move its elements, so this pointer stays good while other controls
        // come and go. The entry is erased only together with the widget whose signal uses it.
        Control* self = &control;
        // textEdited comes from a person's edits and not from setText(), so text drawn from a
        // frame is not sent back as typing. Each edit sends the field's whole content, not just
        // the new character.
        QObject::connect(e, &QLineEdit::textEdited, this, [this, h, self](const QString& text) {
          // Counted before the action leaves, so a frame drawn before its completion cannot put
          // the old text back.
          ++self->typing;
          const std::string typed = text.toLatin1().toStdString();
          act(
              "type \"" + typed + "\"",
              [h, typed](sim::win32::Desktop& d) { return Operator(d).type(h, typed, true); }, h);
        });
        control.widget = e;
        break;
      }
      case Kind::Static: {
        auto* l = new QLabel(m.window);
        const std::uint32_t type = c.style & kSsTypeMask;
        l->setAlignment(Qt::AlignTop | (type == kSsCenter  ? Qt::AlignHCenter
                                        : type == kSsRight ? Qt::AlignRight
                                                           : Qt::AlignLeft));
        l->setWordWrap(type != kSsLeftNoWordWrap);
        control.widget = l;
        break;
      }
      case Kind::Tree: {
        auto* t = new QTreeWidget(m.window);
        t->setHeaderHidden(true);
        t->setColumnCount(1);
        // The top level gets expanders only when the style has both bits; buttons without lines at
        // the root leave it bare.
        t->setRootIsDecorated((c.style & kTvsLinesAtRoot) && (c.style & kTvsHasButtons));
        t->setSelectionMode(QAbstractItemView::SingleSelection);
        // Reads the handle that sync_tree() stored in the item. The actions carry this number,
        // because the QTreeWidgetItem may be deleted by a rebuild before they run.
        auto item_handle = [](QTreeWidgetItem* item) {
          return static_cast<std::uintptr_t>(item->data(0, Qt::UserRole).toULongLong());
        };
        QObject::connect(t, &QTreeWidget::itemClicked, this,
                         [this, h, item_handle](QTreeWidgetItem* item, int) {
                           const std::uintptr_t i = item_handle(item);
                           act("select \"" + item->text(0).toStdString() + "\"",
                               [h, i](sim::win32::Desktop& d) { return Operator(d).select(h, i); });
                         });
        auto toggle = [this, h, item_handle](QTreeWidgetItem* item) {
          const std::uintptr_t i = item_handle(item);
          act("expand or collapse \"" + item->text(0).toStdString() + "\"",
              [h, i](sim::win32::Desktop& d) { return Operator(d).toggle(h, i); });
        };
        QObject::connect(t, &QTreeWidget::itemExpanded, this, toggle);
        QObject::connect(t, &QTreeWidget::itemCollapsed, this, toggle);
        control.widget = t;
        break;
      }
      case Kind::Progress: {
        auto* p = new QProgressBar(m.window);
        p->setTextVisible(false);
        control.widget = p;
        break;
      }
      // A class without a matching widget still appears, as a framed label with its text, so its
      // place in the window can be seen.
      case Kind::Other: {
        auto* l = new QLabel(m.window);
        l->setFrameShape(QFrame::Box);
        control.widget = l;
        break;
      }
    }
  }

  QWidget* w = control.widget;
  // Both rectangles are in screen coordinates, while Qt places a child relative to its parent's
  // client area: a control at 130 in a client area that starts at 100 goes to x = 30.
  const QRect rect(c.pixels.left - top.client.left, c.pixels.top - top.client.top, c.pixels.width(),
                   c.pixels.height());
  if (w->geometry() != rect) w->setGeometry(rect);
  if (w->isEnabled() != c.enabled) w->setEnabled(c.enabled);
  const QString text = qt_text(c.text);
  switch (control.kind) {
    case Kind::PushButton: {
      auto* b = static_cast<QPushButton*>(w);
      if (b->text() != text) b->setText(text);
      break;
    }
    case Kind::GroupBox: {
      auto* g = static_cast<QGroupBox*>(w);
      if (g->title() != text) g->setTitle(text);
      break;
    }
    // Equal text is left alone also because setText() moves the cursor to the end, which would
    // disturb the person on every frame.
    case Kind::Edit: {
      auto* e = static_cast<QLineEdit*>(w);
      // While the person's typing is on its way, an older frame must not undo it.
      if (control.typing == 0 && e->text() != text) {
        const QSignalBlocker quiet(e);
        e->setText(text);
      }
      break;
    }
    case Kind::Static:
    case Kind::Other: {
      auto* l = static_cast<QLabel*>(w);
      if (l->text() != text) l->setText(text);
      break;
    }
    case Kind::Tree:
      sync_tree(control, c);
      break;
    case Kind::Progress: {
      auto* p = static_cast<QProgressBar*>(w);
      // Qt shows an empty range as a busy indicator; Windows shows an empty bar.
      const int high = c.high > c.low ? c.high : c.low + 1;
      // A range of 0 to 0 becomes 0 to 1, so position 0 draws as empty.
      if (p->minimum() != c.low || p->maximum() != high) p->setRange(c.low, high);
      // Set after the range, because Qt ignores a value outside the range in force.
      if (p->value() != c.position) p->setValue(c.position);
      break;
    }
  }
  // isVisible() would be false for every control of a hidden window; isVisibleTo() asks whether
  // the control would show if the window did, which is what c.visible is compared with.
  if (w->isVisibleTo(m.window) != c.visible) w->setVisible(c.visible);
}

void Viewer::Impl::sync_tree(Control& control, const WindowView& c) {
  auto* t = static_cast<QTreeWidget*>(control.widget);
  const QSignalBlocker quiet(t);
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> shape;
  for (const auto& i : c.items) shape.emplace_back(i.handle, i.parent);
  // A rebuild throws away Qt's items along with the view's state, so it happens only when handles,
  // parents or their order change. A new text, expansion or selection updates the existing items.
  if (shape != control.tree_shape) {
    t->clear();
    // clear() has deleted the items, so the pointers kept here must go too.
    control.items.clear();
    for (const auto& i : c.items) {
      // A parent has to come before its children in the list to be found. An item whose parent is
      // not found yet, as with a root, is placed at the top level.
      auto parent = control.items.find(i.parent);
      QTreeWidgetItem* item = parent == control.items.end() ? new QTreeWidgetItem(t)
                                                            : new QTreeWidgetItem(parent->second);
      item->setData(0, Qt::UserRole, QVariant::fromValue<qulonglong>(i.handle));
      control.items[i.handle] = item;
    }
    control.tree_shape = shape;
  }
  QTreeWidgetItem* selected = nullptr;
  for (const auto& i : c.items) {
    QTreeWidgetItem* item = control.items[i.handle];
    const QString text = qt_text(i.text);
    if (item->text(0) != text) item->setText(0, text);
    // The flag decides, not the number of items present, so a branch can show its expander even
    // when the frame carries no children for it.
    item->setChildIndicatorPolicy(i.has_children ? QTreeWidgetItem::ShowIndicator
                                                 : QTreeWidgetItem::DontShowIndicator);
    if (item->isExpanded() != i.expanded) item->setExpanded(i.expanded);
    if (i.selected) selected = item;
  }
  const QList<QTreeWidgetItem*> now = t->selectedItems();
  // Touched only if the selection differs: none where one is expected, one where none is, or
  // another item. If several items were marked, the last would be taken.
  if (now.size() != (selected ? 1 : 0) || (selected && now.front() != selected)) {
    t->clearSelection();
    if (selected) {
      selected->setSelected(true);
      t->setCurrentItem(selected);
    }
  }
}

// Text, icon, buttons and position are set once, when the box is made; later frames change only
// its visibility, so a person may move it. The caller has checked that v.message_box holds a
// value.
void Viewer::Impl::sync_box(const WindowView& v) {
  const sim::win32::MessageBoxView& info = *v.message_box;
  auto it = boxes.find(v.handle);
  if (it == boxes.end()) {
    auto* box = new MirrorBox(*this, v.handle);
    box->setWindowTitle(qt_text(v.text));
    box->setText(qt_text(info.message));
    const std::uint32_t icon = info.icon;
    box->setIcon(icon == kMbIconHand          ? QMessageBox::Critical
                 : icon == kMbIconQuestion    ? QMessageBox::Question
                 : icon == kMbIconExclamation ? QMessageBox::Warning
                 : icon == kMbIconAsterisk    ? QMessageBox::Information
                                              : QMessageBox::NoIcon);
    const std::uintptr_t h = v.handle;
    for (int id : info.buttons) {
      const ButtonLook* look = nullptr;
      for (const ButtonLook& b : kButtons)
        if (b.id == id) look = &b;
      // An id not in the table still gets a button, with its number as the caption, and answering
      // with it works the same way.
      QPushButton* button =
          box->addButton(look ? QString::fromLatin1(look->text) : QString::number(id),
                         look ? look->role : QMessageBox::ActionRole);
      QObject::connect(button, &QPushButton::clicked, this, [this, h, id] {
        act("answer " + std::to_string(id),
            [h, id](sim::win32::Desktop& d) { return Operator(d).answer(h, id); });
      });
      if (id == info.default_button) box->setDefaultButton(button);
    }
    box->setWindowModality(Qt::NonModal);
    box->move(v.pixels.left, v.pixels.top);
    it = boxes.emplace(v.handle, box).first;
  }
  if (it->second->isVisible() != v.visible) it->second->setVisible(v.visible);
}

// Like sync_box(), fills the dialog in only when it is made. Later frames therefore do not undo
// the folder, filter or name the person has chosen meanwhile.
void Viewer::Impl::sync_file_dialog(const WindowView& v) {
  const sim::win32::FileDialogView& info = *v.file_dialog;
  auto it = file_dialogs.find(v.handle);
  if (it == file_dialogs.end()) {
    auto* dialog = new MirrorFileDialog(*this, v.handle);
    dialog->setWindowTitle(qt_text(info.title));
    dialog->setAcceptMode(info.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog->setFileMode(info.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    QStringList filters;
    for (const auto& [label, patterns] : info.filters)
      filters << qt_text(label) + " (" + qt_patterns(patterns) + ")";
    if (!filters.isEmpty()) {
      dialog->setNameFilters(filters);
      const int index = info.filter_index > 0 ? info.filter_index - 1 : 0;
      if (index < filters.size()) dialog->selectNameFilter(filters[index]);
    }
    // Without a host folder for this dialog, Qt's default directory stays.
    auto folder = last.dialog_folders.find(v.handle);
    if (folder != last.dialog_folders.end())
      dialog->setDirectory(QString::fromStdString(folder->second.string()));
    // Follows setDirectory(), so that the name is meant within that folder.
    if (!info.file_name.empty()) dialog->selectFile(qt_text(info.file_name));
    dialog->setWindowModality(Qt::NonModal);
    it = file_dialogs.emplace(v.handle, dialog).first;
  }
  if (it->second->isVisible() != v.visible) it->second->setVisible(v.visible);
}

// The QApplication must exist by now, since the event filter is installed on it.
Viewer::Viewer(Sink sink) : impl_(std::make_unique<Impl>(std::move(sink))) {
  qApp->installEventFilter(impl_.get());
}

// The filter goes first, so that events sent while the windows are being deleted no longer search
// the maps. The widgets are deleted here, before impl_ is destroyed, because they refer to it.
Viewer::~Viewer() {
  qApp->removeEventFilter(impl_.get());
  for (auto& [h, box] : impl_->boxes) delete box;
  for (auto& [h, dialog] : impl_->file_dialogs) delete dialog;
  for (auto& [h, m] : impl_->windows) delete m.window;
}

void Viewer::show(const Frame& frame) {
  impl_->draw(frame);
}

// Runs in two passes: the frame's windows are made or updated, then mirrors whose handle did not
// occur are deleted. An empty frame thus removes everything.
void Viewer::Impl::draw(const Frame& frame) {
  Impl& I = *this;
  // Stored before any sync call, because those read the icons and dialog folders from `last` and
  // not from the frame passed in.
  I.last = frame;
  std::map<std::uintptr_t, bool> present;
  for (const WindowView& v : frame.snapshot.windows) {
    present[v.handle] = true;
    if (v.message_box)
      I.sync_box(v);
    else if (v.file_dialog)
      I.sync_file_dialog(v);
    else
      I.sync_window(v);
  }
  for (auto it = I.file_dialogs.begin(); it != I.file_dialogs.end();) {
    if (!present.count(it->first)) {
      delete it->second;
      it = I.file_dialogs.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = I.boxes.begin(); it != I.boxes.end();) {
    if (!present.count(it->first)) {
      delete it->second;
      it = I.boxes.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = I.windows.begin(); it != I.windows.end();) {
    if (!present.count(it->first)) {
      // Takes the window's control widgets with it; erasing the entry then drops their records,
      // including the typing counts.
      delete it->second.window;
      it = I.windows.erase(it);
    } else {
      ++it;
    }
  }
}

// An empty frame until the first show(). The reference stays valid for the viewer's lifetime, but
// its content changes with each draw.
const Frame& Viewer::frame() const {
  return impl_->last;
}

QWidget* Viewer::window(std::uintptr_t handle) const {
  auto it = impl_->windows.find(handle);
  return it == impl_->windows.end() ? nullptr : it->second.window;
}

// The handle does not say which window holds the control, so all windows are searched.
QWidget* Viewer::control(std::uintptr_t handle) const {
  for (auto& [h, m] : impl_->windows) {
    auto it = m.controls.find(handle);
    if (it != m.controls.end()) return it->second.widget;
  }
  return nullptr;
}

QFileDialog* Viewer::file_dialog(std::uintptr_t handle) const {
  auto it = impl_->file_dialogs.find(handle);
  return it == impl_->file_dialogs.end() ? nullptr : it->second;
}

QMessageBox* Viewer::message_box(std::uintptr_t handle) const {
  auto it = impl_->boxes.find(handle);
  return it == impl_->boxes.end() ? nullptr : it->second;
}

// The list itself, not a copy: it grows as completions arrive on the viewer's thread and is not
// cleared here.
const std::vector<std::string>& Viewer::refusals() const {
  return impl_->refusals;
}

// Replaces any earlier callback, and an empty function turns reporting off. Refusals already
// recorded are not reported again.
void Viewer::on_refusal(std::function<void(const std::string&)> report) {
  impl_->report = std::move(report);
}

}  // namespace gui
