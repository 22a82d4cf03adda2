#!/usr/bin/env bash
# Typing throughput against xdotool, hotkey latency and idle CPU, on a private
# headless desktop. BUILD names the build directory (default: build).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
cmake --build "$BUILD" --target bench_inject >/dev/null
exec bash scripts/headless-desktop.sh run -- "$BUILD/bench/inject/bench_inject"
