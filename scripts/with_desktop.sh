#!/usr/bin/env bash
# Runs a command inside a private desktop: its own X server (Xvfb, on a
# display it picks itself, so parallel runs never share one) and its own
# session bus (dbus-run-session). Both end with the command; the user's
# display and session bus are never reached. Exits 77 (skipped) when Xvfb
# or dbus-run-session is not installed. The server does not reset when its
# last client goes, so a test that connects right after another never meets
# a server in the middle of a reset.
#
#   scripts/with_desktop.sh COMMAND [ARGS...]

set -euo pipefail

readonly kStartDeadline=10  # seconds until the X server accepts clients

for tool in Xvfb dbus-run-session; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (apt-get install xvfb dbus-daemon)"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/qm-desktop.XXXXXX")
xvfb_pid=""
cleanup() {
  if [[ -n "$xvfb_pid" ]]; then
    kill -TERM "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

: >"$work/display"  # exists before the server starts writing to it
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
display=""
for _ in $(seq $((kStartDeadline * 10))); do
  display=$(tr -dc '0-9' <"$work/display")
  [[ -n "$display" ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z "$display" ]]; then
  echo "FAIL: Xvfb did not start: $(cat "$work/xvfb.log")" >&2
  exit 1
fi

status=0
env -u WAYLAND_DISPLAY -u XAUTHORITY DISPLAY=":$display" NO_AT_BRIDGE=1 \
  dbus-run-session -- "$@" || status=$?
exit "$status"
