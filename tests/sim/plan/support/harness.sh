# shellcheck shell=bash
# What every system test of the season planner sets up the same way. Sourced first, under
# `set -euo pipefail`:
#
#   source "$(dirname "$0")/support/harness.sh"
#   harness_start "plan rounds test" "${1-}"
#
# harness_start NAME [SIM] sets
#   here     this folder's parent (tests/sim/plan), repo the source tree's top
#   sim      SIM made absolute, or "" when none was given (need_sim refuses that)
#   work     a new folder for the test's files: removed when the test passes, kept and named on
#            standard error when it fails
# and traps the test's end: Ctrl-C exits 130 and SIGTERM 143, each through the same end. A test
# may define on_exit, called there with the exit status first (to stop what it started, or show
# more of a failure); a cluster started with cluster_start is stopped after it.
#
#   fail MESSAGE            the test fails, saying why
#   need_sim, need_root, need_parallel
#                           fail unless there is a sampler-sim, the test runs as root (Slurm's
#                           daemons), GNU parallel is there (and its home is the test's own)
#   storms_scenario FILE    writes the six-hour scenario of storms every few hours
#   same_merge A B          fails unless the merged files of plan folders A and B are the same bytes
#   cluster_start           starts a one-node Slurm cluster in $cluster ($work/cluster) and points
#                           the Slurm commands at it; stopped on the way out, when nothing it
#                           started may be left running

# shellcheck disable=SC2034 # here, repo, sim and cluster are the sourcing test's
harness_start() {
  harness_name=$1
  here=$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)
  repo=$(cd "$here/../../.." && pwd)
  sim=${2:+$(realpath "$2")}
  work=$(mktemp -d)
  cluster=$work/cluster
  harness_cluster=0
  trap harness_finish EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

need_sim() {
  [[ -n $sim ]] || fail "usage: bash $0 path/to/sampler-sim"
}

need_root() {
  [[ $(id -u) -eq 0 ]] || fail "must run as root: the test starts its own slurmctld and slurmd"
}

need_parallel() {
  command -v parallel >/dev/null || fail "parallel not found: run tools/setup.sh"
  # Its own home, so that no will-cite file or profile of the user's changes what is tested.
  export PARALLEL_HOME=$work/parallel-home
}

# Storms every few hours, so that six hours have some.
storms_scenario() {
  cat >"$1" <<'TOML'
name = "storm test"
duration = "6h"
start = "2026-06-01T00:00:00Z"
[random_weather]
per_month = 240
crest_median_cm = 20.0
rise_min = "10m"
rise_max = "30m"
recession_min = "30m"
recession_max = "1h"
base_cm = 10.0
[dash.stored]
1 = 100
TOML
}

same_merge() {
  local a=$1 b=$2 f
  for f in results.csv plan.json plan.html; do
    [[ -s $a/$f ]] || fail "$a/$f missing or empty"
    cmp "$a/$f" "$b/$f" || fail "$f differs between $a and $b"
  done
}

cluster_start() {
  local client_env
  chmod 755 "$work" # munged wants every folder above its socket searchable by all
  harness_cluster=1
  client_env=$(bash "$here/support/slurm_cluster.sh" start "$cluster" --owner $$) ||
    fail "the cluster did not start"
  eval "$client_env"
  [[ ${SLURM_CONF-} == "$cluster/slurm.conf" ]] || fail "start printed no SLURM_CONF for $cluster"
}

# Stops the cluster; fails (1) when it did not stop or left a process running.
harness_cluster_stop() {
  local left
  if ! bash "$here/support/slurm_cluster.sh" stop "$cluster"; then
    echo "FAIL: the cluster did not stop" >&2
    return 1
  fi
  # Nothing of this cluster may outlive the test: neither a daemon nor a step it started.
  left=$({ grep -lzxF "PLAN_TEST_CLUSTER=$cluster" /proc/[0-9]*/environ 2>/dev/null || true; } |
    sed 's#/proc/\([0-9]*\)/environ#\1#' | tr '\n' ' ')
  left+=$(pgrep -f -- "$cluster" | tr '\n' ' ' || true)
  if [[ -n ${left// /} ]]; then
    echo "FAIL: processes left running: $left" >&2
    ps -o pid,args -p "${left// /,}" >&2 || true
    return 1
  fi
}

harness_finish() {
  local status=$?
  if declare -F on_exit >/dev/null; then on_exit "$status" || status=1; fi
  if ((harness_cluster)); then
    if ((status != 0)) && [[ -f $cluster/log/slurmctld.log ]]; then
      echo "---- controller log (last lines)" >&2
      tail -n 30 "$cluster/log/slurmctld.log" >&2 || true
    fi
    harness_cluster_stop || status=1
  fi
  if ((status == 0)); then
    rm -rf "$work"
    echo "$harness_name: passed"
  else
    echo "$harness_name: failed; files kept in $work" >&2
  fi
  exit "$status"
}
