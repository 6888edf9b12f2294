#!/usr/bin/env bash
# Run under xvfb-run and dbus-run-session: a window manager (openbox), a German keyboard layout (letters
# beyond ASCII on keys of their own), then the fill probe, which switches the session's accessibility bus on
# itself. The probe (with its arguments after it) prints each check and ends with 0 when all passed.
set -euo pipefail
PROBE=$1
shift
mkdir -p "${XDG_RUNTIME_DIR:?}" && chmod 700 "$XDG_RUNTIME_DIR"
setxkbmap de
openbox --sm-disable >/dev/null 2>&1 &
WM=$!
trap 'kill "$WM" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done
"$PROBE" "$@"
