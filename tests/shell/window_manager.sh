# Sourced by the real-X test scripts: start_window_manager starts openbox and waits until it has named its
# check window on the root ("window id #"; xprop says "no such atom on any window" before), starting it again
# when it did not come up or ended at once; window_manager_alive tells whether it still runs. Without a window
# manager nothing hands out the focus and every check of it fails. grep reads all of xprop's output: with
# pipefail a grep -q that ends first fails the pipe.
WM=
WM_LOG=$(mktemp -t openbox.XXXXXX.log)

window_manager_up() {
  kill -0 "$WM" 2>/dev/null && xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep "window id #" >/dev/null
}

start_window_manager() {
  local attempt
  for attempt in 1 2 3; do
    openbox --sm-disable >"$WM_LOG" 2>&1 &
    WM=$!
    for _ in $(seq 1 100); do
      kill -0 "$WM" 2>/dev/null || break
      window_manager_up && return 0
      sleep 0.1
    done
    echo "the window manager did not start (attempt $attempt):"; cat "$WM_LOG"
    kill "$WM" 2>/dev/null || true
    WM=
  done
  echo "FAILED no window manager"
  return 1
}

stop_window_manager() {
  [ -n "$WM" ] && kill "$WM" 2>/dev/null
  rm -f "$WM_LOG"
  return 0
}

# Whether the window manager still runs; says so with its log when it has ended.
window_manager_alive() {
  kill -0 "$WM" 2>/dev/null && return 0
  echo "FAILED the window manager ended during the test:"; cat "$WM_LOG"
  return 1
}
