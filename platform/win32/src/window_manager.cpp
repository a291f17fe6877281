// The window system's core: the window table, thread message queues, sending and posting,
// timers in virtual time, focus, and the snapshots the operator reads.
#include "user_impl.h"

#include <algorithm>
#include <cstring>

#include "sim/kernel.h"

namespace sim::win32 {

namespace {

// What a thread blocked in a message wait reports to the engine.
constexpr const char* kMessageWait = "GetMessage";

}  // namespace

// ---- WindowManager -----------------------------------------------------------------------------

WindowManager::WindowManager(Desktop& desktop)
    : desktop_(desktop), impl_(std::make_unique<Impl>(*this)) {}

// Defaulted here, where Impl is a complete type, because destroying the object that impl_ owns
// requires its full definition.
WindowManager::~WindowManager() = default;

Rect WindowManager::screen() const {
  return impl_->screen;
}

// Also resets the work area to the screen less a strip of 30 pixels at the bottom: a screen of {0,
// 0, 1280, 1024} gives a bottom of 994. A custom area set earlier is lost, so set_work_area has to
// come after this call.
void WindowManager::set_screen(Rect screen) {
  impl_->screen = screen;
  impl_->work_area = {screen.left, screen.top, screen.right, screen.bottom - 30};
}

Rect WindowManager::work_area() const {
  return impl_->work_area;
}

void WindowManager::set_work_area(Rect area) {
  impl_->work_area = area;
}

UserFaults& WindowManager::faults() {
  return impl_->faults;
}

// The pointer leads into the icons vector, so it holds only until load_icon adds another record.
// An icon loaded without an instance gives a non-null pointer to an image that was never filled
// in.
const IconImage* WindowManager::icon(std::uintptr_t handle) const {
  for (const IconRecord& r : impl_->icons)
    if (r.handle == handle) return &r.image;
  return nullptr;
}

WindowManager::Impl::Impl(WindowManager& o) : owner(o), engine(o.desktop().engine()) {}

WindowManager::Impl* window_system() {
  Desktop* d = Desktop::current();
  return d ? &d->windows().impl() : nullptr;
}

void set_last_error(DWORD error) {
  SetLastError(error);
}

// ---- threads and windows -----------------------------------------------------------------------

ThreadQueue* WindowManager::Impl::current_queue() {
  // Code outside the engine, or running under another desktop's engine, has no queue here; callers
  // take null to mean that they are not on a simulated thread.
  if (Engine::current() != &engine) return nullptr;
  Thread* t = engine.self();
  if (!t) return nullptr;
  // The first lookup inserts an empty slot, which is filled just below. The queue is held by
  // pointer, so its address stays the same as the map grows, and Window::queue can refer to it.
  std::unique_ptr<ThreadQueue>& q = queues[t->id()];
  if (!q) {
    q = std::make_unique<ThreadQueue>();
    q->thread = t;
    q->thread_id = t->id();
    kernel::Kernel* k = kernel::Kernel::current();
    q->process = k ? k->current_process() : nullptr;
  }
  return q.get();
}

// destroy_window leaves the object in the table and only marks it, so the mark must be tested
// here. A stale handle therefore fails cleanly instead of reaching a dead window.
Window* WindowManager::Impl::find(HWND hwnd) {
  auto it = windows.find(reinterpret_cast<std::uintptr_t>(hwnd));
  if (it == windows.end() || it->second->destroyed) return nullptr;
  return it->second.get();
}

// Follows parents, not owners: an owned popup is its own top level.
Window* WindowManager::Impl::top_level_of(Window* w) {
  while (w && w->parent) w = w->parent;
  return w;
}

// Tests visibility as well as enabling at each level, so a normal button in a disabled or hidden
// dialog is not reachable. Owners are not consulted.
bool WindowManager::Impl::reachable(const Window* w) const {
  for (; w; w = w->parent)
    if (!w->enabled() || !w->visible()) return false;
  return true;
}

// Only builds the window and links it in; no message is sent, so any creation message is up to the
// caller. Handles go up by 2 from 0x00010010 and are not taken back.
Window* WindowManager::Impl::create_window(ThreadQueue& queue, WindowClass cls,
                                           std::string class_name, Window* parent,
                                           Window* owner_window, DWORD style, DWORD ex_style,
                                           int id, std::string text, Rect rect) {
  auto w = std::make_unique<Window>();
  w->handle = next_window;
  next_window += 2;
  w->cls = cls;
  w->class_name = std::move(class_name);
  w->parent = parent;
  // An owner is kept only for a top-level window; a child is tied to its parent alone.
  w->owner = parent ? nullptr : owner_window;
  w->style = style;
  w->ex_style = ex_style;
  w->id = id;
  w->text = std::move(text);
  w->rect = rect;
  w->queue = &queue;
  w->process = queue.process;
  // Taken before the move, which empties w. The table owns the window, while the parent's list or
  // top_levels merely points to it.
  Window* raw = w.get();
  windows.emplace(raw->handle, std::move(w));
  if (parent)
    parent->children.push_back(raw);
  else
    top_levels.push_back(raw);
  return raw;
}

void WindowManager::Impl::destroy_window(Window* w) {
  if (!w || w->destroyed) return;
  // The window hears of it first, then its children, as Windows orders WM_DESTROY.
  send(w, WM_DESTROY, 0, 0);
  // Iterates over a copy, because each child removes itself from w->children while it is being
  // destroyed.
  for (Window* c : std::vector<Window*>(w->children)) destroy_window(c);
  ThreadQueue& q = *w->queue;
  // Cleared directly rather than through set_focus, so the dying window gets no WM_KILLFOCUS.
  if (q.focus == w) q.focus = nullptr;
  // Without this, next_message would go on producing WM_TIMER for a handle that no longer
  // resolves.
  q.timers.erase(std::remove_if(q.timers.begin(), q.timers.end(),
                                [w](const Timer& t) { return t.hwnd == w->hwnd(); }),
                 q.timers.end());
  // Set only after WM_DESTROY and the children are done, since send and find turn away a destroyed
  // window. The object itself stays in the table, so pointers still held elsewhere can read this
  // flag.
  w->destroyed = true;
  top_levels.erase(std::remove(top_levels.begin(), top_levels.end(), w), top_levels.end());
  if (w->parent) {
    auto& siblings = w->parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), w), siblings.end());
  }
}

// The result holds four thicknesses, not a rectangle. Only the first matching frame counts, thick
// before dialog before border, and the client and static edges are added on top of it.
Rect WindowManager::Impl::nonclient(DWORD style, DWORD ex_style) {
  int frame = 0;
  if (style & WS_THICKFRAME)
    frame = kThickFrame;
  else if ((style & WS_DLGFRAME) || (ex_style & WS_EX_DLGMODALFRAME))
    frame = kDialogFrame;
  else if (style & WS_BORDER)
    frame = kBorder;
  if (ex_style & WS_EX_CLIENTEDGE) frame += kClientEdge;
  if (ex_style & WS_EX_STATICEDGE) frame += kStaticEdge;
  Rect insets{frame, frame, frame, frame};
  // WS_CAPTION is WS_BORDER and WS_DLGFRAME together, so the whole mask is compared; a plain bit
  // test would give a caption to a window with only a border.
  if ((style & WS_CAPTION) == WS_CAPTION) insets.top += kCaptionHeight;
  return insets;
}

// Works with client_rect_on_screen, each calling the other up to the top-level window. If the
// parent's client area starts at 103, 122, a control at {10, 10, 60, 30} lies at {113, 132, 163,
// 152}.
Rect WindowManager::Impl::screen_rect(const Window* w) const {
  if (!w->parent) return w->rect;
  const Rect origin = client_rect_on_screen(w->parent);
  return {origin.left + w->rect.left, origin.top + w->rect.top, origin.left + w->rect.right,
          origin.top + w->rect.bottom};
}

Rect WindowManager::Impl::client_rect_on_screen(const Window* w) const {
  const Rect r = screen_rect(w);
  const Rect nc = nonclient(w->style, w->ex_style);
  Rect c{r.left + nc.left, r.top + nc.top, r.right - nc.right, r.bottom - nc.bottom};
  // A window smaller than its frame gets an empty client area instead of one with negative size.
  if (c.right < c.left) c.right = c.left;
  if (c.bottom < c.top) c.bottom = c.top;
  return c;
}

// ---- messages ----------------------------------------------------------------------------------

LRESULT WindowManager::Impl::call_procedure(Window* w, UINT msg, WPARAM wp, LPARAM lp) {
  // Has to run on the thread that owns w. send ensures this by comparing queues; serve_sent and
  // dispatch work on messages taken from the thread's own queue.
  switch (w->cls) {
    case WindowClass::Dialog:
      return dialog_procedure(w, msg, wp, lp);
    case WindowClass::Button:
      return button_procedure(w, msg, wp, lp);
    case WindowClass::Edit:
      return edit_procedure(w, msg, wp, lp);
    case WindowClass::Static:
      return static_procedure(w, msg, wp, lp);
    case WindowClass::TreeView:
      return tree_procedure(w, msg, wp, lp);
    case WindowClass::ProgressBar:
      return progress_procedure(w, msg, wp, lp);
  }
  return 0;
}

LRESULT WindowManager::Impl::send(Window* w, UINT msg, WPARAM wp, LPARAM lp) {
  ThreadQueue* self = current_queue();
  if (!self || !w || w->destroyed) return 0;
  // On the same thread this is a plain nested call, ahead of whatever is waiting in the queue.
  if (w->queue == self) return call_procedure(w, msg, wp, lp);
  // Another thread's window: the message waits in that thread's queue until the thread takes
  // it in a message wait. Meanwhile this thread serves what is sent to it, as Windows does.
  ThreadQueue& target = *w->queue;
  // A finished thread would never take the message, and the sender would block for good.
  if (target.thread->finished()) return 0;
  // Lives on this stack while the target's queue points to it, so the function must not return
  // before done is set.
  SentMessage s;
  s.m = {w->hwnd(), msg, wp, lp, false};
  s.sender = self->thread;
  target.sent.push_back(&s);
  wake(target);
  // A wake-up may mean that a message for this thread has arrived rather than the reply, so done
  // is tested again each time. Serving here also lets two threads that send to each other both get
  // on.
  while (!s.done) {
    serve_sent(*self);
    // The procedures just served may have let other threads run, so the reply can already be
    // there; blocking then would wait for a wake-up that has passed.
    if (s.done) break;
    self->waiting = true;
    engine.block("SendMessage (waiting for the receiving thread)", &s);
    self->waiting = false;
  }
  return s.result;
}

bool WindowManager::Impl::post(Window* w, UINT msg, WPARAM wp, LPARAM lp) {
  if (!w || w->destroyed) return false;
  // The handle is stored, not the pointer, so a window destroyed before delivery is noticed when
  // the message is dispatched.
  w->queue->posted.push_back({w->hwnd(), msg, wp, lp, false});
  wake(*w->queue);
  return true;
}

// Unlike post, this expects a live window and does not check. The input mark lets dispatch drop
// the message if the window has become unreachable by the time it is delivered.
void WindowManager::Impl::post_input(Window* w, UINT msg, WPARAM wp, LPARAM lp) {
  w->queue->input.push_back({w->hwnd(), msg, wp, lp, true});
  wake(*w->queue);
}

void WindowManager::Impl::wake(ThreadQueue& q) {
  // A thread that is not waiting needs no wake, because it looks at its queue before it blocks.
  if (q.waiting) engine.wake(q.thread);
}

void WindowManager::Impl::serve_sent(ThreadQueue& q) {
  while (!q.sent.empty()) {
    SentMessage* s = q.sent.front();
    // Removed before the procedure runs, because the procedure may send in turn and come back into
    // this function, which must not find the same message again.
    q.sent.pop_front();
    Window* w = find(s->m.hwnd);
    // A window that died in the meantime answers 0, so the sender is still released.
    s->result = w ? call_procedure(w, s->m.message, s->m.wparam, s->m.lparam) : 0;
    // done must be set before the wake, or the sender would find no reply and block again. The
    // record is on the sender's stack, so it must not be touched once the sender can run.
    s->done = true;
    engine.wake(s->sender);
  }
}

Nanos WindowManager::Impl::expiry(const Timer& t) const {
  // A timer expires on the first clock tick at or after its due time.
  return engine.config().clock_tick ? engine.next_tick_after(t.due - 1) : t.due;
}

// Takes sent messages first, then posted ones, then input, and makes a timer message last. When
// stop says so, it returns an empty message, which the caller must not take for a real one.
Message WindowManager::Impl::next_message(ThreadQueue& q, const std::function<bool()>& stop) {
  for (;;) {
    serve_sent(q);
    // Tested after the sent messages, since one of them may have met the condition, and before
    // anything is taken from the queue, so waiting messages are left for the next loop.
    if (stop()) return {};
    if (!q.posted.empty()) {
      Message m = q.posted.front();
      q.posted.pop_front();
      return m;
    }
    if (!q.input.empty()) {
      Message m = q.input.front();
      q.input.pop_front();
      return m;
    }
    // WM_TIMER only when nothing else waits; expiries missed meanwhile make one message.
    const Nanos now = engine.now();
    Nanos earliest = kNever;
    for (Timer& t : q.timers) {
      // Each new due time counts from the tick of the last expiry. With ticks every 15 and a
      // period of 10, a timer due at 10 and looked at when it is 40 expires at 15 and 30, is next
      // due at 40 and expires at 45; one message results. The minimum set_timer imposes keeps each
      // step above zero.
      while (now >= expiry(t)) {
        t.ready = true;
        t.due = expiry(t) + t.elapse;
      }
    }
    // The timer set first goes first; others that are ready keep their mark for later calls. The
    // earliest expiry is complete only when no timer was ready, which is the only case that
    // reaches the wait.
    for (Timer& t : q.timers) {
      if (t.ready) {
        t.ready = false;
        return {t.hwnd, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), false};
      }
      earliest = std::min(earliest, expiry(t));
    }
    q.waiting = true;
    // With no timers, earliest is still kNever and only an arrival ends the wait. Whatever ends
    // it, the loop starts again from the sent messages.
    engine.block_for_input(kMessageWait, &q, earliest);
    q.waiting = false;
  }
}

void WindowManager::Impl::dispatch(const Message& m) {
  if (m.message == WM_TIMER && m.lparam) {
    // A timer with its own procedure: that procedure gets it, not the window.
    if (m.hwnd && !find(m.hwnd)) return;
    // A thread timer has no window to check and is called with a null handle.
    reinterpret_cast<TIMERPROC>(m.lparam)(m.hwnd, WM_TIMER, m.wparam, GetTickCount());
    return;
  }
  // Looked up only now, since the window may have gone while the message was queued. The
  // reachability test below applies to operator input alone; a posted message still gets to a
  // disabled window.
  Window* w = find(m.hwnd);
  if (!w) return;
  // Input never reaches a window that is disabled, hidden, or inside one that is.
  if (m.input && !reachable(w)) return;
  call_procedure(w, m.message, m.wparam, m.lparam);
}

LRESULT WindowManager::Impl::default_procedure(Window* w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SETTEXT:
      // A null pointer clears the text.
      w->text = lp ? reinterpret_cast<const char*>(lp) : "";
      return TRUE;
    case WM_GETTEXT: {
      // wp is unsigned, so a size of 0 would wrap in the subtraction below and allow the whole
      // text to be copied.
      if (wp == 0 || !lp) return 0;
      char* out = reinterpret_cast<char*>(lp);
      // Keeps one byte for the terminator: "Hello" with a size of 4 becomes "Hel", and 3 is
      // returned.
      const std::size_t n = std::min<std::size_t>(w->text.size(), wp - 1);
      std::memcpy(out, w->text.data(), n);
      out[n] = '\0';
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(w->text.size());
    case WM_SETICON:
    case WM_GETICON: {
      // wp indexes the three icon slots, so anything above ICON_SMALL2 has to be turned away. Both
      // messages return the icon held before the call; only WM_SETICON stores a new one.
      if (!w->dialog || wp > ICON_SMALL2) return 0;
      HICON& slot = w->dialog->icons[wp];
      const HICON previous = slot;
      if (msg == WM_SETICON) slot = reinterpret_cast<HICON>(lp);
      return reinterpret_cast<LRESULT>(previous);
    }
    // Bit 29 of lp tells that Alt was held. The request goes to the top level because w may be
    // just a control inside it.
    case WM_SYSKEYDOWN:
      // Alt+F4 closes the top-level window that has the keyboard.
      if (wp == VK_F4 && (lp & (1 << 29)))
        if (Window* top = top_level_of(w)) send(top, WM_SYSCOMMAND, SC_CLOSE, 0);
      return 0;
    case WM_NCLBUTTONUP:
      if (wp == HTCLOSE && !w->parent) {
        const Rect r = screen_rect(w);
        // The position handed over lies just inside the top right corner: a right edge of 500 and
        // a top of 100 give 490, 110.
        send(w, WM_SYSCOMMAND, SC_CLOSE, MAKELPARAM(r.right - 10, r.top + 10));
      }
      return 0;
    case WM_NCLBUTTONDBLCLK:
      // A double-click on the system-menu icon is Close, with the system's own low bits.
      if (wp == HTSYSMENU && !w->parent && (w->style & WS_SYSMENU))
        send(w, WM_SYSCOMMAND, SC_CLOSE | HTSYSMENU, 0);
      return 0;
    case WM_SYSCOMMAND:
      // The low four bits belong to the system and are masked off, so 0xF063 from the icon
      // double-click still counts as 0xF060. The close gestures above all pass through here, so a
      // procedure can step in at WM_SYSCOMMAND or at WM_CLOSE.
      if ((wp & 0xFFF0) == SC_CLOSE) send(w, WM_CLOSE, 0, 0);
      return 0;
    default:
      return 0;
  }
}

// ---- focus -------------------------------------------------------------------------------------

void WindowManager::Impl::set_focus(Window* w) {
  // A window's focus goes to the queue of its own thread, whichever thread calls; null clears the
  // focus of the calling thread.
  ThreadQueue* q = w ? w->queue : current_queue();
  if (!q) return;
  Window* previous = q->focus;
  if (previous == w) return;
  // Stored before the messages are sent, so a handler that asks for the focus already sees the new
  // one.
  q->focus = w;
  if (previous && !previous->destroyed)
    send(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(w ? w->hwnd() : nullptr), 0);
  if (w) {
    // This is what restore_focus reads when the dialog is enabled again. Removing the focus with
    // null leaves the note alone, so it survives the time the dialog is disabled.
    if (Window* d = dialog_of(w); d && d != w) d->dialog->focus = w;
    send(w, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous ? previous->hwnd() : nullptr), 0);
  }
}

// ---- timers ------------------------------------------------------------------------------------

UINT_PTR WindowManager::Impl::set_timer(ThreadQueue& q, HWND hwnd, UINT_PTR id, UINT elapse,
                                        TIMERPROC proc) {
  // USER_TIMER_MINIMUM and USER_TIMER_MAXIMUM.
  const UINT ms = std::clamp<UINT>(elapse, 0x0000000A, 0x7FFFFFFF);
  if (!hwnd) {
    // A thread timer: a new identifier unless the one given is a timer of this thread.
    bool known = false;
    for (const Timer& t : q.timers) known = known || (!t.hwnd && t.id == id);
    // The counter is raised before use, so the first identifier a thread gets is 0x7FF1.
    if (!known) id = ++q.next_thread_timer;
  }
  Timer timer;
  timer.hwnd = hwnd;
  timer.id = id;
  // Converted to Nanos before multiplying, since the longest period in nanoseconds does not fit in
  // 32 bits.
  timer.elapse = Nanos{ms} * 1'000'000;
  timer.due = engine.now() + timer.elapse;
  timer.proc = proc;
  for (Timer& t : q.timers)
    if (t.hwnd == hwnd && t.id == id) {
      // Setting a known timer again replaces it in its place: the period starts afresh and an
      // expiry not yet delivered is forgotten.
      t = timer;
      return hwnd ? (id ? id : 1) : id;
    }
  q.timers.push_back(timer);
  // 0 means failure to the caller, so a window timer with identifier 0 returns 1. The timer keeps
  // 0, and kill_timer finds it under 0.
  return hwnd ? (id ? id : 1) : id;
}

bool WindowManager::Impl::kill_timer(ThreadQueue& q, HWND hwnd, UINT_PTR id) {
  const auto it = std::find_if(q.timers.begin(), q.timers.end(),
                               [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  if (it == q.timers.end()) return false;
  // An expiry still marked ready goes with the timer, as WM_TIMER is made only when it is fetched.
  q.timers.erase(it);
  return true;
}

// ---- snapshots ---------------------------------------------------------------------------------

namespace {

// Flattens the tree depth first, each item directly before its descendants, with roots at depth 0.
void add_tree_items(const std::vector<TreeNode*>& nodes, int depth, bool visible,
                    const TreeNode* selected, std::vector<TreeItemView>* out) {
  for (const TreeNode* n : nodes) {
    TreeItemView v;
    v.handle = n->handle;
    v.parent = n->parent ? n->parent->handle : 0;
    v.depth = depth;
    v.text = n->text;
    v.param = n->param;
    v.expanded = (n->state & TVIS_EXPANDED) != 0;
    v.selected = n == selected;
    v.visible = visible;
    v.has_children = !n->children.empty();
    out->push_back(v);
    // An item shows only if every ancestor is expanded. Items under a collapsed one are listed all
    // the same, with visible false.
    add_tree_items(n->children, depth + 1, visible && v.expanded, selected, out);
  }
}

}  // namespace

// Copies the state into plain views, so later changes to the windows do not affect the result. The
// lambda is held in a std::function because it calls itself for the children.
Snapshot WindowManager::snapshot() const {
  Impl& I = *impl_;
  std::function<WindowView(const Window*)> view = [&](const Window* w) {
    WindowView v;
    v.handle = w->handle;
    v.parent = w->parent ? w->parent->handle : 0;
    // An owner may be destroyed before the windows it owns and is then reported as 0.
    v.owner = w->owner && !w->owner->destroyed ? w->owner->handle : 0;
    v.process = w->process;
    v.thread = w->queue->thread_id;
    v.class_name = w->class_name;
    v.id = w->id;
    v.style = w->style;
    v.ex_style = w->ex_style;
    v.text = w->text;
    v.enabled = w->enabled();
    v.reachable = I.reachable(w);
    v.visible = w->visible();
    // Each thread has its own focus, so several windows in one snapshot can be focused.
    v.focused = w->queue->focus == w;
    v.has_units = w->has_units;
    v.units = w->units;
    v.pixels = I.screen_rect(w);
    v.client = I.client_rect_on_screen(w);
    if (const DialogState* d = w->dialog.get()) {
      v.font = d->font;
      v.point_size = d->point_size;
      v.base_units = d->base;
      v.big_icon = reinterpret_cast<std::uintptr_t>(d->icons[ICON_BIG]);
      v.small_icon = reinterpret_cast<std::uintptr_t>(d->icons[ICON_SMALL]);
      v.modal = d->modal;
      if (d->kind == DialogKind::MessageBox) v.message_box = d->box;
      if (d->kind == DialogKind::FileDialog && d->file) v.file_dialog = d->file->view;
    }
    if (w->cls == WindowClass::Edit) {
      v.limit = w->edit.limit;
      v.selection_start = w->edit.selection_start;
      v.selection_end = w->edit.selection_end;
    }
    if (w->cls == WindowClass::TreeView) {
      add_tree_items(w->tree.roots, 0, true, w->tree.selected, &v.items);
      v.selected_item = w->tree.selected ? w->tree.selected->handle : 0;
    }
    if (w->cls == WindowClass::ProgressBar) {
      v.low = w->bar.low;
      v.high = w->bar.high;
      v.step = w->bar.step;
      v.position = w->bar.position;
    }
    for (const Window* c : w->children) v.children.push_back(view(c));
    return v;
  };
  Snapshot s;
  // The order of creation is kept, and WindowView lookups such as front rely on it.
  for (const Window* w : I.top_levels) s.windows.push_back(view(w));
  return s;
}

// Searches direct children only and returns the first match. The pointer refers into the view and
// lasts no longer than it does.
const WindowView* WindowView::child(int control_id) const {
  for (const WindowView& c : children)
    if (c.id == control_id) return &c;
  return nullptr;
}

// The text must match exactly, the first item in tree order wins, and items under collapsed
// parents are found too.
const TreeItemView* WindowView::item(const std::string& item_text) const {
  for (const TreeItemView& i : items)
    if (i.text == item_text) return &i;
  return nullptr;
}

namespace {

// Tests a window before its descendants, and those before the next sibling.
const WindowView* find_in(const std::vector<WindowView>& list, std::uintptr_t handle) {
  for (const WindowView& w : list) {
    if (w.handle == handle) return &w;
    if (const WindowView* c = find_in(w.children, handle)) return c;
  }
  return nullptr;
}

}  // namespace

const WindowView* Snapshot::find(std::uintptr_t handle) const {
  return find_in(windows, handle);
}

// Among windows with the same title the oldest wins; a null process matches all of them.
const WindowView* Snapshot::top(const std::string& title, const void* process) const {
  for (const WindowView& w : windows)
    if (w.text == title && (!process || w.process == process)) return &w;
  return nullptr;
}

// Runs from the newest window to the oldest and skips hidden or disabled ones, so a dialog opened
// over its disabled owner is found rather than the owner.
const WindowView* Snapshot::front(const void* process) const {
  for (auto it = windows.rbegin(); it != windows.rend(); ++it)
    if ((!process || it->process == process) && it->visible && it->reachable) return &*it;
  return nullptr;
}

}  // namespace sim::win32
