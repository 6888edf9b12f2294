#!/usr/bin/env bash
# Run under xvfb-run: a small window manager (openbox), then the program given (the bridge windows' keyboard
# walk, the bridge joins) with xdotool.
set -euo pipefail
WALK=$1
openbox --sm-disable >/dev/null 2>&1 &
WM=$!
trap 'kill "$WM" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done
"$WALK"
