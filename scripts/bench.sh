#!/usr/bin/env bash
# Runs every benchmark program of the optimised build (make bench builds it first): each
# executable under build/release/bench and every executable named *_bench in build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${BUILD_REL:-build/release}"
MIN_TIME="${BENCH_MIN_TIME:-0.5}"

if [ ! -d "$BUILD" ]; then
  echo "bench: $BUILD does not exist; run make bench" >&2
  exit 1
fi

mapfile -t progs < <(
  {
    [ -d "$BUILD/bench" ] && find "$BUILD/bench" -type f -perm -u+x -not -path '*/CMakeFiles/*'
    find "$BUILD" -type f -perm -u+x -name '*_bench' -not -path '*/CMakeFiles/*'
  } | sort -u
)
if [ "${#progs[@]}" -eq 0 ]; then
  echo "bench: no benchmark programs in $BUILD yet"
  exit 0
fi

failed=0
for b in "${progs[@]}"; do
  echo "== $b"
  args=()
  # Google Benchmark programs take its flags; other tools run with their defaults.
  if readelf -d "$b" 2>/dev/null | grep -q 'libbenchmark'; then args+=("--benchmark_min_time=$MIN_TIME"); fi
  if ! "$b" "${args[@]}"; then
    echo "bench: $b failed" >&2
    failed=1
  fi
done
# The status view's cost: round trips with /metrics scraped ten times a second against
# unscraped ones, and its idle memory.
if [ -x "$BUILD/bench/roundtrip/roundtrip_bench" ]; then
  echo "== $BUILD/bench/roundtrip/roundtrip_bench --status"
  "$BUILD/bench/roundtrip/roundtrip_bench" --status || { echo "bench: roundtrip_bench --status failed" >&2; failed=1; }
fi
# The same on 200 000 weighings, with the page scraped too; its own script, to run alone.
if [ -x "$BUILD/bench/roundtrip/roundtrip_bench" ]; then
  echo "== bench/status_scrape.sh"
  BUILD_REL="$BUILD" bash bench/status_scrape.sh || { echo "bench: status_scrape.sh failed" >&2; failed=1; }
fi
# What a backlog drain costs the captures, beside idle ones in the same run.
if [ -x "$BUILD/bench/backlog/backlog_drain.sh" ]; then
  echo "== $BUILD/bench/backlog/backlog_drain.sh --captures"
  "$BUILD/bench/backlog/backlog_drain.sh" --captures || { echo "bench: backlog_drain.sh --captures failed" >&2; failed=1; }
fi
exit "$failed"
