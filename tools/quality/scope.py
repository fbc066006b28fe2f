#!/usr/bin/env python3
"""The sources of a compile_commands.json that static analysis covers: the firmware (src/, lib/)
and the platform (platform/).

  scope.py COMPILE_COMMANDS             prints their paths, one per line, sorted
  scope.py COMPILE_COMMANDS --db OUT    writes a compile database of only those entries
  scope.py COMPILE_COMMANDS --db OUT --for-clang
                                        the same, with the cross build's commands made fit for
                                        clang's tools: the chip's target and the cross
                                        compiler's own header folders, GCC-only flags left out
"""

import json
import pathlib
import shlex
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCOPE = ("src", "lib", "platform")


def in_scope(entry):
    path = pathlib.Path(entry["directory"], entry["file"]).resolve()
    try:
        rel = path.relative_to(ROOT)
    except ValueError:
        return None
    return str(path) if rel.parts and rel.parts[0] in SCOPE else None


# Flags of GCC that clang does not know.
GCC_ONLY = ("-fcallgraph-info",)


def cross_header_dirs(compiler, flags):
    """The C++ and C library header folders the cross compiler searches, in its order, without
    its own compiler headers (clang brings its own)."""
    probe = subprocess.run(
        [compiler, *flags, "-E", "-x", "c++", "-", "-v"],
        input="", capture_output=True, text=True, check=True)
    lines = probe.stderr.splitlines()
    start = lines.index("#include <...> search starts here:") + 1
    end = lines.index("End of search list.")
    dirs = [str(pathlib.Path(line.strip()).resolve()) for line in lines[start:end]]
    return [d for d in dirs if "/lib/gcc/" not in d]


def for_clang(entry):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    compiler, flags = args[0], args[1:]
    target = [f for f in flags if f.startswith(("-mcpu", "-mthumb", "-mfloat-abi", "-mfpu"))]
    resource = subprocess.run(["clang++-14", "-print-resource-dir"], capture_output=True,
                              text=True, check=True).stdout.strip()
    headers = ["-nostdinc"]
    dirs = cross_header_dirs(compiler, target + ["-std=c++17"])
    # The C++ library's folders first, then clang's own headers, then the C library's.
    cxx = [d for d in dirs if "/c++/" in d]
    for d in cxx:
        headers += ["-isystem", d]
    headers += ["-isystem", resource + "/include"]
    for d in dirs:
        if d not in cxx:
            headers += ["-isystem", d]
    kept = [f for f in flags if not f.startswith(GCC_ONLY)]
    entry = dict(entry)
    entry.pop("command", None)
    entry["arguments"] = ["clang++-14", "--target=arm-none-eabi"] + headers + kept
    return entry


def main():
    entries = json.loads(pathlib.Path(sys.argv[1]).read_text())
    chosen = [e for e in entries if in_scope(e)]
    if len(sys.argv) > 3 and sys.argv[2] == "--db":
        if "--for-clang" in sys.argv[4:]:
            chosen = [for_clang(e) for e in chosen]
        pathlib.Path(sys.argv[3]).write_text(json.dumps(chosen, indent=1))
    else:
        print("\n".join(sorted({in_scope(e) for e in chosen})))


if __name__ == "__main__":
    main()
