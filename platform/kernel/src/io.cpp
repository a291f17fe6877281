// The I/O manager: driver images, driver and device objects, requests and their completion,
// and the object namespace. The user boundary is in user.cpp, the power calls in power.cpp.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>

#include "kernel_impl.h"

namespace sim::kernel {

namespace {

// Default handler that new_driver puts in the MajorFunction slots. It completes the request itself
// and then returns the same status, as call_driver compares the returned value with the status the
// request was completed with. The return uses the constant and not irp->IoStatus, because the
// request may already be gone after IofCompleteRequest.
NTSTATUS io_invalid_device_request(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

std::u16string normalise(std::u16string_view name) {
  std::u16string s = upcase(name);
  static const std::u16string dos = u"\\DOSDEVICES\\";
  static const std::u16string global = u"\\GLOBAL\?\?\\";
  if (s.rfind(dos, 0) == 0)
    s = u"\\\?\?\\" + s.substr(dos.size());
  else if (s.rfind(global, 0) == 0)
    s = u"\\\?\?\\" + s.substr(global.size());
  return s;
}

// True when 'prefix' names 'path' itself or a component-aligned beginning of it.
bool prefix_of(const std::u16string& prefix, const std::u16string& path) {
  // The comparison is case-sensitive, so both arguments must already have gone through normalise.
  if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  return path.size() == prefix.size() || path[prefix.size()] == u'\\';
}

std::u16string guid_text(const GUID& g) {
  char buf[64];
  // The text is 38 characters with its braces, so it fits the buffer with its terminator.
  std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return to_u16(buf);
}

}  // namespace

// Fills u with a pool copy of s that is charged to owner and must be freed by whoever receives the
// string. Length leaves out the terminator and MaximumLength counts it: for three characters they
// are 6 and 8.
void set_unicode(UNICODE_STRING* u, const std::u16string& s, Kernel::Impl& k, DriverRecord* owner) {
  std::size_t bytes = (s.size() + 1) * 2;
  auto* buf = static_cast<char16_t*>(k.pool_alloc(bytes, 0x206f4953 /* "Sio " */, owner, true));
  std::copy(s.begin(), s.end(), buf);
  buf[s.size()] = 0;
  u->Buffer = reinterpret_cast<PWSTR>(buf);
  u->Length = static_cast<USHORT>(s.size() * 2);
  u->MaximumLength = static_cast<USHORT>(bytes);
}

// ---- driver images ----------------------------------------------------------------------------

static DriverRecord* new_driver(Kernel::Impl& k, std::u16string_view service) {
  // Builds the record and links its driver object, extension and names together. The driver object
  // and both name strings point into the record, so it lives on the heap and k.drivers takes over
  // the owning pointer, which leaves the address unchanged. Nothing here runs driver code;
  // run_entry does that.
  auto rec = std::make_unique<DriverRecord>();
  DriverRecord* d = rec.get();
  d->id = k.next_driver_id++;
  d->service = std::u16string(service);
  d->service_utf8 = to_utf8(service);
  // The string must be complete before DriverName.Buffer takes its data pointer below. Changing
  // name_buffer or service later could move the characters and leave the driver object with a
  // stale pointer.
  d->name_buffer = u"\\Driver\\" + d->service;
  d->object.Type = 4;
  d->object.Size = sizeof(DRIVER_OBJECT);
  d->object.DriverSection = d;
  d->object.DriverExtension = &d->extension;
  d->extension.DriverObject = &d->object;
  d->object.DriverName.Buffer = reinterpret_cast<PWSTR>(d->name_buffer.data());
  d->object.DriverName.Length = static_cast<USHORT>(d->name_buffer.size() * 2);
  d->object.DriverName.MaximumLength = d->object.DriverName.Length;
  d->extension.ServiceKeyName.Buffer = reinterpret_cast<PWSTR>(d->service.data());
  d->extension.ServiceKeyName.Length = static_cast<USHORT>(d->service.size() * 2);
  d->extension.ServiceKeyName.MaximumLength = d->extension.ServiceKeyName.Length;
  // With a handler in each slot, a driver needs to set just the majors it supports, and the others
  // are completed with STATUS_INVALID_DEVICE_REQUEST.
  for (auto& f : d->object.MajorFunction) f = io_invalid_device_request;
  k.drivers.push_back(std::move(rec));
  return d;
}

// Common second half of both load paths: runs DriverEntry on the calling thread, checks what it
// left behind and returns the driver object, or null when the entry failed. A failed driver keeps
// its record in k.drivers, with loaded false and no image. Status may be null; otherwise it
// receives the value the entry returned.
static DriverObject* run_entry(Kernel::Impl& k, DriverRecord* d, DriverInitRoutine entry,
                               Status* status) {
  if (k.engine.self() == nullptr) {
    k.engine.fail_soft("load_driver must be called from a simulated thread");
    if (status) *status = STATUS_UNSUCCESSFUL;
    return nullptr;
  }
  d->object.DriverInit = reinterpret_cast<PDRIVER_INITIALIZE>(entry);
  // The registry path lives in this local string, so the UNICODE_STRING given to DriverEntry is
  // valid just for the length of that call. MaximumLength equals Length, so a driver may not count
  // on a terminator within it.
  std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + d->service;
  UNICODE_STRING reg{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2),
                     reinterpret_cast<PWSTR>(path.data())};
  KThreadState* st = k.state();
  KIRQL irql = st->irql;
  if (irql != PASSIVE_LEVEL)
    k.bug_check("IRQL_NOT_LESS_OR_EQUAL", "DriverEntry", "driver loaded above PASSIVE_LEVEL");
  NTSTATUS s;
  {
    // The inner block ends the DriverCall as soon as the entry returns, before the checks below
    // are made.
    Kernel::Impl::DriverCall call(k, d);
    s = entry(&d->object, &reg);
  }
  if (st->irql != irql)
    k.bug_check("IRQL_CHANGED_ACROSS_CALL", "DriverEntry",
                "returned at IRQL " + std::to_string(st->irql));
  if (status) *status = s;
  // Devices a driver creates in DriverEntry are ready when it returns: the I/O manager clears
  // their initialising flag itself.
  if (NT_SUCCESS(s))
    for (PDEVICE_OBJECT dev = d->object.DeviceObject; dev != nullptr; dev = dev->NextDevice)
      dev->Flags &= ~DO_DEVICE_INITIALIZING;
  // call_driver calls the slot for a major without testing it for null, so a table with a hole is
  // reported here, at load time.
  for (auto f : d->object.MajorFunction)
    if (f == nullptr)
      k.bug_check("NULL_DISPATCH_ROUTINE", "DriverEntry", d->service_utf8 + " left a major null");
  if (!NT_SUCCESS(s)) {
    // A failed entry unloads the image without DriverUnload, as Windows does.
    d->loaded = false;
    k.verifier.check_leaks(&d->object);
    // A built-in driver has no image, so there is nothing to close for it.
    if (d->image) dlclose(d->image);
    d->image = nullptr;
    return nullptr;
  }
  return &d->object;
}

// Opens the image, finds its DriverEntry, creates the record and hands over to run_entry. An image
// that can't be opened gives STATUS_OBJECT_NAME_NOT_FOUND and one without a DriverEntry gives
// STATUS_INVALID_PARAMETER; in both cases no driver record is created.
DriverObject* Kernel::load_driver(const std::string& image_path, std::u16string_view service,
                                  Status* status) {
  auto& k = *impl_;
  static int copies = 0;
  std::string path = image_path;
  std::string temp;
  // A second live instance of an image would share the first one's globals: load a copy.
  if (void* already = dlopen(image_path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
    // RTLD_NOLOAD opens nothing new, but a handle it returns still counts as a reference. It has
    // to be given back, or the first instance's image would stay mapped after its own dlclose.
    dlclose(already);
    // The process id keeps simultaneous processes apart and the counter keeps copies within one
    // process apart: the first copy in process 4242 is /tmp/sim-driver-4242-1.so.
    temp = "/tmp/sim-driver-" + std::to_string(getpid()) + "-" + std::to_string(++copies) + ".so";
    std::ifstream in(image_path, std::ios::binary);
    std::ofstream out(temp, std::ios::binary);
    out << in.rdbuf();
    out.close();
    path = temp;
  }
  void* image = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // A mapped image survives the removal of its file, so the copy can be unlinked at once. Doing it
  // before the null test also removes it when dlopen failed.
  if (!temp.empty()) unlink(temp.c_str());
  if (image == nullptr) {
    if (status) *status = STATUS_OBJECT_NAME_NOT_FOUND;
    std::fprintf(stderr, "load_driver: %s\n", dlerror());
    return nullptr;
  }
  auto entry = reinterpret_cast<DriverInitRoutine>(dlsym(image, "DriverEntry"));
  if (entry == nullptr) {
    dlclose(image);
    if (status) *status = STATUS_INVALID_PARAMETER;
    return nullptr;
  }
  DriverRecord* d = new_driver(k, service);
  // Must be set before run_entry, whose failure path closes the image through the record.
  d->image = image;
  return run_entry(k, d, entry, status);
}

// Loads a driver whose code is linked into the program. The record's image stays null, which is
// what run_entry and unload test before they call dlclose.
DriverObject* Kernel::load_builtin_driver(DriverInitRoutine entry, std::u16string_view service,
                                          Status* status) {
  auto& k = *impl_;
  DriverRecord* d = new_driver(k, service);
  return run_entry(k, d, entry, status);
}

// Takes a driver down in a fixed order: wait until none of its code is running, call DriverUnload,
// check that it gave everything back, and only then unmap the image. Unmapping earlier would pull
// the code from under a frame that still has to return into it.
void Kernel::Impl::unload(DriverRecord* d) {
  // A second unload can arrive: with unload_when_unused set, a DriverUnload that deletes the last
  // device makes device_deleted start another one while loaded is still true. Once the first has
  // cleared loaded, the second returns here.
  if (!d->loaded) return;
  d->unloading = true;
  // Both counters are tested again after each wait, so a wake that finds one of them still above
  // zero goes back to waiting.
  while (d->active_frames > 0 || d->queued_work > 0)
    wait_lock(d, "driver code or work items still running before unload");
  // DriverUnload is optional here; a driver without one still goes through all the checks below.
  if (d->object.DriverUnload) {
    DriverCall call(*this, d);
    d->object.DriverUnload(&d->object);
  }
  // live_devices goes up in IoCreateDevice and down through IoDeleteDevice, so a value above zero
  // means DriverUnload left a device whose driver code is about to go away.
  if (d->live_devices > 0)
    bug_check("UNLOAD_WITH_DEVICES", "DriverUnload",
              d->service_utf8 + " still has " + std::to_string(d->live_devices) + " device(s)");
  d->loaded = false;
  verifier.check_leaks(&d->object);
  // Mappings, interrupts and adapters are kept in machine-wide lists, so each loop picks out the
  // entries that are still active and belong to this driver.
  for (auto& m : mappings)
    if (m->live && m->driver == d)
      bug_check("IO_SPACE_NOT_UNMAPPED", "DriverUnload",
                d->service_utf8 + " left a mapping at physical " + hex(m->physical));
  for (auto& r : interrupts)
    if (r->connected && r->driver == d)
      bug_check("INTERRUPT_STILL_CONNECTED", "DriverUnload", d->service_utf8);
  for (auto& a : adapters)
    if (a->live && a->driver == d)
      bug_check("DMA_ADAPTER_NOT_RELEASED", "DriverUnload", d->service_utf8);
  if (d->image) dlclose(d->image);
  d->image = nullptr;
  d->unloading = false;
}

void Kernel::unload_driver(DriverObject* driver) {
  impl_->unload(Impl::record(driver));
}

void Kernel::set_unload_when_unused(DriverObject* driver, bool unload) {
  Impl::record(driver)->unload_when_unused = unload;
}

bool Kernel::driver_loaded(DriverObject* driver) const {
  return Impl::record(driver)->loaded;
}

std::u16string Kernel::service_name(DriverObject* driver) const {
  return Impl::record(driver)->service;
}

// Calls the driver's AddDevice for pdo on the current thread. A driver without the routine gives
// STATUS_NOT_SUPPORTED and is not entered. AddDevice must return at the IRQL it was called at,
// whatever status it gives.
Status Kernel::call_add_device(DriverObject* driver, DeviceObject* pdo) {
  auto& k = *impl_;
  DriverRecord* d = Impl::record(driver);
  if (driver->DriverExtension->AddDevice == nullptr) return STATUS_NOT_SUPPORTED;
  KThreadState* st = k.state();
  KIRQL irql = st->irql;
  NTSTATUS s;
  {
    Impl::DriverCall call(k, d);
    s = driver->DriverExtension->AddDevice(driver, pdo);
  }
  if (st->irql != irql)
    k.bug_check("IRQL_CHANGED_ACROSS_CALL", "AddDevice",
                "returned at IRQL " + std::to_string(st->irql));
  return s;
}

// Called at the end of IoDeleteDevice. When the last device of a driver marked unload_when_unused
// goes, the unload is started on a thread of its own: the caller may be inside that very driver,
// and unload waits for its active frames to end, so calling it directly could wait for itself.
void Kernel::Impl::device_deleted(DriverRecord* d) {
  d->live_devices--;
  if (d->live_devices == 0 && d->unload_when_unused && d->loaded) {
    Impl* k = this;
    // The lambda runs after this method has returned, so it captures the two pointers by value.
    engine.spawn(
        "unload " + d->service_utf8, [k, d] { k->unload(d); }, ThreadKind::System);
  }
}

// ---- device stacks -----------------------------------------------------------------------------

DeviceRecord* Kernel::Impl::stack_root(PDEVICE_OBJECT d) const {
  // Follows the lower links down to the device that is attached to nothing. State that belongs to
  // a whole stack (admin_only, removed, open_handles, on_closed) is kept in that device's record,
  // so callers may pass any device of the stack and reach the same values.
  DeviceRecord* r = record(d);
  while (r->lower != nullptr) r = record(r->lower);
  return r;
}

// AttachedDevice leads up the stack while the record's lower leads down.
// IoAttachDeviceToDeviceStack and IoDetachDevice change the two together, so both walks see the
// same stack.
DeviceObject* Kernel::top_of_stack(DeviceObject* d) const {
  while (d->AttachedDevice != nullptr) d = d->AttachedDevice;
  return d;
}

DeviceObject* Kernel::lower_device(DeviceObject* d) const {
  return impl_->record(d)->lower;
}

DeviceObject* Kernel::bottom_of_stack(DeviceObject* d) const {
  return impl_->stack_root(d)->device;
}

void Kernel::set_device_property(DeviceObject* pdo, int property, std::vector<std::uint8_t> bytes) {
  auto* r = impl_->record(pdo);
  // IoGetDeviceProperty looks at failures first, so an old one has to go or it would hide the new
  // value.
  r->property_failures.erase(property);
  r->properties[property] = std::move(bytes);
}

// Makes later queries of this property return status. A value set earlier is kept but hidden;
// set_device_property removes the failure again.
void Kernel::set_device_property_failure(DeviceObject* pdo, int property, Status status) {
  impl_->record(pdo)->property_failures[property] = status;
}

void Kernel::set_device_security(DeviceObject* d, bool admin_only) {
  impl_->stack_root(d)->admin_only = admin_only;
}

void Kernel::set_device_removed(DeviceObject* d, bool removed) {
  impl_->stack_root(d)->removed = removed;
}

std::size_t Kernel::open_handles(DeviceObject* d) const {
  return impl_->stack_root(d)->open_handles;
}

// One callback is kept per stack, and a later call replaces the earlier one.
void Kernel::on_handles_closed(DeviceObject* d, std::function<void()> callback) {
  impl_->stack_root(d)->on_closed = std::move(callback);
}

// Read from this device's own record and not from the bottom of the stack, so devices in one stack
// can differ.
int Kernel::device_power_state(DeviceObject* d) const {
  return impl_->record(d)->power_state;
}

void Kernel::set_wdm_available(bool available) {
  impl_->wdm_available = available;
}
bool Kernel::wdm_available() const {
  return impl_->wdm_available;
}

std::vector<std::uint32_t> Kernel::system_state_registrations() const {
  std::vector<std::uint32_t> out;
  for (auto& [id, flags] : impl_->system_states) out.push_back(flags);
  return out;
}

// Returns a copy of the current list, disabled interfaces included, so later changes do not show
// in it.
std::vector<InterfaceInfo> Kernel::interfaces() const {
  std::vector<InterfaceInfo> out;
  for (auto& i : impl_->interfaces) {
    InterfaceInfo info;
    std::memcpy(&info.class_guid, &i.guid, sizeof(GUID));
    info.symbolic_link = i.link;
    info.enabled = i.enabled;
    info.pdo = i.pdo;
    out.push_back(info);
  }
  return out;
}

std::vector<SymbolicLinkInfo> Kernel::symbolic_links() const {
  std::vector<SymbolicLinkInfo> out;
  // The link is given in the spelling it was created with, not in the normalised form used for
  // matching.
  for (auto& l : impl_->links) out.push_back({l.shown, l.target});
  return out;
}

std::vector<std::u16string> Kernel::named_devices() const {
  std::vector<std::u16string> out;
  // Records of deleted devices stay in the list, so they have to be skipped here.
  for (auto& d : impl_->devices)
    if (!d->deleted && !d->name.empty()) out.push_back(d->name);
  return out;
}

// ---- requests ---------------------------------------------------------------------------------

PIRP Kernel::Impl::allocate_irp(int n, IrpPrivate::Owner owner) {
  // One block holds the private header, the IRP and its n stack locations, in that order. The
  // driver sees just the address of the IRP; the header lies directly in front of it, and its
  // address is also the one to pass to free.
  std::size_t bytes = sizeof(IrpPrivate) + sizeof(IRP) + sizeof(IO_STACK_LOCATION) * n;
  char* block = static_cast<char*>(std::malloc(bytes));
  auto* p = new (block) IrpPrivate();
  p->magic = kIrpLive;
  p->owner = owner;
  p->stack_count = n;
  // These arrays have one entry per stack location, indexed by CurrentLocation - 1. They carry
  // what call_driver and IofCompleteRequest tell each other about a location, whichever of the two
  // gets to it first.
  p->marked.assign(n, 0);
  p->pm_pending.assign(n, 0);
  p->passed_seq.assign(n, 0);
  p->passed_status.assign(n, 0);
  p->returned.assign(n, 0);
  p->returned_valid.assign(n, 0);
  // Remembered because a completion routine set by the creator of the request has no device above
  // it to name its driver; IofCompleteRequest then uses this one.
  p->allocator = state()->driver;
  PIRP irp = reinterpret_cast<PIRP>(block + sizeof(IrpPrivate));
  // Clearing starts behind the header, so the vectors already built in it are left alone.
  std::memset(static_cast<void*>(irp), 0, sizeof(IRP) + sizeof(IO_STACK_LOCATION) * n);
  irp->Type = 6;
  irp->Size = static_cast<USHORT>(sizeof(IRP) + sizeof(IO_STACK_LOCATION) * n);
  irp->StackCount = static_cast<CHAR>(n);
  // Locations are numbered 1 to n and used downwards, so a new request stands one past the last.
  // With n = 3 CurrentLocation starts at 4, and the first call_driver moves it to 3, which is
  // index 2 in the arrays.
  irp->CurrentLocation = static_cast<CHAR>(n + 1);
  irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + n;
  live_irps[irp] = true;
  return irp;
}

// Marks the request freed and puts it in the quarantine, where its magic can still be read by
// check_irp.
void Kernel::Impl::free_irp_memory(PIRP irp) {
  IrpPrivate* p = irp_private(irp);
  p->magic = kIrpFreed;
  live_irps.erase(irp);
  // Freed requests stay readable for a while, so that a late use is reported, not undefined.
  irp_quarantine.push_back(irp);
  // The queue holds 64 requests; freeing one more releases the oldest.
  if (irp_quarantine.size() > 64) {
    PIRP old = irp_quarantine.front();
    irp_quarantine.pop_front();
    IrpPrivate* op = irp_private(old);
    // The header was made with placement new in malloc memory, so its destructor is called by hand
    // before the block is freed.
    op->~IrpPrivate();
    std::free(op);
  }
}

// Entry check for the routines here that take a request from a driver. It reads the header in
// front of the IRP, so a freed request is recognised while it is still in the quarantine. One with
// free_pending set counts as freed, although its memory is still held for a frame on the stack.
void Kernel::Impl::check_irp(PIRP irp, const char* call) {
  if (irp == nullptr) bug_check("NULL_IRP", call, "");
  IrpPrivate* p = irp_private(irp);
  if (p->magic == kIrpFreed || p->free_pending)
    bug_check("IRP_USED_AFTER_FREE", call, "request " + hex(reinterpret_cast<std::uintptr_t>(irp)));
  if (p->magic != kIrpLive)
    bug_check("INVALID_IRP", call, "not a request " + hex(reinterpret_cast<std::uintptr_t>(irp)));
}

// Checks the pending rule in both directions: STATUS_PENDING must be returned exactly when the
// location was marked. call_driver uses it when completion has already passed the location,
// IofCompleteRequest when the dispatch routine returned first.
static void check_returned(Kernel::Impl& k, PIRP irp, int loc, NTSTATUS r, bool marked,
                           const char* who) {
  if (r == STATUS_PENDING && !marked)
    k.bug_check("PENDING_RETURNED_WITHOUT_MARK", who,
                "STATUS_PENDING returned without IoMarkIrpPending (stack location " +
                    std::to_string(loc) + ")");
  if (r != STATUS_PENDING && marked)
    k.bug_check("MARKED_PENDING_NOT_RETURNED", who,
                "IoMarkIrpPending called but the dispatch routine returned " + hex(ULONG(r)));
}

// Sends a request one location down: checks it, makes the next location current, runs the device's
// dispatch routine and then tests the returned status against what happened to the request
// meanwhile. power_call picks the name used in reports and lets a power request through where WDM
// 6.0 is not available.
NTSTATUS Kernel::Impl::call_driver(PDEVICE_OBJECT device, PIRP irp, bool power_call) {
  const char* call = power_call ? "PoCallDriver" : "IofCallDriver";
  check_irp(irp, call);
  KThreadState* st = state();
  require_irql(DISPATCH_LEVEL, call, st);
  DeviceRecord* rec = device ? record(device) : nullptr;
  if (rec == nullptr) bug_check("INVALID_DEVICE_OBJECT", call, "null device");
  if (rec->deleted)
    bug_check("IRP_SENT_TO_DELETED_DEVICE", call,
              "device of " + rec->driver->service_utf8 + " was deleted");
  IrpPrivate* p = irp_private(irp);
  if (p->state == IrpPrivate::State::Completed || p->state == IrpPrivate::State::Completing)
    bug_check("IRP_SENT_AFTER_COMPLETION", call, "request already completed");
  // CurrentLocation 1 is the last usable location. A request with StackCount 1 starts at 2, so the
  // first call is accepted and a second one, with no location given back in between, is reported.
  if (irp->CurrentLocation <= 1)
    bug_check("NO_MORE_IRP_STACK_LOCATIONS", call,
              "stack size " + std::to_string(irp->StackCount) + " too small");
  // The caller has filled in the next location, so the step down must come before the major
  // function is read. The number and the pointer have to move together, as completion and cancel
  // use both.
  irp->CurrentLocation--;
  irp->Tail.Overlay.CurrentStackLocation--;
  PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
  // IofCompleteRequest and IoCancelIrp read this field to learn which device and driver a location
  // belongs to.
  stack->DeviceObject = device;
  UCHAR major = stack->MajorFunction;
  if (major > IRP_MJ_MAXIMUM_FUNCTION) bug_check("INVALID_MAJOR_FUNCTION", call, hex(major));
  if (major == IRP_MJ_POWER) {
    if (!power_call && !wdm_available)
      bug_check("POWER_IRP_WITHOUT_POCALLDRIVER", call,
                "power requests must be sent with PoCallDriver before WDM 6.0");
    if ((device->Flags & DO_POWER_PAGABLE) && st->irql > PASSIVE_LEVEL)
      bug_check("IRQL_NOT_LESS_OR_EQUAL", call,
                "power request to a power-pageable device above PASSIVE_LEVEL");
  }
  int loc = irp->CurrentLocation - 1;
  // A driver above that marked the request pending and skipped its location shares it with
  // this one: that mark is the caller's, and this driver may still complete and return.
  bool premarked = (stack->Control & SL_PENDING_RETURNED) != 0;
  p->marked[loc] = 0;
  p->state = IrpPrivate::State::InFlight;
  // While frames is above zero, IoFreeIrp and finish_request set free_pending and leave the memory
  // alone, because the code after the dispatch still reads p.
  p->frames++;
  // IofCompleteRequest raises seq for each location it passes and stores it in passed_seq. A
  // stored value above seq0 therefore means completion passed during this dispatch: with seq0 = 5,
  // a 7 was set just now and a 4 is left from an earlier trip.
  std::uint64_t seq0 = p->seq;
  KIRQL irql0 = st->irql;
  DriverRecord* drv = rec->driver;
  NTSTATUS r;
  {
    DriverCall c(*this, st, drv);
    r = device->DriverObject->MajorFunction[major](device, irp);
  }
  p->frames--;
  if (st->irql != irql0)
    bug_check("IRQL_CHANGED_ACROSS_DISPATCH", call,
              drv->service_utf8 + " major " + hex(major) + " returned at IRQL " +
                  std::to_string(st->irql) + " (called at " + std::to_string(irql0) + ")");
  bool passed = p->passed_seq[loc] > seq0;
  // The name is only built for a report: this is the path of every request.
  auto who = [&] { return drv->service_utf8 + " dispatch of major " + hex(major); };
  if (passed) {
    bool marked = p->marked[loc] != 0;
    // The exception is for a mark inherited from the driver above, which shares this location:
    // this driver may then return its final status although the location is marked.
    if ((r == STATUS_PENDING) != marked && !(premarked && r != STATUS_PENDING))
      check_returned(*this, irp, loc, r, marked, who().c_str());
    // The comparison uses the status recorded when completion passed this location, so a
    // completion routine further up may change IoStatus afterwards without causing a mismatch
    // here.
    if (r != STATUS_PENDING && r != p->passed_status[loc])
      bug_check("DISPATCH_STATUS_MISMATCH", who().c_str(),
                "returned " + hex(ULONG(r)) + " but completed the request with " +
                    hex(ULONG(p->passed_status[loc])));
  } else {
    // Completion has not reached this location yet: the pending mark may still be set by a
    // completion routine below (the usual "if (Irp->PendingReturned) IoMarkIrpPending" of a
    // driver that returns IoCallDriver's status), so the rule is checked when it gets here.
    if (!(premarked && r != STATUS_PENDING)) {
      // Kept for IofCompleteRequest, which makes the pending check when completion gets to this
      // location. With an inherited mark and a final status nothing is stored, since the mark says
      // nothing about this driver.
      p->returned[loc] = r;
      p->returned_valid[loc] = 1;
    }
    // Index stack_count - 1 is the location of the first device called. A final status from there
    // on an unfinished request would leave its sender waiting for a completion that the driver
    // says has already happened. Requests owned by a driver or by a power request are exempt.
    if (r != STATUS_PENDING && p->owner != IrpPrivate::Owner::Driver &&
        p->owner != IrpPrivate::Owner::PowerRequest && loc == p->stack_count - 1 && !p->done)
      bug_check("DISPATCH_RETURNED_WITHOUT_COMPLETING", who().c_str(),
                "returned " + hex(ULONG(r)) + " but never completed the request");
  }
  // With nested calls only the outermost one sees frames at zero, so the delayed free happens when
  // no dispatch on the stack can read the request any more.
  if (p->frames == 0 && p->free_pending) {
    p->free_pending = false;
    free_irp_memory(irp);
  }
  return r;
}

// Last step of a completion, reached when the walk has gone past all stack locations. What follows
// depends on the owner: wake a waiting thread, run the power callback and free the request, or
// report a driver's own request that should not have come this far.
void Kernel::Impl::finish_request(PIRP irp) {
  IrpPrivate* p = irp_private(irp);
  p->state = IrpPrivate::State::Completed;
  switch (p->owner) {
    case IrpPrivate::Owner::User:
      // Information tells how many bytes go back to the caller, so it may not be larger than the
      // buffer recorded for the request. After this check a user request is finished like a
      // machine one.
      if (irp->IoStatus.Information > p->caller_output)
        bug_check("INFORMATION_EXCEEDS_BUFFER", "IofCompleteRequest",
                  "Information " + std::to_string(irp->IoStatus.Information) +
                      " larger than the caller's buffer of " + std::to_string(p->caller_output));
      [[fallthrough]];
    case IrpPrivate::Owner::Machine:
      // Set before the wake, because wait_request tests done again when it runs.
      p->done = true;
      if (p->waiter) {
        Thread* w = p->waiter;
        // Cleared before the wake so that one registration gives one wake; a thread that has to go
        // on waiting registers itself again.
        p->waiter = nullptr;
        engine.wake(w);
      }
      break;
    case IrpPrivate::Owner::PowerRequest: {
      p->done = true;
      PIO_STACK_LOCATION top = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + (p->stack_count - 1);
      // The callback is given a pointer to the IoStatus inside the request, so it must run before
      // the request is freed.
      if (p->power_callback) {
        DriverCall c(*this, p->allocator);
        p->power_callback(p->power_target, p->power_minor, p->power_state, p->power_context,
                          &irp->IoStatus);
      }
      (void)top;
      // A dispatch or completion routine for this request is still on the stack and its caller
      // will read p again, so the free is left to that caller.
      if (p->frames > 0 || p->routine_depth > 0)
        p->free_pending = true;
      else
        free_irp_memory(irp);
      break;
    }
    case IrpPrivate::Owner::Driver:
      bug_check("IRP_COMPLETED_WITHOUT_OWNER", "IofCompleteRequest",
                "a request from IoAllocateIrp was completed past its last stack location; its "
                "completion routine must return STATUS_MORE_PROCESSING_REQUIRED");
  }
}

// Blocks the current thread until finish_request sets done. A request completed before the call
// returns at once, and a wake for another reason leads to a new registration and another wait.
// Freeing the request remains the caller's task.
void Kernel::Impl::wait_request(PIRP irp) {
  IrpPrivate* p = irp_private(irp);
  while (!p->done) {
    p->waiter = engine.self();
    engine.block("I/O request to complete", irp);
  }
}

}  // namespace sim::kernel

using namespace sim::kernel;
using sim::Thread;
using sim::ThreadKind;

extern "C" PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
  auto& k = K();
  k.require_irql(DISPATCH_LEVEL, "IoAllocateIrp");
  // An injected failure looks to the driver like a lack of memory, so it returns null just as a
  // stack size of zero or less does.
  if (k.faults.hit(FaultSite::IoAllocateIrp, k.state()->driver)) return nullptr;
  if (StackSize <= 0) return nullptr;
  return k.allocate_irp(StackSize, IrpPrivate::Owner::Driver);
}

// Frees a request made with IoAllocateIrp. Requests with another owner are released by the I/O
// manager's own paths, so freeing one here is reported.
extern "C" VOID IoFreeIrp(PIRP Irp) {
  auto& k = K();
  k.check_irp(Irp, "IoFreeIrp");
  IrpPrivate* p = irp_private(Irp);
  if (p->owner != IrpPrivate::Owner::Driver)
    k.bug_check("FREE_OF_SYSTEM_IRP", "IoFreeIrp", "the request belongs to the I/O manager");
  // The usual caller is a completion routine that runs below a call_driver frame. That frame still
  // needs the header, so it does the free when it ends.
  if (p->frames > 0)
    p->free_pending = true;
  else
    k.free_irp_memory(Irp);
}

namespace sim::kernel {

// Puts a request back to the state allocate_irp gives it, apart from the chosen status. The owner
// and allocator stay. The counter seq and the passed_seq values are kept too: call_driver looks
// only for values above the seq it starts with, so old ones do no harm.
void reset_irp(PIRP Irp, NTSTATUS Iostatus) {
  IrpPrivate* p = irp_private(Irp);
  // The count comes from the private header, since StackCount is among the fields cleared below.
  int n = p->stack_count;
  std::memset(static_cast<void*>(Irp), 0, sizeof(IRP) + sizeof(IO_STACK_LOCATION) * n);
  Irp->Type = 6;
  Irp->Size = static_cast<USHORT>(sizeof(IRP) + sizeof(IO_STACK_LOCATION) * n);
  Irp->StackCount = static_cast<CHAR>(n);
  Irp->CurrentLocation = static_cast<CHAR>(n + 1);
  Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + n;
  Irp->IoStatus.Status = Iostatus;
  p->state = IrpPrivate::State::Idle;
  std::fill(p->returned_valid.begin(), p->returned_valid.end(), 0);
  std::fill(p->pm_pending.begin(), p->pm_pending.end(), 0);
}

}  // namespace sim::kernel

extern "C" VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
  auto& k = K();
  k.check_irp(Irp, "IoReuseIrp");
  reset_irp(Irp, Iostatus);
}

// One cancel spin lock for the whole machine, as on Windows.
static KSPIN_LOCK g_cancel_lock = 0;

extern "C" VOID IoAcquireCancelSpinLock(PKIRQL Irql) {
  KeAcquireSpinLock(&g_cancel_lock, Irql);
}

extern "C" VOID IoReleaseCancelSpinLock(KIRQL Irql) {
  KeReleaseSpinLock(&g_cancel_lock, Irql);
}

// Sets the cancel flag and calls the cancel routine if there is one. TRUE means a routine was
// called, not that the request is completed; FALSE means none was set, and the request goes on
// with Cancel set.
extern "C" BOOLEAN IoCancelIrp(PIRP Irp) {
  auto& k = K();
  k.check_irp(Irp, "IoCancelIrp");
  k.require_irql(DISPATCH_LEVEL, "IoCancelIrp");
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Set under the lock and before the routine is taken. A driver that installs its routine and
  // then tests Cancel under the same lock is thus sure to notice the cancel one way or the other.
  Irp->Cancel = TRUE;
  // Swapping in null claims the routine, so a second cancel of the same request finds nothing to
  // call and returns FALSE.
  PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
  if (routine == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  // The cancel routine releases the cancel spin lock itself.
  Irp->CancelIrql = irql;
  // When CurrentLocation is above StackCount no driver holds the request and the location pointer
  // is one past the end, so it must not be read. The routine then gets a null device.
  PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                              ? Irp->Tail.Overlay.CurrentStackLocation->DeviceObject
                              : nullptr;
  {
    Kernel::Impl::DriverCall c(k, device ? k.record(device)->driver : nullptr);
    routine(device, Irp);
  }
  return TRUE;
}

extern "C" NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return K().call_driver(DeviceObject, Irp, false);
}

// Walks the request back up its stack, running the completion routines that apply, and ends in
// finish_request. With StackCount 2 and completion by the lower driver, the loop handles locations
// 1 and 2 and stops at 3. A routine that returns STATUS_MORE_PROCESSING_REQUIRED stops the walk,
// and a later call goes on from where it stopped.
extern "C" VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  auto& k = K();
  k.check_irp(Irp, "IofCompleteRequest");
  KThreadState* st = k.state();
  k.require_irql(DISPATCH_LEVEL, "IofCompleteRequest", st);
  IrpPrivate* p = irp_private(Irp);
  // A completion routine may complete its request again before it returns
  // STATUS_MORE_PROCESSING_REQUIRED (a power callback that runs at once does): that is the
  // owner finishing the request, not a second completion.
  bool nested = p->state == IrpPrivate::State::Completing && p->routine_depth > 0;
  if (p->state == IrpPrivate::State::Completed ||
      (p->state == IrpPrivate::State::Completing && !nested))
    k.bug_check("IRP_COMPLETED_TWICE", "IofCompleteRequest",
                "request " + hex(reinterpret_cast<std::uintptr_t>(Irp)) + " is already completed");
  if (Irp->IoStatus.Status == STATUS_PENDING)
    k.bug_check("IRP_COMPLETED_WITH_PENDING", "IofCompleteRequest",
                "IoStatus.Status is STATUS_PENDING");
  p->state = IrpPrivate::State::Completing;
  while (Irp->CurrentLocation <= Irp->StackCount) {
    PIO_STACK_LOCATION stack = Irp->Tail.Overlay.CurrentStackLocation;
    int loc = Irp->CurrentLocation - 1;
    // The mark may be in the location's control bits or in pm_pending. Both are read now, because
    // pm_pending is reset next and Control is cleared further down.
    bool marked = (stack->Control & SL_PENDING_RETURNED) || p->pm_pending[loc];
    p->pm_pending[loc] = 0;
    p->marked[loc] = marked;
    // Tells a call_driver frame that may still be on the stack that completion has been here, and
    // with which status. The status is stored before a routine gets the chance to change it.
    p->passed_seq[loc] = ++p->seq;
    p->passed_status[loc] = Irp->IoStatus.Status;
    Irp->PendingReturned = marked;
    // The dispatch routine returned before completion got here, so the check call_driver put off
    // is made now that the mark is final.
    if (p->returned_valid[loc]) {
      p->returned_valid[loc] = 0;
      check_returned(k, Irp, loc, p->returned[loc], marked,
                     "dispatch routine (checked at completion)");
    }
    // A routine is stored in the location below the driver that set it. Moving up first makes that
    // driver's own location current while its routine runs, so IoMarkIrpPending there marks the
    // right one.
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
    // The fields are copied and then cleared, so that a request sent down again from its routine
    // cannot run into an old routine at this location.
    PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    PVOID context = stack->Context;
    UCHAR control = stack->Control;
    stack->CompletionRoutine = nullptr;
    stack->Context = nullptr;
    stack->Control = 0;
    NTSTATUS status = Irp->IoStatus.Status;
    // The routine is chosen by the final status, but a cancelled request also satisfies
    // SL_INVOKE_ON_CANCEL whatever its status is.
    bool invoke = (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                  (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                  (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL));
    bool more = Irp->CurrentLocation <= Irp->StackCount;
    if (routine != nullptr && invoke) {
      // At the top there is no location left, so the routine belongs to whoever allocated the
      // request: it gets a null device and runs on behalf of the allocator.
      PDEVICE_OBJECT owner = more ? Irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
      DriverRecord* d = owner ? k.record(owner)->driver : p->allocator;
      NTSTATUS r;
      std::uint64_t seq = p->seq;
      p->routine_depth++;
      {
        Kernel::Impl::DriverCall c(k, st, d);
        r = routine(owner, Irp, context);
      }
      p->routine_depth--;
      // A completion made inside the routine shows in seq if it passed a location. If none was
      // left to pass, seq is unchanged and the state shows it. A changed state also covers a
      // request that was reset or sent again.
      bool completed_inside = p->seq != seq || p->state != IrpPrivate::State::Completing;
      // The routine has taken the request back. Its state returns to InFlight so that it can be
      // completed again later, unless the routine has already moved it on, in which case the newer
      // state must stay.
      if (r == STATUS_MORE_PROCESSING_REQUIRED) {
        if (!completed_inside && p->magic == kIrpLive && !p->free_pending)
          p->state = IrpPrivate::State::InFlight;
        // The routine freed the request while it was itself on the stack, so the delayed free is
        // done here once no dispatch or other routine still uses it.
        if (p->free_pending && p->frames == 0 && p->routine_depth == 0) {
          p->free_pending = false;
          k.free_irp_memory(Irp);
        }
        return;
      }
      if (p->magic != kIrpLive || p->free_pending)
        k.bug_check("IRP_USED_AFTER_FREE", "completion routine",
                    "freed its request and did not return STATUS_MORE_PROCESSING_REQUIRED");
      if (completed_inside)
        k.bug_check("IRP_COMPLETED_TWICE", "completion routine",
                    "the routine completed its request and did not return "
                    "STATUS_MORE_PROCESSING_REQUIRED");
      // A routine that ran has to pass the pending mark on to its own location itself; it is not
      // done for it.
      if (Irp->PendingReturned && more &&
          !(Irp->Tail.Overlay.CurrentStackLocation->Control & SL_PENDING_RETURNED))
        k.bug_check("PENDING_NOT_PROPAGATED", "completion routine",
                    (d ? d->service_utf8 : std::string("?")) +
                        ": PendingReturned was set and the routine returned without "
                        "IoMarkIrpPending");
    } else if (Irp->PendingReturned && more) {
      // No routine ran here, so the mark is carried up for the driver. Without this, a driver that
      // returned STATUS_PENDING from the call below would fail the pending check at its own
      // location.
      Irp->Tail.Overlay.CurrentStackLocation->Control |= SL_PENDING_RETURNED;
    }
  }
  // CurrentLocation is now StackCount + 1, as in a new request.
  k.finish_request(Irp);
}

// ---- device objects -----------------------------------------------------------------------------

extern "C" NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                   PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                   ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                   PDEVICE_OBJECT* DeviceObject) {
  auto& k = K();
  k.require_irql(PASSIVE_LEVEL, "IoCreateDevice");
  k.engine.charge(k.costs.kernel_call);
  *DeviceObject = nullptr;
  DriverRecord* d = Kernel::Impl::record(DriverObject);
  if (k.faults.hit(FaultSite::IoCreateDevice, d)) return STATUS_INSUFFICIENT_RESOURCES;
  std::u16string name;
  // A device without a name is allowed; it takes part in no collision check and cannot be found by
  // path.
  if (DeviceName != nullptr && DeviceName->Length > 0) {
    name = from_unicode(DeviceName);
    std::u16string n = normalise(name);
    // Names are compared in normalised form, so a different case or DOS prefix still collides.
    // Deleted devices remain in the list but no longer hold their name.
    for (auto& r : k.devices)
      if (!r->deleted && !r->name.empty() && normalise(r->name) == n)
        return STATUS_OBJECT_NAME_COLLISION;
    for (auto& l : k.links)
      if (l.name == n) return STATUS_OBJECT_NAME_COLLISION;
  }
  // Both parts are rounded up to a multiple of 16, for example 20 to 32. This puts the extension
  // on a 16-byte boundary and keeps the total a multiple of the alignment, as aligned_alloc
  // requires.
  std::size_t ext = (DeviceExtensionSize + 15) & ~std::size_t{15};
  std::size_t head = (sizeof(DEVICE_OBJECT) + 15) & ~std::size_t{15};
  char* block = static_cast<char*>(std::aligned_alloc(16, head + ext + 16));
  std::memset(block, 0, head + ext + 16);
  auto* dev = reinterpret_cast<PDEVICE_OBJECT>(block);
  dev->Type = 3;
  // Size counts the requested extension length, not the rounded one.
  dev->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
  dev->DriverObject = DriverObject;
  dev->DeviceExtension = DeviceExtensionSize ? block + head : nullptr;
  dev->DeviceType = DeviceType;
  dev->Characteristics = DeviceCharacteristics;
  // The initialising flag is cleared by run_entry for devices made in DriverEntry; for one created
  // later, such as in AddDevice, nothing here clears it.
  dev->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
  // A device on its own needs one stack location; attaching it to a stack raises this.
  dev->StackSize = 1;
  dev->AlignmentRequirement = 0;
  KeInitializeEvent(&dev->DeviceLock, SynchronizationEvent, TRUE);
  auto rec = std::make_unique<DeviceRecord>();
  rec->device = dev;
  rec->driver = d;
  rec->name = name;
  rec->instance = k.next_instance++;
  dev->DeviceObjectExtension = reinterpret_cast<PDEVOBJ_EXTENSION>(rec.get());
  k.devices.push_back(std::move(rec));
  // New devices go to the front, so the driver's list runs from newest to oldest.
  dev->NextDevice = DriverObject->DeviceObject;
  DriverObject->DeviceObject = dev;
  d->live_devices++;
  *DeviceObject = dev;
  return STATUS_SUCCESS;
}

extern "C" VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  auto& k = K();
  k.require_irql(PASSIVE_LEVEL, "IoDeleteDevice");
  DeviceRecord* rec = DeviceObject ? k.record(DeviceObject) : nullptr;
  if (rec == nullptr || rec->deleted)
    k.bug_check("DEVICE_DELETED_TWICE", "IoDeleteDevice",
                "device " + hex(reinterpret_cast<std::uintptr_t>(DeviceObject)));
  // The device below would otherwise keep sending the top-of-stack walk to a deleted device.
  if (rec->lower != nullptr && rec->lower->AttachedDevice == DeviceObject)
    k.bug_check("DEVICE_DELETED_WHILE_ATTACHED", "IoDeleteDevice",
                "IoDetachDevice must come before IoDeleteDevice");
  // From here on call_driver reports requests sent to the device, and its name can be used again.
  rec->deleted = true;
  PDRIVER_OBJECT drv = DeviceObject->DriverObject;
  // Walking by the address of each link lets the first entry be removed in the same way as a later
  // one.
  for (PDEVICE_OBJECT* p = &drv->DeviceObject; *p != nullptr; p = &(*p)->NextDevice) {
    if (*p == DeviceObject) {
      *p = DeviceObject->NextDevice;
      break;
    }
  }
  // The memory stays until the machine ends, so that late users are reported by name.
  k.device_deleted(rec->driver);
}

extern "C" PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                      PDEVICE_OBJECT TargetDevice) {
  auto& k = K();
  k.require_irql(PASSIVE_LEVEL, "IoAttachDeviceToDeviceStack");
  k.engine.charge(k.costs.kernel_call);
  if (k.faults.hit(FaultSite::IoAttachDeviceToDeviceStack, k.state()->driver)) return nullptr;
  if (SourceDevice == nullptr || TargetDevice == nullptr) return nullptr;
  // The new device goes on top of the whole stack, not directly on the target. If B already sits
  // on A, attaching C to A returns B, and C must send its requests to B. The stack sizes are then
  // 1, 2 and 3. A null return leaves both devices unchanged.
  PDEVICE_OBJECT top = TargetDevice;
  while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
  if (k.record(top)->deleted) return nullptr;
  top->AttachedDevice = SourceDevice;
  SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  k.record(SourceDevice)->lower = top;
  return top;
}

// Takes the lower device, the one that the attach call returned, and not the caller's own. Both
// links are cleared, after which IoDeleteDevice accepts the upper device.
extern "C" VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
  auto& k = K();
  k.require_irql(PASSIVE_LEVEL, "IoDetachDevice");
  PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
  if (upper == nullptr)
    k.bug_check("DETACH_OF_UNATTACHED_DEVICE", "IoDetachDevice", "nothing is attached");
  TargetDevice->AttachedDevice = nullptr;
  k.record(upper)->lower = nullptr;
}

extern "C" PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
  while (DeviceObject->AttachedDevice) DeviceObject = DeviceObject->AttachedDevice;
  return DeviceObject;
}

extern "C" NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject,
                                        DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                        PVOID PropertyBuffer, PULONG ResultLength) {
  auto& k = K();
  k.require_irql(PASSIVE_LEVEL, "IoGetDeviceProperty");
  k.engine.charge(k.costs.kernel_call);
  DeviceRecord* rec = k.record(DeviceObject);
  // Properties are kept with the bottom device, so a query through a device higher up is reported.
  if (rec->lower != nullptr)
    k.bug_check("NOT_A_PHYSICAL_DEVICE_OBJECT", "IoGetDeviceProperty",
                "the device object is attached to another; pass the PDO");
  *ResultLength = 0;
  // A configured failure wins over a stored value, and ResultLength stays zero.
  auto f = rec->property_failures.find(DeviceProperty);
  if (f != rec->property_failures.end()) return f->second;
  auto it = rec->properties.find(DeviceProperty);
  if (it == rec->properties.end()) return STATUS_INVALID_PARAMETER_2;
  *ResultLength = static_cast<ULONG>(it->second.size());
  // ResultLength is already set, so a caller can ask with an empty buffer first: for a 6-byte
  // value and BufferLength 0 it gets STATUS_BUFFER_TOO_SMALL and the length 6.
  if (BufferLength < it->second.size()) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(PropertyBuffer, it->second.data(), it->second.size());
  return STATUS_SUCCESS;
}

extern "C" BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion) {
  auto& k = K();
  // Windows XP is WDM 1.20; Vista and later 6.0 and up.
  if (MajorVersion < 1 || (MajorVersion == 1 && MinorVersion <= 0x20)) return TRUE;
  // Versions above 1.20, such as 1.30 or 6.0, follow the single switch that set_wdm_available
  // sets.
  return k.wdm_available ? TRUE : FALSE;
}

// ---- namespace ----------------------------------------------------------------------------------

extern "C" NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                              CONST GUID* InterfaceClassGuid,
                                              PUNICODE_STRING ReferenceString,
                                              PUNICODE_STRING SymbolicLinkName) {
  auto& k = K();
  k.require_irql(PASSIVE_LEVEL, "IoRegisterDeviceInterface");
  k.engine.charge(k.costs.kernel_call);
  if (k.faults.hit(FaultSite::IoRegisterDeviceInterface, k.state()->driver))
    return STATUS_INSUFFICIENT_RESOURCES;
  DeviceRecord* rec = k.record(PhysicalDeviceObject);
  if (rec->lower != nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  char inst[48];
  std::snprintf(inst, sizeof inst, "\\??\\SIM#DEV_%04u#%u&0#", rec->instance, rec->instance);
  std::u16string link = to_u16(inst) + guid_text(*InterfaceClassGuid);
  if (ReferenceString != nullptr && ReferenceString->Length > 0)
    link += u"\\" + from_unicode(ReferenceString);
  // Registering again adds no second record and leaves the enabled state as it is, but the caller
  // still receives its own copy of the link.
  bool known = false;
  for (auto& i : k.interfaces) known |= (i.link == link);
  if (!known) {
    InterfaceRecord r;
    r.guid = *InterfaceClassGuid;
    r.link = link;
    r.pdo = PhysicalDeviceObject;
    k.interfaces.push_back(r);
  }
  // The string is the caller's to free (RtlFreeUnicodeString): it is charged to the calling
  // driver, so that one that never frees it shows up in the leak check at its unload.
  set_unicode(SymbolicLinkName, link, k, k.state()->driver);
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
  auto& k = K();
  k.require_irql(PASSIVE_LEVEL, "IoSetDeviceInterfaceState");
  k.engine.charge(k.costs.kernel_call);
  std::u16string n = normalise(from_unicode(SymbolicLinkName));
  for (auto& i : k.interfaces) {
    // Compared in normalised form, so the caller may use another case or DOS prefix than the one
    // returned at registration.
    if (normalise(i.link) == n) {
      // Enabling twice gives an informational status that NT_SUCCESS accepts, while disabling an
      // interface that is not enabled is an error.
      if (Enable && i.enabled) return STATUS_OBJECT_NAME_EXISTS;
      if (!Enable && !i.enabled) return STATUS_OBJECT_NAME_NOT_FOUND;
      i.enabled = Enable != 0;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

extern "C" NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName,
                                         PUNICODE_STRING DeviceName) {
  auto& k = K();
  k.require_irql(PASSIVE_LEVEL, "IoCreateSymbolicLink");
  k.engine.charge(k.costs.kernel_call);
  if (SymbolicLinkName == nullptr || DeviceName == nullptr || SymbolicLinkName->Length == 0)
    return STATUS_INVALID_PARAMETER;
  LinkRecord l;
  l.shown = from_unicode(SymbolicLinkName);
  l.name = normalise(l.shown);
  // The target is stored as given and not looked up, so a link may be created before its device.
  // resolve_path follows it at each lookup.
  l.target = from_unicode(DeviceName);
  for (auto& o : k.links)
    if (o.name == l.name) return STATUS_OBJECT_NAME_COLLISION;
  k.links.push_back(l);
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
  auto& k = K();
  k.require_irql(PASSIVE_LEVEL, "IoDeleteSymbolicLink");
  k.engine.charge(k.costs.kernel_call);
  std::u16string n = normalise(from_unicode(SymbolicLinkName));
  for (auto it = k.links.begin(); it != k.links.end(); ++it) {
    if (it->name == n) {
      // The erase invalidates the iterator, so the method returns at once; IoCreateSymbolicLink
      // keeps names unique, so there is no second match to look for.
      k.links.erase(it);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

// ---- the machine's requests and the namespace lookup -------------------------------------------

namespace sim::kernel {

IrpResult Kernel::send_irp_and_wait(DeviceObject* target, const IO_STACK_LOCATION& stack,
                                    Status initial_status) {
  auto& k = *impl_;
  // The request enters at the top whichever device of the stack was passed, and the top's
  // StackSize gives it enough locations to get to the bottom.
  PDEVICE_OBJECT top = top_of_stack(target);
  PIRP irp = k.allocate_irp(top->StackSize, IrpPrivate::Owner::Machine);
  irp->IoStatus.Status = initial_status;
  PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
  // Copies the fields in front of DeviceObject. call_driver sets DeviceObject itself, FileObject
  // lies behind it and is copied separately, and the completion routine and context keep the zero
  // they were allocated with.
  std::memcpy(static_cast<void*>(s), &stack, offsetof(IO_STACK_LOCATION, DeviceObject));
  s->FileObject = stack.FileObject;
  s->Control = 0;
  // The returned status is ignored, since it may be STATUS_PENDING; the result is read from
  // IoStatus after completion.
  NTSTATUS r =
      stack.MajorFunction == IRP_MJ_POWER ? PoCallDriver(top, irp) : k.call_driver(top, irp, false);
  (void)r;
  k.wait_request(irp);
  // Read before the request is freed on the next line.
  IrpResult result{irp->IoStatus.Status, irp->IoStatus.Information};
  k.free_irp_memory(irp);
  return result;
}

// A Win32 path in the \?? form: links followed, then a named device or an enabled interface.
PDEVICE_OBJECT Kernel::Impl::resolve_path(std::u16string path, std::u16string* rest) {
  Kernel::Impl& k = *this;
  // Each round follows one link and starts again with the new path. The limit ends the search for
  // links that lead back to themselves, which then gives null.
  for (int depth = 0; depth < 32; ++depth) {
    std::u16string n = normalise(path);
    const LinkRecord* best = nullptr;
    // The longest matching link wins, so a link for a deeper path goes before one for its parent.
    for (auto& l : k.links)
      if (prefix_of(l.name, n) && (!best || l.name.size() > best->name.size())) best = &l;
    if (best) {
      path = best->target + path.substr(best->name.size() - (n.size() - path.size()));
      continue;
    }
    for (auto& d : k.devices) {
      if (d->deleted || d->name.empty()) continue;
      // The rest is cut from path and not from n, so it keeps the caller's letter case.
      // \Device\Sim\Ab on the device \Device\Sim gives 14 - 11 = 3 characters, \Ab. This relies on
      // upcase keeping the length of a string.
      std::u16string dn = normalise(d->name);
      if (prefix_of(dn, n)) {
        *rest = path.substr(path.size() - (n.size() - dn.size()));
        return d->device;
      }
    }
    for (auto& i : k.interfaces) {
      // A disabled interface is not found by path, even though its record and link still exist.
      if (!i.enabled) continue;
      std::u16string il = normalise(i.link);
      if (prefix_of(il, n)) {
        *rest = path.substr(path.size() - (n.size() - il.size()));
        return i.pdo;
      }
    }
    // Neither a link, a device nor an interface matches, so rest is left as it was.
    return nullptr;
  }
  return nullptr;
}

}  // namespace sim::kernel
