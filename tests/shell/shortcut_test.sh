#!/usr/bin/env bash
# Run under xvfb-run: the probe grabs Ctrl+Alt+O; xdotool presses it; the probe ends with 0 once the
# application woke up and searched for the front application's site.
set -euo pipefail
PROBE=$1
OUT=$(mktemp)
"$PROBE" >"$OUT" 2>&1 &
PID=$!
trap 'kill "$PID" 2>/dev/null || true; rm -f "$OUT"' EXIT
for _ in $(seq 1 300); do grep -q ready "$OUT" && break; sleep 0.1; done
grep -q ready "$OUT" || { echo "the probe did not start"; cat "$OUT"; exit 1; }
xdotool key ctrl+alt+o
if wait "$PID"; then cat "$OUT"; echo ok; else echo "no wake-up"; cat "$OUT"; exit 1; fi
