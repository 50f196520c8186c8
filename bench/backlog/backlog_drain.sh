#!/usr/bin/env bash
# How fast the gateway works off a backlog at the core API, and what its memory does meanwhile.
# Fills weighings.db with BACKLOG_ROWS pending camera weighings (one BACKLOG_IMAGE_KB image
# each), starts the gateway against the core-API simulator and a central system on 127.0.0.1,
# and prints the drain time and the gateway's RssAnon before the first run, at its peak and
# after the drain.
#   BACKLOG_BIN_DIR     the build's bin directory (default: ../../bin beside this script,
#                       else build/release/bin)
#   BACKLOG_ROWS        pending weighings (default 2000)
#   BACKLOG_IMAGE_KB    image size (default 200)
#   BACKLOG_LIMIT_S     give up after this many seconds and print the rate so far (default 600)
#   BACKLOG_INTERVAL_S  camera_upload_interval_seconds (default 30, the setting's default)
# With a sanitizer build, ASAN_OPTIONS=quarantine_size_mb=0 keeps freed memory out of RssAnon.
#
# --captures: what the drain costs the captures. A terminal scale answers captures that the
# central system asks for back to back (every BACKLOG_CAPTURE_GAP_MS, default 25): first
# BACKLOG_IDLE_CAPTURES (default 300) with nothing to upload, then the backlog is put into the
# database at once (upload interval 1 s) and captures go on until it is drained. Ends with the
# line "capture during drain: p50 ratio X, p99 ratio Y" (drain over idle).
set -euo pipefail
CAPTURES=0
if [ "${1:-}" = "--captures" ]; then CAPTURES=1; shift; fi
HERE=$(cd "$(dirname "$0")" && pwd)
BENCH=backlog
. "$HERE/lib.sh"
bench_bin "${BACKLOG_BIN_DIR:-}" qelvo-scale-reader qelvo-core-sim qelvo-cs-sim qelvo-scale-sim
ROWS=${BACKLOG_ROWS:-2000}
IMAGE_KB=${BACKLOG_IMAGE_KB:-200}
LIMIT_S=${BACKLOG_LIMIT_S:-600}
INTERVAL_S=${BACKLOG_INTERVAL_S:-30}
IDLE_CAPTURES=${BACKLOG_IDLE_CAPTURES:-300}
CAPTURE_GAP_MS=${BACKLOG_CAPTURE_GAP_MS:-25}
[ "$CAPTURES" = 1 ] && INTERVAL_S=1

# --- the backlog: rows as a capture leaves them, each with its own image ---
mkdir -p "$WORK/images"
head -c $((IMAGE_KB * 1024)) /dev/urandom >"$WORK/seed.jpg"
{
  weighings_table
  echo "BEGIN;"
  for i in $(seq 1 "$ROWS"); do
    t=$((1765000000 + i))
    name="bench-1_entry_slot1_${t}000000000.jpg"
    # Distinct content per file, so that no two uploads read the same pages.
    { printf '%08d' "$i"; tail -c +9 "$WORK/seed.jpg"; } >"$WORK/images/$name"
    ts="datetime($t, 'unixepoch') || '+00:00'"
    printf "INSERT INTO weighings (Datetime, Weight, ULID, ServiceID, ServiceType, SeqNumber, ImageFiles, ImageSendAttempts, CameraPhaseEndedAt) VALUES (%s, 12.5, '01JBACKLOG%016d', 'bench-1', 'rhewa', '%d', '%s', 0, %s);\n" \
      "$ts" "$i" "$i" "$name" "$ts"
  done
  echo "COMMIT;"
} >"$WORK/backlog.sql"
if [ "$CAPTURES" = 1 ]; then
  # The table now, the rows once the idle captures are measured.
  sed -n '1,/CameraPhaseEndedAt DATETIME);/p' "$WORK/backlog.sql" | sqlite3 "$WORK/weighings.db"
else
  sqlite3 "$WORK/weighings.db" <"$WORK/backlog.sql"
fi
rm -f "$WORK/seed.jpg"
sync

# --- the peers ---
"$BIN/qelvo-core-sim" -port 0 -user bench-uploader -password bench-upload-secret >"$WORK/core.out" 2>&1 &
PIDS+=($!)
CORE_URL=$(wait_line "$WORK/core.out" 'listening on' "the core-API simulator" | sed -E 's/.*listening on (http[^ ]*).*/\1/')
# The console reads commands from standard input: an open, silent one keeps it serving (with
# --captures, the commands come through a pipe that stays open).
SCALE_PORT=9
if [ "$CAPTURES" = 1 ]; then
  "$BIN/qelvo-scale-sim" --kind rhewa --port 0 --weight 12.5 --unit t --seq 1 >"$WORK/scale.out" 2>&1 &
  PIDS+=($!)
  SCALE_PORT=$(wait_line "$WORK/scale.out" 'listening on' "the scale terminal" | sed -E 's/.*:([0-9]+)$/\1/')
  mkfifo "$WORK/commands"
  # Each console line with the time it was read in front, to tell idle from drain captures.
  "$BIN/qelvo-cs-sim" --listen 127.0.0.1:0 --user bench-gw --password bench-secret --interval 300 <"$WORK/commands" 2>&1 |
    stamp >"$WORK/cs.out" &
  PIDS+=($!)
  exec 3>"$WORK/commands"
else
  tail -f /dev/null | "$BIN/qelvo-cs-sim" --listen 127.0.0.1:0 --user bench-gw --password bench-secret --interval 300 \
    >"$WORK/cs.out" 2>&1 &
  PIDS+=($!)
fi
CS_URL=$(wait_line "$WORK/cs.out" 'listening on ws://' "the central system" | sed -E 's/.*listening on (ws:[^ ]*).*/\1/')

write_gateway_config bench-1 "$SCALE_PORT" $((ROWS * IMAGE_KB / 1024 + 64)) <<YAML
camera_upload_interval_seconds: $INTERVAL_S
YAML

# --- the drain ---
rss_anon() { awk '/^RssAnon:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

export QELVO_DATE_PROGRAM=/bin/true
cd "$WORK"  # the database and the log are found in the working directory
start=$(date +%s.%N)
"$BIN/qelvo-scale-reader" -config-path "$WORK" >"$WORK/gateway.out" 2>"$WORK/gateway.err" &
GW=$!
PIDS+=($GW)

if [ "$CAPTURES" = 1 ]; then
  took() { grep -E "took=" "$WORK/cs.out" | awk -v a="$1" -v b="$2" '$1 >= a && $1 <= b { for (i = 1; i <= NF; i++) if ($i ~ /^took=/) { sub(/^took=/, "", $i); sub(/ms$/, "", $i); print $i } }'; }
  accepted() { grep -c 'capture bench-1: status=Accepted' "$WORK/cs.out" || true; }
  echo "wait-connect 30" >&3
  wait_line "$WORK/cs.out" 'connected: gateway has booted' "the gateway" >/dev/null
  gap=$(awk -v g="$CAPTURE_GAP_MS" 'BEGIN { printf "%.3f", g / 1000 }')
  idleStart=$(date +%s.%N)
  for _ in $(seq 1 "$IDLE_CAPTURES"); do echo "capture bench-1" >&3; sleep "$gap"; done
  while [ "$(accepted)" -lt "$IDLE_CAPTURES" ]; do sleep 0.2; done
  idleEnd=$(date +%s.%N)
  sed -n '/^BEGIN;/,$p' "$WORK/backlog.sql" | sqlite3 -cmd '.timeout 10000' "$WORK/weighings.db"
  drainStart=$(date +%s.%N)
  while [ "$(pending)" != 0 ]; do
    for _ in $(seq 1 20); do echo "capture bench-1" >&3; sleep "$gap"; done
    [ $(($(date +%s) - ${drainStart%.*})) -gt "$LIMIT_S" ] && break
  done
  drainEnd=$(date +%s.%N)
  sleep 1
  took "$idleStart" "$idleEnd" | sort -g >"$WORK/idle.ms"
  took "$drainStart" "$drainEnd" | sort -g >"$WORK/drain.ms"
  pct() { awk -v p="$2" '{ v[NR] = $1 } END { if (NR == 0) { print 0; exit } i = int(p * NR + 0.999999); if (i < 1) i = 1; if (i > NR) i = NR; print v[i] }' "$1"; }
  i50=$(pct "$WORK/idle.ms" 0.50); i99=$(pct "$WORK/idle.ms" 0.99)
  d50=$(pct "$WORK/drain.ms" 0.50); d99=$(pct "$WORK/drain.ms" 0.99)
  ni=$(wc -l <"$WORK/idle.ms"); nd=$(wc -l <"$WORK/drain.ms")
  failedCaptures=$(grep -c 'capture bench-1: status=' "$WORK/cs.out" | awk -v a="$(accepted)" '{ print $1 - a }')
  left=$(pending)
  awk -v ni="$ni" -v nd="$nd" -v i50="$i50" -v i99="$i99" -v d50="$d50" -v d99="$d99" -v s="$drainStart" -v e="$drainEnd" \
    -v rows="$ROWS" -v left="$left" -v failed="$failedCaptures" 'BEGIN {
    printf "backlog: %d of %d weighings drained in %.1f s while captures went on; %d captures not Accepted\n", rows - left, rows, e - s, failed
    printf "capture idle:         %d captures, p50 %.3f ms, p99 %.3f ms\n", ni, i50, i99
    printf "capture during drain: %d captures, p50 %.3f ms, p99 %.3f ms\n", nd, d50, d99
    printf "capture during drain: p50 ratio %.2f, p99 ratio %.2f\n", d50 / i50, d99 / i99
  }'
  exit 0
fi

before=0
peak=0
first=""
warm=""
left=$ROWS
while :; do
  sleep 0.5
  kill -0 "$GW" 2>/dev/null || { echo "backlog: the gateway ended early" >&2; tail -n 20 "$WORK/gateway.err" >&2; exit 1; }
  r=$(rss_anon "$GW")
  [ "$r" -gt "$peak" ] && peak=$r
  if [ -z "$first" ]; then
    if grep -q 'camera upload run started' "$WORK/gateway.err"; then
      first=$(date +%s.%N)
    else
      before=$r  # the last sample before the first run
    fi
  fi
  left=$(pending)
  # After the first batch: what the first requests set up once (libcurl, the login) is in.
  if [ -z "$warm" ] && [ $((ROWS - left)) -ge 10 ]; then warm=$(rss_anon "$GW"); fi
  now=$(date +%s.%N)
  [ "$left" = 0 ] && break
  if awk -v a="$now" -v b="$start" -v l="$LIMIT_S" 'BEGIN { exit !(a - b > l) }'; then break; fi
done
sleep 2
after=$(rss_anon "$GW")
sent=$((ROWS - left))
failed=$(sqlite3 -readonly "$WORK/weighings.db" "SELECT COUNT(*) FROM weighings WHERE ImageSendAttempts > 0")
awk -v s="$start" -v f="${first:-$now}" -v n="$now" -v sent="$sent" -v rows="$ROWS" -v left="$left" \
  -v kb="$IMAGE_KB" -v b="$before" -v w="${warm:-0}" -v p="$peak" -v a="$after" -v failed="$failed" 'BEGIN {
  total = n - s; drain = n - f
  printf "backlog: %d of %d weighings (%d kB image each) sent in %.1f s from start, %.1f s from the first run\n", sent, rows, kb, total, drain
  if (left > 0 && sent > 0) printf "backlog: NOT drained within the limit: %.1f sent per minute since start, all %d at that rate take %.1f min\n", sent * 60 / total, rows, rows * total / sent / 60
  printf "backlog: rows with a failed attempt: %d\n", failed
  printf "backlog: RssAnon before %d kB, after the first batch %d kB, peak %d kB, after %d kB\n", b, w, p, a
  printf "backlog: RssAnon growth %d kB from before, %d kB from the first batch\n", p - b, p - w
}'
