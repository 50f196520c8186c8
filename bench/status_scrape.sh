#!/usr/bin/env bash
# The status view beside captures on a large database: the gateway starts on ROWS weighings
# (default 200 000), a terminal without sequence numbers answers (each capture writes a row),
# and captures run in alternating one-second phases with "/" and "/metrics" each fetched ten
# times a second, or left alone. The last line compares the two in the same run:
#   capture while scraped at 200000 rows: p50 ratio X, p99 ratio Y, longest view read Z ms
# Usage: bench/status_scrape.sh [ROWS] [roundtrip_bench options]. Needs the optimised build
# (make build, or make bench).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${BUILD_REL:-build/release}"
rows=200000
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then rows="$1"; shift; fi
bench="$BUILD/bench/roundtrip/roundtrip_bench"
if [ ! -x "$bench" ]; then
  echo "status_scrape: $bench is missing; run make build first" >&2
  exit 1
fi
exec "$bench" --rows "$rows" "$@"
