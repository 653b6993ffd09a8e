#!/usr/bin/env bash
# Opens the client's main window in a private desktop (scripts/with_desktop.sh:
# its own X server and session bus) and saves a screenshot
# of it to OUT.png. Passes (exit 0) when the page showed the window and the
# picture holds more than a blank frame; fails with 1; exits 77 (skipped)
# when the X tools it needs are not installed.
#
#   scripts/window_screenshot.sh OUT.png
#
# QUENMOOR_CLIENT names the client (default build/src/quenmoor). Data and
# runtime folders are fresh temporary ones, so the user's client and its
# data are never touched.

set -euo pipefail

readonly kTitle="Quenmoor"
readonly kSize="980x760"
readonly kWindowDeadline=90   # seconds until the page must have shown the window (a loaded machine)
readonly kExitDeadline=30     # seconds the client may take to exit on SIGTERM
readonly kMinColours=10

out=${1:-}
if [[ -z "$out" ]]; then
  echo "usage: $0 OUT.png" >&2
  exit 1
fi
client=${QUENMOOR_CLIENT:-build/src/quenmoor}

# The X server and a private session bus come from the private desktop;
# this script runs itself again inside it.
if [[ -z "${QM_IN_PRIVATE_DESKTOP:-}" ]]; then
  QM_IN_PRIVATE_DESKTOP=1 exec "$(dirname "$0")/with_desktop.sh" "$0" "$@"
fi

for tool in xwininfo import identify; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (apt-get install xvfb x11-utils imagemagick)"
    exit 77
  fi
done
if [[ ! -x "$client" ]]; then
  echo "FAIL: no client at $client (set QUENMOOR_CLIENT)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qm-window.XXXXXX")
client_pid=""

# Asks a process to end, and forces it after a bounded wait.
stop_process() {
  local pid=$1
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  stop_process "$client_pid"
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  if [[ -s "$work/client.log" ]]; then
    echo "--- client output (last 40 lines) ---" >&2
    tail -n 40 "$work/client.log" >&2
  fi
  exit 1
}

mkdir -p "$work/data" "$work/run"
chmod 700 "$work/run"
# Compositing off saves about 80 MB under Xvfb and renders the same.
env -u WAYLAND_DISPLAY \
  QUENMOOR_DATA_DIR="$work/data" XDG_RUNTIME_DIR="$work/run" \
  WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 \
  "$client" >"$work/client.log" 2>&1 &
client_pid=$!

# The window exists hidden from the start; it counts once it is mapped,
# which only the page's own "show" call does.
window_id=""
deadline=$((SECONDS + kWindowDeadline))
while ((SECONDS < deadline)); do
  kill -0 "$client_pid" 2>/dev/null || fail "the client exited before showing its window"
  while read -r id; do
    if xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then
      window_id=$id
      break
    fi
  done < <(xwininfo -root -tree 2>/dev/null | awk -v t="\"$kTitle\":" -v s="$kSize" \
             '$2 == t && index($0, " " s "+") { print $1 }')
  [[ -n "$window_id" ]] && break
  sleep 0.2
done
[[ -n "$window_id" ]] || fail "no $kSize window \"$kTitle\" was shown within ${kWindowDeadline}s"

# The page shows the window once laid out; give it time to paint.
sleep 1.5
import -display "$DISPLAY" -window "$window_id" "$out" || fail "import could not capture window $window_id"
colours=$(identify -format '%k' "$out" 2>/dev/null || echo 0)
if ((colours <= kMinColours)); then
  fail "the screenshot has $colours colours: the page did not render"
fi
kill -0 "$client_pid" 2>/dev/null || fail "the client died while its window was captured"

# A window that cannot be torn down is a fault too: SIGTERM must end the
# client, cleanly, well within the deadline.
kill -TERM "$client_pid"
for _ in $(seq $((kExitDeadline * 10))); do
  kill -0 "$client_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$client_pid" 2>/dev/null && fail "the client did not exit within ${kExitDeadline}s of SIGTERM"
status=0
wait "$client_pid" || status=$?
client_pid=""
((status == 0)) || fail "the client exited with status $status after SIGTERM"
echo "PASS: window $window_id ($kSize) captured to $out with $colours colours"
