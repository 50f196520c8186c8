#!/usr/bin/env bash
# Idle cost of the gateway with an empty weighings.db and with many finished camera
# weighings (weighings_max_rows: 0, as an operator who keeps every weighing): CPU share of
# one core from /proc/PID/stat (utime + stime) over a measuring period, and RssAnon from
# /proc/PID/status at its end. 10 services with 2 plate cameras each; scales and cameras are
# not reachable, nothing is captured. Every gateway runs at the same time as the others, so
# load from other work on the machine falls on all alike.
#   bench/idle_gateway.sh [--binary PATH]... [--seconds N] [--rows N] [--events] [--keep]
#     --binary   a gateway binary; several compare builds side by side
#                (default: build/release/bin/qelvo-scale-reader)
#     --seconds  measuring period (default 60), after a warm-up of 15 s
#     --rows     finished camera weighings in the full database (default 200000)
#     --events   also one assigned plate event per weighing in lpr_events
#     --keep     keep the working directories
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BINDIR="$ROOT/${BUILD_REL:-build/release}/bin"
CONSOLE="$BINDIR/qelvo-cs-sim"
BINARIES=()
SECONDS_MEASURED=60
WARMUP=15
ROWS=200000
EVENTS=0
KEEP=0
while [ $# -gt 0 ]; do
  case "$1" in
    --binary) BINARIES+=("$(readlink -f "$2")"); shift 2 ;;
    --seconds) SECONDS_MEASURED=$2; shift 2 ;;
    --rows) ROWS=$2; shift 2 ;;
    --events) EVENTS=1; shift ;;
    --keep) KEEP=1; shift ;;
    *) echo "usage: $0 [--binary PATH]... [--seconds N] [--rows N] [--events] [--keep]" >&2; exit 2 ;;
  esac
done
[ ${#BINARIES[@]} -gt 0 ] || BINARIES=("$BINDIR/qelvo-scale-reader")
for b in "${BINARIES[@]}" "$CONSOLE"; do [ -x "$b" ] || { echo "idle: $b is missing (make build)" >&2; exit 1; }; done
command -v sqlite3 >/dev/null || { echo "idle: sqlite3 is missing" >&2; exit 1; }

WORK=$(mktemp -d /tmp/qelvo-idle.XXXXXX)
PGIDS="$WORK/pgids"
: >"$PGIDS"
stop_groups() {
  local g
  for g in $(cat "$1" 2>/dev/null); do kill -TERM -- "-$g" 2>/dev/null || true; done
  sleep 0.5
  for g in $(cat "$1" 2>/dev/null); do kill -KILL -- "-$g" 2>/dev/null || true; done
}
cleanup() {
  local rc=$?
  stop_groups "$PGIDS"
  wait 2>/dev/null || true
  if [ "$KEEP" = 0 ]; then rm -rf "$WORK"; else echo "idle: kept $WORK"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() {  # seconds, then a command that succeeds when ready
  local tries=$(($1 * 10))
  shift
  for _ in $(seq 1 "$tries"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# Starts a console and a gateway in dir; prints the gateway's pid. $3: file of process groups.
start_pair() {  # dir binary pgids
  local dir=$1 bin=$2 groups=$3 url
  # The console reads commands from standard input: a pipe that never ends keeps it running.
  # setsid in the background of a subshell: its pid is the new process group.
  (
    cd "$dir" || exit 1
    setsid bash -c "sleep 1000000 | exec '$CONSOLE' --listen 127.0.0.1:0 --interval 30" >"$dir/console.out" 2>&1 \
      </dev/null &
    echo $! >>"$groups"
  )
  wait_for 10 grep -q 'listening on ws://' "$dir/console.out" || { echo "idle: console in $dir did not start" >&2; exit 1; }
  url=$(grep -m1 -o 'ws://[^ ]*' "$dir/console.out")
  {
    echo "gateway_identifier: idle-gateway"
    echo "control_centre_url: $url"
    echo "gateway_model: bench"
    echo "firmware_version: 1.0.0"
    echo "sentry_organisation: bench"
    echo "status_read_interval_seconds: 3600"
    echo "storage_path: $dir/images"
    echo "weighings_max_rows: 0"
  } >"$dir/pakto-scale-config.yaml"
  {
    echo "services:"
    for s in $(seq 0 9); do
      printf '  - identifier: scale-%d\n    protocol: tcp\n    type: rhewa\n    ip_address: 127.0.0.1\n    port: "9"\n    cameras:\n' "$s"
      for slot in 1 2; do
        printf '      - position: Entry\n        slot: %d\n        vendor: axis\n        base_url: http://127.0.0.1:9/cam%d\n        licenseplate_enabled: true\n' \
          "$slot" "$s"
      done
    done
  } >"$dir/scale-config.yaml"
  (
    cd "$dir" || exit 1
    QELVO_DATE_PROGRAM=/bin/true setsid "$bin" -config-path "$dir" >"$dir/gateway.out" 2>"$dir/gateway.err" </dev/null &
    echo $! >>"$groups"
    echo $! >"$dir/gateway.pid"
  )
  wait_for 30 grep -q 'BootNotification' "$dir/console.out" || { echo "idle: gateway in $dir did not boot" >&2; tail "$dir/gateway.err" >&2; exit 1; }
}

has_tables() { [ "$(sqlite3 "$1" "SELECT count(*) FROM sqlite_master WHERE name IN ('weighings', 'lpr_events')")" = 2 ]; }

# Finished camera weighings, 60 s apart over 10 services, uploaded and decided.
fill() {  # db
  local rows=$1 db=$2
  sqlite3 "$db" <<SQL
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $rows - 1),
t(i, at) AS (SELECT i, unixepoch('now') - 86400 - ($rows - i) * 60 FROM n)
INSERT INTO weighings (Datetime, Weight, ULID, ServiceID, ServiceType, SeqNumber, ImageFiles, LicensePlate,
  ImagesSentAt, ImageSendAttempts, UploadStatus, UploadID, LicensePlateSentAt, LicensePlateEventKey,
  LPRWindowStart, LPRWindowEnd, LPRFinalizationDeadline, LPRFinalizedAt, CameraPhaseEndedAt)
SELECT datetime(at, 'unixepoch') || '+00:00', 1000 + i % 7, printf('%026d', i), 'scale-' || (i % 10), 'rhewa', i,
  printf('%026d', i) || '_Entry_1.jpg', 'AB' || i, datetime(at + 30, 'unixepoch') || '+00:00', 0, 'created', 'up-' || i,
  datetime(at + 400, 'unixepoch') || '+00:00', 'ev-' || i,
  datetime(at - 300, 'unixepoch') || '+00:00', datetime(at + 60, 'unixepoch') || '+00:00',
  datetime(at + 360, 'unixepoch') || '+00:00', datetime(at + 365, 'unixepoch') || '+00:00',
  datetime(at + 5, 'unixepoch') || '+00:00'
FROM t;
COMMIT;
SQL
  if [ "$EVENTS" = 1 ]; then
    sqlite3 "$db" "INSERT INTO lpr_events SELECT LicensePlateEventKey, ServiceID, 'Entry-1', Datetime, LicensePlate,
      LicensePlate, Datetime FROM weighings WHERE LicensePlateEventKey IS NOT NULL"
  fi
}

# Preparation: each gateway creates its own tables, then stops; the full ones are filled.
names=()
i=0
for b in "${BINARIES[@]}"; do
  for kind in empty full; do
    d="$WORK/b$i-$kind"
    mkdir -p "$d"
    echo "$b" >"$d/binary"
    names+=("$d")
    prep="$d/prep.pgids"
    : >"$prep"
    start_pair "$d" "$b" "$prep"
    wait_for 30 has_tables "$d/weighings.db" || { echo "idle: no tables in $d/weighings.db" >&2; exit 1; }
    stop_groups "$prep"
    rm -rf "$d/log" "$d/console.out"
    if [ "$kind" = full ]; then fill "$ROWS" "$d/weighings.db"; fi
  done
  i=$((i + 1))
done
echo "idle: $ROWS finished camera weighings in each full database$([ "$EVENTS" = 1 ] && echo ", one plate event each")"

for d in "${names[@]}"; do start_pair "$d" "$(cat "$d/binary")" "$PGIDS"; done
echo "idle: ${#names[@]} gateways booted; warm-up $WARMUP s, then $SECONDS_MEASURED s measured"
sleep "$WARMUP"

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
declare -A start
for d in "${names[@]}"; do start[$d]=$(ticks "$(cat "$d/gateway.pid")"); done
sleep "$SECONDS_MEASURED"
hz=$(getconf CLK_TCK)
printf '%-60s %-6s %10s %12s\n' "binary" "db" "cpu %" "RssAnon kB"
for d in "${names[@]}"; do
  pid=$(cat "$d/gateway.pid")
  kill -0 "$pid" 2>/dev/null || { echo "idle: the gateway in $d ended early" >&2; tail "$d/gateway.err" >&2; exit 1; }
  used=$(($(ticks "$pid") - ${start[$d]}))
  cpu=$(awk -v u="$used" -v hz="$hz" -v s="$SECONDS_MEASURED" 'BEGIN { printf "%.3f", 100 * u / hz / s }')
  rss=$(awk '/^RssAnon:/ {print $2}' "/proc/$pid/status")
  kind=${d##*-}
  printf '%-60s %-6s %10s %12s\n' "$(cat "$d/binary")" "$kind" "$cpu" "$rss"
done
