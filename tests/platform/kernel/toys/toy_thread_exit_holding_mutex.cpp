// Toy driver: Ends a system thread that still holds a mutex.
#include "toy.h"

// Each control request starts a thread that takes this mutex and exits without releasing it. The
// request waits on the thread object, so it returns only after the exit.
static KMUTEX mutex;
static VOID worker(PVOID context) {
  KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, NULL);
  PsTerminateSystemThread(STATUS_SUCCESS);
}
NTSTATUS toy_control(PDEVICE_OBJECT device, PIRP irp, ULONG code, PVOID buffer, ULONG in_length,
                     ULONG out_length, ULONG_PTR* information) {
  KeInitializeMutex(&mutex, 0);
  HANDLE thread;
  NTSTATUS status =
      PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, worker, NULL);
  if (!NT_SUCCESS(status)) return status;
  PVOID object;
  ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, NULL);
  // The reference taken above keeps the thread object valid for the wait after the handle is
  // closed.
  ZwClose(thread);
  KeWaitForSingleObject(object, Executive, KernelMode, FALSE, NULL);
  ObDereferenceObject(object);
  return STATUS_SUCCESS;
}
