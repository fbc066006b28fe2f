#!/usr/bin/env python3
"""Line and branch coverage of src/ and lib/ from the gcov data of a build.

  coverage_report.py BUILD_DIR

Writes BUILD_DIR/coverage-summary.json (per file: lines and branches, total and covered) and
BUILD_DIR/coverage.txt (per file: the figures, then every line not run and every branch
outcome not taken), and prints the totals.

How the figures are counted:
  - gcov's JSON data of every object file is merged per source line (counts added up), so a
    header's template or inline code counts once whatever number of objects hold a copy of it.
  - A branch is one outcome of a decision in the code. Left out: the exception edges of calls
    (gcov marks them as throw edges; the firmware itself has no exceptions, but the tests that
    include its headers are built with them), what remains of a call once they are gone (a
    single outcome is no decision), and branches on lines that hold only braces (code the
    compiler adds at a scope's end).
  - Exclusion markers in the source, each with its reason beside it: LCOV_EXCL_LINE (the line
    and its branches), LCOV_EXCL_START/LCOV_EXCL_STOP (a block), LCOV_EXCL_BR_LINE (only the
    branches of the line), LCOV_EXCL_BR_START/LCOV_EXCL_BR_STOP (only the branches of a block).
"""

import concurrent.futures
import gzip
import json
import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCOPE = ("src", "lib")
BRACES_ONLY = re.compile(r"^[\s{}();]*$")


def gcov_json(gcda):
    """gcov's JSON record of one object file."""
    out = subprocess.run(
        ["gcov", "--json-format", "--stdout", "--branch-probabilities", str(gcda),
         "--object-directory", str(gcda.parent)],
        capture_output=True, check=True, cwd=gcda.parent)
    data = out.stdout
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    # One JSON document per line when gcov writes several.
    return [json.loads(line) for line in data.decode().splitlines() if line.strip()]


def in_scope(path):
    try:
        rel = pathlib.Path(path).resolve().relative_to(ROOT)
    except ValueError:
        return None
    return str(rel) if rel.parts and rel.parts[0] in SCOPE else None


class FileCoverage:
    def __init__(self):
        self.lines = {}  # line number -> count
        self.branches = {}  # line number -> [count per outcome]

    def add_line(self, number, count, branches):
        self.lines[number] = self.lines.get(number, 0) + count
        kept = [b["count"] for b in branches if not b["throw"]]
        if len(kept) < 2:
            return
        have = self.branches.setdefault(number, [])
        for i, c in enumerate(kept):
            if i < len(have):
                have[i] += c
            else:
                have.append(c)


def exclusions(path):
    """Lines excluded whole, and lines whose branches are excluded, from the source's markers."""
    excluded, no_branches = set(), set()
    block = branch_block = False
    for number, text in enumerate(pathlib.Path(ROOT, path).read_text().splitlines(), 1):
        if "LCOV_EXCL_START" in text:
            block = True
        if "LCOV_EXCL_BR_START" in text:
            branch_block = True
        if block or "LCOV_EXCL_LINE" in text:
            excluded.add(number)
        if branch_block or "LCOV_EXCL_BR_LINE" in text:
            no_branches.add(number)
        if "LCOV_EXCL_STOP" in text:
            block = False
        if "LCOV_EXCL_BR_STOP" in text:
            branch_block = False
        code = text.split("//", 1)[0]
        if BRACES_ONLY.match(code):
            no_branches.add(number)
    return excluded, no_branches


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    gcdas = [p for p in build.rglob("*.gcda") if "CMakeFiles/3." not in str(p)]
    files = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for docs in pool.map(gcov_json, gcdas):
            for doc in docs:
                for f in doc["files"]:
                    rel = in_scope(f["file"] if os.path.isabs(f["file"])
                                   else os.path.join(doc["current_working_directory"], f["file"]))
                    if rel is None:
                        continue
                    cov = files.setdefault(rel, FileCoverage())
                    for line in f["lines"]:
                        cov.add_line(line["line_number"], line["count"], line.get("branches", []))

    summary = {"files": []}
    report = []
    totals = [0, 0, 0, 0]
    for rel in sorted(files):
        cov = files[rel]
        excluded, no_branches = exclusions(rel)
        lines = {n: c for n, c in cov.lines.items() if n not in excluded}
        branches = {n: b for n, b in cov.branches.items()
                    if n not in excluded and n not in no_branches}
        line_total, line_hit = len(lines), sum(1 for c in lines.values() if c > 0)
        branch_total = sum(len(b) for b in branches.values())
        branch_hit = sum(1 for b in branches.values() for c in b if c > 0)
        summary["files"].append({"filename": rel, "line_total": line_total,
                                 "line_covered": line_hit, "branch_total": branch_total,
                                 "branch_covered": branch_hit})
        for i, v in enumerate((line_total, line_hit, branch_total, branch_hit)):
            totals[i] += v
        report.append(f"{rel}: lines {line_hit}/{line_total}, branches {branch_hit}/{branch_total}")
        source = pathlib.Path(ROOT, rel).read_text().splitlines()
        for n in sorted(set(lines) | set(branches)):
            missed_line = lines.get(n, 1) == 0
            missed = [i for i, c in enumerate(branches.get(n, [])) if c == 0]
            if missed_line or missed:
                what = "not run" if missed_line else f"outcomes {missed} of {len(branches[n])} not taken"
                report.append(f"  {n:5d} {what}: {source[n - 1].strip()[:90]}")
    (build / "coverage-summary.json").write_text(json.dumps(summary, indent=1))
    (build / "coverage.txt").write_text("\n".join(report) + "\n")
    print(f"coverage of src/ and lib/: lines {totals[1]}/{totals[0]}, "
          f"branches {totals[3]}/{totals[2]} (details: {build / 'coverage.txt'})")


if __name__ == "__main__":
    main()
