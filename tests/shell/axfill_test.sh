#!/usr/bin/env bash
# Run under xvfb-run and dbus-run-session: a window manager (openbox), a German keyboard layout (letters
# beyond ASCII on keys of their own), then the fill probe, which switches the session's accessibility bus on
# itself. The probe (with its arguments after it) prints each check and ends with 0 when all passed.
set -euo pipefail
PROBE=$1
shift
mkdir -p "${XDG_RUNTIME_DIR:?}" && chmod 700 "$XDG_RUNTIME_DIR"
setxkbmap de
# Without a window manager nothing hands out the focus and every check of it fails: the manager is started
# again when it did not come up (or ended at once), and the test stops when it never does. The manager is up
# once the root names its check window ("window id #": xprop says "no such atom on any window" before); grep
# reads all of xprop's output, since with pipefail a grep -q that ends first fails the pipe.
WM=
WM_LOG="$XDG_RUNTIME_DIR/openbox.log"
trap '[ -n "$WM" ] && kill "$WM" 2>/dev/null || true' EXIT
for attempt in 1 2 3; do
  openbox --sm-disable >"$WM_LOG" 2>&1 &
  WM=$!
  for _ in $(seq 1 100); do
    kill -0 "$WM" 2>/dev/null || break
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep "window id #" >/dev/null && break
    sleep 0.1
  done
  kill -0 "$WM" 2>/dev/null && xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep "window id #" >/dev/null && break
  echo "the window manager did not start (attempt $attempt):"; cat "$WM_LOG"
  kill "$WM" 2>/dev/null || true
  WM=
done
if [ -z "$WM" ]; then echo "FAILED no window manager"; exit 1; fi
status=0
"$PROBE" "$@" || status=$?
if ! kill -0 "$WM" 2>/dev/null; then echo "FAILED the window manager ended during the test:"; cat "$WM_LOG"; status=1; fi
exit "$status"
