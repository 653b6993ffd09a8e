#!/usr/bin/env bash
# Memory of the client with its main window open: the proportional set size
# (PSS) of the client and its web-view processes once the Overview page has
# painted, beside a bare WebKitGTK window showing a blank page, measured in
# the same run on the same private X server. Beside them the same tree with
# no window shown: the client started as at login (--minimized), in the tray,
# measured once it has settled (no web view exists until the window is shown),
# and the same start once its window was shown and then closed to the tray
# for 40 s (its page and web processes are let go after 30 s hidden).
#   bench/window_memory.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
client=$build/src/quenmoor
blank=$build/bench/blank_webview
runs=${QUENMOOR_BENCH_RUNS:-3}
settle=2
hidden_settle=${QUENMOOR_BENCH_HIDDEN_SETTLE:-6}
released_after=40

for tool in Xvfb xwininfo; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 0; }
done
[[ -x "$client" && -x "$blank" ]] || { echo "build $client and $blank first (ninja -C $build quenmoor blank_webview)"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qm-window-memory.XXXXXX")
xvfb_pid=""
trap 'kill "$xvfb_pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
export DISPLAY=":$(tr -dc '0-9' <"$work/display")"

# PSS in KiB of a process and all its descendants, and one line per process.
pss_tree() {
  local root=$1 total=0 pids=("$1") i=0
  while ((i < ${#pids[@]})); do
    local children
    children=$(cat /proc/"${pids[$i]}"/task/*/children 2>/dev/null || true)
    for c in $children; do pids+=("$c"); done
    i=$((i + 1))
  done
  for p in "${pids[@]}"; do
    local kib name
    kib=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    name=$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | awk '{print $1}' | xargs -r basename)
    echo "  $name: $((kib / 1024)) MB" >>"$work/detail-$root"
    total=$((total + kib))
  done
  echo "$total"
}

stop() {
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# The client's window counts once the page has shown it (mapped).
measure_client() {
  local run=$1 data="$work/data-$1"
  mkdir -p "$data" "$work/run-$run"; chmod 700 "$work/run-$run"
  env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY QUENMOOR_DATA_DIR="$data" XDG_RUNTIME_DIR="$work/run-$run" \
    NO_AT_BRIDGE=1 "$client" >"$work/client-$run.log" 2>&1 &
  local pid=$! id=""
  for _ in $(seq 300); do
    for candidate in $(xwininfo -root -tree 2>/dev/null | awk '$2 == "\"Quenmoor\":" {print $1}'); do
      xwininfo -id "$candidate" 2>/dev/null | grep -q 'IsViewable' && id=$candidate
    done
    [[ -n "$id" ]] && break
    sleep 0.1
  done
  [[ -n "$id" ]] || { echo "the client showed no window"; tail -20 "$work/client-$run.log"; exit 1; }
  sleep "$settle"
  pss_tree "$pid"
  mv "$work/detail-$pid" "$work/detail-client"
  stop "$pid"
}

# Started in the tray: no window is shown; measured after start-up settled.
measure_hidden() {
  local run=$1 data="$work/data-hidden-$1"
  mkdir -p "$data" "$work/run-hidden-$run"; chmod 700 "$work/run-hidden-$run"
  env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY QUENMOOR_DATA_DIR="$data" XDG_RUNTIME_DIR="$work/run-hidden-$run" \
    NO_AT_BRIDGE=1 "$client" --minimized >"$work/hidden-$run.log" 2>&1 &
  local pid=$!
  sleep "$hidden_settle"
  kill -0 "$pid" 2>/dev/null || { echo "the client ended"; tail -20 "$work/hidden-$run.log"; exit 1; }
  for candidate in $(xwininfo -root -tree 2>/dev/null | awk '$2 == "\"Quenmoor\":" {print $1}'); do
    if xwininfo -id "$candidate" 2>/dev/null | grep -q 'IsViewable'; then echo "a window is shown"; exit 1; fi
  done
  pss_tree "$pid"
  mv "$work/detail-$pid" "$work/detail-hidden"
  stop "$pid"
}

# The window's close button as a window manager sends it: WM_DELETE_WINDOW
# to the window with the X id $1 (the client hides it to the tray).
close_window() {
  python3 - "$1" <<'PY'
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]
class XEvent(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
x.XFlush.argtypes = [ctypes.c_void_p]
display = x.XOpenDisplay(None)
event = XEvent()
event.xclient.type = 33  # ClientMessage
event.xclient.window = int(sys.argv[1], 16)
event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.xclient.format = 32
event.xclient.l[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(display, event.xclient.window, 0, 0, ctypes.byref(event))
x.XFlush(display)
PY
}

# The shown main window's X id, waited for (empty when none shows).
shown_window() {
  for _ in $(seq 300); do
    for candidate in $(xwininfo -root -tree 2>/dev/null | awk '$2 == "\"Quenmoor\":" {print $1}'); do
      if xwininfo -id "$candidate" 2>/dev/null | grep -q 'IsViewable'; then echo "$candidate"; return; fi
    done
    sleep 0.1
  done
}

# Started in the tray, shown by a second start (as from a launcher), closed
# to the tray, and measured once it has stayed hidden $released_after s.
measure_released() {
  local run=$1 data="$work/data-released-$1"
  mkdir -p "$data" "$work/run-released-$run"; chmod 700 "$work/run-released-$run"
  local env=(env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY QUENMOOR_DATA_DIR="$data"
    XDG_RUNTIME_DIR="$work/run-released-$run" NO_AT_BRIDGE=1)
  "${env[@]}" "$client" --minimized >"$work/released-$run.log" 2>&1 &
  local pid=$!
  sleep "$hidden_settle"
  "${env[@]}" "$client" >>"$work/released-$run.log" 2>&1 || true
  local id
  id=$(shown_window)
  [[ -n "$id" ]] || { echo "the second start showed no window"; tail -20 "$work/released-$run.log"; exit 1; }
  sleep "$settle"
  close_window "$id"
  sleep "$released_after"
  if xwininfo -id "$id" 2>/dev/null | grep -q 'IsViewable'; then echo "the window did not close to the tray"; exit 1; fi
  pss_tree "$pid"
  mv "$work/detail-$pid" "$work/detail-released"
  stop "$pid"
}

measure_blank() {
  "$blank" >"$work/blank.out" 2>/dev/null &
  local pid=$!
  for _ in $(seq 300); do grep -q ready "$work/blank.out" && break; sleep 0.1; done
  sleep "$settle"
  pss_tree "$pid"
  mv "$work/detail-$pid" "$work/detail-blank"
  stop "$pid"
}

client_sum=0
blank_sum=0
hidden_all=()
released_all=()
for run in $(seq "$runs"); do
  client_sum=$((client_sum + $(measure_client "$run")))
  blank_sum=$((blank_sum + $(measure_blank)))
  hidden_all+=("$(measure_hidden "$run")")
  released_all+=("$(measure_released "$run")")
done
hidden_sorted=($(printf '%s\n' "${hidden_all[@]}" | sort -n))
hidden_median_mb=$((hidden_sorted[${#hidden_sorted[@]} / 2] / 1024))
released_sorted=($(printf '%s\n' "${released_all[@]}" | sort -n))
released_median_mb=$((released_sorted[${#released_sorted[@]} / 2] / 1024))
client_mb=$((client_sum / runs / 1024))
blank_mb=$((blank_sum / runs / 1024))
echo "window memory (PSS, client and its web-view processes, Overview painted): ${client_mb} MB average over $runs runs"
cat "$work/detail-client"
echo "bare WebKitGTK window with a blank page, same run: ${blank_mb} MB"
cat "$work/detail-blank"
awk -v c="$client_mb" -v b="$blank_mb" 'BEGIN { printf "client against the bare window: %.2fx; against the 200 MB target: %.2fx\n", c / b, c / 200 }'
echo "hidden in the tray (--minimized, no window shown): ${hidden_median_mb} MB median over $runs runs" \
  "($((hidden_sorted[0] / 1024))-$((hidden_sorted[${#hidden_sorted[@]} - 1] / 1024)) MB; target: under 60 MB)"
cat "$work/detail-hidden"
echo "hidden in the tray after the window was shown and closed ${released_after} s ago: ${released_median_mb} MB median" \
  "over $runs runs ($((released_sorted[0] / 1024))-$((released_sorted[${#released_sorted[@]} - 1] / 1024)) MB; target: under 60 MB)"
cat "$work/detail-released"
