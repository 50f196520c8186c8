#!/usr/bin/env bash
# The board's test programs (ARCH=arm64 or armhf), cross-built in build/cross-ARCH without
# sanitizers and run here under Debian's user-mode emulator, one program after the other with
# its time. The simulators they start (node-opcua, lighttpd, the loopback servers of the test
# programs) are this machine's own or run inside the emulated program.
#   ARCH=arm64 scripts/cross-test.sh               the suites below
#   ARCH=arm64 CROSS_TESTS="store_test ws_test" ... only those programs (filters as below)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

ARCH=${ARCH:?ARCH=arm64 or ARCH=armhf}
case "$ARCH" in
  arm64) EMU=qemu-aarch64-static ;;
  armhf) EMU=qemu-arm-static ;;
  *) echo "cross-test: no emulator known for $ARCH" >&2; exit 2 ;;
esac
EMU=$(command -v "$EMU") || { echo "cross-test: $EMU is missing (scripts/install-deps.sh --cross $ARCH)" >&2; exit 1; }
BUILD=build/cross-$ARCH
say() { printf 'cross-test: %s\n' "$*"; }

# Program, then a gtest filter where only part of it is meant.
SUITES=(
  "common_test Time.*"                # the calendar past a 32-bit time_t
  "store_test -InitStore.OpensProcessHandleOrEndsProcess"
  "protocol_frames_test"
  "protocol_link_test"
  "ws_test"
  "scales_test -Dial.RefusedAndTimeoutErrors"  # TCP terminals and their framing
  "opcua_test"                        # OPC UA drivers and the secure channel's cryptography
  "cameras_test"                      # snapshots, Basic and Digest
  "upload_test"
  "gateway_test SystemDate*"          # the central system's time past 2038
  "e2e_test Version.*:CheckE2E.*:CaptureE2E.*:CameraE2E.*:EvidenceChainE2E.*-CaptureE2E.TcpTerminals"
)
# Left out, and why (printed with the results).
LEFT_OUT=(
  "scales_test Dial.RefusedAndTimeoutErrors: it sees the full accept queue through getsockopt(TCP_INFO), of which qemu-user passes back only 4 bytes"
  "e2e_test CaptureE2E.TcpTerminals: its RLWS scale in alibi mode fails under the emulator: the driver discards the printout after KPRINT for a fixed 10 ms, the emulated gateway is slower than that, and the printout is then read as the alibi count (\"Error parsing value\"); the other terminals of that test pass in the demo"
  "store_test InitStore.OpensProcessHandleOrEndsProcess: its death test re-executes the test program (gtest's threadsafe style, set by the test), which cannot start a foreign binary without binfmt"
  "e2e_test Startup.*, GatewayE2E.*, EvidenceE2E.*, EvidenceKillE2E.*, UploadE2E.*, StatusViewE2E.*, ConsoleScript.*: whole-process runs of minutes each natively; the capture path above covers the binary, and Startup.TerminateKeepsItsDefaultAction execs the binary through /bin/sh, which cannot start a foreign binary without binfmt"
  "status_test, app_test, logging_test, http_client_test, global_config_test, service_config_test, plates_test, plates_matcher_test, cameras_capture_test, cameras_plates_test, fuzz replays: not in the suites asked for; left for time (CROSS_TESTS runs them)"
)
if [ -n "${CROSS_TESTS:-}" ]; then
  SUITES=()
  for p in $CROSS_TESTS; do SUITES+=("$p"); done
  LEFT_OUT=()
fi

programs=()
for s in "${SUITES[@]}"; do programs+=("${s%% *}"); done
say "compiling ${programs[*]} for $ARCH in $BUILD (log: $BUILD/build.log)"
start=$(date +%s)
ARCH=$ARCH bash packaging/build-deb.sh --compile-only "${programs[@]}" qelvo-scale-reader qelvo-cs-sim qelvo-scale-sim qelvo-core-sim
say "compiled in $(($(date +%s) - start)) s"

failed=()
report=()
for s in "${SUITES[@]}"; do
  prog=${s%% *}
  filter=
  [ "$prog" = "$s" ] || filter=${s#* }
  exe=$(find "$BUILD/tests" -type f -name "$prog" -perm -u+x | head -n 1)
  [ -n "$exe" ] || { failed+=("$prog (not built)"); continue; }
  log="$BUILD/cross-test-$prog.log"
  say "$prog${filter:+ ($filter)} under $(basename "$EMU")"
  t0=$(date +%s)
  # As ctest runs them: in the program's build folder, with the build tree named. Death
  # tests fork without exec: the emulated program cannot exec its own foreign binary.
  rc=0
  (cd "$(dirname "$exe")" && QELVO_BUILD_DIR="$ROOT/$BUILD" QELVO_TEST_EMULATOR="$EMU" \
    "$EMU" "./$prog" --gtest_death_test_style=fast ${filter:+--gtest_filter="$filter"}) >"$log" 2>&1 || rc=$?
  secs=$(($(date +%s) - t0))
  if [ "$rc" = 0 ]; then
    report+=("$(printf '%-22s %5d s  %s' "$prog" "$secs" "$(grep -E '^\[  PASSED  \]' "$log" | head -n1)")")
  else
    report+=("$(printf '%-22s %5d s  FAILED (exit %d; %s)' "$prog" "$secs" "$rc" "$log")")
    failed+=("$prog")
    grep -E '^\[  FAILED  \]' "$log" | sed 's/^/  /' || tail -n 20 "$log" | sed 's/^/  /'
  fi
done

say "results for $ARCH (times under emulation):"
printf '  %s\n' "${report[@]}"
for l in "${LEFT_OUT[@]}"; do say "not run: $l"; done
if [ "${#failed[@]}" -gt 0 ]; then
  say "FAILED: ${failed[*]}"
  exit 1
fi
say "ok"
