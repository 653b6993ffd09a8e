#!/usr/bin/env bash
# An update SIGKILLed at COUNT random moments of its road (install, restart
# into the new client, its set-up), once with a start by hand after each
# kill and once with the crash watchdog and its rollback; every time the
# client left behind must start and run the version it reports. The test
# command runs a few moments; this runs as many as asked.
#   bench/update_kills.sh [COUNT]   (default 100)
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-100}
dir=$(nice scripts/build.sh asan -j3 shell_test | tail -1)
QUENMOOR_UPDATE_KILLS="$count" "$dir/src/shell/shell_test" --gtest_filter='UpdateKillTest.*'
