// Interlocked calls: atomic read-modify-write of a 32-bit word shared between threads.
//
// Each is a scheduling point before it acts, so that another thread can run between an
// application's plain stores and its interlocked one, as on a multiprocessor, and each charges
// the cost of a locked operation, so that a thread polling a word lets virtual time pass and its
// time slice run out. The operation itself is one atomic step with a full barrier (sequentially
// consistent), which is what Windows documents for these calls.
#include <windows.h>

#include <atomic>

#include "engine/engine.h"

namespace {

void scheduling_point() {
  if (sim::Engine* engine = sim::Engine::current(); engine && engine->self())
    engine->charge(engine->config().costs.kernel_call);
}

std::atomic_ref<LONG> word(LONG volatile* target) {
  return std::atomic_ref<LONG>(*const_cast<LONG*>(target));
}

}  // namespace

LONG WINAPI InterlockedExchange(LONG volatile* Target, LONG Value) {
  scheduling_point();
  return word(Target).exchange(Value);
}

LONG WINAPI InterlockedCompareExchange(LONG volatile* Destination, LONG ExChange, LONG Comperand) {
  scheduling_point();
  LONG expected = Comperand;
  word(Destination).compare_exchange_strong(expected, ExChange);
  return expected;
}

LONG WINAPI InterlockedIncrement(LONG volatile* Addend) {
  scheduling_point();
  // The new value wraps as the locked instruction's does; LONG arithmetic would overflow.
  return static_cast<LONG>(static_cast<ULONG>(word(Addend).fetch_add(1)) + 1u);
}

LONG WINAPI InterlockedDecrement(LONG volatile* Addend) {
  scheduling_point();
  return static_cast<LONG>(static_cast<ULONG>(word(Addend).fetch_sub(1)) - 1u);
}
