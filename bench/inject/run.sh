#!/usr/bin/env bash
# Typing throughput against xdotool, hotkey latency and idle CPU (bench_inject,
# the default) or keymap churn and throughput per layout (bench_keymap), on a
# private headless desktop; or, with "wayland", typing into the same window on
# headless sway and then under Xvfb (bench_wayland). BUILD names the build
# directory (default: build).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
BENCH=${1:-bench_inject}
if [ "$BENCH" = wayland ]; then
  cmake --build "$BUILD" --target bench_wayland >/dev/null
  bash scripts/headless-desktop.sh run --wayland -- "$BUILD/bench/inject/bench_wayland" wayland
  exec bash scripts/headless-desktop.sh run -- "$BUILD/bench/inject/bench_wayland" x11
fi
cmake --build "$BUILD" --target "$BENCH" >/dev/null
exec bash scripts/headless-desktop.sh run -- "$BUILD/bench/inject/$BENCH"
