#!/usr/bin/env bash
# Run under xvfb-run: a small window manager (openbox) keeps _NET_ACTIVE_WINDOW; a real X client (the probe
# in window mode) is activated with xdotool, and the probe in query mode must report that client's process:
# by its executable's name, by the desktop entry that runs it, and by the entry it was launched from. Then the
# probe in follow mode must tell each change of the window in front and the end of the last one's process, and
# in activate mode bring a window in the back to the front.
set -euo pipefail
PROBE=$(readlink -f "$1")
WORK=$(mktemp -d)
PIDS=()
source "$(dirname "$0")/window_manager.sh"
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; stop_window_manager; rm -rf "$WORK"; }
trap cleanup EXIT
start_window_manager
# The probes see only the desktop entries of this test.
export XDG_DATA_HOME="$WORK/data" XDG_DATA_DIRS="$WORK/none" XDG_CONFIG_HOME="$WORK/config"
mkdir -p "$XDG_DATA_HOME/applications"

# Starts a client window and activates it; prints its pid.
front() {
  local title=$1
  shift
  env "$@" "$PROBE" window "$title" >"$WORK/$title.out" 2>&1 &
  local pid=$!
  PIDS+=($pid)
  for _ in $(seq 1 100); do grep -q shown "$WORK/$title.out" && break; sleep 0.1; done
  local window=""
  for _ in $(seq 1 100); do
    window=$(xdotool search --limit 1 --name "^$title\$" 2>/dev/null || true)
    [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || { echo "no window $title" >&2; cat "$WORK/$title.out" >&2; exit 1; }
  for _ in $(seq 1 50); do
    timeout 5 xdotool windowactivate "$window" 2>/dev/null || true
    sleep 0.2
    [ "$(xdotool getactivewindow 2>/dev/null)" = "$window" ] && break
  done
  echo "$pid"
}

check() {
  local expected=$1 answer
  answer=$("$PROBE" query)
  echo "$answer"
  [[ "$answer" == "$expected" ]] || { echo "expected: $expected" >&2; exit 1; }
}

NAME=$(basename "$PROBE")
# No desktop entry runs it: the executable's name.
PID=$(front first)
EARLIER=($PID)
check "pid=$PID identifier=$NAME name=$NAME self=0"

# An installed entry whose Exec runs the executable: the entry's id and name.
cat >"$XDG_DATA_HOME/applications/org.example.Probe.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=Probe Viewer
Exec=$PROBE window %U
ENTRY
PID=$(front second)
EARLIER+=($PID)
check "pid=$PID identifier=org.example.Probe name=Probe Viewer self=0"

# Launched from an entry (the launcher's environment names it).
cat >"$WORK/launched.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=Launched Probe
Exec=probe
ENTRY
PID=$(front third GIO_LAUNCHED_DESKTOP_FILE="$WORK/launched.desktop")
EARLIER+=($PID)
check "pid=$PID identifier=launched name=Launched Probe self=0"

# Waits until the follower's output has the line (as often as the second argument says, once by default).
followed() {
  for _ in $(seq 1 100); do [ "$(grep -cx "$1" "$WORK/follow.out")" -ge "${2:-1}" ] && return 0; sleep 0.1; done
  echo "the follower did not tell: $1" >&2
  cat "$WORK/follow.out" >&2
  exit 1
}

# Followed as the window in front changes. The earlier windows go first, so that none takes the front
# when the last window closes.
for p in "${EARLIER[@]}"; do kill "$p"; done
"$PROBE" follow >"$WORK/follow.out" 2>&1 &
PIDS+=($!)
followed following
FOURTH=$(front fourth)
followed "front pid=$FOURTH"
FIFTH=$(front fifth)
followed "front pid=$FIFTH"

# Brought back to the front by its process, as the input helper brings back the application the user came from.
WINDOW=$(xdotool search --limit 1 --name '^fourth$')
"$PROBE" activate "$FOURTH"
for _ in $(seq 1 50); do [ "$(xdotool getactivewindow 2>/dev/null)" = "$WINDOW" ] && break; sleep 0.1; done
[ "$(xdotool getactivewindow 2>/dev/null)" = "$WINDOW" ] || { echo "fourth not brought to the front" >&2; exit 1; }
followed "front pid=$FOURTH" 2

# The end of the process in front is told (the window behind goes first: nothing else comes to the front).
kill "$FIFTH"
sleep 0.5
kill "$FOURTH"
followed "ended pid=$FOURTH"
grep -qx "ended pid=$FIFTH" "$WORK/follow.out" && { echo "the end of a process not in front was told" >&2; exit 1; }
cat "$WORK/follow.out"
echo ok
