#!/usr/bin/env bash
# kelo-localsvc's memory with 50 streams at once, from ./build (or $BUILD).
#   bench/localsvc/run.sh [BINARY] [STREAMS] [service args...]
# Word arrival and word error rate, streaming finals beside whole utterances:
#   python3 bench/localsvc/arrival.py build/tools/localsvc/kelo-localsvc [--passages N]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
bin=${1:-$BUILD/tools/localsvc/kelo-localsvc}
n=${2:-50}
shift $(( $# > 2 ? 2 : $# ))
python3 bench/localsvc/load.py "$bin" "$n" "$@"
