#!/usr/bin/env python3
"""Checks the firmware's coverage (a gcovr JSON summary) against its gates and prints each
area's figures beside them. Exits 1 when an area is below a gate.

Gates:
  - the code that reads outside input (the Dash frame reader and its header, the Dash parameter
    lists, the Telemetry answer parsers): 100% of lines and at least 95% of branches;
  - every other file of src/ and lib/: at least 90% of branches, counted over them together and
    shown per part.
"""

import json
import sys

# Files that parse outside input, by area; each file must meet the strict gate on its own.
STRICT = {
    "Dash frame reader": [
        "lib/dash/src/Dash/DashProtocol.h",
        "lib/dash/src/Dash/DashProtocolDefs.h",
    ],
    "Dash parameter lists": ["lib/dash/src/Dash/DashParam.h"],
    "Telemetry answer parsers": [
        "lib/telemetry/src/TmAnswer.cpp",
        "lib/telemetry/src/TmHttpAnswer.cpp",
    ],
}
STRICT_LINES = 100.0
STRICT_BRANCHES = 95.0
REST_BRANCHES = 90.0

# Parts of the rest, for the report.
PARTS = [
    ("Dash client (rest)", "lib/dash/"),
    ("Telemetry client (rest)", "lib/telemetry/"),
    ("kits", "lib/kits/"),
    ("application", "src/"),
]


def percent(covered, total):
    return 100.0 * covered / total if total else 100.0


class Tally:
    def __init__(self):
        self.lines = self.lines_hit = self.branches = self.branches_hit = 0

    def add(self, f):
        self.lines += f["line_total"]
        self.lines_hit += f["line_covered"]
        self.branches += f["branch_total"]
        self.branches_hit += f["branch_covered"]

    def line_pct(self):
        return percent(self.lines_hit, self.lines)

    def branch_pct(self):
        return percent(self.branches_hit, self.branches)

    def row(self, name, gate):
        return (f"  {name:<34} lines {self.line_pct():6.1f}% ({self.lines_hit}/{self.lines})"
                f"  branches {self.branch_pct():6.1f}% ({self.branches_hit}/{self.branches})"
                f"  {gate}")


def main():
    summary = json.load(open(sys.argv[1]))
    files = {f["filename"]: f for f in summary["files"]}
    failures = []

    print("Coverage of the firmware by its tests")
    strict_files = set()
    for area, names in STRICT.items():
        for name in names:
            strict_files.add(name)
            if name not in files:
                failures.append(f"{name}: not measured (no test reaches it)")
                continue
            t = Tally()
            t.add(files[name])
            ok = t.line_pct() >= STRICT_LINES and t.branch_pct() >= STRICT_BRANCHES
            gate = f"gate {STRICT_LINES:.0f}% / {STRICT_BRANCHES:.0f}%  {'ok' if ok else 'BELOW'}"
            print(t.row(f"{area}: {name.rsplit('/', 1)[-1]}", gate))
            if not ok:
                failures.append(f"{name} is below {STRICT_LINES:.0f}% of lines or "
                                f"{STRICT_BRANCHES:.0f}% of branches")

    rest = Tally()
    for label, prefix in PARTS:
        part = Tally()
        for name, f in files.items():
            if name.startswith(prefix) and name not in strict_files:
                part.add(f)
        print(part.row(label, ""))
    for name, f in files.items():
        if name not in strict_files:
            rest.add(f)
    ok = rest.branch_pct() >= REST_BRANCHES
    print(rest.row("rest of src/ and lib/", f"gate -- / {REST_BRANCHES:.0f}%  "
                   f"{'ok' if ok else 'BELOW'}"))
    if not ok:
        failures.append(f"the rest of src/ and lib/ is below {REST_BRANCHES:.0f}% of branches")

    if failures:
        for f in failures:
            print("coverage: " + f, file=sys.stderr)
        return 1
    print("coverage: every gate met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
