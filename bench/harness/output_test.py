"""What the user is told: never a traceback for a closed or full standard output, never a raw control
character from outside."""

import subprocess
import sys
import unittest

from harness.output import printable
from harness.testsupport import SOURCE

SAYS = ("from harness.output import say\nfor i in range(20000):\n    say(f'line {i} \\udcff')\n"
        "print('ended', file=sys.stderr)\n")


class Say(unittest.TestCase):
    def run_saying(self, stdout, shell=None):
        code = "import sys\n" + SAYS
        if shell:
            return subprocess.run(["/bin/bash", "-c", shell, "bash", sys.executable, code], cwd=SOURCE / "bench",
                                  capture_output=True, text=True, timeout=60)
        return subprocess.run([sys.executable, "-c", code], cwd=SOURCE / "bench", stdout=stdout,
                              stderr=subprocess.PIPE, text=True, timeout=60)

    def test_a_closed_or_full_output_ends_quietly(self):
        cases = [("a pipe closed after 3 lines", None, 'set -o pipefail; "$1" -c "$2" | head -3 >/dev/null'),
                 ("a full device", open("/dev/full", "w"), None)]
        for what, stdout, shell in cases:
            with self.subTest(what):
                out = self.run_saying(stdout, shell)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(out.stderr.strip(), "ended")
                if stdout:
                    stdout.close()

    def test_text_from_outside_reaches_the_terminal_escaped(self):
        self.assertEqual(printable("a\x1b[31mb\u202ec\nd\te"), "a\\x1b[31mb\\u202ec\nd\te")


if __name__ == "__main__":
    unittest.main()
