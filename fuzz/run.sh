#!/usr/bin/env bash
# Runs every fuzz harness of build/fuzz for a long time: `make fuzz` (FUZZ_SECONDS per harness,
# two at a time). New inputs go to build/fuzz/fuzz/work/<harness>, crashes to
# build/fuzz/fuzz/work/artifacts. With --merge, the inputs of the working corpus that add
# coverage are then copied into fuzz/corpus/<harness> (to be reviewed and committed).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-600}
jobs=${FUZZ_JOBS:-2}
merge=0
[[ ${1:-} == --merge ]] && merge=1

bin=build/fuzz/fuzz
work=$bin/work
mkdir -p "$work/artifacts"
harnesses=()
for dir in fuzz/corpus/*/; do
  name=$(basename "$dir")
  [[ -x $bin/$name ]] && harnesses+=("$name")
done
((${#harnesses[@]})) || { echo "fuzz: no harness built in $bin" >&2; exit 1; }

run_one() {
  local name=$1
  mkdir -p "$work/$name"
  echo "fuzz: $name for ${seconds}s"
  local rc=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin/$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$work/artifacts/$name-" "$work/$name" "fuzz/corpus/$name" \
    >"$work/$name.log" 2>&1 || rc=$?
  tail -n 2 "$work/$name.log"
  return $rc
}

failed=0
pids=()
names=()
for name in "${harnesses[@]}"; do
  run_one "$name" &
  pids+=($!)
  names+=("$name")
  if ((${#pids[@]} >= jobs)); then
    wait "${pids[0]}" || { echo "fuzz: ${names[0]} found a crash (see $work/${names[0]}.log)"; failed=1; }
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { echo "fuzz: ${names[$i]} found a crash (see $work/${names[$i]}.log)"; failed=1; }
done

if ((merge && !failed)); then
  for name in "${harnesses[@]}"; do
    "$bin/$name" -merge=1 "fuzz/corpus/$name" "$work/$name" >/dev/null 2>&1
    echo "fuzz: fuzz/corpus/$name now holds $(ls "fuzz/corpus/$name" | wc -l) inputs"
  done
fi
exit $failed
