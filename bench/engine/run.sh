#!/usr/bin/env bash
# Engine benchmarks against ./build: per-token cost, a whole session, run start
# (warm, and cold in a fresh process over the compiled or the JSON tables)
# and parsing the emoji JSON. Medians of five repetitions.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
cmake --build "$BUILD" --target kelo_engine_bench >/dev/null
"$BUILD/bench/engine/kelo_engine_bench" \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_display_aggregates_only=true "$@"
