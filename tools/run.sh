#!/usr/bin/env bash
# The entry points of the project.
#   tools/run.sh main    installs what is missing, builds, runs the main job on the default machine
#   tools/run.sh gui     the same set-up, then the updater's windows on that machine in the viewer
#   tools/run.sh test    installs what is missing, builds, runs the whole test suite
#   tools/run.sh sweep   builds the sweep's test programs, runs a long preemption sweep
#                        (tools/sweep.sh [SEEDS])
# PRESET=sanitize selects the AddressSanitizer/UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${PRESET:-default}
case "${1:-}" in
  main | gui | test | sweep) ;;
  *) echo "usage: tools/run.sh main|gui|test|sweep" >&2; exit 2 ;;
esac
tools/setup.sh
cmake --preset "$preset" >/dev/null
case "$1" in
  main)
    # Only the main job and the driver module and the updater's program image it loads: a first
    # result need not wait for the test suite to compile.
    cmake --build --preset "$preset" -j "$(nproc)" --target k718-main k718
    exec "build/$preset/bin/k718-main" "${@:2}"
    ;;
  gui)
    # The viewer needs a desktop (a display for Qt); the machine folder is the main job's.
    cmake --build --preset "$preset" -j "$(nproc)" --target k718-fwu-gui k718
    exec "build/$preset/bin/k718-fwu-gui" --machine out/machine "${@:2}"
    ;;
  test)
    cmake --build --preset "$preset" -j "$(nproc)"
    ctest --preset "$preset" -j "$(nproc)"
    # The Windows builds of the driver and the updater are checked where the cross tools are present (CI
    # installs them); elsewhere it is skipped.
    if [[ "$preset" == default && -x tools/check-windows.sh ]]; then
      if command -v x86_64-w64-mingw32-g++ >/dev/null && command -v i686-w64-mingw32-g++ >/dev/null && { command -v wine64 >/dev/null || test -x /usr/lib/wine/wine64; }; then
        tools/check-windows.sh
      else
        echo "run: mingw-w64 or wine64 missing, Windows build checks skipped (tools/setup.sh --cross)"
      fi
    fi
    ;;
  sweep)
    # Only the programs the sweep runs, and the driver module they load.
    mapfile -t programs < <(grep -oE '^[A-Za-z0-9_]+' tests/preemption/sweep.txt)
    cmake --build --preset "$preset" -j "$(nproc)" --target "${programs[@]}" k718
    PRESET=$preset exec tools/sweep.sh "${@:2}"
    ;;
esac
