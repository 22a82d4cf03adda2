#!/usr/bin/env bash
# Recorder benchmarks against ./build: the audio thread's cost per capture
# buffer (32 ms of audio). Medians of five repetitions.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
cmake --build "$BUILD" --target kelo_audio_bench >/dev/null
"$BUILD/bench/audio/kelo_audio_bench" \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_display_aggregates_only=true "$@"
