// The window system as an application and a person meet it: dialogs built from test_app.rc,
// modal loops and their owners, keys and close commands, timers in virtual time, the tree view,
// the progress bar, edit fields and message boxes, driven through the operator.
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "sim/desktop.h"
#include "sim/files.h"
#include "sim/operator.h"
#include "sim/resources.h"
#include "sim/window_manager.h"
#include "test_app.h"

using sim::win32::Key;
using sim::win32::OperatorStatus;
using sim::win32::Snapshot;
using sim::win32::WindowView;

namespace {

// Nanoseconds in one millisecond, since virtual time is counted in nanoseconds: 5 * kMs is
// 5,000,000.
constexpr sim::Nanos kMs = 1'000'000;

// The test executable is the application image: its instance finds the embedded resources.
HINSTANCE self() {
  return static_cast<HINSTANCE>(sim::win32::executable_instance());
}

// What the test application's dialog procedure saw, and what it should do.
struct App {
  // Entries read "name: what", in the order the dialog procedure received the messages. The tests
  // compare whole sequences, so a new entry in record_proc changes the expectations of many of
  // them. Some handlers push plain markers such as "ready" in between.
  std::vector<std::string> log;
  std::map<HWND, std::string> names;  // each dialog's name, given as its init parameter
  // Called for every message after it is logged; a nonzero answer means "handled".
  std::function<INT_PTR(const std::string& name, HWND, UINT, WPARAM, LPARAM)> handler;
  // Handles by dialog name, entered at WM_INITDIALOG and kept after the dialog is gone. Two
  // dialogs with the same name share one entry, and the later one wins.
  std::map<std::string, HWND> windows;
  // Filled by run_dialog once the modal call has returned, so a missing name can mean that the
  // dialog is still open. A failed creation is stored too, as -1.
  std::map<std::string, INT_PTR> results;
  bool log_noise = false;  // focus and change notifications too
};

// A dialog procedure is a plain callback without a context argument, so record_proc reaches the
// test's state through this pointer. It has to be set before a dialog is created and must stay
// valid for as long as messages can arrive.
App* g_app = nullptr;

// Lower-case digits without padding, and zero still has its prefix: a button click logs "0x0" and
// SC_CLOSE logs "0xf060". The longest result, 18 characters and the terminator, fits the buffer.
std::string hex(unsigned long long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", v);
  return buf;
}

// Gives the notifications the tests expect a readable name in the log. Any other code comes out as
// hex, so an unforeseen notification still shows up in a failed comparison instead of vanishing.
std::string notify_name(UINT code) {
  switch (code) {
    case TVN_SELCHANGINGA:
      return "TVN_SELCHANGING";
    case TVN_SELCHANGEDA:
      return "TVN_SELCHANGED";
    case TVN_ITEMEXPANDINGA:
      return "TVN_ITEMEXPANDING";
    case TVN_ITEMEXPANDEDA:
      return "TVN_ITEMEXPANDED";
    case NM_CLICK:
      return "NM_CLICK";
    case NM_SETFOCUS:
      return "NM_SETFOCUS";
    case NM_KILLFOCUS:
      return "NM_KILLFOCUS";
    default:
      return hex(code);
  }
}

// The dialog procedure behind run_dialog. It learns the dialog's name from the init parameter,
// logs the message, then asks the test's handler for the answer. Logging comes first so that a
// handler which opens a nested dialog leaves its own command in the log ahead of the nested
// dialog's entries.
INT_PTR CALLBACK record_proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  App& app = *g_app;
  if (msg == WM_INITDIALOG) {
    // The parameter must be a real string: DialogBoxParamA passes it through as WM_INITDIALOG's
    // lParam, and a null one could not be turned into a name here.
    app.names[h] = reinterpret_cast<const char*>(lp);
    app.windows[app.names[h]] = h;
  }
  // A message that arrives before WM_INITDIALOG has no name yet and is logged under "?". Testing
  // with count() first keeps operator[] from adding an empty name for that window.
  const std::string name = app.names.count(h) ? app.names[h] : "?";
  auto log = [&](const std::string& what) { app.log.push_back(name + ": " + what); };
  switch (msg) {
    case WM_INITDIALOG:
      log("init");
      break;
    case WM_COMMAND: {
      // The high word holds the control's notification code and the low word its id. Clicks and
      // the commands made from Enter and Esc carry 0 here.
      const WORD code = HIWORD(wp);
      // These four codes come with ordinary focus moves and text changes and would clutter most
      // logs. EN_MAXTEXT is not among them, so a text cut at its limit is logged even with
      // log_noise off.
      const bool edit_noise =
          code == EN_CHANGE || code == EN_UPDATE || code == EN_SETFOCUS || code == EN_KILLFOCUS;
      if (!edit_noise || app.log_noise)
        log("command " + std::to_string(LOWORD(wp)) + " " + hex(code));
      break;
    }
    case WM_NOTIFY: {
      const auto* hdr = reinterpret_cast<const NMHDR*>(lp);
      // The break leaves just the switch: the notification goes unlogged, but the handler below
      // still receives it.
      if ((hdr->code == NM_SETFOCUS || hdr->code == NM_KILLFOCUS) && !app.log_noise) break;
      std::string text = "notify " + std::to_string(hdr->idFrom) + " " + notify_name(hdr->code);
      // Only the tree's own notifications carry the larger NMTREEVIEWA. NM_CLICK and the focus
      // notifications bring a bare NMHDR, and reading action or itemNew from one of those would
      // run past its end.
      if (hdr->code == TVN_SELCHANGINGA || hdr->code == TVN_SELCHANGEDA ||
          hdr->code == TVN_ITEMEXPANDINGA || hdr->code == TVN_ITEMEXPANDEDA) {
        const auto* nm = reinterpret_cast<const NMTREEVIEWA*>(lp);
        // The action number belongs to one of two sets. For a selection it says what caused it: 0
        // unknown, 1 the mouse. For an expansion it says what is being done: 1 collapse, 2 expand.
        // So action=1 under TVN_SELCHANGED and action=1 under TVN_ITEMEXPANDED have nothing in
        // common. The item's lParam serves as its identity in the log.
        text +=
            " action=" + std::to_string(nm->action) + " new=" + std::to_string(nm->itemNew.lParam);
        // An expansion concerns one item, so the old item means something for selection changes
        // alone. With nothing selected before, it is logged as old=0.
        if (hdr->code == TVN_SELCHANGINGA || hdr->code == TVN_SELCHANGEDA)
          text += " old=" + std::to_string(nm->itemOld.lParam);
      }
      log(text);
      break;
    }
    case WM_SYSCOMMAND:
      // The whole value is logged, including the low four bits that the system uses itself. They
      // tell a double-click on the icon (0xf063) from the close box (0xf060), although both ask
      // for SC_CLOSE.
      log("syscommand " + hex(wp));
      break;
    case WM_CLOSE:
      log("close");
      break;
    case WM_ENABLE:
      log("enable " + std::to_string(wp));
      break;
    case WM_DESTROY:
      log("destroy");
      break;
    default:
      break;
  }
  // A zero answer leaves the message to the default dialog handling, which for instance turns an
  // unanswered WM_CLOSE into the Cancel command. Without a handler, that is what every message
  // gets.
  INT_PTR answer = app.handler ? app.handler(name, h, msg, wp, lp) : 0;
  // Every dialog takes the focus its template proposes.
  if (msg == WM_INITDIALOG && !answer) answer = TRUE;
  // Because a zero answer to WM_INITDIALOG has become TRUE by now, a handler cannot use it to keep
  // a focus it set itself. The test for that needs a dialog procedure of its own, focus_proc.
  return answer;
}

INT_PTR run_dialog(int id, const char* name, HWND owner = nullptr) {
  // Blocks in the dialog's modal loop until EndDialog, so it has to run on a simulated thread and
  // not in the test body. The name travels as a pointer and is read during WM_INITDIALOG. Called
  // from within a handler, it runs a second loop nested inside the first dialog's message.
  const INT_PTR r = DialogBoxParamA(self(), MAKEINTRESOURCE(id), owner, record_proc,
                                    reinterpret_cast<LPARAM>(name));
  g_app->results[name] = r;
  return r;
}

class Windows : public ::testing::Test {
 protected:
  // The members are initialised in the order of their declaration, and op and process are both
  // made from m, so m has to stay declared ahead of them.
  Windows() : m(machine::MachineSpec{}), op(m.desktop()), process(&m.create_process("app")) {
    g_app = &app;
  }
  ~Windows() override { g_app = nullptr; }

  void TearDown() override {
    // The note is printed for failed tests alone and gives what is needed to repeat the same
    // simulated run.
    if (HasFailure()) std::cout << "[  SEED    ] " << m.seed_note() << "\n";
  }

  // The returned thread is what finish() waits for. Tests that leave their dialog open at the end
  // ignore it and use settle() instead.
  sim::Thread* start(std::function<void()> body) { return m.spawn(*process, "window", body); }

  // Runs until every window thread waits for input with nothing left to take.
  void settle() {
    // Operator actions are followed by this call so that the window threads can handle the input
    // before the test looks at the result. It suits tests whose dialog stays open, since it does
    // not wait for any thread to end.
    const machine::Result r = m.run_until_input();
    // A fatal failure in a helper returns from the helper only, so the calling test carries on
    // with its next statement.
    ASSERT_TRUE(r.finished()) << r.report;
  }

  void finish(sim::Thread* t) {
    // Waits for this one thread to end, which for a dialog thread means that its modal loop is
    // over and its result has been stored.
    const machine::Result r = m.run_until_finished(t);
    ASSERT_TRUE(r.finished()) << r.report;
  }

  Snapshot snap() const { return op.snapshot(); }

  // The top-level window with that title; the test fails when there is none.
  WindowView top(const std::string& title) const {
    const Snapshot s = snap();
    // The pointer leads into the local snapshot, so the view is handed back as a copy. It shows
    // the window as it was at that moment; after further input the caller has to fetch it again.
    const WindowView* w = s.top(title);
    EXPECT_NE(w, nullptr) << "no window \"" << title << "\"";
    // The check above is not fatal, so a missing window yields a default view and the test goes on
    // from there.
    return w ? *w : WindowView{};
  }

  // The log from entry `from` on.
  std::vector<std::string> log_since(std::size_t from) const {
    // A start beyond the end is cut to the log's size and gives an empty result. log_since(1) is
    // the usual way to leave out the first dialog's "init" entry.
    return {app.log.begin() + static_cast<std::ptrdiff_t>(std::min(from, app.log.size())),
            app.log.end()};
  }

  machine::Machine m;
  sim::win32::Operator op;
  machine::Process* process;
  App app;
};

using Log = std::vector<std::string>;

// ---- building ----------------------------------------------------------------------------------

struct ControlCase {
  int id;
  const char* cls;
  const char* text;
  // In dialog units as left, top, right and bottom, not as position and size.
  sim::win32::Rect units;
  sim::win32::Rect client_pixels;  // relative to the dialog's client area
};

TEST_F(Windows, DialogIsBuiltFromItsTemplate) {
  // No handler is set, so the dialog keeps the state that its template and its controls' defaults
  // give it.
  start([] { run_dialog(IDD_FORM, "form"); });
  settle();
  const WindowView form = top(" A form");
  EXPECT_EQ(form.class_name, "#32770");
  EXPECT_TRUE(form.visible);
  EXPECT_TRUE(form.enabled);
  EXPECT_TRUE(form.modal);
  EXPECT_EQ(form.font, "MS Sans Serif");
  EXPECT_EQ(form.point_size, 8);
  // With a base of 6 by 13, a horizontal unit is 6/4 pixel and a vertical one 13/8. The window's
  // origin (10, 20) becomes (15, 32.5), rounded to (15, 33), and the client area of 200 by 120
  // units becomes 300 by 195 pixels.
  EXPECT_EQ(form.base_units.x, 6);
  EXPECT_EQ(form.base_units.y, 13);
  EXPECT_EQ(form.units, (sim::win32::Rect{10, 20, 210, 140}));
  // At (10, 20) units on the screen (no owner): 200 x 120 units of client area, a 3-pixel
  // dialog frame and a 19-pixel caption around it.
  EXPECT_EQ(form.pixels, (sim::win32::Rect{15, 33, 321, 253}));
  // The client area starts 3 pixels in from the left, 15 + 3 = 18, and below the frame and
  // caption, 33 + 3 + 19 = 55. Adding 300 and 195 gives 318 and 250, and the frame's last 3 pixels
  // lead to the outer edges 321 and 253.
  EXPECT_EQ(form.client, (sim::win32::Rect{18, 55, 318, 250}));
  EXPECT_EQ(form.ex_style & WS_EX_DLGMODALFRAME, static_cast<DWORD>(WS_EX_DLGMODALFRAME));

  // Position and size are converted and rounded separately, halves upwards. The bar shows it: its
  // top of 90 units is 146.25, so 146, and its height of 10 units is 16.25, so 16, which puts the
  // bottom at 162. Converting the bottom edge of 100 units directly would give 162.5 and thus 163.
  const ControlCase expected[] = {
      {IDC_GROUP, "Button", "Group", {2, 2, 198, 64}, {3, 3, 297, 104}},
      {IDC_TREE, "SysTreeView32", "", {7, 10, 87, 58}, {11, 16, 131, 94}},
      {IDC_NAME, "Edit", "", {100, 10, 160, 24}, {150, 16, 240, 39}},
      {IDC_NUMBER, "Edit", "", {100, 28, 160, 42}, {150, 46, 240, 69}},
      {IDC_READONLY, "Edit", "", {100, 46, 160, 60}, {150, 75, 240, 98}},
      {IDC_GO, "Button", "Go", {7, 70, 57, 84}, {11, 114, 86, 137}},
      {IDCANCEL, "Button", "Cancel", {60, 70, 110, 84}, {90, 114, 165, 137}},
      {IDC_BAR, "msctls_progress32", "", {7, 90, 193, 100}, {11, 146, 290, 162}},
      {IDC_LABEL, "Static", "Label", {7, 104, 67, 112}, {11, 169, 101, 182}},
  };
  // Fatal, because the loop uses the same index for both lists. The children are expected in
  // exactly the order of this table.
  ASSERT_EQ(form.children.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const WindowView& c = form.children[i];
    const ControlCase& e = expected[i];
    SCOPED_TRACE("control " + std::to_string(e.id));
    EXPECT_EQ(c.id, e.id);
    EXPECT_EQ(c.class_name, e.cls);
    EXPECT_EQ(c.text, e.text);
    EXPECT_EQ(c.units, e.units);
    // The table's pixels count from the client area's corner, while a snapshot gives screen
    // positions. The Go button's left edge is therefore expected at 18 + 11 = 29 and its top at 55
    // + 114 = 169.
    const sim::win32::Rect on_screen{
        form.client.left + e.client_pixels.left, form.client.top + e.client_pixels.top,
        form.client.left + e.client_pixels.right, form.client.top + e.client_pixels.bottom};
    EXPECT_EQ(c.pixels, on_screen);
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.parent, form.handle);
  }
  // The template's first tab stop gets the focus the initialisation accepted.
  EXPECT_TRUE(form.child(IDC_TREE)->focused);
  // Nothing has been sent to the controls, so these are the values an edit field and a progress
  // bar start with.
  EXPECT_EQ(form.child(IDC_NAME)->limit, 32767u);
  EXPECT_EQ(form.child(IDC_BAR)->high, 100);
  EXPECT_EQ(form.child(IDC_BAR)->step, 10);
  // The empty tree takes the focus without a selection to report, and the focus notification
  // itself is filtered out, which leaves the single entry.
  EXPECT_EQ(app.log, (Log{"form: init"}));
}

TEST_F(Windows, CreationFailuresAnswerMinusOneWithTheirError) {
  sim::win32::ResourceId form;
  form.ordinal = IDD_FORM;
  // Names one template, so creating IDD_FORM fails while the cases that use other dialogs are left
  // alone.
  m.desktop().windows().faults().failing_dialogs.push_back(form);
  struct Case {
    LPCSTR name;
    const char* label;  // the init parameter: which dialog it was
    HWND owner;
    INT_PTR result;
    DWORD error;
    // Most cases use the test's own image and leave this field out; the one that has no image to
    // search overrides it.
    HINSTANCE instance = self();
  };
  std::vector<std::pair<INT_PTR, DWORD>> seen;
  // None of the dialogs waits for a person, so the thread can go through all the cases in one run.
  // The label given as init parameter arrives here as the name and decides between 11 and 12.
  app.handler = [](const std::string& name, HWND h, UINT msg, WPARAM, LPARAM) -> INT_PTR {
    // Dialogs that do get built end at once with a result that says which one it was.
    if (msg == WM_INITDIALOG) EndDialog(h, name == "named" ? 11 : 12);
    return 0;
  };
  // A template can be named by its number, by a string, or by "#" and decimal digits, which stands
  // for the number: "#999" fails just as 999 does, and "#101" finds a dialog. The two that succeed
  // come last and show that the failures before them did no lasting damage.
  const Case cases[] = {
      {MAKEINTRESOURCE(999), "x", nullptr, -1, ERROR_RESOURCE_NAME_NOT_FOUND},
      {"#999", "x", nullptr, -1, ERROR_RESOURCE_NAME_NOT_FOUND},
      {MAKEINTRESOURCE(IDD_UNKNOWN_CLASS), "x", nullptr, -1, ERROR_CANNOT_FIND_WND_CLASS},
      {MAKEINTRESOURCE(IDD_FORM), "x", nullptr, -1, ERROR_NOT_ENOUGH_MEMORY},  // injected
      {MAKEINTRESOURCE(IDD_PLAIN), "x", reinterpret_cast<HWND>(0x1234), -1,
       ERROR_INVALID_WINDOW_HANDLE},
      {MAKEINTRESOURCE(IDD_PLAIN), "x", nullptr, -1, ERROR_RESOURCE_DATA_NOT_FOUND,
       reinterpret_cast<HINSTANCE>(0x1234)},  // no image
      {"named", "named", nullptr, 11, 0},
      {"#101", "plain", nullptr, 12, 0},
  };
  start([&] {
    for (const Case& c : cases) {
      // Clears the code left by the previous case, so that an error which was not set could not
      // pass by accident.
      SetLastError(0);
      const INT_PTR r = DialogBoxParamA(c.instance, c.name, c.owner, record_proc,
                                        reinterpret_cast<LPARAM>(c.label));
      // The error has a meaning only after -1. For a dialog that ran, 0 is noted, since the last
      // error may then hold anything.
      seen.emplace_back(r, r == -1 ? GetLastError() : 0);
    }
  });
  settle();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, cases[i].result) << "case " << i;
    EXPECT_EQ(seen[i].second, cases[i].error) << "case " << i;
  }
  EXPECT_TRUE(snap().windows.empty()) << "nothing is left behind";
}

// ---- modal loops -------------------------------------------------------------------------------

TEST_F(Windows, ModalDialogDisablesItsOwnerUntilEndDialog) {
  app.handler = [](const std::string& name, HWND h, UINT msg, WPARAM wp, LPARAM) -> INT_PTR {
    if (name == "form" && msg == WM_COMMAND && LOWORD(wp) == IDC_GO) {
      // Opens the second dialog from inside the form's own WM_COMMAND. That message is not
      // answered until the inner dialog has ended, and meanwhile the inner loop serves both
      // windows.
      run_dialog(IDD_OLD, "old", h);
      return TRUE;
    }
    // Ends the form directly at the system command. Because TRUE marks it as handled, no WM_CLOSE
    // and no Cancel command follow, and the log at the end shows neither.
    if (name == "form" && msg == WM_SYSCOMMAND && wp == SC_CLOSE) {
      EndDialog(h, 2);
      return TRUE;
    }
    if (name == "old" && msg == WM_COMMAND && LOWORD(wp) == IDOK) {
      EndDialog(h, 7);
      return TRUE;
    }
    return 0;
  };
  sim::Thread* t = start([] { run_dialog(IDD_FORM, "form"); });
  settle();
  const std::uintptr_t form = top(" A form").handle;
  // The click only supplies the input; settle() lets the form react and open the second dialog.
  ASSERT_TRUE(op.click(form, IDC_GO));
  settle();

  Snapshot s = snap();
  const WindowView* owner = s.find(form);
  const WindowView* old = s.front();
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->text, "Old");
  EXPECT_EQ(old->owner, form);
  EXPECT_FALSE(owner->enabled);
  EXPECT_FALSE(owner->child(IDC_GO)->reachable);
  // Its template position is relative to the owner's client area.
  EXPECT_EQ(old->pixels.left, owner->client.left + 8);
  EXPECT_EQ(old->pixels.top, owner->client.top + 10);
  // A disabled owner refuses the mouse and the keyboard alike, and the refusal comes from the
  // operator, so neither attempt leaves an entry in the log.
  EXPECT_EQ(op.click(form, IDC_GO).status, OperatorStatus::NotReachable);
  EXPECT_EQ(op.press(form, Key::Enter).status, OperatorStatus::NotReachable);

  // Copied out because owner and old point into s, which is replaced by a fresh snapshot below.
  // After that, only the handles may be used.
  const std::uintptr_t old_handle = old->handle;
  ASSERT_TRUE(op.press(old_handle, Key::Enter));  // the default push button is OK
  settle();
  EXPECT_EQ(app.results["old"], 7);
  s = snap();
  EXPECT_TRUE(s.find(form)->enabled);
  EXPECT_EQ(s.find(old_handle), nullptr);
  // The owner gets the keyboard back where it was.
  EXPECT_TRUE(s.find(form)->child(IDC_GO)->focused);

  ASSERT_TRUE(op.close_box(form));
  finish(t);
  EXPECT_EQ(app.results["form"], 2);
  // The order is the point here. The owner is disabled after the new dialog's initialisation, and
  // enabled again before that dialog is destroyed. Were it still disabled at the destruction, it
  // could not become active again, and the activation could pass to some other window.
  EXPECT_EQ(app.log, (Log{"form: init", "form: command 1005 0x0", "old: init", "form: enable 0",
                          "old: command 1 0x0", "form: enable 1", "old: destroy",
                          "form: syscommand 0xf060", "form: destroy"}));
  EXPECT_TRUE(snap().windows.empty());
}

TEST_F(Windows, EndDialogDuringInitialisationNeverShowsIt) {
  app.handler = [](const std::string& name, HWND h, UINT msg, WPARAM wp, LPARAM) -> INT_PTR {
    if (name == "form" && msg == WM_COMMAND && LOWORD(wp) == IDC_GO) {
      run_dialog(IDD_OLD, "quick", h);
      return TRUE;
    }
    // EndDialog merely marks the dialog as finished; its WM_INITDIALOG still returns normally, and
    // the modal call then destroys it without entering the loop.
    if (name == "quick" && msg == WM_INITDIALOG) EndDialog(h, 5);
    return 0;
  };
  start([] { run_dialog(IDD_FORM, "form"); });
  settle();
  ASSERT_TRUE(op.click(top(" A form").handle, IDC_GO));
  settle();
  // The result given during initialisation is returned just like one given later.
  EXPECT_EQ(app.results["quick"], 5);
  // The owner was never disabled, and the dialog is gone.
  EXPECT_EQ(log_since(1), (Log{"form: command 1005 0x0", "quick: init", "quick: destroy"}));
  EXPECT_EQ(snap().windows.size(), 1u);
}

// ---- keys and close commands -------------------------------------------------------------------

enum class Act { Enter, Escape, AltF4, CloseBox, MenuClose, IconDoubleClick };

struct KeyCase {
  const char* what;
  int dialog;
  // Disables the Cancel button during initialisation, before any key or click is sent.
  bool disable_cancel;
  int click_first;  // a control clicked before the action, 0 for none
  Act act;
  // An empty list means that the action must cause no logged message at all.
  Log expected;  // what the dialog procedure sees after the action
};

TEST(WindowKeys, KeysAndCloseCommandsReachTheDialogAsWindowsSendsThem) {
  // Enter gives the focused push button's id, or else the default button's, or else IDOK (1), even
  // in a dialog that has no such button. Esc gives IDCANCEL (2). The ways to close go through
  // WM_SYSCOMMAND and WM_CLOSE before they become Cancel; with Cancel disabled they stop after
  // WM_CLOSE, and Esc produces nothing. The icon's 0xf063 is SC_CLOSE with 3, the system menu's
  // hit code, in its low bits.
  const KeyCase cases[] = {
      {"Enter, focus on the tree", IDD_FORM, false, 0, Act::Enter, {"d: command 1 0x0"}},
      {"Enter, focus on a push button",
       IDD_FORM,
       false,
       IDC_GO,
       Act::Enter,
       {"d: command 1005 0x0"}},
      {"Enter, the default push button", IDD_OLD, false, 0, Act::Enter, {"d: command 1 0x0"}},
      {"Esc", IDD_FORM, false, 0, Act::Escape, {"d: command 2 0x0"}},
      {"Esc, Cancel disabled", IDD_FORM, true, 0, Act::Escape, {}},
      {"Alt+F4",
       IDD_FORM,
       false,
       0,
       Act::AltF4,
       {"d: syscommand 0xf060", "d: close", "d: command 2 0x0"}},
      {"close box",
       IDD_FORM,
       false,
       0,
       Act::CloseBox,
       {"d: syscommand 0xf060", "d: close", "d: command 2 0x0"}},
      {"close box, Cancel disabled",
       IDD_FORM,
       true,
       0,
       Act::CloseBox,
       {"d: syscommand 0xf060", "d: close"}},
      {"system menu Close",
       IDD_FORM,
       false,
       0,
       Act::MenuClose,
       {"d: syscommand 0xf060", "d: close", "d: command 2 0x0"}},
      {"icon double-click",
       IDD_FORM,
       false,
       0,
       Act::IconDoubleClick,
       {"d: syscommand 0xf063", "d: close", "d: command 2 0x0"}},
      {"Alt+F4 without a system menu",
       IDD_PLAIN,
       false,
       0,
       Act::AltF4,
       {"d: syscommand 0xf060", "d: close", "d: command 2 0x0"}},
      {"Enter without a button", IDD_PLAIN, false, 0, Act::Enter, {"d: command 1 0x0"}},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own machine, operator and App, so neither focus nor windows nor log
    // entries carry over from the case before. That is why this test does not use the fixture.
    machine::Machine m{machine::MachineSpec{}};
    sim::win32::Operator op(m.desktop());
    App app;
    g_app = &app;
    const bool disable = c.disable_cancel;
    app.handler = [disable](const std::string&, HWND h, UINT msg, WPARAM, LPARAM) -> INT_PTR {
      if (msg == WM_INITDIALOG && disable) EnableWindow(GetDlgItem(h, IDCANCEL), FALSE);
      // Nothing is marked as handled, so the default handling runs its full course and the log
      // shows each stage. No one calls EndDialog, and the dialog is still up when the case ends.
      return 0;
    };
    const int dialog = c.dialog;
    m.spawn(m.create_process("app"), "window", [dialog] { run_dialog(dialog, "d"); });
    auto settle = [&] {
      const machine::Result r = m.run_until_input();
      ASSERT_TRUE(r.finished()) << r.report;
    };
    settle();
    // Taken by position because the dialogs in the table have different titles and just one window
    // exists. at() throws instead of reading past the end if the dialog did not appear.
    const std::uintptr_t d = op.snapshot().windows.at(0).handle;
    // The click moves the focus to the button and logs a command of its own. The mark below is
    // taken after it has settled, so that this command is not counted as part of the action.
    if (c.click_first) {
      ASSERT_TRUE(op.click(d, c.click_first));
      settle();
    }
    const std::size_t before = app.log.size();
    sim::win32::OperatorResult r;
    switch (c.act) {
      case Act::Enter:
        r = op.press(d, Key::Enter);
        break;
      case Act::Escape:
        r = op.press(d, Key::Escape);
        break;
      case Act::AltF4:
        r = op.press(d, Key::AltF4);
        break;
      case Act::CloseBox:
        r = op.close_box(d);
        break;
      case Act::MenuClose:
        r = op.system_menu_close(d);
        break;
      case Act::IconDoubleClick:
        r = op.double_click_icon(d);
        break;
    }
    ASSERT_TRUE(r) << r.detail;
    settle();
    EXPECT_EQ(Log(app.log.begin() + static_cast<std::ptrdiff_t>(before), app.log.end()), c.expected)
        << m.seed_note();
    // The App of this case is about to go out of scope, and the pointer must not outlive it.
    g_app = nullptr;
  }
}

TEST_F(Windows, CaptionButtonsExistOnlyWithASystemMenu) {
  start([] { run_dialog(IDD_PLAIN, "plain"); });
  settle();
  const std::uintptr_t plain = snap().windows.at(0).handle;
  // Without a system menu there is no close box, no menu and no icon to act on. Alt+F4 does not
  // depend on them and still closes such a dialog, as the key table expects.
  EXPECT_EQ(op.close_box(plain).status, OperatorStatus::NoSuchControl);
  EXPECT_EQ(op.system_menu_close(plain).status, OperatorStatus::NoSuchControl);
  EXPECT_EQ(op.double_click_icon(plain).status, OperatorStatus::NoSuchControl);
  // The static text exists but is not something to press, which is told apart from a control that
  // is missing and from a window handle that is unknown.
  EXPECT_EQ(op.click(plain, IDC_PLAIN_TEXT).status, OperatorStatus::WrongKind);
  EXPECT_EQ(op.click(0x999, 1).status, OperatorStatus::NoSuchWindow);
}

// ---- timers ------------------------------------------------------------------------------------

TEST_F(Windows, TimersExpireOnClockTicksAndCoalesceWhileTheThreadIsBusy) {
  std::vector<sim::Nanos> fired;
  sim::Nanos set_at = 0;
  const sim::Nanos tick = m.engine().config().clock_tick;
  app.handler = [&](const std::string&, HWND h, UINT msg, WPARAM wp, LPARAM) -> INT_PTR {
    sim::Engine& e = m.engine();
    if (msg == WM_INITDIALOG) {
      set_at = e.now();
      // A timer set for a window is known by the id given, and that id is also what WM_TIMER
      // brings in wParam.
      EXPECT_EQ(SetTimer(h, 1, 10, nullptr), 1u);
    }
    if (msg == WM_TIMER && wp == 1) {
      fired.push_back(e.now());
      // The third expiry is at 46.875 ms. Sleeping 100 ms from there reaches 146.875 ms, and the
      // thread wakes on the next tick, 156.25 ms. The timer keeps expiring meanwhile, but a
      // pending WM_TIMER is not doubled.
      if (fired.size() == 3) Sleep(100);  // busy: the expiries meanwhile make one message
      if (fired.size() == 5) {
        EXPECT_TRUE(KillTimer(h, 1));
        // The second call finds no timer any more and says so.
        EXPECT_FALSE(KillTimer(h, 1));
        PostMessageA(h, WM_APP, 0, 0);
      }
    }
    if (msg == WM_APP) EndDialog(h, 0);
    return 0;
  };
  sim::Thread* t = start([] { run_dialog(IDD_FORM, "timer"); });
  finish(t);
  // Start of the clock tick in which the timer was set. Measuring from here makes the expected
  // times independent of how long the process took to get to its dialog.
  const sim::Nanos base = set_at - set_at % tick;
  // The timer must be due before the first tick ends: set 5 ms in, it is due at 15 ms, just ahead
  // of 15.625 ms. Set 6 ms in, it would be due at 16 ms and fire one tick later than the list
  // below says.
  ASSERT_LT(set_at - base, 5 * kMs) << "the expectations below assume a start early in a tick";
  // 10 ms ends on the next 15.625 ms tick; after the 100 ms sleep (to the tick 156.25 ms in)
  // one message stands for every expiry missed.
  std::vector<sim::Nanos> since;
  for (sim::Nanos t : fired) since.push_back(t - base);
  const std::vector<sim::Nanos> expected = {15'625'000, 31'250'000, 46'875'000, 156'250'000,
                                            171'875'000};
  EXPECT_EQ(since, expected);
}

TEST_F(Windows, TimerWaitsUntilTheQueueIsEmpty) {
  app.handler = [&](const std::string&, HWND h, UINT msg, WPARAM wp, LPARAM) -> INT_PTR {
    if (msg == WM_INITDIALOG) {
      SetTimer(h, 9, 10, nullptr);
      // Posted during initialisation, so all three are waiting when the modal loop starts.
      for (int i = 0; i < 3; ++i) PostMessageA(h, WM_APP, static_cast<WPARAM>(i), 0);
    }
    if (msg == WM_APP) {
      // The first of these sleeps already outlasts the 10 ms timer, yet WM_TIMER ranks below
      // posted messages and is handed out once none are left. The log therefore shows all three
      // before "timer 9".
      Sleep(20);  // long enough for the timer to expire behind the queued messages
      g_app->log.push_back("app " + std::to_string(wp));
    }
    if (msg == WM_TIMER) {
      g_app->log.push_back("timer " + std::to_string(wp));
      KillTimer(h, 9);
      EndDialog(h, 0);
    }
    return 0;
  };
  finish(start([] { run_dialog(IDD_FORM, "t"); }));
  EXPECT_EQ(log_since(1), (Log{"app 0", "app 1", "app 2", "timer 9", "t: destroy"}));
}

// ---- tree view ---------------------------------------------------------------------------------

struct TreeItems {
  // Set by the handlers during WM_INITDIALOG. An item handle is needed to name a parent, a
  // predecessor or the target of a query, so the items that later calls refer to are kept.
  HTREEITEM a = nullptr, b = nullptr, c = nullptr, d = nullptr;
};

// Adds one item to the form's tree and returns its handle, or null when the insertion fails. The
// number in param comes back in the item's notifications, where record_proc logs it as new= or
// old=. after is a sibling's handle or one of TVI_FIRST, TVI_LAST and TVI_SORT.
HTREEITEM insert(HWND dialog, HTREEITEM parent, HTREEITEM after, const char* text, LPARAM param) {
  TVINSERTSTRUCTA in{};
  in.hParent = parent;
  in.hInsertAfter = after;
  // Only the fields named in the mask are taken from the structure, so both the text and the
  // number have to be announced here.
  in.item.mask = TVIF_TEXT | TVIF_PARAM;
  in.item.pszText = const_cast<LPSTR>(text);
  in.item.lParam = param;
  return reinterpret_cast<HTREEITEM>(
      SendDlgItemMessageA(dialog, IDC_TREE, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&in)));
}

// Asks the tree for an item related to the given one, as the TVGN_ code says, and gives null when
// there is none. The root and the selection are asked for with a null item.
HTREEITEM next(HWND dialog, UINT how, HTREEITEM item) {
  return reinterpret_cast<HTREEITEM>(
      SendDlgItemMessageA(dialog, IDC_TREE, TVM_GETNEXTITEM, how, reinterpret_cast<LPARAM>(item)));
}

TEST_F(Windows, TreeViewInsertsNavigatesExpandsAndNotifies) {
  TreeItems items;
  app.handler = [&](const std::string&, HWND h, UINT msg, WPARAM, LPARAM) -> INT_PTR {
    if (msg == WM_INITDIALOG) {
      items.a = insert(h, TVI_ROOT, TVI_LAST, "k718_0", 1);
      items.b = insert(h, TVI_ROOT, TVI_LAST, "k718_1", 2);
      items.c = insert(h, items.a, TVI_LAST, "k806", 3);
      // TVI_FIRST puts this item ahead of the "k806" inserted before it, so the order among the
      // children is 4, then 3.
      items.d = insert(h, items.a, TVI_FIRST, "first", 4);
      // Inserted out of order, they must end up as c, m, x. They share the number 10 because no
      // notification about them is expected.
      for (const char* s : {"m", "c", "x"}) insert(h, items.b, TVI_SORT, s, 10);
      // A parent or a predecessor that is not there fails the insertion.
      EXPECT_EQ(insert(h, reinterpret_cast<HTREEITEM>(0x77), TVI_LAST, "no", 0), nullptr);
      // The predecessor exists, but under another parent, so it is no sibling at the root.
      EXPECT_EQ(insert(h, TVI_ROOT, items.c, "no", 0), nullptr);

      EXPECT_EQ(next(h, TVGN_ROOT, nullptr), items.a);
      EXPECT_EQ(next(h, TVGN_NEXT, items.a), items.b);
      EXPECT_EQ(next(h, TVGN_NEXT, items.b), nullptr);
      EXPECT_EQ(next(h, TVGN_CHILD, items.a), items.d);
      EXPECT_EQ(next(h, TVGN_NEXT, items.d), items.c);
      EXPECT_EQ(next(h, TVGN_PREVIOUS, items.c), items.d);
      EXPECT_EQ(next(h, TVGN_PARENT, items.c), items.a);
      EXPECT_EQ(next(h, TVGN_CHILD, nullptr), items.a);
      EXPECT_EQ(next(h, TVGN_CARET, nullptr), nullptr) << "no selection yet";
      // Collapsed, the children are not visible.
      EXPECT_EQ(next(h, TVGN_NEXTVISIBLE, items.a), items.b);
      // The item itself is hidden under a collapsed parent, so it has no next visible one.
      EXPECT_EQ(next(h, TVGN_NEXTVISIBLE, items.c), nullptr);

      // The first expansion tells the parent; later ones asked for by message do not.
      g_app->log.push_back("expand");
      // Expand, collapse and expand again all succeed, but between "expand" and "ready" the log
      // holds one pair of notifications. The tree remembers that an item has been expanded once
      // and stays silent from then on when the request comes by message.
      EXPECT_TRUE(SendDlgItemMessageA(h, IDC_TREE, TVM_EXPAND, TVE_EXPAND,
                                      reinterpret_cast<LPARAM>(items.a)));
      EXPECT_TRUE(SendDlgItemMessageA(h, IDC_TREE, TVM_EXPAND, TVE_COLLAPSE,
                                      reinterpret_cast<LPARAM>(items.a)));
      EXPECT_TRUE(SendDlgItemMessageA(h, IDC_TREE, TVM_EXPAND, TVE_EXPAND,
                                      reinterpret_cast<LPARAM>(items.a)));
      EXPECT_FALSE(SendDlgItemMessageA(h, IDC_TREE, TVM_EXPAND, TVE_EXPAND,
                                       reinterpret_cast<LPARAM>(items.c)))
          << "an item without children does not expand";
      EXPECT_EQ(next(h, TVGN_NEXTVISIBLE, items.a), items.d);
      // The last child of an open item is followed by the item after its parent, here the second
      // root item.
      EXPECT_EQ(next(h, TVGN_NEXTVISIBLE, items.c), items.b);
      // Two items at the root, two under the first and three under the second; the failed
      // insertions have added nothing.
      EXPECT_EQ(SendDlgItemMessageA(h, IDC_TREE, TVM_GETCOUNT, 0, 0), 7);
      g_app->log.push_back("ready");
    }
    return 0;
  };
  start([] { run_dialog(IDD_FORM, "f"); });
  settle();
  // Given the focus with nothing selected once the initialisation is answered, the tree
  // selects its first item on its own.
  EXPECT_EQ(app.log, (Log{"f: init", "expand", "f: notify 1001 TVN_ITEMEXPANDING action=2 new=1",
                          "f: notify 1001 TVN_ITEMEXPANDED action=2 new=1", "ready",
                          "f: notify 1001 TVN_SELCHANGING action=0 new=1 old=0",
                          "f: notify 1001 TVN_SELCHANGED action=0 new=1 old=0"}));

  WindowView form = top(" A form");
  const WindowView* tree = form.child(IDC_TREE);
  ASSERT_EQ(tree->items.size(), 7u);
  std::vector<std::string> order;
  // One dot for each level, so the flat list shows the hierarchy too. The items hidden under the
  // collapsed "k718_1" are listed as well.
  for (const auto& i : tree->items) order.push_back(std::string(i.depth, '.') + i.text);
  EXPECT_EQ(order,
            (std::vector<std::string>{"k718_0", ".first", ".k806", "k718_1", ".c", ".m", ".x"}));
  EXPECT_FALSE(tree->item("c")->visible);

  // A person clicks an item: the selection moves by mouse, then the click is reported.
  std::size_t mark = app.log.size();
  ASSERT_TRUE(op.select(tree->handle, tree->item("k806")->handle));
  settle();
  EXPECT_EQ(log_since(mark),
            (Log{"f: notify 1001 TVN_SELCHANGING action=1 new=3 old=1",
                 "f: notify 1001 TVN_SELCHANGED action=1 new=3 old=1", "f: notify 1001 NM_CLICK"}));
  // tree points into form, so both have to be renewed, and in this order. Assigning form alone
  // would leave tree referring to the old view's children.
  form = top(" A form");
  tree = form.child(IDC_TREE);
  EXPECT_EQ(tree->selected_item, tree->item("k806")->handle);
  EXPECT_TRUE(tree->item("k806")->selected);

  // The selected item again: only the click.
  mark = app.log.size();
  ASSERT_TRUE(op.select(tree->handle, tree->item("k806")->handle));
  settle();
  EXPECT_EQ(log_since(mark), (Log{"f: notify 1001 NM_CLICK"}));
  // A hidden item cannot be clicked; an item without children has no button.
  EXPECT_EQ(op.select(tree->handle, tree->item("m")->handle).status, OperatorStatus::NoSuchItem);
  EXPECT_EQ(op.toggle(tree->handle, tree->item("k806")->handle).status,
            OperatorStatus::NoSuchControl);

  // Collapsing over the selection tells the parent and moves the selection up.
  mark = app.log.size();
  // A click on the item's button reports both expansion notifications although this item was
  // opened before, unlike the repeated requests by message above. The action is 1 for collapsing,
  // and again 1 in the selection change that follows, there for the mouse.
  ASSERT_TRUE(op.toggle(tree->handle, tree->item("k718_0")->handle));
  settle();
  EXPECT_EQ(log_since(mark), (Log{"f: notify 1001 TVN_ITEMEXPANDING action=1 new=1",
                                  "f: notify 1001 TVN_ITEMEXPANDED action=1 new=1",
                                  "f: notify 1001 TVN_SELCHANGING action=1 new=1 old=3",
                                  "f: notify 1001 TVN_SELCHANGED action=1 new=1 old=3"}));
  form = top(" A form");
  EXPECT_EQ(form.child(IDC_TREE)->selected_item, form.child(IDC_TREE)->item("k718_0")->handle);
}

TEST_F(Windows, TreeSelectionByMessageIsUnknownActionAndOpensTheWay) {
  TreeItems items;
  app.handler = [&](const std::string&, HWND h, UINT msg, WPARAM, LPARAM) -> INT_PTR {
    if (msg == WM_INITDIALOG) {
      items.a = insert(h, TVI_ROOT, TVI_LAST, "root", 1);
      items.c = insert(h, items.a, TVI_LAST, "child", 3);
      g_app->log.push_back("select");
      // A selection asked for by message has no mouse or key behind it and reports action 0.
      // TVN_SELCHANGING comes before anything is opened, at a point where the parent could still
      // refuse the change.
      EXPECT_TRUE(SendDlgItemMessageA(h, IDC_TREE, TVM_SELECTITEM, TVGN_CARET,
                                      reinterpret_cast<LPARAM>(items.c)));
      EXPECT_EQ(next(h, TVGN_CARET, nullptr), items.c);
      // A value that is no item is refused, and it leaves no notification in the log.
      EXPECT_FALSE(SendDlgItemMessageA(h, IDC_TREE, TVM_SELECTITEM, TVGN_CARET, 0x77));
      // Ends the dialog before it is shown, so the tree does not get the focus and the log
      // contains nothing but the effects of the message.
      EndDialog(h, 0);
    }
    return 0;
  };
  finish(start([] { run_dialog(IDD_FORM, "f"); }));
  // The hidden item's parent opens (its first expansion, so it is told) before the change.
  EXPECT_EQ(app.log,
            (Log{"f: init", "select", "f: notify 1001 TVN_SELCHANGING action=0 new=3 old=0",
                 "f: notify 1001 TVN_ITEMEXPANDING action=2 new=1",
                 "f: notify 1001 TVN_ITEMEXPANDED action=2 new=1",
                 "f: notify 1001 TVN_SELCHANGED action=0 new=3 old=0", "f: destroy"}));
}

// ---- progress bar ------------------------------------------------------------------------------

struct BarOp {
  // One message to send to the bar, with its two parameters as they are passed.
  UINT msg;
  WPARAM wp;
  LPARAM lp;
};

struct BarCase {
  const char* what;
  std::vector<BarOp> ops;
  // What PBM_GETPOS answers after the operations, which start from range 0 to 100, step 10 and
  // position 0.
  int position;
};

// The restart the updater sends between phases: range 0..1000, step 10, step, step -10, step.
const std::vector<BarOp> kRestart = {{PBM_SETRANGE32, 0, 1000},
                                     {PBM_SETSTEP, 10, 0},
                                     {PBM_STEPIT, 0, 0},
                                     {PBM_SETSTEP, static_cast<WPARAM>(-10), 0},
                                     {PBM_STEPIT, 0, 0}};

// Joins a starting state and the messages that follow it. The first list is taken by value, so the
// caller's list and kRestart itself stay unchanged.
std::vector<BarOp> then(std::vector<BarOp> a, const std::vector<BarOp>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Windows, ProgressBarStepsStartsOverPastTheMaximumAndHoldsItsPositionInRange) {
  // The restart rows follow from two rules: a step past the maximum goes to the minimum, and
  // everything else is held in range. From 2048 the new range holds the bar at 1000, +10 starts
  // over at 0, and -10 stays at 0. From 995 the step to 1005 starts over in the same way. A fresh
  // bar goes to 10 and back to 0.
  const BarCase cases[] = {
      {"defaults", {}, 0},
      {"two steps",
       {{PBM_SETRANGE32, 0, 50}, {PBM_SETSTEP, 20, 0}, {PBM_STEPIT, 0, 0}, {PBM_STEPIT, 0, 0}},
       40},
      {"a step onto the maximum stays",
       {{PBM_SETRANGE32, 0, 40}, {PBM_SETSTEP, 20, 0}, {PBM_STEPIT, 0, 0}, {PBM_STEPIT, 0, 0}},
       40},
      {"a step past the maximum starts over",
       {{PBM_SETRANGE32, 0, 50},
        {PBM_SETSTEP, 20, 0},
        {PBM_STEPIT, 0, 0},
        {PBM_STEPIT, 0, 0},
        {PBM_STEPIT, 0, 0}},
       0},
      {"starting over goes to the minimum",
       {{PBM_SETRANGE32, 10, 20}, {PBM_STEPIT, 0, 0}, {PBM_STEPIT, 0, 0}},
       10},
      {"a new range holds the position inside it",
       {{PBM_SETRANGE32, 0, 1000}, {PBM_SETPOS, 900, 0}, {PBM_SETRANGE32, 0, 100}},
       100},
      {"a negative step stops at the minimum",
       {{PBM_SETSTEP, static_cast<WPARAM>(-10), 0}, {PBM_STEPIT, 0, 0}},
       0},
      {"positions are held in range", {{PBM_SETPOS, 500, 0}}, 100},
      {"delta", {{PBM_SETPOS, 30, 0}, {PBM_DELTAPOS, 15, 0}}, 45},
      {"16-bit range", {{PBM_SETRANGE, 0, MAKELPARAM(0, 20)}, {PBM_SETPOS, 30, 0}}, 20},
      {"restart of a fresh bar", kRestart, 0},
      {"restart of a filled bar",
       then({{PBM_SETRANGE32, 0, 2048}, {PBM_SETPOS, 2048, 0}}, kRestart), 0},
      {"restart of a bar just below the new maximum",
       then({{PBM_SETRANGE32, 0, 2048}, {PBM_SETPOS, 995, 0}}, kRestart), 0},
  };
  std::vector<int> positions;
  app.handler = [&](const std::string&, HWND h, UINT msg, WPARAM, LPARAM) -> INT_PTR {
    // All cases run inside WM_INITDIALOG on the same bar, and the dialog stays open afterwards so
    // that the final state can be read from a snapshot.
    if (msg != WM_INITDIALOG) return 0;
    auto bar = [h](UINT m, WPARAM wp, LPARAM lp) {
      return SendDlgItemMessageA(h, IDC_BAR, m, wp, lp);
    };
    for (const BarCase& c : cases) {
      // Brings the bar back to its defaults, as the case before may have left another range or
      // step. The range comes first because the position is held to whatever range is in force:
      // after the range 10 to 20, a position of 0 would become 10.
      bar(PBM_SETRANGE32, 0, 100);
      bar(PBM_SETSTEP, 10, 0);
      bar(PBM_SETPOS, 0, 0);
      for (const BarOp& o : c.ops) bar(o.msg, o.wp, o.lp);
      positions.push_back(static_cast<int>(bar(PBM_GETPOS, 0, 0)));
    }
    // What the messages answer: the previous values.
    bar(PBM_SETSTEP, 10, 0);
    bar(PBM_SETRANGE32, 5, 300);
    // The last case left the bar at 0, and the range 5 to 300 lifted it to 5, which is what
    // PBM_SETPOS answers two lines further on. From 20 the step of 7 leads to 27 and the delta of
    // 3 to 30, each message answering the position it found.
    EXPECT_EQ(bar(PBM_SETRANGE32, 0, 70), MAKELRESULT(5, 300));
    EXPECT_EQ(bar(PBM_SETSTEP, 7, 0), 10);
    EXPECT_EQ(bar(PBM_SETPOS, 20, 0), 5);
    EXPECT_EQ(bar(PBM_STEPIT, 0, 0), 20);
    EXPECT_EQ(bar(PBM_DELTAPOS, 3, 0), 27);
    PBRANGE range{};
    // The answer is the low limit, because TRUE asks for it; the structure receives both limits
    // regardless.
    EXPECT_EQ(bar(PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range)), 0);
    EXPECT_EQ(range.iHigh, 70);
    return TRUE;
  };
  start([] { run_dialog(IDD_FORM, "f"); });
  settle();
  ASSERT_EQ(positions.size(), std::size(cases));
  for (std::size_t i = 0; i < positions.size(); ++i)
    EXPECT_EQ(positions[i], cases[i].position) << cases[i].what;
  const WindowView form = top(" A form");
  const WindowView* bar = form.child(IDC_BAR);
  EXPECT_EQ(bar->low, 0);
  EXPECT_EQ(bar->high, 70);
  EXPECT_EQ(bar->step, 7);
  // The end of the sequence above, 20 + 7 + 3, seen from outside the application.
  EXPECT_EQ(bar->position, 30);
}

// ---- edit fields -------------------------------------------------------------------------------

std::string item_text(HWND h, int id) {
  // A longer text would be cut to 127 characters, far more than these tests put into a field.
  char buf[128];
  GetDlgItemTextA(h, id, buf, sizeof buf);
  return buf;
}

TEST_F(Windows, EditFieldsReplaceSelectionsWithinTheirLimit) {
  // This test is about the change notifications, which record_proc would otherwise leave out.
  app.log_noise = true;
  app.handler = [&](const std::string&, HWND h, UINT msg, WPARAM, LPARAM) -> INT_PTR {
    if (msg != WM_INITDIALOG) return 0;
    auto edit = [h](UINT m, WPARAM wp, LPARAM lp) {
      return SendDlgItemMessageA(h, IDC_NAME, m, wp, lp);
    };
    auto replace = [&](const char* text) {
      // The end may lie beyond the text and is brought back to its length, so 0 to 512 selects
      // everything in fields of this size.
      edit(EM_SETSEL, 0, 512);
      edit(EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(text));
    };
    SetDlgItemTextA(h, IDC_NAME, "0123456789");
    replace("abc");
    EXPECT_EQ(item_text(h, IDC_NAME), "abc");
    // Starting at 9 shows that both values really are written. After a replacement the selection
    // is empty and stands behind the new text, at 3.
    DWORD start = 9, end = 9;
    EXPECT_EQ(edit(EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end)),
              MAKELRESULT(3, 3));
    EXPECT_EQ(start, 3u);
    EXPECT_EQ(end, 3u);
    // Selects just the "b" of "abc", so the replacement makes "aXYZc". The FALSE given with it
    // asks that the change not be kept for undo.
    edit(EM_SETSEL, 1, 2);
    edit(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>("XYZ"));
    EXPECT_EQ(item_text(h, IDC_NAME), "aXYZc");
    EXPECT_TRUE(edit(EM_CANUNDO, 0, 0) == FALSE) << "that replacement was not undoable";

    g_app->log.push_back("limit");
    edit(EM_LIMITTEXT, 5, 0);
    // The text present is exactly five characters long, so the limit has nothing to cut here; it
    // counts for what is put in later.
    EXPECT_EQ(edit(EM_GETLIMITTEXT, 0, 0), 5);
    // WM_SETTEXT is not held to the limit; replacing the selection is.
    SetDlgItemTextA(h, IDC_NAME, "1234567");
    EXPECT_EQ(item_text(h, IDC_NAME), "1234567");
    replace("abcdefgh");
    EXPECT_EQ(item_text(h, IDC_NAME), "abcde");
    edit(EM_LIMITTEXT, 0, 0);
    // Zero does not forbid text; it asks for the largest limit a single-line field has.
    EXPECT_EQ(edit(EM_GETLIMITTEXT, 0, 0), 0x7FFFFFFE);
    edit(EM_LIMITTEXT, 5, 0);
    g_app->log.push_back("ready");

    // A short buffer gets what fits and its terminator.
    char small[3];
    // Two characters and the terminator fill the buffer, and the count returned leaves the
    // terminator out.
    EXPECT_EQ(GetDlgItemTextA(h, IDC_NAME, small, sizeof small), 2u);
    EXPECT_STREQ(small, "ab");
    SetLastError(0);
    EXPECT_EQ(GetDlgItemTextA(h, 4242, small, sizeof small), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CONTROL_ID_NOT_FOUND));
    return TRUE;
  };
  start([] { run_dialog(IDD_FORM, "f"); });
  settle();
  // Skips the notifications of the earlier replacements, which are not at issue. In the codes,
  // 0x400 is the update, 0x300 the change and 0x501 the limit being reached.
  const Log after_limit(std::find(app.log.begin(), app.log.end(), "limit"), app.log.end());
  // WM_SETTEXT and each replacement report a change; the cut one reports the limit first.
  EXPECT_EQ(after_limit, (Log{"limit", "f: command 1002 0x400", "f: command 1002 0x300",
                              "f: command 1002 0x501", "f: command 1002 0x400",
                              "f: command 1002 0x300", "ready", "f: notify 1001 NM_SETFOCUS"}))
      << "the tree takes the focus once the initialisation is answered";
}

struct TypeCase {
  const char* what;
  int field;
  const char* before;
  const char* typed;
  // True types over the whole present text, false types behind it.
  bool replace;
  const char* after;
};

TEST_F(Windows, TypingIsHeldToTheFieldsStyleAndLimit) {
  // The limit of 5 set below applies to IDC_NAME alone: "abcd" stays under it, and "hello world"
  // stops after five characters. Backspace arrives as a typed character, so two of them take "abc"
  // to "a" before the "z" is added.
  const TypeCase cases[] = {
      {"digits only drops the rest", IDC_NUMBER, "", "1a2b3", true, "123"},
      {"typing replaces what was selected", IDC_NUMBER, "999", "42", true, "42"},
      {"appending", IDC_NAME, "ab", "cd", false, "abcd"},
      {"the limit stops the typing", IDC_NAME, "", "hello world", true, "hello"},
      {"backspace", IDC_NAME, "abc", "\b\bz", false, "az"},
      {"read-only takes nothing", IDC_READONLY, "ro", "xyz", true, "ro"},
  };
  app.handler = [&](const std::string&, HWND h, UINT msg, WPARAM, LPARAM) -> INT_PTR {
    if (msg == WM_INITDIALOG) SendDlgItemMessageA(h, IDC_NAME, EM_LIMITTEXT, 5, 0);
    return 0;
  };
  start([] { run_dialog(IDD_FORM, "f"); });
  settle();
  const std::uintptr_t form = top(" A form").handle;
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Another thread of the application puts the starting text in; the person types.
    HWND field = reinterpret_cast<HWND>(top(" A form").child(c.field)->handle);
    const machine::Result r =
        m.run_in_process(*process, [&] { EXPECT_TRUE(SetWindowTextA(field, c.before)); });
    ASSERT_TRUE(r.finished()) << r.report;
    ASSERT_TRUE(op.type(form, c.field, c.typed, c.replace));
    settle();
    EXPECT_EQ(top(" A form").child(c.field)->text, c.after);
  }
}

// ---- message boxes -----------------------------------------------------------------------------

TEST_F(Windows, MessageBoxIsModalAndTheOperatorAnswersIt) {
  int answer = 0;
  // The call returns once the box is answered, so answer stays 0 until the operator has chosen.
  start([&] { answer = MessageBoxA(nullptr, "QEB K718 not found.", "Error", MB_ICONERROR); });
  settle();
  const WindowView box = top("Error");
  ASSERT_TRUE(box.message_box.has_value());
  EXPECT_EQ(box.message_box->message, "QEB K718 not found.");
  EXPECT_EQ(box.message_box->icon, static_cast<std::uint32_t>(MB_ICONERROR));
  EXPECT_EQ(box.message_box->buttons, (std::vector<int>{IDOK}));
  EXPECT_EQ(box.owner, 0u);
  EXPECT_EQ(box.child(IDOK)->text, "OK");
  EXPECT_TRUE(box.child(IDOK)->focused);
  // The box has no Cancel button, so that answer is refused and the box stays up for the next one.
  EXPECT_EQ(op.answer(box.handle, IDCANCEL).status, OperatorStatus::NoSuchItem);
  ASSERT_TRUE(op.answer(box.handle, IDOK));
  settle();
  EXPECT_EQ(answer, IDOK);
  EXPECT_TRUE(snap().windows.empty());
}

TEST_F(Windows, MessageBoxOwnedByADialogHoldsIt) {
  app.handler = [](const std::string&, HWND h, UINT msg, WPARAM wp, LPARAM) -> INT_PTR {
    if (msg == WM_COMMAND && LOWORD(wp) == IDC_GO) {
      // Runs inside the form's WM_COMMAND, with the form as owner. The result is stored once the
      // box has gone, and by then the form is enabled again.
      g_app->results["box"] = MessageBoxA(h, "serial number is set",
                                          "application failed successfully", MB_ICONINFORMATION);
      return TRUE;
    }
    return 0;
  };
  start([] { run_dialog(IDD_FORM, "f"); });
  settle();
  const std::uintptr_t form = top(" A form").handle;
  ASSERT_TRUE(op.click(form, IDC_GO));
  settle();
  const WindowView box = top("application failed successfully");
  EXPECT_EQ(box.owner, form);
  EXPECT_EQ(box.message_box->icon, static_cast<std::uint32_t>(MB_ICONINFORMATION));
  EXPECT_FALSE(snap().find(form)->enabled);
  ASSERT_TRUE(op.press(box.handle, Key::Escape));  // a box with only OK takes Esc as OK
  settle();
  EXPECT_EQ(app.results["box"], IDOK);
  EXPECT_TRUE(snap().find(form)->enabled);
}

struct BoxCase {
  UINT type;
  Key key;
  int result;  // 0: the box stays up
};

TEST_F(Windows, MessageBoxKeysFollowItsButtons) {
  // Esc and Alt+F4 mean Cancel and so need a Cancel button. A box with just Yes and No ignores
  // both, which the 0 stands for. Enter takes the default button: the first one, or the second
  // with MB_DEFBUTTON2.
  const BoxCase cases[] = {
      {MB_OKCANCEL, Key::Escape, IDCANCEL},
      {MB_YESNOCANCEL, Key::Escape, IDCANCEL},
      {MB_YESNO, Key::Escape, 0},
      {MB_YESNO, Key::AltF4, 0},
      {MB_YESNO | MB_DEFBUTTON2, Key::Enter, IDNO},
      {MB_RETRYCANCEL, Key::Enter, IDRETRY},
      {MB_OKCANCEL, Key::AltF4, IDCANCEL},
  };
  std::vector<int> results;
  std::size_t index = 0;
  start([&] {
    // One thread shows the boxes one after the other, all with the same title, so the next opens
    // as soon as the last is answered. The number of results, and not the title, tells which box
    // is up.
    for (const BoxCase& c : cases) results.push_back(MessageBoxA(nullptr, "?", "box", c.type));
  });
  for (; index < std::size(cases); ++index) {
    settle();
    const WindowView box = top("box");
    ASSERT_TRUE(op.press(box.handle, cases[index].key));
    settle();
    if (cases[index].result == 0) {
      // As many results as completed cases means that the key has not ended this box.
      EXPECT_EQ(results.size(), index) << "case " << index << " stays up";
      // Answers the box by its button so that the thread can go on to the next case.
      ASSERT_TRUE(op.answer(box.handle, IDNO));
      settle();
      ASSERT_EQ(results.size(), index + 1);
      EXPECT_EQ(results[index], IDNO);
    } else {
      ASSERT_EQ(results.size(), index + 1) << "case " << index;
      EXPECT_EQ(results[index], cases[index].result) << "case " << index;
    }
  }
}

TEST_F(Windows, MessageBoxArguments) {
  // Neither starting value is one the calls are expected to give, so each of them has to be
  // overwritten for the test to pass.
  int untitled = 0, bad = -1;
  DWORD error = 0;
  start([&] {
    // Seven is not one of the button sets, so the call fails at once without a window, and the
    // thread goes straight on to the second box.
    bad = MessageBoxA(nullptr, "x", "y", 7);
    // Has to be read before the next call, which may change the thread's last error.
    error = GetLastError();
    untitled = MessageBoxA(nullptr, "no caption", nullptr, MB_OK);
  });
  settle();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_MSGBOX_STYLE));
  // A null caption is replaced by "Error", so that is the title to look for.
  const WindowView box = top("Error");
  EXPECT_EQ(box.message_box->message, "no caption");
  // OK is the only button, so closing the box counts as OK.
  ASSERT_TRUE(op.close_box(box.handle));
  settle();
  EXPECT_EQ(untitled, IDOK);
}

// ---- window calls ------------------------------------------------------------------------------

TEST_F(Windows, WindowCallsPlacementEnablingAndIcons) {
  // Set before the dialog exists. The top edge of 40 is not zero on purpose of the check: a
  // centring that ignored the area's origin would give another y.
  m.desktop().windows().set_work_area({0, 40, 800, 600});
  HICON icon = nullptr;
  app.handler = [&](const std::string&, HWND h, UINT msg, WPARAM, LPARAM) -> INT_PTR {
    if (msg != WM_INITDIALOG) return 0;
    RECT area{};
    EXPECT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0));
    EXPECT_EQ((std::vector<LONG>{area.left, area.top, area.right, area.bottom}),
              (std::vector<LONG>{0, 40, 800, 600}));
    // Centring as the updater does: half the free room on each side, bringing it to the top.
    RECT r{};
    EXPECT_TRUE(GetWindowRect(h, &r));
    // The window is 306 by 220 pixels, the area 800 by 560. That leaves x = (800 - 306) / 2 = 247
    // and y = 40 + (560 - 220) / 2 = 210.
    const int x = area.left + ((area.right - area.left) - (r.right - r.left)) / 2;
    const int y = area.top + ((area.bottom - area.top) - (r.bottom - r.top)) / 2;
    // The two zeros are a width and height that SWP_NOSIZE tells the call to ignore; without that
    // flag the window would shrink.
    EXPECT_TRUE(SetWindowPos(h, HWND_TOP, x, y, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE));
    RECT moved{};
    GetWindowRect(h, &moved);
    EXPECT_EQ((std::vector<LONG>{moved.left, moved.top, moved.right - moved.left}),
              (std::vector<LONG>{247, 210, 306}));
    RECT client{};
    EXPECT_TRUE(GetClientRect(h, &client));
    EXPECT_EQ((std::vector<LONG>{client.right, client.bottom}), (std::vector<LONG>{300, 195}));
    // Four horizontal and eight vertical units are one base unit each, so (4, 8) gives (6, 13),
    // and 200 by 120 gives the 300 by 195 of the client area.
    RECT units{4, 8, 200, 120};
    EXPECT_TRUE(MapDialogRect(h, &units));
    EXPECT_EQ((std::vector<LONG>{units.left, units.top, units.right, units.bottom}),
              (std::vector<LONG>{6, 13, 300, 195}));

    HWND go = GetDlgItem(h, IDC_GO);
    EXPECT_EQ(GetDlgCtrlID(go), IDC_GO);
    EXPECT_EQ(GetParent(go), h);
    // EnableWindow answers whether the window was disabled before, not whether the call worked, so
    // the first call gives FALSE and the second TRUE.
    EXPECT_FALSE(EnableWindow(go, FALSE)) << "it was enabled";
    EXPECT_TRUE(EnableWindow(go, FALSE)) << "it was disabled";
    EXPECT_FALSE(IsWindowEnabled(go));
    SetLastError(0);
    EXPECT_EQ(GetDlgItem(h, 4242), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CONTROL_ID_NOT_FOUND));
    EXPECT_EQ(SendMessageA(reinterpret_cast<HWND>(0x1234), WM_GETTEXTLENGTH, 0, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(IsWindow(reinterpret_cast<HWND>(0x1234)));
    EXPECT_TRUE(SetWindowTextA(h, "renamed"));
    // Exactly the seven letters of "renamed" and the terminator.
    char title[8];
    EXPECT_EQ(GetWindowTextA(h, title, sizeof title), 7);
    EXPECT_EQ(GetWindowTextLengthA(h), 7);

    // Icons are shared; the large one goes on the caption.
    icon = LoadIconA(self(), MAKEINTRESOURCE(IDI_TEST_APP));
    EXPECT_NE(icon, nullptr);
    EXPECT_EQ(LoadIconA(self(), MAKEINTRESOURCE(IDI_TEST_APP)), icon);
    EXPECT_EQ(LoadIconA(self(), MAKEINTRESOURCE(999)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_NE(LoadIconA(nullptr, IDI_ERROR), nullptr);
    // WM_SETICON answers with the icon it replaces: none the first time, the same icon the second.
    EXPECT_EQ(SendMessageA(h, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon)), 0);
    EXPECT_EQ(SendMessageA(h, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon)),
              reinterpret_cast<LRESULT>(icon));

    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_DATE_CLASSES};
    EXPECT_TRUE(InitCommonControlsEx(&icc));
    // The structure states its own size, and a size that does not match is refused.
    INITCOMMONCONTROLSEX wrong{sizeof icc + 4, ICC_DATE_CLASSES};
    EXPECT_FALSE(InitCommonControlsEx(&wrong));
    return 0;
  };
  start([] { run_dialog(IDD_FORM, "f"); });
  settle();
  const WindowView form = top("renamed");
  EXPECT_EQ(form.pixels.left, 247);
  EXPECT_EQ(form.big_icon, reinterpret_cast<std::uintptr_t>(icon));
  // Looks up the picture behind the handle to see which of the icon's images was chosen.
  const sim::win32::IconImage* image = m.desktop().windows().icon(form.big_icon);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width, 32) << "the large icon size is chosen";
  EXPECT_EQ(image->bit_count, 4);
  EXPECT_FALSE(form.child(IDC_GO)->enabled);
  EXPECT_EQ(op.click(form.handle, IDC_GO).status, OperatorStatus::NotReachable);
}

// A dialog procedure that sets the focus itself and answers FALSE keeps that focus; the focus
// goes only to an enabled window of the calling thread.
INT_PTR CALLBACK focus_proc(HWND h, UINT msg, WPARAM, LPARAM) {
  if (msg != WM_INITDIALOG) return FALSE;
  HWND readonly = GetDlgItem(h, IDC_READONLY);
  HWND go = GetDlgItem(h, IDC_GO);
  EXPECT_EQ(GetFocus(), nullptr) << "nothing has the focus before the dialog proposes one";
  // SetFocus answers with the window that had the focus before. That is null both when there was
  // none and when the call fails, so GetFocus is asked as well after each attempt.
  EXPECT_EQ(SetFocus(readonly), nullptr);
  EXPECT_EQ(GetFocus(), readonly);
  EnableWindow(go, FALSE);
  EXPECT_EQ(SetFocus(go), nullptr) << "a disabled control cannot take the focus";
  EXPECT_EQ(GetFocus(), readonly);
  SetLastError(0);
  EXPECT_EQ(SetFocus(reinterpret_cast<HWND>(0x1234)), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  // Enabled again so that the final check is meaningful: the button could take the focus now, and
  // the read-only field still keeps it.
  EnableWindow(go, TRUE);
  return FALSE;  // the focus is set
}

TEST_F(Windows, SetFocusInInitialisationKeepsTheChosenControl) {
  // focus_proc takes the place of record_proc, which would turn the FALSE into TRUE and would also
  // read a name from the parameter, here 0.
  start([] { DialogBoxParamA(self(), MAKEINTRESOURCE(IDD_FORM), nullptr, focus_proc, 0); });
  settle();
  const Snapshot s = snap();
  ASSERT_FALSE(s.windows.empty());
  const WindowView& form = s.windows.back();
  EXPECT_TRUE(form.child(IDC_READONLY)->focused);
  EXPECT_FALSE(form.child(IDC_TREE)->focused);
  EXPECT_TRUE(form.child(IDC_GO)->enabled);
}

TEST_F(Windows, InjectedInitCommonControlsFailure) {
  // Set before the call, for this one function. The arguments below are valid, so the injected
  // failure is what makes it answer FALSE.
  m.desktop().faults().fail_always(sim::win32::Fault::InitCommonControlsEx, 0);
  BOOL ok = TRUE;
  // Needs no window, so the call runs on a thread of its own and the test waits for that to end.
  const machine::Result r = m.run_in_process(*process, [&] {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_DATE_CLASSES};
    ok = InitCommonControlsEx(&icc);
  });
  ASSERT_TRUE(r.finished()) << r.report;
  EXPECT_FALSE(ok);
  EXPECT_EQ(m.desktop().faults().injected(sim::win32::Fault::InitCommonControlsEx), 1u);
}

TEST_F(Windows, ATimerBelongsToItsWindowsThread) {
  UINT_PTR other = 1;
  DWORD error = 0;
  start([] { run_dialog(IDD_FORM, "f"); });
  settle();
  HWND form = reinterpret_cast<HWND>(top(" A form").handle);
  // Same process but another thread than the one that made the dialog. The valid handle does not
  // help, since the timer's messages would belong to the window's thread.
  const machine::Result r = m.run_in_process(*process, [&] {
    other = SetTimer(form, 1, 10, nullptr);
    error = GetLastError();
  });
  ASSERT_TRUE(r.finished()) << r.report;
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_WINDOW_OF_OTHER_THREAD));
}

// ---- threads -----------------------------------------------------------------------------------

TEST_F(Windows, SendMessageFromAnotherThreadWaitsForTheWindowThreadToTakeIt) {
  app.handler = [](const std::string&, HWND h, UINT msg, WPARAM, LPARAM) -> INT_PTR {
    if (msg == WM_INITDIALOG) PostMessageA(h, WM_APP, 0, 0);
    // Sleeping inside the message keeps the thread from its queue for a second. Messages sent from
    // other threads have to wait just as posted ones do.
    if (msg == WM_APP) Sleep(1000);  // busy, not taking messages
    return 0;
  };
  sim::Thread* window = start([] { run_dialog(IDD_FORM, "f"); });
  sim::Nanos returned_at = 0;
  m.spawn(*process, "worker", [&] {
    // Gives the window thread time to build the dialog, enter its name in the map and begin the
    // long sleep.
    Sleep(100);
    HWND form = g_app->windows.at("f");
    // Sends WM_SETTEXT across the threads and returns when the window thread has handled it. That
    // is why the time taken on the next line is at least a second, though the worker began after
    // 100 ms.
    EXPECT_TRUE(SetDlgItemTextA(form, IDC_NAME, "from the worker"));
    returned_at = m.engine().now();
    // Called from a thread that does not own the dialog; the modal call on the window thread still
    // returns with 3.
    EXPECT_TRUE(EndDialog(form, 3));
  });
  finish(window);
  EXPECT_GE(returned_at, 1000 * kMs) << "served only when the window thread took messages again";
  EXPECT_EQ(app.results["f"], 3);
}

// ---- file dialogs ------------------------------------------------------------------------------

// A host folder mapped to T: for the file dialogs, with a few files in it.
class FileDialogs : public Windows {
 protected:
  FileDialogs() {
    // The process id and the test's name keep runs that share the temporary folder out of each
    // other's way.
    root = std::filesystem::temp_directory_path() /
           ("k718-file-dialogs-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same name may have left, so that each test starts
    // with exactly these two files.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "fw");
    std::ofstream(root / "fw" / "K718update.bin") << "firmware";
    std::ofstream(root / "fw" / "K718top(05_03_2012).bin") << "backup";
    m.desktop().files().map_drive('T', root);
  }
  ~FileDialogs() override { std::filesystem::remove_all(root); }

  std::string current_directory() {
    // The current directory belongs to the simulated process, so a change made by a dialog on one
    // of its threads shows here.
    return sim::win32::current_directory(m.desktop(), process->kernel_process());
  }

  std::filesystem::path root;
};

struct OpenResult {
  BOOL ok = FALSE;
  DWORD error = 0;
  std::string file;
  std::string title;
  // Normally the position of the file name within the path. After FNERR_BUFFERTOOSMALL it holds
  // the buffer size that the dialog asked for.
  WORD offset = 0;
  WORD extension = 0;
  std::string cwd_after;
};

// A dialog as the updater asks for one: title, one filter, its flags, 261 characters.
OpenResult open_dialog(const char* initial, DWORD flags, bool save, HWND owner, DWORD size = 261) {
  std::vector<char> file(size, '\0');
  std::snprintf(file.data(), file.size(), "%s", initial);
  char title[64] = {};
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  // Pairs of description and pattern, each ended by a null character. The list itself ends with an
  // empty string, which the literal's own terminator supplies.
  ofn.lpstrFilter = "BIN files (*.bin)\0*.bin\0";
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = size;
  ofn.lpstrFileTitle = title;
  ofn.nMaxFileTitle = sizeof title;
  ofn.lpstrTitle = save ? "Save" : "Open";
  ofn.Flags = flags;
  OpenResult r;
  r.ok = save ? GetSaveFileNameA(&ofn) : GetOpenFileNameA(&ofn);
  // Read directly after the dialog call. It is what tells a cancel, with 0, from a failure, as
  // both return FALSE.
  r.error = CommDlgExtendedError();
  // The length is bounded because after a failure the buffer need not hold a terminated string.
  r.file.assign(file.data(), strnlen(file.data(), file.size()));
  // In this case the first two bytes are a number and not text. memcpy reads them without assuming
  // an alignment, and the title and offsets are left at their defaults.
  if (!r.ok && r.error == FNERR_BUFFERTOOSMALL) {
    WORD need = 0;
    std::memcpy(&need, file.data(), sizeof need);
    r.offset = need;
  } else {
    r.title = title;
    r.offset = ofn.nFileOffset;
    r.extension = ofn.nFileExtension;
  }
  return r;
}

constexpr DWORD kOpenFlags =
    OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST | OFN_DONTADDTORECENT;
constexpr DWORD kSaveFlags = OFN_PATHMUSTEXIST | OFN_DONTADDTORECENT;

TEST_F(FileDialogs, OpenDialogChecksTheChoiceAndLeavesItsFolderCurrent) {
  OpenResult result;
  app.handler = [&](const std::string&, HWND h, UINT msg, WPARAM wp, LPARAM) -> INT_PTR {
    if (msg == WM_COMMAND && LOWORD(wp) == IDC_GO) {
      // The dialog is owned by the form and runs inside its command, so the form stays disabled
      // until the choice is made.
      result = open_dialog("", kOpenFlags, false, h);
      return TRUE;
    }
    return 0;
  };
  start([] { run_dialog(IDD_FORM, "f"); });
  settle();
  const std::uintptr_t form = top(" A form").handle;
  // Taken before the dialog opens: with no initial name, this is the folder it should show.
  const std::string start_directory = current_directory();
  ASSERT_TRUE(op.click(form, IDC_GO));
  settle();

  const WindowView dialog = top("Open");
  ASSERT_TRUE(dialog.file_dialog.has_value());
  EXPECT_FALSE(dialog.file_dialog->save);
  EXPECT_EQ(dialog.file_dialog->filters,
            (std::vector<std::pair<std::string, std::string>>{{"BIN files (*.bin)", "*.bin"}}));
  EXPECT_EQ(dialog.file_dialog->flags, kOpenFlags);
  EXPECT_EQ(dialog.file_dialog->buffer_size, 261u);
  EXPECT_EQ(dialog.file_dialog->folder, start_directory);
  EXPECT_EQ(dialog.owner, form);
  EXPECT_FALSE(snap().find(form)->enabled);

  // What the dialog itself refuses, as a person would see it refuse.
  EXPECT_EQ(op.choose_file(dialog.handle, "T:\\fw\\missing.bin").status, OperatorStatus::Refused);
  EXPECT_EQ(op.choose_file(dialog.handle, "T:\\nowhere\\K718update.bin").status,
            OperatorStatus::Refused);
  EXPECT_EQ(op.choose_file(dialog.handle, "T:\\fw").status, OperatorStatus::Refused);
  // Names are found in any case.
  ASSERT_TRUE(op.choose_file(dialog.handle, "t:\\FW\\k718UPDATE.bin"));
  settle();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.error, 0u);
  // The spelling that was typed is kept, apart from the drive letter, and is not replaced by that
  // of the file on disk.
  EXPECT_EQ(result.file, "T:\\FW\\k718UPDATE.bin");
  EXPECT_EQ(result.title, "k718UPDATE.bin");
  // "T:\FW\" is six characters long, so the name begins at 6. The ten letters of "k718UPDATE" and
  // the dot come next, which puts the extension at 17.
  EXPECT_EQ(result.offset, 6);
  EXPECT_EQ(result.extension, 17);
  EXPECT_EQ(current_directory(), "T:\\FW") << "the chosen folder becomes current";
  EXPECT_TRUE(snap().find(form)->enabled);
}

TEST_F(FileDialogs, CancelLeavesEverythingAsItWas) {
  OpenResult result;
  start([&] { result = open_dialog("K718top(05_03_2012).bin", kSaveFlags, true, nullptr); });
  settle();
  const std::string before = current_directory();
  const WindowView dialog = top("Save");
  EXPECT_TRUE(dialog.file_dialog->save);
  EXPECT_EQ(dialog.file_dialog->file_name, "K718top(05_03_2012).bin");
  ASSERT_TRUE(op.cancel_file(dialog.handle));
  settle();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, 0u) << "a cancel is no error";
  // The buffer still holds the name suggested at the start.
  EXPECT_EQ(result.file, "K718top(05_03_2012).bin");
  EXPECT_EQ(current_directory(), before);
}

struct BufferCase {
  DWORD size;
  std::size_t path_length;  // of the full path chosen
  bool fits;
};

TEST_F(FileDialogs, TheBufferLimitsThePathHandedBack) {
  // A save dialog without existence checks takes any path; the buffer decides.
  const BufferCase cases[] = {{261, 259, true},  {261, 260, true}, {261, 261, false},
                              {261, 300, false}, {20, 19, true},   {20, 20, false}};
  for (const BufferCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " / " + std::to_string(c.path_length));
    OpenResult result;
    const DWORD size = c.size;
    // The thread writes to result, which lives for one round of the loop; finish(t) below makes
    // sure that the thread is done before the round ends.
    sim::Thread* t = start([&result, size] { result = open_dialog("", 0, true, nullptr, size); });
    settle();
    // "T:\" and a name of the rest of the length.
    const std::string path = "T:\\" + std::string(c.path_length - 3, 'n');
    ASSERT_TRUE(op.choose_file(top("Save").handle, path));
    finish(t);
    if (c.fits) {
      EXPECT_TRUE(result.ok);
      EXPECT_EQ(result.file, path);
    } else {
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.error, static_cast<DWORD>(FNERR_BUFFERTOOSMALL));
      // One more than the path for its terminator: a path of 300 characters asks for 301.
      EXPECT_EQ(result.offset, c.path_length + 1) << "the size it needed, in the first bytes";
    }
  }
}

TEST_F(FileDialogs, SaveDialogResolvesAgainstItsFolderAndKeepsOrChangesTheCurrentOne) {
  OpenResult first, second;
  sim::Thread* t = start([&] {
    // The same starting name and the same folder both times; the flags make the difference. The
    // second dialog opens once the first has returned.
    first = open_dialog("T:\\fw\\backup.bin", kSaveFlags | OFN_NOCHANGEDIR, true, nullptr);
    second = open_dialog("T:\\fw\\backup.bin", kSaveFlags | OFN_OVERWRITEPROMPT, true, nullptr);
  });
  settle();
  const std::string before = current_directory();
  WindowView dialog = top("Save");
  EXPECT_EQ(dialog.file_dialog->folder, "T:\\fw") << "a full name opens its folder";
  EXPECT_EQ(dialog.file_dialog->file_name, "backup.bin");
  // Relative names start from the dialog's folder, so this one means T:\nowhere, which does not
  // exist.
  EXPECT_EQ(op.choose_file(dialog.handle, "..\\nowhere\\x.bin").status, OperatorStatus::Refused);
  ASSERT_TRUE(op.choose_file(dialog.handle, "new.bin"));
  settle();
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.file, "T:\\fw\\new.bin");
  // Compared with the directory read while the first dialog was open. The second dialog lacks the
  // flag, and its choice does change the directory.
  EXPECT_EQ(current_directory(), before) << "OFN_NOCHANGEDIR keeps the save dialog's hands off";

  dialog = top("Save");
  EXPECT_EQ(op.choose_file(dialog.handle, "K718update.bin").status, OperatorStatus::Refused)
      << "replacing asks first";
  // The last argument confirms the replacement, which OFN_OVERWRITEPROMPT asks about because the
  // file exists.
  ASSERT_TRUE(op.choose_file(dialog.handle, "K718update.bin", true));
  finish(t);
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(current_directory(), "T:\\fw");
}

TEST_F(FileDialogs, RequestsTheDialogCannotServe) {
  struct Case {
    DWORD size;
    DWORD flags;
    DWORD error;
  };
  // The first structure has a wrong size. The second uses an older size that is accepted, so its
  // failure comes from the hook it asks for. The third has the full size and fails for its
  // multiple selection.
  const Case cases[] = {
      {sizeof(OPENFILENAMEA) - 4, 0, CDERR_STRUCTSIZE},
      {OPENFILENAME_SIZE_VERSION_400A, OFN_ENABLEHOOK, CDERR_DIALOGFAILURE},
      {sizeof(OPENFILENAMEA), OFN_ALLOWMULTISELECT, CDERR_DIALOGFAILURE},
  };
  std::vector<std::pair<BOOL, DWORD>> seen;
  // That this thread runs to its end already shows that none of the calls opened a dialog to wait
  // in.
  const machine::Result r = m.run_in_process(*process, [&] {
    for (const Case& c : cases) {
      char file[261] = {};
      OPENFILENAMEA ofn{};
      ofn.lStructSize = c.size;
      ofn.lpstrFile = file;
      ofn.nMaxFile = sizeof file;
      ofn.Flags = c.flags;
      const BOOL ok = GetOpenFileNameA(&ofn);
      // The extended error describes the latest dialog call, so it is stored before the next case
      // replaces it.
      seen.emplace_back(ok, CommDlgExtendedError());
    }
  });
  ASSERT_TRUE(r.finished()) << r.report;
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_FALSE(seen[i].first) << "case " << i;
    EXPECT_EQ(seen[i].second, cases[i].error) << "case " << i;
  }
  EXPECT_TRUE(snap().windows.empty());
}

}  // namespace
