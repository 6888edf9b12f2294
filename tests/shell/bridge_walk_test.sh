#!/usr/bin/env bash
# Run under xvfb-run: a small window manager (openbox), then the program given (the bridge windows' keyboard
# walk, the bridge joins) with xdotool.
set -euo pipefail
WALK=$1
source "$(dirname "$0")/window_manager.sh"
trap stop_window_manager EXIT
start_window_manager
status=0
"$WALK" || status=$?
window_manager_alive || status=1
exit "$status"
