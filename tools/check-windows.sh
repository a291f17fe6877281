#!/usr/bin/env bash
# Builds k718.sys with the mingw-w64 cross compiler (preset windows-driver), checks that the
# image is a well-formed x64 kernel-mode driver, then loads it as a kernel service under Wine
# and checks that DriverEntry succeeded and that every import resolved.
#
# Usage: tools/check-windows.sh                      build with the preset, then check
#        tools/check-windows.sh --image SYS --objects DIR [--no-load]
#                                   check an image built elsewhere from the objects in DIR;
#                                   --no-load checks the image only, without Wine
# Exit status 0 only when every check passed.
# Needs: x86_64-w64-mingw32-g++, binutils-mingw-w64, wine64 (tools/setup.sh --cross).
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

readonly preset=windows-driver
readonly build_dir=build/$preset
image=$build_dir/k718.sys
object_dir=$build_dir/base/windows/CMakeFiles/k718_sys.dir
prebuilt=0
load=1
while (($#)); do
  case $1 in
    --image) image=$(realpath -m "$2"); prebuilt=1; shift 2 ;;
    --objects) object_dir=$(realpath -m "$2"); shift 2 ;;
    --no-load) load=0; shift ;;
    *) echo "usage: tools/check-windows.sh [--image SYS --objects DIR [--no-load]]" >&2; exit 2 ;;
  esac
done
cd "$repo" || exit 1
readonly objdump=x86_64-w64-mingw32-objdump
readonly nm=x86_64-w64-mingw32-nm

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
for t in x86_64-w64-mingw32-g++ "$objdump" "$nm" cmake; do
  command -v "$t" >/dev/null 2>&1 || missing+=("$t")
done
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

# ---- build -----------------------------------------------------------------------------------
if ((!prebuilt)); then
  say "building $image (preset $preset)"
  build_log=$(mktemp)
  if ! cmake --preset "$preset" >"$build_log" 2>&1 ||
    ! cmake --build --preset "$preset" -j "$(nproc)" >>"$build_log" 2>&1; then
    cat "$build_log"
    rm -f "$build_log"
    fail build "the $preset preset did not configure and build"
    finish
  fi
  rm -f "$build_log"
fi
if [[ ! -f $image ]]; then
  fail build "$image was not produced"
  finish
fi
pass build "$image ($(stat -c %s "$image") bytes)"

# ---- the image -------------------------------------------------------------------------------
if ! headers=$("$objdump" -p "$image" 2>&1) || ! grep -q '^Magic' <<<"$headers"; then
  fail format "objdump cannot read $image as a PE image"
  finish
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
imports=$(awk '
  /DLL Name:/ { dll = $3; next }
  dll != "" && /^[ \t]*$/ { dll = ""; next }
  dll != "" && $1 ~ /^[0-9a-f]+$/ && NF >= 3 { print dll, $3 }
' <<<"$headers")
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

# ---- loading under Wine ----------------------------------------------------------------------
((load)) || finish
# A fresh prefix in a temporary folder; its wineserver is stopped and the folder removed on exit.
prefix=$(mktemp -d "${TMPDIR:-/tmp}/k718-wine.XXXXXX")
wine_log=$prefix.log
cleanup() {
  WINEPREFIX=$prefix timeout 30 "$wineserver" -k >/dev/null 2>&1
  WINEPREFIX=$prefix timeout 30 "$wineserver" -w >/dev/null 2>&1
  rm -rf "$prefix"
}
trap 'cleanup; rm -f "$wine_log"' EXIT

export WINEPREFIX=$prefix WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
# Loader warnings (warn+module) report imports Wine could not bind; they go to the stderr of
# whichever process started the service host, so every command appends to one log.
export WINEDEBUG=err+all,warn+module,fixme-all
: >"$wine_log"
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

say "loading k718.sys under Wine ($("$wine" --version 2>/dev/null)) in $prefix"
if ! run_wine 180 wineboot -i; then
  fail wine "wineboot could not create the prefix"
  tail -20 "$wine_log"
  finish
fi
# Let the first boot settle, so that the service manager is the one that will stay.
timeout 60 "$wineserver" -w >/dev/null 2>&1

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
if ((${#failures[@]})); then
  say "Wine log from the service creation on:"
  tail -n +"$((started_at + 1))" "$wine_log" | sed 's/^/    /'
fi
finish
