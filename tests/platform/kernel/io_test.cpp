// The I/O manager: completion of layered requests, the default for majors a driver did not
// install, buffered I/O, the access check of control codes, name resolution, handles, images
// and power requests.
#include "kernel_fixture.h"

#include <algorithm>

using namespace kernel_test;
using sim::Outcome;
using sim::kernel::kGenericRead;
using sim::kernel::kGenericWrite;

namespace {

// ---- a layered stack of in-process drivers ---------------------------------------------------

struct Layer {
  int id = 0;
  PDEVICE_OBJECT self = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  bool complete_here = false;  // the bottom: completes the request
  bool pend = false;           // the bottom: completes later, from a DPC
  NTSTATUS status = STATUS_SUCCESS;
  bool on_success = false, on_error = false;  // when set, forwards with a completion routine
  bool wait_and_recomplete = false;           // routine returns MPR; the dispatch completes again
  NTSTATUS recomplete_status = STATUS_SUCCESS;
  // Used when wait_and_recomplete is set: the completion routine signals it and the dispatch
  // routine waits on it.
  KEVENT event;
  KDPC dpc;
  std::vector<std::string>* trace = nullptr;
  bool saw_pending_returned = false;
  PDEVICE_OBJECT routine_device = nullptr;
};

// The device extension holds just a pointer to the fixture's Layer, so the Layer must outlive the
// device's use.
Layer* layer_of(PDEVICE_OBJECT d) {
  return *static_cast<Layer**>(d->DeviceExtension);
}

// DPC routine that finishes a pended request. The IRP arrives as the first system argument, which
// layer_dispatch passes to KeInsertQueueDpc, while the context is the Layer set in build().
VOID complete_later(PKDPC, PVOID context, PVOID irp, PVOID) {
  auto* l = static_cast<Layer*>(context);
  auto* i = static_cast<PIRP>(irp);
  i->IoStatus.Status = l->status;
  IoCompleteRequest(i, IO_NO_INCREMENT);
}

// Records what completion looks like from this layer. It then either lets completion continue
// upwards or stops it, so that layer_dispatch gets the request back.
NTSTATUS layer_routine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* l = static_cast<Layer*>(context);
  l->trace->push_back("routine " + std::to_string(l->id) + " status " +
                      std::to_string(irp->IoStatus.Status));
  l->saw_pending_returned = irp->PendingReturned;
  l->routine_device = device;
  if (l->wait_and_recomplete) {
    // The dispatch routine waits only when the lower driver returned STATUS_PENDING, so the event
    // is needed only in that case. After a synchronous completion nobody waits for it.
    if (irp->PendingReturned) KeSetEvent(&l->event, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  // A layer with a completion routine has to pass the pending mark on itself. Without this line
  // the layers above would not learn that the request was pended.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

// One dispatch routine plays every role in the stack: the bottom completes now or from a DPC, a
// plain layer skips its location, and a layer with flags forwards with a routine. Each call is
// traced first, so the trace shows the order from top to bottom.
NTSTATUS layer_dispatch(PDEVICE_OBJECT device, PIRP irp) {
  Layer* l = layer_of(device);
  l->trace->push_back("dispatch " + std::to_string(l->id));
  if (l->complete_here) {
    if (l->pend) {
      // The mark must come before the DPC is queued, because the DPC may complete the request at
      // any time after that and the IRP is then no longer ours.
      IoMarkIrpPending(irp);
      KeInsertQueueDpc(&l->dpc, irp, nullptr);
      return STATUS_PENDING;
    }
    irp->IoStatus.Status = l->status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // The status comes from the Layer, not from the IRP, which must not be touched after
    // IoCompleteRequest.
    return l->status;
  }
  if (!l->on_success && !l->on_error) {
    // Skipping makes the lower driver reuse this stack location. That rules out a completion
    // routine here, since the routine needs a location of its own to be stored in.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(l->lower, irp);
  }
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, layer_routine, l, l->on_success, l->on_error, FALSE);
  if (l->wait_and_recomplete) {
    // The event is reset before the call because the completion routine can run, and set it, while
    // IoCallDriver is still on the stack.
    KeInitializeEvent(&l->event, NotificationEvent, FALSE);
    NTSTATUS s = IoCallDriver(l->lower, irp);
    if (s == STATUS_PENDING) KeWaitForSingleObject(&l->event, Executive, KernelMode, FALSE, NULL);
    irp->IoStatus.Status = l->recomplete_status;
    // The routine returned STATUS_MORE_PROCESSING_REQUIRED, so this layer owns the IRP again.
    // Completing it a second time resumes the walk with the layer above, which sees
    // recomplete_status instead of the bottom's status.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return l->recomplete_status;
  }
  return IoCallDriver(l->lower, irp);
}

// Counts calls into the driver for all three devices together, since they share one driver object.
// A test that relies on it must reset it first.
int g_layer_dispatches = 0;

NTSTATUS counting_dispatch(PDEVICE_OBJECT device, PIRP irp) {
  ++g_layer_dispatches;
  return layer_dispatch(device, irp);
}

// Installs a single major on purpose. Any other major is left to the default handling, which one
// of the tests below checks.
NTSTATUS layer_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = counting_dispatch;
  return STATUS_SUCCESS;
}

// Fixture with three devices of one driver stacked on each other. The layers and the trace belong
// to the fixture, so they stay valid for DPCs and completion routines while the request is in
// flight.
class StackTest : public KernelTest {
 protected:
  std::vector<std::string> trace;
  Layer layers[3];
  PDRIVER_OBJECT driver = nullptr;

  // Builds bottom (0), middle (1) and top (2) inside the running thread.
  void build() {
    driver = kernel.load_builtin_driver(layer_entry, u"layers");
    PDEVICE_OBJECT below = nullptr;
    for (int i = 0; i < 3; ++i) {
      Layer& l = layers[i];
      l.id = i;
      l.trace = &trace;
      ASSERT_EQ(
          IoCreateDevice(driver, sizeof(Layer*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &l.self),
          STATUS_SUCCESS);
      *static_cast<Layer**>(l.self->DeviceExtension) = &l;
      KeInitializeDpc(&l.dpc, complete_later, &l);
      // The attach call returns the device directly beneath, which is where this layer forwards.
      // The bottom layer has nothing beneath it and keeps a null lower pointer, so it must
      // complete requests itself.
      if (below) l.lower = IoAttachDeviceToDeviceStack(l.self, below);
      l.self->Flags &= ~DO_DEVICE_INITIALIZING;
      below = l.self;
    }
    layers[0].complete_here = true;
  }
  // Sends one internal control request and waits for it. It names the bottom device, yet the
  // traces begin with "dispatch 2": the request enters at the top of the stack that the device
  // belongs to.
  sim::kernel::IrpResult send() {
    IO_STACK_LOCATION s{};
    s.MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    return kernel.send_irp_and_wait(layers[0].self, s, STATUS_NOT_SUPPORTED);
  }
};

// Which flags the middle and top layers set, the status the bottom completes with, and the
// routines expected to run. The final status must be the bottom's in every case, because these
// routines do not change it.
struct CompletionCase {
  const char* name;
  NTSTATUS bottom;
  bool mid_success, mid_error, top_success, top_error;
  std::vector<std::string> routines;  // in the order they ran
};

class CompletionFlags : public StackTest, public ::testing::WithParamInterface<CompletionCase> {};

// Runs one request through the stack and keeps only the "routine N" part of the trace. In
// error_skips_success_only the middle asks for success and the top for errors. The bottom fails,
// so only "routine 2" remains.
TEST_P(CompletionFlags, RoutinesRunBottomUpWhenTheirFlagMatches) {
  const CompletionCase& c = GetParam();
  sim::kernel::IrpResult result;
  ASSERT_EQ(run([&] {
              build();
              layers[0].status = c.bottom;
              layers[1].on_success = c.mid_success;
              layers[1].on_error = c.mid_error;
              layers[2].on_success = c.top_success;
              layers[2].on_error = c.top_error;
              result = send();
            }),
            Outcome::Finished)
      << report();
  EXPECT_EQ(result.status, c.bottom);
  std::vector<std::string> routines;
  for (auto& t : trace)
    if (t.rfind("routine", 0) == 0) routines.push_back(t.substr(0, 9));
  EXPECT_EQ(routines, c.routines);
  // The bottom must see the request once. A second "dispatch 0" would mean that a layer had sent
  // it down again.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "dispatch 0"), 1);
  // Each routine gets the device object of the driver that set it.
  if (!c.routines.empty() && c.routines[0] == "routine 1") {
    EXPECT_EQ(layers[1].routine_device, layers[1].self);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, CompletionFlags,
    ::testing::Values(
        CompletionCase{
            "success_both", STATUS_SUCCESS, true, false, true, false, {"routine 1", "routine 2"}},
        CompletionCase{"error_skips_success_only",
                       STATUS_UNSUCCESSFUL,
                       true,
                       false,
                       false,
                       true,
                       {"routine 2"}},
        CompletionCase{
            "success_skips_error_only", STATUS_SUCCESS, false, true, true, true, {"routine 2"}},
        CompletionCase{"error_both",
                       STATUS_INVALID_PARAMETER,
                       true,
                       true,
                       true,
                       true,
                       {"routine 1", "routine 2"}},
        // NT_SUCCESS is false for warnings: they reach the routines that ask for errors
        CompletionCase{"warning_counts_as_error",
                       STATUS_BUFFER_OVERFLOW,
                       true,
                       false,
                       false,
                       true,
                       {"routine 2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The bottom fails at once and routine 1 stops completion. Dispatch 1 then finishes the request
// with a different status. Using two distinct errors shows which completion the top layer and the
// sender observed.
TEST_F(StackTest, MoreProcessingRequiredStopsCompletionUntilTheOwnerCompletesAgain) {
  sim::kernel::IrpResult result;
  ASSERT_EQ(run([&] {
              build();
              layers[0].status = STATUS_UNSUCCESSFUL;
              // Both flags are set so that the routine runs whatever the bottom's status is. If it
              // did not run, completion would pass this layer and the dispatch would complete a
              // request it no longer owned.
              layers[1].on_success = layers[1].on_error = true;
              layers[1].wait_and_recomplete = true;
              layers[1].recomplete_status = STATUS_INVALID_PARAMETER;
              layers[2].on_success = layers[2].on_error = true;
              result = send();
            }),
            Outcome::Finished)
      << report();
  // The top routine sees the status the middle driver completed with the second time.
  EXPECT_EQ(trace, (std::vector<std::string>{
                       "dispatch 2", "dispatch 1", "dispatch 0",
                       "routine 1 status " + std::to_string(STATUS_UNSUCCESSFUL),
                       "routine 2 status " + std::to_string(STATUS_INVALID_PARAMETER)}));
  EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
}

// The bottom completes from a DPC, after its dispatch has returned STATUS_PENDING. The top's
// routine must find PendingReturned set although the layer between them does nothing to forward
// the mark.
TEST_F(StackTest, PendingReturnedIsPropagatedAndWaitingOwnersAreWoken) {
  sim::kernel::IrpResult result;
  ASSERT_EQ(run([&] {
              build();
              layers[0].pend = true;
              layers[0].status = STATUS_SUCCESS;
              // the middle layer passes the request on without a routine: the I/O manager
              // carries the pending mark up to the top's routine
              layers[2].on_success = true;
              result = send();
            }),
            Outcome::Finished)
      << report();
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_TRUE(layers[2].saw_pending_returned);
}

// Counterpart of the test above: with the bottom completing inside its dispatch nothing marks the
// request pending, so the top's routine must find the flag clear.
TEST_F(StackTest, SynchronousCompletionLeavesPendingReturnedClear) {
  ASSERT_EQ(run([&] {
              build();
              layers[2].on_success = true;
              send();
            }),
            Outcome::Finished)
      << report();
  EXPECT_FALSE(layers[2].saw_pending_returned);
}

// Takes the waiting path in layer_dispatch: the bottom pends, the middle's thread blocks on its
// event, and the DPC's completion wakes it through routine 1. If the event were not set, the
// request would never reach its second completion.
TEST_F(StackTest, MoreProcessingRequiredWithAPendingLowerDriverWaitsForTheEvent) {
  sim::kernel::IrpResult result;
  ASSERT_EQ(run([&] {
              build();
              layers[0].pend = true;
              layers[1].on_success = layers[1].on_error = true;
              layers[1].wait_and_recomplete = true;
              result = send();
            }),
            Outcome::Finished)
      << report();
  EXPECT_TRUE(layers[1].saw_pending_returned);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
}

TEST_F(StackTest, AMajorTheDriverDidNotInstallNeverReachesItsCode) {
  sim::kernel::IrpResult result;
  ASSERT_EQ(run([&] {
              build();
              // Cleared after build(), so that only this request could raise the count.
              g_layer_dispatches = 0;
              IO_STACK_LOCATION s{};
              s.MajorFunction = IRP_MJ_SYSTEM_CONTROL;
              // The status passed here is a success, so the error expected below cannot be that
              // argument handed back unchanged.
              result = kernel.send_irp_and_wait(layers[0].self, s, STATUS_SUCCESS);
            }),
            Outcome::Finished)
      << report();
  EXPECT_EQ(result.status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(g_layer_dispatches, 0);
}

// ---- a named device for user-mode requests ------------------------------------------------------

struct EchoState {
  int creates = 0, cleanups = 0, closes = 0, controls = 0;
  std::vector<std::string> order;
  std::u16string last_file_name;
  ULONG reply = 0;  // Information of the next control or read
  std::size_t handles_at_close = 0;
};
EchoState g_echo;

// Completes the open and keeps the part of the path that follows the device name. An open of the
// device itself leaves an empty string.
NTSTATUS echo_create(PDEVICE_OBJECT, PIRP irp) {
  g_echo.creates++;
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  // UNICODE_STRING lengths count bytes and need not include a terminator. Halving the length gives
  // the number of 16-bit units to copy.
  g_echo.last_file_name.assign(reinterpret_cast<const char16_t*>(s->FileObject->FileName.Buffer),
                               s->FileObject->FileName.Length / 2);
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

// Shared handler for the majors that need no work beyond counting. It never touches the data
// buffer, so whatever comes back to the caller was put there by the I/O manager.
NTSTATUS echo_other(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  if (s->MajorFunction == IRP_MJ_CLEANUP) g_echo.cleanups++, g_echo.order.push_back("cleanup");
  if (s->MajorFunction == IRP_MJ_CLOSE) g_echo.closes++, g_echo.order.push_back("close");
  if (s->MajorFunction == IRP_MJ_DEVICE_CONTROL) g_echo.controls++;
  irp->IoStatus.Status = STATUS_SUCCESS;
  // Information is the number of bytes reported as produced. Claiming reply bytes without writing
  // them is the point: it makes the unwritten part of the system buffer visible to the caller.
  // Cleanup and close report 0.
  irp->IoStatus.Information =
      (s->MajorFunction == IRP_MJ_DEVICE_CONTROL || s->MajorFunction == IRP_MJ_READ) ? g_echo.reply
                                                                                     : 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

PDEVICE_OBJECT g_echo_device = nullptr;

// Creates one named device and a link to it. The two names differ, Echo0 and Echo, so the name
// tests can tell whether a path went through the link or straight to the device.
NTSTATUS echo_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, L"\\Device\\Echo0");
  RtlInitUnicodeString(&link, L"\\DosDevices\\Echo");
  NTSTATUS s = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_echo_device);
  if (!NT_SUCCESS(s)) return s;
  // Selects buffered transfer for reads. Control requests do not depend on this flag, because
  // their control code carries the transfer method.
  g_echo_device->Flags |= DO_BUFFERED_IO;
  g_echo_device->Flags &= ~DO_DEVICE_INITIALIZING;
  IoCreateSymbolicLink(&link, &name);
  driver->MajorFunction[IRP_MJ_CREATE] = echo_create;
  driver->MajorFunction[IRP_MJ_CLOSE] = echo_other;
  driver->MajorFunction[IRP_MJ_CLEANUP] = echo_other;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = echo_other;
  driver->MajorFunction[IRP_MJ_READ] = echo_other;
  return STATUS_SUCCESS;
}

class UserIoTest : public KernelTest {
 protected:
  void SetUp() override {
    // Counters, trace and reply length are cleared before the driver loads, so no test sees what
    // an earlier one left behind.
    g_echo = EchoState{};
    ASSERT_EQ(run([&] { driver = kernel.load_builtin_driver(echo_entry, u"echo"); }),
              Outcome::Finished);
    ASSERT_NE(driver, nullptr);
  }
  PDRIVER_OBJECT driver = nullptr;
};

// Sizes of one buffered control request. The reply may exceed the input but must not exceed the
// output length in these cases.
struct BufferCase {
  ULONG in_length, out_length, reply;
};

class BufferedIo : public UserIoTest, public ::testing::WithParamInterface<BufferCase> {};

// METHOD_BUFFERED uses one system buffer for both directions, so input bytes come back if the
// driver leaves them alone. With 4 in, 8 out and a reply of 8, bytes 0 to 3 return as 1 to 4, and
// bytes 4 to 7 show the marker.
TEST_P(BufferedIo, ReplyBytesTheDriverDidNotWriteShowTheMarker) {
  const BufferCase c = GetParam();
  // The output starts as 0x11, so bytes beyond the reported length can be recognised as untouched.
  std::vector<std::uint8_t> in(c.in_length), out(c.out_length, 0x11);
  for (ULONG i = 0; i < c.in_length; ++i) in[i] = static_cast<std::uint8_t>(i + 1);
  // Starts at a value no case replies with, so the case with reply 0 proves that the count is
  // really written.
  std::uint32_t returned = 99;
  NTSTATUS status = 0;
  g_echo.reply = c.reply;
  ASSERT_EQ(run_user([&] {
              sim::kernel::Handle h;
              ASSERT_EQ(kernel.user_open("\\\\.\\Echo", kGenericRead | kGenericWrite, &h),
                        STATUS_SUCCESS);
              status = kernel.user_device_io_control(
                  h, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS),
                  in.data(), c.in_length, out.data(), c.out_length, &returned);
              kernel.user_close(h);
            }),
            Outcome::Finished)
      << report();
  ASSERT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(returned, c.reply);
  for (ULONG i = 0; i < c.out_length; ++i) {
    // Three zones are checked in this order: past the reply the caller's 0x11 stays, within the
    // input length the input is echoed, and the rest is the marker. For 6 in, 6 out and reply 2,
    // just bytes 0 and 1 change, to 1 and 2.
    std::uint8_t want = i >= c.reply ? 0x11 : i < c.in_length ? in[i] : sim::kernel::kBufferMarker;
    EXPECT_EQ(out[i], want) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernel, BufferedIo,
                         ::testing::Values(BufferCase{4, 8, 8}, BufferCase{8, 4, 4},
                                           BufferCase{0, 6, 6}, BufferCase{6, 6, 2},
                                           BufferCase{3, 16, 0}));

// A read has no input to echo, so all 10 reported bytes must be the marker. The handler claims
// them but writes none.
TEST_F(UserIoTest, ReadsSeeOnlyTheMarkerInAnUnwrittenBuffer) {
  std::vector<std::uint8_t> out(10, 0);
  std::uint32_t got = 0;
  g_echo.reply = 10;
  ASSERT_EQ(run_user([&] {
              sim::kernel::Handle h;
              ASSERT_EQ(kernel.user_open("\\\\.\\Echo", kGenericRead, &h), STATUS_SUCCESS);
              EXPECT_EQ(kernel.user_read(h, out.data(), 10, &got), STATUS_SUCCESS);
              kernel.user_close(h);
            }),
            Outcome::Finished);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(out, std::vector<std::uint8_t>(10, sim::kernel::kBufferMarker));
}

// The access a handle is opened with, the access bits built into the control code, and the status
// that pairing must give.
struct AccessCase {
  const char* name;
  std::uint32_t granted;
  ULONG code_access;
  NTSTATUS expected;
};

class AccessCheck : public UserIoTest, public ::testing::WithParamInterface<AccessCase> {};

// The access granted at open time is compared with the bits in the control code. The driver's own
// counter shows whether the request reached it.
TEST_P(AccessCheck, ControlCodeAccessBitsAreCheckedBeforeTheDriverSeesTheRequest) {
  const AccessCase c = GetParam();
  NTSTATUS status = 0;
  ASSERT_EQ(run_user([&] {
              sim::kernel::Handle h;
              ASSERT_EQ(kernel.user_open("\\\\.\\Echo", c.granted, &h), STATUS_SUCCESS);
              std::uint32_t r;
              status = kernel.user_device_io_control(
                  h, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, c.code_access), nullptr,
                  0, nullptr, 0, &r);
              kernel.user_close(h);
            }),
            Outcome::Finished);
  EXPECT_EQ(status, c.expected);
  // A refused request must leave the count at 0. The status alone would not show whether the
  // driver had run before the refusal.
  EXPECT_EQ(g_echo.controls, c.expected == STATUS_SUCCESS ? 1 : 0);
}

// FILE_ANY_ACCESS asks for nothing, so even a handle opened with no access passes. A code with
// both bits needs both rights: read alone is denied.
INSTANTIATE_TEST_SUITE_P(
    Kernel, AccessCheck,
    ::testing::Values(
        AccessCase{"any_with_nothing", 0, FILE_ANY_ACCESS, STATUS_SUCCESS},
        AccessCase{"read_with_read", kGenericRead, FILE_READ_ACCESS, STATUS_SUCCESS},
        AccessCase{"read_with_write", kGenericWrite, FILE_READ_ACCESS, STATUS_ACCESS_DENIED},
        AccessCase{"write_with_read", kGenericRead, FILE_WRITE_ACCESS, STATUS_ACCESS_DENIED},
        AccessCase{"write_with_write", kGenericWrite, FILE_WRITE_ACCESS, STATUS_SUCCESS},
        AccessCase{"both_with_read", kGenericRead, FILE_READ_ACCESS | FILE_WRITE_ACCESS,
                   STATUS_ACCESS_DENIED},
        AccessCase{"both_with_both", kGenericRead | kGenericWrite,
                   FILE_READ_ACCESS | FILE_WRITE_ACCESS, STATUS_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

// A path to open, the status to expect and, for successful opens, the file name the driver should
// receive. The name is not looked at when the open fails.
struct NameCase {
  const char* path;
  NTSTATUS expected;
  const char* file_name;
};

class NameResolution : public UserIoTest, public ::testing::WithParamInterface<NameCase> {};

// The handler saves the file name it received, so the test sees the split between device and
// remainder as the driver does. The handle is closed only if the open produced one.
TEST_P(NameResolution, WinPathsResolveThroughLinksToTheDeviceAndKeepTheRestAsFileName) {
  const NameCase c = GetParam();
  NTSTATUS status = 0;
  ASSERT_EQ(run_user([&] {
              sim::kernel::Handle h = nullptr;
              status = kernel.user_open(c.path, kGenericRead, &h);
              if (status == STATUS_SUCCESS) kernel.user_close(h);
            }),
            Outcome::Finished);
  EXPECT_EQ(status, c.expected);
  if (c.expected == STATUS_SUCCESS) {
    EXPECT_EQ(g_echo.last_file_name, u16(c.file_name));
  }
}

// Link names match without regard to case but must match whole, so Ech and EchoX both fail. Echo0
// fails behind the Win32 prefix because no link has that name, yet it opens by its full device
// path. A name with no leading backslash is invalid, not merely missing.
INSTANTIATE_TEST_SUITE_P(
    Kernel, NameResolution,
    ::testing::Values(NameCase{"\\\\.\\Echo", STATUS_SUCCESS, ""},
                      NameCase{"\\\\.\\echo", STATUS_SUCCESS, ""},
                      NameCase{"\\\\.\\Echo\\TALVEKA_CFG", STATUS_SUCCESS, "\\TALVEKA_CFG"},
                      NameCase{"\\\\.\\Echo\\a\\b", STATUS_SUCCESS, "\\a\\b"},
                      NameCase{"\\\\.\\Echo0", STATUS_OBJECT_NAME_NOT_FOUND, ""},
                      NameCase{"\\\\.\\Ech", STATUS_OBJECT_NAME_NOT_FOUND, ""},
                      NameCase{"\\\\.\\EchoX", STATUS_OBJECT_NAME_NOT_FOUND, ""},
                      NameCase{"\\Device\\Echo0\\x", STATUS_SUCCESS, "\\x"},
                      NameCase{"Echo", STATUS_OBJECT_NAME_INVALID, ""}));

// Two handles are opened, one with a file name, and both count towards the same stack. The
// callback must stay silent after the first close and fire once when the count reaches 0.
TEST_F(UserIoTest, CloseSendsCleanupThenCloseAndCountsHandlesPerStack) {
  std::size_t during = 0, after = 0;
  int callbacks = 0;
  kernel.on_handles_closed(g_echo_device, [&] { ++callbacks; });
  ASSERT_EQ(run_user([&] {
              sim::kernel::Handle a, b;
              ASSERT_EQ(kernel.user_open("\\\\.\\Echo", kGenericRead, &a), STATUS_SUCCESS);
              ASSERT_EQ(kernel.user_open("\\\\.\\Echo\\x", kGenericRead, &b), STATUS_SUCCESS);
              during = kernel.open_handles(g_echo_device);
              kernel.user_close(a);
              EXPECT_EQ(callbacks, 0);
              kernel.user_close(b);
              after = kernel.open_handles(g_echo_device);
              // The handle was closed just above, so a second close must be refused. It must also
              // send no further requests, which the order check below would reveal as extra
              // entries.
              EXPECT_EQ(kernel.user_close(b), STATUS_INVALID_HANDLE);
            }),
            Outcome::Finished);
  EXPECT_EQ(during, 2u);
  EXPECT_EQ(after, 0u);
  EXPECT_EQ(callbacks, 1);
  // Each handle sends its own cleanup and close pair, finished before the next handle's pair
  // begins.
  EXPECT_EQ(g_echo.order, (std::vector<std::string>{"cleanup", "close", "cleanup", "close"}));
}

// Opens the restricted device first from a process without elevation and then from one with it.
// The final count of 1 shows that the refused open never reached the driver's create handler.
TEST_F(UserIoTest, AdminOnlyDevicesRefuseProcessesWithoutElevation) {
  kernel.set_device_security(g_echo_device, true);
  NTSTATUS plain = 0, elevated = 0;
  ASSERT_EQ(run_user(
                [&] {
                  sim::kernel::Handle h;
                  plain = kernel.user_open("\\\\.\\Echo", kGenericRead, &h);
                },
                false),
            Outcome::Finished);
  ASSERT_EQ(run_user([&] {
              sim::kernel::Handle h;
              elevated = kernel.user_open("\\\\.\\Echo", kGenericRead, &h);
              kernel.user_close(h);
            }),
            Outcome::Finished);
  EXPECT_EQ(plain, STATUS_ACCESS_DENIED);
  EXPECT_EQ(elevated, STATUS_SUCCESS);
  EXPECT_EQ(g_echo.creates, 1);
}

// Marks the stack as removed while its device and link still exist. The open must therefore fail
// with STATUS_NO_SUCH_DEVICE and not with a name lookup error.
TEST_F(UserIoTest, RemovedStacksRefuseNewOpens) {
  kernel.set_device_removed(g_echo_device, true);
  NTSTATUS status = 0;
  ASSERT_EQ(run_user([&] {
              sim::kernel::Handle h;
              status = kernel.user_open("\\\\.\\Echo", kGenericRead, &h);
            }),
            Outcome::Finished);
  EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
}

// ---- device interfaces -------------------------------------------------------------------------

// {1f0e0d0c-0b0a-0908-0706-050403020100}
const GUID kToyInterface = {0x1f0e0d0c, 0x0b0a, 0x0908, {7, 6, 5, 4, 3, 2, 1, 0}};

// A driver entry that creates no device and no link. The test makes its devices from outside
// without names, which leaves a device interface as the way for user mode to reach them.
NTSTATUS unnamed_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_CREATE] = echo_create;
  driver->MajorFunction[IRP_MJ_CLOSE] = echo_other;
  return STATUS_SUCCESS;
}

// The link name IoRegisterDeviceInterface returns is the calling driver's to free: it is
// charged to that driver, so that one that forgets RtlFreeUnicodeString fails its leak check.
PDEVICE_OBJECT g_interface_pdo = nullptr;
UNICODE_STRING g_interface_name{};

// The registration has to happen inside this entry, so that it counts as this driver's call.
// g_interface_pdo must already be set, because an entry routine takes no argument for it. A failed
// registration becomes the status of the load.
NTSTATUS registering_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_CREATE] = echo_create;
  return IoRegisterDeviceInterface(g_interface_pdo, &kToyInterface, nullptr, &g_interface_name);
}

TEST_F(KernelTest, AnInterfaceLinkNameIsChargedToTheDriverThatAskedForIt) {
  g_interface_name = UNICODE_STRING{};
  PDRIVER_OBJECT fn = nullptr;
  ASSERT_EQ(run([&] {
              PDRIVER_OBJECT bus = kernel.load_builtin_driver(unnamed_entry, u"bus");
              IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &g_interface_pdo);
              g_interface_pdo->Flags &= ~DO_DEVICE_INITIALIZING;
              fn = kernel.load_builtin_driver(registering_entry, u"fn");
            }),
            Outcome::Finished)
      << report();
  ASSERT_NE(fn, nullptr);
  ASSERT_NE(g_interface_name.Buffer, nullptr);
  // Exactly one live block is expected, as long as the string's whole capacity. MaximumLength is
  // compared, not Length, because the allocation is the full buffer.
  auto live = kernel.verifier().live_pool(fn);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].driver, "fn");
  EXPECT_EQ(live[0].size, std::size_t(g_interface_name.MaximumLength));
  EXPECT_EQ(live[0].count, 1u);
  // The free runs outside the driver that was charged, and the block must still leave that
  // driver's account.
  ASSERT_EQ(run([&] { RtlFreeUnicodeString(&g_interface_name); }), Outcome::Finished);
  EXPECT_TRUE(kernel.verifier().live_pool(fn).empty());
}

// Builds an unnamed two-device stack and a fixed link whose target is the interface's link name.
// The same path is then opened before enabling, while enabled and after disabling, and only the
// middle attempt may succeed.
TEST_F(KernelTest, LinksToAnInterfaceReachTheUnnamedStackOnlyWhileItIsEnabled) {
  g_echo = EchoState{};
  PDEVICE_OBJECT pdo = nullptr, fdo = nullptr;
  UNICODE_STRING interface_name{};
  std::vector<NTSTATUS> opens;
  std::vector<NTSTATUS> states;
  ASSERT_EQ(run([&] {
              PDRIVER_OBJECT bus = kernel.load_builtin_driver(unnamed_entry, u"bus");
              PDRIVER_OBJECT fn = kernel.load_builtin_driver(unnamed_entry, u"fn");
              IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo);
              pdo->Flags &= ~DO_DEVICE_INITIALIZING;
              IoCreateDevice(fn, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
              IoAttachDeviceToDeviceStack(fdo, pdo);
              fdo->Flags &= ~DO_DEVICE_INITIALIZING;
              ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kToyInterface, nullptr, &interface_name),
                        STATUS_SUCCESS);
              UNICODE_STRING link;
              RtlInitUnicodeString(&link, L"\\DosDevices\\718_0");
              // This link can be made while the interface is still disabled. Its target is only a
              // name here, and opens through it fail until that name resolves.
              ASSERT_EQ(IoCreateSymbolicLink(&link, &interface_name), STATUS_SUCCESS);
            }),
            Outcome::Finished);
  // Appends one status per call, so opens holds the three phases in order. The handle is closed
  // each time, leaving none open when the interface is disabled.
  auto try_open = [&] {
    EXPECT_EQ(run_user([&] {
                sim::kernel::Handle h;
                NTSTATUS s = kernel.user_open("\\\\.\\718_0\\PHONE_LINE3_IN_DEV", kGenericRead, &h);
                opens.push_back(s);
                if (s == STATUS_SUCCESS) kernel.user_close(h);
              }),
              Outcome::Finished);
  };
  try_open();
  ASSERT_EQ(run([&] {
              states.push_back(IoSetDeviceInterfaceState(&interface_name, TRUE));
              // Enabling twice is deliberate: the second call must report
              // STATUS_OBJECT_NAME_EXISTS and leave the interface enabled, as the open that
              // follows shows.
              states.push_back(IoSetDeviceInterfaceState(&interface_name, TRUE));
            }),
            Outcome::Finished);
  try_open();
  ASSERT_EQ(run([&] {
              states.push_back(IoSetDeviceInterfaceState(&interface_name, FALSE));
              // The name is freed last, since each state change above identifies the interface by
              // this string.
              RtlFreeUnicodeString(&interface_name);
            }),
            Outcome::Finished);
  try_open();
  EXPECT_EQ(opens, (std::vector<NTSTATUS>{STATUS_OBJECT_NAME_NOT_FOUND, STATUS_SUCCESS,
                                          STATUS_OBJECT_NAME_NOT_FOUND}));
  EXPECT_EQ(states,
            (std::vector<NTSTATUS>{STATUS_SUCCESS, STATUS_OBJECT_NAME_EXISTS, STATUS_SUCCESS}));
  // Both links use up the first part of the path, and the rest reaches the driver. Only the
  // successful open can have set it, because the other two never got to a create handler.
  EXPECT_EQ(g_echo.last_file_name, u"\\PHONE_LINE3_IN_DEV");
  auto interfaces = kernel.interfaces();
  // Disabling does not forget the registration: the interface is still listed, merely marked as
  // not enabled.
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0].pdo, pdo);
  EXPECT_FALSE(interfaces[0].enabled);
  EXPECT_NE(interfaces[0].symbolic_link.find(u"{1f0e0d0c-0b0a-0908-0706-050403020100}"),
            std::u16string::npos);
  auto links = kernel.symbolic_links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].name, u"\\DosDevices\\718_0");
  EXPECT_EQ(links[0].target, interfaces[0].symbolic_link);
}

// ---- driver images
// -------------------------------------------------------------------------------

TEST_F(KernelTest, LoadingAnImageAgainStartsFromFreshGlobals) {
  RecordingDevice device;
  kernel.map_mmio(TOY_REGISTERS, 0x100, device);
  std::vector<std::int32_t> counts;
  auto count_twice = [&] {
    ASSERT_EQ(run_user([&] {
                sim::kernel::Handle h;
                ASSERT_EQ(kernel.user_open("\\\\.\\Toy", kGenericRead, &h), STATUS_SUCCESS);
                for (int i = 0; i < 2; ++i) {
                  // Starts at 0 on each pass, so a request that returns no data adds a 0 and
                  // breaks the expected sequence.
                  std::int32_t v = 0;
                  std::uint32_t r;
                  kernel.user_device_io_control(
                      h, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS),
                      nullptr, 0, &v, 4, &r);
                  counts.push_back(v);
                }
                // The handle is closed before the driver is unloaded, so the unload happens with
                // no open file on the device.
                kernel.user_close(h);
              }),
              Outcome::Finished)
        << report();
  };
  for (int round = 0; round < 2; ++round) {
    PDRIVER_OBJECT d = nullptr;
    ASSERT_EQ(run([&] { d = kernel.load_driver(K718_TOY_DIR "/toy_register.so", u"toy"); }),
              Outcome::Finished);
    ASSERT_NE(d, nullptr);
    count_twice();
    ASSERT_EQ(run([&] { kernel.unload_driver(d); }), Outcome::Finished) << report();
    EXPECT_FALSE(kernel.driver_loaded(d));
  }
  EXPECT_EQ(counts, (std::vector<std::int32_t>{1, 2, 1, 2}));
  EXPECT_TRUE(kernel.verifier().bug_checks().empty());
}

// ---- power ---------------------------------------------------------------------------------

struct PowerBus {
  std::vector<std::string> seen;
  std::vector<PIRP> held;
};
PowerBus g_bus;

NTSTATUS bus_power(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  // DEVICE_POWER_STATE counts from 1 for D0, so taking 1 off gives the usual name: PowerDeviceD3
  // is 4 and becomes "D3".
  g_bus.seen.push_back("D" + std::to_string(s->Parameters.Power.State.DeviceState - 1));
  // Hold the request: it completes when the test says so.
  IoMarkIrpPending(irp);
  g_bus.held.push_back(irp);
  return STATUS_PENDING;
}

NTSTATUS bus_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_POWER] = bus_power;
  return STATUS_SUCCESS;
}

std::vector<std::string> g_power_done;

// Callback given to PoRequestPowerIrp. It records the state and the final status, so a successful
// D3 request reads "D3 0".
VOID power_done(PDEVICE_OBJECT, UCHAR minor, POWER_STATE state, PVOID context,
                PIO_STATUS_BLOCK io) {
  g_power_done.push_back("D" + std::to_string(state.DeviceState - 1) + " " +
                         std::to_string(io->Status));
}

// Asks for D3 and D0 back to back. Both calls return STATUS_PENDING, but the bus may see D0 only
// after the D3 request has been released with PoStartNextPowerIrp.
TEST_F(KernelTest, WithoutWdm6PowerRequestsOfADeviceWaitForPoStartNextPowerIrp) {
  g_bus = PowerBus{};
  g_power_done.clear();
  // Switches to the older power rules before any driver is loaded or request sent, so both
  // requests fall under them.
  kernel.set_wdm_available(false);
  PDEVICE_OBJECT pdo = nullptr;
  std::vector<std::string> seen_before_start;
  ASSERT_EQ(run([&] {
              PDRIVER_OBJECT bus = kernel.load_builtin_driver(bus_entry, u"bus");
              IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo);
              pdo->Flags &= ~DO_DEVICE_INITIALIZING;
              POWER_STATE d3, d0;
              d3.DeviceState = PowerDeviceD3;
              d0.DeviceState = PowerDeviceD0;
              EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d3, power_done, nullptr, nullptr),
                        STATUS_PENDING);
              EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d0, power_done, nullptr, nullptr),
                        STATUS_PENDING);
              // Copied before the first request is released. Looking at g_bus.seen after that
              // would no longer show that D0 was held back.
              seen_before_start = g_bus.seen;
              // complete the first, then let the next one go
              PIRP first = g_bus.held[0];
              first->IoStatus.Status = STATUS_SUCCESS;
              // The call needs the IRP while this code still owns it, so it comes before
              // IoCompleteRequest.
              PoStartNextPowerIrp(first);
              IoCompleteRequest(first, IO_NO_INCREMENT);
              LARGE_INTEGER t;
              // Negative times are relative and count 100 ns units, so this sleeps 1 ms. The pause
              // gives the second request time to reach the bus before held is checked.
              t.QuadPart = -10000;
              KeDelayExecutionThread(KernelMode, FALSE, &t);
              ASSERT_EQ(g_bus.held.size(), 2u);
              PIRP second = g_bus.held[1];
              second->IoStatus.Status = STATUS_SUCCESS;
              // Nothing is queued behind this request, but under these rules each power IRP is
              // released before it is completed.
              PoStartNextPowerIrp(second);
              IoCompleteRequest(second, IO_NO_INCREMENT);
            }),
            Outcome::Finished)
      << report();
  EXPECT_EQ(seen_before_start, (std::vector<std::string>{"D3"}));
  EXPECT_EQ(g_bus.seen, (std::vector<std::string>{"D3", "D0"}));
  EXPECT_EQ(g_power_done, (std::vector<std::string>{"D3 0", "D0 0"}));
}

// Checks the state the kernel reports for a device as a number: 0 before anything is set, 1 for D0
// and 4 for D3. The bus entry is used just to have a driver that can own the device.
TEST_F(KernelTest, PowerStateAndSystemStateRegistrationsAreVisibleToTheMachine) {
  PDEVICE_OBJECT dev = nullptr;
  ASSERT_EQ(run([&] {
              PDRIVER_OBJECT d = kernel.load_builtin_driver(bus_entry, u"bus");
              IoCreateDevice(d, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev);
              EXPECT_EQ(kernel.device_power_state(dev), 0);
              POWER_STATE s;
              s.DeviceState = PowerDeviceD0;
              PoSetPowerState(dev, DevicePowerState, s);
              EXPECT_EQ(kernel.device_power_state(dev), 1);
              s.DeviceState = PowerDeviceD3;
              // PoSetPowerState returns the state it replaces, so setting D3 must hand back D0.
              EXPECT_EQ(PoSetPowerState(dev, DevicePowerState, s).DeviceState, PowerDeviceD0);
              PVOID h = PoRegisterSystemState(nullptr, ES_SYSTEM_REQUIRED | ES_CONTINUOUS);
              // The registration is kept as the flags combined: ES_CONTINUOUS is 0x80000000 and
              // ES_SYSTEM_REQUIRED is 1.
              EXPECT_EQ(kernel.system_state_registrations(),
                        (std::vector<std::uint32_t>{0x80000001u}));
              PoUnregisterSystemState(h);
              EXPECT_TRUE(kernel.system_state_registrations().empty());
            }),
            Outcome::Finished)
      << report();
  EXPECT_EQ(kernel.device_power_state(dev), 4);
}

// Covers a property with data, one told to fail with a given status, and one that was never
// configured. The last must not succeed, though its exact error is left open.
TEST_F(KernelTest, DevicePropertiesAnswerAsConfiguredWithTheDocumentedSizeRules) {
  PDEVICE_OBJECT pdo = nullptr;
  ASSERT_EQ(
      run([&] {
        PDRIVER_OBJECT d = kernel.load_builtin_driver(bus_entry, u"bus");
        IoCreateDevice(d, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo);
        // The property is raw bytes. These four read as the little-endian ULONG 3.
        kernel.set_device_property(pdo, DevicePropertyBusNumber, {3, 0, 0, 0});
        kernel.set_device_property_failure(pdo, DevicePropertyAddress,
                                           STATUS_OBJECT_NAME_NOT_FOUND);
        ULONG v = 0, len = 0;
        EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyBusNumber, 4, &v, &len), STATUS_SUCCESS);
        EXPECT_EQ(v, 3u);
        EXPECT_EQ(len, 4u);
        // Two bytes cannot hold the ULONG, so the call fails and the length must still report the
        // 4 bytes required.
        EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyBusNumber, 2, &v, &len),
                  STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, 4u);
        EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyAddress, 4, &v, &len),
                  STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_NE(IoGetDeviceProperty(pdo, DevicePropertyUINumber, 4, &v, &len), STATUS_SUCCESS);
      }),
      Outcome::Finished)
      << report();
}

}  // namespace

namespace {

// ---- the power callback pattern: completing a request inside its own completion routine -------

struct PolicyOwner {
  PDEVICE_OBJECT pdo = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  std::vector<std::string> trace;
};
PolicyOwner g_policy;

// Completes each power request inside its dispatch. That makes everything above it run nested on
// the same call stack, which is the situation the test wants.
NTSTATUS bus_completes_at_once(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  g_policy.trace.push_back(s->Parameters.Power.Type == SystemPowerState ? "bus: system"
                                                                        : "bus: device");
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

// Runs when the device request is finished. Its context is the system IRP that system_request_done
// held back, and completing it here resumes that IRP's completion. The status is still the one the
// bus stored.
VOID device_request_done(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
  g_policy.trace.push_back("device request done");
  auto* system_irp = static_cast<PIRP>(context);
  PoStartNextPowerIrp(system_irp);
  IoCompleteRequest(system_irp, IO_NO_INCREMENT);
}

NTSTATUS system_request_done(PDEVICE_OBJECT, PIRP irp, PVOID) {
  POWER_STATE d;
  d.DeviceState = PowerDeviceD3;
  // The device request completes at once, so its callback completes this request before this
  // routine returns.
  PoRequestPowerIrp(g_policy.pdo, IRP_MN_SET_POWER, d, device_request_done, irp, nullptr);
  g_policy.trace.push_back("routine returns");
  // By now the callback has already completed the system IRP, so this routine may not touch it
  // again. Any other return value would make the first completion carry on with a request that is
  // already finished.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Upper driver of the pair. A system request goes down with a routine that turns it into a device
// request. That device request then comes back through this same function and is passed straight
// on.
NTSTATUS policy_power(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  if (s->Parameters.Power.Type == SystemPowerState) {
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    // All three invoke flags are set, so the routine runs on success, error and cancel. Otherwise
    // the device request would not be sent in some of those cases.
    IoSetCompletionRoutine(irp, system_request_done, nullptr, TRUE, TRUE, TRUE);
    PoCallDriver(g_policy.lower, irp);
    // The request was marked pending above, so STATUS_PENDING is returned whatever PoCallDriver
    // gave, even though the request may already be complete.
    return STATUS_PENDING;
  }
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(g_policy.lower, irp);
}

NTSTATUS bus_now_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_POWER] = bus_completes_at_once;
  return STATUS_SUCCESS;
}

NTSTATUS policy_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_POWER] = policy_power;
  return STATUS_SUCCESS;
}

class PowerPolicy : public KernelTest, public ::testing::WithParamInterface<bool> {};

// Runs under both sets of power rules and expects the same nesting. "routine returns" comes last
// because the device request, its callback and the second completion of the system request all
// happen within the PoRequestPowerIrp call.
TEST_P(PowerPolicy, ACallbackMayCompleteTheSystemRequestInsideItsCompletionRoutine) {
  g_policy = PolicyOwner{};
  kernel.set_wdm_available(GetParam());
  sim::kernel::IrpResult result;
  ASSERT_EQ(run([&] {
              PDRIVER_OBJECT bus = kernel.load_builtin_driver(bus_now_entry, u"bus");
              PDRIVER_OBJECT fn = kernel.load_builtin_driver(policy_entry, u"fn");
              PDEVICE_OBJECT fdo;
              IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &g_policy.pdo);
              IoCreateDevice(fn, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
              g_policy.lower = IoAttachDeviceToDeviceStack(fdo, g_policy.pdo);
              IO_STACK_LOCATION s{};
              s.MajorFunction = IRP_MJ_POWER;
              s.MinorFunction = IRP_MN_SET_POWER;
              s.Parameters.Power.Type = SystemPowerState;
              s.Parameters.Power.State.SystemState = PowerSystemSleeping3;
              result = kernel.send_irp_and_wait(g_policy.pdo, s, STATUS_NOT_SUPPORTED);
            }),
            Outcome::Finished)
      << report();
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(g_policy.trace, (std::vector<std::string>{"bus: system", "bus: device",
                                                      "device request done", "routine returns"}));
}

// The parameter is passed to set_wdm_available, so true is named wdm6 and false before_wdm6.
INSTANTIATE_TEST_SUITE_P(Kernel, PowerPolicy, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "wdm6" : "before_wdm6"; });

// ---- unloading with the last device ------------------------------------------------------------

TEST_F(KernelTest, ADriverSetToUnloadWhenUnusedGoesWithItsLastDevice) {
  RecordingDevice device;
  kernel.map_mmio(TOY_REGISTERS, TOY_REGISTERS_SIZE, device);
  PDRIVER_OBJECT d = nullptr;
  ASSERT_EQ(run([&] { d = kernel.load_driver(K718_TOY_DIR "/toy_register.so", u"toy"); }),
            Outcome::Finished);
  ASSERT_NE(d, nullptr);
  // the device created in DriverEntry is ready without the driver clearing the flag itself
  EXPECT_EQ(d->DeviceObject->Flags & DO_DEVICE_INITIALIZING, 0u);
  kernel.set_unload_when_unused(d, true);
  ASSERT_EQ(run([&] {
              // what the toy's unload does, done from outside: the last device goes
              UNICODE_STRING link;
              RtlInitUnicodeString(&link, L"\\DosDevices\\Toy");
              IoDeleteSymbolicLink(&link);
              PDEVICE_OBJECT dev = d->DeviceObject;
              // With its unload routine taken away the toy gets no chance to unmap its registers,
              // which is what provokes the expected report.
              d->DriverUnload = nullptr;
              IoDeleteDevice(dev);
              LARGE_INTEGER t;
              // A relative wait of 1 ms, so that the unload can take place before the run ends.
              t.QuadPart = -10000;
              KeDelayExecutionThread(KernelMode, FALSE, &t);
            }),
            Outcome::Failed);
  // the toy's mapping is still there: unloading it is a named failure, not a silent one
  EXPECT_NE(report().find("IO_SPACE_NOT_UNMAPPED"), std::string::npos) << report();
  EXPECT_FALSE(kernel.driver_loaded(d));
}

}  // namespace

namespace {

// ---- cancellation ------------------------------------------------------------------------------

struct Parked {
  PIRP irp = nullptr;
  std::vector<std::string> trace;
};
Parked g_parked;

// A cancel routine is entered with the system cancel spin lock held. The lock is released first,
// at the IRQL saved in the IRP, because the request must not be completed while it is held.
VOID parked_cancel(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  g_parked.trace.push_back("cancel routine");
  // The request is gone once completed, so the shared pointer is cleared beforehand.
  g_parked.irp = nullptr;
  irp->IoStatus.Status = STATUS_CANCELLED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Parks the request and leaves it incomplete: cancelling is the way it ends in this test. It is
// marked pending and given its cancel routine before the pointer is published to the other thread.
NTSTATUS park_dispatch(PDEVICE_OBJECT, PIRP irp) {
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, parked_cancel);
  g_parked.irp = irp;
  return STATUS_PENDING;
}

NTSTATUS on_cancel_only(PDEVICE_OBJECT, PIRP irp, PVOID) {
  // Cancel is a BOOLEAN, so a cancelled request is traced as "routine sees cancel 1".
  g_parked.trace.push_back("routine sees cancel " + std::to_string(irp->Cancel));
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

NTSTATUS cancel_forward(PDEVICE_OBJECT device, PIRP irp) {
  IoCopyCurrentIrpStackLocationToNext(irp);
  // Only the cancel flag is set. The request ends with STATUS_CANCELLED, an error, yet it is not
  // the error flag that makes the routine run.
  IoSetCompletionRoutine(irp, on_cancel_only, nullptr, FALSE, FALSE, TRUE);
  return IoCallDriver(*static_cast<PDEVICE_OBJECT*>(device->DeviceExtension), irp);
}

NTSTATUS park_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = park_dispatch;
  return STATUS_SUCCESS;
}

NTSTATUS cancel_forward_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = cancel_forward;
  return STATUS_SUCCESS;
}

// One thread sends a request that parks in the lower driver while another cancels it. The trace
// must show the cancel routine first, because its completion call is what runs the upper driver's
// routine.
TEST_F(KernelTest, CancellingRunsTheCancelRoutineAndInvokeOnCancelRoutines) {
  g_parked = Parked{};
  sim::kernel::IrpResult result;
  // Starts as TRUE so that the FALSE checked at the end must come from the IoCancelIrp call.
  BOOLEAN second = TRUE;
  ASSERT_EQ(run([&] {
              PDRIVER_OBJECT lower = kernel.load_builtin_driver(park_entry, u"park");
              PDRIVER_OBJECT upper = kernel.load_builtin_driver(cancel_forward_entry, u"upper");
              PDEVICE_OBJECT a, b;
              IoCreateDevice(lower, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &a);
              IoCreateDevice(upper, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                             &b);
              *static_cast<PDEVICE_OBJECT*>(b->DeviceExtension) = IoAttachDeviceToDeviceStack(b, a);
              engine.spawn("canceller", [&] {
                LARGE_INTEGER t;
                // Sleeps 1 ms so that the main thread can send and park the request first. Without
                // the wait g_parked.irp could still be null here.
                t.QuadPart = -10000;
                KeDelayExecutionThread(KernelMode, FALSE, &t);
                PIRP irp = g_parked.irp;
                EXPECT_TRUE(IoCancelIrp(irp));
              });
              IO_STACK_LOCATION s{};
              s.MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
              result = kernel.send_irp_and_wait(b, s, STATUS_NOT_SUPPORTED);
              // nothing left to cancel: no routine is set any more
              PIRP irp = IoAllocateIrp(1, FALSE);
              // With no cancel routine set, IoCancelIrp returns FALSE but still sets the Cancel
              // flag. A fresh IRP that was never sent shows both.
              second = IoCancelIrp(irp);
              EXPECT_TRUE(irp->Cancel);
              IoFreeIrp(irp);
            }),
            Outcome::Finished)
      << report();
  EXPECT_EQ(result.status, STATUS_CANCELLED);
  EXPECT_FALSE(second);
  EXPECT_EQ(g_parked.trace, (std::vector<std::string>{"cancel routine", "routine sees cancel 1"}));
}

}  // namespace

namespace {

// A driver that marks a request pending, skips its location and returns STATUS_PENDING while
// the driver below completes at once: legal, and the mark is not held against the lower one.
NTSTATUS completes_now(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

// The lower driver shares this stack location because of the skip, so it finds the pending mark
// already there. The IRP is finished when IoCallDriver returns and is not touched again.
NTSTATUS marks_and_skips(PDEVICE_OBJECT device, PIRP irp) {
  IoMarkIrpPending(irp);
  IoSkipCurrentIrpStackLocation(irp);
  IoCallDriver(*static_cast<PDEVICE_OBJECT*>(device->DeviceExtension), irp);
  // Having marked the request pending, the dispatch must return STATUS_PENDING, so the success
  // returned from below is dropped.
  return STATUS_PENDING;
}

NTSTATUS now_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = completes_now;
  return STATUS_SUCCESS;
}

NTSTATUS skipper_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = marks_and_skips;
  return STATUS_SUCCESS;
}

// The sender must receive the lower driver's STATUS_SUCCESS, not the STATUS_PENDING returned by
// the upper one, and the verifier must record nothing against either driver.
TEST_F(KernelTest, MarkingPendingAndSkippingToADriverThatCompletesAtOnceIsLegal) {
  sim::kernel::IrpResult result;
  ASSERT_EQ(run([&] {
              PDRIVER_OBJECT lower = kernel.load_builtin_driver(now_entry, u"lower");
              PDRIVER_OBJECT upper = kernel.load_builtin_driver(skipper_entry, u"upper");
              PDEVICE_OBJECT a, b;
              IoCreateDevice(lower, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &a);
              IoCreateDevice(upper, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                             &b);
              *static_cast<PDEVICE_OBJECT*>(b->DeviceExtension) = IoAttachDeviceToDeviceStack(b, a);
              IO_STACK_LOCATION s{};
              s.MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
              result = kernel.send_irp_and_wait(b, s, STATUS_NOT_SUPPORTED);
            }),
            Outcome::Finished)
      << report();
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_TRUE(kernel.verifier().bug_checks().empty());
}

}  // namespace
