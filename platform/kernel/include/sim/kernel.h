// The machine-facing side of the kernel stand-in.
//
// One Kernel runs over one sim::Engine: it owns the object namespace, the I/O manager, the
// interrupt and DPC processor, pool, DMA common buffers, the verifier and the fault plan. The
// drivers see it only through <wdm.h>; the machine (PCI bus, bus driver, PnP and power
// managers, harness, Win32 stand-in) drives it through this header.
//
// Everything here runs on the engine's OS thread. Calls marked "simulated thread" must be
// made from inside a simulated thread (they may block or call driver code); the others may
// also be made from timed events or from outside run().
//
// This header does not include <wdm.h>; WDM records are forward-declared by their tags, so a
// unit that only drives the machine need not see the driver's headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"

struct _DRIVER_OBJECT;
struct _DEVICE_OBJECT;
struct _IRP;
struct _IO_STACK_LOCATION;
struct _UNICODE_STRING;

namespace sim::kernel {

using DriverObject = ::_DRIVER_OBJECT;
using DeviceObject = ::_DEVICE_OBJECT;
using Status = std::int32_t;  // NTSTATUS
using Handle = void*;         // HANDLE

// The value of every byte of a buffered-I/O system buffer that the caller's input did not
// cover, as uninitialised pool would read. A reply byte with this value was not written.
constexpr std::uint8_t kBufferMarker = 0xCD;

// Windows access bits used by user_open (GENERIC_READ / GENERIC_WRITE).
constexpr std::uint32_t kGenericRead = 0x80000000u;
constexpr std::uint32_t kGenericWrite = 0x40000000u;

// A class GUID, laid out as GUID.
struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
  friend bool operator==(const Guid&, const Guid&) = default;
};

// ---- hardware ---------------------------------------------------------------------------------

// The model behind a memory window or a port range. Offsets are relative to the start of the
// window; width is 1, 2 or 4 bytes; any offset inside the window is delivered (the model
// answers unaligned or odd accesses as its hardware would). Values are zero-extended.
struct IoHandler {
  virtual ~IoHandler() = default;
  virtual std::uint32_t read(std::uint64_t offset, unsigned width) = 0;
  virtual void write(std::uint64_t offset, unsigned width, std::uint32_t value) = 0;
};

// An interrupt resource given to one device: the vector and IRQL the driver connects with.
struct InterruptLine {
  std::uint32_t vector = 0;
  std::uint8_t level = 0;      // device IRQL (KIRQL)
  std::uint64_t affinity = 1;  // KAFFINITY
};

// ---- processes ---------------------------------------------------------------------------------

// What a user-mode handle refers to. Files, events and threads share one handle table per
// process, as on Windows: a value names one object of one kind.
enum class HandleKind { File, Event, Thread };

// The exit code of a thread or process that is still running (STILL_ACTIVE).
constexpr std::uint32_t kStillActive = 259;

// A user-mode process: its handle table and its elevation (administrator token).
class Process {
 public:
  virtual ~Process() = default;
  virtual std::uint32_t id() const = 0;
  virtual const std::string& name() const = 0;
  virtual bool elevated() const = 0;
  virtual std::size_t open_handle_count() const = 0;
  virtual std::size_t open_handle_count(HandleKind kind) const = 0;
  // A process set to end with its last thread (end_with_last_thread) has ended once that
  // thread is gone; its exit code is kStillActive until then.
  virtual bool ended() const = 0;
  virtual std::uint32_t exit_code() const = 0;
};

// ---- verifier ---------------------------------------------------------------------------------

struct BugCheck {
  std::string rule;     // short name of the check, e.g. "IRP_COMPLETED_TWICE"
  std::string call;     // the kernel routine that found it
  std::string thread;   // simulated thread name
  std::string details;  // driver, tag, addresses, statuses...
  Nanos time = 0;
};

// A live pool allocation group: same owner, tag and size.
struct PoolLeak {
  std::string driver;  // service name of the owning driver image
  std::uint32_t tag = 0;
  std::size_t size = 0;
  std::size_t count = 0;
};

class Verifier {
 public:
  virtual ~Verifier() = default;
  // Every bug check raised so far (a bug check also stops the run through Engine::fail).
  virtual const std::vector<BugCheck>& bug_checks() const = 0;
  // Readable text of all bug checks and of the live pool per driver.
  virtual std::string report() const = 0;
  // Live allocations of the driver, grouped by tag and size (deterministic order).
  virtual std::vector<PoolLeak> live_pool(DriverObject* driver) const = 0;
  // Bug check LEAKED_POOL when the driver still owns pool; returns true when none is left.
  virtual bool check_leaks(DriverObject* driver) = 0;
  // Pool in use by the driver, bytes.
  virtual std::size_t pool_bytes(DriverObject* driver) const = 0;
  // A check of the machine's own built-in drivers (the bus driver) found a misuse by the driver
  // that called it: the same bug check as the kernel's own checks. Simulated thread.
  [[noreturn]] virtual void raise(const std::string& rule, const std::string& call,
                                  const std::string& details) = 0;
};

// ---- fault injection -------------------------------------------------------------------------

enum class FaultSite : int {
  ExAllocatePoolWithTag,
  IoAllocateIrp,
  IoCreateDevice,
  IoAttachDeviceToDeviceStack,
  MmMapIoSpace,
  IoConnectInterrupt,
  IoGetDmaAdapter,
  AllocateCommonBuffer,
  IoRegisterDeviceInterface,
  PsCreateSystemThread,
  ObReferenceObjectByHandle,
  Count
};

// Seeded fault injection per call site (draws come from Stream::Fault). A site fails, as the
// routine documents its failure, either always, on its n-th call counted from when the rule
// was set, or with a probability per call. A rule may be limited to calls made on behalf of
// one driver (null: any caller, including the machine's built-in drivers).
class FaultPlan {
 public:
  virtual ~FaultPlan() = default;
  virtual void fail_always(FaultSite site, DriverObject* only = nullptr) = 0;
  virtual void fail_nth(FaultSite site, std::uint64_t n, DriverObject* only = nullptr) = 0;
  virtual void fail_with_probability(FaultSite site, double p, DriverObject* only = nullptr) = 0;
  virtual void clear(FaultSite site) = 0;
  virtual void clear_all() = 0;
  virtual std::uint64_t calls(FaultSite site) const = 0;     // calls seen since construction
  virtual std::uint64_t injected(FaultSite site) const = 0;  // failures injected
  static const char* name(FaultSite site);                   // "ExAllocatePoolWithTag"...
  static bool from_name(std::string_view name, FaultSite* out);
};

// ---- namespace introspection ----------------------------------------------------------------

struct InterfaceInfo {
  Guid class_guid{};
  std::u16string symbolic_link;  // e.g. u"\\??\\PCI#VEN_...#{guid}"
  bool enabled = false;
  DeviceObject* pdo = nullptr;
};

struct SymbolicLinkInfo {
  std::u16string name;    // e.g. u"\\DosDevices\\718_0" (as created)
  std::u16string target;  // what it points at
};

// ---- the kernel ------------------------------------------------------------------------------

using DriverInitRoutine = Status (*)(DriverObject*, ::_UNICODE_STRING*);

// Result of a request the machine sent and waited for.
struct IrpResult {
  Status status = 0;
  std::uint64_t information = 0;
};

class Kernel {
 public:
  // Creates the Processor thread on the engine. One kernel per engine.
  explicit Kernel(Engine& engine);
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // The kernel of the running engine (null when none).
  static Kernel* current();
  Engine& engine();

  // ---- hardware -----------------------------------------------------------------------------
  // A memory window at a physical address. MmMapIoSpace of a range inside it returns an address
  // in a reserved, inaccessible region; the register routines reach the handler, a direct
  // dereference faults and is turned into a bug check. Register accesses charge
  // costs.register_read / register_write.
  void map_mmio(std::uint64_t physical_base, std::uint64_t length, IoHandler& handler);
  // Removes the window; later accesses through a mapping of it are bug checks.
  void unmap_mmio(std::uint64_t physical_base);
  // An I/O port range (READ_/WRITE_PORT_*); charges costs.port_access.
  void map_ports(std::uint32_t base, std::uint32_t length, IoHandler& handler);
  void unmap_ports(std::uint32_t base);
  // Live MmMapIoSpace mappings of a driver (hardware check at removal/unload).
  std::size_t live_mappings(DriverObject* driver) const;

  // ---- host memory seen by devices ----------------------------------------------------------
  // Bus-master access to DMA common buffers. A range outside the live common buffers is a
  // verifier failure (DMA_OUTSIDE_COMMON_BUFFER) and returns false. No cost is charged.
  bool dma_read(std::uint32_t bus_address, void* data, std::size_t length);
  bool dma_write(std::uint32_t bus_address, const void* data, std::size_t length);
  // Host address of a live common-buffer range (null when outside): a fast path for models
  // that stream many small pieces into one buffer; valid until the buffer is freed.
  void* dma_host_address(std::uint32_t bus_address, std::size_t length);

  // ---- interrupts ---------------------------------------------------------------------------
  // A fresh vector with its IRQL (deterministic: vectors from 0x50 upwards). Several devices
  // may be given the same line by the machine: the lines are level-sensitive and shared.
  InterruptLine allocate_interrupt();
  // Asserts or deasserts a level-sensitive line on behalf of one source (a device). The line is
  // asserted while any source asserts it; while asserted and connected, the processor calls
  // every ISR connected to the vector, in connection order, until one claims it, and again
  // while the line stays asserted.
  void set_interrupt_line(std::uint32_t vector, bool asserted, std::uint32_t source = 0);

  // ---- drivers -----------------------------------------------------------------------------
  // Loads a driver image (a shared module exporting DriverEntry) afresh (own globals) and calls
  // DriverEntry at PASSIVE_LEVEL in the calling simulated thread. Returns the driver object,
  // or null when the image cannot be loaded or DriverEntry fails (its status in *status).
  DriverObject* load_driver(const std::string& image_path, std::u16string_view service_name,
                            Status* status = nullptr);  // simulated thread
  // A driver whose code is linked into the process (built-in components, white-box tests).
  DriverObject* load_builtin_driver(DriverInitRoutine entry, std::u16string_view service_name,
                                    Status* status = nullptr);  // simulated thread
  // Calls DriverUnload, checks the driver's pool and mappings (leak bug checks), frees the
  // driver object and closes the image. Its devices must be deleted. Simulated thread.
  void unload_driver(DriverObject* driver);
  // When set, the driver is unloaded as soon as its last device object is deleted.
  void set_unload_when_unused(DriverObject* driver, bool unload);
  bool driver_loaded(DriverObject* driver) const;
  // Calls the driver's AddDevice for a PDO (simulated thread, PASSIVE_LEVEL).
  Status call_add_device(DriverObject* driver, DeviceObject* pdo);
  std::u16string service_name(DriverObject* driver) const;

  // ---- device stacks ------------------------------------------------------------------------
  DeviceObject* top_of_stack(DeviceObject* device) const;     // highest attached object
  DeviceObject* lower_device(DeviceObject* device) const;     // the one it is attached to
  DeviceObject* bottom_of_stack(DeviceObject* device) const;  // the PDO
  // Allocates a request for the top of the target's stack with 'stack' as its first location
  // (MajorFunction, MinorFunction, Parameters; the rest is filled in), sends it with
  // IofCallDriver (PoCallDriver for IRP_MJ_POWER), waits for completion and frees it.
  // IoStatus.Status is preset to 'initial_status' (STATUS_NOT_SUPPORTED for PnP, as Windows
  // does). Simulated thread.
  IrpResult send_irp_and_wait(DeviceObject* target, const ::_IO_STACK_LOCATION& stack,
                              Status initial_status);

  // IoGetDeviceProperty answers from here: property is DEVICE_REGISTRY_PROPERTY.
  void set_device_property(DeviceObject* pdo, int property, std::vector<std::uint8_t> bytes);
  void set_device_property_failure(DeviceObject* pdo, int property, Status status);

  // Opens of any device in the stack need an elevated process when set (else ACCESS_DENIED).
  void set_device_security(DeviceObject* any_in_stack, bool admin_only);
  // Opens of the stack are refused with STATUS_NO_SUCH_DEVICE while set (surprise removal).
  void set_device_removed(DeviceObject* any_in_stack, bool removed);
  // Handles open on the stack (every process), and a callback run (from the closing thread)
  // whenever the count drops to 0. The callback stays installed until replaced by another or
  // by an empty function.
  std::size_t open_handles(DeviceObject* any_in_stack) const;
  void on_handles_closed(DeviceObject* any_in_stack, std::function<void()> callback);

  // ---- namespace ----------------------------------------------------------------------------
  std::vector<InterfaceInfo> interfaces() const;
  std::vector<SymbolicLinkInfo> symbolic_links() const;
  std::vector<std::u16string> named_devices() const;  // e.g. u"\\Device\\ToyA"

  // ---- power --------------------------------------------------------------------------------
  // IoIsWdmVersionAvailable(6, 0) answers this (default true). Without it, power requests
  // of a device are serialised (the next one waits for PoStartNextPowerIrp of the previous
  // one) and must be sent with PoCallDriver.
  void set_wdm_available(bool available);
  bool wdm_available() const;
  // The device power state last given to PoSetPowerState for the object (1 = D0 ... 4 = D3;
  // 0 = never set).
  int device_power_state(DeviceObject* device) const;
  // Live PoRegisterSystemState registrations: their flags (ES_*), in registration order.
  std::vector<std::uint32_t> system_state_registrations() const;

  // ---- processes and the user/kernel boundary -----------------------------------------------
  Process* create_process(std::string name, bool elevated);
  // A user thread of the process (ThreadKind::User). Its exit code is 0 when the body returns,
  // or what user_exit_thread gave. Null when the process has ended.
  Thread* spawn_user_thread(Process* process, std::string name, std::function<void()> body);
  // The process of the running thread (null for system threads).
  Process* current_process() const;
  // Every user thread that has not ended, with its process, in the order they were started.
  std::vector<std::pair<Process*, Thread*>> live_user_threads() const;
  // From now on the process ends when its last thread ends, as a program's process does when
  // its main thread returns and no other thread is left: the handles still open are closed
  // (files see IRP_MJ_CLEANUP and IRP_MJ_CLOSE, from that last thread), the exit code is
  // recorded and on_end runs, on that thread. Harness processes without it never end.
  void end_with_last_thread(Process* process, std::function<void()> on_end = {});
  void set_exit_code(Process* process, std::uint32_t code);

  // ---- user-mode objects ----------------------------------------------------------------------
  // What kernel32's event, thread and wait calls reach. All run in a user thread; the handles
  // belong to its process. A handle of another kind fails with STATUS_OBJECT_TYPE_MISMATCH, an
  // unknown or closed one with STATUS_INVALID_HANDLE.
  Status user_create_event(bool manual_reset, bool initially_signalled, Handle* out);
  Status user_set_event(Handle event);
  Status user_reset_event(Handle event);
  // Waits for an event or a thread (signalled when it ends); an auto-reset event is reset by
  // the wait it satisfies. kUserWaitInfinite never times out; 0 only tests; any other time-out
  // ends on the first clock tick at or after it. STATUS_WAIT_0 (0) or STATUS_TIMEOUT.
  static constexpr std::uint32_t kUserWaitInfinite = 0xFFFFFFFFu;
  Status user_wait(Handle object, std::uint32_t milliseconds);
  // A new user thread of the caller's process running body; its handle keeps the thread
  // object (and its exit code) after the thread has ended, until closed.
  Status user_create_thread(std::function<std::uint32_t()> body, Handle* out,
                            std::uint32_t* thread_id);
  Status user_thread_exit_code(Handle thread, std::uint32_t* code);  // kStillActive meanwhile
  // Ends the calling user thread with the code (unwinds its stack to the thread's start).
  [[noreturn]] void user_exit_thread(std::uint32_t code);

  // Win32 paths such as u"\\\\.\\718_0" or u"\\\\.\\718_0\\TALVEKA_CFG" resolve through
  // \DosDevices (\??) links, also links that point at a device interface's link name, to the
  // top of the device stack. The file object's FileName is the remainder after the device
  // (u"\\TALVEKA_CFG"; empty without a file part). desired_access: kGenericRead/kGenericWrite.
  // Each call charges costs.control_request. All of these run in a user thread of a process
  // (the handle belongs to that process).
  Status user_open(std::u16string_view path, std::uint32_t desired_access, Handle* out);
  Status user_open(std::string_view path_utf8, std::uint32_t desired_access, Handle* out);
  // Closes a handle of any kind. A file's: IRP_MJ_CLEANUP, and IRP_MJ_CLOSE when the last
  // reference to the file object goes. An event or a thread object goes with its last
  // reference (a running thread holds its own).
  Status user_close(Handle handle);
  // Buffered control request. FILE_READ_ACCESS in the code needs read access on the handle,
  // FILE_WRITE_ACCESS write access, else STATUS_ACCESS_DENIED before the driver sees it. These
  // three need a file handle.
  Status user_device_io_control(Handle handle, std::uint32_t code, const void* in,
                                std::uint32_t in_length, void* out, std::uint32_t out_length,
                                std::uint32_t* returned);
  Status user_read(Handle handle, void* buffer, std::uint32_t length, std::uint32_t* returned);
  Status user_write(Handle handle, const void* buffer, std::uint32_t length,
                    std::uint32_t* returned);

  // ---- verifier and faults --------------------------------------------------------------------
  Verifier& verifier();
  FaultPlan& faults();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::kernel
