#!/usr/bin/env bash
# The footprint report of the chip build, with the firmware's heap as the simulator measures
# it: builds the optimised sampler-sim, runs the 7-day soak in a temporary folder and hands its
# summary to footprint.py. Extra arguments go to footprint.py (--check, --top N).
# SAMPLER_RELEASE_DIR: another optimised build folder than build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
release=${SAMPLER_RELEASE_DIR:-build/release}
if [[ ! -f $release/build.ninja ]]; then
  cmake --preset release >/dev/null
fi
cmake --build "$release" -j "${JOBS:-$(nproc)}" --target sampler-sim | { grep -v '^\[' || true; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "Heap: simulating the 7-day soak (sim/scenarios/soak_7d.toml)..."
soak_ok=1
if ! "$release"/sim/cli/sampler-sim --scenario sim/scenarios/soak_7d.toml --out "$tmp/soak" \
    --quiet >"$tmp/soak.txt" 2>&1; then
  soak_ok=0
fi
echo
python3 tools/footprint.py build/target --heap "$tmp/soak/summary.json" "$@"
if [[ $soak_ok == 0 ]]; then
  echo
  echo "The soak did not meet its expectations:"
  cat "$tmp/soak.txt"
  exit 1
fi
