#!/usr/bin/env bash
# Builds the release flavour and runs every benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh release quenmoor bench >/dev/null
for b in build/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
echo "== web_pages"
(cd web && node ../bench/web_pages.mjs ../build/web/dist)
echo "== window_memory"
bench/window_memory.sh build
echo "== startup_memory"
bench/startup_memory.sh build/src/quenmoor
