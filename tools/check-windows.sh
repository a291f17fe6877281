#!/usr/bin/env bash
# Builds the Windows images with the mingw-w64 cross compilers and checks them:
#  - k718.sys (preset windows-driver): a well-formed x64 kernel-mode driver, then loaded as a
#    kernel service under Wine, where DriverEntry must succeed and every import resolve;
#  - k718_fwu.exe (preset windows-updater): a well-formed 32-bit GUI program with its manifest
#    and version, importing from system DLLs only; then its x64 twin, built from the same
#    sources, runs under wine64 with no board and Wine's null graphics driver, where it must show
#    the "not found" message box, write its debug line and end with exit code 0.
#
# Usage: tools/check-windows.sh                      build both, then check both
#        tools/check-windows.sh --image SYS --objects DIR [--no-load]
#                                   check a driver image built elsewhere from the objects in DIR
#        tools/check-windows.sh --updater EXE [--twin EXE64] [--no-load]
#                                   check an updater image built elsewhere; --twin names the x64
#                                   image to run under Wine
#        --no-load checks the images only, without Wine
# Exit status 0 only when every check passed.
# Needs: x86_64-w64-mingw32-g++, i686-w64-mingw32-g++, binutils-mingw-w64, wine64
# (tools/setup.sh --cross).
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

image=build/windows-driver/k718.sys
object_dir=build/windows-driver/base/windows/CMakeFiles/k718_sys.dir
updater=build/windows-updater/k718_fwu.exe
twin=build/windows-updater-x64/k718_fwu.exe
do_driver=1
do_updater=1
build=1
load=1
while (($#)); do
  case $1 in
    --image) image=$(realpath -m "$2"); build=0; do_updater=0; shift 2 ;;
    --objects) object_dir=$(realpath -m "$2"); shift 2 ;;
    --updater) updater=$(realpath -m "$2"); build=0; do_driver=0; twin=; shift 2 ;;
    --twin) twin=$(realpath -m "$2"); shift 2 ;;
    --no-load) load=0; shift ;;
    *) echo "usage: tools/check-windows.sh [--image SYS --objects DIR | --updater EXE [--twin EXE64]] [--no-load]" >&2; exit 2 ;;
  esac
done
cd "$repo" || exit 1
readonly objdump=x86_64-w64-mingw32-objdump
readonly nm=x86_64-w64-mingw32-nm
readonly windres=x86_64-w64-mingw32-windres

failures=()
say() { printf 'check-windows: %s\n' "$*"; }
pass() { printf 'check-windows: %-13s %s  ok\n' "$1" "$2"; }
fail() {
  printf 'check-windows: %-13s %s  FAILED\n' "$1" "$2"
  failures+=("$1: $2")
}
finish() {
  if ((${#failures[@]})); then
    say "${#failures[@]} check(s) failed:"
    printf '  - %s\n' "${failures[@]}"
    exit 1
  fi
  say "all checks passed"
  exit 0
}

# Debian's wine64 package puts the loader in /usr/lib/wine; the wine package adds it to PATH.
find_tool() {
  local name=$1
  if command -v "$name" >/dev/null 2>&1; then
    command -v "$name"
  elif [[ -x /usr/lib/wine/$name ]]; then
    echo "/usr/lib/wine/$name"
  fi
}

missing=()
for t in x86_64-w64-mingw32-g++ "$objdump" "$nm" "$windres" cmake; do
  command -v "$t" >/dev/null 2>&1 || missing+=("$t")
done
if ((do_updater && build)); then
  command -v i686-w64-mingw32-g++ >/dev/null 2>&1 || missing+=(i686-w64-mingw32-g++)
fi
wine=$(find_tool wine64)
wineserver=$(find_tool wineserver)
if ((load)); then
  [[ -n $wine ]] || missing+=(wine64)
  [[ -n $wineserver ]] || missing+=(wineserver)
fi
if ((${#missing[@]})); then
  say "missing tools: ${missing[*]} (install them with tools/setup.sh --cross)"
  exit 1
fi

# cmake configure and build of one preset (or of a build folder with extra configure options);
# the log is shown only when it fails.
build_preset() {
  local label=$1 dir=$2
  shift 2
  local build_log
  build_log=$(mktemp)
  if ! cmake "$@" >"$build_log" 2>&1 || ! cmake --build "$dir" -j "$(nproc)" >>"$build_log" 2>&1; then
    cat "$build_log"
    rm -f "$build_log"
    return 1
  fi
  rm -f "$build_log"
}

# "dll routine" lines of an image's import tables.
import_lines() {
  awk '
    /DLL Name:/ { dll = $3; next }
    dll != "" && /^[ \t]*$/ { dll = ""; next }
    dll != "" && $1 ~ /^[0-9a-f]+$/ && NF >= 3 { print dll, $3 }
  ' <<<"$1"
}

# ---- the driver image ------------------------------------------------------------------------
check_driver() {
  if ((build)); then
    say "building $image (preset windows-driver)"
    if ! build_preset build build/windows-driver --preset windows-driver; then
      fail build "the windows-driver preset did not configure and build"
      return 1
    fi
  fi
  if [[ ! -f $image ]]; then
    fail build "$image was not produced"
    return 1
  fi
  pass build "$image ($(stat -c %s "$image") bytes)"

  # ---- the image -------------------------------------------------------------------------------
  if ! headers=$("$objdump" -p "$image" 2>&1) || ! grep -q '^Magic' <<<"$headers"; then
    fail format "objdump cannot read $image as a PE image"
    return 1
  fi
  field() { awk -v k="$1" '$1 == k { print $2; exit }' <<<"$headers"; }

  magic=$(awk '$1 == "Magic" { print $2, $3; exit }' <<<"$headers")
  if [[ $magic == "020b (PE32+)" ]]; then pass format "PE32+ (magic 0x20b)"; else fail format "magic '$magic', not PE32+"; fi

  subsystem=$(field Subsystem)
  if [[ $((16#${subsystem:-ff})) -eq 1 ]]; then
    pass subsystem "1 (native)"
  else
    fail subsystem "${subsystem:-none}, not 1 (native)"
  fi

  # The entry point must be DriverEntry itself, not the linker's fallback to the start of .text.
  entry_field=$(field AddressOfEntryPoint)
  base_field=$(field ImageBase)
  entry=$((16#${entry_field:-0}))
  image_base=$((16#${base_field:-0}))
  driver_entry=$("$nm" "$image" | awk '$3 == "DriverEntry" && ($2 == "T" || $2 == "t") { print $1; exit }')
  if ((entry == 0)); then
    fail entry "AddressOfEntryPoint is 0"
  elif [[ -z $driver_entry ]]; then
    fail entry "0x$(printf %x $entry) but the image has no DriverEntry symbol"
  elif ((image_base + entry != 16#$driver_entry)); then
    fail entry "0x$(printf %x $entry) is not DriverEntry (0x$(printf %x $((16#$driver_entry - image_base))))"
  else
    pass entry "AddressOfEntryPoint 0x$(printf %x $entry) = DriverEntry"
  fi

  # The WDM flag in DllCharacteristics marks a driver that follows the WDM model, and the kernel
  # verifies the image checksum of a driver it loads.
  dll_characteristics=$(field DllCharacteristics)
  if (((16#${dll_characteristics:-0} & 0x2000) != 0)); then
    pass wdm "DllCharacteristics 0x$dll_characteristics has WDM_DRIVER"
  else
    fail wdm "DllCharacteristics 0x${dll_characteristics:-none} lacks WDM_DRIVER (0x2000)"
  fi
  checksum=$(field CheckSum)
  if ((16#${checksum:-0} != 0)); then pass checksum "0x$checksum"; else fail checksum "CheckSum is 0"; fi

  if grep -q 'relocations stripped' <<<"$headers"; then
    fail relocations "the image cannot be relocated (relocations stripped)"
  else
    pass relocations "relocatable"
  fi

  # Exports: the directory entry is empty and no export table is present.
  export_dir=$(awk '$1 == "Entry" && $2 == "0" { print $3, $4; exit }' <<<"$headers")
  if [[ $export_dir =~ ^0+\ 0+$ ]] && ! grep -q 'There is an export table' <<<"$headers"; then
    pass exports "none"
  else
    fail exports "export directory '$export_dir'"
  fi

  # A driver has no C runtime to run static constructors or set up thread-local storage.
  sections=$("$objdump" -h "$image" | awk '$1 ~ /^[0-9]+$/ { print $2 }')
  bad_sections=$(grep -E '^\.(ctors|dtors|tls|CRT)' <<<"$sections" | tr '\n' ' ')
  if [[ -z $bad_sections ]]; then
    pass sections "$(tr '\n' ' ' <<<"$sections")"
  else
    fail sections "runtime sections present: $bad_sections"
  fi

  # Imports, as "dll routine" lines.
  imports=$(import_lines "$headers")
  if [[ -z $imports ]]; then
    fail imports "no import table"
  else
    dlls=$(awk '{ print $1 }' <<<"$imports" | sort -u)
    bad_dlls=$(grep -viE '^(ntoskrnl\.exe|hal\.dll)$' <<<"$dlls" | tr '\n' ' ')
    counts=$(awk '{ n[$1]++ } END { for (d in n) printf "%s: %d routines; ", d, n[d] }' <<<"$imports")
    if [[ -z $bad_dlls ]]; then pass imports "${counts%; }"; else fail imports "from $bad_dlls"; fi
    awk '{ printf "    %-14s %s\n", $1, $2 }' <<<"$imports" | sort
  fi

  # Every imported routine must be one the driver's own objects refer to: an import that no
  # object asks for came from a stub or a library and would bind to nothing the driver uses.
  objects=$(find "$object_dir" -name '*.obj' -o -name '*.o' 2>/dev/null | sort)
  if [[ -z $objects ]]; then
    fail referenced "no object files of the driver under $object_dir"
  else
    wanted=$("$nm" -u $objects 2>/dev/null | awk 'NF == 2 && $1 == "U" { sub(/^__imp_/, "", $2); print $2 }' | sort -u)
    unreferenced=$(awk '{ print $2 }' <<<"$imports" | sort -u | comm -23 - <(echo "$wanted") | tr '\n' ' ')
    if [[ -z $unreferenced ]]; then
      pass referenced "every import is called by the driver's objects"
    else
      fail referenced "imports no driver object refers to: $unreferenced"
    fi
  fi
}

# ---- the updater image -----------------------------------------------------------------------
# Objects of the updater's build folder whose undefined symbols are the program's own requests.
check_updater() {
  if ((build)); then
    say "building $updater (preset windows-updater) and its x64 twin $twin"
    if ! build_preset build build/windows-updater --preset windows-updater; then
      fail "exe build" "the windows-updater preset did not configure and build"
      return 1
    fi
    if ((load)) && ! build_preset build build/windows-updater-x64 --preset windows-updater-x64; then
      fail "exe build" "the windows-updater-x64 preset did not configure and build"
      return 1
    fi
  fi
  if [[ ! -f $updater ]]; then
    fail "exe build" "$updater was not produced"
    return 1
  fi
  pass "exe build" "$updater ($(stat -c %s "$updater") bytes)"

  if ! headers=$("$objdump" -p "$updater" 2>&1) || ! grep -q '^Magic' <<<"$headers"; then
    fail "exe format" "objdump cannot read $updater as a PE image"
    return 1
  fi
  local magic subsystem architecture
  magic=$(awk '$1 == "Magic" { print $2, $3; exit }' <<<"$headers")
  architecture=$("$objdump" -f "$updater" 2>/dev/null | awk '$1 == "architecture:" { sub(/,$/, "", $2); print $2; exit }')
  if [[ $magic == "010b (PE32)" && $architecture == i386 ]]; then
    pass "exe format" "PE32 (magic 0x10b) for i386"
  else
    fail "exe format" "magic '$magic' for '$architecture', not PE32 for i386"
  fi
  subsystem=$(awk '$1 == "Subsystem" { print $2; exit }' <<<"$headers")
  if [[ $((16#${subsystem:-ff})) -eq 2 ]]; then
    pass "exe subsystem" "2 (Windows GUI)"
  else
    fail "exe subsystem" "${subsystem:-none}, not 2 (Windows GUI)"
  fi

  # System DLLs only: the C++ runtime and the compiler's support library are linked in, and the
  # win32 thread model leaves winpthread out, so no DLL of the compiler's is needed.
  local imports dlls bad_dlls counts
  imports=$(import_lines "$headers")
  if [[ -z $imports ]]; then
    fail "exe imports" "no import table"
  else
    dlls=$(awk '{ print $1 }' <<<"$imports" | sort -u)
    bad_dlls=$(grep -viE '^(kernel32|user32|comctl32|comdlg32|msvcrt)\.dll$' <<<"$dlls" | tr '\n' ' ')
    counts=$(awk '{ n[$1]++ } END { for (d in n) printf "%s: %d; ", d, n[d] }' <<<"$imports")
    if [[ -z $bad_dlls ]]; then
      pass "exe imports" "${counts%; }"
    else
      fail "exe imports" "from $bad_dlls"
    fi
  fi

  # Resources, as windres reads them back out of the image.
  local resources manifest
  resources=$("$windres" -J coff -i "$updater" -O rc 2>/dev/null)
  local missing_resources=()
  grep -qE '^123 DIALOG(EX)? ' <<<"$resources" || missing_resources+=("dialog 123")
  grep -qE '^136 DIALOG(EX)? ' <<<"$resources" || missing_resources+=("dialog 136")
  grep -qE '^122 14 ' <<<"$resources" || missing_resources+=("icon 122")
  if ((${#missing_resources[@]} == 0)); then
    pass "exe dialogs" "templates 123 and 136, icon 122"
  else
    fail "exe dialogs" "missing ${missing_resources[*]}"
  fi
  # An icon is a group (type 14) that names its images (type 3). The manifest is resource 1 of
  # type 24; windres prints it as quoted lines with doubled quotes.
  manifest=$(awk '/^1 24 /{ m = 1; next } m && /^END/ { exit } m' <<<"$resources" |
    sed -e 's/^ *"//' -e 's/"$//' -e 's/""/"/g' -e 's/\\n$//' | tr -d '\n')
  if [[ -z $manifest ]]; then
    fail "exe manifest" "no application manifest (resource 1 of type 24)"
  else
    local manifest_faults=()
    grep -qE '<requestedExecutionLevel level="requireAdministrator"' <<<"$manifest" ||
      manifest_faults+=("no requestedExecutionLevel requireAdministrator")
    grep -qE 'name="Microsoft\.Windows\.Common-Controls" version="6\.0\.0\.0"' <<<"$manifest" ||
      manifest_faults+=("no dependency on Common Controls 6.0.0.0")
    if ((${#manifest_faults[@]} == 0)); then
      pass "exe manifest" "requireAdministrator, Common Controls 6"
    else
      fail "exe manifest" "$(IFS=';'; echo "${manifest_faults[*]}")"
    fi
  fi
  if grep -qE '^1 VERSIONINFO' <<<"$resources" && grep -q 'VALUE "FileVersion"' <<<"$resources"; then
    pass "exe version" "$(awk '$1 == "FILEVERSION" { $1 = ""; print; exit }' <<<"$resources" | tr -d ' ')"
  else
    fail "exe version" "no version resource with a FileVersion"
  fi
}

# ---- loading under Wine ----------------------------------------------------------------------
# A fresh prefix in a temporary folder, made by start_prefix; its wineserver is stopped and the
# folder removed on exit.
prefix=
wine_log=
cleanup() {
  [[ -n $prefix ]] || return 0
  WINEPREFIX=$prefix timeout 30 "$wineserver" -k >/dev/null 2>&1
  WINEPREFIX=$prefix timeout 30 "$wineserver" -w >/dev/null 2>&1
  rm -rf "$prefix"
  rm -f "$wine_log"
}
trap cleanup EXIT

make_prefix() {
  prefix=$(mktemp -d "${TMPDIR:-/tmp}/k718-wine.XXXXXX")
  wine_log=$prefix.log
  export WINEPREFIX=$prefix WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
  # Loader warnings (warn+module) report imports Wine could not bind; they go to the stderr of
  # whichever process started the service host, so every command appends to one log.
  export WINEDEBUG=err+all,warn+module,fixme-all
  : >"$wine_log"
}
run_wine() {
  local limit=$1
  shift
  printf '>>> wine %s\n' "$*" >>"$wine_log"
  timeout "$limit" "$wine" "$@" >>"$wine_log" 2>&1
}
service_state() {
  local out
  out=$(WINEDEBUG=-all timeout 60 "$wine" sc query k718 2>/dev/null | tr -d '\r')
  printf '>>> wine sc query k718\n%s\n' "$out" >>"$wine_log"
  awk '$1 == "STATE" { print $3, $4 }' <<<"$out"
}

start_prefix() {
  make_prefix
  say "Wine $("$wine" --version 2>/dev/null), prefix $prefix"
  if ! run_wine 180 wineboot -i; then
    fail wine "wineboot could not create the prefix"
    tail -20 "$wine_log"
    return 1
  fi
  # Windows appear on Wine's null graphics driver: no X server is needed, and a window still
  # exists, with its text and owner, for another program of the prefix to find.
  run_wine 60 reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
  # Let the first boot settle, so that the service manager is the one that will stay.
  timeout 60 "$wineserver" -w >/dev/null 2>&1
}

load_driver() {
  local failures_before=${#failures[@]}
  drivers_dir=$prefix/drive_c/windows/system32/drivers
  cp "$image" "$drivers_dir/k718.sys"
  started_at=$(wc -l <"$wine_log")
  run_wine 60 sc create k718 type= kernel start= demand 'binPath=' 'C:\windows\system32\drivers\k718.sys'
  run_wine 60 sc start k718
  state=$(service_state)
  if [[ $state == "4 RUNNING" ]]; then
    pass "wine start" "service k718: STATE $state (DriverEntry succeeded)"
  else
    fail "wine start" "service k718: STATE ${state:-unknown}, not 4 RUNNING"
  fi

  # Wine binds a routine it does not have to a stub and only warns; those warnings are failures.
  unresolved=$(grep -E 'No implementation for|unimplemented function|[Cc]ouldn.t find|Loading library .* failed|import_dll' "$wine_log" |
    grep -iE 'k718|ntoskrnl|hal\.dll' | sort -u)
  if [[ -z $unresolved ]]; then
    pass "wine imports" "every import resolved"
  else
    fail "wine imports" "the loader could not resolve:"
    sed 's/^/    /' <<<"$unresolved"
  fi

  # Stopping the service calls the driver's unload routine.
  run_wine 60 sc stop k718
  state=$(service_state)
  if [[ $state == "1 STOPPED" ]]; then
    pass "wine stop" "service k718: STATE $state (unloaded)"
  else
    fail "wine stop" "service k718: STATE ${state:-unknown}, not 1 STOPPED"
  fi
  crashes=$(grep -E 'Unhandled (page fault|exception)|^wine: Unhandled|err:ntoskrnl' "$wine_log" | sort -u)
  if [[ -n $crashes ]]; then
    fail "wine faults" "the driver host reported:"
    sed 's/^/    /' <<<"$crashes"
  fi
  if ((${#failures[@]} > failures_before)); then
    say "Wine log from the service creation on:"
    tail -n +"$((started_at + 1))" "$wine_log" | sed 's/^/    /'
  fi
}

# The x64 twin of the updater, with no board in the prefix: it must find no device, say so in a
# message box with no owner, write its debug line, and end with exit code 0 once the box is
# answered. The helper of tools/wine answers the box as a person would.
run_updater() {
  if [[ -z $twin || ! -f $twin ]]; then
    fail "fwu run" "no x64 twin of the updater to run (${twin:-not given})"
    return 1
  fi
  local drive=$prefix/drive_c
  local helper_log=$prefix.helper.log fwu_err=$prefix.fwu.log
  if ! x86_64-w64-mingw32-g++ -O2 -Wall -Wextra -Werror -static-libgcc -static-libstdc++ \
    "$repo/tools/wine/answer_message_box.cpp" -o "$drive/answer_message_box.exe" >"$helper_log" 2>&1; then
    cat "$helper_log"
    fail "fwu run" "the message-box helper did not build"
    return 1
  fi
  cp "$twin" "$drive/k718_fwu.exe"

  say "running k718_fwu.exe (x64 twin) under Wine with no board"
  # OutputDebugStringA goes to Wine's debug-string channel on the program's stderr.
  (cd "$drive" && WINEDEBUG=err+all,warn+module,+debugstr,fixme-all timeout 90 "$wine" 'C:\k718_fwu.exe' \
    >/dev/null 2>"$fwu_err"; echo $? >"$prefix.fwu.status") &
  local fwu_job=$!
  local box_status
  (cd "$drive" && WINEDEBUG=-all timeout 60 "$wine" 'C:\answer_message_box.exe' Error \
    "QEB K718 not found." 45 >"$helper_log" 2>&1)
  box_status=$?
  if ((box_status == 2 || box_status == 124)); then
    # Nothing will answer a box that may yet appear: end the program so that the run stops.
    timeout 30 "$wineserver" -k >/dev/null 2>&1
  fi
  wait "$fwu_job"
  local exit_status
  exit_status=$(cat "$prefix.fwu.status" 2>/dev/null)
  local found
  found=$(grep -m1 '^answer_message_box:' "$helper_log" | tr -d '\r')
  case $box_status in
    0) pass "fwu box" "${found#answer_message_box: }, OK pressed" ;;
    1) fail "fwu box" "${found#answer_message_box: } is not \"Error\" / \"QEB K718 not found.\" without an owner" ;;
    *) fail "fwu box" "the message box never appeared (${found:-helper status $box_status})" ;;
  esac

  if grep -qF 'debugstr:OutputDebugStringA "open_dev: no devices, exit.\n"' "$fwu_err"; then
    pass "fwu debug" "\"open_dev: no devices, exit.\\n\" on the debug-string channel"
  else
    fail "fwu debug" "no \"open_dev: no devices, exit.\\n\" on the debug-string channel"
  fi
  if [[ $exit_status == 0 ]]; then
    pass "fwu exit" "exit code 0"
  else
    fail "fwu exit" "exit code ${exit_status:-unknown}, not 0"
  fi
  local unresolved crashes
  unresolved=$(grep -E 'No implementation for|unimplemented function|[Cc]ouldn.t find|Loading library .* failed|import_dll' "$fwu_err" | sort -u)
  if [[ -z $unresolved ]]; then
    pass "fwu imports" "every import of k718_fwu.exe resolved"
  else
    fail "fwu imports" "the loader could not resolve:"
    sed 's/^/    /' <<<"$unresolved"
  fi
  crashes=$(grep -E 'Unhandled (page fault|exception)|^wine: Unhandled' "$fwu_err" | sort -u)
  if [[ -n $crashes ]]; then
    fail "fwu faults" "k718_fwu.exe reported:"
    sed 's/^/    /' <<<"$crashes"
  fi
  if [[ $box_status != 0 || $exit_status != 0 ]]; then
    say "updater's Wine log:"
    sed 's/^/    /' "$fwu_err"
  fi
  rm -f "$helper_log" "$fwu_err" "$prefix.fwu.status"
}

# ---- run -------------------------------------------------------------------------------------
if ((do_driver)); then
  check_driver
fi
if ((do_updater)); then
  check_updater
fi
((load)) || finish
if ((do_driver)) && [[ ! -f $image ]]; then
  finish
fi
start_prefix || finish
if ((do_driver)); then
  load_driver
fi
if ((do_updater)); then
  run_updater
fi
finish
