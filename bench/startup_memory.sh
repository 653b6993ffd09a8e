#!/usr/bin/env bash
# Start-up time to ready, idle resident memory and idle thread count of the
# headless client, beside a reference process (a bare `sleep`) measured the
# same way.
#   bench/startup_memory.sh [path/to/quenmoor]
set -euo pipefail
client=${1:-build/src/quenmoor}
runs=5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

total_ms=0
rss_sum=0
threads_sum=0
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
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
  kill -TERM "$pid"; wait "$pid" || true
  total_ms=$((total_ms + (ready - start) / 1000000))
  rss_sum=$((rss_sum + rss))
  threads_sum=$((threads_sum + threads))
done

sleep 30 & ref=$!
sleep 0.2
ref_rss=$(rss_kib "$ref"); kill "$ref"; wait "$ref" 2>/dev/null || true

avg_rss=$((rss_sum / runs))
echo "start-up to ready (headless): $((total_ms / runs)) ms average over $runs runs"
echo "idle resident memory: $((avg_rss / 1024)) MiB (${avg_rss} KiB); reference sleep: ${ref_rss} KiB"
echo "idle threads: $((threads_sum / runs)) average over $runs runs"
awk -v r="$avg_rss" 'BEGIN { printf "memory against the 30 MiB target: %.2fx\n", r / (30 * 1024) }'
