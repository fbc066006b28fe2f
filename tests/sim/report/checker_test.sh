#!/usr/bin/env bash
# The report checker refuses broken pages: each page below is a real report with one fault
# put in, and the checker must fail on it, naming the fault.
#   checker_test.sh SAMPLER_SIM PROJECT_ROOT
set -euo pipefail
sim=$1 root=$2
check="$root/tools/report_check.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$sim" --scenario "$root/sim/scenarios/default.toml" --out "$work/run" --quiet >/dev/null
good="$work/run/report.html"

# name | sed program making the fault | text the checker must print
cases=(
  'missing_plot|s/data-plot="bottle"/data-plot="gone"/g|plot "bottle" is missing'
  'nothing_drawn|s#id="data-depth">.*</script>#id="data-depth">{"name":"depth"}</script>#|depth: nothing drawn'
  'no_chart_code|s#<script id="charts-js">#<script id="charts-js">throw 0;#|SamplerCharts is not defined'
  'no_chart_library|s#<script id="uplot-js">#<script id="uplot-js">throw 0;#|uPlot is not a constructor'
  'loads_an_image|s#<p id="report-check"#<img src="x.png"><p id="report-check"#|loads x.png'
  'loads_a_script|s#<p id="report-check"#<script src="https://example.invalid/a.js"></script><p id="report-check"#|loads https://example.invalid/a.js'
  'script_error|s#</body>#<script>noSuchFunction();</script></body>#|noSuchFunction is not defined'
  'syntax_error|s#</body>#<script>if (</script></body>#|SyntaxError'
  'check_throws|s#window.reportErrors.forEach#throw 0; window.reportErrors.forEach#|check says failed'
  'check_skipped|s#^(function () {#(function () { return;#|check says pending'
)
failures=0
for c in "${cases[@]}"; do
  IFS='|' read -r name program want <<<"$c"
  sed "$program" "$good" >"$work/$name.html"
  if cmp -s "$good" "$work/$name.html"; then
    echo "FAIL $name: the fault was not put in (the page changed shape?)"
    failures=$((failures + 1))
    continue
  fi
  set +e
  out=$("$check" "$work/$name.html" --timeout 90 2>&1)
  rc=$?
  set -e
  if ((rc != 1)) || ! grep -qF -- "$want" <<<"$out"; then
    echo "FAIL $name: exit $rc, expected 1 and \"$want\"; the checker said:"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "ok   $name: refused"
  fi
done

# A page that is not a report at all, and a page that does not exist.
set +e
out=$("$check" "$(dirname "$0")/fixtures/plain_page.html" --timeout 90 2>&1)
rc=$?
set -e
if ((rc != 1)) || ! grep -qF 'no check marker' <<<"$out"; then
  echo "FAIL plain_page: exit $rc: $out"
  failures=$((failures + 1))
else
  echo "ok   plain_page: refused"
fi
set +e
"$check" "$work/none.html" >/dev/null 2>&1
rc=$?
set -e
if ((rc != 2)); then
  echo "FAIL missing file: exit $rc, expected 2"
  failures=$((failures + 1))
fi

# The unbroken page passes, so the refusals above are the faults' doing.
"$check" "$good" --timeout 90
exit $((failures > 0))
