#!/usr/bin/env bash
# The footprint report of the chip build, with the firmware's heap as the simulator measures
# it and what only the chip can tell: builds the optimised sampler-sim, runs the 7-day soak and
# the default scenario on the emulated chip (the linked image) in a temporary folder and hands
# both summaries to footprint.py. Extra arguments go to footprint.py (--check, --top N).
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
echo "The chip: running sim/scenarios/default.toml on the emulated Cortex-M4 (sampler-sim --chip)..."
chip_args=()
chip_ok=1
if "$release"/sim/cli/sampler-sim --scenario sim/scenarios/default.toml --chip \
    build/target/sampler-firmware-linked.elf --out "$tmp/chip" --quiet >"$tmp/chip.txt" 2>&1; then
  chip_args=(--chip "$tmp/chip/summary.json")
else
  chip_ok=0
  echo "The run on the chip failed:"
  cat "$tmp/chip.txt"
fi
python3 tools/footprint.py build/target --heap "$tmp/soak/summary.json" "${chip_args[@]}" "$@"
if [[ $soak_ok == 0 ]]; then
  echo
  echo "The soak did not meet its expectations:"
  cat "$tmp/soak.txt"
  exit 1
fi
# The chip's budgets are unmeasured without its run: not met.
if [[ $chip_ok == 0 ]]; then
  exit 1
fi
