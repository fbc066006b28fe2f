#!/usr/bin/env python3
"""Tests of the footprint report's own reasoning: the stack walk over small call graphs with
bounded re-entry and indirect calls, the frame sizes read from disassembly, and the map file
reading. A fault here would let a budget pass unseen."""

import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import footprint  # noqa: E402


def image(graph, indirect=()):
    """An image from {name: (frame, [callee names])}; names in `indirect` call indirectly."""
    img = footprint.Image.__new__(footprint.Image)
    img.functions, img.by_name = {}, {}
    for i, name in enumerate(graph):
        fn = footprint.Function(0x100 + 4 * i)
        fn.names, fn.frame, fn.frame_source = [name], graph[name][0], "compiler"
        fn.indirect = name in indirect
        img.functions[fn.addr] = fn
        img.by_name[name] = [fn]
    for name, (_, callees) in graph.items():
        img.by_name[name][0].calls = {img.by_name[c][0].addr for c in callees}
    return img


class Rules:
    """Stands in for footprint_rules while a test runs."""

    def __init__(self, reentry=(), indirect=()):
        self.REENTRY = list(reentry)
        self.INDIRECT = list(indirect)

    def indirect_targets(self, caller):
        for pattern, targets in self.INDIRECT:
            if pattern == caller:
                return targets
        return None


class StackWalkTest(unittest.TestCase):
    def walk(self, graph, root, reentry=(), indirect=(), indirect_callers=()):
        saved = footprint.rules
        footprint.rules = Rules(reentry, indirect)
        try:
            img = image(graph, indirect_callers)
            w = footprint.StackWalk(img)
            total, chain = w.worst(img.by_name[root][0].addr)
            return total, [fn.names[0] for fn, _ in chain]
        finally:
            footprint.rules = saved

    def test_deepest_branch_adds_every_frame_on_it(self):
        graph = {"loop": (16, ["small", "big"]), "small": (400, []),
                 "big": (24, ["leaf"]), "leaf": (500, [])}
        self.assertEqual(self.walk(graph, "loop"), (540, ["loop", "big", "leaf"]))

    def test_recursion_without_a_rule_is_refused(self):
        graph = {"loop": (8, ["a"]), "a": (8, ["b"]), "b": (8, ["a"])}
        with self.assertRaisesRegex(footprint.StackError, "unbounded recursion: a -> b -> a"):
            self.walk(graph, "loop")

    def engine(self):
        # run -> input -> handler -> write -> throttle -> run; run also yields.
        return {
            "loop": (16, ["write"]),
            "write": (1000, ["throttle"]),
            "throttle": (24, ["run"]),
            "run": (32, ["yield", "input"]),
            "yield": (8, []),
            "input": (1100, ["dispatch", "login"]),
            "login": (24, ["throttle"]),
            "dispatch": (80, ["handler"]),
            "handler": (8, ["write"]),
        }

    def test_reentry_stops_at_its_bound_and_the_last_only_yields(self):
        rule = {"function": "^run$", "max_active": 3}
        total, chain = self.walk(self.engine(), "loop", reentry=[rule])
        self.assertEqual(chain.count("run"), 3)
        self.assertEqual(chain[-2:], ["run", "yield"])
        self.assertEqual(total, sum(self.engine()[f][0] for f in chain))

    def test_run_inside_a_handler_only_yields(self):
        rule = {"function": "^run$", "max_active": 3, "only_yields_inside": ["^dispatch$"]}
        _, chain = self.walk(self.engine(), "loop", reentry=[rule])
        # The deepest path reads a message in both full runs, the second through a login.
        self.assertEqual(chain.count("run"), 3)
        self.assertEqual(chain.count("dispatch"), 1)
        self.assertGreater(chain.index("dispatch"), chain.index("login"))
        self.assertEqual(chain[-1], "yield")

    def test_every_clone_of_a_bounded_function_counts_for_its_rule(self):
        graph = {"loop": (8, ["run"]), "run": (32, ["run.isra"]),
                 "run.isra": (32, ["run"])}
        rule = {"function": "^run", "max_active": 3}
        _, chain = self.walk(graph, "loop", reentry=[rule])
        self.assertEqual(len([f for f in chain if f.startswith("run")]), 3)

    def test_indirect_call_needs_a_rule_and_reaches_its_targets(self):
        graph = {"loop": (8, ["dispatch"]), "dispatch": (16, []),
                 "handlerA": (40, []), "handlerB": (400, [])}
        with self.assertRaisesRegex(footprint.StackError, "indirect call with no rule in dispatch"):
            self.walk(graph, "loop", indirect_callers=["dispatch"])
        total, chain = self.walk(graph, "loop", indirect=[("dispatch", ["^handler"])],
                                 indirect_callers=["dispatch"])
        self.assertEqual((total, chain), (424, ["loop", "dispatch", "handlerB"]))

    def test_frame_of_dynamic_size_is_refused(self):
        graph = {"loop": (8, ["vla"]), "vla": (16, [])}
        saved = footprint.rules
        footprint.rules = Rules()
        try:
            img = image(graph)
            img.by_name["vla"][0].dynamic = True
            with self.assertRaisesRegex(footprint.StackError, "dynamic size in vla"):
                footprint.StackWalk(img).worst(img.by_name["loop"][0].addr)
        finally:
            footprint.rules = saved


class DisassemblyTest(unittest.TestCase):
    def frame(self, lines):
        img = footprint.Image.__new__(footprint.Image)
        img.functions, img.by_name = {}, {"callee": [footprint.Function(0x40)]}
        fn = footprint.Function(0x10)
        fn.frame = 0
        for line in lines:
            op, _, args = line.partition("\t")
            img._frame_and_calls(fn, op, args)
        return fn

    def test_pushes_and_subtractions_add_up(self):
        fn = self.frame(["push\t{r4, r5, r6, r7, lr}", "vpush\t{d8-d9}", "sub\tsp, #52",
                         "sub.w\tsp, sp, #1024", "str.w\tlr, [sp, #-4]!",
                         "stmdb\tsp!, {r4, r5, r6, r7, r8, r9, sl, fp, lr}"])
        self.assertEqual(fn.frame, 20 + 16 + 52 + 1024 + 4 + 36)
        self.assertFalse(fn.dynamic)

    def test_calls_and_indirect_calls(self):
        fn = self.frame(["bl\t40 <callee>", "blx\tr3"])
        self.assertEqual(fn.calls, {0x40})
        self.assertTrue(fn.indirect)
        self.assertFalse(self.frame(["bx\tlr", "pop\t{r4, pc}"]).indirect)

    def test_stack_pointer_moved_by_a_register_is_dynamic(self):
        self.assertTrue(self.frame(["sub.w\tsp, sp, r3"]).dynamic)


MAP = """Archive member included to satisfy reference by file (symbol)

Discarded input sections

 .text.unused   0x00000000       0x40 src/sampler_app/CMakeFiles/sampler_app.dir/a.cpp.obj

Linker script and memory map

.text           0x00000040     0x1000
 .text._Z5setupv
                0x00000040      0x1b0 src/sampler_app/CMakeFiles/sampler_app.dir/state_machine.cpp.obj
 .text          0x000001f0       0x80 /usr/lib/arm-none-eabi/lib/libc_nano.a(lib_a-memcpy.o)
 .rodata.kTable
                0x00000270       0x20 lib/dash/libdash_client.a(DashHandlers.cpp.obj)

.data           0x20001800       0x10 load address 0x00001040
 .data.Time_old
                0x20001800        0x4 src/sampler_app/CMakeFiles/sampler_app.dir/globals.cpp.obj

.bss            0x20001810      0x190
 .bss.measurements
                0x20001810      0x190 src/sampler_app/CMakeFiles/sampler_app.dir/globals.cpp.obj
"""


class MapTest(unittest.TestCase):
    def test_placed_sections_with_their_output_section_and_part(self):
        with tempfile.NamedTemporaryFile("w", suffix=".map", delete=False) as f:
            f.write(MAP)
        try:
            sections = footprint.read_map(f.name)
        finally:
            os.unlink(f.name)
        got = [(s.output, s.name, s.size, s.part, s.own) for s in sections]
        self.assertEqual(got, [
            (".text", ".text._Z5setupv", 0x1b0, "application", True),
            (".text", ".text", 0x80, "C library (newlib-nano, libm)", False),
            (".text", ".rodata.kTable", 0x20, "Dash client", True),
            (".data", ".data.Time_old", 4, "application", True),
            (".bss", ".bss.measurements", 0x190, "application", True),
        ])



def soak_summary(**heap):
    """A sampler-sim summary of a 7-day soak whose heap figures are `heap` over sound ones."""
    figures = {
        "measured": True, "peak_bytes": 1994, "peak_blocks": 8, "limit_bytes": 2026,
        "failed_frees": 0, "overflowed": False, "baseline_after": "1d", "growth_bytes": 0,
        "largest_at_peak": [{"bytes": 700, "blocks": 2}, {"bytes": 320, "blocks": 1},
                            {"bytes": 3, "blocks": 1}],
        "limit_parts": [{"what": "payload block", "bytes": 700},
                        {"what": "dot block", "bytes": 320},
                        {"what": "answer block", "bytes": 700}],
    }
    figures.update(heap)
    return {"duration": "7d", "heap": figures}


class HeapTest(unittest.TestCase):
    def test_sound_soak_meets_both_limits(self):
        lines, _, over = footprint.heap_report(soak_summary())
        self.assertEqual(over, [])
        self.assertEqual(len(lines), 2)
        self.assertRegex(lines[0], r"peak.* 1,994 B +2,026 B  ok$")
        self.assertRegex(lines[1], r"growth over 7d \(after the first 1d\) +0 B +0 B  ok$")

    def test_every_fault_is_over_budget(self):
        cases = [
            ({"peak_bytes": 2027}, "peak", "OVER BUDGET"),
            ({"growth_bytes": 1}, "growth", "OVER BUDGET"),
            ({"growth_bytes": None}, "growth", "NOT ESTABLISHED"),
            ({"failed_frees": 2}, "never took", "HEAP:"),
            ({"overflowed": True}, "more blocks", "HEAP:"),
            ({"measured": False}, "did not measure", "HEAP:"),
        ]
        for heap, what, verdict in cases:
            with self.subTest(heap=heap):
                lines, _, over = footprint.heap_report(soak_summary(**heap))
                self.assertEqual(len(over), 1)
                self.assertIn(what, over[0])
                self.assertTrue(any(verdict in l and what in l for l in lines), lines)

    def test_contributors_named_by_the_design_blocks_of_their_size(self):
        _, contributors, _ = footprint.heap_report(soak_summary())
        self.assertEqual(contributors, [(700, 2, ["payload block", "answer block"]),
                                        (320, 1, ["dot block"]), (3, 1, [])])

    def test_summary_without_heap_is_not_measured(self):
        lines, contributors, over = footprint.heap_report({"duration": "7d"})
        self.assertEqual((contributors, len(over)), ([], 1))
        self.assertIn("did not measure", lines[0])


def chip_summary(**chip):
    figures = {"stack_high_water_bytes": 2856, "stack_bytes": 6144, "idle_pass_instructions": 1117,
               "idle_pass_instructions_max": 1615, "pump_iterations": 414732,
               "pump_iteration_instructions_mean": 2899, "pump_iteration_instructions_max": 3100,
               "link_call_instructions": 342, "heap_peak_bytes": 1770}
    figures.update(chip)
    return {"scenario": "default", "chip": figures}


class ChipTest(unittest.TestCase):
    def test_figures_within_their_bounds_are_ok(self):
        lines, over = footprint.chip_report(chip_summary(), 3456)
        self.assertEqual(over, [])
        self.assertRegex(lines[0], r"painted high-water +2,856 B +6,144 B  ok \(static bound 3,456 B\)")
        self.assertTrue(any(re.search(r"2,899 / 3,100 +3,200  ok", l) for l in lines), lines)

    def test_what_exceeds_its_bound_is_named(self):
        cases = [
            ({"pump_iteration_instructions_max": 3201}, "pump-phase iteration"),
            ({"stack_high_water_bytes": 3457}, "deeper than the static bound"),
        ]
        for chip, what in cases:
            with self.subTest(chip=chip):
                _, over = footprint.chip_report(chip_summary(**chip), 3456)
                self.assertEqual(len(over), 1)
                self.assertIn(what, over[0])

    def test_a_host_run_has_no_chip_figures(self):
        lines, over = footprint.chip_report({"scenario": "default"}, 3456)
        self.assertEqual(over, ["chip"])
        self.assertIn("not of a run on the chip", lines[0])


if __name__ == "__main__":
    unittest.main()
