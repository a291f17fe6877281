// Force-included into every driver source of the Windows cross build only. It declares, in the
// documented way, what the driver uses and the cross compiler's kernel headers leave out, so
// that the driver's sources stay the same for both builds.
#pragma once

#include <wdm.h>

#if defined(K718_DECLARE_KE_MEMORY_BARRIER)
// KeMemoryBarrier: a full barrier that orders every earlier load and store before every later
// one, for the processor as well as the compiler. The headers of this compiler release do not
// declare it for x64; the sequentially consistent fence is an mfence there.
FORCEINLINE VOID KeMemoryBarrier(VOID) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
#endif
