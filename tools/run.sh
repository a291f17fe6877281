#!/usr/bin/env bash
# The two entry points of the project.
#   tools/run.sh main    installs what is missing, builds, runs the main job on the default machine
#   tools/run.sh test    installs what is missing, builds, runs the whole test suite
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${PRESET:-default}
tools/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
case "${1:-}" in
  main) exec "build/$preset/bin/k718-main" "${@:2}" ;;
  test) exec ctest --preset "$preset" -j "$(nproc)" ;;
  *) echo "usage: tools/run.sh main|test" >&2; exit 2 ;;
esac
