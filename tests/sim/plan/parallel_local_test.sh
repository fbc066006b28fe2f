#!/usr/bin/env bash
# GNU parallel runs the shape of work the season planner emits for a list of hosts: indexed
# tasks spread over the hosts of an --sshloginfile (here only ':', this host without ssh),
# a job log, and --halt stopping the run on the first failure. Given sampler-sim, it also runs
# the script the planner emits for a plan whose name, file and folder a shell would run.
#   bash tests/sim/plan/parallel_local_test.sh [path/to/sampler-sim]
set -euo pipefail
# shellcheck source=support/harness.sh
source "$(dirname "$0")/support/harness.sh"
harness_start "parallel local test" "${1-}"
readonly barrier_limit=60 # seconds a task waits for the others of its wave

need_parallel
echo ':' >"$work/hosts"
jobs=3
tasks=6

# A task: notes its start in a shared log, waits until its whole wave of $jobs tasks has started
# (so a run that starts fewer at once fails here instead of passing by luck), writes its part
# named by its index, notes its end. The task numbered FAIL exits 1 as soon as its wave is
# running; PAUSE keeps the others running that much longer.
cat >"$work/task.sh" <<EOF
#!/bin/bash
set -eu
id=\$1 fail=\$2 pause=\$3 dir=\$4
cd "\$dir"
flock events.lock -c "echo + \$id >>events"
wave=\$(( (id / $jobs + 1) * $jobs ))
[ \$wave -le $tasks ] || wave=$tasks
deadline=\$((SECONDS + $barrier_limit))
until [ "\$(grep -c '^+' events)" -ge \$wave ]; do
  [ \$SECONDS -lt \$deadline ] || { echo "task \$id: its wave never started" >&2; exit 2; }
  sleep 0.05
done
[ "\$id" != "\$fail" ] || exit 1
sleep "\$pause"
echo "part \$id on \$(hostname -s)" >"\$id"
flock events.lock -c "echo - \$id >>events"
EOF

# Runs the tasks into folder RUN with the given --halt and failing task; prints parallel's status.
run_tasks() {
  local run=$1 halt=$2 fail_task=$3 pause=$4 status=0
  mkdir -p "$run"
  : >"$run/events"
  # --will-cite: the non-interactive form, so no build of parallel stops to print a notice.
  parallel --will-cite --sshloginfile "$work/hosts" --jobs "$jobs" --joblog "$run/joblog" \
    --halt "$halt" bash "$work/task.sh" '{}' "$fail_task" "$pause" "$run" \
    ::: $(seq 0 $((tasks - 1))) >"$run/stdout" 2>"$run/stderr" || status=$?
  echo "$status"
}

# Job log rows (header dropped) as: seq host exitval signal.
joblog_rows() { awk -F'\t' 'NR > 1 { print $1, $2, $7, $8 }' "$1/joblog"; }

# --- Every task succeeds: all parts, in index order, every job logged as run on ':'.
run=$work/good
status=$(run_tasks "$run" now,fail=1 none 0.2)
((status == 0)) || fail "parallel exited $status: $(cat "$run/stderr")"
[[ ! -s $run/stderr ]] || fail "parallel wrote to stderr (a notice or a warning): $(cat "$run/stderr")"
expected=$(for i in $(seq 0 $((tasks - 1))); do echo "part $i on $(hostname -s)"; done)
merged=$(for i in $(seq 0 $((tasks - 1))); do cat "$run/$i" 2>/dev/null || echo "(no part $i)"; done)
[[ $merged == "$expected" ]] || fail "parts differ: $(diff <(echo "$expected") <(echo "$merged") | tr '\n' ';')"
rows=$(joblog_rows "$run")
[[ $(grep -c . <<<"$rows") -eq $tasks ]] || fail "job log has not $tasks rows: $rows"
while read -r seq host code signal; do
  [[ $host == ":" && $code == 0 && $signal == 0 ]] || fail "job $seq logged as host $host exit $code signal $signal"
done <<<"$rows"
peak=$(awk '$1 == "+" { n++; if (n > peak) peak = n } $1 == "-" { n-- } END { print peak + 0 }' "$run/events")
((peak == jobs)) || fail "$peak tasks ran at once, --jobs was $jobs"
echo "ok   $tasks tasks on ':' ($jobs at once): parts complete, job log all exit 0"

# --- halt soon: task 0 fails at once; the others of its wave finish, no new task starts.
run=$work/soon
status=$(run_tasks "$run" soon,fail=1 0 0.2)
((status == 1)) || fail "halt soon: parallel exited $status, expected the failed task's 1"
started=$(awk '$1 == "+" { print $2 }' "$run/events" | sort -n | tr '\n' ' ')
[[ $started == "0 1 2 " ]] || fail "halt soon: tasks started: $started"
[[ -f $run/1 && -f $run/2 && ! -e $run/0 ]] || fail "halt soon: parts written: $(ls "$run")"
joblog_rows "$run" | grep -q '^1 : 1 0$' || fail "halt soon: job log lacks the failed job: $(joblog_rows "$run")"
echo "ok   --halt soon,fail=1: running tasks finished, none started after the failure, exit 1"

# --- halt now: task 0 fails at once; the running tasks are killed long before their pause ends.
run=$work/now
status=$(run_tasks "$run" now,fail=1 0 300)
((status == 1)) || fail "halt now: parallel exited $status, expected the failed task's 1"
started=$(awk '$1 == "+" { print $2 }' "$run/events" | sort -n | tr '\n' ' ')
[[ $started == "0 1 2 " ]] || fail "halt now: tasks started: $started"
if grep -q '^-' "$run/events"; then fail "halt now: tasks ran to their end: $(tr '\n' ' ' <"$run/events")"; fi
if compgen -G "$run/[0-9]" >/dev/null; then fail "halt now: parts written: $(ls "$run")"; fi
echo "ok   --halt now,fail=1: running tasks killed, none finished, exit 1"

# --- The emitted script on a plan whose text a shell would run: GNU parallel hands its joined
# command to a shell, so each word must reach the task as it is. Run from the work folder,
# where an injected command would leave its file.
if [[ -n $sim ]]; then
  # shellcheck source=support/hostile_plan.sh
  source "$here/support/hostile_plan.sh"
  hostile_plan "$work" "$repo/sim/scenarios/season.toml"
  (cd "$work" && "$sim" plan "$hostile_file" --emit parallel --out "$hostile_out") >"$work/emit.out" 2>&1 ||
    fail "--emit parallel on the hostile plan: $(cat "$work/emit.out")"
  (cd "$work" && bash "$hostile_out/run-parallel.sh") >"$work/hostile.out" 2>&1 ||
    fail "run-parallel.sh on the hostile plan: $(cat "$work/hostile.out")"
  injected "$work" || fail "run-parallel.sh ran the plan's text"
  python3 -c "import json,sys; p=json.load(open(sys.argv[1])); assert p['complete'] and p['plan']['tasks'] == 2, p" \
    "$hostile_out/plan.json" || fail "the hostile plan's merge is not complete"
  [[ $(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['plan']['name'])" "$hostile_out/plan.json") == "creek $hostile_text" ]] ||
    fail "the plan's name did not come through as it is"
  echo "ok   run-parallel.sh on a plan whose name, file and folder hold \$(...), quotes, ; and %"

  # A name with a line break would be a line of its own in a script: the plan is refused.
  printf 'name = "creek\\ntouch injected-newline"\nscenario = "%s"\nseeds = 1\nseason = "1h"\n' \
    "$repo/sim/scenarios/season.toml" >"$work/newline.toml"
  status=0
  "$sim" plan "$work/newline.toml" --emit parallel --out "$work/newline" 2>"$work/newline.err" || status=$?
  ((status == 2)) || fail "a name with a line break: exit $status"
  grep -q "newline.toml:1:8: name: holds a control character" "$work/newline.err" ||
    fail "a name with a line break: $(cat "$work/newline.err")"
  [[ ! -e $work/newline/run-parallel.sh ]] || fail "a script was written for a name with a line break"
  echo "ok   a plan whose name holds a line break is refused with its place"
fi
