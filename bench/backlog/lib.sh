# What the backlog benchmarks share: sourced by backlog_drain.sh and uplink.sh, which set
# BENCH (their name in messages) first.

# The build's bin directory: $1 when set, else ../../bin beside the scripts, else
# build/release/bin below the working directory. Ends the run when a program is missing.
bench_bin() {  # dir program...
  BIN=$1
  shift
  if [ -z "$BIN" ]; then
    if [ -x "$HERE/../../bin/qelvo-scale-reader" ]; then BIN="$HERE/../../bin"; else BIN="$(pwd)/build/release/bin"; fi
  fi
  for b in "$@"; do
    [ -x "$BIN/$b" ] || { echo "$BENCH: $BIN/$b is missing" >&2; exit 1; }
  done
  command -v sqlite3 >/dev/null || { echo "$BENCH: sqlite3 is missing" >&2; exit 1; }
}

# The run's directory and the processes it starts, all gone when the script ends.
WORK=$(mktemp -d "/tmp/qelvo-$BENCH.XXXXXX")
PIDS=()
cleanup() {
  { exec 3>&-; } 2>/dev/null || true  # a console reading commands from fd 3 quits
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_line() {  # file pattern what
  for _ in $(seq 1 200); do
    if grep -m1 -E "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "$BENCH: $3 did not start" >&2
  cat "$1" >&2 || true
  exit 1
}

# Each line of standard input with the time it was read in front (seconds since the epoch).
stamp() { while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done; }

# The weighings table as the gateway creates it.
weighings_table() {
  echo "CREATE TABLE weighings (id INTEGER PRIMARY KEY AUTOINCREMENT, Datetime DATETIME NOT NULL,"
  echo " Weight FLOAT NOT NULL, ULID TEXT NOT NULL, ServiceID TEXT, ServiceType TEXT, SeqNumber TEXT,"
  echo " ImageFiles TEXT, LicensePlate TEXT, ImagesSentAt DATETIME, ImageSendError TEXT,"
  echo " ImageSendAttempts INTEGER, UploadStatus TEXT, UploadID TEXT, UploadDuplicate INTEGER,"
  echo " LicensePlateSentAt DATETIME, LicensePlateSendError TEXT, LicensePlateSendAttempts INTEGER,"
  echo " LicensePlateEventKey TEXT, LPRWindowStart DATETIME, LPRWindowEnd DATETIME,"
  echo " LPRFinalizationDeadline DATETIME, LPRFinalizedAt DATETIME, CameraPhaseEndedAt DATETIME);"
}

pending() { sqlite3 -readonly -cmd '.timeout 5000' "$WORK/weighings.db" "SELECT COUNT(*) FROM weighings WHERE ImagesSentAt IS NULL"; }

# The settings of a gateway against $CS_URL and $CORE_URL with one Rhewa service; extra
# settings lines on standard input.
write_gateway_config() {  # service-id scale-port storage-max-mb
  {
    cat <<YAML
gateway_identifier: bench-gw
gateway_password: bench-secret
control_centre_url: $CS_URL
gateway_model: bench
firmware_version: 1.0.0
sentry_organisation: bench
storage_path: $WORK/images
camera_storage_max_mb: $3
core_api_url: $CORE_URL
core_api_username: bench-uploader
core_api_password: bench-upload-secret
YAML
    cat
  } >"$WORK/pakto-scale-config.yaml"
  cat >"$WORK/scale-config.yaml" <<YAML
services:
  - identifier: $1
    protocol: tcp
    type: rhewa
    ip_address: 127.0.0.1
    port: "$2"
YAML
}
