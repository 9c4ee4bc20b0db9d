"""compare's rows, its refusals, its report and its signals, with small programs in place of builds."""

import contextlib
import io
import json
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
import unittest.mock
from pathlib import Path

from harness import compare, report, running, stats
from harness.pipeline import Layout, Program, Row, Settings
from harness.testsupport import SOURCE, gone_within, no_children_left, program, script
from harness.variants import Variant

QUICK = Settings(smoke=False, seconds=0.2, timeout=3.0, rounds=6, startup_runs=2, passes=1, pin=False, paddings=())


def give(row, argv, count=500_000, layouts=(Layout.of(0),)):
    """Makes `row` a built and proven row whose program is `argv`."""
    row.programs = [Program(layout, list(argv)) for layout in layouts]
    row.count, row.calibration_seconds = count, None


class CompareRows(unittest.TestCase):
    def test_one_bad_row_never_costs_the_others(self):
        with tempfile.TemporaryDirectory() as work:
            folder = Path(work)
            counter = folder / "crash-count"
            crash_third = (f"import os; n = os.path.getsize({str(counter)!r}) if os.path.exists({str(counter)!r}) "
                           f"else 0; open({str(counter)!r}, 'a').write('x')\n"
                           "    if n == 2: os.kill(os.getpid(), 11)")
            # The hung row gets 3 s: the others' runs, a few ms each, stay far below it on a loaded machine.
            variants = [Variant("fine", "x"), Variant("slower", "x", baseline="fine"), Variant("crashes", "x"),
                        Variant("hangs", "x"), Variant("never built", "x", expect=("build failed",))]
            run = compare.Run(QUICK, variants, folder, folder)
            fine, slower, crashes, hangs, unbuilt = run.rows
            # Work of its own in every program timed: one that only starts has a time a tick of noise about 0,
            # which a loaded machine makes negative, and such a round is refused.
            give(fine, program(folder, "fine", "for i in range(int(sys.argv[-1]) // 4): total = i"))
            give(slower, program(folder, "slower", "for i in range(int(sys.argv[-1])): total = i"))
            give(crashes, program(folder, "crashes", crash_third))
            give(hangs, program(folder, "hangs", "import time; time.sleep(60)"))
            unbuilt.outcome, unbuilt.status = "build failed", "build failed: see log"
            with contextlib.redirect_stdout(io.StringIO()):
                run.time_all()
                report.write_all(run, lambda text: None)
            self.assertEqual([r.outcome for r in run.rows], ["timed", "timed", "run failed", "run failed",
                                                            "build failed"], [r.status for r in run.rows])
            self.assertIn("crashed (SIGSEGV)", crashes.status)
            self.assertIn("hung: killed after 3 s", hangs.status)
            self.assertEqual(len(fine.samples_ns), 6)
            self.assertEqual(slower.baseline, "fine")
            # A ratio to its baseline, whatever its value: how fast a loaded machine runs is no test.
            self.assertIsNotNone(slower.ratio)
            self.assertEqual([r.name for r in run.unexpected()], ["crashes", "hangs"])
            lines = (folder / "compare.csv").read_text().splitlines()
            self.assertTrue(lines[0].startswith("name,compiler,version,flags,compiled_at,layout,dispatch,shape,"))
            self.assertEqual(len(lines), 7)  # the noise row too: "fine, timed again"
            self.assertEqual(run.twin.name, "fine, timed again")
            self.assertIn("Noise floor: ", (folder / "compare.md").read_text())
            result = json.loads((folder / "compare.json").read_text())
            self.assertEqual((result["format"], result["partial"]), (3, None))
            self.assertIn("cpu_identity", result["machine"])
            no_children_left(self)

    def test_a_program_that_does_not_do_the_work_it_was_calibrated_for_is_never_ratioed(self):
        with tempfile.TemporaryDirectory() as work:
            folder = Path(work)
            run = compare.Run(QUICK, [Variant("honest", "x"), Variant("skips", "x")], folder, folder)
            honest, skips = run.rows
            give(honest, program(folder, "honest"))
            # Calibrated at 500 000 as if it burnt it; at that count it does nothing.
            give(skips, program(folder, "skips", "sys.exit(0) if sys.argv[-1] == '500000' else None"))
            skips.calibration_seconds = 0.5
            with contextlib.redirect_stdout(io.StringIO()):
                run.time_all()
            self.assertEqual(honest.outcome, "timed")
            self.assertEqual(skips.outcome, "run failed")
            self.assertIn("not the work it was calibrated for", skips.status)
            self.assertIsNone(skips.ratio)

    def test_what_a_program_leaves_running_outside_its_group_is_ended_and_said(self):
        with tempfile.TemporaryDirectory() as work:
            folder = Path(work)
            pid_file = folder / "pid"
            run = compare.Run(QUICK, [Variant("fine", "x"), Variant("escapes", "x")], folder, folder)
            give(run.rows[0], program(folder, "fine"))
            give(run.rows[1], program(folder, "escapes", f"import subprocess; subprocess.Popen(['setsid', 'sh', '-c', "
                                                         f"'echo $$ > {pid_file}; exec sleep 60'])"))
            with contextlib.redirect_stdout(io.StringIO()), compare.processes.subreaper():
                run.time_all()
            self.assertEqual(run.rows[1].outcome, "run failed")
            self.assertIn("left 1 process running when it ended (killed)", run.rows[1].status)
            self.assertTrue(gone_within(int(pid_file.read_text())))
            self.assertEqual(run.rows[0].outcome, "timed")

    def test_a_row_is_timed_in_each_of_its_layouts_in_turn(self):
        with tempfile.TemporaryDirectory() as work:
            folder = Path(work)
            settings = Settings(seconds=0.2, timeout=3.0, rounds=6, startup_runs=1, passes=1, pin=True,
                                paddings=(16, 32))
            run = compare.Run(settings, [Variant("a", "x")], folder, folder)
            layouts = [Layout.of(p) for p in (0, 16, 32)]
            give(run.rows[0], program(folder, "a"), layouts=layouts)
            run.measurement.cores = [0, 1]
            with contextlib.redirect_stdout(io.StringIO()):
                run.time_all()
            # Round r in layout r mod 3, on core r mod 2: each core meets each layout in six rounds.
            self.assertEqual(run.rows[0].sample_cores, [0, 1, 0, 1, 0, 1])
            self.assertEqual(run.rows[0].sample_layouts, ["as built", "+16 bytes", "+32 bytes"] * 2)
            pairs = set(zip(run.rows[0].sample_cores, run.rows[0].sample_layouts))
            self.assertEqual(len(pairs), 6)

    def test_where_the_counts_share_a_factor_every_core_still_meets_every_layout(self):
        m = compare.Measurement(Settings(paddings=(16, 32)), Path("."), Path("."))
        for cores in ([0, 1, 2], [4, 5, 6, 7, 8, 9], [3]):
            with self.subTest(cores=cores):
                m.cores = cores
                rounds = range(3 * len(cores) * 3)
                pairs = {(m.core(r), m.layout_index(r, 3)) for r in rounds}
                self.assertEqual(len(pairs), 3 * len(cores))
                if len(cores) > 1:
                    self.assertTrue(all(m.core(r) != m.core(r + 1) for r in rounds))

    def test_the_noise_floor_is_the_twins_interval(self):
        base = [2.0 * (1 + 0.1 * math.sin(1.7 * r)) for r in range(32)]
        run = compare.Run(Settings(), [Variant("g++", "g++")], Path("."), Path("."))
        give(run.rows[0], ["/bin/true"])
        run.add_twin()
        run.rows[0].samples_ns = base
        run.twin.samples_ns = [x * (1 + 0.02 * math.sin(2.3 * r)) for r, x in enumerate(base)]
        run.rounds_done = 32
        run.summarise()
        low, high = run.twin.ratio_low, run.twin.ratio_high
        self.assertTrue(low < 1 < high)
        floor = 100 * max(high - 1, 1 - low)
        self.assertGreater(floor, 0.5)
        self.assertIn(f"differences below ±{floor:.1f} % are not resolved in this run", report.noise_note(run))
        run.twin.samples_ns, run.twin.ratio_low = [], None
        self.assertIn("not measured in this run", report.noise_note(run))

    def test_the_same_instructions_in_another_time_is_placement_not_work(self):
        base = [2.0 * (1 + 0.05 * math.sin(1.7 * r)) for r in range(32)]
        cases = [("same work", 8.83, 8.83, (812_345, 812_345),
                  "same work (the same instructions a tick at 812 345 ticks), 1.080× in time: placement (p = "),
                 ("same work, counted at two counts", 8.83, 8.83, (12_000_000, 9_000_000),
                  "same work (the same instructions a tick at 9 000 000 and 12 000 000 ticks), 1.080× in time"),
                 ("more work", 10.5, 8.83, (812_345, 812_345), "yes (p = ")]
        for what, ours, theirs, counts, said in cases:
            with self.subTest(what):
                run = compare.Run(Settings(), [Variant("-O3", "g++"), Variant("LTO", "g++")], Path("."), Path("."))
                for row, ipt, counted, times in ((run.rows[0], theirs, counts[0], base),
                                                 (run.rows[1], ours, counts[1], [x * 1.08 for x in base])):
                    give(row, ["/bin/true"])
                    row.instructions_per_tick, row.instruction_count, row.samples_ns = ipt, counted, times
                run.rounds_done = 32
                run.summarise()
                self.assertTrue(run.rows[1].significant.startswith(said), run.rows[1].significant)
                self.assertEqual(run.rows[1].same_work, ours == theirs)
                self.assertEqual(bool(report.same_work_note(run)), ours == theirs)

    @unittest.skipUnless(shutil.which("valgrind") and shutil.which("cc"), "needs valgrind and cc")
    def test_instructions_are_counted_where_a_program_cannot_tell_the_count_from_a_timed_one(self):
        # "extra" does the work twice at every count but the one a fixed instruction count would be taken
        # at: counted at that count, it would pass for "honest"'s same work.
        with tempfile.TemporaryDirectory() as work:
            folder = Path(work)
            (folder / "burn.c").write_text(textwrap.dedent("""\
                #include <stdlib.h>
                int main(int argc, char **argv) {
                    long n = atol(argv[argc - 1]);
                    volatile long total = 0;
                    int times = EXTRA && n != 100000 ? 2 : 1;
                    for (int k = 0; k < times; ++k)
                        for (long i = 0; i < 2 * n; ++i)
                            total += i;
                    return 0;
                }
                """))
            for name, extra in (("honest", 0), ("extra", 1)):
                subprocess.run(["cc", "-O1", f"-DEXTRA={extra}", "-o", str(folder / name), str(folder / "burn.c")],
                               check=True)
            settings = Settings(smoke=True, seconds=0.01, timeout=30.0, passes=1, pin=False, paddings=())
            # At the timed count; and, where it is larger than callgrind counts quickly, at the drawn one.
            for limit in (running.TIMED_COUNT_COUNTED_UP_TO, 1000):
                with self.subTest(limit=limit), \
                        unittest.mock.patch.object(running, "TIMED_COUNT_COUNTED_UP_TO", limit):
                    run = compare.Run(settings, [Variant("honest", "x"), Variant("extra", "x")], folder, folder)
                    for row in run.rows:
                        give(row, [str(folder / row.name)])
                    with contextlib.redirect_stdout(io.StringIO()):
                        run.calibrate()
                    honest, extra = run.rows
                    drawn = run.measurement.drawn_instruction_count
                    self.assertIn(drawn, running.DRAWN_INSTRUCTION_COUNTS)
                    for row in run.rows:
                        self.assertEqual(row.instruction_count, row.count if limit > 1000 else drawn)
                    self.assertAlmostEqual(extra.instructions_per_tick / honest.instructions_per_tick, 2, delta=0.1)
                    note = next(n for n in run.notes if n.startswith("Instructions a tick"))
                    self.assertIn("at the very count it is timed at" if limit > 1000 else
                                  f"{drawn:,}".replace(",", " ") + " ticks, a count drawn at random", note)

    def test_the_difference_to_a_direct_call_is_said_as_it_is(self):
        base = [2.0 * (1 + 0.1 * math.sin(1.7 * r)) for r in range(32)]
        cases = [
            ("costs", [x * 0.95 for x in base], 32, "more than a direct call"),
            ("takes less", [x * 1.05 for x in base], 32, "less than a direct call"),
            ("same", [x * (1 + 0.002 * math.sin(2.3 * r)) for r, x in enumerate(base)], 32,
             "do not differ significantly (p = "),
            ("few rounds", [x * 0.95 for x in base[:3]], 3, "cannot tell: 6 rounds or more needed"),
        ]
        for what, direct_times, n, said in cases:
            with self.subTest(what):
                run = compare.Run(Settings(rounds=n), [Variant("g++", "g++")], Path("."), Path("."))
                run.rows[0].samples_ns = base[:n]
                run.references = [Row("direct call (g++)", "reference", "g++", [], baseline="g++",
                                      samples_ns=direct_times)]
                run.rounds_done = n
                note = report.difference_note(run)
                self.assertIn(said, note)
                if what in ("costs", "takes less"):
                    self.assertIn("95 % interval", note)
                    self.assertNotIn("ns a tick (95 % interval -", note)  # less time is said as less, not as -

    def test_paths_are_made_relative_where_they_stand_whole(self):
        run = compare.Run(Settings(), [], Path("/tmp/x.2"), Path("/tmp/x"))
        self.assertEqual(run.relative("g++ -I/tmp/x.2/src -o /tmp/x/a/flipper /tmp/x"),
                         "g++ -I<source>/src -o a/flipper .")
        self.assertEqual(run.relative("/tmp/xy/b /tmp/x.2x"), "/tmp/xy/b /tmp/x.2x")


class Refusals(unittest.TestCase):
    def refused(self, argv, work):
        with contextlib.redirect_stderr(io.StringIO()) as err, contextlib.redirect_stdout(io.StringIO()) as out:
            try:
                code = compare.main(argv)
            except SystemExit as e:
                code = e.code
        return code, err.getvalue() + out.getvalue()

    def test_a_refused_run_builds_nothing_and_touches_nothing_in_its_folder(self):
        w = "{w}"
        cases = [
            ("flags a string", f"--source {w} --out {w} --variants {w}/variants.toml", "list of strings"),
            ("no --source", f"--out {w} --variants {w}/variants.toml", "--source is required"),
            ("a --source that is not there", f"--source {w}/nowhere --out {w}", "no CMakeLists.txt there"),
            ("no rounds", f"--source {w} --out {w} --rounds 0", "at least 1 round"),
            ("rounds not a number", f"--source {w} --out={w} --rounds many", "must be a whole number"),
            ("rounds with a separator", f"--source {w} --out {w} --rounds 3_2", "must be a whole number"),
            ("rounds in other digits", f"--source {w} --out {w} --rounds \u0663\u0662", "must be a whole number"),
            ("passes with a sign", f"--source {w} --out {w} --passes +5", "must be a whole number"),
            ("an unknown option", f"--source {w} --out {w} --colour 5", "unrecognized arguments"),
            ("seconds infinite", f"--source {w} --out {w} --seconds inf", "must be a finite number of seconds"),
            ("seconds not a number", f"--source {w} --out {w} --seconds nan", "must be a finite number of seconds"),
            ("seconds none", f"--source {w} --out {w} --seconds 0", "must be a finite number of seconds above 0"),
            ("seconds with a separator", f"--source {w} --out {w} --seconds 1_0", "in decimal digits (0-9)"),
            ("seconds in other digits", f"--source {w} --out {w} --seconds \u0661.\u0665", "in decimal digits"),
            ("a timeout in full-width digits", f"--source {w} --out {w} --timeout \uff19\uff10", "in decimal digits"),
            ("seconds beyond the timeout", f"--source {w} --out {w} --seconds 1e6", "cannot end within --timeout"),
            ("too many layouts", f"--source {w} --out {w} --layouts 9", "--layouts: from 1 to 3"),
            # Run in {w}: an empty --out would be the current folder, the user's.
            ("an empty --out", f"--source {w} --out=", "an empty path would be the current folder"),
            ("an --out not UTF-8", f"--source {w} --out {w}/ff\udcff", "is not UTF-8"),
            ("an --out CMake would split", f"--source {w} --out {w}/a;b", "holds ';', which CMake reads"),
        ]
        for what, extra, said in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as work:
                (Path(work) / "CMakeLists.txt").write_text("")
                (Path(work) / "variants.toml").write_text('[[variant]]\nname = "a"\ncompiler = "g++"\nflags = "-O2"\n')
                for name in compare.RESULTS:
                    (Path(work) / name).write_text("from an earlier run")
                before = sorted(p.name for p in Path(work).iterdir())
                here = os.getcwd()
                os.chdir(work)
                try:
                    code, said_ = self.refused(extra.format(w=work).split(), work)
                finally:
                    os.chdir(here)
                self.assertEqual(code, 2)
                self.assertIn(said, said_)
                self.assertEqual(sorted(p.name for p in Path(work).iterdir()), before)
                self.assertEqual((Path(work) / "compare.md").read_text(), "from an earlier run")

    def test_a_compiler_found_where_cmake_would_split_its_path_is_refused(self):
        with tempfile.TemporaryDirectory() as work:
            (Path(work) / "CMakeLists.txt").write_text("")
            bin_ = Path(work) / "semi;colon"
            bin_.mkdir()
            script(bin_, "my-c++", "exit 0\n")
            with unittest.mock.patch.dict(os.environ, {"PATH": f"{bin_}{os.pathsep}{os.environ['PATH']}",
                                                       "FLIPPER_COMPARE_COMPILERS": "my-c++"}):
                code, said = self.refused(["--source", work, "--out", f"{work}/out"], work)
            self.assertEqual(code, 2)
            self.assertIn("my-c++: its compiler", said)
            self.assertIn("holds ';'", said)
            self.assertFalse((Path(work) / "out").exists())

    def test_an_abbreviated_option_is_no_option(self):
        # argparse would take --ou for --out, and the run would go on into a folder it never cleaned.
        code, said = self.refused(["--source", str(SOURCE), "--out", "/tmp/here", "--ou", "/tmp/elsewhere"], None)
        self.assertEqual(code, 2)
        self.assertIn("unrecognized arguments: --ou", said)

    def test_an_output_folder_it_cannot_use_is_refused_before_any_build(self):
        with tempfile.TemporaryDirectory() as work:
            (Path(work) / "CMakeLists.txt").write_text("")
            (Path(work) / "v.toml").write_text('[[variant]]\nname = "a"\ncompiler = "no-such-c++"\n')
            (Path(work) / "a file").write_text("")
            base = ["--source", work, "--variants", f"{work}/v.toml"]
            for out, said in ((f"{work}/a file", "is a file, not a folder"),
                              ("/proc/self/out", "cannot make the folder")):
                with self.subTest(out):
                    code, told = self.refused([*base, "--out", out], work)
                    self.assertEqual(code, 2)
                    self.assertIn(said, told)

    def test_one_run_at_a_time_in_a_folder(self):
        with tempfile.TemporaryDirectory() as work:
            (Path(work) / "CMakeLists.txt").write_text("")
            (Path(work) / "v.toml").write_text('[[variant]]\nname = "a"\ncompiler = "no-such-c++"\n')
            holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""\
                import fcntl, time
                f = open({str(Path(work) / compare.LOCK)!r}, "a")
                fcntl.flock(f, fcntl.LOCK_EX)
                print("held", flush=True)
                time.sleep(30)
                """)], stdout=subprocess.PIPE, text=True)
            self.addCleanup(holder.kill)
            self.assertEqual(holder.stdout.readline().strip(), "held")
            (Path(work) / "compare.md").write_text("the other run's")
            code, told = self.refused(["--source", work, "--variants", f"{work}/v.toml", "--out", work], work)
            self.assertEqual(code, 2)
            self.assertIn("another compare is writing to", told)
            self.assertEqual((Path(work) / "compare.md").read_text(), "the other run's")

    def test_a_run_with_nothing_to_time_keeps_no_earlier_file(self):
        with tempfile.TemporaryDirectory() as work:
            folder = Path(work)
            for name in compare.RESULTS:
                (folder / name).write_text("from an earlier run")
            (folder / "CMakeLists.txt").write_text("")
            variants = folder / "variants.toml"
            variants.write_text('[[variant]]\nname = "gone"\ncompiler = "no-such-compiler++"\n'
                                '[[variant]]\nname = "gone too"\ncompiler = "clang++-99"\n'
                                'expect = ["timed", "missing"]\n')
            code, said = self.refused(["--source", str(folder), "--out", str(folder), "--variants", str(variants)],
                                      work)
            self.assertEqual(code, 1)
            self.assertIn("no variant could be timed", said)
            self.assertIn("gone: expected timed, got missing (not found: no-such-compiler++)", said)
            self.assertNotIn("gone too: expected", said)
            self.assertFalse((folder / "compare.svg").exists())
            result = json.loads((folder / "compare.json").read_text())
            self.assertEqual([r["status"] for r in result["rows"]],
                             ["not found: no-such-compiler++",
                              "not found: clang++-99 (Debian 12: apt-get install clang-99)"])


#: A compare whose rows are small programs, one of them hung, started as a user would start it.
SIGNALLED = """
import sys
from pathlib import Path
from harness import compare
from harness.pipeline import Layout, Program, Settings
from harness.testsupport import program
from harness.variants import Variant
work = Path(sys.argv[1])

def build_all(self):
    for row, fault in zip(self.rows, ("pass", "import time; time.sleep(120)")):
        row.programs = [Program(Layout.of(0), program(work, row.name, fault))]

compare.Run.build_all = build_all
compare.Run.prove_all = lambda self: None
compare.Run.build_references = lambda self: None
def calibrate(self):
    for row in self.candidates():
        row.count = 500000
compare.Run.calibrate = calibrate
settings = Settings(seconds=0.2, timeout=60.0, rounds=50, startup_runs=1, passes=1, pin=False, paddings=())
print("started", flush=True)
sys.exit(compare.compare(settings, [Variant("fine", "x"), Variant("hangs", "x")], "a test", work, work))
"""


#: A compare whose two rows are timed at once, its chart drawn by a gnuplot that hangs. Each run burns far more
#: than a start-up takes, so that on a loaded machine no round's time a tick is noise about zero.
WRITING = SIGNALLED.replace('("pass", "import time; time.sleep(120)")', '("pass", "pass")').replace(
    "rounds=50", "rounds=2").replace("row.count = 500000", "row.count = 3000000")


#: compare's proofs, each a stand-in that starts a child of its own (as the proof starts valgrind) and hangs.
PROVING = """
import sys
from pathlib import Path
from harness import builds, compare
from harness.pipeline import Layout, Program, Settings
from harness.variants import Variant
work = Path(sys.argv[1])
hang = work / "proof.py"
hang.write_text("import subprocess, sys, tempfile, time\\n"
                f"open({str(work / 'traces')!r}, 'a').write(tempfile.mkstemp(suffix='.trace')[1] + '\\\\n')\\n"
                "subprocess.Popen(['sleep', '120'])\\ntime.sleep(120)\\n")
builds.proof_command = lambda source, quick, extra=(): [sys.executable, str(hang)]

def build_all(self):
    for row in self.rows:
        row.programs = [Program(Layout.of(0), [str(work / row.name)])]

compare.Run.build_all = build_all
settings = Settings(seconds=0.2, timeout=60.0, rounds=5, startup_runs=1, passes=1, pin=False, paddings=())
print("started", flush=True)
sys.exit(compare.compare(settings, [Variant("a", "x"), Variant("b", "x")], "a test", work, work))
"""


def _cmdline(process):
    try:
        return (process / "cmdline").read_bytes()
    except OSError:
        return b""


def _parent_chain_has(process, pid):
    """Whether `pid` is `process`'s parent, or its parent's, and so on."""
    try:
        while True:
            stat = (process / "stat").read_text()
            parent = int(stat[stat.rfind(")") + 2:].split()[1])
            if parent == pid:
                return True
            if parent <= 1:
                return False
            process = Path(f"/proc/{parent}")
    except (OSError, ValueError):
        return False


class Signals(unittest.TestCase):
    def test_sigterm_and_sighup_end_everything_and_keep_what_was_settled(self):
        for signum, status in ((signal.SIGTERM, 143), (signal.SIGHUP, 129), (signal.SIGINT, 130)):
            with self.subTest(signal.Signals(signum).name), tempfile.TemporaryDirectory() as work:
                child = subprocess.Popen([sys.executable, "-c", SIGNALLED, work], cwd=SOURCE / "bench",
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                         start_new_session=True)
                self.assertEqual(child.stdout.readline().strip(), "started")
                # Once the hung row is in its first timed run, the interrupt finds a program running.
                hung, deadline = [], time.monotonic() + 20
                while not hung and time.monotonic() < deadline:
                    time.sleep(0.05)
                    hung = [p for p in Path("/proc").iterdir() if p.name.isdigit() and
                            b"hangs\x00500000" in _cmdline(p)]
                self.assertTrue(hung)
                os.kill(child.pid, signum)
                out, err = child.communicate(timeout=30)
                self.assertEqual(child.returncode, status, out + err)
                self.assertNotIn("Traceback", err)
                self.assertTrue(all(gone_within(int(p.name)) for p in hung))
                result = json.loads((Path(work) / "compare.json").read_text())
                self.assertIn("interrupted", result["partial"])
                self.assertIn("interrupted", out)

    def signalled_while_gnuplot_runs(self, argv, work, signum):
        """(exit status, stdout, stderr) of `argv` (run in bench/) sent `signum` once its gnuplot, a
        stand-in that hangs, has started; and that gnuplot's pid."""
        tools = Path(work) / "bin"
        tools.mkdir()
        pid_file = Path(work) / "gnuplot.pid"
        script(tools, "gnuplot", f"echo $$ > {pid_file}; exec sleep 120\n")
        child = subprocess.Popen(argv, cwd=SOURCE / "bench", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, start_new_session=True,
                                 env={**os.environ, "PATH": f"{tools}{os.pathsep}{os.environ['PATH']}"})
        deadline = time.monotonic() + 30
        while not (pid_file.exists() and pid_file.read_text().strip()) and time.monotonic() < deadline:
            time.sleep(0.05)
        gnuplot = int(pid_file.read_text())
        os.kill(child.pid, signum)
        try:
            out, err = child.communicate(timeout=30)
        finally:
            for pid in (child.pid, gnuplot):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
        self.assertNotIn("Traceback", err)
        return child.returncode, out, err, gnuplot

    def test_a_signal_while_the_chart_is_drawn_ends_gnuplot_and_the_run(self):
        for signum, status in ((signal.SIGTERM, 143), (signal.SIGHUP, 129), (signal.SIGINT, 130)):
            with self.subTest(signal.Signals(signum).name), tempfile.TemporaryDirectory() as work:
                code, out, err, gnuplot = self.signalled_while_gnuplot_runs([sys.executable, "-c", WRITING, work],
                                                                            work, signum)
                self.assertEqual(code, status, out + err)
                self.assertTrue(gone_within(gnuplot))
                result = json.loads((Path(work) / "compare.json").read_text())
                self.assertEqual(result["partial"], "interrupted while the results were written: no chart")
                self.assertEqual([r["outcome"] for r in result["rows"]], ["timed"] * 3)
                self.assertIn("**Partial: interrupted while the results were written", (Path(work) / "compare.md")
                              .read_text())
                self.assertFalse((Path(work) / "compare.svg").exists())

    def test_a_signal_while_a_merge_draws_its_chart_ends_gnuplot(self):
        with tempfile.TemporaryDirectory() as work:
            runs = [str(SOURCE / "docs/results/amd-epyc-15-cores-hardening.json"),
                    str(SOURCE / "bench/harness/fixtures/compare-smoke-format3.json")]
            code, out, err, gnuplot = self.signalled_while_gnuplot_runs(
                [sys.executable, "compare.py", "--merge", *runs, "--out", f"{work}/out"], work, signal.SIGTERM)
            self.assertEqual(code, 143, out + err)
            self.assertIn("interrupted: the merge is not written", out)
            self.assertTrue(gone_within(gnuplot))
            self.assertFalse((Path(work) / "out" / "merged.md").exists())

    def test_a_signal_during_the_proofs_ends_them_and_what_they_started(self):
        with tempfile.TemporaryDirectory() as work:
            child = subprocess.Popen([sys.executable, "-c", PROVING, work], cwd=SOURCE / "bench",
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
            self.assertEqual(child.stdout.readline().strip(), "started")
            started, deadline = [], time.monotonic() + 20
            while len(started) < 2 and time.monotonic() < deadline:
                time.sleep(0.05)
                started = [p for p in Path("/proc").iterdir() if p.name.isdigit() and
                           _cmdline(p) == b"sleep\x00120\x00" and _parent_chain_has(p, child.pid)]
            self.assertEqual(len(started), 2)
            os.kill(child.pid, signal.SIGTERM)
            out, err = child.communicate(timeout=30)
            self.assertEqual(child.returncode, 143, out + err)
            self.assertTrue(all(gone_within(int(p.name)) for p in started))
            self.assertIn("interrupted before the timing rounds", out)
            # Each proof had a temporary folder of its own in the run's, gone with it.
            traces = (Path(work) / "traces").read_text().split()
            self.assertEqual(len(traces), 2)
            self.assertEqual([t for t in traces if Path(t).exists() or not t.startswith(f"{work}/runs/")], [])
            self.assertEqual([p.name for p in (Path(work) / "runs").iterdir()], [])


if __name__ == "__main__":
    unittest.main()
