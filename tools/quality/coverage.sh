#!/usr/bin/env bash
# Line and branch coverage of the firmware (src/ and lib/) by the tests of its own folders
# (tests/dash, tests/telemetry, tests/kits, tests/sampler_app and the portable cases), measured
# with gcov in build/coverage and checked against the gates of tools/quality/coverage_gates.py.
# build/coverage/coverage.txt lists, per file, every line not run and branch outcome not taken.
#   coverage.sh        build, run the tests, report, enforce the gates
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=build/coverage
jobs=${JOBS:-2}

tests=(dash_param_test dash_client_test dash_defaults_test
       telemetry_payload_test telemetry_answer_test telemetry_client_test telemetry_transport_test
       kits_sample_stats_test kits_mean_filter_test kits_stepper_motor_test
       sampler_app_tests target_portable_host_test)

cmake --preset coverage >/dev/null
cmake --build --preset coverage -j "$jobs" --target "${tests[@]}"

find "$build" -name '*.gcda' -delete
for t in "${tests[@]}"; do
  exe=$(find "$build/tests" -type f -name "$t" -perm -u+x | head -n 1)
  [[ -n $exe ]] || { echo "coverage: $t was not built" >&2; exit 1; }
  "$exe" --gtest_brief=1 >"$build/$t.log" 2>&1 || { cat "$build/$t.log"; echo "coverage: $t failed" >&2; exit 1; }
done

python3 tools/quality/coverage_report.py "$build"
python3 tools/quality/coverage_gates.py "$build/coverage-summary.json"
