#!/usr/bin/env bash
# One small season plan run by three engines: sampler-sim's local pool, a job array with an
# afterok merge on a real one-node Slurm cluster (started here, stopped by its pids), and GNU
# parallel on this host through an sshlogin file. The merged files must be byte-identical. A
# task run again with --task writes the same result and touches no other. The same plan in
# rounds merges on Slurm as on the local pool.
#   bash tests/sim/plan/plan_engines_test.sh path/to/sampler-sim
set -euo pipefail
# shellcheck source=support/harness.sh
source "$(dirname "$0")/support/harness.sh"
harness_start "plan engines test" "${1-}"
readonly wait_limit=900 # seconds for the Slurm jobs of the plan
need_sim
need_root
need_parallel
# What the plan's jobs logged, when the test fails with a cluster up.
on_exit() {
  if (($1 != 0)); then tail -n 20 "$work"/slurm/logs/* >&2 2>/dev/null || true; fi
}

# Two thresholds, four seeds.
storms_scenario "$work/storms.toml"
cat >"$work/plan.toml" <<'TOML'
name = "engines"
scenario = "storms.toml"
seeds = 4
season = "6h"
[grid]
V3 = 20
V4 = [15, 30]
V5 = 400
visit_interval = "3h"
[targets]
storms_sampled_min = 0.5
bottle_full_before_visit_max = 0.5
halt_max = 0.25
TOML
plan=$work/plan.toml

# --- the local pool
"$sim" plan "$plan" --jobs 2 --out "$work/pool" >"$work/pool.out" 2>"$work/pool.err" ||
  fail "the local pool failed: $(cat "$work/pool.err")"
grep -q "^plan: 8/8 runs done, 0 failed" "$work/pool.err" || fail "no final progress line: $(cat "$work/pool.err")"
python3 - "$work/pool" <<'PY' || fail "the pool's merge does not hold what the runs measured"
import json, sys, csv
d = sys.argv[1]
plan = json.load(open(d + "/plan.json"))
assert plan["complete"] and len(plan["combinations"]) == 2, plan
rows = list(csv.DictReader(open(d + "/results.csv")))
assert [r["task"] for r in rows] == [str(i) for i in range(8)], rows
assert all(r["status"] == "ok" for r in rows)
assert sum(int(r["storms"]) for r in rows) > 0, "no storm in any run"
assert all(int(r["periods"]) == 2 for r in rows), "a visit at 3h makes two bottle periods"
storms = sum(c["storms_sampled"]["n"] for c in plan["combinations"])
assert storms == sum(int(r["storms"]) for r in rows)
PY

# --- one task again: the same bytes, and no other result rewritten
before=$(stat -c %Y.%s "$work"/pool/results/task-0000002.json)
cp "$work/pool/results/task-0000005.json" "$work/task5.json"
sleep 1 # so that a rewrite of another result would show in its modification time
"$sim" plan "$plan" --task 5 --out "$work/pool" >"$work/task.out" || fail "--task 5 failed"
grep -qx "task 5: ok" "$work/task.out" || fail "--task 5 said: $(cat "$work/task.out")"
cmp "$work/task5.json" "$work/pool/results/task-0000005.json" || fail "task 5 gave another result"
[[ $(stat -c %Y.%s "$work"/pool/results/task-0000002.json) == "$before" ]] || fail "task 2 was rewritten"
"$sim" plan "$plan" --task 8 --out "$work/pool" 2>"$work/task.err" && fail "--task 8 was accepted"
grep -q "out of range: the plan has 8 tasks, 0..7" "$work/task.err" || fail "--task 8: $(cat "$work/task.err")"

# --- GNU parallel on this host
"$sim" plan "$plan" --emit parallel --out "$work/par" >/dev/null || fail "--emit parallel failed"
bash "$work/par/run-parallel.sh" >"$work/par.out" 2>&1 || fail "run-parallel.sh failed: $(cat "$work/par.out")"
[[ $(grep -c . "$work/par/parallel.joblog") -eq 9 ]] || fail "the job log has not 8 tasks: $(cat "$work/par/parallel.joblog")"
same_merge "$work/pool" "$work/par"

# --- Slurm: a job array and a merge after it
cluster_start
"$sim" plan "$plan" --emit slurm --max-array 3 --out "$work/slurm" >/dev/null || fail "--emit slurm failed"
grep -q "^#SBATCH --array=0-2$" "$work/slurm/plan-tasks.sbatch" || fail "8 tasks in at most 3 indexes: $(grep array "$work/slurm/plan-tasks.sbatch")"
bash "$work/slurm/submit-slurm.sh" >"$work/submit.out" || fail "submit failed: $(cat "$work/submit.out")"
# Waits for the merge job submitted into DIR to complete.
wait_merge() {
  local dir=$1 tasks_job merge_job state deadline=$((SECONDS + wait_limit))
  read -r tasks_job merge_job <"$dir/slurm-jobs"
  while :; do
    state=$(scontrol show job -o "$merge_job" 2>/dev/null | grep -o 'JobState=[A-Z_]*' | cut -d= -f2)
    case $state in
      COMPLETED) break ;;
      FAILED | CANCELLED | TIMEOUT | NODE_FAIL) fail "the merge job ended $state: $(cat "$dir"/logs/* 2>/dev/null)" ;;
    esac
    ((SECONDS < deadline)) || fail "the Slurm jobs did not end within ${wait_limit}s: $(squeue -h 2>&1 | tr '\n' ';')"
    sleep 0.5
  done
}
wait_merge "$work/slurm"
same_merge "$work/pool" "$work/slurm"

# --- A plan in rounds on Slurm: each round emitted once the one before it merged, its array
# taking the round's tasks by their position in its list; the merge is the local pool's.
sed -e 's/^seeds = 4$/seeds = 8\nrounds = [4, 8]/' -e '/^halt_max/d' "$plan" >"$work/rounds.toml"
grep -q '^rounds = \[4, 8\]$' "$work/rounds.toml" || fail "the rounds plan was not written"
"$sim" plan "$work/rounds.toml" --jobs 2 --out "$work/rounds-pool" >"$work/rounds-pool.out" 2>&1 ||
  fail "the rounds plan on the pool failed: $(cat "$work/rounds-pool.out")"
for round in 1 2 3; do
  "$sim" plan "$work/rounds.toml" --emit slurm --max-array 3 --out "$work/rounds-slurm" \
    >"$work/emit-$round.out" || fail "--emit slurm of round $round failed"
  if grep -q "^slurm: no round is due" "$work/emit-$round.out"; then break; fi
  ((round < 3)) || fail "a third round of a plan of two: $(cat "$work/emit-$round.out")"
  grep -q "^slurm: [0-9]* tasks of round $round as a job array" "$work/emit-$round.out" ||
    fail "round $round: $(cat "$work/emit-$round.out")"
  bash "$work/rounds-slurm/submit-slurm.sh" >"$work/submit-$round.out" || fail "submit of round $round failed"
  wait_merge "$work/rounds-slurm"
done
((round == 3)) || fail "the plan decided in one round: the test shows no second round"
same_merge "$work/rounds-pool" "$work/rounds-slurm"
