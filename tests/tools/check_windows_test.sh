#!/usr/bin/env bash
# The image checks of tools/check-windows.sh, on small kernel images and small GUI programs made
# here: a sound one passes, and each fault makes exactly the check named for it fail.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

# 77 tells CTest the test was skipped, not passed.
for tool in x86_64-w64-mingw32-g++ x86_64-w64-mingw32-objdump x86_64-w64-mingw32-nm \
  x86_64-w64-mingw32-windres i686-w64-mingw32-g++ i686-w64-mingw32-windres; do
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


# ---- updater images --------------------------------------------------------------------------
cat >program.cpp <<'SRC'
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_DATE_CLASSES};
  InitCommonControlsEx(&controls);
  OPENFILENAMEA dialog = {};
  dialog.lStructSize = sizeof(dialog);
  GetOpenFileNameA(&dialog);
  MessageBoxA(NULL, "text", "caption", MB_OK | MB_ICONERROR);
  return 0;
}
SRC
# A program that also calls into winpthread's DLL.
cat >threads.cpp <<'SRC'
#include <pthread.h>
extern "C" unsigned long program_thread() { return (unsigned long)pthread_self(); }
SRC
python3 - <<'PY'
import struct
w = h = 16
pixels = bytes([0x20, 0x60, 0xC0, 0xFF]) * (w * h)
image = struct.pack('<IiiHHIIiiII', 40, w, 2 * h, 1, 32, 0, len(pixels) + 4 * h, 0, 0, 0, 0)
image += pixels + bytes(4 * h)
open('icon.ico', 'wb').write(struct.pack('<HHHBBBBHHII', 0, 1, 1, w, h, 0, 0, 1, 32, len(image), 22) + image)
PY
manifest() {
  cat <<XML
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3"><security><requestedPrivileges>
    <requestedExecutionLevel level="$1" uiAccess="false"/>
  </requestedPrivileges></security></trustInfo>
  <dependency><dependentAssembly>
    <assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls" version="6.0.0.0"
                      processorArchitecture="*" publicKeyToken="6595b64144ccf1df" language="*"/>
  </dependentAssembly></dependency>
</assembly>
XML
}
manifest requireAdministrator >admin.manifest
manifest asInvoker >invoker.manifest
# resource script name | what it leaves out or changes
resources() {
  local name=$1 level=$2 version=$3 icon=$4
  {
    echo '#include <windows.h>'
    echo '123 DIALOGEX 0, 0, 100, 50'
    echo 'STYLE DS_MODALFRAME | WS_POPUP | WS_CAPTION'
    echo 'BEGIN'
    echo 'END'
    echo '136 DIALOGEX 0, 0, 100, 50'
    echo 'STYLE DS_MODALFRAME | WS_POPUP | WS_CAPTION'
    echo 'BEGIN'
    echo 'END'
    ((icon)) && echo '122 ICON "icon.ico"'
    [[ -n $level ]] && echo "1 24 \"$level.manifest\""
    if ((version)); then
      echo '1 VERSIONINFO'
      echo 'FILEVERSION 1,0,0,0'
      echo 'BEGIN'
      echo '  BLOCK "StringFileInfo"'
      echo '  BEGIN'
      echo '    BLOCK "040904B0"'
      echo '    BEGIN'
      echo '      VALUE "FileVersion", "1.0.0.0"'
      echo '    END'
      echo '  END'
      echo 'END'
    fi
  } >"$name.rc"
}
resources sound admin 1 1
resources no_manifest "" 1 1
resources as_invoker invoker 1 1
resources no_version admin 0 1
resources no_icon admin 1 0

# name | compiler prefix | resource script | extra link options | the check that must fail
run_exe_case() {
  local name=$1 target=$2 rc=$3 expect=$4
  shift 4
  if ! "$target-windres" -O coff "$rc.rc" "$name.res.o" 2>"$name.link" ||
    ! "$target-g++" -O2 program.cpp "$name.res.o" "$@" -static-libgcc -static-libstdc++ \
      -lcomctl32 -lcomdlg32 -o "$name.exe" 2>>"$name.link"; then
    echo "case $name: build failed"; cat "$name.link"; failures=$((failures + 1)); return
  fi
  local out status
  out=$("$root/tools/check-windows.sh" --updater "$name.exe" --no-load 2>&1)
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

run_exe_case exe_sound i686-w64-mingw32 sound "" -mwindows
run_exe_case exe_console i686-w64-mingw32 sound "exe subsystem" -mconsole
run_exe_case exe_x64 x86_64-w64-mingw32 sound "exe format" -mwindows
run_exe_case exe_winpthread i686-w64-mingw32 sound "exe imports" -mwindows threads.cpp \
  -Wl,-Bdynamic -lwinpthread
run_exe_case exe_no_manifest i686-w64-mingw32 no_manifest "exe manifest" -mwindows
run_exe_case exe_as_invoker i686-w64-mingw32 as_invoker "exe manifest" -mwindows
run_exe_case exe_no_version i686-w64-mingw32 no_version "exe version" -mwindows
run_exe_case exe_no_icon i686-w64-mingw32 no_icon "exe dialogs" -mwindows

if ((failures)); then
  echo "check_windows_test: $failures case(s) failed"
  exit 1
fi
echo "check_windows_test: every case behaved"
