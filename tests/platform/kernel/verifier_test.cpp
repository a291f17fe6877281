// Each verifier check, proven by a toy driver that makes exactly that mistake.
#include "kernel_fixture.h"

using namespace kernel_test;
using sim::Outcome;
using sim::kernel::kGenericRead;
using sim::kernel::kGenericWrite;

namespace {

// Runs misbehaving drivers and kernel calls, with a few correct ones for contrast, and checks how
// the run ends and which rule the verifier records. FaultyToy loads toy images from disk,
// DirectMisuse calls kernel routines from the test thread, and the single tests build small driver
// stacks or inspect the reports. Kernel work goes through run or run_user, whose Outcome tells a
// finished run from a failed or deadlocked one. When picks the step expected to trip the check: a
// control request or the unload.
enum class When { Control, Unload };

struct ToyCase {
  // Image name without prefix and suffix: "double_free" loads toy_double_free.so. It also becomes
  // the test's name, so it must be unique and use only letters, digits and underscores.
  const char* toy;
  When when;
  Outcome outcome;
  // Also empty for "register", which should finish with no bug check to name.
  const char* rule;  // named in the bug check; empty for a deadlock
};

class FaultyToy : public KernelTest, public ::testing::WithParamInterface<ToyCase> {
 protected:
  RecordingDevice device;
};

TEST_P(FaultyToy, TheVerifierNamesTheMistake) {
  const ToyCase c = GetParam();
  // Mapped for every case, whether or not the toy touches the registers.
  kernel.map_mmio(TOY_REGISTERS, TOY_REGISTERS_SIZE, device);
  PDRIVER_OBJECT driver = nullptr;
  std::string image = std::string(K718_TOY_DIR) + "/toy_" + c.toy + ".so";
  // The load must finish first, so that a toy failing in its entry is reported here and not taken
  // for the expected outcome.
  ASSERT_EQ(run([&] { driver = kernel.load_driver(image, u"toy"); }), Outcome::Finished)
      << report();
  ASSERT_NE(driver, nullptr);
  Outcome outcome;
  if (c.when == When::Control) {
    outcome = run_user([&] {
      sim::kernel::Handle h;
      // A failing ASSERT leaves only this lambda; the outcome check after the run still executes.
      ASSERT_EQ(kernel.user_open("\\\\.\\Toy", kGenericRead | kGenericWrite, &h), STATUS_SUCCESS);
      std::uint8_t buffer[8] = {};
      std::uint32_t returned;
      // The result is not checked, because the verdict comes from the run's outcome and a toy such
      // as never_completes does not let this call return. The output length of 8 matters to
      // information_too_large, which then reports 9 bytes.
      kernel.user_device_io_control(h, TOY_IOCTL(0), buffer, 8, buffer, 8, &returned);
      kernel.user_close(h);
    });
  } else {
    // No request is sent first, so the result depends on load and unload alone: pool_leak still
    // has its 48 bytes live, while register unmaps its window.
    outcome = run([&] { kernel.unload_driver(driver); });
  }
  EXPECT_EQ(outcome, c.outcome) << report();
  if (*c.rule) {
    EXPECT_NE(report().find(std::string("BUGCHECK ") + c.rule), std::string::npos) << report();
    // Guards the front() call below, which needs at least one entry.
    ASSERT_FALSE(kernel.verifier().bug_checks().empty());
    // Looks at the first bug check, so a follow-on error with the right name cannot hide a wrong
    // first one.
    EXPECT_EQ(kernel.verifier().bug_checks().front().rule, c.rule);
  }
}

// A misuse the verifier can name ends as Failed. never_completes makes no single wrong call, so it
// shows up as Deadlock, and register is the control case that must unload without complaint.
INSTANTIATE_TEST_SUITE_P(
    Kernel, FaultyToy,
    ::testing::Values(
        ToyCase{"wait_at_dispatch", When::Control, Outcome::Failed, "IRQL_NOT_LESS_OR_EQUAL"},
        ToyCase{"irql_left_raised", When::Control, Outcome::Failed, "IRQL_CHANGED_ACROSS_DISPATCH"},
        ToyCase{"spin_not_owner", When::Control, Outcome::Failed, "SPIN_LOCK_NOT_OWNED"},
        ToyCase{"spin_recursion", When::Control, Outcome::Failed, "SPIN_LOCK_ALREADY_OWNED"},
        ToyCase{"mutex_not_owner", When::Control, Outcome::Failed, "MUTEX_NOT_OWNED"},
        ToyCase{"thread_exit_holding_mutex", When::Control, Outcome::Failed,
                "THREAD_EXIT_HOLDING_MUTEX"},
        ToyCase{"complete_twice", When::Control, Outcome::Failed, "IRP_COMPLETED_TWICE"},
        ToyCase{"complete_with_pending", When::Control, Outcome::Failed,
                "IRP_COMPLETED_WITH_PENDING"},
        ToyCase{"pending_without_mark", When::Control, Outcome::Failed,
                "PENDING_RETURNED_WITHOUT_MARK"},
        ToyCase{"marked_not_pending", When::Control, Outcome::Failed,
                "MARKED_PENDING_NOT_RETURNED"},
        ToyCase{"status_mismatch", When::Control, Outcome::Failed, "DISPATCH_STATUS_MISMATCH"},
        ToyCase{"information_too_large", When::Control, Outcome::Failed,
                "INFORMATION_EXCEEDS_BUFFER"},
        ToyCase{"never_completes", When::Control, Outcome::Deadlock, ""},
        ToyCase{"double_free", When::Control, Outcome::Failed, "POOL_DOUBLE_FREE"},
        ToyCase{"write_after_free", When::Control, Outcome::Failed, "POOL_WRITE_AFTER_FREE"},
        ToyCase{"bad_tag", When::Control, Outcome::Failed, "BAD_POOL_TAG"},
        ToyCase{"access_after_unmap", When::Control, Outcome::Failed,
                "REGISTER_ACCESS_TO_UNMAPPED_SPACE"},
        ToyCase{"access_outside_window", When::Control, Outcome::Failed,
                "REGISTER_ACCESS_OUTSIDE_MAPPING"},
        ToyCase{"pool_leak", When::Unload, Outcome::Failed, "LEAKED_POOL"},
        ToyCase{"register", When::Unload, Outcome::Finished, ""}),
    [](const auto& info) { return std::string(info.param.toy); });

// The never_completes case above checks only the outcome; this test also requires the report to
// say what the user thread was waiting for.
TEST_F(KernelTest, ARequestNeverCompletedShowsAsADeadlockNamingTheWait) {
  RecordingDevice device;
  kernel.map_mmio(TOY_REGISTERS, TOY_REGISTERS_SIZE, device);
  ASSERT_EQ(run([&] { kernel.load_driver(K718_TOY_DIR "/toy_never_completes.so", u"toy"); }),
            Outcome::Finished);
  Outcome o = run_user([&] {
    sim::kernel::Handle h;
    kernel.user_open("\\\\.\\Toy", kGenericRead, &h);
    std::uint32_t r;
    // The toy marks the request pending and nothing completes it, so the thread stays blocked here
    // and never gets as far as closing the handle.
    kernel.user_device_io_control(h, TOY_IOCTL(0), nullptr, 0, nullptr, 0, &r);
  });
  EXPECT_EQ(o, Outcome::Deadlock);
  EXPECT_NE(report().find("I/O request to complete"), std::string::npos) << report();
}

TEST_F(KernelTest, ALeakReportNamesTheDriverTagAndSize) {
  PDRIVER_OBJECT d = nullptr;
  ASSERT_EQ(run([&] { d = kernel.load_driver(K718_TOY_DIR "/toy_pool_leak.so", u"leaky"); }),
            Outcome::Finished);
  // Read while the driver is still loaded: toy_entry made one 48-byte allocation, so exactly one
  // entry is expected.
  auto live = kernel.verifier().live_pool(d);
  ASSERT_EQ(live.size(), 1u);
  // This is the name passed to load_driver, not one taken from the image file.
  EXPECT_EQ(live[0].driver, "leaky");
  EXPECT_EQ(live[0].tag, TOY_TAG);
  EXPECT_EQ(live[0].size, 48u);
  EXPECT_EQ(live[0].count, 1u);
  EXPECT_EQ(kernel.verifier().pool_bytes(d), 48u);
  // TOY_TAG is 0x20796f54; read from its low byte upwards, 54 6f 79 20 spells 'Toy ' with its
  // trailing space.
  EXPECT_NE(kernel.verifier().report().find("48 bytes tag 'Toy '"), std::string::npos);
}

TEST_F(KernelTest, ADeviceWritingOutsideTheToysCommonBufferIsCaught) {
  std::uint32_t reply[2] = {};
  ASSERT_EQ(run([&] { kernel.load_driver(K718_TOY_DIR "/toy_dma.so", u"toy"); }),
            Outcome::Finished);
  ASSERT_EQ(run_user([&] {
              sim::kernel::Handle h;
              ASSERT_EQ(kernel.user_open("\\\\.\\Toy", kGenericRead, &h), STATUS_SUCCESS);
              std::uint32_t r;
              const std::uint32_t word = 0x12345678;
              // The first request is needed for reply[0], the bus address the device must write
              // to; reply[1] is overwritten by the second request.
              kernel.user_device_io_control(h, TOY_IOCTL(0), nullptr, 0, reply, 8, &r);
              // the device writes the first word; the driver then sees it
              ASSERT_TRUE(kernel.dma_write(reply[0], &word, 4));
              // Reads the first word again through the driver's virtual address, which shows that
              // the write to the bus address reached the same memory.
              kernel.user_device_io_control(h, TOY_IOCTL(0), nullptr, 0, reply, 8, &r);
              kernel.user_close(h);
            }),
            Outcome::Finished)
      << report();
  EXPECT_EQ(reply[1], 0x12345678u);
  const std::uint32_t word = 0;
  // The buffer is 4096 bytes long, so 4 bytes at offset 4094 cover 4094 to 4097: two inside and
  // two past the end. A check of the start address alone would let this through.
  EXPECT_FALSE(kernel.dma_write(reply[0] + 4094, &word, 4));
  EXPECT_EQ(kernel.verifier().bug_checks().back().rule, "DMA_OUTSIDE_COMMON_BUFFER");
}

using KernelDeathTest = KernelTest;

// The faulty access is a plain memory read, not a kernel call, so the test expects the process to
// die and matches the rule name in its error output.
TEST_F(KernelDeathTest, DereferencingMappedRegistersDirectlyIsABugCheck) {
  // This style runs the test binary afresh for the child instead of carrying on from a bare fork,
  // which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Engine, kernel and device are built inside the statement, so they belong to the child process
  // that dies and the fixture's kernel plays no part.
  EXPECT_DEATH(
      {
        sim::Engine e;
        sim::kernel::Kernel k(e);
        RecordingDevice device;
        k.map_mmio(TOY_REGISTERS, TOY_REGISTERS_SIZE, device);
        sim::Thread* t = e.spawn(
            "load", [&] { k.load_driver(K718_TOY_DIR "/toy_direct_dereference.so", u"toy"); });
        e.run_until_finished(t);
        sim::kernel::Process* p = k.create_process("app", true);
        sim::Thread* u = k.spawn_user_thread(p, "user", [&] {
          sim::kernel::Handle h;
          k.user_open("\\\\.\\Toy", kGenericRead, &h);
          std::uint32_t buffer[2], r;
          // The toy maps and reads the window while handling this request, so the death is
          // expected here and not during the load.
          k.user_device_io_control(h, TOY_IOCTL(0), nullptr, 0, buffer, 8, &r);
        });
        e.run_until_finished(u);
      },
      "DIRECT_REGISTER_DEREFERENCE");
}

// ---- checks on the I/O manager's side that need no image --------------------------------------

NTSTATUS pass_power(PDEVICE_OBJECT device, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

NTSTATUS power_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_POWER] = pass_power;
  return STATUS_SUCCESS;
}

TEST_F(KernelTest, PowerRequestsSentWithIofCallDriverBeforeWdm6AreABugCheck) {
  // Selects the older power rules, under which power requests have to be sent with PoCallDriver.
  // pass_power completes whatever it receives, so the expected rule concerns only how the request
  // is sent.
  kernel.set_wdm_available(false);
  Outcome o = run([&] {
    PDRIVER_OBJECT d = kernel.load_builtin_driver(power_entry, u"bus");
    PDEVICE_OBJECT pdo;
    IoCreateDevice(d, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo);
    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    // The sender fills in the next location, because IoCallDriver makes it the current one for the
    // driver it calls.
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_POWER;
    s->MinorFunction = IRP_MN_SET_POWER;
    IoCallDriver(pdo, irp);
  });
  EXPECT_EQ(o, Outcome::Failed);
  EXPECT_NE(report().find("POWER_IRP_WITHOUT_POCALLDRIVER"), std::string::npos) << report();
}

// Returning STATUS_SUCCESS lets completion carry on upwards. Without a call to IoMarkIrpPending
// when PendingReturned is set, the upper driver's location lacks the mark although its dispatch
// routine returned STATUS_PENDING.
NTSTATUS forget_pending_routine(PDEVICE_OBJECT, PIRP, PVOID) {
  return STATUS_SUCCESS;
}

// Extension of the lower device. The DPC lives here because it must outlast the dispatch routine
// that queues it.
struct Pender {
  KDPC dpc;
};

// Marks the request before queueing the DPC, since the DPC may complete it at once and it must not
// be touched after that. The request travels as the DPC's first system argument.
NTSTATUS pend_dispatch(PDEVICE_OBJECT device, PIRP irp) {
  auto* p = static_cast<Pender*>(device->DeviceExtension);
  IoMarkIrpPending(irp);
  KeInsertQueueDpc(&p->dpc, irp, nullptr);
  return STATUS_PENDING;
}

// The copy must come before the completion routine is set, because both write to the next stack
// location. The lower driver's STATUS_PENDING is returned unchanged, which is why the completion
// routine has to carry the mark upwards.
NTSTATUS forward_dispatch(PDEVICE_OBJECT device, PIRP irp) {
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, forget_pending_routine, nullptr, TRUE, TRUE, TRUE);
  return IoCallDriver(*static_cast<PDEVICE_OBJECT*>(device->DeviceExtension), irp);
}

NTSTATUS lower_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = pend_dispatch;
  return STATUS_SUCCESS;
}

NTSTATUS upper_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = forward_dispatch;
  return STATUS_SUCCESS;
}

// The request enters at b, is forwarded to a, is left pending there and is completed by the DPC.
// On the way back up it passes the routine that drops the mark.
TEST_F(KernelTest, ACompletionRoutineThatDropsThePendingMarkIsABugCheck) {
  Outcome o = run([&] {
    PDRIVER_OBJECT lower = kernel.load_builtin_driver(lower_entry, u"lower");
    PDRIVER_OBJECT upper = kernel.load_builtin_driver(upper_entry, u"upper");
    PDEVICE_OBJECT a, b;
    IoCreateDevice(lower, sizeof(Pender), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &a);
    // Must be set up before the request is sent, as pend_dispatch queues this DPC without checking
    // it.
    KeInitializeDpc(
        &static_cast<Pender*>(a->DeviceExtension)->dpc,
        [](PKDPC, PVOID, PVOID irp, PVOID) {
          static_cast<PIRP>(irp)->IoStatus.Status = STATUS_SUCCESS;
          IoCompleteRequest(static_cast<PIRP>(irp), IO_NO_INCREMENT);
        },
        nullptr);
    // The extension holds just one pointer, the device that forward_dispatch passes requests to.
    IoCreateDevice(upper, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &b);
    *static_cast<PDEVICE_OBJECT*>(b->DeviceExtension) = IoAttachDeviceToDeviceStack(b, a);
    IO_STACK_LOCATION s{};
    s.MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    kernel.send_irp_and_wait(b, s, STATUS_NOT_SUPPORTED);
  });
  EXPECT_EQ(o, Outcome::Failed);
  EXPECT_NE(report().find("PENDING_NOT_PROPAGATED"), std::string::npos) << report();
}

}  // namespace

namespace {

// ---- the remaining checks, made directly by the test thread acting as a driver -----------------

struct DirectCase {
  const char* name;
  // Runs on the test thread inside run; cases that need to load a driver use the kernel they are
  // given.
  std::function<void(sim::kernel::Kernel&)> misuse;
  const char* rule;
};

// For cases that need a driver object to own their devices but no dispatch routines of its own.
NTSTATUS nothing_entry(PDRIVER_OBJECT, PUNICODE_STRING) {
  return STATUS_SUCCESS;
}

// Thread body for the thread_exit_holding_spin_lock case, which passes g_lock as the context.
VOID exits_holding_spin_lock(PVOID context) {
  KIRQL old;
  KeAcquireSpinLock(static_cast<PKSPIN_LOCK>(context), &old);
  KeLowerIrql(PASSIVE_LEVEL);  // hides the raised IRQL: the held lock is still found
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// Global, so it stays valid however long the thread that takes it lives.
KSPIN_LOCK g_lock;

const DirectCase kDirect[] = {
    {"paged_pool_at_dispatch",
     [](sim::kernel::Kernel&) {
       KIRQL old;
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       // Paged pool may be allocated only below DISPATCH_LEVEL, so the allocation itself is the
       // mistake and its result does not matter.
       ExAllocatePoolWithTag(PagedPool, 8, TOY_TAG);
     },
     "IRQL_NOT_LESS_OR_EQUAL"},
    {"release_below_dispatch",
     [](sim::kernel::Kernel&) {
       KSPIN_LOCK l = 0;
       // This lock is not held either, so the expected rule requires the IRQL to be checked before
       // ownership. The spin_not_owner toy raises the IRQL first to reach the ownership check.
       KeReleaseSpinLock(&l, PASSIVE_LEVEL);
     },
     "IRQL_NOT_DISPATCH_LEVEL"},
    {"lower_irql_upwards", [](sim::kernel::Kernel&) { KeLowerIrql(DISPATCH_LEVEL); },
     "IRQL_NOT_LESS_OR_EQUAL"},
    {"raise_irql_downwards",
     [](sim::kernel::Kernel&) {
       KIRQL old;
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       KeRaiseIrql(PASSIVE_LEVEL, &old);
     },
     "IRQL_NOT_GREATER_OR_EQUAL"},
    {"wait_on_uninitialised_event",
     [](sim::kernel::Kernel&) {
       KEVENT e;
       // Zeroing makes the case repeatable; otherwise the event would hold whatever was on the
       // stack.
       std::memset(&e, 0, sizeof e);
       KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
     },
     "UNINITIALIZED_DISPATCHER_OBJECT"},
    {"thread_exit_holding_spin_lock",
     [](sim::kernel::Kernel&) {
       HANDLE h;
       PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                            exits_holding_spin_lock, &g_lock);
       ZwClose(h);
       LARGE_INTEGER t;
       t.QuadPart = -10000;
       // Sleeps 1 ms so that the new thread can run and exit before the case returns. Closing the
       // handle does not stop the thread.
       KeDelayExecutionThread(KernelMode, FALSE, &t);
     },
     "THREAD_EXIT_HOLDING_SPIN_LOCK"},
    {"irp_to_deleted_device",
     [](sim::kernel::Kernel& k) {
       PDRIVER_OBJECT d = k.load_builtin_driver(nothing_entry, u"gone");
       PDEVICE_OBJECT dev;
       IoCreateDevice(d, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev);
       IoDeleteDevice(dev);
       PIRP irp = IoAllocateIrp(1, FALSE);
       // Uses the stale pointer on purpose: the check must recognise a device that has already
       // been deleted.
       IoCallDriver(dev, irp);
     },
     "IRP_SENT_TO_DELETED_DEVICE"},
    {"too_few_stack_locations",
     [](sim::kernel::Kernel& k) {
       PDRIVER_OBJECT d = k.load_builtin_driver(nothing_entry, u"short");
       PDEVICE_OBJECT a, b;
       IoCreateDevice(d, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &a);
       IoCreateDevice(d, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &b);
       IoAttachDeviceToDeviceStack(b, a);
       // b needs two locations; the request has one, and it is used up before the call
       PIRP irp = IoAllocateIrp(1, FALSE);
       // Makes the single location current, so IoCallDriver has none left to step down to.
       IoSetNextIrpStackLocation(irp);
       IoCallDriver(b, irp);
     },
     "NO_MORE_IRP_STACK_LOCATIONS"},
    {"driver_irp_completed_to_the_top",
     [](sim::kernel::Kernel&) {
       PIRP irp = IoAllocateIrp(1, FALSE);
       irp->IoStatus.Status = STATUS_SUCCESS;
       // No driver was called and no completion routine is set to take the request back, so
       // completion runs past the top with nobody to claim it.
       IoCompleteRequest(irp, IO_NO_INCREMENT);
     },
     "IRP_COMPLETED_WITHOUT_OWNER"},
    {"free_with_zero_tag_allocation",
     [](sim::kernel::Kernel&) { ExAllocatePoolWithTag(NonPagedPool, 8, 0); }, "POOL_TAG_ZERO"},
    {"free_unknown_pool",
     [](sim::kernel::Kernel&) {
       // Valid memory that never came from the pool, so the free is refused for its origin and not
       // for a bad address.
       static char not_pool[16];
       ExFreePool(not_pool);
     },
     "FREE_OF_UNKNOWN_POOL"},
    {"unmap_twice",
     [](sim::kernel::Kernel&) {
       PHYSICAL_ADDRESS a;
       a.QuadPart = TOY_REGISTERS;
       PVOID p = MmMapIoSpace(a, 16, MmNonCached);
       MmUnmapIoSpace(p, 16);
       // Same pointer and length as the first unmap, so only the repetition is wrong.
       MmUnmapIoSpace(p, 16);
     },
     "UNMAP_OF_UNMAPPED_IO_SPACE"},
    {"port_outside_ranges",
     [](sim::kernel::Kernel&) { READ_PORT_ULONG(reinterpret_cast<PULONG>(0x80)); },
     "PORT_ACCESS_OUTSIDE_RANGE"},
    {"put_adapter_with_buffers",
     [](sim::kernel::Kernel& k) {
       PDRIVER_OBJECT d = k.load_builtin_driver(nothing_entry, u"dma");
       PDEVICE_OBJECT dev;
       IoCreateDevice(d, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev);
       DEVICE_DESCRIPTION desc{};
       desc.Master = TRUE;
       ULONG n;
       PDMA_ADAPTER a = IoGetDmaAdapter(dev, &desc, &n);
       PHYSICAL_ADDRESS la;
       a->DmaOperations->AllocateCommonBuffer(a, 4096, &la, FALSE);
       // The common buffer is still allocated at this point; toy_dma shows the right order,
       // freeing the buffer before it puts the adapter.
       a->DmaOperations->PutDmaAdapter(a);
     },
     "COMMON_BUFFERS_NOT_FREED"},
};

class DirectMisuse : public KernelTest, public ::testing::WithParamInterface<DirectCase> {};

TEST_P(DirectMisuse, TheVerifierNamesTheMistake) {
  RecordingDevice device;
  kernel.map_mmio(TOY_REGISTERS, TOY_REGISTERS_SIZE, device);
  // Resets the shared lock for each case, because thread_exit_holding_spin_lock leaves it held.
  KeInitializeSpinLock(&g_lock);
  Outcome o = run([&] { GetParam().misuse(kernel); });
  EXPECT_EQ(o, Outcome::Failed);
  ASSERT_FALSE(kernel.verifier().bug_checks().empty()) << report();
  // The first entry must match, so a case that trips some other check on its way fails even if the
  // right rule follows.
  EXPECT_EQ(kernel.verifier().bug_checks().front().rule, GetParam().rule) << report();
}

INSTANTIATE_TEST_SUITE_P(Kernel, DirectMisuse, ::testing::ValuesIn(kDirect),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

TEST_F(KernelTest, ReinitialisingAnEventWhileAThreadWaitsOnItIsABugCheck) {
  // Declared outside the lambda so that it stays valid for the waiter, which is still blocked on
  // it when the run's own code ends.
  KEVENT event;
  Outcome o = run([&] {
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    engine.spawn("waiter",
                 [&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); });
    LARGE_INTEGER t;
    t.QuadPart = -10000;
    // Gives the waiter 1 ms to reach its wait. Without this the event could be initialised again
    // before anyone waits on it, which is allowed.
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  });
  EXPECT_EQ(o, Outcome::Failed);
  EXPECT_NE(report().find("OBJECT_REINITIALIZED_WHILE_WAITED_ON"), std::string::npos) << report();
}

TEST_F(KernelTest, ReinitialisingAnEventNobodyWaitsOnIsFine) {
  ASSERT_EQ(run([&] {
              KEVENT event;
              KeInitializeEvent(&event, SynchronizationEvent, FALSE);
              LARGE_INTEGER t;
              t.QuadPart = -10000;
              // The event is not signalled, so this wait times out after 1 ms. It shows that a
              // wait which has ended no longer counts as a waiter when the event is set up again.
              EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &t),
                        STATUS_TIMEOUT);
              // Changes both the type and the state, so reading 1 back proves that the second
              // initialisation took effect.
              KeInitializeEvent(&event, NotificationEvent, TRUE);
              EXPECT_EQ(KeReadStateEvent(&event), 1);
            }),
            Outcome::Finished)
      << report();
}

}  // namespace
