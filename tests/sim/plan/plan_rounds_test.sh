#!/usr/bin/env bash
# Verdicts and rounds of real plans. A plan's verdicts say the same in plan.json, on the page
# and in the command's last lines, and each follows its interval. A plan in rounds gives more
# seeds only to the combinations with a target undecided; the local pool and GNU parallel (on
# this host through an sshlogin file) merge it to the same bytes, in fewer runs than the same
# plan at its full seeds.
#   bash tests/sim/plan/plan_rounds_test.sh path/to/sampler-sim
set -euo pipefail
# shellcheck source=support/harness.sh
source "$(dirname "$0")/support/harness.sh"
harness_start "plan rounds test" "${1-}"
need_sim
need_parallel

# A bottle setting of 20 mL is full after one sample, one of 400 mL is not.
storms_scenario "$work/storms.toml"
plan_text() {
  cat <<TOML
name = "verdicts"
scenario = "storms.toml"
seeds = $1
$2
season = "6h"
[grid]
V3 = 20
V4 = [15, 45]
V5 = [20, 400]
visit_interval = "3h"
[targets]
storms_sampled_min = 0.5
bottle_full_before_visit_max = 0.5
$3
TOML
}

# Checks DIR's plan.json against its page and the command's output OUT: every target's state
# follows its interval, each combination's state is met exactly when all its targets are, and
# the page and the lines say the same of each. Prints the states seen.
check_agreement() {
  python3 - "$1" "$2" <<'PY'
import html, json, re, sys
d, out = sys.argv[1], open(sys.argv[2]).read()
plan = json.load(open(d + "/plan.json"))
page = open(d + "/plan.html").read()
targets = plan["plan"]["targets"]
rows = {}
for row in re.findall(r"<tr><td>(.*?)</tr>", page):
    label = html.unescape(row.split("</td>", 1)[0])
    rows[label] = re.findall(r'<span class="(yes|no|undecided)">', row)
page_word = {"met": "yes", "not met": "no", "undecided": "undecided"}
line_word = {"met": "meets every target", "not met": "does not meet every target",
             "undecided": "undecided"}
seen = set()
for c in plan["combinations"]:
    label = " ".join(f"{k}={v}" for k, v in c["settings"].items())
    states = []
    for name, t in c["targets"].items():
        target = float(t["target"].split()[1])
        low, high = t["low"], t["high"]
        if low is None:  # a quantile of too few values to bound it
            rule = "undecided"
        elif t["target"].startswith(">="):
            rule = "met" if low >= target else "not met" if high < target else "undecided"
        else:
            rule = "met" if high <= target else "not met" if low > target else "undecided"
        assert t["state"] == rule, (label, name, t)
        assert (t["seeds_to_decide"] is not None) <= (rule == "undecided"), (label, name, t)
        if name in c:
            odds = c[name]
            assert (odds["k"], odds["n"]) == (t["k"], t["n"]), (odds, t)
            # No case: the odds have no interval, the target is judged against all of 0..1.
            assert (odds["low"], odds["high"]) == ((low, high) if t["n"] else (None, None)), (odds, t)
        states.append(t["state"])
    assert len(states) == len(targets)
    whole = ("met" if all(s == "met" for s in states) and c["failed"] == 0
             else "not met" if "not met" in states or c["failed"] else "undecided")
    assert c["state"] == whole and c["meets_all_targets"] == (whole == "met"), c
    assert (c["combination"] in plan["meeting_every_target"]) == (whole == "met")
    assert (c["combination"] in plan["undecided"]) == (whole == "undecided")
    # The page: a word for each target, then the column of every target.
    words = [{"met": "yes", "not met": "no", "undecided": "undecided"}[s] for s in states]
    assert rows.get(label) == words + [page_word[whole]], (label, rows.get(label), states, whole)
    # The lines: the combination's state, and each target not met with its own.
    line = next(l for l in out.splitlines() if l.startswith("  " + label + ": "))
    assert line[len(label) + 4:].startswith(line_word[whole]), (line, whole)
    for name, t in c["targets"].items():
        if t["state"] != "met":
            assert f' {t["state"]} ({t["k"]} of {t["n"]}' in line or t["n"] == 0, (line, t)
    seen.add(whole)
    for s in states:
        seen.add(s)
m = re.search(r"^plan: (\d+) combinations: (\d+) meet every target, (\d+) undecided, (\d+) do not",
              out, re.M)
assert m, out
assert [int(g) for g in m.groups()] == [len(plan["combinations"]), len(plan["meeting_every_target"]),
                                        len(plan["undecided"]),
                                        len(plan["not_meeting_every_target"])], out
print(" ".join(sorted(seen)))
PY
}

# --- A plan at a fixed seed count: the three say the same, and more than one state is seen.
mkdir "$work/fixed"
plan_text 6 "" 'first_sample_delay_p90_max = "30m"' >"$work/fixed/plan.toml"
cp "$work/storms.toml" "$work/fixed/"
"$sim" plan "$work/fixed/plan.toml" --jobs 4 --out "$work/fixed/out" >"$work/fixed.out" 2>"$work/fixed.err" ||
  fail "the fixed plan failed: $(cat "$work/fixed.err")"
seen=$(check_agreement "$work/fixed/out" "$work/fixed.out") || fail "the fixed plan's verdicts disagree"
[[ $seen == *" "* ]] || fail "every verdict of the fixed plan is '$seen': the check shows nothing"
# plan-merge again says the same last lines.
"$sim" plan-merge "$work/fixed/out" >"$work/merge.out" || fail "plan-merge failed"
diff <(grep -v '^merged:' "$work/fixed.out") <(grep -v '^merged:' "$work/merge.out") ||
  fail "plan-merge's lines differ from the pool's"
echo "ok   a fixed plan: plan.json, plan.html and the last lines agree ($seen)"

# --- The same grid in rounds of 4, 8 and 16 seeds: the local pool.
mkdir "$work/rounds"
plan_text 16 "rounds = [4, 8, 16]" "" >"$work/rounds/plan.toml"
cp "$work/storms.toml" "$work/rounds/"
plan=$work/rounds/plan.toml
"$sim" plan "$plan" --jobs 4 --out "$work/pool" >"$work/pool.out" 2>"$work/pool.err" ||
  fail "the pool failed: $(cat "$work/pool.err")"
grep -q "^plan: round 1 of 3: 16/16 runs done, 0 failed" "$work/pool.err" ||
  fail "no line for round 1: $(cat "$work/pool.err")"
check_agreement "$work/pool" "$work/pool.out" >/dev/null || fail "the rounds' verdicts disagree"
python3 - "$work/pool" "$work/pool.out" <<'PY' || fail "the rounds did not follow the verdicts"
import csv, json, sys
d, out = sys.argv[1], open(sys.argv[2]).read()
plan = json.load(open(d + "/plan.json"))
seeds = plan["plan"]["rounds"]
assert seeds == [4, 8, 16], seeds
runs = {c["combination"]: c["runs"] for c in plan["combinations"]}
for c in plan["combinations"]:
    undecided = any(t["state"] == "undecided" for t in c["targets"].values())
    # More seeds only while a target is undecided: one that stopped early was decided.
    assert c["runs"] in seeds, c
    assert c["runs"] == 16 or not undecided, c
rows = list(csv.DictReader(open(d + "/results.csv")))
assert len(rows) == sum(runs.values()) == plan["runs"]["taken"], (len(rows), runs)
assert [int(r["task"]) for r in rows] == sorted(int(r["task"]) for r in rows)
for r in rows:
    c = int(r["combination"])
    assert int(r["task"]) % 16 < runs[c], r  # the first seeds of each, no other
assert plan["runs"]["fixed_seeds"] == 64
assert plan["rounds"]["due"] is None and plan["complete"]
line = f'runs: {plan["runs"]["taken"]} in {plan["rounds"]["merged"]} of 3 rounds, against 64 at a fixed 16 seeds a combination'
assert line in out, out
assert plan["runs"]["taken"] < 64, "every combination needed every seed: the plan shows no saving"
PY
taken=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['runs']['taken'])" "$work/pool/plan.json")
echo "ok   rounds on the local pool: $taken runs against 64 at a fixed 16 seeds"

# --- GNU parallel round after round: the same merge.
"$sim" plan "$plan" --emit parallel --out "$work/par" >"$work/emit.out" || fail "--emit parallel failed"
grep -q "^parallel: at most 64 tasks in 3 rounds" "$work/emit.out" || fail "emit said: $(cat "$work/emit.out")"
bash "$work/par/run-parallel.sh" >"$work/par.out" 2>&1 || fail "run-parallel.sh failed: $(cat "$work/par.out")"
same_merge "$work/pool" "$work/par"
ran=$(cat "$work"/par/rounds/parallel-*.joblog | grep -vc '^Seq')
((ran == taken)) || fail "GNU parallel ran $ran tasks, the plan took $taken"
echo "ok   rounds through GNU parallel: the same merge, $ran tasks run"

# --- --round-due: nothing once decided; a round's list is the same whoever writes it.
[[ -z $("$sim" plan "$plan" --round-due --out "$work/par") ]] || fail "a round is due after the last"
cmp "$work/par/rounds/round-2.tasks" <(python3 - "$work/pool/plan.json" <<'PY'
import json, sys
plan = json.load(open(sys.argv[1]))
# Round 2: seeds 4..7 of the combinations that went past round 1.
for c in plan["combinations"]:
    if c["runs"] > 4:
        for s in range(4, 8):
            print(c["combination"] * 16 + s)
PY
) || fail "round 2's list is not the undecided combinations' seeds 4..7"
"$sim" plan "$plan" --round 4 --task 0 --out "$work/par" 2>"$work/round.err" && fail "--round 4 was taken"
grep -q "out of range: the plan has 3 rounds, 1..3" "$work/round.err" || fail "--round 4: $(cat "$work/round.err")"
echo "ok   --round-due and --round: the lists and their bounds"
