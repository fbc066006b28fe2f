#!/usr/bin/env bash
# An interrupted local pool: SIGTERM (as SIGINT, Ctrl-C, which a shell's background job
# ignores) stops it and its workers, leaving only whole results; the
# same command again skips them, runs the rest and merges. plan-merge refuses an incomplete
# folder unless told to report the gap. Ctrl-C and SIGTERM sent to the whole process group, as
# a terminal and a session's end send them, reach the workers too: none of the tasks stopped so
# is recorded as failed. A folder that is not the plan's is refused and left as it was.
#   bash tests/sim/plan/plan_resume_test.sh path/to/sampler-sim
set -euo pipefail
# shellcheck source=support/harness.sh
source "$(dirname "$0")/support/harness.sh"
harness_start "plan resume test" "${1-}"
need_sim
pool_pid=
# A pool still running when the test ends goes with it, its workers too.
on_exit() {
  if [[ -n $pool_pid ]]; then kill -KILL -- "-$pool_pid" "$pool_pid" 2>/dev/null || true; fi
}

cat >"$work/plan.toml" <<TOML
name = "resume"
scenario = "$repo/sim/scenarios/season.toml"
seeds = 6
season = "2h"
TOML
out=$work/out

"$sim" plan "$work/plan.toml" --jobs 1 --out "$out" >"$work/first.out" 2>"$work/first.err" &
pool_pid=$!
deadline=$((SECONDS + 300))
until compgen -G "$out/results/task-*.json" >/dev/null; do
  ((SECONDS < deadline)) || fail "no result within 300s"
  sleep 0.1
done
kill -TERM "$pool_pid"
status=0
wait "$pool_pid" || status=$?
pool_pid=
((status == 143)) || fail "the interrupted pool exited $status, not 143: $(cat "$work/first.err")"
grep -q "the same command resumes it" "$work/first.err" || fail "no word on resuming: $(cat "$work/first.err")"
# No worker outlives the pool.
sleep 0.5
if pgrep -f -- "$out" >/dev/null; then fail "a worker is still running: $(pgrep -af -- "$out")"; fi
done_before=$(ls "$out"/results/task-*.json | wc -l)
((done_before >= 1 && done_before < 6)) || fail "$done_before results after the interruption"

"$sim" plan-merge "$out" >"$work/merge.out" 2>"$work/merge.err" && fail "an incomplete plan was merged"
grep -q "tasks without a result" "$work/merge.err" || fail "the gap is not listed: $(cat "$work/merge.err")"
[[ ! -e $out/plan.json ]] || fail "plan.json written for an incomplete plan"
"$sim" plan-merge "$out" --allow-missing >/dev/null || fail "--allow-missing refused"
python3 -c "import json,sys; p=json.load(open(sys.argv[1])); assert not p['complete'] and len(p['missing_tasks']) == 6 - $done_before" \
  "$out/plan.json" || fail "plan.json does not state the gap"

stamp=$(stat -c %Y.%s "$out"/results/task-0000000.json)
"$sim" plan "$work/plan.toml" --jobs 2 --out "$out" >"$work/second.out" 2>"$work/second.err" ||
  fail "the resumed pool failed: $(cat "$work/second.err")"
head -n 1 "$work/second.err" | grep -q "^plan: $done_before/6 runs done" || fail "the resumed pool did not skip: $(cat "$work/second.err")"
[[ $(stat -c %Y.%s "$out"/results/task-0000000.json) == "$stamp" ]] || fail "a whole result was run again"
python3 -c "import json,sys; assert json.load(open(sys.argv[1]))['complete']" "$out/plan.json" || fail "not complete"

# --- Ctrl-C and SIGTERM to the whole process group, as a terminal sends them: the workers may
# see the signal before the pool does. Here they see it first (the pool has taken their end
# before it is signalled itself), then the whole group does. A task stopped so is no result,
# and the same command runs it again.
declare -A statuses=([INT]=130 [TERM]=143)
for sig in INT TERM; do
  group_out=$work/group-$sig
  set -m # a job of its own: its process group, and SIGINT not ignored
  "$sim" plan "$work/plan.toml" --jobs 2 --out "$group_out" >"$work/$sig.out" 2>"$work/$sig.err" &
  pool_pid=$!
  set +m
  deadline=$((SECONDS + 300))
  until workers=$(pgrep -P "$pool_pid" | tr '\n' ' ') && [[ -n $workers ]]; do
    ((SECONDS < deadline)) || fail "SIG$sig: no worker within 300s"
    sleep 0.05
  done
  # shellcheck disable=SC2086 # one pid a word
  kill "-$sig" $workers 2>/dev/null || true
  for worker in $workers; do
    until [[ ! -e /proc/$worker ]]; do # ended and taken by the pool
      ((SECONDS < deadline)) || fail "SIG$sig: worker $worker still running"
      sleep 0.05
    done
  done
  kill "-$sig" -- "-$pool_pid"
  status=0
  wait "$pool_pid" || status=$?
  pool_pid=
  ((status == statuses[$sig])) || fail "SIG$sig to the group: exit $status: $(cat "$work/$sig.err")"
  python3 - "$group_out" "$sig" <<'PY' || fail "SIG$sig to the group left a task recorded as failed"
import glob, json, sys
results = [json.load(open(f)) for f in glob.glob(sys.argv[1] + "/results/task-*.json")]
failed = [r for r in results if r["status"] != "ok"]
assert not failed, failed
PY
  "$sim" plan "$work/plan.toml" --jobs 2 --out "$group_out" >"$work/$sig.again.out" 2>"$work/$sig.again.err" ||
    fail "SIG$sig: the resumed pool failed: $(cat "$work/$sig.again.err")"
  tail -n 1 "$work/$sig.again.err" | grep -q "^plan: 6/6 runs done, 0 failed" ||
    fail "SIG$sig: the resumed pool: $(cat "$work/$sig.again.err")"
done

# --- A folder that is not this plan's: a user's own results.csv is never overwritten, nor a
# folder with another plan's results written into.
mine=$work/mine
mkdir -p "$mine"
echo "my own results" >"$mine/results.csv"
"$sim" plan "$work/plan.toml" --task 0 --out "$mine" >/dev/null 2>"$work/mine.err" && fail "a foreign folder was taken"
grep -q "holds results.csv, which no plan of sampler-sim wrote" "$work/mine.err" || fail "foreign folder: $(cat "$work/mine.err")"
cp -r "$out/results" "$out/plan-meta.json" "$mine/"
"$sim" plan-merge "$mine" >/dev/null 2>"$work/mine-merge.err" && fail "a merge into a foreign folder was written"
grep -q "has no plan's mark" "$work/mine-merge.err" || fail "foreign merge: $(cat "$work/mine-merge.err")"
[[ $(cat "$mine/results.csv") == "my own results" ]] || fail "the user's results.csv was overwritten"
sed 's/seeds = 6/seeds = 5/' "$work/plan.toml" >"$work/other.toml"
"$sim" plan "$work/other.toml" --task 0 --out "$out" >/dev/null 2>"$work/other.err" && fail "another plan's folder was taken"
grep -q "holds the results of another plan" "$work/other.err" || fail "another plan: $(cat "$work/other.err")"
