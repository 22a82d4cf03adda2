#!/usr/bin/env bash
# Typing throughput against xdotool, hotkey latency and idle CPU (bench_inject,
# the default) or keymap churn and throughput per layout (bench_keymap), on a
# private headless desktop. BUILD names the build directory (default: build).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
BENCH=${1:-bench_inject}
cmake --build "$BUILD" --target "$BENCH" >/dev/null
exec bash scripts/headless-desktop.sh run -- "$BUILD/bench/inject/$BENCH"
