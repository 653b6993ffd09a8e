#!/usr/bin/env bash
# Builds the release flavour and runs every benchmark, then prints the table
# of the performance figures (bench/summary.py): each beside the reference
# measured in this same run and its target. Among them: connect again while
# the disk is kept busy (connect_under_load.sh), the overview's first paint
# warm and cold and the page's longest frame while it imports a hostile
# document (web_pages.mjs), the idle headless client's memory, and the
# window's memory shown and hidden in the tray (window_memory.sh).
#   bench/run.sh [--test-log FILE]
# FILE: a saved output of scripts/test.sh, whose closing phase times join
# the table (the test command itself is far too long to run here).
# A benchmark that fails is reported and the others still run; the run then
# ends non-zero. QUENMOOR_BENCH_JOBS: build jobs (default 3).
set -uo pipefail
cd "$(dirname "$0")/.."

test_log=
while (($#)); do
  case "$1" in
    --test-log) test_log=${2:?--test-log needs a file}; shift 2 ;;
    *) echo "usage: bench/run.sh [--test-log FILE]" >&2; exit 2 ;;
  esac
done

scripts/build.sh release "-j${QUENMOOR_BENCH_JOBS:-3}" quenmoor bench >/dev/null || exit 1

results=build/bench/results.txt

# The clients the benchmarks start reach no outside address (the overview
# asks for the exit address, for one): each endpoint is a closed loopback port.
closed=https://127.0.0.1:9
endpoints=$(mktemp "${TMPDIR:-/tmp}/qm-bench-endpoints.XXXXXX")
trap 'rm -f "$endpoints"' EXIT
cat >"$endpoints" <<JSON
{"egressCheckUrls": ["$closed/generate_204", "$closed/generate_204", "$closed/library/test/success.html", "$closed/success.txt"],
 "delayCheckUrls": ["$closed/generate_204", "$closed/generate_204"],
 "speedDownloadUrls": ["$closed/a", "$closed/b", "$closed/c", "$closed/d"],
 "speedUploadUrl": "$closed/__up", "traceUrl": "$closed/cdn-cgi/trace", "traceIpv6Url": "$closed/cdn-cgi/trace",
 "geoIpUrl": "$closed/", "dnsCheckNames": ["localhost", "localhost", "localhost"], "updateManifestUrl": ""}
JSON
export QUENMOOR_ENDPOINTS=$endpoints
: >"$results"
failed=()

# Runs one benchmark: its output goes to the screen and to the results.
bench() {
  local name=$1
  shift
  echo "== $name" | tee -a "$results"
  if ! "$@" 2>&1 | tee -a "$results"; then
    failed+=("$name")
    echo "== $name FAILED" | tee -a "$results"
  fi
}

for b in build/bench/bench_*; do
  [ -x "$b" ] || continue
  bench "$(basename "$b")" "$b"
done
bench connect_under_load bench/connect_under_load.sh build
# A profile of the published rule lists imported, checked and connected
# beside a small one.
bench provider_import node --experimental-websocket bench/provider_import.mjs --client build/src/quenmoor
bench web_pages bash -c 'cd web && node ../bench/web_pages.mjs ../build/web/dist'
bench window_memory bench/window_memory.sh build
bench startup_memory bench/startup_memory.sh build/src/quenmoor

echo
echo "== figures (all from this run; results kept in $results)"
python3 bench/summary.py "$results" ${test_log:+"$test_log"}
if ((${#failed[@]})); then
  echo "failed: ${failed[*]}"
  exit 1
fi
