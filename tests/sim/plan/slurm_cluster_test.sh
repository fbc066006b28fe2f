#!/usr/bin/env bash
# A real one-node Slurm cluster runs the shape of work the season planner emits: a throttled job
# array whose tasks each write a part, and a merge job that waits for the array with afterok.
# Then one task fails, and the merge must never run; how that shows is checked too.
# Given sampler-sim, the scripts it emits for a plan whose name, file and folder a shell would
# run are submitted too. Runs as root (the cluster's daemons do); every daemon is stopped on the
# way out.
#   bash tests/sim/plan/slurm_cluster_test.sh [path/to/sampler-sim]
set -euo pipefail
# shellcheck source=support/harness.sh
source "$(dirname "$0")/support/harness.sh"
harness_start "slurm cluster test" "${1-}"
readonly wait_limit=120 # seconds for any one job to reach its end
need_root

started=$SECONDS
cluster_start
echo "cluster up in $((SECONDS - started))s"

# One line of `scontrol show job -o` per job (per task for an array) as KEY=VALUE words.
job_lines() { scontrol show job -o "$1" 2>/dev/null; }
field() { grep -o "\b$1=[^ ]*" | head -n 1 | cut -d= -f2-; }

is_final() {
  case $1 in
    COMPLETED | FAILED | CANCELLED | TIMEOUT | NODE_FAIL | OUT_OF_MEMORY | BOOT_FAIL | DEADLINE | PREEMPTED) return 0 ;;
    *) return 1 ;;
  esac
}

# Waits until every job (or array task) of ID has reached a final state; prints the states.
wait_final() {
  local id=$1 deadline=$((SECONDS + wait_limit)) lines state all
  while :; do
    lines=$(job_lines "$id") || true
    if [[ -n $lines ]]; then
      all=1
      while read -r line; do
        state=$(field JobState <<<"$line")
        is_final "$state" || all=0
      done <<<"$lines"
      if ((all)); then
        echo "$lines"
        return 0
      fi
    fi
    ((SECONDS < deadline)) || fail "job $id not finished within ${wait_limit}s: $(squeue -h -o '%i %T %r' 2>&1 | tr '\n' ';')"
    sleep 0.2
  done
}

node=$(sinfo -h -o %N)
cpus=$(sinfo -h -o %c)
# A throttle below the node's CPU count: then it is the limit, not the node, that holds tasks back.
step=$((cpus > 1 ? cpus - 1 : 1))
tasks=6

# A task: notes its start and end in a shared log (under a lock), and writes its part, named by
# its index. The pause lets tasks overlap if the throttle fails to hold them back.
cat >"$work/task.sh" <<'EOF'
#!/bin/bash
set -eu
id=$SLURM_ARRAY_TASK_ID
flock events.lock -c "echo + $id >>events"
sleep 0.5
echo "part $id of $SLURM_ARRAY_JOB_ID on $SLURMD_NODENAME" >"$id"
flock events.lock -c "echo - $id >>events"
[ "$id" != "${FAIL_TASK:-none}" ]
EOF
# The merge: the parts in index order.
cat >"$work/merge.sh" <<EOF
#!/bin/bash
set -eu
flock events.lock -c "echo merge >>events"
for i in \$(seq 0 $((tasks - 1))); do cat "\$i"; done >merged
EOF

# Submits the array and its merge into RUN; prints "ARRAY MERGE".
submit() {
  local run=$1 fail_task=$2 array merge
  shift 2
  mkdir -p "$run"
  array=$(FAIL_TASK=$fail_task sbatch --parsable --chdir="$run" --output="$run/task_%a.out" \
    --array="0-$((tasks - 1))%$step" "$work/task.sh") || fail "sbatch of the array refused"
  merge=$(sbatch --parsable --chdir="$run" --output="$run/merge.out" \
    --dependency="afterok:$array" --kill-on-invalid-dep=yes "$@" "$work/merge.sh") ||
    fail "sbatch of the merge refused"
  echo "$array $merge"
}

# --- All tasks succeed: the merge runs after the last of them, with every part in order.
run=$work/good
ids=$(submit "$run" none)
read -r array merge <<<"$ids"
[[ $array =~ ^[0-9]+$ && $merge =~ ^[0-9]+$ ]] || fail "sbatch --parsable gave '$array' '$merge'"
merge_line=$(wait_final "$merge")
array_lines=$(wait_final "$array")

[[ $(field JobState <<<"$merge_line") == COMPLETED ]] || fail "merge job ended: $merge_line"
[[ $(grep -c . <<<"$array_lines") -eq $tasks ]] || fail "expected $tasks array tasks: $array_lines"
while read -r line; do
  [[ $(field JobState <<<"$line") == COMPLETED ]] || fail "array task ended: $line"
done <<<"$array_lines"

expected=$(for i in $(seq 0 $((tasks - 1))); do echo "part $i of $array on $node"; done)
[[ -f $run/merged ]] || fail "the merge wrote nothing"
[[ $(cat "$run/merged") == "$expected" ]] ||
  fail "merged parts differ: $(diff <(echo "$expected") "$run/merged" | tr '\n' ';')"

# The merge started only once every task had ended, and no more than $step tasks ran at once.
[[ $(tail -n 1 "$run/events") == merge ]] || fail "merge was not last: $(tr '\n' ' ' <"$run/events")"
[[ $(grep -c '^-' "$run/events") -eq $tasks ]] || fail "task ends: $(tr '\n' ' ' <"$run/events")"
peak=$(awk '$1 == "+" { n++; if (n > peak) peak = n } $1 == "-" { n-- } END { print peak + 0 }' "$run/events")
((peak >= 1 && peak <= step)) || fail "$peak tasks ran at once, throttle was $step"
echo "ok   array of $tasks (at most $step at once, peak $peak) then afterok merge: parts merged in order"

# --- One task fails: the merge never runs. With --kill-on-invalid-dep=yes it is cancelled with
# Reason=DependencyNeverSatisfied; without, it would stay pending for that same reason forever.
run=$work/bad
bad_task=3
ids=$(submit "$run" "$bad_task")
read -r array merge <<<"$ids"
# A second merge, without the kill option: the one a planner must not leave behind.
stuck=$(sbatch --parsable --chdir="$run" --output="$run/stuck.out" --dependency="afterok:$array" \
  --wrap 'touch stuck_merge_ran') || fail "sbatch of the second merge refused"
merge_line=$(wait_final "$merge")
array_lines=$(wait_final "$array")

[[ $(field JobState <<<"$merge_line") == CANCELLED ]] || fail "merge after a failed task ended: $merge_line"
[[ $(field Reason <<<"$merge_line") == DependencyNeverSatisfied ]] || fail "merge reason: $merge_line"
[[ $(field Dependency <<<"$merge_line") == *"(failed)"* ]] || fail "merge dependency: $merge_line"
[[ ! -e $run/merged ]] || fail "the merge ran although task $bad_task failed"
while read -r line; do
  task=$(field ArrayTaskId <<<"$line")
  state=$(field JobState <<<"$line")
  code=$(field ExitCode <<<"$line")
  if [[ $task == "$bad_task" ]]; then
    [[ $state == FAILED && $code == 1:0 ]] || fail "failing task $task ended $state $code"
  else
    [[ $state == COMPLETED ]] || fail "task $task ended $state"
  fi
done <<<"$array_lines"
# The job completion log, the record left once scontrol forgets the job, says the same.
grep -q "^JobId=$merge .*JobState=CANCELLED" "$cluster/log/jobcomp.log" ||
  fail "job completion log has no cancelled merge $merge"

deadline=$((SECONDS + wait_limit))
until [[ $(squeue -h -j "$stuck" -o '%T %r' 2>/dev/null) == "PENDING DependencyNeverSatisfied" ]]; do
  ((SECONDS < deadline)) || fail "merge without the kill option: $(squeue -h -j "$stuck" -o '%T %r')"
  sleep 0.2
done
[[ ! -e $run/stuck_merge_ran ]] || fail "the merge without the kill option ran"
echo "ok   task $bad_task failed: merge cancelled (DependencyNeverSatisfied); without the kill option it stays pending"

# --- The emitted scripts on a plan whose text a shell would run: the submit script, its
# message, both batch scripts and the log names Slurm expands (% and \ are its own there) must
# carry every word as it is. Submitted from the work folder, where an injected command would
# leave its file.
if [[ -n $sim ]]; then
  # shellcheck source=support/hostile_plan.sh
  source "$here/support/hostile_plan.sh"
  hostile_plan "$work" "$repo/sim/scenarios/season.toml"
  (cd "$work" && "$sim" plan "$hostile_file" --emit slurm --max-array 1 --out "$hostile_out") \
    >"$work/emit.out" 2>&1 || fail "--emit slurm on the hostile plan: $(cat "$work/emit.out")"
  (cd "$work" && bash "$hostile_out/submit-slurm.sh") >"$work/submit.out" 2>&1 ||
    fail "submit-slurm.sh on the hostile plan: $(cat "$work/submit.out")"
  read -r array merge <"$hostile_out/slurm-jobs"
  merge_line=$(wait_final "$merge")
  [[ $(field JobState <<<"$merge_line") == COMPLETED ]] ||
    fail "the hostile plan's merge ended: $merge_line; $(cat "$hostile_out"/logs/* 2>&1)"
  injected "$work" || fail "the Slurm scripts ran the plan's text"
  python3 -c "import json,sys; p=json.load(open(sys.argv[1])); assert p['complete'] and p['plan']['tasks'] == 2, p" \
    "$hostile_out/plan.json" || fail "the hostile plan's merge is not complete"
  [[ -s $hostile_out/logs/tasks-${array}_0.out && -s $hostile_out/logs/merge-$merge.out ]] ||
    fail "the logs are not where the message says: $(ls "$hostile_out/logs")"
  # The message shows the commands to run again with each word quoted for the shell.
  quoted="'${hostile_out//\'/\'\\\'\'}'"
  grep -qF "plan-merge $quoted to list" "$work/submit.out" ||
    fail "the submit message does not show the folder quoted ($quoted): $(cat "$work/submit.out")"
  echo "ok   submit-slurm.sh on a plan whose name, file and folder hold \$(...), quotes, ; and %"
  # A backslash in a log's name turns Slurm's %A and %a off: such a folder is refused.
  "$sim" plan "$hostile_file" --emit slurm --out "$work/back\\slash" >/dev/null 2>"$work/back.err" &&
    fail "--emit slurm into a folder with a backslash was accepted"
  grep -q "holds a backslash" "$work/back.err" || fail "backslash: $(cat "$work/back.err")"
fi
