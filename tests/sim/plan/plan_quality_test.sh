#!/usr/bin/env bash
# A plan choosing the sampling interval by sample quality, over the logger's storm with what the
# water carries: at 15 minutes both seeds' storms are sampled representatively, at 30 none is
# (two aliquots an hour, where the permit asks three); the composite's error is judged on two
# values only, too few to bound; results.csv, plan.json, the page and the last lines say the
# same. The same targets on a base scenario without [quality] are refused before anything runs.
#   bash tests/sim/plan/plan_quality_test.sh path/to/sampler-sim
set -euo pipefail
# shellcheck source=support/harness.sh
source "$(dirname "$0")/support/harness.sh"
harness_start "plan quality test" "${1-}"
need_sim

storm=$repo/sim/scenarios/recorded_storm.toml
{
  sed "s#^file = \"recorded/#file = \"$repo/sim/scenarios/recorded/#" "$storm"
  printf '\n[quality]\narea_ha = 40\n'
} >"$work/site.toml"
plan_text() {
  cat <<TOML
name = "intervals for quality"
scenario = "$1"
seeds = 2
season = "14h"

[grid]
V3 = [15, 30]

[targets]
representative_min = 0.5
composite_error_median_max = 0.15
TOML
}
plan_text "$work/site.toml" >"$work/plan.toml"
"$sim" plan "$work/plan.toml" --jobs 2 --out "$work/out" >"$work/plan.out" 2>&1 ||
  fail "the plan failed: $(cat "$work/plan.out")"
python3 - "$work/out" "$work/plan.out" <<'PY' || fail "the plan's quality figures are wrong"
import csv, json, sys
out, lines = sys.argv[1], open(sys.argv[2]).read()
plan = json.load(open(out + "/plan.json"))
by = {c["settings"]["V3"]: c for c in plan["combinations"]}
every15, every30 = by["15"], by["30"]
# One qualifying storm a run, two runs a combination.
assert (every15["representative"]["k"], every15["representative"]["n"]) == (2, 2), every15
assert (every30["representative"]["k"], every30["representative"]["n"]) == (0, 2), every30
for c in (every15, every30):
    t = c["targets"]["representative"]
    assert (t["k"], t["n"], t["state"]) == (c["representative"]["k"], 2, "undecided"), t
    assert t["seeds_to_decide"] >= 1, t
    e = c["targets"]["composite_error_median"]
    assert e["state"] == "undecided" and e["low"] is None, e  # two values bound no median
    assert 0 < c["composite_error"]["median"] < 0.2, c["composite_error"]
rows = list(csv.DictReader(open(out + "/results.csv")))
assert len(rows) == 4, rows
for row in rows:
    assert row["qualifying_storms"] == "1", row
    assert row["representative_storms"] == ("1" if row["V3"] == "15" else "0"), row
    assert 0 < float(row["median_composite_error"]) < 0.2, row
assert "V3=15: undecided; qualifying storms sampled representatively undecided (2 of 2" in lines, lines
assert "V3=30: undecided; qualifying storms sampled representatively undecided (0 of 2" in lines, lines
assert "composite's error (median) undecided (2 of 2 within it, too few to bound it" in lines, lines
page = open(out + "/plan.html").read()
assert "Samples representative of the storm</h2>" in page, "no quality section on the page"
PY

# Without [quality] the targets could never be judged: refused, naming the scenario.
plan_text "$storm" >"$work/bare.toml"
set +e
"$sim" plan "$work/bare.toml" --jobs 1 --out "$work/refused" >"$work/refused.out" 2>&1
status=$?
set -e
((status == 2)) || fail "quality targets on a scenario without [quality] gave exit $status"
grep -q "targets.representative_min judges what the water carries, but $storm has no \[quality\]" \
  "$work/refused.out" || fail "the refusal does not say why: $(cat "$work/refused.out")"
[[ ! -e $work/refused/results ]] || fail "the refused plan ran"
