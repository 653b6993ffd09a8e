#!/usr/bin/env bash
# Start-up time to ready and idle resident memory of the headless client,
# beside a reference process (a bare `sleep`) measured the same way.
#   bench/startup_memory.sh [path/to/quenmoor]
set -euo pipefail
client=${1:-build/src/quenmoor}
runs=5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

total_ms=0
rss_sum=0
for i in $(seq "$runs"); do
  data="$tmp/data-$i"
  mkdir -p "$data" "$tmp/run-$i"
  start=$(date +%s%N)
  env -u DISPLAY -u WAYLAND_DISPLAY QUENMOOR_DATA_DIR="$data" XDG_RUNTIME_DIR="$tmp/run-$i" \
    "$client" --headless > "$tmp/out-$i" 2>"$tmp/err-$i" &
  pid=$!
  for _ in $(seq 500); do grep -q '^main: ' "$tmp/out-$i" && break; sleep 0.01; done
  ready=$(date +%s%N)
  sleep 1
  rss=$(rss_kib "$pid")
  kill -TERM "$pid"; wait "$pid" || true
  total_ms=$((total_ms + (ready - start) / 1000000))
  rss_sum=$((rss_sum + rss))
done

sleep 30 & ref=$!
sleep 0.2
ref_rss=$(rss_kib "$ref"); kill "$ref"; wait "$ref" 2>/dev/null || true

avg_rss=$((rss_sum / runs))
echo "start-up to ready (headless): $((total_ms / runs)) ms average over $runs runs"
echo "idle resident memory: $((avg_rss / 1024)) MiB (${avg_rss} KiB); reference sleep: ${ref_rss} KiB"
awk -v r="$avg_rss" 'BEGIN { printf "memory against the 30 MiB target: %.2fx\n", r / (30 * 1024) }'
