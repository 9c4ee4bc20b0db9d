"""The bench workflow's last word: what it measured, and what it left out and why."""

import json
import tempfile
import unittest
from pathlib import Path

from harness import summary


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
