#!/usr/bin/env bash
# Runs the gateway for a few seconds in a temporary directory with a generated configuration,
# shows what it printed and where its log is, and stops it with SIGINT. Fails loudly.
#   scripts/demo.sh                 run for DEMO_SECONDS (default 3) seconds
#   scripts/demo.sh --interactive   run until Ctrl-C
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BIN="$ROOT/${BUILD_REL:-build/release}/bin/qelvo-scale-reader"
SECONDS_TO_RUN="${DEMO_SECONDS:-3}"
INTERACTIVE=0
[ "${1:-}" = "--interactive" ] && INTERACTIVE=1

fail() {
  echo >&2
  echo "demo: FAILED: $*" >&2
  exit 1
}

# Under make the build has just run; called directly, build first.
if [ -z "${MAKELEVEL:-}" ]; then
  make --no-print-directory build || fail "the build failed"
fi
[ -x "$BIN" ] || fail "$BIN is missing after the build"

WORK=$(mktemp -d /tmp/qelvo-demo.XXXXXX)
cat >"$WORK/pakto-scale-config.yaml" <<'YAML'
gateway_identifier: demo-gateway
control_centre_url: ws://127.0.0.1:9
gateway_model: demo
firmware_version: 1.0.0
sentry_organisation: demo
core_api_password: not-shown-anywhere
status_read_interval_seconds: 30
YAML

echo "demo: working directory $WORK"
echo "demo: configuration $WORK/pakto-scale-config.yaml"
echo "demo: starting $BIN -config-path $WORK"
echo

if [ "$INTERACTIVE" = 1 ]; then
  cd "$WORK"
  echo "demo: running in the foreground; stop it with Ctrl-C"
  set +e
  "$BIN" -config-path "$WORK"
  rc=$?
  set -e
  echo "demo: exit code $rc; log in $WORK/log/ (or /var/log/brevik/)"
  exit 0
fi

(cd "$WORK" && exec "$BIN" -config-path "$WORK" >"$WORK/stdout.txt" 2>"$WORK/stderr.txt") &
PID=$!
stop() { kill -KILL "$PID" 2>/dev/null || true; }
trap stop EXIT

started=0
for _ in $(seq 1 200); do
  if grep -q "qelvo-scale-reader .* started" "$WORK/stderr.txt" 2>/dev/null; then
    started=1
    break
  fi
  kill -0 "$PID" 2>/dev/null || break
  sleep 0.1
done
if [ "$started" != 1 ]; then
  echo "--- standard output ---"; cat "$WORK/stdout.txt" || true
  echo "--- standard error ---"; cat "$WORK/stderr.txt" || true
  fail "the gateway did not start (see above)"
fi

sleep "$SECONDS_TO_RUN"
kill -INT "$PID"
set +e
wait "$PID"
rc=$?
set -e
trap - EXIT

echo "--- standard output (the loaded settings, passwords masked) ---"
cat "$WORK/stdout.txt"
echo "--- standard error (configuration messages, then the log lines) ---"
cat "$WORK/stderr.txt"
echo "---"

LOG=$(sed -n 's/.* logfile=\([^ ]*\).*/\1/p' "$WORK/stderr.txt" | head -n1)
case "$LOG" in
  /*) ;;
  ?*) LOG="$WORK/${LOG#./}" ;;
esac
[ "$rc" = 0 ] || fail "exit code $rc after SIGINT (expected 0)"
grep -q 'Shutting down...' "$WORK/stderr.txt" || fail "no \"Shutting down...\" after SIGINT"
[ -n "$LOG" ] && [ -f "$LOG" ] || fail "log file ${LOG:-?} not found"
if grep -q 'not-shown-anywhere' "$WORK/stdout.txt" "$WORK/stderr.txt" "$LOG"; then
  fail "a password appeared in the output"
fi

echo "demo: the gateway wrote its settings dump, started, and stopped with exit code 0 on SIGINT."
echo "demo: log file: $LOG"
echo "demo: working directory kept for inspection: $WORK"
echo "demo: (the central-system link, scales and cameras join this demo as they are built)"
