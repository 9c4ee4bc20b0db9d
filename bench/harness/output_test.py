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
                 ("a full device", open("/dev/full", "w"), None),
                 ("a closed output", None, 'exec >&-; "$1" -c "$2"')]
        for what, stdout, shell in cases:
            with self.subTest(what):
                out = self.run_saying(stdout, shell)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(out.stderr.strip(), "ended")
                if stdout:
                    stdout.close()

    def test_text_from_outside_reaches_the_terminal_escaped(self):
        cases = [("C0 and C1", "a\x1b[31mb\x9bc\x07", "a\\x1b[31mb\\x9bc\\x07"),
                 ("bidi overrides and isolates", "\u202ex\u2066y\u2069", "\\u202ex\\u2066y\\u2069"),
                 ("invisible marks and spaces", "a\u200bb\u200fc\ufeffd", "a\\u200bb\\u200fc\\ufeffd"),
                 ("the bytes of a name that is not UTF-8", "nu\udcffx", "nu\\xffx"),
                 ("lines kept", "x\ny\tz", "x\ny\tz"),
                 ("plain text and accents kept", "é ü – ×", "é ü – ×")]
        for what, text, shown in cases:
            with self.subTest(what):
                self.assertEqual(printable(text), shown)
        self.assertEqual(printable("x\ny\tz", lines=False), "x\\x0ay\\x09z")


if __name__ == "__main__":
    unittest.main()
