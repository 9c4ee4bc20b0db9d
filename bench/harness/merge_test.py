"""Runs of several machines as one table: every file is untrusted input, every machine named exactly."""

import contextlib
import io
import json
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import compare, merge, writers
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
            ("a ratio beyond any float", row_with(ratio=10**400), "`ratio` must be a finite number above 0"),
            ("rounds beyond any float", {**GOOD, "rounds": 10**400}, "`rounds` must be a whole number"),
            ("cores beyond any float", machine_with(cores=10**400), "machine.cores must be a number"),
            ("rounds not whole", {**GOOD, "rounds": 2.5}, "`rounds` must be a whole number"),
            ("nested too deep to read", b"[" * 100000 + b"]" * 100000, "nested too deep"),
            ("an estimate outside its own interval", row_with(ratio=5.0, ratio_low=1.0, ratio_high=1.2),
             "`ratio` 5.0 is outside its own interval (1.0 to 1.2)"),
            ("smoke not a boolean", {**GOOD, "smoke": "yes"}, "`smoke` must be true or false"),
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
                # A refused merge touches nothing, as a refused run does: the earlier merge stands as it was.
                self.assertEqual([(f.name, f.read_text()) for f in (folder / "out").iterdir()],
                                 [("merged.md", "from an earlier merge")])

    def test_only_a_regular_file_of_a_sane_size_is_read(self):
        def fifo(folder):
            os.mkfifo(folder / "fifo.json")
            return folder / "fifo.json"

        def huge(folder):
            with open(folder / "huge.json", "wb") as f:
                f.truncate(merge.LIMIT + 1)  # sparse: no disk taken
            return folder / "huge.json"
        cases = [("a FIFO, which would never end", fifo, "not a regular file"),
                 ("/dev/zero, which would never fit", lambda _: Path("/dev/zero"), "not a regular file"),
                 ("a folder", lambda folder: folder, "not a regular file"),
                 ("a file above the limit", huge, "larger than 64 MiB"),
                 ("a file that is not there", lambda folder: folder / "none.json", "cannot be read")]
        for what, make, said in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as work:
                folder = Path(work)
                code, told = quietly([make(folder)], folder / "out")
                self.assertEqual(code, 2)
                self.assertIn(said, told)
                self.assertEqual(len(told.splitlines()), 1, told)

    def test_a_folder_it_cannot_write_in_is_refused_before_anything_is_written(self):
        with tempfile.TemporaryDirectory() as work:
            (Path(work) / "good.json").write_text(json.dumps(GOOD))
            (Path(work) / "file").write_text("")
            for out, said in ((Path(work) / "file", "is a file"), (Path("/proc/self"), "cannot write in /proc/self")):
                with self.subTest(str(out)):
                    code, told = quietly([Path(work) / "good.json"], out)
                    self.assertEqual(code, 2)
                    self.assertIn(said, told)

    def test_what_a_run_said_of_itself_is_kept(self):
        runs = {"a/compare.json": {**GOOD, "format": 3, "smoke": True, "rounds": 1, "noise_floor_percent": None},
                "b/compare.json": {**GOOD, "format": 3, "rounds": 8, "noise_floor_percent": None},
                "old.json": {**GOOD, "format": 1, "rounds": 8}}
        with tempfile.TemporaryDirectory() as work:
            paths = []
            for name, data in runs.items():
                path = Path(work) / name
                path.parent.mkdir(exist_ok=True)
                path.write_text(json.dumps(data))
                paths.append(path)
            code, told = quietly(paths, Path(work) / "out")
            self.assertEqual(code, 0, told)
            table = (Path(work) / "out" / "merged.md").read_text()
        head = table.splitlines()[0]
        # Two files of one name are told apart by their paths.
        self.assertIn(f"[{Path(work) / 'a/compare.json'}] (smoke)", head)
        self.assertIn(f"[{Path(work) / 'b/compare.json'}] (ratio", head)
        self.assertIn("[old] (ratio", head)
        cases = [(f"Machine 1: {Path(work) / 'a/compare.json'}, baseline g++, 1 round, noise floor not measured "
                  "(1 round: too few for an interval of its ratio)", "A smoke run: no figure here means anything"),
                 (f"Machine 2: {Path(work) / 'b/compare.json'}, baseline g++, 8 rounds, noise floor not measured "
                  "in that run", None),
                 ("Machine 3: old.json, baseline g++, 8 rounds, noise floor not measured (a run before compare "
                  "measured it)", None)]
        for said, smoke in cases:
            with self.subTest(said):
                line = next(line for line in table.splitlines() if line.startswith(said[:10]))
                self.assertTrue(line.startswith(said), line)
                self.assertEqual(smoke is not None, "smoke run" in line)

    def test_a_file_name_reaches_the_table_and_the_chart_as_text(self):
        names = [b"nu\xffx.json", "e\x1b]0;TITLE\x07\x1b[31mred.json".encode(), "r\u202eev\u200b.json".encode()]
        shown = ["nu\\xffx", "e\\x1b]0;TITLE\\x07\\x1b[31mred", "r\\u202eev\\u200b"]
        with tempfile.TemporaryDirectory() as work:
            paths = []
            for name in names:
                path = Path(os.fsdecode(os.path.join(os.fsencode(work), name)))
                path.write_text(json.dumps(GOOD))
                paths.append(path)
            code, told = quietly(paths, Path(work) / "out")
            self.assertEqual(code, 0, told)
            table = (Path(work) / "out" / "merged.md").read_text()
            for text in (table, told):
                for name in shown:
                    self.assertIn(f"[{name}]", text)  # the heading
                    self.assertIn(f": {name}.json, baseline", text)  # the note
                self.assertFalse(set(text) & set("\x1b\x07\u202e\u200b\udcff"))
            if shutil.which("gnuplot"):
                self.assertIn("[nu\\xffx]", (Path(work) / "out" / "merged.svg").read_text())

    def test_options_a_merge_does_not_read_are_refused(self):
        cases = [(["--rounds", "0", "--seconds", "5", "--variants", "/nonexistent", "--source", "/nonexistent"], 2,
                  "not --source, --variants, --rounds, --seconds"),
                 (["--smoke", "--no-pin"], 2, "not --no-pin, --smoke"),
                 (["--rounds", "8"], 2, "not --rounds"),  # the default, given: still refused
                 ([], 0, "wrote")]
        with tempfile.TemporaryDirectory() as work:
            (Path(work) / "good.json").write_text(json.dumps(GOOD))
            for extra, status, said in cases:
                with self.subTest(extra), contextlib.redirect_stderr(io.StringIO()) as err, \
                        contextlib.redirect_stdout(io.StringIO()) as out:
                    try:
                        code = compare.main(["--merge", str(Path(work) / "good.json"), "--out", str(Path(work) / "out"),
                                             *extra])
                    except SystemExit as e:
                        code = e.code
                    self.assertEqual(code, status)
                    self.assertIn(said, err.getvalue() + out.getvalue())

    @unittest.skipUnless(shutil.which("gnuplot"), "needs gnuplot (Debian 12: gnuplot-nox)")
    def test_a_full_disk_keeps_the_earlier_merge(self):
        with tempfile.TemporaryDirectory() as work:
            disk = Path(work) / "disk"
            disk.mkdir()
            if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(disk)],
                                                   capture_output=True).returncode != 0:
                self.skipTest("needs to mount a small tmpfs (root)")
            try:
                self.fill_and_merge(Path(work), disk)
            finally:
                subprocess.run(["umount", str(disk)], check=True)

    def fill_and_merge(self, work, disk):
        (work / "a.json").write_text(json.dumps(GOOD))
        (work / "b.json").write_text(json.dumps({**GOOD, "rows": [*GOOD["rows"], {"name": "clang++", "ratio": 1.1}]}))
        out = disk / "out"
        self.assertEqual(quietly([work / "a.json"], out)[0], 0)
        earlier = {p.name: p.read_bytes() for p in out.iterdir()}
        self.assertEqual(sorted(earlier), sorted(merge.MERGED))
        failed = 0
        for free in (32768, 24576, 16384, 12288, 8192, 4096, 0):
            with self.subTest(free=free):
                room = os.statvfs(disk)
                filler = disk / "filler"
                with open(filler, "wb") as f:
                    try:
                        f.write(b"x" * max(0, room.f_bavail * room.f_frsize - free))
                    except OSError:
                        pass
                code, told = quietly([work / "a.json", work / "b.json"], out)
                filler.unlink()
                self.assertIn(code, (0, 1), told)
                now = {p.name: p.read_bytes() for p in out.iterdir()}
                if code == 1:
                    failed += 1
                    self.assertIn("compare --merge: ", told.splitlines()[-1])
                    self.assertEqual(now, earlier)
                else:
                    self.assertTrue(writers.whole_chart(out / "merged.svg") and writers.whole_chart(out / "merged.png"))
                    earlier = now
        self.assertGreater(failed, 0, "the disk never filled")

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
