#!/usr/bin/env bash
# How well the uploader uses a slow uplink: UPLINK_ROWS pending camera weighings with two
# UPLINK_IMAGE_KB images each, through a core API that reads request bodies at
# UPLINK_RATE bytes per second (with a small receive buffer, as over the line). Prints the time
# from the first upload request to the last stored image against the bytes sent divided by
# the rate, and ends with "uplink use: X % of N kB/s". Jobs that follow each other without
# idle gaps, nothing sent twice and no upload cut for being slow give close to 100 %.
#   UPLINK_BIN_DIR    the build's bin directory (default: ../../bin beside this script, else
#                     build/release/bin)
#   UPLINK_ROWS       pending weighings (default 50)
#   UPLINK_IMAGE_KB   size of each image (default 200)
#   UPLINK_RATE       bytes per second the core API reads (default 65536)
#   UPLINK_LIMIT_S    give up after this many seconds (default 900)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BENCH=uplink
. "$HERE/lib.sh"
bench_bin "${UPLINK_BIN_DIR:-}" qelvo-scale-reader qelvo-core-sim qelvo-cs-sim
ROWS=${UPLINK_ROWS:-50}
IMAGE_KB=${UPLINK_IMAGE_KB:-200}
RATE=${UPLINK_RATE:-65536}
LIMIT_S=${UPLINK_LIMIT_S:-900}

# --- the backlog: rows as a capture leaves them, two images each ---
mkdir -p "$WORK/images"
head -c $((IMAGE_KB * 1024)) /dev/urandom >"$WORK/seed.jpg"
{
  weighings_table
  echo "BEGIN;"
  for i in $(seq 1 "$ROWS"); do
    t=$((1765000000 + i))
    a="uplink-1_entry_slot1_${t}000000000.jpg"
    b="uplink-1_exit_slot2_${t}000000000.jpg"
    { printf 'A%07d' "$i"; tail -c +9 "$WORK/seed.jpg"; } >"$WORK/images/$a"
    { printf 'B%07d' "$i"; tail -c +9 "$WORK/seed.jpg"; } >"$WORK/images/$b"
    ts="datetime($t, 'unixepoch') || '+00:00'"
    printf "INSERT INTO weighings (Datetime, Weight, ULID, ServiceID, ServiceType, SeqNumber, ImageFiles, ImageSendAttempts, CameraPhaseEndedAt) VALUES (%s, 12.5, '01JUPLINK%017d', 'uplink-1', 'rhewa', '%d', '%s|%s', 0, %s);\n" \
      "$ts" "$i" "$i" "$a" "$b" "$ts"
  done
  echo "COMMIT;"
} | sqlite3 "$WORK/weighings.db"
rm -f "$WORK/seed.jpg"
sync

# --- the peers ---
"$BIN/qelvo-core-sim" -port 0 -user bench-uploader -password bench-upload-secret -read-rate "$RATE" \
  -store "$WORK/received" > >(stamp >"$WORK/core.out") 2>&1 &
PIDS+=($!)
CORE_URL=$(wait_line "$WORK/core.out" 'listening on' "the core-API simulator" | sed -E 's/.*listening on (http[^ ]*).*/\1/')
tail -f /dev/null | "$BIN/qelvo-cs-sim" --listen 127.0.0.1:0 --user bench-gw --password bench-secret --interval 300 \
  >"$WORK/cs.out" 2>&1 &
PIDS+=($!)
CS_URL=$(wait_line "$WORK/cs.out" 'listening on ws://' "the central system" | sed -E 's/.*listening on (ws:[^ ]*).*/\1/')

write_gateway_config uplink-1 9 $((ROWS * IMAGE_KB * 2 / 1024 + 64)) <<YAML
camera_upload_interval_seconds: 1
camera_upload_timeout_seconds: 2
YAML

export QELVO_DATE_PROGRAM=/bin/true
cd "$WORK"
"$BIN/qelvo-scale-reader" -config-path "$WORK" >"$WORK/gateway.out" 2> >(stamp >"$WORK/gateway.err") &
GW=$!
PIDS+=($GW)
start=$(date +%s)
left=$ROWS
while :; do
  sleep 1
  kill -0 "$GW" 2>/dev/null || { echo "uplink: the gateway ended early" >&2; tail -n 20 "$WORK/gateway.err" >&2; exit 1; }
  left=$(pending)
  [ "$left" = 0 ] && break
  [ $(($(date +%s) - start)) -gt "$LIMIT_S" ] && break
done
sleep 1

first=$(grep -m1 'camera upload uploading (id=' "$WORK/gateway.err" | cut -d' ' -f1)
last=$(grep -E 'upload POST .* -> 200 ' "$WORK/core.out" | tail -n 1 | cut -d' ' -f1)
bytes=$(grep -E 'upload POST .* -> 200 ' "$WORK/core.out" | sed -nE 's/.* bytes=([0-9]+).*/\1/p' | awk '{s += $1} END {print s + 0}')
uploads=$(grep -cE 'upload POST .* -> 200 ' "$WORK/core.out" || true)
dups=$(grep -cE 'upload POST .* -> 200 .*duplicate=true' "$WORK/core.out" || true)
cut=$(grep -c 'camera upload request cut off' "$WORK/gateway.err" || true)
failed=$(sqlite3 -readonly "$WORK/weighings.db" "SELECT COUNT(*) FROM weighings WHERE ImageSendAttempts > 0")
awk -v f="${first:-0}" -v l="${last:-0}" -v bytes="$bytes" -v rate="$RATE" -v rows="$ROWS" -v left="$left" \
  -v ups="$uploads" -v dups="$dups" -v cut="$cut" -v failed="$failed" 'BEGIN {
  took = l - f; ideal = bytes / rate
  printf "uplink: %d of %d weighings sent, %d uploads (%d duplicates), %d requests cut off, %d rows with a failed attempt\n", rows - left, rows, ups, dups, cut, failed
  printf "uplink: %.0f bytes in %.1f s from the first upload request to the last stored image; at %d B/s they need %.1f s\n", bytes, took, rate, ideal
  use = took > 0 ? 100 * ideal / took : 0
  printf "uplink use: %.1f %% of %.0f kB/s\n", use, rate / 1024
}'
