#!/usr/bin/env bash
# A run's report.html opened in headless Chromium: every plot drawn, no script error, a
# screenshot taken; and a second run of the same scenario and seed gives the same bytes.
#   report_page_test.sh SAMPLER_SIM PROJECT_ROOT
set -euo pipefail
sim=$1 root=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for run in a b; do
  if ! "$sim" --scenario "$root/sim/scenarios/default.toml" --seed 3 --out "$work/$run" --quiet \
      >"$work/$run.txt" 2>&1; then
    echo "sampler-sim failed:" && cat "$work/$run.txt"
    exit 1
  fi
done
for f in report.html telemetry.csv dash_traffic.log; do
  cmp "$work/a/$f" "$work/b/$f" || { echo "$f differs between two runs of one seed"; exit 1; }
done

"$root/tools/report_check.sh" "$work/a/report.html" --screenshot "$work/report.png" --timeout 90
# A PNG of some substance: a blank page compresses to a few kilobytes.
size=$(stat -c %s "$work/report.png")
head -c 8 "$work/report.png" | od -An -tx1 | grep -q '89 50 4e 47' || { echo "not a PNG"; exit 1; }
((size > 30000)) || { echo "screenshot of $size bytes: the page looks blank"; exit 1; }
echo "screenshot $size bytes"
