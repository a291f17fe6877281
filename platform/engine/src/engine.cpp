// The scheduler: fibers on one OS thread, a virtual clock, a min-heap of timed activity and
// seeded choices.
//
// Every fiber switch goes through the scheduler's own context (the stack of run_until()): a
// fiber that blocks, finishes, is preempted or meets due activity hands control back, and the
// scheduler runs timed events there, then picks the next thread. Events therefore never run on
// a simulated thread's stack, and self() is null inside them.
#include "engine/engine.h"

#include <algorithm>
#include <atomic>
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#if defined(__SANITIZE_ADDRESS__)
#define SIM_ENGINE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ENGINE_ASAN 1
#endif
#endif
#ifndef SIM_ENGINE_ASAN
#define SIM_ENGINE_ASAN 0
#endif
#if SIM_ENGINE_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace sim {
namespace ctx = boost::context;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "sim::Engine: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// Thrown into a suspended fiber to unwind it when the engine is destroyed.
struct Unwind {};
// Thrown by fail() inside a timed event; the scheduler catches it around the event.
struct EventStop {};

enum class State { Runnable, Running, Blocked, Sleeping, Finished, Abandoned };

const char* state_text(State s) {
  switch (s) {
    case State::Runnable:
      return "runnable";
    case State::Running:
      return "running";
    case State::Blocked:
      return "blocked";
    case State::Sleeping:
      return "sleeping";
    case State::Finished:
      return "finished";
    case State::Abandoned:
      return "abandoned";
  }
  return "?";
}

const char* kind_text(ThreadKind k) {
  switch (k) {
    case ThreadKind::User:
      return "user";
    case ThreadKind::System:
      return "system";
    case ThreadKind::Processor:
      return "processor";
  }
  return "?";
}

// Why a fiber handed control back to the scheduler.
enum class Reason { Point, Preempt, Wait, Finish, Fail };

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

std::uint64_t parse_seed(const char* text) {
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(hex ? text + 2 : text, &end, hex ? 16 : 10);
  if (errno != 0 || end == (hex ? text + 2 : text) || *end != '\0' || text[0] == '-') {
    std::fprintf(stderr, "sim::Engine: K718_SEED=\"%s\" is not a decimal or 0x-hex number\n", text);
    std::abort();
  }
  return v;
}

// A probability written as a plain decimal fraction in [0, 1] ("0.2", "1", "0"): a replay line
// must mean the same everywhere, so exponents, signs and words are refused rather than guessed.
// from_chars, not strtod: a viewer may have set a locale whose decimal point is a comma.
double parse_preemption(const char* text) {
  const std::size_t n = std::strlen(text);
  bool digit = false;
  bool plain = n > 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] >= '0' && text[i] <= '9')
      digit = true;
    else if (text[i] != '.' || std::memchr(text, '.', i) != nullptr)
      plain = false;
  }
  double v = -1.0;
  if (plain && digit) {
    const auto r = std::from_chars(text, text + n, v, std::chars_format::fixed);
    if (r.ec != std::errc{} || r.ptr != text + n) v = -1.0;
  }
  if (!(v >= 0.0 && v <= 1.0)) {
    std::fprintf(stderr,
                 "sim::Engine: K718_PREEMPT=\"%s\" is not a probability between 0 and 1 "
                 "(e.g. 0.2)\n",
                 text);
    std::abort();
  }
  return v;
}

std::string format_time(Nanos t) {
  if (t == kNever) return "never";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%llu ns", static_cast<unsigned long long>(t));
  return buf;
}

}  // namespace

struct ThreadImpl {
  Thread* pub = nullptr;
  std::function<void()> body;
  ctx::fiber fiber;
  bool started = false;
  State state = State::Runnable;
  const char* what = nullptr;
  const void* object = nullptr;
  Nanos since = 0;
  Nanos deadline = kNever;
  Nanos slice_end = kNever;    // set when chosen; kept across a return after an interrupt
  std::uint64_t wait_gen = 0;  // bumped on every wait and wake: older time-outs are stale
  bool woken = false;
  bool for_input = false;  // blocked in block_for_input()
  // The fiber's stack, for the sanitizer's switch announcements.
  void* fake_stack = nullptr;
  const void* stack_bottom = nullptr;
  std::size_t stack_size = 0;
};

namespace {

// Stacks of finished threads, kept for the next ones: threads that live for one request are
// common, and a fresh guarded stack costs several system calls.
class StackPool {
 public:
  explicit StackPool(std::size_t size) : alloc_(size) { free_.reserve(kKept); }
  ~StackPool() {
    for (auto& sc : free_) alloc_.deallocate(sc);
  }
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  ctx::stack_context take() {
    if (free_.empty()) return alloc_.allocate();
    ctx::stack_context sc = free_.back();
    free_.pop_back();
#if SIM_ENGINE_ASAN
    // The last frames of the previous owner never returned; forget their red zones.
    __asan_unpoison_memory_region(static_cast<char*>(sc.sp) - sc.size, sc.size);
#endif
    return sc;
  }
  void give(ctx::stack_context& sc) noexcept {
    if (free_.size() < kKept)
      free_.push_back(sc);  // capacity reserved: never throws
    else
      alloc_.deallocate(sc);
  }

 private:
  static constexpr std::size_t kKept = 256;
  ctx::protected_fixedsize_stack alloc_;
  std::vector<ctx::stack_context> free_;
};

// Takes stacks from the pool and records where each one is, so that switches can be
// announced to ASan.
class RecordingStack {
 public:
  RecordingStack(StackPool* pool, ThreadImpl* t) : pool_(pool), t_(t) {}
  ctx::stack_context allocate() {
    ctx::stack_context sc = pool_->take();
    t_->stack_bottom = static_cast<char*>(sc.sp) - sc.size;
    t_->stack_size = sc.size;
    return sc;
  }
  void deallocate(ctx::stack_context& sc) noexcept { pool_->give(sc); }

 private:
  StackPool* pool_;
  ThreadImpl* t_;
};

// One entry of the timed heap: an event (thread null) or the deadline of a wait.
struct Due {
  Nanos time;
  std::uint64_t seq;
  ThreadImpl* thread;
  std::uint64_t gen;
};

struct Later {
  bool operator()(const Due& a, const Due& b) const {
    return a.time != b.time ? a.time > b.time : a.seq > b.seq;
  }
};

}  // namespace

struct EngineImpl {
  explicit EngineImpl(const EngineConfig& c) : cfg(c) {
    if (const char* env = std::getenv("K718_SEED"); env != nullptr && *env != '\0')
      cfg.seed = parse_seed(env);
    if (const char* env = std::getenv("K718_PREEMPT"); env != nullptr && *env != '\0') {
      cfg.preemption = parse_preemption(env);
      preemption_from_env = true;
    }
    for (int i = 0; i < kStreamCount; ++i)
      rngs[i] = Rng(cfg.seed ^ (0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(i + 1)));
    if (cfg.stack_size < 16 * 1024) cfg.stack_size = 16 * 1024;
#if SIM_ENGINE_ASAN
    // Red zones make every frame several times larger; pages are only touched when used.
    cfg.stack_size *= 4;
#endif
    stacks = std::make_unique<StackPool>(cfg.stack_size);
  }

  EngineConfig cfg;
  bool preemption_from_env = false;
  Rng rngs[kStreamCount];
  // Declared before the threads, so that it outlives every fiber that holds one of its stacks.
  std::unique_ptr<StackPool> stacks;

  // Fast-path state first: charge() touches only these.
  Nanos now = 0;
  Nanos horizon = 0;  // charge() stays on the fiber while now < horizon
  std::atomic<bool> posted{false};

  std::vector<Due> heap;
  std::unordered_map<std::uint64_t, std::function<void()>> events;
  std::uint64_t next_seq = 1;

  std::vector<std::unique_ptr<Thread>> threads;
  std::vector<std::unique_ptr<ThreadImpl>> impls;
  std::vector<ThreadImpl*> runnable;  // non-processor threads ready to run, sorted by id
  ThreadImpl* processor = nullptr;
  ThreadImpl* current = nullptr;    // the fiber that runs, null on the scheduler
  ThreadImpl* hint = nullptr;       // stopped at a point while runnable: goes on first
  ThreadImpl* preempted = nullptr;  // not to be picked by the next choice
  Nanos slice_end = kNever;         // the running thread gives way at a point after this
  Reason reason = Reason::Point;
  ctx::fiber sched;

  bool running = false;
  bool in_event = false;
  bool unwinding = false;
  Nanos stop = kNever;

  bool failed = false;
  std::string failure;
  std::string failure_where;
  bool deadlocked = false;
  bool idle = false;  // the last run ended Idle

  std::uint64_t trace = kFnvOffset;
  std::uint64_t switches = 0;

  // Paced mode and outside input.
  std::mutex post_mutex;
  std::condition_variable post_cv;
  std::vector<std::function<void()>> posts;
  Clock::time_point wall_base{};
  Nanos wall_permit = 0;

#if SIM_ENGINE_ASAN
  void* sched_fake = nullptr;
  const void* sched_bottom = nullptr;
  std::size_t sched_size = 0;
#endif

  static ThreadImpl* of(const Thread* t) {
    return static_cast<ThreadImpl*>(t->impl_);
  }

  // FNV-1a over whole 64-bit words, with a fold so that high input bits reach the low ones:
  // a switch costs two of these, so byte-wise FNV would be a noticeable part of it.
  void mix(std::uint64_t v) {
    trace = (trace ^ v) * kFnvPrime;
    trace ^= trace >> 29;
  }

  Nanos wall_virtual() const {
    return static_cast<Nanos>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - wall_base).count());
  }

  bool stale(const Due& d) const {
    if (d.thread == nullptr) return events.find(d.seq) == events.end();
    return d.thread->wait_gen != d.gen ||
           (d.thread->state != State::Blocked && d.thread->state != State::Sleeping);
  }

  void purge() {
    while (!heap.empty() && stale(heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), Later{});
      heap.pop_back();
    }
  }

  Nanos next_due() {
    purge();
    return heap.empty() ? kNever : heap.front().time;
  }

  std::uint64_t push(Nanos t, ThreadImpl* thread, std::uint64_t gen) {
    const std::uint64_t seq = next_seq++;
    heap.push_back(Due{t, seq, thread, gen});
    std::push_heap(heap.begin(), heap.end(), Later{});
    return seq;
  }

  void make_runnable(ThreadImpl* t) {
    t->state = State::Runnable;
    if (t == processor) return;
    auto pos =
        std::lower_bound(runnable.begin(), runnable.end(), t,
                         [](ThreadImpl* a, ThreadImpl* b) { return a->pub->id() < b->pub->id(); });
    runnable.insert(pos, t);
  }

  void take_runnable(ThreadImpl* t) {
    if (t == processor) return;
    auto pos = std::find(runnable.begin(), runnable.end(), t);
    if (pos != runnable.end()) runnable.erase(pos);
  }

  // Where the running fiber must look up from its work: everything that can make a charge()
  // leave the fast path folds into one bound.
  void update_horizon() {
    ThreadImpl* t = current;
    if (t == nullptr || unwinding || failed) {
      horizon = 0;
      return;
    }
    Nanos h = std::min(stop == kNever ? kNever : stop + 1, next_due());
    if (cfg.paced) h = std::min(h, wall_permit + 1);
    if (t != processor) {
      if (processor != nullptr && processor->state == State::Runnable) h = 0;
      if (cfg.preemption > 0.0 && !runnable.empty()) h = 0;
      if (!runnable.empty()) h = std::min(h, slice_end);
    }
    horizon = h;
  }

  // ---- switching ---------------------------------------------------------------------------

  void resume(ThreadImpl* t) {
    take_runnable(t);
    t->state = State::Running;
    current = t;
    ++switches;
    mix(t->pub->id());
    mix(now);
    if (cfg.paced) wall_permit = wall_virtual();
    slice_end = t == processor ? kNever : t->slice_end;
    if (!t->started) {
      t->started = true;
      t->fiber = ctx::fiber(std::allocator_arg, RecordingStack(stacks.get(), t),
                            [this, t](ctx::fiber&& from) { return entry(t, std::move(from)); });
    }
    update_horizon();
#if SIM_ENGINE_ASAN
    __sanitizer_start_switch_fiber(&sched_fake, t->stack_bottom, t->stack_size);
#endif
    t->fiber = std::move(t->fiber).resume();
#if SIM_ENGINE_ASAN
    __sanitizer_finish_switch_fiber(sched_fake, nullptr, nullptr);
#endif
    current = nullptr;
    horizon = 0;
  }

  ctx::fiber entry(ThreadImpl* t, ctx::fiber&& from) {
#if SIM_ENGINE_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &sched_bottom, &sched_size);
#endif
    sched = std::move(from);
    if (!unwinding) {
      try {
        t->body();
      } catch (Unwind&) {
      } catch (ctx::detail::forced_unwind&) {
        throw;
      } catch (std::exception& e) {
        record_failure(std::string("uncaught exception on thread \"") + t->pub->name() +
                       "\": " + e.what());
      } catch (...) {
        record_failure("uncaught exception of unknown type on thread \"" + t->pub->name() + "\"");
      }
    }
    try {
      t->body = nullptr;  // captured state dies on its own fiber
    } catch (...) {
    }
    t->state = State::Finished;
    t->pub->finished_ = true;
    t->what = nullptr;
    t->object = nullptr;
    reason = Reason::Finish;
#if SIM_ENGINE_ASAN
    __sanitizer_start_switch_fiber(nullptr, sched_bottom, sched_size);
#endif
    return std::move(sched);
  }

  // From the running fiber back to the scheduler; returns when the scheduler resumes it.
  void suspend(Reason why) {
    [[maybe_unused]] ThreadImpl* t = current;
    reason = why;
#if SIM_ENGINE_ASAN
    __sanitizer_start_switch_fiber(&t->fake_stack, sched_bottom, sched_size);
#endif
    sched = std::move(sched).resume();
#if SIM_ENGINE_ASAN
    __sanitizer_finish_switch_fiber(t->fake_stack, &sched_bottom, &sched_size);
#endif
    if (unwinding) throw Unwind{};
  }

  // A scheduling point that left the fast path.
  void point_slow() {
    ThreadImpl* t = current;
    if (t == nullptr) {
      outside_point();
      return;
    }
    if (unwinding) return;
    bool attend =
        failed || posted.load(std::memory_order_relaxed) || now > stop || next_due() <= now;
    if (t != processor && processor != nullptr && processor->state == State::Runnable)
      attend = true;
    bool preempt = false;
    if (!attend && t != processor && !runnable.empty())
      preempt =
          now >= slice_end ||
          (cfg.preemption > 0.0 && rngs[static_cast<int>(Stream::Schedule)].chance(cfg.preemption));
    // Paced, a thread that got ahead of the wall clock waits for it right here, on its own
    // stack: no switch and no choice, so a paced run makes the same switches as an unpaced one.
    // Outside input cuts the wait short and goes to the scheduler.
    if (!attend && !preempt && cfg.paced && now > wall_permit) {
      wall_permit = wall_virtual();
      if (now > wall_permit) {
        if (pace_to(now))
          wall_permit = wall_virtual();
        else
          attend = true;
      }
    }
    if (!attend && !preempt) {
      update_horizon();
      return;
    }
    make_runnable(t);
    suspend(preempt ? Reason::Preempt : Reason::Point);
  }

  // charge() or yield() from the test's own code or from an event: no fiber to switch.
  void outside_point() {
    if (in_event || running || unwinding) return;  // the scheduler loop runs what became due
    while (run_one_due()) {
    }
  }

  // ---- timed activity ----------------------------------------------------------------------

  // Runs one due entry (time <= now); false when nothing is due.
  bool run_one_due() {
    purge();
    if (heap.empty() || heap.front().time > now) return false;
    const Due d = heap.front();
    std::pop_heap(heap.begin(), heap.end(), Later{});
    heap.pop_back();
    mix(d.seq);
    mix(d.time);
    if (d.thread != nullptr) {
      d.thread->woken = false;
      ++d.thread->wait_gen;
      make_runnable(d.thread);
      return true;
    }
    auto it = events.find(d.seq);
    std::function<void()> fn = std::move(it->second);
    events.erase(it);
    call_event(fn);
    return true;
  }

  void call_event(const std::function<void()>& fn) {
    const bool was = in_event;
    in_event = true;
    try {
      fn();
    } catch (EventStop&) {
    } catch (std::exception& e) {
      record_failure(std::string("uncaught exception in a timed event: ") + e.what());
    } catch (...) {
      record_failure("uncaught exception of unknown type in a timed event");
    }
    in_event = was;
  }

  void drain_posts() {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> lock(post_mutex);
      batch.swap(posts);
      posted.store(false, std::memory_order_relaxed);
    }
    for (auto& fn : batch) {
      mix(0x706f7374ull);  // outside input is part of the trace too
      mix(now);
      call_event(fn);
    }
  }

  // Paced mode: waits until the wall clock has reached virtual time t. False when outside
  // input arrived first (the caller drains it and thinks again).
  bool pace_to(Nanos t) {
    if (!cfg.paced) return true;
    if (t == kNever) {
      std::unique_lock<std::mutex> lock(post_mutex);
      post_cv.wait(lock, [this] { return !posts.empty(); });
      return false;
    }
    const auto deadline = wall_base + std::chrono::nanoseconds(t);
    std::unique_lock<std::mutex> lock(post_mutex);
    while (Clock::now() < deadline) {
      if (!posts.empty()) return false;
      post_cv.wait_until(lock, deadline);
    }
    return true;
  }

  void record_failure(const std::string& message) {
    if (failed) return;
    failed = true;
    failure = message;
    failure_where = (current != nullptr ? "on thread \"" + current->pub->name() + "\""
                     : in_event         ? std::string("in a timed event")
                                        : std::string("outside the simulation")) +
                    " at " + format_time(now);
    if (current != nullptr) update_horizon();
  }

  // ---- choosing ----------------------------------------------------------------------------

  ThreadImpl* pick() {
    if (processor != nullptr && processor->state == State::Runnable) return processor;
    ThreadImpl* chosen = choose();
    if (chosen != nullptr && chosen != resumed_hint) {
      chosen->slice_end =
          cfg.time_slice == 0 || now > kNever - cfg.time_slice ? kNever : now + cfg.time_slice;
    }
    resumed_hint = nullptr;
    return chosen;
  }

  ThreadImpl* resumed_hint = nullptr;

  ThreadImpl* choose() {
    if (hint != nullptr) {
      ThreadImpl* h = hint;
      hint = nullptr;
      if (h->state == State::Runnable) {
        preempted = nullptr;
        resumed_hint = h;
        return h;
      }
    }
    const std::size_t n = runnable.size();
    if (n == 0) return nullptr;
    std::size_t skip = n;
    if (preempted != nullptr) {
      auto pos = std::find(runnable.begin(), runnable.end(), preempted);
      if (pos != runnable.end()) skip = static_cast<std::size_t>(pos - runnable.begin());
    }
    preempted = nullptr;
    const std::size_t choices = skip < n ? n - 1 : n;
    if (choices == 0) return runnable[skip];  // the preempted thread is the only one
    std::size_t k =
        choices == 1
            ? 0
            : static_cast<std::size_t>(rngs[static_cast<int>(Stream::Schedule)].below(choices));
    if (k >= skip) ++k;
    return runnable[k];
  }

  // ---- the run loop ------------------------------------------------------------------------

  Outcome loop(const std::function<bool()>* done, Nanos stop_at, bool timed_run) {
    for (;;) {
      if (failed) return Outcome::Failed;
      if (posted.load(std::memory_order_relaxed)) {
        drain_posts();
        continue;
      }
      if (!heap.empty() && run_one_due()) {
        if (failed) return Outcome::Failed;
        if (done != nullptr && (*done)()) return Outcome::Finished;
        continue;
      }
      if (done != nullptr && (*done)()) return Outcome::Finished;
      // Everything at the stop time itself still happens; the run ends once time passes it.
      if (now > stop_at) return timed_run ? Outcome::Finished : Outcome::TimeLimit;
      if (cfg.paced && !pace_to(now)) continue;
      ThreadImpl* next = pick();
      if (next == nullptr) {
        const Nanos t = next_due();
        if (t == kNever && !(timed_run && stop_at != kNever)) {
          if (cfg.paced) {
            pace_to(kNever);
            continue;
          }
          if (any_input_waiter()) {
            idle = true;
            return Outcome::Idle;
          }
          deadlocked = true;
          return Outcome::Deadlock;
        }
        if (t > stop_at) {
          if (!pace_to(stop_at)) continue;
          if (stop_at > now) now = stop_at;
          return timed_run ? Outcome::Finished : Outcome::TimeLimit;
        }
        if (!pace_to(t)) continue;
        if (t > now) now = t;
        continue;
      }
      resume(next);
      switch (reason) {
        case Reason::Point:
          if (next != processor) hint = next;
          break;
        case Reason::Preempt:
          preempted = next;
          break;
        case Reason::Wait:
        case Reason::Finish:
        case Reason::Fail:
          break;
      }
    }
  }

  Outcome run(const std::function<bool()>* done, Nanos limit, bool timed_run);

  // Only asked when nothing can run and nothing is due, so a scan is cheap enough.
  bool any_input_waiter() const {
    for (auto& t : impls)
      if (t->state == State::Blocked && t->for_input) return true;
    return false;
  }

  bool wait(const char* what, const void* object, Nanos deadline, bool for_input);
};

namespace {
thread_local Engine* t_current = nullptr;
}

Outcome EngineImpl::run(const std::function<bool()>* done, Nanos limit, bool timed_run) {
  if (running) die("run_until() called while the engine is already running");
  if (failed) return Outcome::Failed;
  deadlocked = false;
  idle = false;
  running = true;
  stop = limit == kNever || now > kNever - limit ? kNever : now + limit;
  wall_base = Clock::now() - std::chrono::nanoseconds(now);
  wall_permit = now;
  Outcome outcome;
  try {
    outcome = loop(done, stop, timed_run);
  } catch (...) {
    running = false;
    stop = kNever;
    throw;  // from done(): the test's own exception
  }
  running = false;
  stop = kNever;
  return outcome;
}

// ---- Engine ---------------------------------------------------------------------------------

Engine::Engine(EngineConfig config) : impl_(std::make_unique<EngineImpl>(config)) {}

Engine::~Engine() {
  EngineImpl* I = impl_.get();
  if (I->current != nullptr) die("Engine destroyed from one of its own simulated threads");
  // Unwind every suspended fiber on its own stack, so that its destructors run and the
  // sanitizer sees each switch.
  // Code that runs on them during the unwinding sees this engine as the current one.
  Engine* previous = t_current;
  t_current = this;
  I->unwinding = true;
  for (auto& t : I->impls) {
    if (t->started && t->state != State::Finished) I->resume(t.get());
  }
  t_current = previous;
}

Engine* Engine::current() {
  return t_current;
}

const EngineConfig& Engine::config() const {
  return impl_->cfg;
}
std::uint64_t Engine::seed() const {
  return impl_->cfg.seed;
}
bool Engine::preemption_from_environment() const {
  return impl_->preemption_from_env;
}
Rng& Engine::rng(Stream stream) {
  return impl_->rngs[static_cast<int>(stream)];
}

Thread* Engine::spawn(std::string name, std::function<void()> body, ThreadKind kind) {
  EngineImpl* I = impl_.get();
  if (I->unwinding) return nullptr;
  if (kind == ThreadKind::Processor && I->processor != nullptr)
    die("a second Processor thread was spawned; there is at most one");
  auto pub = std::make_unique<Thread>();
  auto impl = std::make_unique<ThreadImpl>();
  pub->id_ = static_cast<std::uint32_t>(I->threads.size() + 1);
  pub->name_ = std::move(name);
  pub->kind_ = kind;
  pub->impl_ = impl.get();
  impl->pub = pub.get();
  impl->body = std::move(body);
  impl->since = I->now;
  if (kind == ThreadKind::Processor) I->processor = impl.get();
  ThreadImpl* t = impl.get();
  I->threads.push_back(std::move(pub));
  I->impls.push_back(std::move(impl));
  I->make_runnable(t);
  if (I->current != nullptr) I->update_horizon();
  return t->pub;
}

Thread* Engine::self() {
  return impl_->current != nullptr ? impl_->current->pub : nullptr;
}

std::vector<Thread*> Engine::threads() const {
  std::vector<Thread*> out;
  out.reserve(impl_->threads.size());
  for (auto& t : impl_->threads) out.push_back(t.get());
  return out;
}

const char* Engine::state_name(const Thread* thread) const {
  const ThreadImpl* t = EngineImpl::of(thread);
  if (t->state == State::Blocked && t->for_input) return "waiting for input";
  return state_text(t->state);
}

bool Engine::in_event() const {
  return impl_->in_event;
}
std::size_t Engine::pending_events() const {
  return impl_->events.size();
}

Outcome Engine::run_until(const std::function<bool()>& done, Nanos limit) {
  Engine* previous = t_current;
  t_current = this;
  struct Restore {
    Engine* p;
    ~Restore() { t_current = p; }
  } restore{previous};
  return impl_->run(done ? &done : nullptr, limit, false);
}

Outcome Engine::run_until_finished(Thread* thread, Nanos limit) {
  return run_until([thread] { return thread->finished(); }, limit);
}

Outcome Engine::run_for(Nanos duration) {
  Engine* previous = t_current;
  t_current = this;
  struct Restore {
    Engine* p;
    ~Restore() { t_current = p; }
  } restore{previous};
  return impl_->run(nullptr, duration, true);
}

void Engine::fail(const std::string& message) {
  EngineImpl* I = impl_.get();
  I->record_failure(message);
  if (I->current != nullptr) {
    if (I->unwinding) throw Unwind{};
    I->current->state = State::Abandoned;
    I->current->what = "abandoned after fail()";
    I->current->object = nullptr;
    I->current->since = I->now;
    I->suspend(Reason::Fail);
    std::abort();  // suspend() only comes back by throwing when the engine unwinds
  }
  if (I->in_event) throw EventStop{};
  throw Failure(message);
}

void Engine::fail_soft(const std::string& message) {
  impl_->record_failure(message);
}
bool Engine::failed() const {
  return impl_->failed;
}

std::string Engine::report() const {
  const EngineImpl* I = impl_.get();
  std::string out;
  if (I->failed)
    out += "failure: " + I->failure + " (" + I->failure_where + ")\n";
  else if (I->deadlocked)
    out += "deadlock: no thread can run and nothing is due at " + format_time(I->now) + "\n";
  else if (I->idle)
    out += "idle: no thread can run, nothing is due, and a thread waits for input at " +
           format_time(I->now) + "\n";
  else
    out += "engine state at " + format_time(I->now) + "\n";
  out += seed_note(*this) + "\n";
  // Objects are numbered by first appearance, so that two runs print the same text.
  std::vector<const void*> objects;
  auto object_id = [&objects](const void* p) {
    auto pos = std::find(objects.begin(), objects.end(), p);
    if (pos == objects.end()) {
      objects.push_back(p);
      return objects.size();
    }
    return static_cast<std::size_t>(pos - objects.begin()) + 1;
  };
  std::size_t finished = 0;
  out += "threads:\n";
  for (auto& t : I->impls) {
    if (t->state == State::Finished) {
      ++finished;
      continue;
    }
    char head[64];
    std::snprintf(head, sizeof head, "  #%u ", t->pub->id());
    out += head;
    out += "\"" + t->pub->name() + "\" " + kind_text(t->pub->kind()) + " " + state_name(t->pub);
    if (t->state == State::Blocked || t->state == State::Sleeping || t->state == State::Abandoned) {
      if (t->what != nullptr) out += std::string(" on \"") + t->what + "\"";
      if (t->object != nullptr) out += " object#" + std::to_string(object_id(t->object));
      out += " since " + format_time(t->since);
      if (t->state != State::Abandoned && t->deadline != kNever)
        out += " until " + format_time(t->deadline);
    }
    out += "\n";
  }
  if (finished != 0) out += "  (" + std::to_string(finished) + " finished)\n";
  out += "pending timed events: " + std::to_string(I->events.size()) + "\n";
  return out;
}

Nanos Engine::now() const {
  return impl_->now;
}

void Engine::charge(Nanos cost) {
  EngineImpl* I = impl_.get();
  I->now += cost;
  if (I->now < I->horizon && !I->posted.load(std::memory_order_relaxed)) return;
  I->point_slow();
}

void Engine::yield() {
  EngineImpl* I = impl_.get();
  if (I->now < I->horizon && !I->posted.load(std::memory_order_relaxed)) return;
  I->point_slow();
}

Nanos Engine::next_tick_after(Nanos t) const {
  const Nanos tick = impl_->cfg.clock_tick;
  if (tick == 0) return t;
  const Nanos n = t / tick + 1;
  if (n > kNever / tick) return kNever;
  return n * tick;
}

bool Engine::block(const char* what, const void* object, Nanos deadline) {
  return impl_->wait(what, object, deadline, false);
}

bool Engine::block_for_input(const char* what, const void* object, Nanos deadline) {
  return impl_->wait(what, object, deadline, true);
}

bool Engine::waiting_for_input(const Thread* thread) const {
  const ThreadImpl* t = EngineImpl::of(thread);
  return t->state == State::Blocked && t->for_input;
}

bool EngineImpl::wait(const char* what, const void* object, Nanos deadline, bool input) {
  EngineImpl* I = this;
  ThreadImpl* t = I->current;
  if (t == nullptr) {
    if (I->in_event) die("block() called from a timed event; events never wait");
    die("block() called outside a simulated thread");
  }
  if (I->unwinding) return false;
  t->for_input = input;
  t->state = State::Blocked;
  t->what = what;
  t->object = object;
  t->since = I->now;
  t->deadline = deadline;
  t->woken = false;
  ++t->wait_gen;
  if (deadline != kNever) I->push(deadline, t, t->wait_gen);
  I->suspend(Reason::Wait);
  t->for_input = false;
  return t->woken;
}

void Engine::wake(Thread* thread) {
  EngineImpl* I = impl_.get();
  ThreadImpl* t = EngineImpl::of(thread);
  if (t->state != State::Blocked) return;
  t->woken = true;
  ++t->wait_gen;
  I->make_runnable(t);
  if (I->current != nullptr) I->update_horizon();
}

void Engine::sleep_until(Nanos deadline) {
  EngineImpl* I = impl_.get();
  ThreadImpl* t = I->current;
  if (t == nullptr) {
    if (I->in_event) die("sleep_until() called from a timed event; events never wait");
    die("sleep_until() called outside a simulated thread");
  }
  if (I->unwinding) return;
  if (deadline == kNever) die("sleep_until(kNever) would sleep forever");
  t->state = State::Sleeping;
  t->what = "sleep";
  t->object = nullptr;
  t->since = I->now;
  t->deadline = deadline;
  ++t->wait_gen;
  I->push(deadline, t, t->wait_gen);
  I->suspend(Reason::Wait);
}

EventId Engine::at(Nanos t, std::function<void()> fn) {
  EngineImpl* I = impl_.get();
  if (t < I->now) t = I->now;  // the past is gone: run at the next opportunity
  const EventId id = I->push(t, nullptr, 0);
  I->events.emplace(id, std::move(fn));
  if (I->current != nullptr) I->update_horizon();
  return id;
}

EventId Engine::after(Nanos delay, std::function<void()> fn) {
  const Nanos now = impl_->now;
  return at(delay > kNever - now ? kNever : now + delay, std::move(fn));
}

bool Engine::cancel(EventId id) {
  EngineImpl* I = impl_.get();
  const bool found = I->events.erase(id) != 0;
  if (found && I->current != nullptr) I->update_horizon();
  return found;
}

void Engine::post(std::function<void()> fn) {
  EngineImpl* I = impl_.get();
  {
    std::lock_guard<std::mutex> lock(I->post_mutex);
    I->posts.push_back(std::move(fn));
    I->posted.store(true, std::memory_order_relaxed);
  }
  I->post_cv.notify_all();
}

std::uint64_t Engine::trace_hash() const {
  return impl_->trace;
}
void Engine::trace_mix(std::uint64_t value) {
  impl_->mix(value);
}
std::uint64_t Engine::switch_count() const {
  return impl_->switches;
}

const char* to_string(Outcome outcome) {
  switch (outcome) {
    case Outcome::Finished:
      return "Finished";
    case Outcome::Deadlock:
      return "Deadlock";
    case Outcome::Failed:
      return "Failed";
    case Outcome::TimeLimit:
      return "TimeLimit";
    case Outcome::Idle:
      return "Idle";
  }
  return "?";
}

std::string seed_note(const Engine& engine) {
  const auto s = std::to_string(engine.seed());
  // A run without preemption replays from its seed alone. Otherwise the probability is part
  // of the replay, also when the test set it itself: the line then still works if the test's
  // own value changes later.
  const double preemption = engine.config().preemption;
  if (preemption == 0.0 && !engine.preemption_from_environment())
    return "seed=" + s + " (replay with K718_SEED=" + s + ")";
  // The shortest fixed form that reads back as the same double, so the replay is exact.
  char p[64];
  const auto r = std::to_chars(p, p + sizeof p, preemption, std::chars_format::fixed);
  std::string ps = r.ec == std::errc{} ? std::string(p, r.ptr) : std::string();
  if (ps.empty()) {
    std::snprintf(p, sizeof p, "%.20f", preemption);
    ps = p;
  }
  return "seed=" + s + " preemption=" + ps + " (replay with K718_SEED=" + s +
         " K718_PREEMPT=" + ps + ")";
}

}  // namespace sim
