#!/usr/bin/env bash
# The headless client under load for MINUTES, then its resident memory at
# start and end with the slope after warm-up, descriptors and threads against
# their idle counts, answers slower than 1 s, unanswered calls and error
# lines; then KILLS SIGKILLs at random moments of a system-mode connect, each
# relaunch checked for the user's proxy values. Loopback only; the desktop's
# proxy settings are never touched (a file stands in for them).
#   bench/soak.sh MINUTES [KILLS] [path/to/quenmoor]   (default: build/src/quenmoor)
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:?usage: bench/soak.sh MINUTES [KILLS] [client]}
kills=${2:-0}
client=${3:-build/src/quenmoor}
[ -x "$client" ] || scripts/build.sh release quenmoor velmora-core sing-box-sub quenmoor-test-endpoints >/dev/null
client=$(realpath "$client")
# A sanitizer build's client reports leaks at exit only; the soak reads its
# figures while it runs.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
env -u DISPLAY -u WAYLAND_DISPLAY QUENMOOR_CLIENT="$client" \
  node --experimental-websocket bench/soak.mjs --minutes "$minutes" --kills "$kills"
