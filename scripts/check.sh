#!/usr/bin/env bash
# Every check CI runs (`make check`): format, layers, the normal build and its
# tests, ASan+UBSan over every test, TSan over the concurrency tests, every
# fuzz target briefly (built with the ASan tests), and clang-tidy.
#
# The test passes leave most of the CPU unused (speech plays in real time,
# desktop tests run one at a time), so the builds that come later and
# clang-tidy run beside them at idle priority (SCHED_IDLE): they take only
# what the tests leave, and a test never waits for them. Each step's output
# goes to build-logs/STEP.log; the tests print as they run, and a step that
# fails has its log printed (the last 300 lines). The table at the end gives
# each step's time.
#
#   scripts/check.sh [JOBS]
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
logs=$PWD/build-logs
rm -rf "$logs"
mkdir -p "$logs"
t0=$(date +%s)

idle=()
if chrt --idle 0 true 2>/dev/null; then idle=(chrt --idle 0); fi

# step NAME CMD...: runs CMD, its output into the log (and on the terminal
# with SHOW=1); notes its status and time.
step() {
  local name=$1; shift
  local start rc
  start=$(date +%s)
  echo "check: $name started at +$((start - t0)) s"
  if [ "${SHOW:-0}" = 1 ]; then
    "$@" 2>&1 | tee "$logs/$name.log"
    rc=${PIPESTATUS[0]}
  else
    "$@" >"$logs/$name.log" 2>&1
    rc=$?
  fi
  echo "$name $rc $start $(date +%s)" >>"$logs/steps"
  if [ "$rc" -ne 0 ]; then
    echo "check: $name FAILED (exit $rc)"
    [ "${SHOW:-0}" = 1 ] || tail -n 300 "$logs/$name.log"
  fi
  return "$rc"
}

# The steps that wait their turn: builds in the order the tests need them,
# then clang-tidy. Each marks its end with a file the foreground waits for.
background() {
  for s in asan-build tsan-build tidy; do
    step "$s" "${idle[@]}" make --no-print-directory "$s" JOBS="$jobs"
    touch "$logs/$s.done"
  done
}

# bg_policy idle|other: sets the scheduling of the background steps' processes
# (and so of what they start next). While the foreground waits for them they
# run as usual, so that they share the CPU with other work on the machine
# instead of taking only what it leaves. Going back from idle needs root; where
# that is refused they stay idle.
bg_policy() {
  [ ${#idle[@]} -gt 0 ] || return 0
  local flag=-i
  [ "$1" = other ] && flag=-o
  ps -e -o pid=,ppid= | awk -v root="$bg" '
    { kids[$2] = kids[$2] " " $1 }
    END { todo[root] = 1; n = 1; list[1] = root
          for (i = 1; i <= n; i++) { split(kids[list[i]], k, " ")
            for (j in k) if (!(k[j] in todo)) { todo[k[j]] = 1; list[++n] = k[j] } }
          for (i = 1; i <= n; i++) print list[i] }' |
    while read -r p; do chrt -a "$flag" -p 0 "$p" >/dev/null 2>&1 || true; done
}

# await STEP: waits for a background step; fails when it failed.
await() {
  [ -e "$logs/$1.done" ] || bg_policy other
  while [ ! -e "$logs/$1.done" ]; do sleep 2; done
  bg_policy idle
  grep -q "^$1 0 " "$logs/steps"
}

step format make --no-print-directory lint-format
step layers make --no-print-directory layers
step build make --no-print-directory build JOBS="$jobs"
background &
bg=$!
SHOW=1 step test make --no-print-directory test-only JOBS="$jobs"
await asan-build && SHOW=1 step asan make --no-print-directory asan-only JOBS="$jobs"
await tsan-build && SHOW=1 step tsan make --no-print-directory tsan-only JOBS="$jobs"
await asan-build && SHOW=1 step fuzz make --no-print-directory fuzz-run JOBS="$jobs"
wait "$bg"

echo
echo "check: step            status   start     time"
failed=0
while read -r name rc start end; do
  printf 'check: %-15s %-8s %5d s %5d s\n' "$name" "$([ "$rc" -eq 0 ] && echo ok || echo FAILED)" \
    $((start - t0)) $((end - start))
  [ "$rc" -eq 0 ] || failed=$((failed + 1))
done <"$logs/steps"
echo "check: all steps in $(($(date +%s) - t0)) s"
# The tests counted over the three passes, as one closing line.
awk '/tests passed, [0-9]+ tests failed out of/ {p += $NF - $(NF-5); f += $(NF-5)}
     END {printf "tests: %d passed, %d failed\n", p, f}' "$logs/test.log" "$logs/asan.log" "$logs/tsan.log" 2>/dev/null
[ "$failed" -eq 0 ]
