"""Runs of several machines as one table: every file is untrusted input, every machine named exactly."""

import contextlib
import io
import json
import shutil
import tempfile
import unittest
from pathlib import Path

from harness import merge
from harness.testsupport import FIXTURES, SOURCE

GOOD = {"format": 3, "machine": {"cpu": "CPU"}, "baseline": "g++", "rows": [{"name": "g++", "ratio": 1.0}]}


def quietly(paths, out):
    with contextlib.redirect_stdout(io.StringIO()) as told:
        code = merge.merge(paths, out, print)
    return code, told.getvalue()


class Merge(unittest.TestCase):
    def test_a_column_per_machine(self):
        with tempfile.TemporaryDirectory() as work:
            folder = Path(work)
            paths = []
            for i, ratio in enumerate((1.04, 1.5), 1):
                rows = [{"name": "g++", "ratio": 1.0, "ratio_low": None, "ratio_high": None, "status": ""},
                        {"name": "g++ CET", "ratio": ratio, "ratio_low": ratio - 0.01, "ratio_high": ratio + 0.01,
                         "status": ""}]
                if i == 2:
                    rows.append({"name": "clang++ CFI", "ratio": None, "status": "not found: clang++"})
                path = folder / f"m{i}.json"
                path.write_text(json.dumps({"machine": {"cpu": f"CPU {i}", "cores": 2, "cores_usable": 2},
                                            "baseline": "g++", "rows": rows}))
                paths.append(path)
            self.assertEqual(quietly(paths, folder / "merged")[0], 0)
            table = (folder / "merged" / "merged.md").read_text()
            self.assertIn("machine 1: CPU 1 (identity not recorded) [m1]", table)
            self.assertIn("| g++ CET | 1.040 (1.030–1.050) | 1.500 (1.490–1.510) |", table)
            self.assertIn("| clang++ CFI | not run | not found: clang++ |", table)

    def test_recorded_runs_of_every_format_with_each_machine_told_apart(self):
        runs = [SOURCE / "docs/results/amd-epyc-5-cores-hardening.json",
                SOURCE / "docs/results/amd-epyc-15-cores-hardening.json", FIXTURES / "compare-smoke-format3.json"]
        with tempfile.TemporaryDirectory() as work:
            code, told = quietly(runs, Path(work))
            self.assertEqual(code, 0, told)
            table = (Path(work) / "merged.md").read_text()
        head = table.splitlines()[0]
        # The run that recorded the CPU exactly says so in its heading; the older ones cannot.
        self.assertIn("machine 3: AMD EPYC (CPU AuthenticAMD family 25 model 17 stepping 1, microcode 0x1000065", head)
        self.assertIn("machine 1: AMD EPYC (identity not recorded; cores 5;", head)
        self.assertIn("machines 1 and 3 both say 'AMD EPYC', and machine 1 recorded no more than that name", told)

    def test_a_file_it_cannot_trust_is_refused_and_nothing_written(self):
        machine_with = lambda **kv: {**GOOD, "machine": {"cpu": "CPU", **kv}}  # noqa: E731
        row_with = lambda **kv: {**GOOD, "rows": [{"name": "g++", "ratio": 1.0, **kv}]}  # noqa: E731
        cases = [
            ("no machine.cpu", {**GOOD, "machine": {"cores": 2}}, "naming its `cpu`"),
            ("machine empty", {**GOOD, "machine": {}}, "naming its `cpu`"),
            ("an escape in the cpu", machine_with(cpu="CPU\x1b[2J"), "naming its `cpu` in text without control"),
            ("a newline in the cpu", machine_with(cpu="CPU\nX"), "without control characters"),
            ("a ratio as a string", row_with(ratio="1.0"), "`ratio` must be a finite number above 0"),
            ("a ratio that is not a number", row_with(ratio=float("nan")), "`ratio` must be a finite number"),
            ("an infinite ratio", row_with(ratio=float("inf")), "`ratio` must be a finite number"),
            ("a negative ratio", row_with(ratio=-1), "`ratio` must be a finite number above 0"),
            ("a ratio true", row_with(ratio=True), "`ratio` must be a finite number above 0"),
            ("an interval upside down", row_with(ratio_low=1.2, ratio_high=1.1), "`ratio_low` is above"),
            ("a newline in a row's name", {**GOOD, "rows": [{"name": "g++\n| x |", "ratio": 1.0}]},
             "row 1 must be a table with a `name` in text"),
            ("an escape in a status", row_with(status="\x1b]0;title\x07"), "`status` must be text without control"),
            ("cleared variables as a list", machine_with(environment_cleared_for_builds=["CXX"]),
             "machine.environment_cleared_for_builds must be a table"),
            ("a bidi override in the kernel", machine_with(kernel="Linux\u202e"), "machine.kernel must be text"),
            ("format true", {**GOOD, "format": True}, "format a boolean (True)"),
            ("a newer format", {**GOOD, "format": 99}, "format a number (99)"),
            ("rows not a list", {**GOOD, "rows": {}}, "`rows` must be a list"),
            ("a row without a name", {**GOOD, "rows": [{"ratio": 1.0}]}, "row 1 must be a table with a `name`"),
            ("a floor that is not a number", {**GOOD, "noise_floor_percent": float("inf")}, "`noise_floor_percent`"),
            ("not an object", [1, 2], "not a JSON object"),
            ("not UTF-8", b"\xff{}", "not a compare.json"),
        ]
        for what, data, said in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as work:
                folder = Path(work)
                bad = folder / "bad.json"
                bad.write_bytes(data if isinstance(data, bytes) else json.dumps(data).encode())
                (folder / "good.json").write_text(json.dumps(GOOD))
                (folder / "out").mkdir()
                (folder / "out" / "merged.md").write_text("from an earlier merge")
                code, told = quietly([folder / "good.json", bad], folder / "out")
                self.assertEqual(code, 2)
                self.assertIn(said, told)
                self.assertEqual(list((folder / "out").iterdir()), [])

    @unittest.skipUnless(shutil.which("gnuplot"), "needs gnuplot (Debian 12: gnuplot-nox)")
    def test_a_colleagues_file_runs_nothing_when_its_chart_is_drawn(self):
        with tempfile.TemporaryDirectory() as work:
            folder = Path(work)
            hostile = {**GOOD, "machine": {"cpu": "CPU `touch PWNED1`"},
                       "rows": [{"name": "g++ $(touch PWNED2) `touch PWNED3`", "ratio": 1.2}]}
            (folder / "theirs.json").write_text(json.dumps(hostile))
            code, _ = quietly([folder / "theirs.json"], folder / "out")
            self.assertEqual(code, 0)
            self.assertTrue((folder / "out" / "merged.svg").is_file())
            self.assertEqual(list(folder.rglob("PWNED*")) + list(Path.cwd().glob("PWNED*")), [])


if __name__ == "__main__":
    unittest.main()
