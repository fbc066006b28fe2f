#!/usr/bin/env bash
# clang-tidy with the root .clang-tidy over the firmware and platform sources that each build
# compiles (its compile_commands.json, narrowed to src/, lib/ and platform/); fails on any
# finding. A cross build's commands are first made fit for clang (the chip's target, the cross
# compiler's library headers), so the firmware is also checked as it is built for the chip.
#   clang_tidy.sh BUILD_DIR [BUILD_DIR...]      (TIDY_JOBS files at a time, default 2)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
jobs=${TIDY_JOBS:-2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
total=0
n=0
for dir in "$@"; do
  build=$(cd "$dir" && pwd)
  db=$work/$n
  n=$((n + 1))
  mkdir -p "$db"
  extra=()
  if grep -q 'arm-none-eabi' "$build/compile_commands.json"; then extra=(--for-clang); fi
  python3 "$root/tools/quality/scope.py" "$build/compile_commands.json" \
    --db "$db/compile_commands.json" "${extra[@]}"
  mapfile -t files < <(python3 "$root/tools/quality/scope.py" "$db/compile_commands.json")
  ((${#files[@]})) || { echo "clang-tidy: no file in scope in $build" >&2; exit 1; }
  total=$((total + ${#files[@]}))
  # The host build's commands are GCC's: clang ignores the warning flags it does not know.
  printf '%s\n' "${files[@]}" |
    xargs -P "$jobs" -n 1 "$tidy" -p "$db" --quiet --extra-arg=-Wno-unknown-warning-option \
      >"$db/log" 2>&1 || status=1
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Use -system-headers' \
    "$db/log" || true
done
if ((status != 0)); then
  echo "clang-tidy: findings (see above)" >&2
  exit 1
fi
echo "clang-tidy: $total file builds clean"
