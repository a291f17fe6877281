// Private state of the kernel stand-in, shared by its source files.
#pragma once

#include <wdm.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "sim/kernel.h"

// The stand-in's own records behind the WDM objects' opaque pointers.
struct _KTHREAD {
  DISPATCHER_HEADER Header;  // Type 6; signalled when the thread ends
  LONG references = 0;
  sim::Thread* thread = nullptr;
  NTSTATUS exit_status = STATUS_SUCCESS;
};

struct _OBJECT_TYPE {
  const char* name;
};

namespace sim::kernel {

struct DriverRecord;
struct DeviceRecord;
struct ProcessImpl;
struct InterruptRecord;

constexpr UCHAR kTypeNotificationEvent = 0;
constexpr UCHAR kTypeSynchronizationEvent = 1;
constexpr UCHAR kTypeMutant = 2;
constexpr UCHAR kTypeSemaphore = 5;
constexpr UCHAR kTypeThread = 6;

// One waiting thread on one dispatcher object; lives on the waiter's stack.
// Left uninitialised on purpose: a wait fills only the blocks it uses, and waits are frequent.
struct WaitBlock {
  LIST_ENTRY entry;
  Thread* thread;
  struct WaitGroup* group;
  int index;
};

struct WaitGroup {
  bool satisfied = false;
  int which = -1;
};

// Per simulated thread (slot kSlotKernel).
struct KThreadState {
  Thread* thread = nullptr;
  KIRQL irql = PASSIVE_LEVEL;
  int spin_locks_held = 0;
  std::vector<KMUTEX*> mutexes;
  DriverRecord* driver = nullptr;  // whose code runs now
  ProcessImpl* process = nullptr;
  _KTHREAD* object = nullptr;  // thread object (system threads of drivers)
  bool system_thread = false;
  // A reusable request and system buffer for this thread's user-mode calls.
  IRP* cached_irp = nullptr;
  std::vector<std::uint8_t> system_buffer;
  bool request_done = false;
  bool waiting_request = false;
};

// Private part of every IRP, in front of it in the same allocation.
struct IrpPrivate {
  std::uint64_t magic;
  enum class Owner { Driver, User, Machine, PowerRequest } owner = Owner::Driver;
  enum class State { Idle, InFlight, Completing, Completed } state = State::Idle;
  int frames = 0;         // IofCallDriver calls active on it
  int routine_depth = 0;  // completion routines of it running now
  bool free_pending = false;
  std::uint64_t seq = 0;  // completion steps counter
  int stack_count = 0;
  DriverRecord* allocator = nullptr;
  // Per stack location (index 0 = lowest): pending mark seen, completion passed.
  std::vector<std::uint8_t> marked;
  std::vector<std::uint8_t> pm_pending;  // queued by the power manager: pending for its sender
  std::vector<NTSTATUS> returned;        // dispatch result, checked when completion passes
  std::vector<std::uint8_t> returned_valid;
  std::vector<std::uint64_t> passed_seq;
  std::vector<NTSTATUS> passed_status;
  // Waiter for user and machine requests.
  Thread* waiter = nullptr;
  bool done = false;
  std::uint32_t caller_output = 0;  // output length for the Information check
  // PoRequestPowerIrp.
  PREQUEST_POWER_COMPLETE power_callback = nullptr;
  PVOID power_context = nullptr;
  PDEVICE_OBJECT power_target = nullptr;
  UCHAR power_minor = 0;
  POWER_STATE power_state{};
};

constexpr std::uint64_t kIrpLive = 0x4952504c49564531ull;
constexpr std::uint64_t kIrpFreed = 0x49525046524545ull;

inline IrpPrivate* irp_private(PIRP irp) {
  return reinterpret_cast<IrpPrivate*>(reinterpret_cast<char*>(irp) - sizeof(IrpPrivate));
}

struct DriverRecord {
  DRIVER_OBJECT object{};
  DRIVER_EXTENSION extension{};
  std::u16string service;
  std::string service_utf8;
  std::u16string name_buffer;
  void* image = nullptr;  // dlopen handle; null for built-in drivers
  int live_devices = 0;
  int active_frames = 0;
  int queued_work = 0;  // work items queued and not yet run to the end: they keep the image
  bool unload_when_unused = false;
  bool unloading = false;
  bool loaded = true;
  std::uint64_t id = 0;
};

struct DeviceRecord {
  PDEVICE_OBJECT device = nullptr;
  DriverRecord* driver = nullptr;
  PDEVICE_OBJECT lower = nullptr;  // attached to
  std::u16string name;
  bool deleted = false;
  bool freed = false;
  int references = 0;  // file objects
  // Stack-wide state lives on the PDO's record.
  bool admin_only = false;
  bool removed = false;
  std::size_t open_handles = 0;
  std::function<void()> on_closed;
  std::map<int, std::vector<std::uint8_t>> properties;
  std::map<int, NTSTATUS> property_failures;
  int power_state = 0;
  std::uint32_t instance = 0;
  // Power IRPs without WDM 6.0: the active one per type and the waiting ones.
  PIRP power_active[2] = {nullptr, nullptr};
  std::deque<PIRP> power_queue[2];
};

struct InterruptRecord {
  PKSERVICE_ROUTINE isr = nullptr;
  PVOID context = nullptr;
  ULONG vector = 0;
  KIRQL irql = 0;
  KIRQL sync_irql = 0;
  KINTERRUPT_MODE mode = LevelSensitive;
  bool share = false;
  DriverRecord* driver = nullptr;
  Thread* lock_owner = nullptr;
  bool connected = true;
};

struct VectorState {
  std::uint32_t vector = 0;
  KIRQL level = 0;
  std::uint64_t sources = 0;  // bit per source asserting (sources >= 64 share bit 63)
  bool stalled = false;       // last delivery was not claimed; wait for a change
  bool edge = false;          // a rising edge not yet delivered
  std::vector<InterruptRecord*> isrs;
};

struct Window {
  std::uint64_t base = 0;
  std::uint64_t length = 0;
  IoHandler* handler = nullptr;
  bool live = true;
};

struct Mapping {
  std::uintptr_t lo = 0, hi = 0;  // the pages it owns, its guard page included
  std::uintptr_t address = 0;     // first byte given to the driver
  std::uint64_t length = 0;
  std::uint64_t physical = 0;
  Window* window = nullptr;  // null: nothing behind it
  DriverRecord* driver = nullptr;
  bool live = true;
};

struct PortRange {
  std::uint32_t base = 0;
  std::uint32_t length = 0;
  IoHandler* handler = nullptr;
};

struct CommonBuffer {
  std::uint32_t bus = 0;
  std::uint32_t length = 0;
  std::uint8_t* host = nullptr;
  struct AdapterRecord* adapter = nullptr;
};

struct AdapterRecord {
  DMA_ADAPTER adapter{};
  DriverRecord* driver = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  int buffers = 0;
  bool live = true;
};

struct PoolBlock {
  std::size_t size = 0;
  ULONG tag = 0;
  DriverRecord* owner = nullptr;
};

struct InterfaceRecord {
  GUID guid{};
  std::u16string link;
  PDEVICE_OBJECT pdo = nullptr;
  bool enabled = false;
};

struct LinkRecord {
  std::u16string name;   // normalised (\??\...)
  std::u16string shown;  // as created
  std::u16string target;
};

struct HandleEntry {
  PFILE_OBJECT file = nullptr;
  std::uint32_t access = 0;
  _KTHREAD* thread = nullptr;  // kernel handles of thread objects
  bool used = false;
};

// An event created from user mode: a dispatcher event and the references that keep it (one
// per handle, one per wait in progress).
struct UserEvent {
  KEVENT event{};
  int references = 0;
};

// A user thread as its handles see it. The thread object is a notification event for waits:
// signalled, for every waiter, once the thread has ended.
struct UserThread {
  KEVENT ended{};
  Thread* thread = nullptr;
  struct ProcessImpl* process = nullptr;
  std::uint32_t exit_code = kStillActive;
  int references = 0;  // one per handle, one per wait in progress, one while it runs
};

// One slot of a process's handle table. Files, events and threads share the table, so that
// one handle value names one object of one kind.
struct UserHandle {
  HandleKind kind = HandleKind::File;
  bool used = false;
  PFILE_OBJECT file = nullptr;
  std::uint32_t access = 0;  // files: the desired access of the open
  UserEvent* event = nullptr;
  UserThread* thread = nullptr;
};

struct ProcessImpl : Process {
  std::uint32_t pid = 0;
  std::string process_name;
  bool is_elevated = false;
  std::vector<UserHandle> handles;
  int live_threads = 0;
  int threads_started = 0;
  bool ends_with_last_thread = false;
  bool has_ended = false;
  std::uint32_t exit_status = kStillActive;
  std::function<void()> on_end;
  std::uint32_t id() const override { return pid; }
  const std::string& name() const override { return process_name; }
  bool elevated() const override { return is_elevated; }
  std::size_t open_handle_count() const override;
  std::size_t open_handle_count(HandleKind kind) const override;
  bool ended() const override { return has_ended; }
  std::uint32_t exit_code() const override { return exit_status; }
};

struct FaultRule {
  enum class Kind { None, Always, Nth, Probability } kind = Kind::None;
  std::uint64_t n = 0;
  double p = 0;
  DriverObject* only = nullptr;
  std::uint64_t calls = 0;
  std::uint64_t injected = 0;
  std::uint64_t counted = 0;  // calls matched since the rule was set
};

class FaultPlanImpl : public FaultPlan {
 public:
  explicit FaultPlanImpl(Engine& engine) : engine_(engine) {}
  void fail_always(FaultSite site, DriverObject* only) override;
  void fail_nth(FaultSite site, std::uint64_t n, DriverObject* only) override;
  void fail_with_probability(FaultSite site, double p, DriverObject* only) override;
  void clear(FaultSite site) override;
  void clear_all() override;
  std::uint64_t calls(FaultSite site) const override;
  std::uint64_t injected(FaultSite site) const override;
  // True when this call should fail.
  bool hit(FaultSite site, DriverRecord* caller);

 private:
  Engine& engine_;
  std::array<FaultRule, static_cast<int>(FaultSite::Count)> rules_{};
};

class VerifierImpl : public Verifier {
 public:
  explicit VerifierImpl(struct Kernel::Impl& k) : k_(k) {}
  const std::vector<BugCheck>& bug_checks() const override { return checks_; }
  std::string report() const override;
  std::vector<PoolLeak> live_pool(DriverObject* driver) const override;
  bool check_leaks(DriverObject* driver) override;
  std::size_t pool_bytes(DriverObject* driver) const override;
  [[noreturn]] void raise(const std::string& rule, const std::string& call,
                          const std::string& details) override;
  std::vector<BugCheck> checks_;

 private:
  struct Kernel::Impl& k_;
};

struct Kernel::Impl {
  explicit Impl(Kernel& self, Engine& e);
  ~Impl();
  void release_memory();
  bool gone = false;  // the Kernel object has been destroyed; only unwinding frames remain

  Kernel& self;
  Engine& engine;
  const CostTable& costs;
  VerifierImpl verifier;
  FaultPlanImpl faults;

  // Threads.
  Thread* processor = nullptr;
  std::vector<std::unique_ptr<KThreadState>> thread_states;
  KThreadState event_state;  // for calls from timed events
  KThreadState* state();     // the running thread's
  KThreadState* state_of(Thread* t);

  // Interrupts and DPCs.
  std::vector<std::unique_ptr<VectorState>> vectors;
  std::vector<std::unique_ptr<InterruptRecord>> interrupts;
  LIST_ENTRY dpc_queue;
  bool processor_idle = false;
  std::uint32_t next_vector = 0x50;
  VectorState* find_vector(std::uint32_t v);
  void wake_processor();
  void processor_main();
  bool deliver_interrupts();
  std::vector<Thread*> dpc_flush_waiters;
  int dpcs_running = 0;

  // Dispatcher objects with waiters linked to them (an object re-initialised while waited on
  // would lose them).
  std::unordered_map<const void*, int> waited;

  // Spin lock and interrupt lock waiters.
  std::vector<std::pair<const void*, Thread*>> lock_waiters;
  void wait_lock(const void* lock, const char* what);
  void wake_lock(const void* lock);

  // Drivers and devices.
  std::vector<std::unique_ptr<DriverRecord>> drivers;
  std::vector<std::unique_ptr<DeviceRecord>> devices;
  std::uint64_t next_driver_id = 1;
  std::uint32_t next_instance = 0;
  DeviceRecord* record(PDEVICE_OBJECT d) const {
    return reinterpret_cast<DeviceRecord*>(d->DeviceObjectExtension);
  }
  static DriverRecord* record(PDRIVER_OBJECT d) {
    return reinterpret_cast<DriverRecord*>(d->DriverSection);
  }
  DeviceRecord* stack_root(PDEVICE_OBJECT d) const;  // the PDO's record
  void device_deleted(DriverRecord* driver);
  void release_device(DeviceRecord* rec);
  void unload(DriverRecord* driver);

  // Calls into driver code, with the owning driver recorded for pool and faults.
  struct DriverCall {
    DriverCall(Impl& k, DriverRecord* d);
    DriverCall(Impl& k, KThreadState* s, DriverRecord* d);
    ~DriverCall();
    Impl& k;
    KThreadState* st;
    DriverRecord* saved;
    DriverRecord* driver;
  };

  // Requests.
  PIRP allocate_irp(int stack_size, IrpPrivate::Owner owner);
  void free_irp_memory(PIRP irp);
  std::deque<PIRP> irp_quarantine;
  std::unordered_map<PIRP, bool> live_irps;  // every request not yet freed (leaks stay reachable)
  void finish_request(PIRP irp);             // completion reached the top
  void wait_request(PIRP irp);
  NTSTATUS call_driver(PDEVICE_OBJECT device, PIRP irp, bool power_call);
  void check_irp(PIRP irp, const char* call);
  NTSTATUS user_request(KThreadState* st, Handle h, UCHAR major, ULONG code, const void* in,
                        ULONG in_len, void* out, ULONG out_len, ULONG* returned);
  Thread* power_worker = nullptr;
  std::deque<std::pair<PDEVICE_OBJECT, PIRP>> power_ready;
  void power_worker_main();

  // Pool.
  std::unordered_map<void*, PoolBlock> pool;
  std::deque<std::pair<void*, std::size_t>> quarantine;
  std::size_t quarantine_bytes = 0;
  void* pool_alloc(std::size_t size, ULONG tag, DriverRecord* owner, bool zero);
  void pool_free(void* p, ULONG tag, bool check_tag, const char* call);
  DriverRecord* system_owner = nullptr;  // placeholder for allocations of the kernel itself

  // I/O space.
  void init_io_region();
  std::uint8_t* io_region = nullptr;
  std::size_t io_region_size = 0;
  std::size_t io_region_used = 0;
  std::vector<std::unique_ptr<Window>> windows;
  std::vector<std::unique_ptr<Mapping>> mappings;
  Mapping* last_mapping = nullptr;
  std::vector<PortRange> ports;
  Mapping* find_mapping(std::uintptr_t address);
  std::uint32_t register_read(volatile void* address, unsigned width, const char* call);
  void register_write(volatile void* address, unsigned width, std::uint32_t value,
                      const char* call);
  std::uint32_t port_read(std::uintptr_t port, unsigned width, const char* call);
  void port_write(std::uintptr_t port, unsigned width, std::uint32_t value, const char* call);

  // DMA.
  std::vector<std::unique_ptr<AdapterRecord>> adapters;
  std::vector<CommonBuffer> buffers;  // sorted by bus address
  std::uint32_t next_bus = 0x10000000;
  const CommonBuffer* last_buffer = nullptr;
  CommonBuffer* find_buffer(std::uint32_t bus, std::size_t length);

  // Namespace.
  std::vector<InterfaceRecord> interfaces;
  std::vector<LinkRecord> links;
  bool wdm_available = true;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> system_states;
  std::uint64_t next_system_state = 1;

  // Processes and handles.
  std::vector<std::unique_ptr<ProcessImpl>> processes;
  std::uint32_t next_pid = 4;
  std::vector<HandleEntry> kernel_handles;
  std::vector<std::unique_ptr<_KTHREAD>> thread_objects;
  std::vector<std::unique_ptr<UserEvent>> user_events;
  std::vector<std::unique_ptr<UserThread>> user_threads;
  ProcessImpl* process_of_caller();
  UserHandle* user_handle(ProcessImpl* p, Handle h);
  Handle add_user_handle(ProcessImpl* p, const UserHandle& entry);
  void release_event(UserEvent* e);
  void release_user_thread(UserThread* t);
  Thread* spawn_in_process(ProcessImpl* p, std::string name, std::function<std::uint32_t()> body,
                           UserThread** object);
  void user_thread_ended(ProcessImpl* p, UserThread* t, std::uint32_t code);
  void close_file(PFILE_OBJECT file);
  void end_process(ProcessImpl* p);
  PDEVICE_OBJECT resolve_path(std::u16string path, std::u16string* rest);

  // Verifier.
  [[noreturn]] void bug_check(const char* rule, const char* call, const std::string& details);
  void require_irql(KIRQL max, const char* call);
  void require_irql(KIRQL max, const char* call, KThreadState* st) {
    if (st->irql > max) irql_failure(max, call, st);
  }
  [[noreturn]] void irql_failure(KIRQL max, const char* call, KThreadState* st);
  std::string thread_name() const;
};

Kernel::Impl& K();  // the running kernel; bug-checks when there is none
void reset_irp(PIRP irp, NTSTATUS status);
// A UNICODE_STRING over a fresh, NUL-terminated copy in pool: the kernel's own (owner null), or
// charged to the driver that must free it.
void set_unicode(UNICODE_STRING* u, const std::u16string& s, Kernel::Impl& k,
                 DriverRecord* owner = nullptr);

std::u16string to_u16(std::string_view s);
std::string to_utf8(std::u16string_view s);
std::u16string from_unicode(PCUNICODE_STRING s);
std::u16string upcase(std::u16string_view s);
std::string hex(std::uint64_t v);

}  // namespace sim::kernel
