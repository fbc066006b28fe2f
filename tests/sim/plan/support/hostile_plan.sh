# A season plan whose name, file and output folder hold what a shell would run or split were it
# not quoted: $(...), backquotes, both quotes, ;, a glob, a space, Slurm's % and \. Sourced by
# the engine tests, which run the emitted scripts on it.
#   hostile_plan WORK SCENARIO   sets hostile_file (the plan) and hostile_out (its --out)
#   injected WORK                 fails when a command of the plan's text ran (in WORK, where
#                                 the scripts are run from and the jobs work)

# Every word that would run if unquoted touches a file named injected-*.
readonly hostile_text='$(touch injected-dollar) `touch injected-tick` "x" '"'y'"' ; touch injected-semi *'

hostile_plan() {
  local work=$1 scenario=$2 folder
  folder="$work/plans $hostile_text %A \\ end"
  mkdir -p "$folder"
  hostile_file="$folder/plan $hostile_text.toml"
  # Slurm reads a backslash in a log's name as its own, and --emit slurm refuses one: it is in
  # the plan's folder alone.
  hostile_out="$work/out $hostile_text %j %% end"
  # The TOML string escapes the name's backslash and quotes; the plan holds the text as it is.
  local name=${hostile_text//\\/\\\\}
  name=${name//\"/\\\"}
  cat >"$hostile_file" <<TOML
name = "creek $name"
scenario = "$scenario"
seeds = 2
season = "1h"
TOML
}

injected() {
  local found
  found=$(find "$1" -name 'injected-*' 2>/dev/null | head -n 3)
  [[ -z $found ]] || { echo "a command of the plan's text ran: $found" >&2; return 1; }
}
