#!/usr/bin/env bash
# The client's share of connect while the disk is busy: bench_connect_time
# (system mode with the file-backed proxy store, whose every rewrite is
# flushed) run while writers flush files to the same file system. A store
# that flushed once per value paid the busy disk's flush time for each one.
# Every line of the benchmark is printed with "under load: " before it.
#   bench/connect_under_load.sh [build-dir]   (default: build)
# QUENMOOR_BENCH_LOAD_WRITERS: writers (default 2), each rewriting 32 MiB
# with a flush in a loop.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
program=$build/bench/bench_connect_time
[[ -x "$program" ]] || { echo "build $program first (ninja -C $build bench_connect_time)"; exit 1; }
writers=${QUENMOOR_BENCH_LOAD_WRITERS:-2}

# The connect benchmark keeps its files under the system's temporary folder:
# the writers use the same file system.
work=$(mktemp -d "${TMPDIR:-/tmp}/qm-connect-load.XXXXXX")
loaders=()
cleanup() {
  for pid in "${loaders[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait "${loaders[@]}" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for i in $(seq "$writers"); do
  (while :; do dd if=/dev/zero of="$work/load-$i" bs=1M count=32 conv=fsync status=none; done) &
  loaders+=($!)
done
sleep 1
echo "disk load: $writers writers, each rewriting 32 MiB with a flush in a loop"
"$program" | sed 's/^/under load: /'
