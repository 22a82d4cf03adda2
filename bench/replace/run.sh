#!/usr/bin/env bash
# Replacement of a polished answer in a GTK entry and text view through
# AT-SPI, on a private headless desktop. BUILD names the build directory.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
cmake --build "$BUILD" --target bench_replace >/dev/null
exec bash scripts/headless-desktop.sh run -- "$BUILD/bench/replace/bench_replace"
