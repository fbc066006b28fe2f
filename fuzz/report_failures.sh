#!/usr/bin/env bash
# After a failed fuzz check: what each failing harness reported and the inputs it kept, printed
# last so that the end of a CI log holds them. An input is printed in base64 when small, so a
# failure seen only in CI can be replayed: base64 -d > crash && build/fuzz/fuzz/<harness> crash
set -uo pipefail
build=${1:-build/fuzz}
log=$build/Testing/Temporary/LastTest.log
echo "==== fuzz failures"
if [[ -f $log ]]; then
  grep -E "^[0-9]+/[0-9]+ Test: |fuzz check failed|==[0-9]+==ERROR|SUMMARY: |runtime error|out-of-memory|timeout after|deadly signal|Test Failed" "$log" |
    head -n 60
fi
for f in "$build"/fuzz/work/artifacts/*; do
  [[ -f $f ]] || continue
  echo "-- kept input $(basename "$f") ($(stat -c %s "$f") bytes)"
  if (($(stat -c %s "$f") <= 4096)); then base64 -w 0 "$f"; echo; fi
done
echo "===="
