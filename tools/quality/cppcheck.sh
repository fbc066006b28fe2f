#!/usr/bin/env bash
# cppcheck over the firmware and platform sources that each build compiles (its
# compile_commands.json, narrowed to src/, lib/ and platform/); fails on any finding. Findings
# that are not faults are suppressed inline (// cppcheck-suppress id) or in
# tools/quality/cppcheck.supp, each with its reason.
#   cppcheck.sh BUILD_DIR [BUILD_DIR...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

total=0
n=0
for dir in "$@"; do
  build=$(cd "$dir" && pwd)
  db=$work/$n
  n=$((n + 1))
  mkdir -p "$db/cache"
  python3 "$root/tools/quality/scope.py" "$build/compile_commands.json" --db "$db/compile_commands.json"
  files=$(python3 "$root/tools/quality/scope.py" "$build/compile_commands.json" | wc -l)
  ((files > 0)) || { echo "cppcheck: no file in scope in $build" >&2; exit 1; }
  total=$((total + files))
  cppcheck --project="$db/compile_commands.json" --std=c++17 -j "${CPPCHECK_JOBS:-2}" --quiet \
    --enable=warning,style,performance,portability --inline-suppr \
    --suppress=missingIncludeSystem --suppressions-list="$root/tools/quality/cppcheck.supp" \
    --cppcheck-build-dir="$db/cache" --error-exitcode=1 \
    --template='{file}:{line}:{column}: {severity}: {message} [{id}]'
done
echo "cppcheck: $total file builds clean"
