#!/usr/bin/env bash
# kelo-localsvc's recogniser and memory, from ./build (or $BUILD):
# - word error rate, phrases heard exactly and CPU per audio second, in
#   process, streaming finals beside whole utterances, on recorded human
#   speech (Debian's pocketsphinx-testdata), synthetic passages and the
#   engine's commands (--show prints each clip's words);
# - word arrival on the clock (word end in the audio to its final received),
#   the clips streamed at real time to the service, both modes at once;
# - memory with 50 streams at once.
#   bench/localsvc/run.sh [BINARY] [STREAMS] [service args...]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
bin=${1:-$BUILD/tools/localsvc/kelo-localsvc}
n=${2:-50}
shift $(( $# > 2 ? 2 : $# ))
here=bench/localsvc
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for set in human synthetic commands; do
  [ "$set" = human ] && [ ! -d /usr/share/pocketsphinx/test/data ] && {
    echo "human: pocketsphinx-testdata is not installed"; continue; }
  "$BUILD/bench/localsvc/localsvc_decode_bench" "$here/$set.tsv" | sed "s/^/$set: /"
done
[ -d /usr/share/pocketsphinx/test/data ] && python3 "$here/arrival.py" "$bin" --clips "$here/human.tsv" 2>/dev/null
python3 "$here/arrival.py" "$bin" --passages 2 --voices espeak:en-us+klatt,flite:slt 2>/dev/null
python3 "$here/load.py" "$bin" "$n" "$@"
