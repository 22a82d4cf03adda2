#!/usr/bin/env bash
# Fails when a source file differs from .clang-format or clang-tidy (.clang-tidy)
# warns about one. clang-tidy reads the build's compile_commands.json, so the
# build must be configured first.
#
#   scripts/lint.sh [BUILD_DIR] [JOBS] [all|format|tidy]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${2:-$(nproc)}
what=${3:-all}
cd "$root"

dirs=(src tools tests bench)
status=0

if [ "$what" != tidy ]; then
  echo "lint: clang-format"
  if ! find "${dirs[@]}" \( -name '*.cpp' -o -name '*.h' \) -print0 |
      xargs -0 clang-format --dry-run -Werror; then
    echo "lint: files differ from .clang-format (make format fixes them)" >&2
    status=1
  fi
fi
[ "$what" != format ] || exit $status
build=$(cd "${1:-$root/build}" && pwd)

# Our own translation units only: the build folder's generated sources (the
# embedded data tables) are not ours to lint.
mapfile -t units < <(python3 - "$build/compile_commands.json" "$root" <<'PY'
import json, sys, os
root = sys.argv[2] + "/"
seen = set()
for e in json.load(open(sys.argv[1])):
    f = os.path.normpath(os.path.join(e["directory"], e["file"]))
    top = f[len(root):].split("/", 1)[0] if f.startswith(root) else ""
    if top in ("src", "tools", "tests", "bench") and f not in seen:
        seen.add(f)
        print(f)
PY
)
tests=() others=()
for u in "${units[@]}"; do
  case "$u" in */tests/* | *_test.cpp) tests+=("$u") ;; *) others+=("$u") ;; esac
done
echo "lint: clang-tidy over ${#units[@]} files (${#tests[@]} of them tests), $jobs at a time"
# Headers count too, but only ours (not the build folder's, nor the system's).
filter="^$root/(src|tools|tests|bench)/"
# Tests leave out the checks of style and speed (a third of the time
# clang-tidy spends on a test); every check that finds a fault runs on them.
skip=$(grep -v '^#' scripts/tidy-tests-skip.txt | paste -sd,)
tidy() {  # tidy EXTRA_CHECKS FILE...: EXTRA_CHECKS adds to .clang-tidy's
  local checks=$1; shift
  [ $# -gt 0 ] || return 0
  printf '%s\0' "$@" |
    xargs -0 -n 1 -P "$jobs" clang-tidy -p "$build" --quiet --header-filter="$filter" \
      ${checks:+--checks="$checks"} --warnings-as-errors='*' \
      2> >(grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2)
}
tidy "" "${others[@]}" || status=1
tidy "$skip" "${tests[@]}" || status=1
[ $status -eq 0 ] || echo "lint: clang-format or clang-tidy reported problems" >&2
exit $status
