#!/usr/bin/env bash
# Runs every fuzz target of a KELO_FUZZ build for a bounded time each, JOBS
# targets at a time.
#   scripts/fuzz.sh BUILD_DIR SECONDS_PER_TARGET [JOBS]
# Seeds come from the tree and are copied, so new inputs never land in it.
# A finding fails the run with the target's report and a non-zero status.
set -euo pipefail
build=${1:?build dir}
secs=${2:-60}
jobs=${3:-1}
list="$build/fuzz_targets.txt"
[ -s "$list" ] || { echo "fuzz: no targets in $list" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fuzz_one() {  # fuzz_one NAME BIN CORPUS
  local name=$1 bin=$2 corpus=$3 start
  mkdir -p "$work/$name"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work/$name"/
  start=$(date +%s)
  if ! "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$work/$name-" "$work/$name" >"$work/$name.log" 2>&1; then
    tail -60 "$work/$name.log"
    mkdir -p "$build/fuzz-findings"
    cp "$work/$name"-crash-* "$work/$name"-timeout-* "$work/$name"-oom-* "$work/$name"-leak-* \
      "$build/fuzz-findings"/ 2>/dev/null || true
    echo "fuzz: $name: FINDING after $(( $(date +%s) - start )) s (inputs in $build/fuzz-findings)"
    return 1
  fi
  local runs
  runs=$(grep -o 'Done [0-9]* runs' "$work/$name.log" | tail -1 || true)
  echo "fuzz: $name: no finding in $(( $(date +%s) - start )) s (${runs:-done})"
}

pids=()
status=0
while read -r name bin corpus; do
  [ -n "$name" ] || continue
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
  fuzz_one "$name" "$bin" "$corpus" &
  pids+=($!)
done < "$list"
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
