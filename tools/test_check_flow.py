#!/usr/bin/env python3
"""The flow check's own reasoning, on small trees made for each case, and on the project."""
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_flow  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent


def make_tree(base: pathlib.Path, files: dict):
    """A sim/ tree with a folder for every room of the flow and `files` in it."""
    for room in check_flow.ALLOWED:
        (base / "sim" / room / "src").mkdir(parents=True, exist_ok=True)
        (base / "sim" / room / "CMakeLists.txt").write_text(
            f"add_library(sim_{room} STATIC src/a.cpp)\n")
    for rel, text in files.items():
        path = base / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


class FlowCheck(unittest.TestCase):
    def faults(self, files):
        with tempfile.TemporaryDirectory() as tmp:
            make_tree(pathlib.Path(tmp), files)
            return check_flow.faults(pathlib.Path(tmp))

    def test_the_project_flows_one_way(self):
        self.assertEqual(check_flow.faults(ROOT), [])

    def test_an_include_from_later_in_the_flow_is_a_fault(self):
        cases = [
            ("run", "sim/report/run_report.h"),
            ("run", "sim/analysis/analysis.h"),
            ("record", "sim/run/simulation.h"),
            ("report", "sim/run/simulation.h"),
            ("peers", "sim/console/console_server.h"),
            ("analysis", "sim/report/run_report.h"),
            ("dashboard", "sim/console/live_console.h"),
            ("scenario", "sim/record/run_record.h"),
        ]
        for room, header in cases:
            with self.subTest(room=room, header=header):
                found = self.faults({f"sim/{room}/src/a.cpp": f'#include "{header}"\n'})
                self.assertEqual(len(found), 1, found)
                self.assertIn(f"{room} includes {header}", found[0])

    def test_an_include_from_earlier_in_the_flow_is_not(self):
        cases = [
            ("run", "sim/record/run_record.h"),
            ("report", "sim/record/run_record.h"),
            ("report", "sim/analysis/analysis.h"),
            ("peers", "sim/dashboard/console_server.h"),
            ("console", "sim/dashboard/console_server.h"),
            ("cli", "sim/session/session.h"),
            # Not a room: the platform's headers.
            ("record", "sim/clock.h"),
        ]
        for room, header in cases:
            with self.subTest(room=room, header=header):
                self.assertEqual(
                    self.faults({f"sim/{room}/src/a.cpp": f'#include "{header}"\n'}), [])

    def test_a_header_excepted_for_one_room_is_a_fault_in_another(self):
        self.assertEqual(
            self.faults({"sim/analysis/src/a.cpp": '#include "sim/report/text_escape.h"\n'}), [])
        found = self.faults({"sim/record/src/a.cpp": '#include "sim/report/text_escape.h"\n'})
        self.assertEqual(len(found), 1, found)

    def test_a_link_to_a_library_later_in_the_flow_is_a_fault(self):
        found = self.faults({
            "sim/run/CMakeLists.txt":
                "add_library(sim_run STATIC src/a.cpp)\n"
                "target_link_libraries(sim_run PUBLIC sim_record PRIVATE sim_report)\n"})
        self.assertEqual(len(found), 1, found)
        self.assertIn("run links sim_report", found[0])

    def test_a_room_the_flow_does_not_place_is_a_fault(self):
        found = self.faults({"sim/elsewhere/src/a.cpp": "\n"})
        self.assertEqual(len(found), 1, found)
        self.assertIn("sim/elsewhere", found[0])


if __name__ == "__main__":
    unittest.main()
