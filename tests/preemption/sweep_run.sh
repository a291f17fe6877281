#!/usr/bin/env bash
# Runs one test program under a seed and a preemption probability:
#   sweep_run.sh SEED PREEMPTION PROGRAM [ARGS...]
# Its output passes through; when it fails, the lines that replay each failed test follow.
set -uo pipefail
if [[ $# -lt 3 ]]; then
  echo "usage: $0 SEED PREEMPTION PROGRAM [ARGS...]" >&2
  exit 2
fi
seed=$1
preempt=$2
shift 2
log=$(mktemp)
trap 'rm -f "$log"' EXIT
K718_SEED=$seed K718_PREEMPT=$preempt "$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
if [[ $rc -ne 0 ]]; then
  echo "sweep: $(basename "$1") failed with K718_SEED=$seed K718_PREEMPT=$preempt (exit $rc)"
  # GoogleTest names each failed test once in its summary, after "[  FAILED  ] ".
  mapfile -t failed < <(sed -nE 's/^\[  FAILED  \] ([A-Za-z0-9_/]+\.[A-Za-z0-9_/]+).*/\1/p' "$log" |
    sort -u)
  if [[ ${#failed[@]} -eq 0 ]]; then
    echo "replay: K718_SEED=$seed K718_PREEMPT=$preempt $*"
  fi
  for t in "${failed[@]}"; do
    echo "replay: K718_SEED=$seed K718_PREEMPT=$preempt $1 --gtest_filter=$t"
  done
fi
exit "$rc"
