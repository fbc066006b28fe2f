#!/usr/bin/env bash
# A plan of two batteries (tests/sim/plan/battery): the small one browns out before the visit
# and is still down after it, the large one never; the data a month meets its target; plan.json,
# the page and the command's lines agree; a battery key on a scenario whose battery is a
# voltage profile is refused before anything runs, naming the scenario's file.
#   bash tests/sim/plan/plan_battery_test.sh path/to/sampler-sim
set -euo pipefail
# shellcheck source=support/harness.sh
source "$(dirname "$0")/support/harness.sh"
harness_start "plan battery test" "${1-}"
need_sim

"$sim" plan "$here/battery/plan.toml" --jobs 2 --out "$work/out" >"$work/plan.out" 2>&1 ||
  fail "the plan failed: $(cat "$work/plan.out")"
python3 - "$work/out" "$work/plan.out" <<'PY' || fail "the plan's battery figures are wrong"
import csv, json, sys
out, lines = sys.argv[1], open(sys.argv[2]).read()
plan = json.load(open(out + "/plan.json"))
by = {c["settings"]["battery_capacity_ah"]: c for c in plan["combinations"]}
small, large = by["0.5"], by["20"]
# Two periods a run, two runs: the small battery is down in all four, the large in none.
assert (small["brown_out_before_visit"]["k"], small["brown_out_before_visit"]["n"]) == (4, 4), small
assert (large["brown_out_before_visit"]["k"], large["brown_out_before_visit"]["n"]) == (0, 4), large
assert small["targets"]["brown_out_before_visit"]["state"] == "not met", small["targets"]
assert large["targets"]["brown_out_before_visit"]["state"] == "undecided", large["targets"]
# Of 4 periods none (0..49 %) is not yet under 40 %: undecided, with more seeds to tell.
assert large["targets"]["brown_out_before_visit"]["seeds_to_decide"] >= 1, large["targets"]
# The large battery's runs are alike in their data a month: met, far under 100 MB.
d = large["data_month_bytes"]
assert 1e6 < d["mean"] < 1e8 and d["low"] <= d["mean"] <= d["high"] <= 1e8, d
assert large["targets"]["data_month"]["state"] == "met", large["targets"]
assert large["targets"]["data_month"]["n"] == 2, large["targets"]
# The result lines list the brown-outs; the small battery's never restarted.
for task in (0, 1):
    r = json.loads(open(out + "/results/task-%07d.json" % task).read())
    assert r["settings"]["battery_capacity_ah"] == "0.5", r["settings"]
    assert len(r["brown_outs_s"]) == 1 and r["brown_outs_s"][0] < 43200, r["brown_outs_s"]
    assert r["restarts_s"] == [], r["restarts_s"]
rows = list(csv.DictReader(open(out + "/results.csv")))
assert [row["brown_outs"] for row in rows] == ["1", "1", "0", "0"], rows
# The lines and the page say the same.
assert "battery_capacity_ah=0.5 visit_interval=12h: does not meet every target" in lines or \
    "visit_interval=12h battery_capacity_ah=0.5: does not meet every target" in lines, lines
assert "brown-out before the visit not met (4 of 4" in lines, lines
page = open(out + "/plan.html").read()
assert "Brown-outs</h2>" in page and "brown-out before the visit</th>" in page
PY

# A voltage profile cannot take a battery key.
sed 's/^capacity_ah = 7.0$/volts = 12.6/' "$here/battery/site.toml" >"$work/profile.toml"
sed "s#^scenario = .*#scenario = \"$work/profile.toml\"#" "$here/battery/plan.toml" >"$work/plan.toml"
set +e
"$sim" plan "$work/plan.toml" --jobs 1 --out "$work/refused" >"$work/refused.out" 2>&1
status=$?
set -e
((status == 2)) || fail "a profile with a battery key gave exit $status: $(cat "$work/refused.out")"
grep -q "grid.battery_capacity_ah runs the season on a modelled battery, but $work/profile.toml gives \[battery\] as a voltage profile (volts)" "$work/refused.out" ||
  fail "the refusal does not name the scenario: $(cat "$work/refused.out")"
[[ ! -e $work/refused/results ]] || fail "the refused plan ran"
