#!/usr/bin/env bash
# The updater's resource script compiles with windres against the real mingw-w64 headers and,
# as the resource compiler of the simulated build reads it, against the Win32 stand-in's include
# folder; both give the same .res, so the stand-in's constants have not drifted from Windows'.
# Usage: resources_test.sh WINDRES
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
windres=${1:-i686-w64-mingw32-windres}
stand_in=$root/platform/win32/include

# 77 tells CTest the test was skipped, not passed.
if ! command -v "$windres" >/dev/null; then
  echo "resources_test: $windres missing (binutils-mingw-w64); skipped"
  exit 77
fi
# windres runs the preprocessor of its own target; without it the real headers are not there.
triplet=$(basename "$windres")
triplet=${triplet%-windres}
if ! command -v "$triplet-gcc" >/dev/null; then
  echo "resources_test: $triplet-gcc missing (tools/setup.sh --cross installs it); skipped"
  exit 77
fi
if [[ ! -f $stand_in/winuser.h || ! -f $stand_in/commctrl.h ]]; then
  echo "resources_test: the stand-in has no winuser.h or commctrl.h yet; skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$root/base/fwu" || exit 1

status=0
if ! "$windres" -O res k718_fwu.rc -o "$work/real.res"; then
  echo "resources_test: k718_fwu.rc does not compile against the mingw-w64 headers"
  status=1
fi
if ! "$windres" --preprocessor-arg=-nostdinc -DRC_INVOKED -I"$stand_in" -O res k718_fwu.rc \
    -o "$work/stand-in.res"; then
  echo "resources_test: k718_fwu.rc does not compile against the stand-in's headers"
  status=1
fi
if ((status == 0)) && ! cmp "$work/real.res" "$work/stand-in.res"; then
  echo "resources_test: the two builds of k718_fwu.rc differ"
  status=1
fi
((status == 0)) && echo "resources_test: k718_fwu.rc compiles to the same .res against both header sets"
exit $status
