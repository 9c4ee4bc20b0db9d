"""Whole-process figures: the fit, and a smoke pass of the whole driver with programs in place of
flipper's."""

import contextlib
import io
import shutil
import tempfile
import unittest
import unittest.mock
from pathlib import Path

from harness import scaling
from harness.testsupport import program


class Scaling(unittest.TestCase):
    def test_the_line_starts_at_the_start_up_measured(self):
        a, b, r2 = scaling.fit_line([(0, 1.0), (0, 3.0), (10, 12.0), (20, 22.0)])
        self.assertEqual(a, 2.0)
        self.assertAlmostEqual(b, (10 * 10 + 20 * 20) / (100 + 400))
        # The two runs at count 0 sit 1 apart from the start-up: 2 of the 277 of the squares around the mean.
        self.assertAlmostEqual(r2, 1 - 2 / 277)

    def test_a_smoke_pass_writes_its_table_and_plot_wherever_it_is_asked_to(self):
        with tempfile.TemporaryDirectory() as work:
            out = Path(work) / "a `touch PWNED` $(touch PWNED2)"
            fake = program(work, "fake")
            # Counting a Python program's instructions under valgrind says nothing and takes long.
            with contextlib.redirect_stdout(io.StringIO()) as said, \
                    unittest.mock.patch.object(scaling, "instructions", return_value=1000), \
                    unittest.mock.patch.object(scaling, "per_tick_instructions", return_value=8.0):
                code = scaling.main(["--flipper", fake[0], "--reference", fake[0], "--noop", fake[0], "--smoke",
                                     "--out", str(out)])
            self.assertEqual(code, 0, said.getvalue())
            rows = (out / "scaling.csv").read_text().splitlines()
            self.assertEqual(rows[0], "count,process_s,wall_s")
            self.assertEqual(len(rows), 1 + 4 * 2)
            expected = {"scaling.csv"} | ({"scaling.svg", "scaling.png"} if shutil.which("gnuplot") else set())
            self.assertEqual({p.name for p in out.iterdir()}, expected)
            self.assertEqual(list(Path(work).rglob("PWNED*")), [])


if __name__ == "__main__":
    unittest.main()
