#!/usr/bin/env bash
# The image checks of tools/check-windows.sh, on small kernel images made here: a sound one
# passes, and each fault makes exactly the check named for it fail.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

# 77 tells CTest the test was skipped, not passed.
for tool in x86_64-w64-mingw32-g++ x86_64-w64-mingw32-objdump x86_64-w64-mingw32-nm; do
  if ! command -v "$tool" >/dev/null; then
    echo "check_windows_test: $tool missing (tools/setup.sh --cross installs it); skipped"
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

ddk=$(dirname "$(echo '#include <ddk/wdm.h>' | x86_64-w64-mingw32-g++ -xc++ -E -M - 2>/dev/null |
  tr ' \\' '\n\n' | grep '/ddk/wdm.h$' | head -1)")
cxx=(x86_64-w64-mingw32-g++ -c -O2 -I"$ddk" -fno-exceptions -fno-rtti -fno-stack-protector
     -D__INTRINSIC_DEFINED_InterlockedBitTestAndSet -D__INTRINSIC_DEFINED_InterlockedBitTestAndReset)
link=(x86_64-w64-mingw32-g++ -nostdlib -Wl,--subsystem,native -Wl,--entry,DriverEntry
      -Wl,--wdmdriver -Wl,--exclude-all-symbols)
libs=(-lntoskrnl -lhal -lgcc)

cat >driver.cpp <<'SRC'
#include <wdm.h>
static VOID unload(PDRIVER_OBJECT) {}
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->DriverUnload = unload;
  PVOID p = ExAllocatePoolWithTag(NonPagedPool, 64, 0x3831376B);
  if (p == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  ExFreePoolWithTag(p, 0x3831376B);
  return STATUS_SUCCESS;
}
extern "C" NTSTATUS other_entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  return DriverEntry(driver, path);
}
SRC
# A stub that refers to a routine the driver never calls.
cat >stub.cpp <<'SRC'
#include <wdm.h>
extern "C" LONGLONG stub_query() { return KeQueryPerformanceCounter(NULL).QuadPart; }
SRC
# User-mode code linked into a kernel image.
cat >user.cpp <<'SRC'
extern "C" __declspec(dllimport) void __stdcall Sleep(unsigned long);
extern "C" void user_wait() { Sleep(1); }
SRC
mkdir -p objs objs_user
"${cxx[@]}" driver.cpp -o objs/driver.o || exit 1
"${cxx[@]}" stub.cpp -o stub.o || exit 1
"${cxx[@]}" user.cpp -o objs_user/user.o || exit 1
cp objs/driver.o objs_user/

# name | link command | object folder | the check that must fail ("" = all pass)
failures=0
run_case() {
  local name=$1 objects=$2 expect=$3
  shift 3
  if ! "$@" -o "$name.sys" 2>"$name.link"; then
    echo "case $name: link failed"; cat "$name.link"; failures=$((failures + 1)); return
  fi
  local out status
  out=$("$root/tools/check-windows.sh" --image "$name.sys" --objects "$objects" --no-load 2>&1)
  status=$?
  if [[ -z $expect ]]; then
    if ((status != 0)); then echo "case $name: expected to pass"; echo "$out"; failures=$((failures + 1)); fi
    return
  fi
  if ((status == 0)) || ! grep -qE "^check-windows: $expect +.*FAILED$" <<<"$out"; then
    echo "case $name: expected the '$expect' check to fail (exit $status)"; echo "$out"
    failures=$((failures + 1))
  elif (($(grep -c 'FAILED$' <<<"$out") != 1)); then
    echo "case $name: more checks failed than '$expect'"; echo "$out"; failures=$((failures + 1))
  fi
}

run_case sound objs "" "${link[@]}" objs/driver.o "${libs[@]}"
run_case leftover_stub objs referenced "${link[@]}" objs/driver.o stub.o "${libs[@]}"
run_case user_import objs_user imports "${link[@]}" objs_user/driver.o objs_user/user.o "${libs[@]}" -lkernel32
run_case other_entry objs entry x86_64-w64-mingw32-g++ -nostdlib -Wl,--subsystem,native \
  -Wl,--entry,other_entry -Wl,--wdmdriver -Wl,--exclude-all-symbols objs/driver.o "${libs[@]}"
run_case exports objs exports x86_64-w64-mingw32-g++ -nostdlib -Wl,--subsystem,native \
  -Wl,--entry,DriverEntry -Wl,--wdmdriver -Wl,--export-all-symbols objs/driver.o "${libs[@]}"
run_case console objs subsystem x86_64-w64-mingw32-g++ -nostdlib -Wl,--subsystem,console \
  -Wl,--entry,DriverEntry -Wl,--wdmdriver -Wl,--exclude-all-symbols objs/driver.o "${libs[@]}"
run_case not_wdm objs wdm x86_64-w64-mingw32-g++ -nostdlib -Wl,--subsystem,native \
  -Wl,--entry,DriverEntry -Wl,--exclude-all-symbols objs/driver.o "${libs[@]}"

# Not an image at all.
echo "not an image" >garbage.sys
out=$("$root/tools/check-windows.sh" --image garbage.sys --objects objs --no-load 2>&1)
if (($? == 0)) || ! grep -qE '^check-windows: format +.*FAILED$' <<<"$out"; then
  echo "case garbage: expected the 'format' check to fail"; echo "$out"; failures=$((failures + 1))
fi

if ((failures)); then
  echo "check_windows_test: $failures case(s) failed"
  exit 1
fi
echo "check_windows_test: every case behaved"
