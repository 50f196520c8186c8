#!/usr/bin/env bash
# Fuzzes targets for a while, then keeps in tests/fuzz/corpus/<name> the smallest set of inputs
# that reaches the same coverage (libFuzzer's -merge=1). Inputs already in the folder stay
# first, so hand-made seeds with telling names survive when they add anything.
#
#   tests/fuzz/grow-corpus.sh [-t SECONDS] [TARGET...]   (default: every target, 600 s each)
#
# Needs the targets of `make fuzz`. A crash stops the script and leaves its input in
# build/fuzz/artifacts/<name>/.
set -euo pipefail
cd "$(dirname "$0")/../.."
SECONDS_EACH=600
if [ "${1:-}" = -t ]; then
  SECONDS_EACH=$2
  shift 2
fi
BIN=build/fuzz/tests/fuzz
mapfile -t targets < <(if [ $# -gt 0 ]; then printf '%s\n' "$@"; else
  for f in tests/fuzz/*_fuzz.cpp; do basename "$f" .cpp; done; fi)

for t in "${targets[@]}"; do
  t=${t%_fuzz}
  exe="$BIN/${t}_fuzz"
  [ -x "$exe" ] || { echo "grow-corpus: $exe is missing; run make fuzz" >&2; exit 1; }
  corpus="tests/fuzz/corpus/$t"
  work="build/fuzz/work/$t"
  art="build/fuzz/artifacts/$t"
  rm -rf "$work" && mkdir -p "$work" "$art" "$corpus"
  cp -a "$corpus/." "$work/"
  echo "grow-corpus: $t for ${SECONDS_EACH} s ($(ls "$corpus" | wc -l) inputs before)"
  "$exe" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$art/" "$work" >"build/fuzz/$t.log" 2>&1 || {
    echo "grow-corpus: $t failed; see build/fuzz/$t.log and $art/" >&2
    exit 1
  }
  min="build/fuzz/min/$t"
  rm -rf "$min" && mkdir -p "$min"
  cp -a "$corpus/." "$min/"
  "$exe" -merge=1 "$min" "$work" >>"build/fuzz/$t.log" 2>&1
  rm -rf "$corpus" && mkdir -p "$corpus" && cp -a "$min/." "$corpus/"
  echo "grow-corpus: $t: $(ls "$corpus" | wc -l) inputs, $(du -sk "$corpus" | cut -f1) KiB"
done
