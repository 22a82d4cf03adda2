#!/usr/bin/env bash
# Real-time client and local recogniser figures, from ./build (or $BUILD).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
"$BUILD/bench/rt/rt_client_bench"
/usr/bin/time -f "recogniser bench peak RSS (time): %M KB" "$BUILD/bench/rt/rt_recogniser_bench"
