#!/usr/bin/env python3
"""The benchmarks' harness and compare's handling of its rows. The statistics are checked against values
worked out by hand or computed once with a reference implementation (SciPy 1.10's
scipy.stats.wilcoxon and binom), stored here as numbers."""

import contextlib
import io
import json
import math
import os
import shutil
import signal
import sys
import random
import subprocess
import tempfile
import textwrap
import threading
import time
import unittest
from itertools import product
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import compare  # noqa: E402
import harness  # noqa: E402
import stats  # noqa: E402
import merge  # noqa: E402
import report  # noqa: E402
import summary  # noqa: E402
import variants  # noqa: E402


class MedianInterval(unittest.TestCase):
    # (n, (j, coverage)): x(j) to x(n+1-j); coverage 1 - 2 P(Binomial(n, 1/2) <= j-1), from scipy.stats.binom.
    CASES = [(6, 1, 0.96875), (15, 4, 0.96484375), (31, 10, 0.9705506265163422), (75, 29, 0.9630450959726317)]

    def test_order_statistics_that_cover_the_median(self):
        for n, j, coverage in self.CASES:
            with self.subTest(n=n):
                low, high, got = harness.median_interval(list(range(n, 0, -1)))
                self.assertEqual((low, high), (j, n + 1 - j))
                self.assertAlmostEqual(got, coverage, places=12)

    def test_too_few_samples_give_no_interval(self):
        # n = 5: even x(1) to x(5) covers the median with only 1 - 2/32 = 93.75 %.
        self.assertIsNone(harness.median_interval([3, 1, 2, 5, 4]))
        self.assertIsNone(harness.median_interval([1.0]))


def brute_force_signed_rank(d):
    """The two-sided exact p-value by trying every sign on the midranks: the reference for ties."""
    d = [x for x in d if x != 0]
    ranks, _ = stats._midranks([abs(x) for x in d])
    plus = sum(r for r, x in zip(ranks, d) if x > 0)
    sums = [sum(r for r, s in zip(ranks, signs) if s) for signs in product((0, 1), repeat=len(d))]
    low = sum(s <= plus + 1e-9 for s in sums) / len(sums)
    high = sum(s >= plus - 1e-9 for s in sums) / len(sums)
    return min(1.0, 2 * min(low, high))


class Wilcoxon(unittest.TestCase):
    def test_against_the_reference(self):
        ties = [((i * 7) % 11 - 4) * 0.5 for i in range(1, 31)]  # ties and zeros: normal approximation
        normal = [0.6456, 1.1216, 0.6304, -1.0032, 1.2054, 0.7464, -0.237, 0.8811, 0.6646, 0.5941, 0.3284,
                  0.8467, -0.4365, 0.1371, -0.1821, 0.8988, 0.3397, 0.0075, -0.4819, 0.0428, 0.3081, 0.0244,
                  1.5941, 1.3067, -2.4112, -1.589, 0.1252, -0.1222, 0.5136, 0.5173, 2.4178, -0.812, -0.0776,
                  2.3428, 0.9467, 0.9631, -0.214, -1.3481, 0.4675, 0.409]
        cases = [
            ("exact, n = 10", [0.8, -0.3, 1.9, 2.2, -1.1, 0.5, 3.1, 1.4, -0.6, 2.7], 0.064453125),
            ("exact, n = 12", [1.5, 2.5, -0.5, 3.5, 4.5, -1.0, 2.0, 5.5, 6.5, -2.25, 7.5, 8.0], 0.01220703125),
            ("normal, ties and zeros, n = 30", ties, 0.0802910526821016),
            ("normal, n = 40", normal, 0.01799755979880926),
            # By hand: every one of 6 positive, T+ = 21 is the largest of 2^6 sums: p = 2/64.
            ("all positive, n = 6", [1, 2, 3, 4, 5, 6], 0.03125),
            ("all positive, n = 3", [1, 2, 3], 0.25),
        ]
        for what, d, p in cases:
            with self.subTest(what):
                self.assertAlmostEqual(harness.wilcoxon(d), p, delta=p * 1e-9)
                self.assertAlmostEqual(harness.wilcoxon([-x for x in d]), p, delta=p * 1e-9)

    def test_exact_with_ties_matches_every_sign_tried(self):
        for d in ([1, 1, 2, -2, 3, 3, 3, -1, 4, 0], [0.5, -0.5, 0.5, 1.5, 1.5, -2.0, 2.0, 2.0]):
            with self.subTest(d=d):
                self.assertAlmostEqual(harness.wilcoxon(d), brute_force_signed_rank(d), places=12)

    def test_no_difference_left(self):
        self.assertIsNone(harness.wilcoxon([0.0, 0.0, 0.0]))


class SignedRankInterval(unittest.TestCase):
    # n: (k, coverage), from SciPy's exact signed-rank distribution: k the largest with P(T+ <= k) <= 0.025.
    EXACT = {6: (0, 0.96875), 7: (2, 0.953125), 8: (3, 0.9609375), 9: (5, 0.9609375), 10: (8, 0.951171875),
             11: (10, 0.9580078125), 12: (13, 0.95751953125), 13: (17, 0.9521484375), 14: (21, 0.9505615234375),
             15: (25, 0.95208740234375), 16: (29, 0.9556884765625), 17: (34, 0.955230712890625),
             18: (40, 0.95172119140625), 19: (46, 0.9506340026855469), 20: (52, 0.9515590667724609),
             21: (58, 0.9540071487426758), 22: (65, 0.9538397789001465), 23: (73, 0.9515590667724609),
             24: (81, 0.9509388208389282), 25: (89, 0.9517375826835632)}

    def test_cut_of_the_exact_distribution(self):
        for n, (k, coverage) in self.EXACT.items():
            with self.subTest(n=n):
                got_k, got_coverage = stats._signed_rank_cut(n, 0.95)
                self.assertEqual(got_k, k)
                self.assertAlmostEqual(got_coverage, coverage, places=12)

    def test_normal_cut_keeps_the_coverage(self):
        # n = 30: mean 232.5, sd 48.62; floor(232 - 1.96 sd) = 136, one below the exact 137.
        self.assertEqual(stats._signed_rank_cut(30, 0.95)[0], 136)
        for n in range(26, 120):
            with self.subTest(n=n):
                self.assertGreaterEqual(stats._signed_rank_cut(n, 0.95)[1], 0.95)

    def test_five_rounds_give_no_interval(self):
        self.assertIsNone(stats._signed_rank_cut(5, 0.95))

    def test_hodges_lehmann_by_hand(self):
        # 1..10: 55 Walsh averages; the 9 smallest are 1, 1.5, 2, 2, 2.5, 2.5, 3, 3, 3, so the 9th is 3 and by
        # symmetry the 47th is 8; their median is 5.5. k = 8 (above).
        self.assertEqual(harness.hodges_lehmann(range(1, 11)), (5.5, (3.0, 8.0, 0.951171875)))
        self.assertEqual(harness.hodges_lehmann([4, 1, 6, 2, 5, 3]), (3.5, (1.0, 6.0, 0.96875)))
        self.assertEqual(harness.hodges_lehmann([1, 2, 3, 4, 5])[1], None)


class Paired(unittest.TestCase):
    def drifting(self, n=75, slower=1.01):
        """A baseline drifting by up to ±10 % from round to round, and a row `slower` in every round."""
        base = [2.0 * (1 + 0.1 * math.sin(1.7 * r)) for r in range(n)]
        row = [b * slower * (1 + 0.0005 * math.cos(0.9 * r)) for r, b in enumerate(base)]
        return row, base

    def test_a_steady_difference_under_drift_is_significant(self):
        row, base = self.drifting()
        p = harness.paired(row, base)
        # Every log ratio is positive and they are distinct: T+ = 2850, the largest; z = 1425 / 189.375.
        self.assertAlmostEqual(p.p_value, 5.2803729173201584e-14, delta=1e-17)
        self.assertTrue(p.significant)
        self.assertAlmostEqual(p.ratio, 1.01, delta=0.001)
        low, high, coverage = p.interval
        self.assertTrue(low < 1.01 < high and low > 1.0)
        self.assertGreaterEqual(coverage, 0.95)
        self.assertTrue(p.verdict().startswith("yes (p = 5.3e-14"))

    def test_no_difference_is_said_to_be_none(self):
        row, base = self.drifting(n=31, slower=1.0)
        wobbling = [x * (1 + 0.002 * math.sin(2.3 * r)) for r, x in enumerate(base)]
        p = harness.paired(wobbling, base)
        self.assertFalse(p.significant)
        self.assertTrue(p.verdict().startswith("no (p = "))

    def test_too_few_rounds_say_so(self):
        row, base = self.drifting(n=5)
        p = harness.paired(row, base)
        self.assertIsNone(p.significant)
        self.assertIsNone(p.interval)
        self.assertIn("6 rounds or more", p.verdict())
        self.assertIn("6 rounds or more", harness.no_interval_note(5))
        self.assertEqual(harness.no_interval_note(6), "")

    def test_rounds_without_a_positive_time_are_left_out(self):
        p = harness.paired([0.0, 2.0, 4.0], [1.0, 1.0, 2.0])
        self.assertEqual((p.rounds, p.ratio), (2, 2.0))


class Rounds(unittest.TestCase):
    def test_order_rotates(self):
        seen = []
        result = harness.rounds(["a", "b", "c"], 3, seen.append)
        self.assertEqual("".join(seen), "abcbcacab")
        self.assertEqual(result.completed, 3)

    def test_a_failing_candidate_costs_the_others_nothing(self):
        calls = {"a": 0, "b": 0, "c": 0}

        def measure(c):
            calls[c] += 1
            if c == "b" and calls[c] == 3:
                raise harness.RunFailed("crashed (SIGSEGV)")
            return calls[c]

        result = harness.rounds(["a", "b", "c"], 5, measure)
        self.assertEqual(result.failed, {"b": "crashed (SIGSEGV)"})
        self.assertEqual(result.results, {"a": [1, 2, 3, 4, 5], "c": [1, 2, 3, 4, 5]})
        self.assertEqual(calls["b"], 3)

    def test_an_interrupt_keeps_the_rounds_before_it(self):
        calls = []

        def measure(c):
            calls.append(c)
            if len(calls) == 8:
                raise KeyboardInterrupt
            return len(calls)

        result = harness.rounds(["a", "b", "c"], 5, measure)
        self.assertTrue(result.interrupted)
        self.assertEqual(result.completed, 2)
        self.assertEqual({c: len(v) for c, v in result.results.items()}, {"a": 2, "b": 2, "c": 2})


def no_children_left(test):
    with test.assertRaises(ChildProcessError):
        os.waitpid(-1, os.WNOHANG)


class RunOnce(unittest.TestCase):
    def test_how_a_run_ends(self):
        cases = [
            (["/bin/sh", "-c", "exit 1"], "exited with 1"),
            (["/bin/sh", "-c", "kill -SEGV $$"], "crashed (SIGSEGV)"),
            (["/no/such/program"], "could not be started"),
        ]
        for argv, said in cases:
            with self.subTest(said):
                with self.assertRaises(harness.RunFailed) as caught:
                    harness.run_once(argv, 10)
                self.assertIn(said, str(caught.exception))
        no_children_left(self)

    def test_a_hung_program_is_killed_at_the_timeout(self):
        start = time.monotonic()
        with self.assertRaises(harness.RunFailed) as caught:
            harness.run_once(["/bin/sleep", "30"], 0.3)
        self.assertLess(time.monotonic() - start, 5)
        self.assertIn("hung: killed after 0.3 s", str(caught.exception))
        no_children_left(self)

    def test_an_interrupt_reaps_the_child(self):
        # Where SIGINT was ignored when Python started (a background job), Python raises nothing on it.
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        self.addCleanup(signal.signal, signal.SIGINT, previous)
        timer = threading.Timer(0.3, signal.pthread_kill, [threading.main_thread().ident, signal.SIGINT])
        timer.start()
        start = time.monotonic()
        with self.assertRaises(KeyboardInterrupt):
            harness.run_once(["/bin/sleep", "30"], 60)
        self.assertLess(time.monotonic() - start, 5)
        no_children_left(self)

    def test_an_interrupt_at_any_instant_ends_clean(self):
        # Interrupts land at random instants of back-to-back short runs: on the spawn, in the wait, just as
        # a run ends. Each must come out as one KeyboardInterrupt with every child reaped.
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        self.addCleanup(signal.signal, signal.SIGINT, previous)
        rng = random.Random(20)
        for trial in range(40):
            timer = threading.Timer(rng.uniform(0, 0.03), signal.pthread_kill,
                                    [threading.main_thread().ident, signal.SIGINT])
            with self.subTest(trial=trial):
                try:
                    # Started inside: on a loaded machine the signal may come before start() returns.
                    with self.assertRaises(KeyboardInterrupt):
                        timer.start()
                        for _ in range(1000):
                            harness.run_once(["/bin/true"], 10)
                finally:
                    timer.join()
                no_children_left(self)

    def test_what_a_program_forks_ends_with_it(self):
        with tempfile.TemporaryDirectory() as work:
            pid_file = Path(work) / "pid"
            harness.run_once(["/bin/sh", "-c", f"sleep 30 & echo $! > {pid_file}"], 10)
            grandchild = int(pid_file.read_text())
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and Path(f"/proc/{grandchild}").exists() and \
                    Path(f"/proc/{grandchild}/stat").read_text().split(") ")[1][0] != "Z":
                time.sleep(0.01)
            alive = Path(f"/proc/{grandchild}").exists() and \
                Path(f"/proc/{grandchild}/stat").read_text().split(") ")[1][0] != "Z"
            self.assertFalse(alive, "the program's child outlived its run")

    def test_a_program_runs_out_of_the_terminals_reach(self):
        # Ctrl-C at a terminal signals its foreground group, here a session of its own: the harness is
        # interrupted, and the program, in its own group, never sees the signal.
        with tempfile.TemporaryDirectory() as work:
            seen = Path(work) / "seen"
            out = subprocess.run([sys.executable, "-c", textwrap.dedent("""\
                import os, signal, sys
                sys.path.insert(0, sys.argv[1])
                import harness
                signal.signal(signal.SIGINT, signal.default_int_handler)  # ignored in a background job
                program = f"trap 'echo SIGINT > {sys.argv[2]}' INT; kill -INT -{os.getpgid(0)}; sleep 5"
                try:
                    harness.run_once(["/bin/sh", "-c", program], 10)
                except KeyboardInterrupt:
                    print("interrupted")
                """), str(Path(__file__).resolve().parent), str(seen)],
                capture_output=True, text=True, timeout=60, start_new_session=True)
            self.assertEqual(out.stdout.strip(), "interrupted", out.stderr)
            self.assertFalse(seen.exists())

    def test_a_timed_run(self):
        process, wall = harness.run_once(["/bin/sh", "-c", "exit 0"], 10)
        self.assertGreaterEqual(process, 0)
        self.assertGreater(wall, 0)

    def test_timeout_has_a_floor_and_a_ceiling(self):
        self.assertEqual(harness.run_timeout(0.01, 120), 5.0)
        self.assertEqual(harness.run_timeout(1.0, 120), 20.0)
        self.assertEqual(harness.run_timeout(100.0, 120), 120)


class Builds(unittest.TestCase):
    def test_folder_names_are_unique(self):
        names = ["a/g++", "b/g++", "g++", "/opt/my compilers/g++", "/opt/my_compilers/g++"]
        folders = [harness.folder_name(n) for n in names]
        self.assertEqual(len(set(folders)), len(names))
        self.assertTrue(all(" " not in f and "/" not in f for f in folders))

    def test_builds_run_without_what_would_change_them_unseen(self):
        outside = {"CXXFLAGS": "-O0", "LDFLAGS": "-s", "CXX": "clang++", "CMAKE_CXX_COMPILER_LAUNCHER": "wrap",
                   "CMAKE_BUILD_TYPE": "Debug", "CMAKE_TOOLCHAIN_FILE": "/t.cmake", "CMAKE_GENERATOR": "Unix Makefiles",
                   "CCACHE_PREFIX": "distcc", "CPLUS_INCLUDE_PATH": "/x", "CCC_OVERRIDE_OPTIONS": "+-DX"}
        kept = {"PATH": "/bin", "CMAKE_BUILD_PARALLEL_LEVEL": "4", "HOME": "/h"}
        with unittest.mock.patch.dict(os.environ, {**outside, **kept}, clear=True):
            self.assertEqual(harness.build_environment(), kept)
            self.assertEqual(harness.environment_cleared(), dict(sorted(outside.items())))
            said = harness.conditions_text(harness.conditions("."))
            self.assertIn("builds ran without CCACHE_PREFIX='distcc', CCC_OVERRIDE_OPTIONS='+-DX'", said)

    @unittest.skipUnless(shutil.which("cmake") and shutil.which("ninja") and shutil.which("c++"),
                         "needs cmake, ninja and c++")
    def test_a_variants_flags_come_after_every_other_flag(self):
        # A project that adds its own -O3 and alignment, as flipper's does, built with the project's
        # FLIPPER_LAST_FLAGS: the variant's flags end every compile and link line.
        here = Path(__file__).resolve().parent.parent
        with tempfile.TemporaryDirectory() as work:
            project = Path(work)
            (project / "a.cpp").write_text("int main() { return 0; }\n")
            (project / "CMakeLists.txt").write_text(textwrap.dedent(f"""\
                cmake_minimum_required(VERSION 3.25)
                project(p LANGUAGES CXX)
                set(CMAKE_CXX_FLAGS_RELEASE "-O3 -DNDEBUG")
                list(APPEND CMAKE_MODULE_PATH "{here / 'cmake'}")
                include(LastFlags)
                add_executable(a a.cpp)
                target_compile_options(a PRIVATE -falign-functions=64)
                target_compile_features(a PRIVATE cxx_std_20)
                """))
            build = project / "build"
            configure = subprocess.run(["cmake", "-S", str(project), "-B", str(build), "-G", "Ninja",
                                        "-DCMAKE_BUILD_TYPE=Release",
                                        "-DFLIPPER_LAST_FLAGS=-O0 -falign-functions=16 '-DNAME=a b'"],
                                       capture_output=True, text=True, env=harness.build_environment())
            self.assertEqual(configure.returncode, 0, configure.stderr)
            commands = harness.build_commands(build, "a")
            compile_line = next(c for c in commands if " -c " in c)
            link_line = commands[-1]
            self.assertTrue(compile_line.rstrip().endswith("-O0 -falign-functions=16 '-DNAME=a b'"), compile_line)
            self.assertLess(compile_line.index("-O3"), compile_line.index("-O0"))
            self.assertLess(compile_line.index("-falign-functions=64"), compile_line.index("-falign-functions=16"))
            self.assertLess(compile_line.index("-std="), compile_line.index("-O0"))
            self.assertIn("-O0 -falign-functions=16 '-DNAME=a b'", link_line)
            self.assertEqual(harness.compiled_at(compile_line), "-O0")

    def test_the_level_a_compile_line_ends_at(self):
        cases = [("g++ -O3 -DNDEBUG -c a.cpp -O0", "-O0"), ("g++ -O3 -c a.cpp", "-O3"), ("g++ -c a.cpp", "-O0"),
                 ("g++ -O3 -c a.cpp -O", "-O1"), ("g++ -O2 -c a.cpp -Os '-DX=a b'", "-Os"),
                 ("g++ -O3 -c a.cpp -Og -Ofast", "-Ofast")]
        for line, level in cases:
            with self.subTest(line):
                self.assertEqual(harness.compiled_at(line), level)


import unittest.mock  # noqa: E402


class ProofVerdict(unittest.TestCase):
    """compare reads the proof's exit status and its JSON; fake proofs stand in for the real one."""

    def verdict(self, code, said=None, stderr=""):
        with tempfile.TemporaryDirectory() as work:
            path = Path(work) / "verdict.json"
            if said is not None:
                path.write_text(json.dumps(said))
            return harness.read_verdict(code, path, stderr)

    def test_each_exit(self):
        full = self.verdict(0, {"exit": 0, "verdict": "full dispatch", "shape": "full dispatch (CFI)"})
        self.assertEqual((full.dispatch, full.shape, full.status()), ("yes", "full dispatch (CFI)", ""))
        rejected = self.verdict(1, {"exit": 1, "verdict": "not a full dispatch", "shape": "hoisted, promoted"})
        self.assertEqual(rejected.dispatch, "no")
        self.assertEqual(rejected.status(), "not timed: not a full dispatch (hoisted, promoted)")
        unjudged = self.verdict(2, {"exit": 2, "verdict": "could not be judged", "shape": "",
                                    "reason": "valgrind not found"})
        self.assertEqual(unjudged.dispatch, "")
        self.assertEqual(unjudged.status(), "could not be judged: valgrind not found")

    def test_a_proof_that_says_nothing_or_contradicts_itself_could_not_judge(self):
        silent = self.verdict(2, None, "usage: ...\nerror: unrecognized arguments: --json")
        self.assertEqual(silent.exit, 2)
        self.assertIn("the proof gave no verdict (exit 2: error: unrecognized arguments: --json)", silent.status())
        contradicting = self.verdict(0, {"exit": 1, "shape": "direct"})
        self.assertEqual(contradicting.exit, 2)
        self.assertIn("does not match", contradicting.status())

    def test_prove_runs_the_proof_with_json(self):
        with tempfile.TemporaryDirectory() as work:
            fake = Path(work) / "proof.py"
            fake.write_text(textwrap.dedent("""\
                import json, sys
                out = sys.argv[sys.argv.index("--json") + 1]
                program = sys.argv[-1]
                code = 1 if program.endswith("hoisted") else 0
                json.dump({"program": program, "exit": code, "shape": "hoisted" if code else "full dispatch (plain)"},
                          open(out, "w"))
                sys.exit(code)
                """))
            command = [sys.executable, str(fake)]
            self.assertEqual(harness.prove(command, "/x/flipper").shape, "full dispatch (plain)")
            self.assertEqual(harness.prove(command, "/x/hoisted").status(), "not timed: not a full dispatch (hoisted)")
            self.assertIn("could not be started", harness.prove(["/no/such/proof"], "/x/flipper").status())


class Variants(unittest.TestCase):
    def load(self, text):
        with tempfile.TemporaryDirectory() as work:
            path = Path(work) / "variants.toml"
            if isinstance(text, bytes):
                path.write_bytes(text)
            else:
                path.write_text(textwrap.dedent(text))
            return variants.load_variants(path), Path(work).resolve()

    def test_a_file_of_variants(self):
        variants, folder = self.load("""
            [[variant]]
            name = "plain"
            compiler = "g++"

            [[variant]]
            name = "CET"
            compiler = "/opt/my compilers/g++"
            flags = ["-fcf-protection=full", "-DNAME=a b"]
            baseline = "plain"

            [[variant]]
            name = "wrapped"
            compiler = "tools/c++"
            expect = "run failed"

            [[variant]]
            name = "optional"
            compiler = "g++-99"
            expect = ["timed", "missing"]
            """)
        self.assertEqual([(v.name, v.compiler, v.flags, v.expect, v.baseline) for v in variants], [
            ("plain", "g++", [], ("timed",), ""),
            ("CET", "/opt/my compilers/g++", ["-fcf-protection=full", "-DNAME=a b"], ("timed",), "plain"),
            ("wrapped", str(folder / "tools" / "c++"), [], ("run failed",), ""),
            ("optional", "g++-99", [], ("timed", "missing"), ""),
        ])

    def test_files_that_are_refused(self):
        cases = [
            ("no variant", "# nothing\n", "no [[variant]] tables"),
            ("unknown top-level key", 'rounds = 5\n[[variant]]\nname = "a"\ncompiler = "g++"\n', "unknown top-level keys or tables rounds"),
            ("misspelt table", '[[variants]]\nname = "a"\ncompiler = "g++"\n[[variant]]\nname = "b"\ncompiler = "g++"\n',
             "unknown top-level keys or tables variants"),
            ("not tables", "variant = [1]\n", "a variant must be a table ([[variant]]), not a number (1)"),
            ("one table", '[variant]\nname = "a"\ncompiler = "g++"\n', "`variant` must be [[variant]] tables, not a table"),
            ("name a number", '[[variant]]\nname = 3\ncompiler = "g++"\n', "`name` must be a string that is not empty, not a number (3)"),
            ("baseline a list", '[[variant]]\nname = "a"\ncompiler = "g++"\nbaseline = ["a"]\n', "`baseline` must be a string"),
            ("newline in a name", '[[variant]]\nname = "a\\nb"\ncompiler = "g++"\n', "control character '\\n'"),
            ("escape in a flag", '[[variant]]\nname = "a"\ncompiler = "g++"\nflags = ["\\u001b[31m"]\n', "control character '\\x1b'"),
            ("bidi override in a name", '[[variant]]\nname = "a\\u202eb"\ncompiler = "g++"\n', "control character '\\u202e'"),
            ("a reference row's name", '[[variant]]\nname = "g++"\ncompiler = "g++"\n'
             '[[variant]]\nname = "direct call (g++)"\ncompiler = "g++"\n', "is the name of a reference or noise row"),
            ("the noise row's name", '[[variant]]\nname = "g++"\ncompiler = "g++"\n'
             '[[variant]]\nname = "g++, timed again"\ncompiler = "g++"\n', "is the name of a reference or noise row"),
            ("names twice", '[[variant]]\nname = "a"\ncompiler = "g++"\n[[variant]]\nname = "a"\ncompiler = "c"\n',
             "given twice"),
            ("flags a string", '[[variant]]\nname = "a"\ncompiler = "g++"\nflags = "-O2"\n', "list of strings"),
            ("no compiler", '[[variant]]\nname = "a"\n', "`compiler`"),
            ("unknown key", '[[variant]]\nname = "a"\ncompiler = "g++"\nflag = []\n', "unknown keys flag"),
            ("bad expect", '[[variant]]\nname = "a"\ncompiler = "g++"\nexpect = "fast"\n', "`expect`"),
            ("bad expect list", '[[variant]]\nname = "a"\ncompiler = "g++"\nexpect = ["timed", 3]\n', "`expect`"),
            ("bad baseline", '[[variant]]\nname = "a"\ncompiler = "g++"\nbaseline = "b"\n', "names no other"),
            ("not TOML", "[[variant\n", "variants.toml"),
            ("not UTF-8", b'[[variant]]\nname = "\xff"\ncompiler = "g++"\n', "not UTF-8 text (byte 20"),
        ]
        for what, text, said in cases:
            with self.subTest(what):
                with self.assertRaises(variants.VariantError) as caught:
                    self.load(text)
                self.assertIn(said, str(caught.exception))

    def test_the_list_of_compilers(self):
        listed = variants.variants_from_list("g++ '/opt/my compilers/g++' clang++")
        self.assertEqual([v.compiler for v in listed], ["g++", "/opt/my compilers/g++", "clang++"])
        with self.assertRaises(variants.VariantError):
            variants.variants_from_list("g++ g++")

    def test_the_shipped_files_load(self):
        here = Path(__file__).resolve().parent
        for name in ("hardening.toml", "optimization.toml", "smoke.toml"):
            with self.subTest(name):
                self.assertTrue(variants.load_variants(here / name))
        smoke = {e for v in variants.load_variants(here / "smoke.toml") for e in v.expect}
        self.assertEqual(smoke, {"timed", "not a full dispatch", "missing", "build failed", "run failed"})

    def test_rounds_that_cannot_give_a_result_are_refused(self):
        for rounds in ("0", "-3"):
            with self.subTest(rounds=rounds), contextlib.redirect_stderr(io.StringIO()) as err:
                with self.assertRaises(SystemExit) as caught:
                    source = str(Path(__file__).resolve().parent.parent)
                    compare.main(["--source", source, "--out", "/nonexistent", "--rounds", rounds])
                self.assertEqual(caught.exception.code, 2)
                self.assertIn("at least 1 round", err.getvalue())


BURN = """#!{python}
import sys
if len(sys.argv) > 1 and sys.argv[-1] != "0":
    {fault}
    total = 0
    for i in range(int(sys.argv[-1])):
        total += i
"""


class CompareRows(unittest.TestCase):
    """compare's timing and report with small programs in place of builds: one that is fine, one that
    crashes at its third timed run, one that hangs when timed, and a row that never built."""

    def program(self, folder, name, fault="pass"):
        path = folder / name
        path.write_text(BURN.format(python=sys.executable, fault=fault))
        path.chmod(0o755)
        return [str(path)]

    def test_one_bad_row_never_costs_the_others(self):
        with tempfile.TemporaryDirectory() as work:
            folder = Path(work)
            counter = folder / "runs"
            crash_third = (f"import os; n = os.path.getsize({str(counter)!r}) if os.path.exists({str(counter)!r}) "
                           f"else 0; open({str(counter)!r}, 'a').write('x')\n"
                           "    if n == 2: os.kill(os.getpid(), 11)")
            # The hung row gets 3 s: the others' runs, a few ms each, stay far below it on a loaded machine.
            args = compare.Settings(smoke=False, seconds=0.2, timeout=3.0, rounds=6, startup_runs=2, passes=1,
                                    pin=False)
            variants = [compare.Variant("fine", "x"), compare.Variant("slower", "x", baseline="fine"),
                        compare.Variant("crashes", "x"), compare.Variant("hangs", "x"),
                        compare.Variant("never built", "x", expect=("build failed",))]
            run = compare.Run(args, variants, folder, folder)
            fine, slower, crashes, hangs, unbuilt = run.rows
            fine.command = self.program(folder, "fine")
            slower.command = self.program(folder, "slower", "for i in range(int(sys.argv[-1])): total = i")
            crashes.command = self.program(folder, "crashes", crash_third)
            hangs.command = self.program(folder, "hangs", "import time; time.sleep(60)")
            unbuilt.outcome, unbuilt.status = "build failed", "build failed: see log"
            for r in run.rows[:4]:
                r.count = 20_000
            with contextlib.redirect_stdout(io.StringIO()):
                run.time_all()
                run.write()
            self.assertEqual([r.outcome for r in run.rows], ["timed", "timed", "run failed", "run failed",
                                                            "build failed"])
            self.assertIn("crashed (SIGSEGV)", crashes.status)
            self.assertIn("hung: killed after 3 s", hangs.status)
            self.assertEqual(len(fine.samples_ns), 6)
            self.assertEqual(slower.baseline, "fine")
            # A ratio to its baseline, whatever its value: how fast a loaded machine runs is no test.
            self.assertIsNotNone(slower.ratio)
            self.assertEqual([r.name for r in run.unexpected()], ["crashes", "hangs"])
            lines = (folder / "compare.csv").read_text().splitlines()
            self.assertTrue(lines[0].startswith("name,compiler,version,flags,compiled_at,layout,dispatch,shape,per_tick_ns,ratio,"))
            self.assertEqual(len(lines), 7)  # the noise row too: "fine, timed again"
            self.assertEqual(run.twin.name, "fine, timed again")
            self.assertEqual(len(run.twin.samples_ns), 6)
            self.assertIn("Noise floor: ", (folder / "compare.md").read_text())
            report = json.loads((folder / "compare.json").read_text())
            self.assertIsNone(report["partial"])
            self.assertEqual(report["machine"]["cores"], os.cpu_count())
            self.assertIn("commit", report["machine"])
            no_children_left(self)

    def test_an_earlier_runs_files_never_pass_for_this_runs(self):
        with tempfile.TemporaryDirectory() as work:
            folder = Path(work)
            for name in compare.RESULTS:
                (folder / name).write_text("from an earlier run")
            (folder / "CMakeLists.txt").write_text("")
            variants = folder / "variants.toml"
            variants.write_text('[[variant]]\nname = "gone"\ncompiler = "no-such-compiler++"\n'
                                '[[variant]]\nname = "gone too"\ncompiler = "/no/such/dir/g++"\n'
                                'expect = ["timed", "missing"]\n')
            with contextlib.redirect_stdout(io.StringIO()) as said:
                code = compare.main(["--source", str(folder), "--out", str(folder), "--variants", str(variants)])
            self.assertEqual(code, 1)
            self.assertIn("no variant could be timed", said.getvalue())
            self.assertIn("gone: expected timed, got missing (not found: no-such-compiler++)", said.getvalue())
            self.assertNotIn("gone too: expected", said.getvalue())
            self.assertFalse((folder / "compare.svg").exists())
            report = json.loads((folder / "compare.json").read_text())
            self.assertEqual([r["status"] for r in report["rows"]],
                             ["not found: no-such-compiler++", "not found: /no/such/dir/g++"])

    def test_a_refused_run_builds_nothing_and_leaves_no_earlier_results(self):
        cases = [
            ("flags a string", "--source {w} --out {w} --variants {w}/variants.toml", "list of strings"),
            ("no --source", "--out {w} --variants {w}/variants.toml", "--source is required"),
            ("a --source that is not there", "--source {w}/nowhere --out {w}", "no CMakeLists.txt there"),
            ("no rounds", "--source {w} --out {w} --rounds 0", "at least 1 round"),
            ("rounds not a number", "--source {w} --out={w} --rounds many", "invalid int value"),
            ("an unknown option", "--source {w} --out {w} --colour 5", "unrecognized arguments"),
        ]
        for what, extra, said in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as work:
                (Path(work) / "CMakeLists.txt").write_text("")
                (Path(work) / "variants.toml").write_text('[[variant]]\nname = "a"\ncompiler = "g++"\nflags = "-O2"\n')
                for name in compare.RESULTS:
                    (Path(work) / name).write_text("from an earlier run")
                argv = extra.format(w=work).split()
                with contextlib.redirect_stderr(io.StringIO()) as err, self.assertRaises(SystemExit) as caught:
                    compare.main(argv)
                self.assertEqual(caught.exception.code, 2)
                self.assertIn(said, err.getvalue())
                self.assertEqual(sorted(p.name for p in Path(work).iterdir()), ["CMakeLists.txt", "variants.toml"])

    def test_the_noise_floor_is_the_twins_interval(self):
        base = [2.0 * (1 + 0.1 * math.sin(1.7 * r)) for r in range(31)]
        run = compare.Run(compare.Settings(), [compare.Variant("g++", "g++")], Path("."), Path("."))
        run.add_twin()
        run.rows[0].samples_ns = base
        run.twin.samples_ns = [x * (1 + 0.02 * math.sin(2.3 * r)) for r, x in enumerate(base)]
        run.rounds_done = 31
        run.summarise()
        low, high = run.twin.ratio_low, run.twin.ratio_high
        self.assertTrue(low < 1 < high)
        floor = 100 * max(high - 1, 1 - low)
        self.assertGreater(floor, 0.5)
        self.assertIn(f"differences below ±{floor:.1f} % are not resolved in this run", report.noise_note(run))
        run.twin.samples_ns, run.twin.ratio_low = [], None
        self.assertIn("not measured in this run", report.noise_note(run))

    def test_the_difference_to_a_direct_call_is_said_as_it_is(self):
        base = [2.0 * (1 + 0.1 * math.sin(1.7 * r)) for r in range(31)]
        cases = [
            ("costs", [x * 0.95 for x in base], 31, "more than a direct call"),
            ("same", [x * (1 + 0.002 * math.sin(2.3 * r)) for r, x in enumerate(base)], 31,
             "do not differ significantly (p = "),
            ("few rounds", [x * 0.95 for x in base[:3]], 3, "cannot tell: 6 rounds or more needed"),
        ]
        for what, direct_times, n, said in cases:
            with self.subTest(what):
                args = compare.Settings(rounds=n)
                run = compare.Run(args, [compare.Variant("g++", "g++")], Path("."), Path("."))
                run.rows[0].samples_ns = base[:n]
                run.references = [compare.Row("direct call (g++)", "reference", "g++", [], baseline="g++",
                                              samples_ns=direct_times)]
                run.rounds_done = n
                note = report.difference_note(run)
                self.assertIn(said, note)
                if what == "costs":
                    self.assertIn("95 % interval", note)

    def test_merge_puts_a_column_per_machine(self):
        with tempfile.TemporaryDirectory() as work:
            folder = Path(work)
            machine = {"cpu": "CPU {}", "cores": 2, "cores_usable": 2, "kernel": "Linux", "commit": "abc",
                       "date": "2026-12-20 08:00 UTC"}
            paths = []
            for i, ratio in enumerate((1.04, 1.5), 1):
                rows = [{"name": "g++", "ratio": 1.0, "ratio_low": None, "ratio_high": None, "status": ""},
                        {"name": "g++ CET", "ratio": ratio, "ratio_low": ratio - 0.01, "ratio_high": ratio + 0.01,
                         "status": ""}]
                if i == 2:
                    rows.append({"name": "clang++ CFI", "ratio": None, "status": "not found: clang++"})
                path = folder / f"m{i}.json"
                path.write_text(json.dumps({"machine": {**machine, "cpu": f"CPU {i}"}, "baseline": "g++",
                                            "rows": rows}))
                paths.append(path)
            with contextlib.redirect_stdout(io.StringIO()):
                self.assertEqual(merge.merge(paths, folder / "merged"), 0)
            table = (folder / "merged" / "merged.md").read_text()
            self.assertIn("machine 1: CPU 1 (m1)", table)
            self.assertIn("machine 2: CPU 2 (m2)", table)
            self.assertIn("| g++ CET | 1.040 (1.030–1.050) | 1.500 (1.490–1.510) |", table)
            self.assertIn("| clang++ CFI | not run | not found: clang++ |", table)


    def test_a_cell_never_breaks_its_table(self):
        table = harness.markdown_table(["a", "b"], [["x\ny", "p|q"]]).splitlines()
        self.assertEqual(table[2], "| x\\x0ay | p\\|q |")

    def test_merge_refuses_a_file_it_cannot_read_and_writes_nothing(self):
        good = {"machine": {"cpu": "CPU"}, "baseline": "g++", "rows": [{"name": "g++", "ratio": 1.0}]}
        cases = [
            ("no machine.cpu", {**good, "machine": {"cores": 2}}, "naming its `cpu`"),
            ("machine empty", {**good, "machine": {}}, "naming its `cpu`"),
            ("a ratio as a string", {**good, "rows": [{"name": "g++", "ratio": "1.0"}]}, "`ratio` must be a number"),
            ("rows not a list", {**good, "rows": {}}, "`rows` must be a list"),
            ("a row without a name", {**good, "rows": [{"ratio": 1.0}]}, "row 1 must be a table with a `name`"),
            ("a newer format", {**good, "format": 99}, "format 99"),
            ("not an object", [1, 2], "not a JSON object"),
            ("not UTF-8", b"\xff{}", "not a compare.json"),
        ]
        for what, data, said in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as work:
                folder = Path(work)
                bad = folder / "bad.json"
                bad.write_bytes(data if isinstance(data, bytes) else json.dumps(data).encode())
                (folder / "good.json").write_text(json.dumps(good))
                (folder / "out").mkdir()
                (folder / "out" / "merged.md").write_text("from an earlier merge")
                with contextlib.redirect_stdout(io.StringIO()) as told:
                    self.assertEqual(merge.merge([folder / "good.json", bad], folder / "out", print), 2)
                self.assertIn(said, told.getvalue())
                self.assertEqual(list((folder / "out").iterdir()), [])
        with tempfile.TemporaryDirectory() as work:
            (Path(work) / "good.json").write_text(json.dumps({**good, "format": 1}))
            with contextlib.redirect_stdout(io.StringIO()):
                self.assertEqual(merge.merge([Path(work) / "good.json"], Path(work) / "out"), 0)


class Discover(unittest.TestCase):
    def test_each_compiler_once_by_its_plainest_name(self):
        with tempfile.TemporaryDirectory() as work:
            folder = Path(work)
            for real in ("gcc-12-real", "gcc-11-real", "clang-14-real"):
                (folder / real).write_text("#!/bin/sh\n")
                (folder / real).chmod(0o755)
            for name, real in (("g++-12", "gcc-12-real"), ("g++", "gcc-12-real"), ("g++-11", "gcc-11-real"),
                               ("clang++-14", "clang-14-real"), ("clang++", "clang-14-real")):
                (folder / name).symlink_to(folder / real)
            self.assertEqual([v.name for v in variants.discover(str(folder))], ["g++", "g++-11", "clang++"])


class BenchSummary(unittest.TestCase):
    def test_what_was_measured_and_what_was_left_out(self):
        with tempfile.TemporaryDirectory() as work:
            out = Path(work)
            measured, left_out = summary.summary(out, google_benchmark=False)
            self.assertEqual(measured, [])
            self.assertIn("Google Benchmark was not found when the build was configured (Debian: libbenchmark-dev",
                          left_out[0])
            self.assertEqual(len(left_out), 3)  # in process, scaling, the layout sweep
            (out / "ticks.json").write_text("{}")
            (out / "scaling.csv").write_text("count\n")
            (out / "layout").mkdir()
            (out / "layout" / "layout.json").write_text(json.dumps({
                "rounds": 21, "summary": [{"build": "g++, pinned"}], "partial": None,
                "left_out": ["clang++: not found on PATH (Debian: clang)"], "not_timed": []}))
            measured, left_out = summary.summary(out, google_benchmark=True)
            self.assertEqual(len(measured), 3)
            self.assertIn("the layout sweep, 21 rounds: g++, pinned", measured[2])
            self.assertIn("the layout sweep: clang++: not found on PATH (Debian: clang)", left_out)
            self.assertTrue(any(m.startswith("the scaling plot: ") for m in left_out))


if __name__ == "__main__":
    unittest.main()
