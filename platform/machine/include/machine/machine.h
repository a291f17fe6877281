// The simulated computer as a test or a tool drives it.
//
// A Machine owns one engine, one kernel stand-in, a PCI bus with the boards of its
// description, the PCI bus driver below each board's stack, the PnP manager, the power manager
// and the user processes. Tests describe a machine, install a driver, start the boards and then
// act as applications (processes whose threads call the Win32 stand-in) or as kernel code (a
// system thread at PASSIVE_LEVEL), and finally assert on the boards, the debug output and the
// verifier's report.
//
// Calling convention of the harness: every operation that the real system performs in a
// thread (a PnP request, a power transition) runs in a simulated system thread. Called from
// outside the simulation, the operation spawns that thread and runs the engine until it is
// done; called from inside a simulated thread, it hands the work to a system thread and waits
// for it there. Either way the call returns when the operation has finished, and its Result
// says how the run went.
//
// This header is free of <wdm.h> and <windows.h>: application-side tests include it beside
// <windows.h>, white-box tests beside <wdm.h>.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/harness.h"
#include "engine/engine.h"
#include "sim/kernel.h"
#include "sim/user_spec.h"

struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;

namespace sim::win32 {
class Desktop;
}

namespace machine {

using sim::Nanos;

constexpr Nanos kMicrosecond = 1'000;
constexpr Nanos kMillisecond = 1'000'000;
constexpr Nanos kSecond = 1'000'000'000;
// Virtual time a harness operation may take before it is reported as stuck.
constexpr Nanos kDefaultLimit = 3600 * kSecond;

// ---- describing a machine ----------------------------------------------------------------------

// How the PCI bus driver answers a request that it finishes: inside the call, or later.
enum class Answer {
  AtOnce,  // completed inside IofCallDriver
  Pended,  // STATUS_PENDING, completed after BoardSpec::pend_delay from a system thread
};

// The IRQL at which the bus driver completes a device power request.
enum class PowerCompletion { Passive, Dispatch, Either };

struct BoardSpec {
  board::BoardDescription board;  // kind of mezzanine, D1/D2, boots_at_power_on, NV folder

  // Resources the bus reports for the function, in base-address-register order (bridge
  // registers as memory, bridge registers as I/O, the local window as memory), then the
  // interrupt.
  bool has_interrupt = true;               // false: no interrupt descriptor at all
  bool local_window_prefetchable = false;  // report the local window as prefetchable memory
  int extra_memory_ranges = 0;             // further 4 KiB memory ranges after the board's own
                                           // (a list with more than six port/memory ranges)

  // Device properties of the PDO: 0 = answered; any other value is the NTSTATUS with which
  // IoGetDeviceProperty fails for that property.
  std::uint32_t bus_number_failure = 0;
  std::uint32_t address_failure = 0;

  // How the bus driver answers IRP_MN_START_DEVICE: its status (0 = success) and when.
  std::uint32_t start_status = 0;
  Answer start_answer = Answer::AtOnce;
  // How it answers IRP_MN_READ_CONFIG / IRP_MN_WRITE_CONFIG.
  Answer config_answer = Answer::AtOnce;
  Nanos pend_delay = 20 * kMicrosecond;
  // At which IRQL it completes device set-power requests: as Windows allows, a bus driver may
  // complete them at DISPATCH_LEVEL, also for a power-pageable stack, so that the completion
  // routines above run there. Either: each request's level is a seeded draw (Stream::Hardware).
  PowerCompletion device_power_completion = PowerCompletion::Passive;
};

struct MachineSpec {
  std::vector<BoardSpec> boards;  // board i sits at bus `bus`, device 2 + i, function 0
  sim::EngineConfig engine;       // seed, clock tick, costs...
  bool wdm6_available = true;     // what IoIsWdmVersionAvailable(6, 0) answers
  int bus = 0;                    // the boards' bus number
  // Every board's INTA# on one shared line (true), or one line per board.
  bool shared_interrupt_line = true;
  // As Windows does: a start that fails is followed by IRP_MN_REMOVE_DEVICE.
  bool remove_after_failed_start = true;
  // Virtual time from power-on until the system loads drivers (firmware and boot loader): a
  // board that boots by itself has finished booting when its driver first sees it.
  Nanos firmware_time = 2 * kSecond;
  // User mode: drive letters and their host folders, the clocks (system time at power-on,
  // tick count start, time-zone bias), and what every process starts with.
  sim::win32::UserSpec user;

  // One board with the given mezzanine; NV state in `nv_folder` (empty: in memory only).
  static MachineSpec single_board(board::Mezzanine mezzanine = board::Mezzanine::K742,
                                  std::filesystem::path nv_folder = {});
  // A machine folder made by `k718-machine init` (a description file plus one NV folder per
  // board); created with factory contents when it does not exist yet.
  static MachineSpec from_folder(const std::filesystem::path& folder);
};

// ---- drivers -----------------------------------------------------------------------------------

// A driver image: a MODULE built against <wdm.h> (loaded afresh on each install, so its
// globals start over), or an entry routine linked into the test (white-box tests, built-in
// components).
struct DriverImage {
  std::filesystem::path module;
  void* entry = nullptr;  // an NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING)

  static DriverImage from_module(std::filesystem::path path) { return {std::move(path), nullptr}; }
  template <typename Entry>
  static DriverImage in_process(Entry* entry_routine) {
    return {{}, reinterpret_cast<void*>(entry_routine)};
  }
};

// ---- programs ----------------------------------------------------------------------------------

// An application as a loadable image: a MODULE built against <windows.h> that defines
// WinMain (C linkage through its declaration in <windows.h>). It is loaded afresh for each
// process that runs it, so every run starts from zeroed globals.
struct ProgramImage {
  std::filesystem::path module;

  static ProgramImage from_module(std::filesystem::path path) { return {std::move(path)}; }
};

// ---- results -----------------------------------------------------------------------------------

struct Result {
  sim::Outcome outcome = sim::Outcome::Finished;
  std::int32_t status = 0;  // NTSTATUS of the operation (the request's final status)
  std::string report;       // the engine's report and the seed when the run did not finish
  bool ok() const { return outcome == sim::Outcome::Finished && status >= 0; }
  bool finished() const { return outcome == sim::Outcome::Finished; }
};

enum class BoardState {
  // On the bus with no function driver: before install, and again after an orderly removal or a
  // failed start (a driver can be installed again).
  Present,
  Added,  // AddDevice done, not started (or its start failed)
  Started,
  Stopped,          // stopped for a resource rebalance; a new start follows
  SurpriseRemoved,  // gone from the bus; IRP_MN_REMOVE_DEVICE waits for the last handle
  Removed,          // gone from the bus after a surprise removal: no stack, no PDO
};

// Where the bus put a board.
struct SlotInfo {
  int bus = 0;
  int device = 0;
  int function = 0;
  struct Range {
    std::uint64_t base = 0;
    std::uint32_t length = 0;
    bool is_port = false;
    bool prefetchable = false;
  };
  std::vector<Range> ranges;  // in base-address-register order, then the extra ranges
  std::uint32_t vector = 0;   // interrupt vector (0 when the board has no interrupt)
  std::uint8_t irql = 0;      // the line's device IRQL
};

// One power request seen by a board's bus driver (the bottom of its stack).
struct PowerRecord {
  Nanos time = 0;
  std::uint8_t minor = 0;  // IRP_MN_SET_POWER (2) or IRP_MN_QUERY_POWER (3) ...
  bool system = false;     // true: SystemPowerState, false: DevicePowerState
  int state = 0;  // SYSTEM_POWER_STATE (1 = S0, 4 = S3) or DEVICE_POWER_STATE (1 = D0, 4 = D3)
  std::int32_t status = 0;  // how the bus driver completed it
};

struct PowerResult : Result {
  bool vetoed = false;  // a query was refused; the system stayed in S0
  int vetoing_board = -1;
  std::int32_t veto_status = 0;
};

// One register or port access, recorded while tracing is on.
struct Access {
  enum Window : std::int8_t {
    Config = -1,       // configuration space, through the bus driver or mechanism #1
    ConfigPorts = -2,  // the mechanism's ports themselves: offset 0 = 0xCF8 ... 7 = 0xCFF;
                       // board is the addressed board, or -1 when nothing answers
  };
  Nanos time = 0;
  std::int8_t board = 0;
  std::int8_t window = 0;  // base-address-register index, or Config
  std::uint8_t width = 0;
  bool write = false;
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
};

// ---- processes
// -----------------------------------------------------------------------------------

class Machine;

// What a process starts with besides its name.
struct ProcessStart {
  bool elevated = true;
  // Its environment; unset: the description's (MachineSpec::user.environment). The host's
  // environment is never read.
  std::optional<sim::win32::Environment> environment;
  // A Windows path naming a folder; empty: the description's start directory.
  std::string current_directory;
};

// A user-mode process of the simulated machine; its threads call the Win32 stand-in.
class Process {
 public:
  const std::string& name() const { return name_; }
  bool elevated() const { return elevated_; }
  // Every OutputDebugStringA of the process, one string per call, in order.
  std::vector<std::string> debug_output() const;
  void* kernel_process() const { return kernel_process_; }  // sim::kernel's process object
  // A process that runs a program ends with its last thread; its exit code is WinMain's
  // result (STILL_ACTIVE, 259, until then). Harness processes never end.
  bool ended() const;
  std::uint32_t exit_code() const;
  // The instance handle of the program image it runs (null before start_program and once the
  // process has ended).
  void* instance() const;

 private:
  friend class Machine;
  std::string name_;
  bool elevated_ = true;
  void* kernel_process_ = nullptr;
  struct MachineImpl* machine_ = nullptr;
};

// ---- the machine
// ---------------------------------------------------------------------------------

class Machine {
 public:
  explicit Machine(MachineSpec spec);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  sim::Engine& engine();
  sim::kernel::Kernel& kernel();
  sim::win32::Desktop& desktop();  // user mode's owner (sim/desktop.h)
  std::uint64_t seed() const;
  std::string seed_note() const;  // "seed=N (replay with K718_SEED=N)"
  const MachineSpec& spec() const;

  // ---- boards ----------------------------------------------------------------------------------
  int board_count() const;
  board::Board& board(int index);
  board::Harness& harness(int index);  // the board models' test access (board/harness.h)
  const SlotInfo& slot(int index) const;
  BoardState state(int index) const;
  _DEVICE_OBJECT* pdo(int index) const;  // the bus driver's device object of the board
  _DEVICE_OBJECT* top(int index) const;  // the top of the board's stack (null when none)
  // The board's power-management control/status power bits (0 = D0 ... 3 = D3).
  int pci_power_state(int index);

  // ---- drivers and PnP -------------------------------------------------------------------------
  // Installs a driver from its INF: binds it to every board whose hardware IDs match a model
  // of the INF and applies the INF's device security to those stacks. AddDevice follows at
  // once for every bound board; start_boards() starts them.
  Result install(const DriverImage& image, const std::filesystem::path& inf);
  // The same without an INF: the driver is bound to every board, no device security.
  Result install_service(const DriverImage& image, std::string service = "k718");
  _DRIVER_OBJECT* driver() const;  // the function driver object, null before install

  Result start_boards();  // IRP_MN_START_DEVICE to every added board
  Result start_board(int index);
  // Orderly removal: IRP_MN_QUERY_REMOVE_DEVICE, then IRP_MN_REMOVE_DEVICE. Refused with
  // STATUS_DEVICE_BUSY (nothing sent) while handles are open on the stack; a refused query
  // is followed by IRP_MN_CANCEL_REMOVE_DEVICE and its status reported.
  Result remove_board(int index);
  // The board disappears from the bus (from now on it reads all ones); IRP_MN_SURPRISE_REMOVAL
  // is sent at once, IRP_MN_REMOVE_DEVICE once the last handle on the stack has closed.
  Result surprise_remove(int index);
  // A resource rebalance: IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE; restart_board sends
  // the new IRP_MN_START_DEVICE (same resources).
  Result stop_board(int index);
  Result restart_board(int index);
  // One PnP request with a given minor function, exactly as the PnP manager would send it.
  Result send_pnp(int index, std::uint8_t minor);
  // Removes every remaining board in order and unloads the driver (the verifier's leak check
  // runs then).
  Result shutdown();

  // ---- power -----------------------------------------------------------------------------------
  void set_wdm_available(bool available);
  // System sleep: IRP_MN_QUERY_POWER (system, S3) to every started stack, then, unless one
  // refused, IRP_MN_SET_POWER (system, S3). A refused query vetoes the sleep: the stacks that
  // were queried get IRP_MN_SET_POWER (system, S0).
  PowerResult sleep(int system_state = 4);
  PowerResult wake();  // IRP_MN_SET_POWER (system, S0) to every stack
  bool asleep() const;
  const std::vector<PowerRecord>& power_log(int index) const;
  int system_state_registrations() const;  // PoRegisterSystemState handles alive

  // ---- processes and threads ---------------------------------------------------------------
  Process& create_process(std::string name, bool elevated = true);
  // A start directory that names no folder is reported in problems(); the process then
  // starts in the description's.
  Process& create_process(std::string name, ProcessStart start);
  // A user thread of the process (Win32 calls are allowed in it).
  sim::Thread* spawn(Process& process, std::string name, std::function<void()> body);
  // Runs a program in the process: loads the image afresh, and calls its
  // WinMain(instance, NULL, command_line, SW_SHOWDEFAULT) on a new user thread of the process
  // (named "<process>: main"). From then on the process ends when its last thread ends: the
  // handles left open are closed, the exit code is WinMain's result, and the image is closed.
  // One program per process. Returns the main thread, or null with the reason in *why.
  sim::Thread* start_program(Process& process, const ProgramImage& image,
                             std::string command_line = {}, std::string* why = nullptr);
  // A system thread at PASSIVE_LEVEL (kernel context: white-box tests call driver routines).
  sim::Thread* spawn_system(std::string name, std::function<void()> body);

  // Runs until every user thread of every process has finished. A run in which only threads
  // waiting for input are left ends Idle (the operator's turn), not in a deadlock.
  Result run(Nanos limit = kDefaultLimit);
  Result run_until_finished(sim::Thread* thread, Nanos limit = kDefaultLimit);
  Result run_until(const std::function<bool()>& done, Nanos limit = kDefaultLimit);
  Result run_for(Nanos duration);
  // Runs until every process waits for input: each process that has a user thread left has
  // all of them in Engine::block_for_input (a window thread in its message loop, whatever
  // timers it has set). Finished as soon as that holds, also when no user thread is left; Idle
  // when nothing else can happen but some process is not waiting for input (a thread blocked
  // for good), with the report.
  Result run_until_input(Nanos limit = kDefaultLimit);
  // spawn + run until the body has returned.
  Result run_in_process(Process& process, std::function<void()> body, Nanos limit = kDefaultLimit);
  Result run_in_process(bool elevated, std::function<void()> body, Nanos limit = kDefaultLimit);
  Result run_in_kernel(std::function<void()> body, Nanos limit = kDefaultLimit);

  // ---- trace ---------------------------------------------------------------------------------
  // Off by default; when off, an access costs one predictable branch.
  void set_trace(bool on);
  const std::vector<Access>& trace() const;
  void clear_trace();

  // ---- verifier --------------------------------------------------------------------------------
  std::string verifier_report() const;
  // Empty when there was no bug check, no deadlock, no leak reported and no request is
  // outstanding at a bus driver; otherwise a description of each problem and the seed.
  std::string problems() const;

 private:
  std::unique_ptr<struct MachineImpl> impl_;
};

// Boots a machine, installs the driver and starts every board: the usual start of a test.
// Returns null (with the reason in *why) when any step fails.
std::unique_ptr<Machine> boot(MachineSpec spec, const DriverImage& image,
                              const std::filesystem::path& inf, std::string* why = nullptr);

}  // namespace machine
