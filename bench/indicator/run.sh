#!/usr/bin/env bash
# The on-screen indicator: a status change to the indicator on screen, and
# what it costs while idle (resident memory with it set up against without,
# CPU time), on a private headless X desktop and on headless sway. BUILD
# names the build directory (default: build); N the changes per figure
# (default 50).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
cmake --build "$BUILD" --target bench_indicator >/dev/null
bash scripts/headless-desktop.sh run -- "$BUILD/bench/indicator/bench_indicator" x11 "${N:-50}"
bash scripts/headless-desktop.sh run --wayland -- \
  env DISPLAY= "$BUILD/bench/indicator/bench_indicator" wayland "${N:-50}"
