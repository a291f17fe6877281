// I/O work items: IoAllocateWorkItem, IoQueueWorkItem, IoFreeWorkItem.
//
// A queued item runs its routine at PASSIVE_LEVEL in a system worker thread of its own (Windows
// has a pool of them, so two items may run at once), as the driver that owns the device object.
// The item keeps the device object and with it the driver image: the driver is not unloaded
// before every item it queued has run.
#include <new>

#include "kernel_impl.h"

namespace sim::kernel {
namespace {

constexpr std::uint64_t kWorkItemLive = 0x4B524F574F49ull;   // "IOWORK"
constexpr std::uint64_t kWorkItemFreed = 0x444545524657ull;  // "WFREED"
constexpr ULONG kWorkItemTag = 0x6B573049;                   // "I0Wk"

}  // namespace
}  // namespace sim::kernel

struct _IO_WORKITEM {
  std::uint64_t magic = sim::kernel::kWorkItemLive;
  PDEVICE_OBJECT device = nullptr;
  sim::kernel::DriverRecord* driver = nullptr;  // the device's driver: its code runs
  bool queued = false;                          // waiting for a worker thread
};

using namespace sim::kernel;
using sim::ThreadKind;

namespace {

_IO_WORKITEM* checked_item(Kernel::Impl& k, PIO_WORKITEM item, const char* call) {
  if (item == nullptr) k.bug_check("INVALID_WORK_ITEM", call, "null work item");
  if (item->magic == kWorkItemFreed)
    k.bug_check("WORK_ITEM_USED_AFTER_FREE", call,
                "work item " + hex(reinterpret_cast<std::uintptr_t>(item)) + " was freed");
  if (item->magic != kWorkItemLive)
    k.bug_check("INVALID_WORK_ITEM", call,
                "not a work item " + hex(reinterpret_cast<std::uintptr_t>(item)));
  return item;
}

}  // namespace

extern "C" PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
  auto& k = K();
  k.require_irql(DISPATCH_LEVEL, "IoAllocateWorkItem");
  k.engine.charge(k.costs.kernel_call);
  if (DeviceObject == nullptr)
    k.bug_check("INVALID_DEVICE_OBJECT", "IoAllocateWorkItem", "null device");
  DeviceRecord* rec = k.record(DeviceObject);
  if (rec->deleted)
    k.bug_check("IRP_SENT_TO_DELETED_DEVICE", "IoAllocateWorkItem",
                "device of " + rec->driver->service_utf8 + " was deleted");
  // Nonpaged pool charged to the caller: an item never freed is a leak of that driver.
  void* block = k.pool_alloc(sizeof(_IO_WORKITEM), kWorkItemTag, k.state()->driver, true);
  auto* item = new (block) _IO_WORKITEM();
  item->device = DeviceObject;
  item->driver = rec->driver;
  return item;
}

extern "C" VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
  auto& k = K();
  k.require_irql(DISPATCH_LEVEL, "IoFreeWorkItem");
  _IO_WORKITEM* item = checked_item(k, IoWorkItem, "IoFreeWorkItem");
  if (item->queued)
    k.bug_check("WORK_ITEM_FREED_WHILE_QUEUED", "IoFreeWorkItem",
                "work item " + hex(reinterpret_cast<std::uintptr_t>(item)) + " is still queued");
  item->magic = kWorkItemFreed;
  k.pool_free(item, kWorkItemTag, false, "IoFreeWorkItem");
}

extern "C" VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                WORK_QUEUE_TYPE QueueType, PVOID Context) {
  auto& k = K();
  k.require_irql(DISPATCH_LEVEL, "IoQueueWorkItem");
  _IO_WORKITEM* item = checked_item(k, IoWorkItem, "IoQueueWorkItem");
  if (WorkerRoutine == nullptr) k.bug_check("INVALID_WORK_ITEM", "IoQueueWorkItem", "no routine");
  if (QueueType < CriticalWorkQueue || QueueType >= MaximumWorkQueue)
    k.bug_check("INVALID_WORK_QUEUE_TYPE", "IoQueueWorkItem",
                "queue type " + std::to_string(int(QueueType)));
  if (item->queued)
    k.bug_check("WORK_ITEM_QUEUED_TWICE", "IoQueueWorkItem",
                "work item " + hex(reinterpret_cast<std::uintptr_t>(item)) + " is already queued");
  item->queued = true;
  DriverRecord* driver = item->driver;
  driver->queued_work++;
  Kernel::Impl* kp = &k;
  k.engine.spawn(
      driver->service_utf8 + " work item",
      [kp, item, driver, WorkerRoutine, Context] {
        Kernel::Impl& kk = *kp;
        KThreadState* st = kk.state();
        st->system_thread = true;
        // Taken off the queue: from here the routine may queue its item again or free it.
        PDEVICE_OBJECT device = item->device;
        item->queued = false;
        {
          Kernel::Impl::DriverCall call(kk, driver);
          WorkerRoutine(device, Context);
        }
        if (st->irql != PASSIVE_LEVEL)
          kk.bug_check("IRQL_CHANGED_IN_WORK_ITEM", "work item routine",
                       driver->service_utf8 + " returned at IRQL " + std::to_string(st->irql));
        if (st->spin_locks_held != 0)
          kk.bug_check("WORK_ITEM_RETURNED_HOLDING_SPIN_LOCK", "work item routine",
                       std::to_string(st->spin_locks_held) + " spin lock(s) held");
        if (!st->mutexes.empty())
          kk.bug_check("WORK_ITEM_RETURNED_HOLDING_MUTEX", "work item routine",
                       "mutex " + hex(reinterpret_cast<std::uintptr_t>(st->mutexes.front())));
        driver->queued_work--;
        if (driver->queued_work == 0 && driver->unloading && !kk.gone) kk.wake_lock(driver);
      },
      ThreadKind::System);
  k.engine.charge(k.costs.kernel_call);
}
