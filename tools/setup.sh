#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libtomlplusplus-dev libcli11-dev nlohmann-json3-dev
  libcpp-httplib-dev  # the operator console's web server
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib qemu-system-arm
  python3
  nodejs  # npm: the console's chart library and browser test driver, installed below
  clang-14 libclang-rt-14-dev clang-tidy-14 cppcheck
  chromium  # headless: the check of the run report page
  # The season planner's system tests start their own one-node cluster and run GNU parallel;
  # slurm-wlm brings slurmctld, slurmd and the client commands.
  slurm-wlm munge parallel
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Debian's nodejs comes without npm; a nodejs that brings its own npm needs no other.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The operator console's browser-side libraries, pinned by their lock file and compiled into
# sampler-sim: installed here once, never fetched when the console runs.
web=sim/console/web
here=$(cd "$(dirname "$0")/.." && pwd)
if [[ ! -f $here/$web/node_modules/.package-lock.json ||
      $here/$web/package-lock.json -nt $here/$web/node_modules/.package-lock.json ]]; then
  echo "setup: installing the console's web libraries"
  (cd "$here/$web" && npm ci --no-audit --no-fund --loglevel=error)
fi
