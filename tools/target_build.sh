#!/usr/bin/env bash
# Cross-builds the firmware image and the test image for the Cortex-M4F in build/target. The
# tree is configured once; later runs only build what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ! -f build/target/build.ninja ]]; then
  cmake --preset target >/dev/null
fi
# Progress lines left out; errors and warnings still show, and a failed build fails the script.
cmake --build --preset target -j "${JOBS:-$(nproc)}" | { grep -v '^\[' || true; }
