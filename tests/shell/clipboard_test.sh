#!/usr/bin/env bash
# Run under xvfb-run: one process copies through the shell's helpers, another reads the X clipboard. A copied
# secret carries the text and the two concealed markers and nothing else; a plain copy carries the text alone.
set -euo pipefail
PROBE=$1
check() {
  local mode=$1 text=$2 expected=$3
  local out
  out=$(mktemp)
  "$PROBE" "$mode" "$text" >"$out" 2>&1 &
  local copier=$!
  for _ in $(seq 1 100); do grep -q copied "$out" 2>/dev/null && break; sleep 0.1; done
  local seen
  # The X selection protocol's own targets and the text's X encodings are not content.
  seen=$("$PROBE" read | grep -v -e '^text/plain;' -e '^UTF8_STRING$' -e '^TEXT$' -e '^STRING$' \
         -e '^COMPOUND_TEXT$' -e '^text/plain$' -e '^TARGETS$' -e '^MULTIPLE$' -e '^TIMESTAMP$' \
         -e '^SAVE_TARGETS$' | sort | tr '\n' ' ')
  kill "$copier" 2>/dev/null || true
  wait "$copier" 2>/dev/null || true
  rm -f "$out"
  if [ "$seen" != "$expected" ]; then
    echo "$mode: expected [$expected], saw [$seen]"
    exit 1
  fi
  echo "$mode: $seen"
}
check copy-concealed 'hunter2' 'org.nspasteboard.ConcealedType=true text/plain=hunter2 x-kde-passwordManagerHint=secret '
check copy 'alice@example.com' 'text/plain=alice@example.com '

# A copied secret leaves the clipboard after its time, at the lock and at the quit, as xclip (another X client)
# reads it; what the user copied since in another program stays.
clip() { xclip -o -selection clipboard 2>/dev/null || true; }
expect_clip() {
  local what=$1 expected=$2 seen
  seen=$(clip)
  if [ "$seen" != "$expected" ]; then
    echo "$what: expected [$expected], saw [$seen]"
    exit 1
  fi
  echo "$what: [$seen]"
}
secret_case() {
  local mode=$1 user=$2
  local out copier mine=
  out=$(mktemp)
  "$PROBE" "$mode" 's3cret-1' 1500 >"$out" 2>&1 &
  copier=$!
  for _ in $(seq 1 100); do grep -q copied "$out" 2>/dev/null && break; sleep 0.1; done
  expect_clip "$mode, copied" 's3cret-1'
  if [ -n "$user" ]; then
    printf '%s' "$user" | xclip -quiet -i -selection clipboard >/dev/null 2>&1 &
    mine=$!
    sleep 0.5
  fi
  sleep 2.5
  if [ "$mode" = quit ]; then grep -q '^quit' "$out" || { echo "quit: the probe did not quit"; exit 1; }; fi
  expect_clip "$mode, after (user: [$user])" "$user"
  [ -n "$mine" ] && { kill "$mine" 2>/dev/null || true; wait "$mine" 2>/dev/null || true; }
  kill "$copier" 2>/dev/null || true
  wait "$copier" 2>/dev/null || true
  rm -f "$out"
}
if command -v xclip >/dev/null; then
  secret_case expire ''
  secret_case lock ''
  secret_case quit ''
  secret_case expire 'copied by the user'
  secret_case lock 'copied by the user'
else
  echo "xclip is missing: the clearing cases are skipped"
fi
echo ok
