#!/usr/bin/env bash
# One real dictation on a machine without a desktop or a microphone: a
# headless desktop, the local recognition service, `kelo debug`, Right Alt
# held through XTest while espeak-ng speaks into the virtual microphone.
#   scripts/demo.sh ["sentence to speak"]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
SENTENCE=${1:-"this is a test of the dictation system"}
for f in "$BUILD/src/app/kelo" "$BUILD/tools/localsvc/kelo-localsvc" "$BUILD/tests/support/kelo-xkey"; do
  [ -x "$f" ] || { echo "demo: $f is missing; run 'make build' first" >&2; exit 1; }
done
KELO=$(realpath "$BUILD/src/app/kelo")
LOCALSVC=$(realpath "$BUILD/tools/localsvc/kelo-localsvc")
XKEY=$(realpath "$BUILD/tests/support/kelo-xkey")

work=$(mktemp -d /tmp/kelo-demo.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  bash scripts/headless-desktop.sh stop "$work/desktop" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for_line() {  # wait_for_line FILE PATTERN SECONDS
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

echo "demo: starting a headless desktop"
bash scripts/headless-desktop.sh start "$work/desktop" --watch $$ >/dev/null
# shellcheck disable=SC1091
. "$work/desktop/env"

echo "demo: starting the local recognition service"
"$LOCALSVC" --port 0 >"$work/localsvc.out" 2>"$work/localsvc.log" &
pids+=($!)
wait_for_line "$work/localsvc.out" "listening on" 30 || { cat "$work/localsvc.log" >&2; exit 1; }
URL=$(sed -n 's/^listening on //p' "$work/localsvc.out" | head -n1)

echo "demo: speaking: \"$SENTENCE\""
espeak-ng -v en-us+klatt -s 150 -w "$work/speech.wav" "$SENTENCE"

echo "demo: kelo debug --url $URL"
TALVERN_API_KEY=local "$KELO" debug --url "$URL" >"$work/kelo.out" 2>"$work/kelo.err" &
pids+=($!)
wait_for_line "$work/kelo.out" "hold Right Alt" 10 || { cat "$work/kelo.err" >&2; exit 1; }
sleep 0.5  # the hotkey listener starts just after the banner

"$XKEY" 108 press
sleep 0.3
paplay --latency-msec=20 --device=kelo_sink "$work/speech.wav"
sleep 0.8
"$XKEY" 108 release

if ! wait_for_line "$work/kelo.out" "^\[debug\] " 30; then
  echo "demo: no session file was written" >&2
  cat "$work/kelo.out" "$work/kelo.err" >&2
  exit 1
fi
echo
echo "---- kelo debug printed ----"
cat "$work/kelo.out"
echo "----------------------------"
file=$(sed -n 's/^\[debug\] //p' "$work/kelo.out" | tail -n1)
keep="$BUILD/demo-session.json"
cp "$file" "$keep"
echo "demo: the session file was written to $file; kept as $keep:"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print("  injected:", json.dumps(d["injected"])); print("  messages:", len(d["messages"] or []))' "$keep"
