"""Every process the harness starts ends when it says so: groups, timeouts, what escapes its group, and
the signals that end a run."""

import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
from pathlib import Path

from harness import processes
from harness.testsupport import SOURCE, gone_within, no_children_left, script


class Run(unittest.TestCase):
    def test_a_child_that_holds_the_output_open_does_not_hold_the_wait(self):
        # The program ends at once, its child keeps its standard error open: a pipe would wait for the
        # child; the file does not, and the child ends with the group.
        with tempfile.TemporaryDirectory() as work:
            pid_file = Path(work) / "pid"
            start = time.monotonic()
            code, out, _ = processes.output_of(["/bin/sh", "-c", f"sleep 30 & echo $! > {pid_file}; echo done"], 60)
            self.assertLess(time.monotonic() - start, 5)
            self.assertEqual((code, out.strip()), (0, "done"))
            self.assertTrue(gone_within(int(pid_file.read_text())))
        no_children_left(self)

    def test_a_hung_command_is_ended_at_its_timeout(self):
        start = time.monotonic()
        self.assertIsNone(processes.run(["/bin/sleep", "30"], 0.3))
        self.assertLess(time.monotonic() - start, 5)
        no_children_left(self)
        with self.assertRaises(processes.CommandFailed):
            processes.run(["/no/such/command"], 10)

    def test_what_leaves_its_group_is_found_and_ended(self):
        with processes.subreaper() as on, tempfile.TemporaryDirectory() as work:
            self.assertTrue(on)
            pid_file = Path(work) / "pid"
            # setsid puts the sleep in a session of its own, out of reach of the group.
            processes.run(["/bin/sh", "-c", f"setsid sh -c 'echo $$ > {pid_file}; exec sleep 30' & sleep 0.3"], 10)
            escaped = int(pid_file.read_text())
            self.assertTrue(os.path.exists(f"/proc/{escaped}"))
            self.assertEqual(processes.end_strays(), 1)
            self.assertTrue(gone_within(escaped))
        no_children_left(self)


class EndingSignals(unittest.TestCase):
    def test_each_signal_that_ends_a_run_is_one_interrupt_with_its_status(self):
        for signum, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            with self.subTest(signal.Signals(signum).name):
                before = signal.getsignal(signum)
                with self.assertRaises(processes.Interrupted) as caught:
                    with processes.ending_signals():
                        signal.raise_signal(signum)
                        time.sleep(1)
                self.assertEqual(caught.exception.exit_status, status)
                self.assertIs(signal.getsignal(signum), before)

    def test_a_signal_ignored_on_entry_stays_ignored(self):
        previous = signal.signal(signal.SIGHUP, signal.SIG_IGN)
        self.addCleanup(signal.signal, signal.SIGHUP, previous)
        with processes.ending_signals():
            signal.raise_signal(signal.SIGHUP)
        self.assertIs(signal.getsignal(signal.SIGHUP), signal.SIG_IGN)

    def test_an_interrupt_ends_the_commands_of_other_threads(self):
        # The proofs wait in threads; the signal reaches the main thread, which ends their groups.
        out = subprocess.run([sys.executable, "-c", textwrap.dedent("""\
            import os, sys, threading, time, signal
            from harness import processes
            codes, done = [], threading.Event()
            def work():
                codes.append(processes.run(["/bin/sleep", "30"], 60))
                done.set()
            try:
                with processes.ending_signals():
                    threading.Thread(target=work).start()
                    threading.Timer(0.5, os.kill, [os.getpid(), signal.SIGTERM]).start()
                    while not done.wait(0.1):  # as the proofs are waited for: in short waits
                        pass
            except processes.Interrupted as e:
                processes.end_all()
                print(e.exit_status, done.wait(10), codes)
            """)], cwd=SOURCE / "bench", capture_output=True, text=True, timeout=30)
        self.assertEqual(out.stdout.strip(), "143 True [-9]", out.stderr)


if __name__ == "__main__":
    unittest.main()
