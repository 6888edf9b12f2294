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
echo ok
