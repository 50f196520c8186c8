#!/usr/bin/env bash
# The whole weighing path on one machine: a console playing the central system, scale
# simulators (Rhewa, Systec/Toledo, RLWS, and the OPC UA controllers when node-opcua is
# installed), a plate camera at the first Rhewa scale, the core API, and the gateway, all on
# 127.0.0.1 in a temporary directory. At the end the evidence chain of the camera weighing is
# shown: ULID -> stored snapshot -> matched plate -> upload id at the core API.
#   scripts/demo.sh                 run the demo script: one capture per scale, a
#                                   configuration read, a new service list, one more capture
#   scripts/demo.sh --interactive   the same set-up, then the console is yours (type help)
# Exit code 0 only when every capture was answered "Accepted". Everything started here is
# stopped on the way out; the working directory is kept for inspection.
# DEMO_ARCH=arm64 or armhf: the gateway is the board's, cross-built in build/cross-ARCH and run
# under qemu-user-static; the simulators stay this machine's own (make demo ARCH=...).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BINDIR="$ROOT/${BUILD_REL:-build/release}/bin"
GATEWAY="$BINDIR/qelvo-scale-reader"
EMULATOR=()
case "${DEMO_ARCH:-}" in
  "") ;;
  arm64) EMULATOR=(qemu-aarch64-static) ;;
  armhf) EMULATOR=(qemu-arm-static) ;;
  *) echo "demo: DEMO_ARCH=$DEMO_ARCH: arm64 or armhf" >&2; exit 2 ;;
esac
[ -z "${DEMO_ARCH:-}" ] || GATEWAY="$ROOT/build/cross-$DEMO_ARCH/bin/qelvo-scale-reader"
CONSOLE="$BINDIR/qelvo-cs-sim"
SCALESIM="$BINDIR/qelvo-scale-sim"
CAMSIM="$BINDIR/qelvo-camera-sim"
CORESIM="$BINDIR/qelvo-core-sim"
OPCUA_DIR="$ROOT/tools/opcua-sim"
INTERACTIVE=0
[ "${1:-}" = "--interactive" ] && INTERACTIVE=1

fail() {
  echo >&2
  echo "demo: FAILED: $*" >&2
  exit 1
}

# Under make the build has just run; called directly, build first.
if [ -z "${MAKELEVEL:-}" ] && [ -z "${DEMO_NO_BUILD:-}" ]; then
  make --no-print-directory build || fail "the build failed"
fi
for b in "$GATEWAY" "$CONSOLE" "$SCALESIM" "$CAMSIM" "$CORESIM"; do
  [ -x "$b" ] || fail "$b is missing after the build"
done
if [ "${#EMULATOR[@]}" -gt 0 ]; then
  command -v "${EMULATOR[0]}" >/dev/null || fail "${EMULATOR[0]} is missing (scripts/install-deps.sh --cross $DEMO_ARCH)"
  echo "demo: gateway for $DEMO_ARCH: $(file -b "$GATEWAY" | cut -d, -f1-2), run by ${EMULATOR[0]}"
  echo "demo: $("${EMULATOR[@]}" "$GATEWAY" -version)"
fi

WORK=$(mktemp -d /tmp/qelvo-demo.XXXXXX)
# Process groups to stop, one a line; a file, because helpers are also started in subshells.
PGIDS="$WORK/pgids"
: >"$PGIDS"

# Every helper runs in a process group of its own, so that stopping it stops its children too.
start_bg() {  # name, then the command
  local name=$1
  shift
  setsid "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" </dev/null &
  echo "$!" >>"$PGIDS"
  LAST_PID=$!
}

stop_all() {
  local rc=$?
  local g groups
  groups=$(cat "$PGIDS" 2>/dev/null || true)
  for g in $groups; do kill -TERM -- "-$g" 2>/dev/null || true; done
  for _ in $(seq 1 30); do
    local alive=0
    for g in $groups; do kill -0 -- "-$g" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for g in $groups; do kill -KILL -- "-$g" 2>/dev/null || true; done
  wait 2>/dev/null || true
  exit "$rc"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Waits until the file holds a line matching the pattern and prints the first match.
wait_line() {  # file pattern seconds what
  local file=$1 pattern=$2 tries=$(($3 * 10)) what=$4 line
  for _ in $(seq 1 "$tries"); do
    line=$(grep -m1 -E "$pattern" "$file" 2>/dev/null || true)
    if [ -n "$line" ]; then
      echo "$line"
      return 0
    fi
    sleep 0.1
  done
  echo "--- $file ---" >&2
  cat "$file" >&2 || true
  cat "${file%.out}.err" >&2 2>/dev/null || true
  fail "$what did not start"
}

sim_port() {  # name kind args...
  local name=$1
  shift
  start_bg "$name" "$SCALESIM" --port 0 "$@"
  wait_line "$WORK/$name.out" 'listening on' 10 "scale simulator $name" | sed -E 's/.*:([0-9]+)$/\1/'
}

echo "demo: working directory $WORK"
cd "$WORK"

# --- the scales ---
RHEWA_PORT=$(sim_port rhewa --kind rhewa --weight 12.5 --unit t --seq 100)
SYSTEC_PORT=$(sim_port systec --kind systec --weight 1234 --period 100)
RLWS_PORT=$(sim_port rlws --kind rlws --weight 1240 --unit K --period 100)
RHEWA2_PORT=$(sim_port rhewa2 --kind rhewa --weight 7.25 --unit t --seq 500)
echo "demo: scale simulators: rhewa 127.0.0.1:$RHEWA_PORT, systec 127.0.0.1:$SYSTEC_PORT, rlws 127.0.0.1:$RLWS_PORT, second rhewa 127.0.0.1:$RHEWA2_PORT"

OPCUA=0
if [ -d "$OPCUA_DIR/node_modules" ] && command -v node >/dev/null; then
  start_bg opcua node "$OPCUA_DIR/controllers.js" --port 0
  OPCUA_PORT=$(wait_line "$WORK/opcua.out" '^ready ' 60 "the OPC UA controllers" | sed -E 's/.* port=([0-9]+).*/\1/')
  node_id() { sed -n "s/^node $1 //p" "$WORK/opcua.out" | head -n1; }
  OPCUA=1
  echo "demo: OPC UA controllers (SIWAREX, PTM) on opc.tcp://127.0.0.1:$OPCUA_PORT"
else
  echo "demo: tools/opcua-sim/node_modules is missing: the OPC UA scales are left out (run scripts/install-deps.sh)"
fi

# --- the camera at rhewa-1 (it reads a plate 2 s before each snapshot) and the core API ---
start_bg camera "$CAMSIM" --port 0 --plate "B AB 123@-2000" --zoom-move-ms 100
CAMERA_URL=$(wait_line "$WORK/camera.out" 'camera 1 listening on' 10 "the camera simulator" | sed -E 's/.*listening on (http[^ ]*).*/\1/')
start_bg core "$CORESIM" -port 0 -user demo-uploader -password demo-upload-secret -store "$WORK/core-received"
CORE_URL=$(wait_line "$WORK/core.out" 'listening on' 10 "the core-API simulator" | sed -E 's/.*listening on (http[^ ]*).*/\1/')
echo "demo: plate camera at $CAMERA_URL, core API at $CORE_URL"

# --- the gateway's configuration ---
services_yaml() {  # with_second_rhewa
  echo "services:"
  cat <<YAML
  - identifier: rhewa-1
    protocol: tcp
    type: rhewa
    ip_address: 127.0.0.1
    port: "$RHEWA_PORT"
YAML
  # The camera is in the starting list only: with it, the packed list sent by set-services
  # would exceed the 500 characters a configuration value may have. Its weighing is taken
  # before the list changes, and its evidence is completed in the background either way.
  if [ "$1" = 0 ]; then
    cat <<YAML
    cameras:
      - position: Entry
        slot: 1
        vendor: axis
        base_url: $CAMERA_URL
        licenseplate_enabled: true
        optics:
          magnificationLevel: 3
YAML
  fi
  cat <<YAML
  - identifier: systec-1
    protocol: toledo
    type: systec_toledo
    ip_address: 127.0.0.1
    port: "$SYSTEC_PORT"
  - identifier: rlws-1
    protocol: rlws
    type: rlws
    ip_address: 127.0.0.1
    port: "$RLWS_PORT"
YAML
  if [ "$OPCUA" = 1 ]; then
    cat <<YAML
  - identifier: siwarex-1
    protocol: opcua_siwarex
    type: opcua_siwarex
    ip_address: 127.0.0.1
    port: "$OPCUA_PORT"
    tls_enabled: false
    nodes:
      RequestStatus: "$(node_id RequestStatus)"
      IdProtocol: "$(node_id IdProtocol)"
      Weight: "$(node_id Weight)"
      ActualWeightValue: "$(node_id ActualWeightValue)"
      ErrorCode: "$(node_id ErrorCode)"
  - identifier: ptm-1
    protocol: opcua_ptm
    type: opcua_ptm
    ip_address: 127.0.0.1
    port: "$OPCUA_PORT"
    tls_enabled: false
    nodes:
      ActualValue: "$(node_id ActualValue)"
YAML
  fi
  if [ "$1" = 1 ]; then
    cat <<YAML
  - identifier: rhewa-2
    protocol: tcp
    type: rhewa
    ip_address: 127.0.0.1
    port: "$RHEWA2_PORT"
YAML
  fi
}
services_yaml 0 >"$WORK/scale-config.yaml"
services_yaml 1 >"$WORK/scale-config-extended.yaml"

cat >"$WORK/demo.script" <<SCRIPT
# the gateway connects and boots
wait-connect 30
capture rhewa-1
capture systec-1
capture rlws-1
SCRIPT
if [ "$OPCUA" = 1 ]; then
  printf 'capture siwarex-1\ncapture ptm-1\n' >>"$WORK/demo.script"
fi
cat >>"$WORK/demo.script" <<SCRIPT
get-config
# one more scale, sent as a new service list
set-services $WORK/scale-config-extended.yaml
capture rhewa-2
SCRIPT

# --- the central system ---
if [ "$INTERACTIVE" = 1 ]; then
  mkfifo "$WORK/console.in"
  # The console reads the demo's set-up commands and then the terminal.
  setsid "$CONSOLE" --listen 127.0.0.1:0 --user demo-gateway --password demo-secret --interval 30 \
    <"$WORK/console.in" > >(tee "$WORK/console.out") 2>&1 &
  echo "$!" >>"$PGIDS"
  exec 3>"$WORK/console.in"
else
  start_bg console "$CONSOLE" --listen 127.0.0.1:0 --user demo-gateway --password demo-secret --interval 30 \
    --script "$WORK/demo.script"
  CONSOLE_PID=$LAST_PID
fi

CONSOLE_OUT="$WORK/console.out"
URL=$(wait_line "$CONSOLE_OUT" 'listening on ws://' 10 "the console" | sed -E 's/.*listening on (ws:[^ ]*).*/\1/')
echo "demo: central system console at $URL"

cat >"$WORK/pakto-scale-config.yaml" <<YAML
gateway_identifier: demo-gateway
gateway_password: demo-secret
control_centre_url: $URL
gateway_model: demo
firmware_version: 1.0.0
sentry_organisation: demo
status_read_interval_seconds: 5
storage_path: $WORK/images
camera_request_timeout_seconds: 3
camera_lpr_window_before_seconds: 5
camera_lpr_window_after_seconds: 2
core_api_url: $CORE_URL
core_api_username: demo-uploader
core_api_password: demo-upload-secret
camera_upload_interval_seconds: 2
YAML

# --- the gateway: short waits, and it must not set this machine's clock ---
export QELVO_CONNECT_RETRY_MS=500 QELVO_WS_RETRY_MIN_MS=200 QELVO_WS_RETRY_UNIT_MS=100
export QELVO_STATUS_DELAY_MAX_MS=500 QELVO_DATE_PROGRAM=/bin/true
export QELVO_MATCHER_PERIOD_MS=500 QELVO_LPR_POLL_PAUSE_MS=300
export QELVO_OPTICS_SETTLE_POLL_MS=100 QELVO_OPTICS_SETTLE_MIN_MS=200 QELVO_OPTICS_SETTLE_TOTAL_MS=300
# The status view on a free port (the default 127.0.0.1:8480 may be taken on a shared machine).
start_bg gateway "${EMULATOR[@]}" "$GATEWAY" -config-path "$WORK" -status-listen 127.0.0.1:0
GATEWAY_PID=$LAST_PID
echo "demo: gateway started: ${EMULATOR[*]:+${EMULATOR[*]} }$GATEWAY -config-path $WORK -status-listen 127.0.0.1:0"
STATUS_URL=$(wait_line "$WORK/gateway.err" 'status view on http://' 30 "the status view" | sed -E 's/.*status view on (http[^ "]*).*/\1/')
echo "demo: status page at $STATUS_URL (also ${STATUS_URL}metrics and ${STATUS_URL}healthz)"

log_file() {
  local l
  l=$(sed -n 's/.* logfile=\([^ ]*\).*/\1/p' "$WORK/gateway.err" 2>/dev/null | head -n1)
  case "$l" in
    /*) echo "$l" ;;
    ?*) echo "$WORK/${l#./}" ;;
    *) echo "$WORK/log/qelvo-scale-reader.log" ;;
  esac
}
DB="$WORK/weighings.db"

if [ "$INTERACTIVE" = 1 ]; then
  echo "demo: the console is yours; the demo script runs first. Type help for the commands, quit or Ctrl-D to end."
  cat "$WORK/demo.script" >&3
  trap 'exit 0' INT
  while IFS= read -r line; do
    echo "$line" >&3
    [ "$line" = quit ] && break
  done
  exec 3>&-
  sleep 0.5
  echo "demo: log file $(log_file)"
  echo "demo: database $DB"
  exit 0
fi

# The console runs the script and exits with its verdict.
set +e
tail -n +1 -f --pid="$CONSOLE_PID" "$CONSOLE_OUT" &
TAIL=$!
wait "$CONSOLE_PID"
rc=$?
wait "$TAIL" 2>/dev/null
set -e

echo
echo "demo: log file $(log_file)"
echo "demo: database $DB"
echo "demo: gateway output $WORK/gateway.err"
if ! kill -0 "$GATEWAY_PID" 2>/dev/null; then
  echo "--- the gateway ended early; its output: ---"
  tail -n 30 "$WORK/gateway.err" || true
fi
[ "$rc" = 0 ] || fail "the console script failed (exit $rc); see the lines above and $WORK"
echo "demo: every capture was Accepted"

# --- the evidence chain of the camera weighing ---
# The plate is decided once the weighing's window has closed (2 s after, then 5 s more);
# the uploader then sends the images and the plate.
echo "demo: waiting for the plate update at the core API..."
wait_line "$WORK/core.out" '^plate PUT .* -> 200 ' 60 "the plate update" >/dev/null
command -v sqlite3 >/dev/null || fail "sqlite3 is missing (run scripts/install-deps.sh)"
echo "demo: evidence chain (weighings.db, $WORK/images, core API):"
found=0
while IFS='|' read -r ulid file plate upload; do
  [ -n "$ulid" ] || continue
  [ -f "$WORK/images/$file" ] || fail "image $file of $ulid is not in $WORK/images"
  grep -q "ulid=$ulid uploadId=$upload " "$WORK/core.out" || fail "the core API has no upload of $ulid"
  echo "  ULID $ulid -> file images/$file -> plate $plate -> upload id $upload"
  found=1
done < <(sqlite3 -readonly -cmd '.timeout 5000' "$DB" \
  "SELECT ULID, ImageFiles, LicensePlate, UploadID FROM weighings WHERE LicensePlateSentAt IS NOT NULL ORDER BY id")
[ "$found" = 1 ] || fail "no weighing went the whole way; see $WORK/gateway.err and $WORK/core.out"

# --- what the status page shows now, as text ---
echo "demo: status page $STATUS_URL as text:"
curl -fsS --max-time 10 "$STATUS_URL" | /usr/bin/python3 -c '
import sys, html.parser
class Text(html.parser.HTMLParser):
    block = {"h1", "h2", "tr", "dt", "p"}
    def __init__(self):
        super().__init__(); self.out = []; self.skip = False
    def handle_starttag(self, tag, attrs):
        if tag in ("style", "title"): self.skip = True
        if tag in self.block: self.out.append("\n")
        if tag in ("td", "th", "dd"): self.out.append(" | ")
        if tag == "h2": self.out.append("\n== ")
    def handle_endtag(self, tag):
        if tag in ("style", "title"): self.skip = False
    def handle_data(self, d):
        d = " ".join(d.split())
        if d and not self.skip: self.out.append(d + " ")
t = Text(); t.feed(sys.stdin.read())
for line in "".join(t.out).splitlines():
    if line.strip(): print("  " + line.strip())
' || fail "the status page could not be read"
echo "demo: health: $(curl -sS --max-time 10 "${STATUS_URL}healthz")"
echo "demo: metrics (excerpt):"
curl -fsS --max-time 10 "${STATUS_URL}metrics" | grep -E '^qelvo_scale_reader_(captures_total|link_up|uploads|plate_updates)' | sed 's/^/  /'
