#!/usr/bin/env bash
# History benchmarks against ./build: the cost of the recorder's calls on the
# typing path, and `kelo history -n 20` as a whole process over 100,000
# dictations. Medians of five repetitions.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
cmake --build "$BUILD" --target kelo_history_bench >/dev/null
"$BUILD/bench/history/kelo_history_bench" \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_display_aggregates_only=true "$@"
