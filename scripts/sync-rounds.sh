#!/usr/bin/env bash
# Long runs of the sync scenarios' random rounds, outside CI: RUNS runs per channel, each a test process of
# its own with a random seed and ROUNDS rounds, JOBS at a time; then the sums of their figures per channel
# and the seeds of the runs that failed, with the command that repeats one.
#   scripts/sync-rounds.sh [test_sync binary]        (default build/test/tests/test_sync)
#   RUNS (50)  ROUNDS (3)  JOBS (nproc/4)  KIND real|manual (real: RealClockRandomRounds)
#   DEVICES 2|3 (2)  CHANNELS ("ICloudDrive CloudKit Dropbox")  OUT (a new temporary folder: one log a run)
#   POINTS (real clock only: the crash points to arm, apart by commas, e.g. "write@/Metadata/,merge"; all by default)
#   LOG=1: every device's log in the run's log too (for diagnosing a failed seed)
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=$(realpath "${1:-build/test/tests/test_sync}")
RUNS=${RUNS:-50}
ROUNDS=${ROUNDS:-3}
JOBS=${JOBS:-$(( $(nproc) / 4 > 0 ? $(nproc) / 4 : 1 ))}
KIND=${KIND:-real}
DEVICES=${DEVICES:-2}
CHANNELS=${CHANNELS:-ICloudDrive CloudKit Dropbox}
POINTS=${POINTS:-}
LOG=${LOG:-}
OUT=${OUT:-$(mktemp -d -t orvalo-sync-rounds.XXXXXX)}
mkdir -p "$OUT"

case "$KIND" in
  real) TEST=RealClockRandomRounds ;;
  manual) TEST=RandomRounds ;;
  *) echo "KIND is real or manual" >&2; exit 2 ;;
esac
case "$DEVICES" in
  2) SUITE=Channels/SyncScenarioTest ;;
  3) SUITE=Channels/ThreeDeviceSyncScenarioTest ;;
  *) echo "DEVICES is 2 or 3" >&2; exit 2 ;;
esac
[ -x "$BIN" ] || { echo "no test program at $BIN" >&2; exit 2; }

# One run: its log holds the test's output and, last, its exit status.
run_one() {
  local channel=$1 seed=$2
  local log="$OUT/$channel-$seed.log"
  local status=0
  env ORVALO_SYNC_SCENARIO_ROUNDS="$ROUNDS" ORVALO_SYNC_SCENARIO_SEED="$seed" ORVALO_SYNC_SCENARIO_POINTS="$POINTS" \
    ${LOG:+ORVALO_SYNC_SCENARIO_LOG=1} timeout 1800 "$BIN" --gtest_filter="$SUITE.$TEST/$channel" >"$log" 2>&1 || status=$?
  echo "exit=$status" >>"$log"
}
export -f run_one
export BIN OUT ROUNDS SUITE TEST POINTS LOG

echo "runs: $RUNS per channel of $ROUNDS rounds, $KIND clock, $DEVICES devices, $JOBS at a time; logs in $OUT"
for _ in $(seq "$RUNS"); do
  for channel in $CHANNELS; do echo "$channel $(od -An -N4 -tu4 /dev/urandom | tr -d ' ')"; done
done | xargs -r -P "$JOBS" -L 1 bash -c 'run_one "$0" "$1"'

for channel in $CHANNELS; do
  awk -v channel="$channel" -v out="$OUT" '
    /^sync-scenario-figures/ {
      for (i = 2; i <= NF; ++i) { split($i, kv, "="); f[kv[1]] = kv[2] }
      rounds += f["rounds"]; changes += f["changes"]; kills += f["kills"]; lost += f["lost"]
      resurrected += f["resurrected"]; unknown += f["unknown"]; missing += f["files_missing"]
      diverged += f["diverged"]
      if (f["kills_at"] != "-") {
        n = split(f["kills_at"], points, ",")
        for (j = 1; j <= n; ++j) { split(points[j], sc, ":"); at[sc[1]] += sc[2] }
      }
    }
    /^exit=/ { runs++; if ($0 != "exit=0") { failed++; bad[FILENAME] = 1 } }
    END {
      printf "%s: runs=%d failed=%d rounds=%d changes=%d kills=%d lost=%d resurrected=%d unknown=%d files_missing=%d diverged=%d\n",
             channel, runs, failed, rounds, changes, kills, lost, resurrected, unknown, missing, diverged
      where = ""
      for (s in at) where = where " " s "=" at[s]
      if (where != "") print "  kills at:" where
      for (name in bad) {
        seed = name; sub(/.*-/, "", seed); sub(/\.log$/, "", seed)
        print "  failed: " name " (repeat: ORVALO_SYNC_SCENARIO_ROUNDS=" ENVIRON["ROUNDS"] " ORVALO_SYNC_SCENARIO_SEED=" seed ")"
      }
    }' "$OUT/$channel"-*.log
done
