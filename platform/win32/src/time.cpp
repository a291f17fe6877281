// kernel32 time: the tick count.
#include <windows.h>

#include "engine/engine.h"

extern "C" {

ULONGLONG WINAPI GetTickCount64(void) {
  sim::Engine* engine = sim::Engine::current();
  if (!engine) return 0;
  // The count moves once per clock tick, as the interrupt-time based counter does.
  const sim::Nanos tick = engine->config().clock_tick;
  const sim::Nanos now = engine->now();
  const sim::Nanos last_tick = tick ? now - now % tick : now;
  return last_tick / 1'000'000;
}

DWORD WINAPI GetTickCount(void) {
  return static_cast<DWORD>(GetTickCount64());
}

}  // extern "C"
