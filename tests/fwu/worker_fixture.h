// Running the updater's workers as the progress window runs them: on a worker thread of the
// updater's process, with a stand-in for the window's side of the progress channel that serves
// one request per 10 ms timer tick, as the window does, and records each request with the
// values it read. Tests compare that record with the pattern the worker must post.
#pragma once

#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <vector>

#include "board/firmware_files.h"
#include "fwu_fixture.h"
#include "workers.h"

namespace fwutest {

using Bytes = std::vector<std::uint8_t>;

// One request as the window served it: range and step only where the request reads them.
struct Post {
  LONG code = 0;
  LONG range = 0;
  LONG step = 0;
  bool operator==(const Post&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Post& p) {
  os << p.code;
  if (p.code == PROGRESS_SET_RANGE)
    os << "(" << std::hex << p.range << std::dec << "," << p.step << ")";
  if (p.code == PROGRESS_SET_STEP) os << "(" << p.step << ")";
  return os;
}

// The pattern a worker must post, built in the words of the Parts.
struct Pattern {
  std::vector<Post> v;
  Pattern& range(LONG range, LONG step) {
    v.push_back({PROGRESS_SET_RANGE, range, step});
    return *this;
  }
  Pattern& step_size(LONG step) {
    v.push_back({PROGRESS_SET_STEP, 0, step});
    return *this;
  }
  Pattern& steps(std::size_t n) {
    for (std::size_t i = 0; i < n; i++) v.push_back({PROGRESS_STEP, 0, 0});
    return *this;
  }
  Pattern& restart() {
    v.push_back({PROGRESS_RESTART, 0, 0});
    return *this;
  }
  Pattern& finished() {
    v.push_back({PROGRESS_FINISHED, 0, 0});
    return *this;
  }
};

// The first difference of two request records, readable in a failure message.
inline std::string first_difference(const std::vector<Post>& got, const std::vector<Post>& want) {
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
  std::ostringstream os;
  os << got.size() << " requests, " << want.size() << " expected; first difference at " << i;
  if (i < got.size()) os << ": got " << got[i];
  if (i < want.size()) os << ", expected " << want[i];
  return os.str();
}

struct WorkerRun {
  std::vector<Post> posts;
  LONG update_failed = -1;
  DWORD exit_code = 0xDEAD;
  bool done = false;
};

class WorkerTest : public UpdaterTest {
 protected:
  // Starts worker(argument) as the progress window starts it, with the channel served every
  // 10 ms; the run goes on while the test runs the machine (finish_run).
  void start_run(WORKER_ROUTINE worker, void* argument) {
    run_ = WorkerRun{};
    m().spawn(*updater_, "progress window", [this, worker, argument] {
      progress_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
      ASSERT_NE(progress_event, nullptr);
      update_failed = 0;
      progress_request = PROGRESS_IDLE;
      HANDLE thread = CreateThread(nullptr, 0, worker, argument, 0, nullptr);
      ASSERT_NE(thread, nullptr);
      for (;;) {
        Sleep(10);
        LONG code = progress_request;
        if (code < PROGRESS_SET_RANGE || code > PROGRESS_FINISHED) continue;
        Post post{code, 0, 0};
        if (code == PROGRESS_SET_RANGE) post.range = progress_range;
        if (code == PROGRESS_SET_RANGE || code == PROGRESS_SET_STEP) post.step = progress_step;
        run_.posts.push_back(post);
        progress_request = PROGRESS_IDLE;
        SetEvent(progress_event);
        if (code == PROGRESS_FINISHED) {
          EXPECT_EQ(WaitForSingleObject(thread, INFINITE), DWORD(WAIT_OBJECT_0));
          GetExitCodeThread(thread, &run_.exit_code);
          CloseHandle(thread);
          break;
        }
      }
      run_.update_failed = update_failed;
      CloseHandle(progress_event);
      progress_event = nullptr;
      run_.done = true;
    });
  }

  // Runs the machine until the run has ended (the worker joined).
  WorkerRun finish_run(sim::Nanos limit = 3600 * kSecond) {
    machine::Result r = m().run_until([this] { return run_.done; }, limit);
    EXPECT_TRUE(r.finished()) << r.report << "\n" << m().seed_note();
    EXPECT_TRUE(run_.done) << "the worker did not end";
    return run_;
  }

  // Runs the machine until cond holds (for a fault injected in the middle of an operation).
  void run_until(std::function<bool()> cond, sim::Nanos limit = 3600 * kSecond) {
    machine::Result r = m().run_until(cond, limit);
    ASSERT_TRUE(r.finished()) << r.report << "\n" << m().seed_note();
    ASSERT_FALSE(run_.done) << "the worker ended before the condition held";
  }

  WorkerRun run_worker(WORKER_ROUTINE worker, void* argument) {
    start_run(worker, argument);
    return finish_run();
  }

  // The entry of board_table whose board carries the mezzanine of this kind (0 for the first
  // board, whatever it carries).
  ULONG entry_of(USHORT mezzanine_kind) {
    for (ULONG i = 0; i < board_table.count; i++)
      if (board_table.entries[i].mezzanine_kind == mezzanine_kind) return i;
    ADD_FAILURE() << "no board with kind " << std::hex << mezzanine_kind;
    return 0;
  }

  // A file for a worker to read: written here, opened for binary reading.
  FILE* open_for_worker(const std::string& name, const Bytes& bytes) {
    std::filesystem::path path = work_dir() / name;
    FILE* f = std::fopen(path.string().c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!f) return nullptr;
    if (!bytes.empty()) {
      EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
    return std::fopen(path.string().c_str(), "rb");
  }

  // A file for a worker to write (a backup), opened for binary writing.
  FILE* create_for_worker(const std::string& name) {
    FILE* f = std::fopen((work_dir() / name).string().c_str(), "wb");
    EXPECT_NE(f, nullptr);
    return f;
  }

  Bytes file_bytes(const std::string& name) {
    std::ifstream in(work_dir() / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path work_dir() {
    if (folder_.empty()) fresh_folder();
    std::filesystem::create_directories(folder_ / "files");
    return folder_ / "files";
  }

  // A bridge register as the main window reads it (IOCTL_MZRW_READ_MEMORY of space 0).
  ULONG bridge_register(ULONG entry, ULONG offset) {
    ULONG value = 0;
    run([&] {
      MEMORY_REQUEST request = {K718_SPACE_BRIDGE, 4, offset, 0};
      EXPECT_EQ(dev_io_control(board_table.entries[entry].handle, IOCTL_MZRW_READ_MEMORY, &request,
                               sizeof(request), &value, sizeof(value)),
                1);
    });
    return value;
  }

  WorkerRun run_;
};

}  // namespace fwutest
