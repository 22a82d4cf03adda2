#!/usr/bin/env bash
# Runs every benchmark family's run.sh (bench/<family>/run.sh) against ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
for f in bench/*/run.sh; do
  [ -f "$f" ] || continue
  echo "== ${f%/run.sh}"
  bash "$f"
done
