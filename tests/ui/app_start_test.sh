#!/usr/bin/env bash
# Starts orvalo on the virtual display (run under xvfb-run) with a private home: a window titled "Orvalo"
# must appear; a second start with an "orvalo:" URL must hand it to the first and exit 0.
set -euo pipefail
ORVALO=$1
TMP_PARENT=$2
mkdir -p "$TMP_PARENT"
WORK=$(mktemp -d "$TMP_PARENT/app-start.XXXXXX")
export HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/.local/share" XDG_CONFIG_HOME="$WORK/home/.config" \
       XDG_CACHE_HOME="$WORK/home/.cache" XDG_STATE_HOME="$WORK/home/.local/state" XDG_RUNTIME_DIR="$WORK/runtime"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

LOG="$WORK/first.log"
# AddressSanitizer turns core files off by itself unless told not to; the program must do it on its own.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}disable_coredump=0"
(ulimit -c unlimited 2>/dev/null || ulimit -c "$(ulimit -H -c)"; exec "$ORVALO") >"$LOG" 2>&1 &
FIRST=$!
cleanup() {
  kill "$FIRST" 2>/dev/null || true
  wait "$FIRST" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The window appears (give a sanitizer build time to start).
WINDOW=""
for _ in $(seq 1 300); do
  WINDOW=$(xdotool search --onlyvisible --name '^Orvalo$' 2>/dev/null | head -n1 || true)
  [ -n "$WINDOW" ] && break
  kill -0 "$FIRST" 2>/dev/null || { echo "orvalo exited early:"; cat "$LOG"; exit 1; }
  sleep 0.1
done
[ -n "$WINDOW" ] || { echo "no window titled Orvalo appeared"; cat "$LOG"; exit 1; }
echo "window $WINDOW: $(xdotool getwindowname "$WINDOW")"

# Started where core files are allowed, it runs with none (the soft limit 0) and, as the process's files in
# /proc belong to root once it is not dumpable, those are not the user's (seen where the test is not root).
CORE_LIMIT=$(awk '/^Max core file size/ {print $5}' "/proc/$FIRST/limits")
[ "$CORE_LIMIT" = 0 ] || { echo "core file limit of the running program: $CORE_LIMIT"; exit 1; }
if [ "$(id -u)" != 0 ]; then
  OWNER=$(stat -c %u "/proc/$FIRST/mem")
  [ "$OWNER" = 0 ] || { echo "the running program is dumpable (its /proc files belong to $OWNER)"; exit 1; }
fi
echo "core file limit 0, not dumpable"

# (Qt's X11 backend names its unmapped helper windows after the application too, some of them made later
# in the start: count the windows that show, before and after.)
BEFORE=$( (xdotool search --onlyvisible --name '^Orvalo$' || true) | wc -l)

# A second start hands its URL over and exits 0 at once, without a second window.
timeout 60 "$ORVALO" "orvalo://open?item=test" >"$WORK/second.log" 2>&1 || {
  echo "second start failed with $?"; cat "$WORK/second.log"; exit 1; }
for _ in $(seq 1 100); do
  grep -q "A second start handed over 1 argument(s)" "$LOG" && break
  sleep 0.1
done
grep -q "A second start handed over 1 argument(s)" "$LOG" || { echo "the first did not receive the URL"; cat "$LOG"; exit 1; }
COUNT=$( (xdotool search --onlyvisible --name '^Orvalo$' || true) | wc -l)
[ "$COUNT" -eq "$BEFORE" ] || { echo "the second start opened a window ($BEFORE before, $COUNT after)"; exit 1; }
kill -0 "$FIRST" || { echo "the first instance is gone"; exit 1; }

# Quitting: the running instance ends on SIGTERM's default action; nothing more to check here.
echo "ok"
