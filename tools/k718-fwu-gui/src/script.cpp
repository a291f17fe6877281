/*
 * Turns a text of operator actions into steps and plays them on the updater's windows as a person
 * at the desk would. parse_script checks only the form of the lines; whether a control, tree item
 * or dialog exists is found out when the step runs. A step other than a snapshot first lets the
 * machine run until the updater waits for input, then looks up its target in a new snapshot of the
 * desktop and acts through Operator. Debug output is printed between slices of that run, so it
 * stands in the log before the action that follows it.
 */
#include "fwu_launch/script.h"

#include <algorithm>
#include <cctype>
#include <istream>
#include <ostream>
#include <sstream>

#include "resource.h"
#include "sim/desktop.h"
#include "sim/files.h"
#include "sim/operator.h"

namespace fwu_launch {

namespace {

using sim::win32::Operator;
using sim::win32::OperatorResult;
using sim::win32::Snapshot;
using sim::win32::WindowView;

// The machine is run in slices this short so that settle can print debug output and check its time
// limit in between.
constexpr machine::Nanos kSlice = 10 * machine::kMillisecond;
// Longer than anything the updater does (an FPGA update with its erase is well under a
// minute of virtual time); a run still busy then is reported as stuck.
constexpr machine::Nanos kSettleLimit = 3600 * machine::kSecond;

struct Name {
  const char* name;
  int id;
};

// The controls a script names, from the updater's own resource header.
constexpr Name kControls[] = {
    {"IDOK", 1},
    {"IDCANCEL", 2},
    {"IDC_BOARD_TREE", IDC_BOARD_TREE},
    {"IDC_DSP_VERSION", IDC_DSP_VERSION},
    {"IDC_DSP_OPEN", IDC_DSP_OPEN},
    {"IDC_DSP_WRITE", IDC_DSP_WRITE},
    {"IDC_SERIAL_NUMBER", IDC_SERIAL_NUMBER},
    {"IDC_SERIAL_WRITE", IDC_SERIAL_WRITE},
    {"IDC_FPGA_VERSION", IDC_FPGA_VERSION},
    {"IDC_FW_DATE", IDC_FW_DATE},
    {"IDC_FW_FILE_NAME", IDC_FW_FILE_NAME},
    {"IDC_FLASH_SAVE", IDC_FLASH_SAVE},
    {"IDC_POF_OPEN", IDC_POF_OPEN},
    {"IDC_POF_WRITE", IDC_POF_WRITE},
    {"IDC_STATUS_LINE", IDC_STATUS_LINE},
    {"IDC_DSP_GROUP", IDC_DSP_GROUP},
    {"IDC_ALTERA_GROUP", IDC_ALTERA_GROUP},
    {"IDC_PLEASE_WAIT", IDC_PLEASE_WAIT},
    {"IDC_PROGRESS_BAR", IDC_PROGRESS_BAR},
};

// Message box buttons: identifiers and the names scripts and snapshots use.
constexpr Name kButtons[] = {{"ok", 1},    {"cancel", 2},     {"abort", 3},
                             {"retry", 4}, {"ignore", 5},     {"yes", 6},
                             {"no", 7},    {"try-again", 10}, {"continue", 11}};

// Carriage returns count as blanks, so a script with CRLF line ends parses like one with plain
// line feeds.
std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  // With nothing but blanks, first is npos and the substr below would throw.
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// Takes a name from kControls, matched in exact case, or a plain decimal identifier: "IDOK" gives
// 1 and "1003" gives 1003. On failure *id is left as it was.
bool control_id(const std::string& text, int* id) {
  for (const Name& n : kControls)
    if (text == n.name) return *id = n.id, true;
  // all_of holds for an empty string, so that case is tested apart. Five digits reach 99999 at
  // most, which keeps std::stoi from overflowing.
  if (text.empty() || !std::all_of(text.begin(), text.end(), ::isdigit) || text.size() > 5)
    return false;
  *id = std::stoi(text);
  return true;
}

// A button outside the table is shown by its number, so a snapshot can still describe the box.
std::string button_name(int id) {
  for (const Name& n : kButtons)
    if (n.id == id) return n.name;
  return std::to_string(id);
}

// Text that does not convert is printed with its own bytes rather than dropped. Quotes inside the
// text are not escaped, so the result is for reading, not for parsing back.
std::string quoted(const std::string& ansi) {
  std::string utf8;
  if (!sim::win32::ansi_to_utf8(ansi, &utf8)) utf8 = ansi;
  return "\"" + utf8 + "\"";
}

// Window class names are compared without regard to case, as Windows does.
bool is(const std::string& cls, const char* name) {
  const std::string n(name);
  return cls.size() == n.size() &&
         std::equal(cls.begin(), cls.end(), n.begin(), [](char a, char b) {
           // tolower is undefined for negative values, which a plain char above 0x7F can have;
           // hence the cast.
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

void describe_control(const WindowView& c, std::ostream& out) {
  // -1 is the identifier dialogs give to controls nobody addresses, and 0xFFFF is the same value
  // cut to 16 bits. Like 0 it would say nothing in a snapshot, so it is left out.
  const bool shown_id = c.id != -1 && c.id != 0xFFFF && c.id != 0;
  const std::string id = shown_id ? " " + std::to_string(c.id) : std::string();
  std::string state;
  if (!c.enabled) state += " [disabled]";
  if (!c.visible) state += " [hidden]";
  if (is(c.class_name, "Button")) {
    // The low four bits of a button's style hold its type, and 7 is BS_GROUPBOX. Check boxes and
    // radio buttons therefore print as "button" too.
    out << "  " << ((c.style & 0xF) == 7 ? "group" : "button") << id << " " << quoted(c.text)
        << state << "\n";
  } else if (is(c.class_name, "Edit")) {
    out << "  edit" << id << " " << quoted(c.text) << state << "\n";
  } else if (is(c.class_name, "Static")) {
    out << "  text" << id << " " << quoted(c.text) << state << "\n";
  } else if (is(c.class_name, "SysTreeView32")) {
    out << "  tree" << id << state << "\n";
    for (const auto& item : c.items) {
      // Two blanks for each level: an item at depth 1 starts after six blanks, its root after
      // four.
      out << "    " << std::string(2 * item.depth, ' ') << quoted(item.text);
      if (item.has_children) out << (item.expanded ? " [open]" : " [closed]");
      if (item.selected) out << " [selected]";
      out << "\n";
    }
  } else if (is(c.class_name, "msctls_progress32")) {
    out << "  bar" << id << " " << c.low << ".." << c.high << " at " << c.position << state << "\n";
  } else {
    out << "  " << c.class_name << id << " " << quoted(c.text) << state << "\n";
  }
}

const WindowView* front_of(const Snapshot& s, const void* process) {
  return s.front(process);
}

}  // namespace

// Steps are appended, so a caller that reuses a vector clears it first. On a bad line the steps
// before it stay in the vector and *why names the line.
bool parse_script(std::istream& in, std::vector<Step>* steps, std::string* why) {
  static const char* const verbs[] = {"select", "click",  "type", "key",
                                      "file",   "answer", "wait", "snapshot"};
  std::string line;
  // Counts blank and comment lines as well, so the number in a message is the one an editor shows.
  for (int n = 1; std::getline(in, line); ++n) {
    const std::string text = trim(line);
    if (text.empty() || text[0] == '#') continue;
    Step s;
    s.line = n;
    const auto blank = text.find_first_of(" \t");
    s.verb = text.substr(0, blank);
    // Only the first blank separates verb and argument; a path such as C:\my files\a.pof keeps its
    // inner blanks.
    s.argument = blank == std::string::npos ? std::string() : trim(text.substr(blank));
    if (std::find(std::begin(verbs), std::end(verbs), s.verb) == std::end(verbs)) {
      *why = "line " + std::to_string(n) + ": no action \"" + s.verb + "\"";
      return false;
    }
    const bool takes_none = s.verb == "wait" || s.verb == "snapshot";
    // "answer" falls in neither group: alone it takes the box's default button, with an argument
    // the button named.
    const bool takes_one = s.verb != "answer" && !takes_none;
    if ((takes_none && !s.argument.empty()) || (takes_one && s.argument.empty())) {
      *why = "line " + std::to_string(n) + ": \"" + s.verb + "\" " +
             (takes_none ? "takes no argument" : "needs an argument");
      return false;
    }
    steps->push_back(s);
  }
  return true;
}

// A null process describes the windows of all processes; otherwise only those of the given one.
std::string describe(const Snapshot& snapshot, const void* process) {
  std::ostringstream out;
  bool any = false;
  for (const WindowView& w : snapshot.windows) {
    if (process && w.process != process) continue;
    any = true;
    std::string state;
    if (!w.visible) state += " [hidden]";
    // Tested only for visible windows, so a hidden one is marked [hidden] and not [held] as well.
    if (w.visible && !w.reachable) state += " [held]";
    if (w.message_box) {
      out << "message box " << quoted(w.text) << ": " << quoted(w.message_box->message);
      for (int b : w.message_box->buttons) out << " [" << button_name(b) << "]";
      out << state << "\n";
      // The box's line already holds its message and buttons, so its child controls are not
      // listed.
      continue;
    }
    if (w.file_dialog) {
      out << (w.file_dialog->save ? "save" : "open") << " dialog " << quoted(w.file_dialog->title)
          << " in " << quoted(w.file_dialog->folder) << ", name "
          << quoted(w.file_dialog->file_name) << state << "\n";
      continue;
    }
    out << "window " << quoted(w.text) << state << "\n";
    for (const WindowView& c : w.children) describe_control(c, out);
  }
  if (!any) out << "no windows\n";
  return out.str();
}

ScriptRunner::ScriptRunner(Updater& updater, std::ostream& out) : updater_(updater), out_(out) {}

Snapshot ScriptRunner::snapshot() const {
  return updater_.machine->desktop().windows().snapshot();
}

bool ScriptRunner::updater_ended() const {
  return updater_.process->ended();
}

// Line ends are stripped from the end and one is put back, so "done\r\n" and "done" both print as
// one line. Line feeds inside the text stay.
std::string debug_line(const std::string& ansi) {
  std::string text = ansi;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string utf8;
  return "debug: " + (sim::win32::ansi_to_utf8(text, &utf8) ? utf8 : text) + "\n";
}

void ScriptRunner::flush_debug() {
  // The list is read from its start each time and debug_seen_ counts what was printed, so this
  // relies on the process keeping its earlier lines.
  const std::vector<std::string> lines = updater_.process->debug_output();
  for (; debug_seen_ < lines.size(); ++debug_seen_) out_ << debug_line(lines[debug_seen_]);
  out_.flush();
}

// True means the machine came to rest, which includes an updater that has ended; step asks
// updater_ended for that reason.
bool ScriptRunner::settle(std::string* why) {
  machine::Machine& m = *updater_.machine;
  const machine::Nanos until = m.engine().now() + kSettleLimit;
  for (;;) {
    const machine::Result r = m.run_until_input(kSlice);
    // Comes before the outcome is judged, so that the output leading up to a failure is printed
    // too.
    flush_debug();
    if (r.finished()) return true;
    // TimeLimit only says that the slice was used up, and the loop goes on. Other outcomes end the
    // run with the machine's own report.
    if (r.outcome != sim::Outcome::TimeLimit) {
      *why = r.report;
      return false;
    }
    if (m.engine().now() >= until) {
      *why = "the updater is still busy after an hour of virtual time";
      return false;
    }
  }
}

// Stops at the first step that fails and puts its line and text before the reason. It does not
// settle after the last step; a caller that wants that action's effects calls settle afterwards.
bool ScriptRunner::run(const std::vector<Step>& steps, std::string* why) {
  for (const Step& s : steps) {
    std::string reason;
    if (!step(s, &reason)) {
      *why = "line " + std::to_string(s.line) + ": " + s.verb +
             (s.argument.empty() ? "" : " " + s.argument) + ": " + reason;
      return false;
    }
  }
  return true;
}

bool ScriptRunner::step(const Step& s, std::string* why) {
  // Handled before settle, so it shows the windows as they are at this moment, perhaps in the
  // middle of an update. A script that wants them at rest puts "wait" before it.
  if (s.verb == "snapshot") {
    out_ << describe(snapshot(), updater_.process->kernel_process());
    out_.flush();
    return true;
  }
  if (!settle(why)) return false;
  // Comes before the check for an ended updater, so waiting for its end succeeds.
  if (s.verb == "wait") return true;
  if (updater_ended()) {
    *why = "the updater has ended";
    return false;
  }
  sim::win32::Desktop& desktop = updater_.machine->desktop();
  Operator op(desktop);
  const void* process = updater_.process->kernel_process();
  // front, and later item and where, point into this snapshot, so it has to live as long as they
  // are used.
  Snapshot snap = snapshot();
  const WindowView* front = front_of(snap, process);
  auto done = [&](const OperatorResult& r) {
    if (r) return true;
    *why = std::string(sim::win32::to_string(r.status)) + (r.detail.empty() ? "" : ": " + r.detail);
    return false;
  };
  if (!front) {
    *why = "the updater shows no window that takes input";
    return false;
  }

  if (s.verb == "select") {
    // "k718_0/k742" is split into board "k718_0" and child "k742"; without a slash the board
    // itself is selected.
    const auto slash = s.argument.find('/');
    const std::string board = s.argument.substr(0, slash);
    const std::string child = slash == std::string::npos ? "" : s.argument.substr(slash + 1);
    // The board tree of the updater's windows, and the item by its texts.
    auto find = [&](const Snapshot& sn, std::uintptr_t* tree,
                    const sim::win32::TreeItemView** out) {
      for (const WindowView& w : sn.windows) {
        if (w.process != process) continue;
        for (const WindowView& c : w.children) {
          if (!is(c.class_name, "SysTreeView32")) continue;
          *tree = c.handle;
          for (const auto& root : c.items) {
            if (root.depth != 0 || root.text != board) continue;
            if (child.empty()) return *out = &root, true;
            // Boards can have children with the same text, so the child must also hang from the
            // root that matched.
            for (const auto& i : c.items)
              if (i.parent == root.handle && i.text == child) return *out = &i, true;
          }
          std::string held;
          for (const auto& i : c.items) held += (held.empty() ? "" : ", ") + i.text;
          *why = "no tree item " + s.argument + " (the tree holds " + held + ")";
          // The search ends at the first tree found; a second one would not be looked at.
          return false;
        }
      }
      *why = "the updater shows no tree";
      return false;
    };
    std::uintptr_t tree = 0;
    const sim::win32::TreeItemView* item = nullptr;
    if (!find(snap, &tree, &item)) return false;
    if (!item->visible && item->parent) {
      // A person opens the board's branch first.
      if (!done(op.toggle(tree, item->parent)) || !settle(why)) return false;
      // Assigning snap leaves item and front dangling. The item is looked up again, and front must
      // not be used after this in the branch.
      snap = snapshot();
      if (!find(snap, &tree, &item)) return false;
    }
    return done(op.select(tree, item->handle));
  }

  if (s.verb == "click" || s.verb == "type") {
    std::string target = s.argument;
    std::string text;
    if (s.verb == "type") {
      // "type IDC_SERIAL_NUMBER 1234" gives that control and the text "1234"; with no text after
      // the control, an empty string is typed.
      const auto blank = s.argument.find_first_of(" \t");
      target = s.argument.substr(0, blank);
      text = blank == std::string::npos ? "" : trim(s.argument.substr(blank));
    }
    int id = 0;
    if (!control_id(target, &id)) {
      *why = "no control named " + target;
      return false;
    }
    // The front window comes first, as an identifier such as IDOK can occur in several windows;
    // then the first other window of the updater that has it.
    const WindowView* where = front->child(id) ? front : nullptr;
    for (const WindowView& w : snap.windows)
      if (!where && w.process == process && w.child(id)) where = &w;
    if (!where) {
      *why = "no window of the updater has control " + std::to_string(id);
      return false;
    }
    if (s.verb == "click") return done(op.click(where->handle, id));
    std::string ansi;
    if (!sim::win32::utf8_to_ansi(text, &ansi)) {
      *why = "the text has characters the updater's code page lacks";
      return false;
    }
    return done(op.type(where->handle, id, ansi, true));
  }

  if (s.verb == "key") {
    sim::win32::Key key;
    if (s.argument == "enter") {
      key = sim::win32::Key::Enter;
    } else if (s.argument == "esc") {
      key = sim::win32::Key::Escape;
    } else if (s.argument == "alt-f4") {
      key = sim::win32::Key::AltF4;
    } else {
      *why = "no key " + s.argument + " (enter, esc, alt-f4)";
      return false;
    }
    return done(op.press(front->handle, key));
  }

  if (s.verb == "answer") {
    if (!front->message_box) {
      *why = "no message box is open; the front window is " + quoted(front->text);
      return false;
    }
    int button = front->message_box->default_button;
    if (!s.argument.empty()) {
      // No entry of kButtons has identifier 0, so it can stand for a name that was not found.
      button = 0;
      for (const Name& n : kButtons)
        if (s.argument == n.name) button = n.id;
      if (!button) {
        *why = "no button " + s.argument;
        return false;
      }
    }
    out_ << "answer: " << quoted(front->text) << " " << quoted(front->message_box->message)
         << " with " << button_name(button) << "\n";
    return done(op.answer(front->handle, button));
  }

  // file
  if (!front->file_dialog) {
    *why = "no file dialog is open; the front window is " + quoted(front->text);
    return false;
  }
  // parse_script lets only known verbs through and the others have returned by now, so this is
  // "file".
  const bool save = front->file_dialog->save;
  out_ << "file: " << (save ? "save" : "open") << " dialog " << quoted(front->file_dialog->title)
       << " answered with " << (s.argument == "cancel" ? "Cancel" : quoted(s.argument)) << "\n";
  // The bare word cancel dismisses the dialog, so a file of just that name has to be given with
  // its folder.
  if (s.argument == "cancel") return done(op.cancel_file(front->handle));
  std::string ansi;
  if (!sim::win32::utf8_to_ansi(s.argument, &ansi)) {
    *why = "the path has characters the updater's code page lacks";
    return false;
  }
  // A person who chose to save over a file agrees when the dialog asks.
  return done(op.choose_file(front->handle, ansi, /*confirm_overwrite=*/true));
}

}  // namespace fwu_launch
