#!/usr/bin/env bash
# Recorder benchmarks against ./build: the audio thread's cost per capture
# buffer (32 ms of audio), medians of five repetitions; then key press to
# first captured chunk, cold and warm, on a private headless desktop
# (PROCESSES fresh processes of SESSIONS sessions each).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
cmake --build "$BUILD" --target kelo_audio_bench kelo_audio_start_bench >/dev/null
"$BUILD/bench/audio/kelo_audio_bench" \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_display_aggregates_only=true "$@"
bash scripts/headless-desktop.sh run -- \
  "$BUILD/bench/audio/kelo_audio_start_bench" "${PROCESSES:-10}" "${SESSIONS:-10}"
