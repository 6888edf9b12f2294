#!/usr/bin/env bash
# Run under xvfb-run: a small window manager (openbox) on the virtual display, then the real-input window
# tests, which drive the windows with xdotool.
set -euo pipefail
PROGRAM=$1
shift
openbox --sm-disable >/dev/null 2>&1 &
WM=$!
trap 'kill "$WM" 2>/dev/null || true; wait "$WM" 2>/dev/null || true' EXIT
# The manager is up once it names itself on the root window.
for _ in $(seq 1 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
"$PROGRAM" "$@"
