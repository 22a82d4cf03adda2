#!/usr/bin/env bash
# The push-to-talk key on headless sway: a press through sway's binding to the
# event on the queue and to the session's start, and the same through kelo
# ptt. BUILD names the build directory (default: build); N the presses per
# figure (default 100).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
cmake --build "$BUILD" --target bench_hotkey >/dev/null
exec bash scripts/headless-desktop.sh run --wayland -- "$BUILD/bench/hotkey/bench_hotkey" "${N:-100}"
