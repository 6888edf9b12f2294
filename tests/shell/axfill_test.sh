#!/usr/bin/env bash
# Run under xvfb-run and dbus-run-session: a window manager (openbox), a German keyboard layout (letters
# beyond ASCII on keys of their own), then the fill probe, which switches the session's accessibility bus on
# itself. The probe (with its arguments after it) prints each check and ends with 0 when all passed.
set -euo pipefail
PROBE=$1
shift
mkdir -p "${XDG_RUNTIME_DIR:?}" && chmod 700 "$XDG_RUNTIME_DIR"
setxkbmap de
source "$(dirname "$0")/window_manager.sh"
trap stop_window_manager EXIT
start_window_manager
status=0
"$PROBE" "$@" || status=$?
window_manager_alive || status=1
exit "$status"
