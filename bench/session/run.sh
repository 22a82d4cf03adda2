#!/usr/bin/env bash
# Dictation timings (pipeline latency, key release to last character, key
# press to first audio chunk, the delivery check after the last word) and the memory of `kelo debug` and of tray mode
# (signed in, its menu on a status-bar host), each on a private headless
# desktop. BUILD names the build directory (default: build);
# TRANSCRIPTS and SPOKEN_RUNS size the timing runs, SESSIONS the memory run.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
cmake --build "$BUILD" --target bench_session bench_delivery bench_session_memory kelo-localsvc >/dev/null
LOCALSVC=$(realpath "$BUILD/tools/localsvc/kelo-localsvc")
bash scripts/headless-desktop.sh run -- \
  "$BUILD/bench/session/bench_session" "$LOCALSVC" "${TRANSCRIPTS:-30}" "${SPOKEN_RUNS:-10}"
bash scripts/headless-desktop.sh run -- "$BUILD/bench/session/bench_delivery" "${DELIVERIES:-30}"
bash scripts/headless-desktop.sh run -- \
  "$BUILD/bench/session/bench_session_memory" "$LOCALSVC" "${SESSIONS:-3}"
