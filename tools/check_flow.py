#!/usr/bin/env python3
"""Keeps the simulator's data flowing one way: scenario -> run -> record -> analysis -> report.

Each room of sim/ may include the headers of, and link the libraries of, only the rooms listed
for it below: those before it in the flow. A room that includes or links one later in the flow
(the run a report header, a report the run, the record the run, a peer the console, ...) fails
the check, and so does a room the table does not place.

Usage: check_flow.py ROOT   (ROOT holds sim/); prints each fault, exits 1 if there is any.
"""
import pathlib
import re
import sys

# What each room may use besides itself. Headers that are not in a room (sim/clock.h,
# sim/device.h: the platform's) are free to all.
ALLOWED = {
    "files": set(),
    "world": {"files"},
    "energy": {"world", "files"},
    "chip": {"files"},
    "scenario": {"world", "energy", "files"},
    "record": {"scenario", "world", "energy", "files"},
    # dash-server serves the dashboard page over HTTP beside the peer.
    "peers": {"dashboard"},
    "run": {"record", "scenario", "world", "energy", "peers", "chip", "files"},
    "analysis": {"record", "scenario", "world", "files"},
    "report": {"record", "analysis", "scenario", "world", "energy", "files"},
    # A run with its analysis and reports, as the programs start one.
    "session": {"run", "record", "analysis", "report", "scenario", "chip", "files"},
    "dashboard": {"scenario", "files"},
    "plan": {"session", "run", "record", "analysis", "report", "scenario", "files"},
    "console": {"dashboard", "session", "run", "record", "scenario", "files"},
    "cli": {"console", "dashboard", "plan", "session", "run", "record", "analysis", "report",
            "scenario", "chip", "peers", "world", "energy", "files"},
}

# Single headers a room may use from one it otherwise may not, each for its reason.
EXCEPTIONS = {
    # The escaping of text for HTML, CSV and JSON, a building block of the pages.
    ("analysis", "sim/report/text_escape.h"),
}

# The libraries those headers come with.
LINK_EXCEPTIONS = {
    ("analysis", "sim_report"),
}

# The folders of sim/ that hold data, not code.
NOT_ROOMS = {"scenarios", "plans"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"(sim/([a-z_]+)/[^"]+)"', re.M)
LIBRARY = re.compile(r"add_library\(\s*([A-Za-z0-9_]+)")
LINKS = re.compile(r"target_link_libraries\(([^)]*)\)", re.S)


def rooms(sim: pathlib.Path):
    return sorted(p.name for p in sim.iterdir() if p.is_dir() and p.name not in NOT_ROOMS)


def library_rooms(sim: pathlib.Path):
    """Each library's room, from the add_library() calls of the rooms' CMakeLists.txt."""
    owner = {}
    for cmake in sim.glob("*/**/CMakeLists.txt"):
        room = cmake.relative_to(sim).parts[0]
        for name in LIBRARY.findall(cmake.read_text()):
            owner[name] = room
    return owner


def faults(root: pathlib.Path):
    sim = root / "sim"
    found = []
    for room in rooms(sim):
        if room not in ALLOWED:
            found.append(f"sim/{room}: a room the flow does not place (tools/check_flow.py)")
    owner = library_rooms(sim)
    for room in rooms(sim):
        allowed = ALLOWED.get(room, set()) | {room}
        for path in sorted((sim / room).rglob("*")):
            if "node_modules" in path.parts or path.suffix not in (".h", ".cpp"):
                continue
            text = path.read_text(errors="replace")
            for header, used in INCLUDE.findall(text):
                if used in NOT_ROOMS or not (sim / used).is_dir():
                    continue
                if used not in allowed and (room, header) not in EXCEPTIONS:
                    found.append(f"{path.relative_to(root)}: {room} includes {header}, "
                                 f"from {used}, later in the flow")
        for cmake in sorted((sim / room).rglob("CMakeLists.txt")):
            for args in LINKS.findall(cmake.read_text()):
                for lib in args.split()[1:]:
                    used = owner.get(lib)
                    if (used is not None and used not in allowed
                            and (room, lib) not in LINK_EXCEPTIONS):
                        found.append(f"{cmake.relative_to(root)}: {room} links {lib}, "
                                     f"from {used}, later in the flow")
    return found


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    found = faults(pathlib.Path(argv[1]))
    for f in found:
        print(f)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
