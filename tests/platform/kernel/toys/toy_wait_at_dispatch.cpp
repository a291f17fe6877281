// Toy driver: Sleeps at DISPATCH_LEVEL.
#include "toy.h"

// Raises the IRQL, then asks for a relative delay of 1 ms (10000 units of 100 ns) before lowering
// it.
NTSTATUS toy_control(PDEVICE_OBJECT device, PIRP irp, ULONG code, PVOID buffer, ULONG in_length,
                     ULONG out_length, ULONG_PTR* information) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  LARGE_INTEGER delay;
  delay.QuadPart = -10000;
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
  KeLowerIrql(old);
  return STATUS_SUCCESS;
}
