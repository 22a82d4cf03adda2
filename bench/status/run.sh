#!/usr/bin/env bash
# `kelo status --follow`: the time from the daemon's state change to the line
# a follower reads, over the daemon's own socket, both in this process and
# through a `kelo status --follow` process. BUILD names the build directory
# (default: build); N the changes per figure (default 200).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
cmake --build "$BUILD" --target bench_status >/dev/null
exec "$BUILD/bench/status/bench_status" "${N:-200}"
