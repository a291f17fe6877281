// The user/kernel boundary: processes, their handles, and what a user-mode call becomes in
// the I/O manager (open, buffered requests, close).
#include <algorithm>
#include <cstdlib>

#include "kernel_impl.h"

namespace sim::kernel {

namespace {

// Thrown by user_exit_thread; caught at the start routine of the thread's fiber.
struct UserThreadExit {
  // Ends up as the thread's exit code, in place of the value its body would have returned.
  std::uint32_t code;
};

}  // namespace

// Closed slots stay in the table for reuse, so its size is no count: slots used, free, used give 2
// here, not 3.
std::size_t ProcessImpl::open_handle_count() const {
  std::size_t n = 0;
  for (auto& h : handles) n += h.used ? 1 : 0;
  return n;
}

std::size_t ProcessImpl::open_handle_count(HandleKind kind) const {
  std::size_t n = 0;
  for (auto& h : handles) n += h.used && h.kind == kind ? 1 : 0;
  return n;
}

// ---- the handle table ------------------------------------------------------------------------

// Handle values are multiples of 4 starting at 4, and the lowest free slot is taken first, as
// Windows hands them out: a closed value is invalid until a new object reuses it.
Handle Kernel::Impl::add_user_handle(ProcessImpl* p, const UserHandle& entry) {
  // A table with slots used, free, used gives index 1 and so the value 8; only a full table grows.
  // Growth can move the entries, so a pointer from user_handle must not be kept across a call that
  // may add a handle.
  std::size_t index = 0;
  while (index < p->handles.size() && p->handles[index].used) ++index;
  if (index == p->handles.size())
    p->handles.push_back(entry);
  else
    p->handles[index] = entry;
  p->handles[index].used = true;
  return reinterpret_cast<Handle>(static_cast<std::uintptr_t>(4 * (index + 1)));
}

// Inverse of add_user_handle: value 12 is index 2. Zero is refused before the subtraction, which
// would wrap around, and 6 is refused as no multiple of 4. The result points into the table
// itself, so callers copy what they need before they wait or call a driver.
UserHandle* Kernel::Impl::user_handle(ProcessImpl* p, Handle h) {
  auto v = reinterpret_cast<std::uintptr_t>(h);
  if (v == 0 || v % 4 != 0) return nullptr;
  std::size_t index = v / 4 - 1;
  if (index >= p->handles.size() || !p->handles[index].used) return nullptr;
  return &p->handles[index];
}

// Drops one reference; the last one destroys the event, so the caller must not touch it
// afterwards. The event must still be in user_events, since the search result is erased unchecked.
// References come from the handle and from each wait in progress.
void Kernel::Impl::release_event(UserEvent* e) {
  if (--e->references > 0) return;
  auto& v = user_events;
  v.erase(std::find_if(v.begin(), v.end(), [e](auto& p) { return p.get() == e; }));
}

// Same rule as release_event, but the running thread holds a reference too: closing the handle
// neither stops the thread nor destroys its object before it has ended.
void Kernel::Impl::release_user_thread(UserThread* t) {
  if (--t->references > 0) return;
  auto& v = user_threads;
  v.erase(std::find_if(v.begin(), v.end(), [t](auto& p) { return p.get() == t; }));
}

ProcessImpl* Kernel::Impl::process_of_caller() {
  ProcessImpl* p = state()->process;
  if (p == nullptr) bug_check("NO_USER_PROCESS", "user-mode call", "the caller is no user thread");
  return p;
}

Process* Kernel::create_process(std::string name, bool elevated) {
  auto& k = *impl_;
  auto p = std::make_unique<ProcessImpl>();
  p->pid = k.next_pid;
  k.next_pid += 4;
  p->process_name = std::move(name);
  p->is_elevated = elevated;
  k.processes.push_back(std::move(p));
  return k.processes.back().get();
}

// ---- processes and their threads ---------------------------------------------------------------

Thread* Kernel::Impl::spawn_in_process(ProcessImpl* p, std::string name,
                                       std::function<std::uint32_t()> body, UserThread** object) {
  // A process that has ended takes no new threads; user_create_thread reports this null as
  // STATUS_INSUFFICIENT_RESOURCES.
  if (p->has_ended) return nullptr;
  user_threads.push_back(std::make_unique<UserThread>());
  UserThread* t = user_threads.back().get();
  KeInitializeEvent(&t->ended, NotificationEvent, FALSE);
  t->process = p;
  t->references = 1;  // the running thread's own
  Impl* kp = this;
  t->thread = engine.spawn(
      std::move(name),
      [kp, p, t, body = std::move(body)] {
        // Has to happen inside the new thread, because state() is that of the caller. Every
        // user-mode call made by the body finds its process, and so its handle table, through this
        // field.
        kp->state()->process = p;
        std::uint32_t code = 0;
        // Both ways out, a plain return and user_exit_thread, meet here, so user_thread_ended runs
        // for either with the right code.
        try {
          code = body();
        } catch (UserThreadExit& e) {
          code = e.code;
        }
        kp->user_thread_ended(p, t, code);
      },
      ThreadKind::User);
  if (t->thread == nullptr) {  // the engine is going away
    // No thread will run to give back its own reference, so it is dropped here, which removes the
    // object from user_threads again.
    release_user_thread(t);
    return nullptr;
  }
  p->live_threads++;
  p->threads_started++;
  if (object) *object = t;
  return t->thread;
}

// Last step of a user thread, on that thread. The exit code is stored before the event is set, so
// whoever wakes from a wait on the thread reads the final value. Releasing may destroy t, so only
// p is used after it.
void Kernel::Impl::user_thread_ended(ProcessImpl* p, UserThread* t, std::uint32_t code) {
  t->exit_code = code;
  KeSetEvent(&t->ended, IO_NO_INCREMENT, FALSE);
  release_user_thread(t);
  if (--p->live_threads == 0 && p->ends_with_last_thread) end_process(p);
}

// As Windows tears down a process: every handle still open is closed, lowest value first.
void Kernel::Impl::end_process(ProcessImpl* p) {
  for (std::size_t i = 0; i < p->handles.size(); ++i) {
    if (!p->handles[i].used) continue;
    // The entry is copied and its slot cleared before the object is released, so the value is
    // already invalid while close_file sends requests to the driver and perhaps waits for them.
    UserHandle entry = p->handles[i];
    p->handles[i] = UserHandle{};
    switch (entry.kind) {
      case HandleKind::File:
        close_file(entry.file);
        break;
      case HandleKind::Event:
        release_event(entry.event);
        break;
      case HandleKind::Thread:
        release_user_thread(entry.thread);
        break;
    }
  }
  p->has_ended = true;
  // A code stored earlier by set_exit_code is kept; only a process still marked as active gets 0.
  if (p->exit_status == kStillActive) p->exit_status = 0;
  if (p->on_end) {
    // Moved out and cleared before the call, so the callback runs once at most and may set a new
    // on_end without destroying the function being executed. It runs last, when the handles are
    // closed and has_ended is set.
    auto on_end = std::move(p->on_end);
    p->on_end = nullptr;
    on_end();
  }
}

// Gives the void body an exit code of 0. No handle is made, so the thread's own reference is the
// only one and its UserThread goes away when it ends.
Thread* Kernel::spawn_user_thread(Process* process, std::string name, std::function<void()> body) {
  return impl_->spawn_in_process(
      static_cast<ProcessImpl*>(process), std::move(name),
      [body = std::move(body)]() -> std::uint32_t {
        body();
        return 0;
      },
      nullptr);
}

// Only records the wish: the test is made when a thread ends, so a process with no live thread at
// this point does not end here.
void Kernel::end_with_last_thread(Process* process, std::function<void()> on_end) {
  auto* p = static_cast<ProcessImpl*>(process);
  p->ends_with_last_thread = true;
  p->on_end = std::move(on_end);
}

std::vector<std::pair<Process*, Thread*>> Kernel::live_user_threads() const {
  std::vector<std::pair<Process*, Thread*>> out;
  // A finished thread can still be listed while a handle or a wait holds its object, hence the
  // filter.
  for (auto& t : impl_->user_threads)
    if (!t->thread->finished()) out.emplace_back(t->process, t->thread);
  return out;
}

void Kernel::set_exit_code(Process* process, std::uint32_t code) {
  static_cast<ProcessImpl*>(process)->exit_status = code;
}

Process* Kernel::current_process() const {
  Thread* t = impl_->engine.self();
  // Null both outside any engine thread and on a thread that belongs to no process; unlike
  // process_of_caller, this does not bug check.
  if (t == nullptr) return nullptr;
  return impl_->state_of(t)->process;
}

Status Kernel::user_open(std::string_view path_utf8, std::uint32_t desired_access, Handle* out) {
  return user_open(to_u16(path_utf8), desired_access, out);
}

// Opens a device by path: resolve the name, check the device, build a file object, send
// IRP_MJ_CREATE to the top of the stack and wait for it. The handle is made only when the driver
// has accepted, and on every failure the output stays null.
Status Kernel::user_open(std::u16string_view win32_path, std::uint32_t desired_access,
                         Handle* out) {
  auto& k = *impl_;
  ProcessImpl* proc = k.process_of_caller();
  k.engine.charge(k.costs.control_request);
  *out = nullptr;
  std::u16string path(win32_path);
  if (path.rfind(u"\\\\.\\", 0) == 0 || path.rfind(u"\\\\?\\", 0) == 0)
    path = u"\\\?\?\\" + path.substr(4);
  else if (path.empty() || path[0] != u'\\')
    return STATUS_OBJECT_NAME_INVALID;
  std::u16string rest;
  PDEVICE_OBJECT dev = k.resolve_path(path, &rest);
  if (dev == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Two ends of the stack matter: the root record carries removal, the admin rule and the handle
  // count, while the top device receives the request and tells whether it is still initializing.
  DeviceRecord* root = k.stack_root(dev);
  if (root->removed) return STATUS_NO_SUCH_DEVICE;
  PDEVICE_OBJECT top = top_of_stack(dev);
  if (top->Flags & DO_DEVICE_INITIALIZING) return STATUS_NO_SUCH_DEVICE;
  if (root->admin_only && !proc->is_elevated) return STATUS_ACCESS_DENIED;

  auto* file = static_cast<PFILE_OBJECT>(std::calloc(1, sizeof(FILE_OBJECT)));
  file->Type = 5;
  file->Size = sizeof(FILE_OBJECT);
  file->DeviceObject = dev;
  file->ReadAccess = (desired_access & (kGenericRead | FILE_READ_DATA)) ? TRUE : FALSE;
  file->WriteAccess = (desired_access & (kGenericWrite | FILE_WRITE_DATA)) ? TRUE : FALSE;
  // What follows the device name in the path is handed to the driver as the file name. The buffer
  // comes from the pool and must go back there before the file object is freed, here on failure or
  // in close_file.
  if (!rest.empty()) set_unicode(&file->FileName, rest, k);
  KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
  KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);

  // Lives on this stack frame, which is enough because the request has completed before the
  // function goes on.
  IO_SECURITY_CONTEXT security{};
  security.DesiredAccess = desired_access;
  PIRP irp = k.allocate_irp(top->StackSize, IrpPrivate::Owner::User);
  irp_private(irp)->caller_output = ~0u;
  irp->RequestorMode = UserMode;
  irp->Tail.Overlay.OriginalFileObject = file;
  PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
  s->MajorFunction = IRP_MJ_CREATE;
  s->FileObject = file;
  s->Parameters.Create.SecurityContext = &security;
  s->Parameters.Create.Options = 1u << 24;  // FILE_OPEN
  NTSTATUS r = k.call_driver(top, irp, false);
  if (r == STATUS_PENDING) k.wait_request(irp);
  // The final status is read from the IRP, as the return value may be just STATUS_PENDING.
  NTSTATUS status = irp->IoStatus.Status;
  k.free_irp_memory(irp);
  // A refused create leaves no open file, so no cleanup or close request follows; the name and the
  // object are simply freed.
  if (!NT_SUCCESS(status)) {
    if (file->FileName.Buffer) k.pool_free(file->FileName.Buffer, 0, false, "IoCreateFile");
    std::free(file);
    return status;
  }
  UserHandle h;
  h.kind = HandleKind::File;
  h.file = file;
  h.access = desired_access;
  // Counted only after success; close_file takes back both this count and the reference on the
  // opened device.
  root->open_handles++;
  k.record(dev)->references++;
  *out = k.add_user_handle(proc, h);
  return STATUS_SUCCESS;
}

// Common path of device control, read and write. It is synchronous: a pending request is waited
// for here. Data travels through a system buffer owned by the thread, so the driver sees that
// copy, not the caller's memory, in SystemBuffer.
Status Kernel::Impl::user_request(KThreadState* st, Handle h, UCHAR major, ULONG code,
                                  const void* in, ULONG in_len, void* out, ULONG out_len,
                                  ULONG* returned) {
  ProcessImpl* proc = st->process;
  if (proc == nullptr)
    bug_check("NO_USER_PROCESS", "user-mode call", "the caller is no user thread");
  engine.charge(costs.control_request);
  if (returned) *returned = 0;
  UserHandle* e = user_handle(proc, h);
  if (e == nullptr) return STATUS_INVALID_HANDLE;
  if (e->kind != HandleKind::File) return STATUS_OBJECT_TYPE_MISMATCH;
  PFILE_OBJECT file = e->file;
  if (major == IRP_MJ_DEVICE_CONTROL) {
    // Bits 14 and 15 of a control code name the access the handle must have been opened with. Code
    // 0x22E004 gives 3, so both read and write are needed; 0 asks for neither.
    ULONG access = (code >> 14) & 3;
    bool can_read = (e->access & (kGenericRead | FILE_READ_DATA)) != 0;
    bool can_write = (e->access & (kGenericWrite | FILE_WRITE_DATA)) != 0;
    if (((access & FILE_READ_ACCESS) && !can_read) || ((access & FILE_WRITE_ACCESS) && !can_write))
      return STATUS_ACCESS_DENIED;
    if (METHOD_FROM_CTL_CODE(code) != METHOD_BUFFERED) return STATUS_INVALID_PARAMETER;
  }
  // Looked up for each request, so a device attached above after the open is included.
  PDEVICE_OBJECT top = file->DeviceObject;
  while (top->AttachedDevice) top = top->AttachedDevice;
  PIRP irp = st->cached_irp;
  // Each thread keeps one IRP for reuse. It has at least 4 locations, so a stack of 2 and then one
  // of 4 share it, while a stack of 5 makes it be replaced.
  if (irp == nullptr || irp_private(irp)->stack_count < top->StackSize) {
    if (irp) free_irp_memory(irp);
    irp = allocate_irp(std::max<int>(top->StackSize, 4), IrpPrivate::Owner::User);
    st->cached_irp = irp;
  } else {
    reset_irp(irp, STATUS_SUCCESS);
  }
  IrpPrivate* p = irp_private(irp);
  // Use the top stack_count locations of the cached request: shrink its view to this stack.
  int n = p->stack_count;
  // One past the last location, as in a new IRP that no driver owns yet: 5 for 4 locations.
  irp->CurrentLocation = static_cast<CHAR>(n + 1);
  p->done = false;
  p->waiter = nullptr;
  // Input and output share one buffer, so it must hold the longer. With 8 bytes in and 32 out, 8
  // are copied and the other 24 get the marker, which replaces what an earlier request left there.
  // A read has no input, so its whole buffer is marked.
  ULONG size = std::max(in_len, out_len);
  if (st->system_buffer.size() < size) st->system_buffer.resize(size);
  // Taken after the resize, which may move the storage.
  std::uint8_t* buffer = st->system_buffer.data();
  ULONG covered = major == IRP_MJ_READ ? 0 : in_len;
  if (covered) std::memcpy(buffer, in, covered);
  if (size > covered) std::memset(buffer + covered, kBufferMarker, size - covered);
  irp->AssociatedIrp.SystemBuffer = size ? buffer : nullptr;
  irp->UserBuffer = out;
  irp->RequestorMode = UserMode;
  irp->Tail.Overlay.OriginalFileObject = file;
  irp->IoStatus.Status = STATUS_SUCCESS;
  p->caller_output = (major == IRP_MJ_WRITE) ? in_len : out_len;
  PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
  s->MajorFunction = major;
  s->FileObject = file;
  switch (major) {
    case IRP_MJ_DEVICE_CONTROL:
      s->Parameters.DeviceIoControl.IoControlCode = code;
      s->Parameters.DeviceIoControl.InputBufferLength = in_len;
      s->Parameters.DeviceIoControl.OutputBufferLength = out_len;
      break;
    case IRP_MJ_READ:
      s->Parameters.Read.Length = out_len;
      break;
    case IRP_MJ_WRITE:
      s->Parameters.Write.Length = in_len;
      break;
    default:
      break;
  }
  NTSTATUS r = call_driver(top, irp, false);
  if (r == STATUS_PENDING) wait_request(irp);
  NTSTATUS status = irp->IoStatus.Status;
  ULONG_PTR info = irp->IoStatus.Information;
  // Tests for errors, not for lack of success: a warning such as STATUS_BUFFER_OVERFLOW still
  // brings data back. A write returns only its count.
  if (!NT_ERROR(status) && (major == IRP_MJ_DEVICE_CONTROL || major == IRP_MJ_READ) && info)
    std::memcpy(out, buffer, info);
  if (returned) *returned = static_cast<ULONG>(info);
  return status;
}

Status Kernel::user_device_io_control(Handle handle, std::uint32_t code, const void* in,
                                      std::uint32_t in_length, void* out, std::uint32_t out_length,
                                      std::uint32_t* returned) {
  auto& k = *impl_;
  return k.user_request(k.state(), handle, IRP_MJ_DEVICE_CONTROL, code, in, in_length, out,
                        out_length, returned);
}

Status Kernel::user_read(Handle handle, void* buffer, std::uint32_t length,
                         std::uint32_t* returned) {
  auto& k = *impl_;
  return k.user_request(k.state(), handle, IRP_MJ_READ, 0, nullptr, 0, buffer, length, returned);
}

Status Kernel::user_write(Handle handle, const void* buffer, std::uint32_t length,
                          std::uint32_t* returned) {
  auto& k = *impl_;
  return k.user_request(k.state(), handle, IRP_MJ_WRITE, 0, buffer, length, nullptr, 0, returned);
}

Status Kernel::user_close(Handle handle) {
  auto& k = *impl_;
  ProcessImpl* proc = k.process_of_caller();
  k.engine.charge(k.costs.control_request);
  UserHandle* e = k.user_handle(proc, handle);
  if (e == nullptr) return STATUS_INVALID_HANDLE;
  // The slot is free before the object goes, as the value is invalid from this call on.
  const UserHandle entry = *e;
  *e = UserHandle{};
  switch (entry.kind) {
    case HandleKind::File:
      k.close_file(entry.file);
      break;
    case HandleKind::Event:
      k.release_event(entry.event);
      break;
    case HandleKind::Thread:
      k.release_user_thread(entry.thread);
      break;
  }
  return STATUS_SUCCESS;
}

// Sends cleanup and then close, each completed before the next step, and ignores their status,
// since a close cannot be refused. The file object must outlive both requests and is freed after
// them.
void Kernel::Impl::close_file(PFILE_OBJECT file) {
  auto& k = *this;
  PDEVICE_OBJECT top = file->DeviceObject;
  while (top->AttachedDevice) top = top->AttachedDevice;
  for (UCHAR major : {UCHAR(IRP_MJ_CLEANUP), UCHAR(IRP_MJ_CLOSE)}) {
    PIRP irp = k.allocate_irp(top->StackSize, IrpPrivate::Owner::User);
    irp_private(irp)->caller_output = ~0u;
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = major;
    s->FileObject = file;
    NTSTATUS r = k.call_driver(top, irp, false);
    if (r == STATUS_PENDING) k.wait_request(irp);
    k.free_irp_memory(irp);
  }
  // Found before the file object is freed, because the lookup needs its DeviceObject.
  DeviceRecord* root = k.stack_root(file->DeviceObject);
  k.record(file->DeviceObject)->references--;
  if (file->FileName.Buffer) k.pool_free(file->FileName.Buffer, 0, false, "IoCloseFile");
  std::free(file);
  root->open_handles--;
  if (root->open_handles == 0 && root->on_closed) {
    // Called through a copy, so the callback may replace or clear on_closed while it runs.
    auto cb = root->on_closed;
    cb();
  }
}

// ---- events, threads and waits -----------------------------------------------------------------

Status Kernel::user_create_event(bool manual_reset, bool initially_signalled, Handle* out) {
  auto& k = *impl_;
  ProcessImpl* proc = k.process_of_caller();
  k.engine.charge(k.costs.kernel_call);
  k.user_events.push_back(std::make_unique<UserEvent>());
  UserEvent* e = k.user_events.back().get();
  // A manual-reset event stays signalled until it is reset; the other kind lets one waiter through
  // and resets itself.
  KeInitializeEvent(&e->event, manual_reset ? NotificationEvent : SynchronizationEvent,
                    initially_signalled ? TRUE : FALSE);
  e->references = 1;
  UserHandle h;
  h.kind = HandleKind::Event;
  h.event = e;
  *out = k.add_user_handle(proc, h);
  return STATUS_SUCCESS;
}

// Lends the event without adding a reference, so the pointer is good only while the handle stays
// open; user_wait, which can block, takes its own instead.
static Status event_of(Kernel::Impl& k, Handle h, UserEvent** out) {
  UserHandle* e = k.user_handle(k.process_of_caller(), h);
  if (e == nullptr) return STATUS_INVALID_HANDLE;
  if (e->kind != HandleKind::Event) return STATUS_OBJECT_TYPE_MISMATCH;
  *out = e->event;
  return STATUS_SUCCESS;
}

Status Kernel::user_set_event(Handle event) {
  auto& k = *impl_;
  UserEvent* e = nullptr;
  if (Status s = event_of(k, event, &e); s != STATUS_SUCCESS) return s;
  KeSetEvent(&e->event, IO_NO_INCREMENT, FALSE);
  return STATUS_SUCCESS;
}

Status Kernel::user_reset_event(Handle event) {
  auto& k = *impl_;
  UserEvent* e = nullptr;
  if (Status s = event_of(k, event, &e); s != STATUS_SUCCESS) return s;
  k.engine.charge(k.costs.kernel_call);
  KeResetEvent(&e->event);
  return STATUS_SUCCESS;
}

Status Kernel::user_wait(Handle object, std::uint32_t milliseconds) {
  auto& k = *impl_;
  UserHandle* e = k.user_handle(k.process_of_caller(), object);
  if (e == nullptr) return STATUS_INVALID_HANDLE;
  // The wait holds its own reference: another thread may close the handle meanwhile.
  PVOID target = nullptr;
  UserEvent* event = nullptr;
  UserThread* thread = nullptr;
  switch (e->kind) {
    case HandleKind::Event:
      event = e->event;
      event->references++;
      target = &event->event;
      break;
    case HandleKind::Thread:
      thread = e->thread;
      thread->references++;
      target = &thread->ended;
      break;
    case HandleKind::File:
      // Returns before any reference was taken, so there is none to give back.
      return STATUS_OBJECT_TYPE_MISMATCH;
  }
  LARGE_INTEGER timeout{};
  // Negative means relative to now, in units of 100 ns: 5 ms becomes -50000. Widening before the
  // multiplication keeps large values from overflowing 32 bits.
  timeout.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10'000;
  const NTSTATUS status = KeWaitForSingleObject(
      target, UserRequest, UserMode, FALSE, milliseconds == kUserWaitInfinite ? nullptr : &timeout);
  if (event) k.release_event(event);
  if (thread) k.release_user_thread(thread);
  return status;
}

Status Kernel::user_create_thread(std::function<std::uint32_t()> body, Handle* out,
                                  std::uint32_t* thread_id) {
  auto& k = *impl_;
  ProcessImpl* proc = k.process_of_caller();
  k.engine.charge(k.costs.kernel_call);
  *out = nullptr;
  UserThread* t = nullptr;
  // Numbered by threads started, not threads alive, so a name is not reused after a thread ends.
  const std::string name =
      proc->process_name + ": thread " + std::to_string(proc->threads_started + 1);
  if (k.spawn_in_process(proc, name, std::move(body), &t) == nullptr)
    return STATUS_INSUFFICIENT_RESOURCES;
  // The handle's own reference beside that of the running thread, so the exit code can still be
  // read after the thread has ended.
  t->references++;
  UserHandle h;
  h.kind = HandleKind::Thread;
  h.thread = t;
  *out = k.add_user_handle(proc, h);
  if (thread_id) *thread_id = t->thread->id() * 4;
  return STATUS_SUCCESS;
}

Status Kernel::user_thread_exit_code(Handle thread, std::uint32_t* code) {
  auto& k = *impl_;
  UserHandle* e = k.user_handle(k.process_of_caller(), thread);
  if (e == nullptr) return STATUS_INVALID_HANDLE;
  if (e->kind != HandleKind::Thread) return STATUS_OBJECT_TYPE_MISMATCH;
  k.engine.charge(k.costs.kernel_call);
  *code = e->thread->exit_code;
  return STATUS_SUCCESS;
}

// Does not return: the exception unwinds the body, running its destructors, up to the start
// routine in spawn_in_process. The check comes first because only threads started there catch it.
void Kernel::user_exit_thread(std::uint32_t code) {
  impl_->process_of_caller();
  throw UserThreadExit{code};
}

}  // namespace sim::kernel
