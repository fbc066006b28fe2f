#!/usr/bin/env bash
# A plan of two thresholds over the same water: storms cresting at 55 and 65 cm (50 and 60 above
# a 5 cm base flow). A threshold of 8 cm samples both; one of 80 (8 cm typed in mm) samples
# neither, and the plan still counts both storms, unsampled, rather than none.
#   bash tests/sim/plan/plan_site_storms_test.sh path/to/sampler-sim
set -euo pipefail
# shellcheck source=support/harness.sh
source "$(dirname "$0")/support/harness.sh"
harness_start "plan site storms test" "${1-}"
need_sim

cat >"$work/site.toml" <<'TOML'
name = "two storms"
duration = "1d"
start = "2026-06-01T00:00:00Z"

[water]
depth_cm = 5.0
[[water.segment]]
shape = "storm"
start = "2h"
duration = "6h"
rise = "1h"
peak_cm = 55.0
depth_cm = 5.0
[[water.segment]]
shape = "storm"
start = "14h"
duration = "6h"
rise = "1h"
peak_cm = 65.0
depth_cm = 5.0

[dash.stored]
1 = 200

[[operator]]
at = "0s"
pin = 4
value = 8
hold = true
TOML
cat >"$work/plan.toml" <<TOML
name = "thresholds"
scenario = "$work/site.toml"
seeds = 1
season = "1d"
[grid]
V4 = [8, 80]
[targets]
storms_sampled_min = 0.5
TOML

"$sim" plan "$work/plan.toml" --jobs 2 --out "$work/out" >"$work/plan.out" 2>&1 ||
  fail "the plan failed: $(cat "$work/plan.out")"
python3 - "$work/out" <<'PY' || fail "the plan does not count the site's storms"
import csv, json, sys
out = sys.argv[1]
plan = json.load(open(out + "/plan.json"))
by = {c["settings"]["V4"]: c["storms_sampled"] for c in plan["combinations"]}
assert (by["8"]["k"], by["8"]["n"]) == (2, 2), by
assert (by["80"]["k"], by["80"]["n"]) == (0, 2), by
rows = {r["V4"]: r for r in csv.DictReader(open(out + "/results.csv"))}
assert (rows["8"]["storms"], rows["8"]["storms_sampled"]) == ("2", "2"), rows["8"]
assert (rows["80"]["storms"], rows["80"]["storms_sampled"]) == ("2", "0"), rows["80"]
# The result lines say why each storm went unsampled.
line = json.loads(open(out + "/results/task-0000001.json").read())
assert [s["sampled"] for s in line["storms"]] == [False, False], line["storms"]
assert [s["miss"] for s in line["storms"]] == ["threshold_not_reached"] * 2, line["storms"]
PY
