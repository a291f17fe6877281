#!/usr/bin/env bash
# The long preemption sweep, to start by hand (tools/run.sh sweep builds first, then runs this).
# Runs every program of tests/preemption/sweep.txt once per seed and preemption probability,
# several at a time, and lists each failure with the line that replays it.
#
#   tools/sweep.sh [SEEDS]     SEEDS per probability (default 200), starting at K718_SWEEP_FIRST
#
# K718_SWEEP_PREEMPT   probabilities, space-separated (default "0.3 0.6 0.9")
# K718_SWEEP_FIRST     first seed (default 1000, away from the seeds CI runs)
# K718_SWEEP_JOBS      programs run at once (default: the number of processors)
# PRESET               build folder build/$PRESET (default "default")
set -euo pipefail
cd "$(dirname "$0")/.."

seeds=${1:-200}
levels=${K718_SWEEP_PREEMPT:-0.3 0.6 0.9}
first=${K718_SWEEP_FIRST:-1000}
jobs=${K718_SWEEP_JOBS:-$(nproc 2>/dev/null || echo 2)}
bin=build/${PRESET:-default}/bin
logs=build/${PRESET:-default}/sweep
runner=$PWD/tests/preemption/sweep_run.sh

# One entry per line of sweep.txt: a program and the arguments it is run with.
mapfile -t entries < <(grep -E '^[A-Za-z0-9_]' tests/preemption/sweep.txt)
programs=()
for e in "${entries[@]}"; do
  p=${e%% *}
  programs+=("$p")
  if [[ ! -x "$bin/$p" ]]; then
    echo "sweep: $bin/$p is missing; build first (tools/run.sh sweep)" >&2
    exit 2
  fi
done
rm -rf "$logs"
mkdir -p "$logs"

total=$((${#programs[@]} * seeds * $(wc -w <<<"$levels")))
echo "sweep: ${#programs[@]} programs x $seeds seeds x preemption {$levels} = $total runs, $jobs at a time"
start=$(date +%s)
for e in "${entries[@]}"; do
  for level in $levels; do
    for ((s = first; s < first + seeds; s++)); do
      echo "$level $s $e"
    done
  done
done | xargs -P "$jobs" -L 1 bash -c '
  level=$1 seed=$2 program=$3
  shift 3
  log='"$logs"'/$program-p$level-seed$seed.log
  if ! timeout 900 '"$runner"' "$seed" "$level" '"$PWD/$bin"'/"$program" "$@" >"$log" 2>&1; then
    grep -q "^replay: " "$log" ||
      echo "replay: K718_SEED=$seed K718_PREEMPT=$level '"$bin"'/$program (no report: timed out?)" >>"$log"
    mv "$log" "${log%.log}.failed.log"
  fi
' _

failures=("$logs"/*.failed.log)
elapsed=$(($(date +%s) - start))
if [[ ! -e "${failures[0]}" ]]; then
  echo "sweep: all $total runs passed in ${elapsed} s"
  exit 0
fi
echo "sweep: ${#failures[@]} of $total runs failed (${elapsed} s); logs in $logs"
for f in "${failures[@]}"; do
  echo "--- $(basename "$f" .failed.log)"
  grep -E '^(sweep|replay): ' "$f" || tail -n 5 "$f"
done
exit 1
