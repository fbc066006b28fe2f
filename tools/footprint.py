#!/usr/bin/env python3
"""Footprint report of the firmware image for the Cortex-M4F, checked against its budgets.

Reads the cross build (build/target): the linked image sampler-firmware.elf, its map file and
the compiler's per-function stack usage and call graph (.ci files written by -fcallgraph-info=su
beside every object). Prints flash, static RAM and worst-case stack against their limits with
the largest contributors. With --check it exits 1 when a figure is above its limit or when the
stack bound cannot be established (an unresolved indirect call, an unbounded recursion, a frame
of dynamic size).

The heap is measured by the simulator: given the summary.json of a soak run (--heap), the
report adds the firmware's heap peak against the most its design allocates, the growth of its
settled heap over the run (which must be none) and the blocks live at the peak.

What only the chip can tell comes from a run of the linked image on the emulated chip: given the
summary.json of `sampler-sim --chip` (--chip), the report adds the stack's high-water mark as
painted over the run (beside the static bound), the instructions of an idle pass of loop() and of
a pump-phase iteration (against 5 % of the 1000 us step interval at 64 MHz), and the heap peak
with the chip's own pointer size.

Usage: footprint.py BUILD_DIR [--check] [--heap SUMMARY_JSON] [--chip SUMMARY_JSON]
"""

import argparse
import collections
import json
import os
import re
import subprocess
import sys

import footprint_rules as rules

KB = 1024
LIMITS = {
    "own_flash": 24 * KB,
    "image_flash": 96 * KB,
    "static_ram": 8 * KB,
    "app_stack": 4096,
}
STACK_REGION = 6144  # the application thread's stack on the device
# Cortex-M4F exception entry with the FPU in use: 8 core words + 18 FP words.
EXCEPTION_FRAME = 104

PARTS = [
    # (name, counted as own code, pattern on the object path in the map file)
    ("application", True, re.compile(r"src/sampler_app/")),
    ("Dash client", True, re.compile(r"libdash_client\.a\(")),
    ("Telemetry client", True, re.compile(r"libtelemetry_client\.a\(")),
    ("kits", True, re.compile(r"libsampler_kits\.a\(")),
    ("bare-chip backend", False, re.compile(r"platform/target/|libdevice_platform_target\.a\(")),
    ("C library (newlib-nano, libm)", False, re.compile(r"lib(c_nano|m|g_nano|nosys)\.a\(")),
    ("C++ library", False, re.compile(r"lib(stdc\+\+|supc\+\+)(_nano)?\.a\(")),
    ("compiler runtime (libgcc)", False, re.compile(r"libgcc\.a\(")),
]
FLASH_SECTIONS = (".vectors", ".text", ".ARM.extab", ".ARM.exidx", ".preinit_array",
                  ".init_array", ".fini_array")
RAM_SECTIONS = (".data", ".bss")


def tool(name):
    return "arm-none-eabi-" + name


def run(args, stdin=None):
    return subprocess.run(args, input=stdin, capture_output=True, text=True, check=True).stdout


def part_of(path):
    for name, own, pattern in PARTS:
        if pattern.search(path):
            return name, own
    return "other (linker)", False


def short_object(path):
    m = re.search(r"([^/]+\.a)\(([^)]+)\)$", path)
    if m:
        return "%s(%s)" % m.groups()
    return re.sub(r".*CMakeFiles/[^/]+\.dir/", "", path).replace(".obj", "")


def demangle_all(names):
    names = sorted(set(names))
    out = run([tool("c++filt")], "\n".join(names) + "\n").splitlines()
    return dict(zip(names, out))


# ---------------------------------------------------------------------------------------------
# Flash and RAM from the map file and the image.


class InputSection:
    def __init__(self, output, name, size, path):
        self.output, self.name, self.size, self.path = output, name, size, path
        self.part, self.own = part_of(path)


def read_map(path):
    """The input sections placed in the image, each with its output section and object."""
    sections = []
    with open(path) as f:
        lines = f.read().split("\n")
    try:
        start = lines.index("Linker script and memory map")
    except ValueError:
        sys.exit("footprint: %s is not a GNU ld map file" % path)
    output = None
    pending = None
    place = re.compile(r"^\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(\S.*)$")
    for line in lines[start:]:
        m = re.match(r"^(\.\S+)(\s+0x[0-9a-f]+\s+0x[0-9a-f]+.*)?$", line)
        if m:
            output = m.group(1)
            pending = None
            continue
        m = re.match(r"^ (\.\S+|COMMON)(\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s+\S.*)?$", line)
        if m:
            if m.group(2):
                p = place.match(m.group(2))
                sections.append(InputSection(output, m.group(1), int(p.group(2), 16), p.group(3)))
                pending = None
            else:
                pending = m.group(1)
            continue
        if pending:
            p = place.match(line)
            if p:
                sections.append(InputSection(output, pending, int(p.group(2), 16), p.group(3)))
            pending = None
    return sections


def image_sizes(elf):
    """Flash bytes of the image (everything loaded from flash) and sizes of output sections."""
    flash = 0
    for line in run([tool("readelf"), "-l", "-W", elf]).splitlines():
        f = line.split()
        if f and f[0] == "LOAD":
            flash += int(f[4], 16)  # FileSiz: what flash holds, .data's initial values included
    sizes = {}
    for line in run([tool("readelf"), "-S", "-W", elf]).splitlines():
        m = re.match(r"^\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", line)
        if m:
            sizes[m.group(1)] = int(m.group(3), 16)
    return flash, sizes


# ---------------------------------------------------------------------------------------------
# The call graph: the compiler's (.ci) for code built here, the image's disassembly for the
# prebuilt runtime, and both for the edges (the compiler's graph misses calls it adds itself,
# such as those to the double-precision helpers).


class Function:
    def __init__(self, addr):
        self.addr = addr
        self.names = []
        self.file = None  # source file of a local symbol
        self.frame = None  # bytes
        self.frame_source = None  # "compiler" or "binary"
        self.dynamic = False  # a frame whose size is not known
        self.calls = set()  # addresses
        self.indirect = False
        self.display = None

    def name(self):
        return self.display or (self.names[0] if self.names else "0x%x" % self.addr)


class Image:
    def __init__(self, elf):
        self.functions = {}  # addr -> Function
        self.by_name = collections.defaultdict(list)  # name -> [Function]
        self._read_symbols(elf)
        self._read_code(elf)

    def _read_symbols(self, elf):
        current_file = None
        for line in run([tool("readelf"), "-s", "-W", elf]).splitlines():
            f = line.split()
            if len(f) < 8 or not f[0].endswith(":"):
                continue
            kind, bind, name = f[3], f[4], f[7]
            if kind == "FILE":
                current_file = name
                continue
            if kind != "FUNC":
                continue
            addr = int(f[1], 16) & ~1
            fn = self.functions.get(addr)
            if fn is None:
                fn = self.functions[addr] = Function(addr)
            if name not in fn.names:
                fn.names.append(name)
            if bind == "LOCAL":
                fn.file = current_file
            self.by_name[name].append(fn)

    def _read_code(self, elf):
        text = run([tool("objdump"), "-d", "--no-show-raw-insn", elf])
        fn = None
        head = re.compile(r"^([0-9a-f]+) <([^>]+)>:$")
        insn = re.compile(r"^\s+[0-9a-f]+:\s+(\S+)\s*(.*)$")
        for line in text.splitlines():
            m = head.match(line)
            if m:
                fn = self.functions.get(int(m.group(1), 16))
                if fn is not None and fn.frame is None:
                    fn.frame, fn.frame_source = 0, "binary"
                continue
            if fn is None:
                continue
            m = insn.match(line)
            if not m:
                continue
            op, args = m.group(1), m.group(2).split("@")[0].strip()
            self._frame_and_calls(fn, op, args)

    def _frame_and_calls(self, fn, op, args):
        base = op.split(".")[0]
        if base in ("push", "stmdb") and (base == "push" or args.startswith("sp!")):
            fn.frame += 4 * count_registers(args)
        elif base == "vpush":
            n = count_registers(args)
            fn.frame += (8 if "d" in args else 4) * n
        elif base in ("sub", "subw") and re.match(r"^sp,\s*(sp,\s*)?", args):
            m = re.match(r"^sp,\s*(?:sp,\s*)?#(\d+)", args)
            if m:
                fn.frame += int(m.group(1))
            else:
                fn.dynamic = True
        elif base in ("str", "strd") and re.search(r"\[sp, #-(\d+)\]!", args):
            fn.frame += int(re.search(r"\[sp, #-(\d+)\]!", args).group(1))
        elif base in ("bl", "b", "blx"):
            m = re.match(r"^[0-9a-f]+ <([^>+]+)>$", args)
            if m:
                for target in self.by_name.get(m.group(1), []):
                    if target is not fn:
                        fn.calls.add(target.addr)
            elif base == "blx" and re.match(r"^r\d+$|^ip$|^lr$", args):
                fn.indirect = True
        elif base == "bx" and args != "lr":
            fn.indirect = True
        elif base == "mov" and args.startswith("pc,"):
            fn.indirect = True


def count_registers(args):
    m = re.search(r"\{([^}]*)\}", args)
    if not m:
        return 0
    n = 0
    for part in m.group(1).split(","):
        part = part.strip()
        r = re.match(r"^([rsd])(\d+)-[rsd](\d+)$", part)
        n += int(r.group(3)) - int(r.group(2)) + 1 if r else 1
    return n


def read_callgraph_info(build_dir, image):
    """Applies the compiler's frames and edges (.ci files of the firmware's objects)."""
    node = re.compile(r'^node: \{ title: "([^"]+)" label: "(.*)"( shape : ellipse)? \}$')
    edge = re.compile(r'^edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
    frame = re.compile(r"\\n(\d+) bytes \(([a-z,]+)\)")
    for root, dirs, files in os.walk(build_dir):
        dirs[:] = [d for d in dirs if d != "tests"]  # test images are not the firmware
        for name in files:
            if not name.endswith(".ci"):
                continue
            with open(os.path.join(root, name)) as f:
                for line in f:
                    m = node.match(line)
                    if m and not m.group(3):
                        where = m.group(2).split("\\n")
                        if len(where) > 1:
                            SOURCE_OF[m.group(1).rpartition(":")[2]] = where[1]
                        fn = lookup(image, m.group(1))
                        s = frame.search(m.group(2))
                        if fn is not None and s:
                            size = int(s.group(1))
                            if fn.frame_source != "compiler" or size > fn.frame:
                                fn.frame = size
                            fn.frame_source = "compiler"
                            fn.dynamic = s.group(2) == "dynamic"
                        continue
                    m = edge.match(line)
                    if m:
                        src = lookup(image, m.group(1))
                        if src is None:
                            continue
                        if m.group(2) == "__indirect_call":
                            src.indirect = True
                            continue
                        dst = lookup(image, m.group(2))
                        if dst is not None and dst is not src:
                            src.calls.add(dst.addr)
                        elif dst is src:
                            src.calls.add(src.addr)  # direct recursion


def lookup(image, title):
    """The function a .ci title names: "file:symbol" for a local or inline one, else "symbol"."""
    path, _, name = title.rpartition(":")
    candidates = image.by_name.get(name, [])
    if len(candidates) <= 1 or not path:
        return candidates[0] if candidates else None
    base = os.path.basename(path)
    for fn in candidates:
        if fn.file == base:
            return fn
    return candidates[0]


# ---------------------------------------------------------------------------------------------
# Worst-case stack: the deepest path from a root, with the bounded re-entries of the rules.


class StackError(Exception):
    pass


class StackWalk:
    def __init__(self, image):
        self.image = image
        self.memo = {}
        self.errors = []
        self.reach = {}
        for fn in image.functions.values():
            fn.display = DEMANGLED.get(fn.names[0], fn.names[0]) if fn.names else None
        # Every copy of a bounded function (an optimiser's clone included) counts for its rule.
        self.bounded = {}  # addr -> rule index
        self.members = {}  # rule index -> addresses
        self.inside = {}  # rule index -> addresses of the functions under which it only yields
        for i, rule in enumerate(rules.REENTRY):
            self.members[i] = {fn.addr for fn in self.matching(rule["function"])}
            for a in self.members[i]:
                self.bounded[a] = i
            self.inside[i] = {fn.addr for p in rule.get("only_yields_inside", [])
                              for fn in self.matching(p)}
        self.guards = set().union(*self.inside.values()) if self.inside else set()

    def matching(self, pattern):
        rx = re.compile(pattern)
        return [fn for fn in self.image.functions.values() if any(
            rx.search(DEMANGLED.get(n, n)) for n in fn.names)]

    def callees(self, fn):
        out = set(fn.calls)
        if fn.indirect:
            targets = rules.indirect_targets(fn.name())
            if targets is None:
                raise StackError("indirect call with no rule in %s" % fn.name())
            for pattern in targets:
                out |= {t.addr for t in self.matching(pattern)}
        return out

    def reaches(self, start, goals):
        """Whether a call of start can lead to any of the addresses in goals."""
        key = (start, goals)
        if key not in self.reach:
            seen, todo = set(), [start]
            while todo:
                a = todo.pop()
                if a in seen:
                    continue
                seen.add(a)
                todo.extend(self.callees(self.image.functions[a]))
            self.reach[key] = bool(seen & goals)
        return self.reach[key]

    def worst(self, addr, counts=(), guards=frozenset(), path=()):
        """(bytes, [functions]) of the deepest stack below and including addr."""
        key = (addr, counts, guards)
        if key in self.memo:
            return self.memo[key]
        if key in path:
            chain = [self.image.functions[k[0]].name() for k in path[path.index(key):]]
            raise StackError("unbounded recursion: " + " -> ".join(chain + [chain[0]]))
        fn = self.image.functions[addr]
        if fn.dynamic:
            raise StackError("frame of dynamic size in %s" % fn.name())
        callees = self.callees(fn)
        restricted = False
        i = self.bounded.get(addr)
        if i is not None:
            c = dict(counts)
            c[i] = c.get(i, 0) + 1
            counts = tuple(sorted(c.items()))
            restricted = (c[i] >= rules.REENTRY[i]["max_active"] or
                          bool(self.inside[i] & guards))
            if restricted:
                members = frozenset(self.members[i])
                callees = {c for c in callees if not self.reaches(c, members)}
        if addr in self.guards:
            guards = guards | {addr}
        best = (0, [])
        for c in sorted(callees):
            below = self.worst(c, counts, guards, path + (key,))
            if below[0] > best[0]:
                best = below
        result = (fn.frame + best[0], [(fn, restricted)] + best[1])
        self.memo[key] = result
        return result


# ---------------------------------------------------------------------------------------------
# The report.

DEMANGLED = {}
SOURCE_OF = {}  # symbol -> "file:line:column" where the compiler found its definition
# Header-only code (the Dash client's templates) is compiled into the objects that use it: such
# a function is counted in the part whose folder holds its source.
SOURCE_PARTS = [
    ("application", re.compile(r"/src/sampler_app/")),
    ("Dash client", re.compile(r"/lib/dash/")),
    ("Telemetry client", re.compile(r"/lib/telemetry/")),
    ("kits", re.compile(r"/lib/kits/")),
]


def attribute_by_source(sections):
    for s in sections:
        if not s.own:
            continue
        source = SOURCE_OF.get(re.sub(r"^\.(text|rodata|data|bss)\.", "", s.name), "")
        for name, pattern in SOURCE_PARTS:
            if pattern.search(source):
                s.part = name
                break


def heap_figures(summary):
    """The heap rows of the report from a sampler-sim summary: ([(label, value, limit)],
    [(bytes, blocks, names)], [problems]). A value of None could not be established."""
    heap = summary.get("heap")
    if not heap or not heap.get("measured"):
        return [], [], ["the simulator did not measure the heap"]
    duration = summary.get("duration", "the run")
    baseline = heap.get("baseline_after", "the first day")
    rows = [
        ("heap, firmware's own blocks, peak (simulated)", heap["peak_bytes"], heap["limit_bytes"]),
        ("heap growth over %s (after the first %s)" % (duration, baseline),
         heap.get("growth_bytes"), 0),
    ]
    problems = []
    if heap.get("failed_frees"):
        problems.append("the firmware freed %d block(s) it never took" % heap["failed_frees"])
    if heap.get("overflowed"):
        problems.append("the firmware held more blocks than the probe follows")
    names = collections.defaultdict(list)
    for part in heap.get("limit_parts", []):
        names[part["bytes"]].append(part["what"])
    contributors = [(b["bytes"], b["blocks"], names.get(b["bytes"], []))
                    for b in heap.get("largest_at_peak", [])]
    return rows, contributors, problems


def heap_report(summary):
    """The report's heap rows as lines, the contributors, and what is over its limit."""
    rows, contributors, problems = heap_figures(summary)
    lines, over = [], []
    for label, value, limit in rows:
        if value is None:
            verdict, shown = "NOT ESTABLISHED", "-"
            over.append(label)
        else:
            verdict = "ok" if value <= limit else "OVER BUDGET"
            if value > limit:
                over.append(label)
            shown = fmt(value) + " B"
        lines.append("  %-54s %10s %10s  %s" % (label, shown, fmt(limit) + " B", verdict))
    for p in problems:
        lines.append("  HEAP: " + p)
        over.append("heap: " + p)
    return lines, contributors, over


# A pump-phase iteration may take 5 % of the 1000 us step interval at 64 MHz.
PUMP_ITERATION_BUDGET = 3200


def chip_report(summary, static_bound):
    """The report's lines of a run on the emulated chip, and what is over its budget."""
    chip = summary.get("chip")
    if not chip:
        return ["  CHIP: the summary is not of a run on the chip (sampler-sim --chip)"], ["chip"]
    lines, over = [], []
    bound = " (static bound %s B)" % fmt(static_bound) if static_bound is not None else ""
    lines.append("  %-54s %10s %10s  %s" % (
        "stack, application thread, painted high-water", fmt(chip["stack_high_water_bytes"]) + " B",
        fmt(chip["stack_bytes"]) + " B", "ok" + bound))
    if static_bound is not None and chip["stack_high_water_bytes"] > static_bound:
        over.append("the painted stack went deeper than the static bound")
        lines.append("  CHIP: the painted stack went deeper than the static bound")
    lines.append("  %-54s %10s" % ("idle pass of loop(), instructions (longest)", "%s (%s)" % (
        fmt(chip["idle_pass_instructions"]), fmt(chip["idle_pass_instructions_max"]))))
    if chip.get("pump_iterations"):
        # The longest iteration bounds the mean as well.
        worst = chip["pump_iteration_instructions_max"]
        verdict = "ok" if worst <= PUMP_ITERATION_BUDGET else "OVER BUDGET"
        if worst > PUMP_ITERATION_BUDGET:
            over.append("pump-phase iteration")
        lines.append("  %-54s %10s %10s  %s" % (
            "pump-phase iteration, instructions, mean / longest",
            "%s / %s" % (fmt(chip["pump_iteration_instructions_mean"]), fmt(worst)),
            fmt(PUMP_ITERATION_BUDGET), verdict))
        lines.append("  %-54s %10s" % ("  of which one link call (none on the device)",
                                       fmt(chip["link_call_instructions"])))
    lines.append("  %-54s %10s" % ("heap peak, the chip's own sizes",
                                   fmt(chip["heap_peak_bytes"]) + " B"))
    return lines, over


def fmt(n):
    return "{:,}".format(n)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build_dir")
    ap.add_argument("--check", action="store_true", help="exit 1 when a budget is not met")
    ap.add_argument("--top", type=int, default=8, help="contributors listed per table")
    ap.add_argument("--heap", metavar="SUMMARY_JSON",
                    help="summary.json of a simulated soak: adds the firmware's heap")
    ap.add_argument("--chip", metavar="SUMMARY_JSON",
                    help="summary.json of a run on the emulated chip: adds what it measured")
    args = ap.parse_args()

    elf = os.path.join(args.build_dir, "sampler-firmware.elf")
    mapfile = os.path.join(args.build_dir, "sampler-firmware.map")
    for f in (elf, mapfile):
        if not os.path.exists(f):
            sys.exit("footprint: %s not found; build the target first (make target)" % f)

    sections = read_map(mapfile)
    image_flash, out_sizes = image_sizes(elf)
    static_ram = sum(out_sizes.get(s, 0) for s in RAM_SECTIONS)

    image = Image(elf)
    read_callgraph_info(args.build_dir, image)
    attribute_by_source(sections)

    flash_by_part = collections.Counter()
    ram_by_part = collections.Counter()
    for s in sections:
        if s.output in FLASH_SECTIONS or s.output == ".data":
            flash_by_part[s.part] += s.size
        if s.output in RAM_SECTIONS:
            ram_by_part[s.part] += s.size
    own_flash = sum(s.size for s in sections
                    if s.own and (s.output in FLASH_SECTIONS or s.output == ".data"))
    symbol_names = [n for fn in image.functions.values() for n in fn.names]
    section_names = [re.sub(r"^\.(text|rodata|data|bss)\.", "", s.name) for s in sections]
    DEMANGLED.update(demangle_all(symbol_names + section_names))

    walk = StackWalk(image)
    stack = {}
    errors = []
    for root in rules.ROOTS:
        fns = image.by_name.get(root)
        if not fns:
            errors.append("root %s is not in the image" % root)
            continue
        try:
            stack[root] = walk.worst(fns[0].addr)
        except StackError as e:
            errors.append(str(e))
    app_root = max(stack, key=lambda r: stack[r][0]) if stack else None
    app_stack = stack[app_root][0] if app_root else None
    isr = None
    try:
        fns = image.by_name.get(rules.INTERRUPT)
        isr = walk.worst(fns[0].addr) if fns else None
    except StackError as e:
        errors.append(str(e))

    figures = [
        ("flash, own code (application, Dash, Telemetry, kits)", own_flash, "own_flash"),
        ("flash, whole image", image_flash, "image_flash"),
        ("static RAM (.data + .bss)", static_ram, "static_ram"),
        ("stack, application thread, worst case", app_stack, "app_stack"),
    ]
    over = []
    print("Footprint of %s (Cortex-M4F, -Os, newlib-nano)" % os.path.relpath(elf))
    print()
    print("  %-54s %10s %10s" % ("", "used", "limit"))
    for label, value, key in figures:
        limit = LIMITS[key]
        if value is None:
            verdict = "NOT ESTABLISHED"
            over.append(label)
            shown = "-"
        else:
            verdict = "ok" if value <= limit else "OVER BUDGET"
            if value > limit:
                over.append(label)
            shown = fmt(value) + " B"
        print("  %-54s %10s %10s  %s" % (label, shown, fmt(limit) + " B", verdict))
    heap_contributors = []
    if args.heap:
        if not os.path.exists(args.heap):
            sys.exit("footprint: %s not found; the soak did not finish" % args.heap)
        with open(args.heap) as f:
            lines, heap_contributors, heap_over = heap_report(json.load(f))
        for line in lines:
            print(line)
        over.extend(heap_over)
    else:
        print("  heap: measured by the simulator (footprint.py --heap SUMMARY_JSON of a soak)")
    if args.chip:
        if not os.path.exists(args.chip):
            sys.exit("footprint: %s not found; the run on the chip did not finish" % args.chip)
        with open(args.chip) as f:
            summary = json.load(f)
        print()
        print("Measured on the emulated chip (sampler-sim --chip, %s):" % summary.get("scenario"))
        lines, chip_over = chip_report(summary, app_stack)
        for line in lines:
            print(line)
        over.extend(chip_over)
    print()

    print("Flash by part (bytes):")
    for name, own, _ in PARTS + [("other (linker)", False, None)]:
        if flash_by_part.get(name):
            print("  %8s  %s%s" % (fmt(flash_by_part[name]), name, "  [own code]" if own else ""))
    print()
    print_largest("Largest in own code (flash):", [
        s for s in sections if s.own and s.output in FLASH_SECTIONS + (".data",)], args.top)
    print_largest("Largest in the runtime and backend (flash):", [
        s for s in sections if not s.own and s.output in FLASH_SECTIONS + (".data",)], args.top,
        by_object=True)
    if heap_contributors:
        print("Heap blocks live at the peak (host sizes; the chip's pointers are half as wide):")
        for size, blocks, names in heap_contributors:
            print("  %8s  %s%s" % (fmt(size) + " B", "x%d  " % blocks if blocks > 1 else "",
                                   ", ".join(names) or "(no block of the design has this size)"))
        print()
    print("Static RAM by part (bytes): " + ", ".join(
        "%s %s" % (name, fmt(n)) for name, n in ram_by_part.most_common()))
    print_largest("Largest in static RAM:", [s for s in sections if s.output in RAM_SECTIONS],
                  args.top)

    for root, (total, chain) in sorted(stack.items()):
        print("Stack from %s: %s B%s" % (DEMANGLED.get(root, root), fmt(total),
                                         "  (worst case)" if root == app_root else ""))
    if app_root:
        print("Deepest path, from %s (frame bytes, function):" % DEMANGLED.get(app_root, app_root))
        for fn, restricted in stack[app_root][1]:
            note = "  [re-entry bound: only yields]" if restricted else ""
            src = "" if fn.frame_source == "compiler" else "  (frame from the image)"
            print("  %6s  %s%s%s" % (fmt(fn.frame), shorten(fn.name()), src, note))
        print("Largest frames on that path: " + ", ".join(
            "%s %s" % (shorten(fn.name(), 40), fmt(fn.frame)) for fn, _ in
            sorted(stack[app_root][1], key=lambda x: -x[0].frame)[:4]))
    for line in rules.DESCRIPTION:
        print("  " + line)
    if isr is not None and app_stack is not None:
        total = app_stack + EXCEPTION_FRAME + isr[0]
        print("Interrupts on the same stack: %s B exception frame (with FP state) + %s B in %s;"
              % (EXCEPTION_FRAME, isr[0], rules.INTERRUPT))
        print("  application worst case + interrupt = %s of the %s B stack (%s B free)"
              % (fmt(total), fmt(STACK_REGION), fmt(STACK_REGION - total)))
    for e in errors:
        print("STACK BOUND NOT ESTABLISHED: " + e)
    print()
    if over or errors:
        print("footprint: budget not met: " + "; ".join(over + errors))
    else:
        print("footprint: every budget met")
    if args.check and (over or errors):
        sys.exit(1)


def shorten(name, width=90):
    return name if len(name) <= width else name[:width - 3] + "..."


def print_largest(title, sections, top, by_object=False):
    totals = collections.Counter()
    where = {}
    for s in sections:
        if by_object:
            key = short_object(s.path)
        else:
            raw = re.sub(r"^\.(text|rodata|data|bss)\.", "", s.name)
            key = DEMANGLED.get(raw, raw)
        totals[key] += s.size
        where[key] = s.part
    print(title)
    for key, size in totals.most_common(top):
        print("  %8s  %-72s %s" % (fmt(size), shorten(key, 72), where[key]))
    print()


if __name__ == "__main__":
    main()
