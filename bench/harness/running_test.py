"""Timed runs, the rounds, the count a run is timed at, and what a run cannot control made to vary."""

import os
import random
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
import unittest.mock
from collections import Counter
from pathlib import Path

from harness import processes, running
from harness.testsupport import SOURCE, no_children_left, script


class RunOnce(unittest.TestCase):
    def test_how_a_run_ends(self):
        cases = [
            (["/bin/sh", "-c", "exit 1"], "exited with 1"),
            (["/bin/sh", "-c", "kill -SEGV $$"], "crashed (SIGSEGV)"),
            (["/no/such/program"], "could not be started"),
        ]
        for argv, said in cases:
            with self.subTest(said):
                with self.assertRaises(running.RunFailed) as caught:
                    running.run_once(argv, 10)
                self.assertIn(said, str(caught.exception))
        no_children_left(self)

    def test_a_hung_program_is_killed_at_the_timeout(self):
        start = time.monotonic()
        with self.assertRaises(running.RunFailed) as caught:
            running.run_once(["/bin/sleep", "30"], 0.3)
        self.assertLess(time.monotonic() - start, 5)
        self.assertIn("hung: killed after 0.3 s", str(caught.exception))
        no_children_left(self)

    def test_a_signal_that_ends_a_run_reaps_the_child(self):
        for signum in processes.ENDING:
            with self.subTest(signal.Signals(signum).name), processes.ending_signals():
                timer = threading.Timer(0.3, signal.pthread_kill, [threading.main_thread().ident, signum])
                timer.start()
                start = time.monotonic()
                with self.assertRaises(processes.Interrupted) as caught:
                    running.run_once(["/bin/sleep", "30"], 60)
                self.assertEqual(caught.exception.signum, signum)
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
                            running.run_once(["/bin/true"], 10)
                finally:
                    timer.join()
                no_children_left(self)

    def test_what_a_program_forks_ends_with_it(self):
        with tempfile.TemporaryDirectory() as work:
            pid_file = Path(work) / "pid"
            running.run_once(["/bin/sh", "-c", f"sleep 30 & echo $! > {pid_file}"], 10)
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
                from harness import running
                signal.signal(signal.SIGINT, signal.default_int_handler)  # ignored in a background job
                program = f"trap 'echo SIGINT > {sys.argv[1]}' INT; kill -INT -{os.getpgid(0)}; sleep 5"
                try:
                    running.run_once(["/bin/sh", "-c", program], 10)
                except KeyboardInterrupt:
                    print("interrupted")
                """), str(seen)],
                capture_output=True, text=True, timeout=60, start_new_session=True, cwd=SOURCE / "bench")
            self.assertEqual(out.stdout.strip(), "interrupted", out.stderr)
            self.assertFalse(seen.exists())

    def test_a_timed_run(self):
        process, wall = running.run_once(["/bin/sh", "-c", "exit 0"], 10)
        self.assertGreaterEqual(process, 0)
        self.assertGreater(wall, 0)

    def test_timeout_has_a_floor_and_a_ceiling(self):
        self.assertEqual(running.run_timeout(0.01, 120), 5.0)
        self.assertEqual(running.run_timeout(1.0, 120), 20.0)
        self.assertEqual(running.run_timeout(100.0, 120), 120)


    def test_where_and_with_what_a_program_runs(self):
        with tempfile.TemporaryDirectory() as work:
            probe = script(work, "probe",
                           'pwd > "$OUT/where"; printf %s "$FLIPPER_ENVIRONMENT_PAD" | wc -c > "$OUT/pad"\n')
            sizes = set()
            rng = random.Random(3)
            for _ in range(5):
                env = running.padded_environment(rng, {"OUT": work, "PATH": os.environ["PATH"]})
                running.run_once([probe], 10, env=env, cwd="/tmp")
                self.assertEqual((Path(work) / "where").read_text().strip(), "/tmp")
                sizes.add(int((Path(work) / "pad").read_text()))
            self.assertEqual(Path.cwd(), Path(os.getcwd()))
            self.assertTrue(all(0 <= s <= running.PAD_MOST for s in sizes))
            self.assertGreater(len(sizes), 3)


class Rounds(unittest.TestCase):
    def test_no_candidate_keeps_following_the_same_one(self):
        # Rotating one order keeps every candidate after the same one (a rotated b c d e still has b after
        # a); each pass in an order of its own spreads the predecessors as chance does.
        seen = []
        running.rounds(list("abcde"), 40, lambda c, r: seen.append(c) or 1.0, passes=5)
        follows = Counter(zip(seen, seen[1:]))
        for c in "abcde":
            after = [n for (p, _), n in follows.items() if p == c]
            with self.subTest(c):
                self.assertLess(max(after) / sum(after), 0.45)
        self.assertEqual(Counter(seen), Counter({c: 200 for c in "abcde"}))

    def test_each_round_keeps_the_least_of_its_passes(self):
        values = iter(range(100, 0, -1))
        result = running.rounds(["a"], 2, lambda c, r: next(values), passes=3)
        self.assertEqual(result.results["a"], [98, 95])

    def test_a_failing_candidate_costs_the_others_nothing(self):
        calls = {"a": 0, "b": 0, "c": 0}

        def measure(c, r):
            calls[c] += 1
            if c == "b" and calls[c] == 3:
                raise running.RunFailed("crashed (SIGSEGV)")
            return calls[c]

        result = running.rounds(["a", "b", "c"], 5, measure)
        self.assertEqual(result.failed, {"b": "crashed (SIGSEGV)"})
        self.assertEqual(result.results, {"a": [1, 2, 3, 4, 5], "c": [1, 2, 3, 4, 5]})
        self.assertEqual(calls["b"], 3)

    def test_an_interrupt_keeps_the_rounds_before_it(self):
        calls = []

        def measure(c, r):
            calls.append(c)
            if len(calls) == 8:
                raise processes.Interrupted(signal.SIGTERM)
            return len(calls)

        result = running.rounds(["a", "b", "c"], 5, measure)
        self.assertEqual(result.interrupted.signum, signal.SIGTERM)
        self.assertEqual(result.completed, 2)
        self.assertEqual({c: len(v) for c, v in result.results.items()}, {"a": 2, "b": 2, "c": 2})


class Counts(unittest.TestCase):
    def test_a_count_that_cannot_take_the_time_asked_says_so(self):
        with tempfile.TemporaryDirectory() as work:
            instant = script(work, "instant", "exit 0\n")
            c = running.count_for([instant], 60.0, 10, probe=10**8)
            self.assertEqual(c.count, running.INT32_MAX)
            self.assertTrue(c.capped)
        burn = [sys.executable, "-c", "import sys\nfor i in range(int(sys.argv[1]) // 1000): pass"]
        c = running.count_for(burn, 0.05, 10, probe=10**5)
        self.assertFalse(c.capped)
        self.assertGreater(c.seconds, 0.005)

    def test_a_tick_that_took_less_than_nothing_is_not_hidden(self):
        self.assertLess(running.ns_a_tick(0.001, 0.002, 1000), 0)
        self.assertAlmostEqual(running.ns_a_tick(0.202, 0.002, 10**8), 1.0)


class CallgrindTemporaries(unittest.TestCase):
    def test_what_valgrind_leaves_in_its_temporary_folder_goes_with_it(self):
        # A stand-in valgrind that leaves what the real one leaves in TMPDIR (vgdb's FIFOs, a shared-memory
        # file), as it ends with a count or hangs and is killed at the timeout.
        for what, end, counted in (("a count", "pass", 1234), ("a hang", "time.sleep(60)", None)):
            with self.subTest(what), tempfile.TemporaryDirectory() as work:
                scratch = Path(work) / "runs"
                scratch.mkdir()
                tools = Path(work) / "bin"
                tools.mkdir()
                fake = tools / "valgrind"
                fake.write_text(textwrap.dedent(f"""\
                    #!{sys.executable}
                    import os, sys, tempfile, time
                    open({str(Path(work) / "tmpdir")!r}, "w").write(tempfile.gettempdir())
                    os.mkfifo(os.path.join(tempfile.gettempdir(), "vgdb-pipe-from-vgdb-to-1"))
                    tempfile.mkstemp(prefix="vgdb-pipe-shared-mem-")
                    {end}
                    print("==1== Collected : 1234", file=sys.stderr)
                    """))
                fake.chmod(0o755)
                found = {"PATH": f"{tools}{os.pathsep}{os.environ['PATH']}", "TMPDIR": work}
                with unittest.mock.patch.dict(os.environ, found):
                    if counted is None:
                        with self.assertRaises(running.RunFailed) as caught:
                            running.instructions(["/bin/true"], 1, cwd=scratch)
                        self.assertIn("hung under callgrind", str(caught.exception))
                    else:
                        self.assertEqual(running.instructions(["/bin/true"], 10, cwd=scratch), counted)
                self.assertEqual(Path((Path(work) / "tmpdir").read_text()).parent, scratch)
                self.assertEqual(list(scratch.iterdir()), [])


@unittest.skipUnless(running.shutil.which("valgrind"), "needs valgrind")
class Instructions(unittest.TestCase):
    def test_a_program_that_forks_is_no_count_and_no_wait(self):
        with tempfile.TemporaryDirectory() as work:
            # The subshell is a fork without an exec: it spins on under valgrind after the program ends.
            forks = script(work, "forks", "( while :; do :; done ) &\n")
            start = time.monotonic()
            with self.assertRaises(running.RunFailed) as caught:
                running.instructions([forks], 120)
            self.assertIn("running under callgrind when it ended", str(caught.exception))
            self.assertLess(time.monotonic() - start, 60)
        no_children_left(self)


if __name__ == "__main__":
    unittest.main()
