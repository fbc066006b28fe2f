#!/usr/bin/env bash
# Opens a run's report.html in headless Chromium and fails when the page's own check did not
# pass: a plot missing or with nothing drawn, anything loaded or requested from elsewhere, or a
# script error. Each plot must be a chart the page drew with its inline chart code (the page
# marks it data-drawn="yes"). The browser resolves no host names, so a page that reaches out
# fails. Optionally saves a screenshot.
#
#   tools/report_check.sh REPORT.html [--screenshot FILE.png] [--timeout SECONDS]
#
# Exit codes: 0 the page passed, 1 it did not (or the browser failed), 2 bad use or no browser.
set -uo pipefail

usage() {
  echo "usage: $0 REPORT.html [--screenshot FILE.png] [--timeout SECONDS]" >&2
  exit 2
}

page="" shot="" timeout_s=60
while (($#)); do
  case "$1" in
    --screenshot) shot="${2:-}"; [[ -n $shot ]] || usage; shift 2 ;;
    --timeout) timeout_s="${2:-}"; [[ $timeout_s =~ ^[0-9]+$ ]] || usage; shift 2 ;;
    -*) usage ;;
    *) [[ -z $page ]] || usage; page="$1"; shift ;;
  esac
done
[[ -n $page ]] || usage
if [[ ! -f $page ]]; then
  echo "report check: $page: no such file" >&2
  exit 2
fi
# The plots every report has.
expected_plots=(depth battery energy data pump bottle telemetry)

browser=""
for b in chromium chromium-browser; do
  if command -v "$b" >/dev/null 2>&1; then browser="$b"; break; fi
done
if [[ -z $browser ]]; then
  echo "report check: chromium not found; tools/setup.sh installs it" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
url="file://$(cd "$(dirname "$page")" && pwd)/$(basename "$page")"
# A fresh profile per run, nothing fetched, nothing kept.
flags=(--headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --hide-scrollbars --disable-dev-shm-usage
       "--host-resolver-rules=MAP * ~NOTFOUND")

run_browser() {  # profile-name, extra flags...
  local profile="$work/$1"
  shift
  mkdir -p "$profile"
  timeout --kill-after=5 "$timeout_s" "$browser" "${flags[@]}" --user-data-dir="$profile" "$@"
}

run_browser dom --enable-logging=stderr --v=0 --dump-dom "$url" >"$work/dom.html" 2>"$work/log.txt"
rc=$?
if ((rc == 124 || rc == 137)); then
  echo "report check: FAILED: $page: the browser did not finish within ${timeout_s}s" >&2
  exit 1
fi
if ((rc != 0)) || [[ ! -s $work/dom.html ]]; then
  echo "report check: FAILED: $page: the browser exited with $rc; its log:" >&2
  tail -n 20 "$work/log.txt" >&2
  exit 1
fi

problems=()
marker=$(grep -o '<p id="report-check"[^>]*>[^<]*' "$work/dom.html" | head -n 1)
status=$(sed -n 's/.*data-status="\([a-z]*\)".*/\1/p' <<<"$marker")
text=${marker#*>}
if [[ -z $marker ]]; then
  problems+=("the page has no check marker (id=\"report-check\")")
elif [[ $status != ok ]]; then
  problems+=("the page's check says ${status:-nothing}: $text")
fi
for p in "${expected_plots[@]}"; do
  if ! grep -q "data-plot=\"$p\"" "$work/dom.html"; then
    problems+=("plot \"$p\" is missing")
  elif ! grep -q "<div class=\"chart\" data-plot=\"$p\" data-drawn=\"yes\">" "$work/dom.html"; then
    problems+=("plot \"$p\" was not drawn as a chart")
  fi
done
# Errors the page's script may not have seen (a script that did not parse).
while IFS= read -r line; do
  problems+=("console: ${line#*] }")
done < <(grep -E 'CONSOLE.*"(Uncaught|.*Error)' "$work/log.txt")

if ((${#problems[@]})); then
  echo "report check: FAILED: $page" >&2
  for p in "${problems[@]}"; do echo "  - $p" >&2; done
  exit 1
fi

if [[ -n $shot ]]; then
  mkdir -p "$(dirname "$shot")"
  shot_abs="$(cd "$(dirname "$shot")" && pwd)/$(basename "$shot")"
  run_browser shot --window-size=1040,1800 --screenshot="$shot_abs" "$url" >/dev/null 2>&1
  rc=$?
  if ((rc != 0)) || [[ ! -s $shot_abs ]]; then
    echo "report check: FAILED: $page: no screenshot (browser exit $rc)" >&2
    exit 1
  fi
  echo "report check: screenshot in $shot"
fi
echo "report check: ok: $page: ${text}"
