"""The layout sweep: which programs it times, and what it reports of them."""

import contextlib
import io
import math
import unittest

from harness import sweep
from harness.builds import Verdict
from harness.pipeline import Layout, Program, Row
from harness.running import Rounds


def build(name, kind, verdicts):
    row = Row(name, kind, "g++", [])
    row.programs = [Program(Layout.of(p), [f"/b/{name}/{p}"], Verdict(v)) for p, v in verdicts]
    return row


class Sweep(unittest.TestCase):
    def test_only_a_build_whose_program_as_built_is_proven_is_timed(self):
        kept = build("g++, pinned", "pinned", [(0, 0), (16, 1), (32, 0)])
        dropped = build("clang++, pinned", "pinned", [(0, 2), (16, 0)])
        proven, problems = sweep_prove(kept, dropped)
        self.assertEqual(proven, [kept])
        self.assertEqual([p.layout.name for p in kept.programs], ["as built", "+32 bytes"])
        self.assertIn("g++, pinned, +16 bytes: not timed: not a full dispatch", problems[0])
        self.assertIn("clang++, pinned: the program as built is not proven", problems[-1])

    def test_each_layout_against_the_program_as_built(self):
        row = build("g++, pinned", "pinned", [(0, 0), (16, 0), (32, 0)])
        base = [2.0 * (1 + 0.05 * math.sin(r)) for r in range(16)]
        results = {(row, row.programs[0]): base, (row, row.programs[1]): [x * 1.10 for x in base],
                   (row, row.programs[2]): [x * 0.98 for x in base]}
        with contextlib.redirect_stdout(io.StringIO()) as said:
            table, summary = sweep.summarise([row], Rounds(results, {}, 16), {"g++, pinned": 1000}, smoke=False)
        self.assertEqual([t["layout"] for t in table], ["as built", "+16 bytes", "+32 bytes"])
        self.assertAlmostEqual(table[1]["ratio_to_as_built"], 1.10, places=6)
        self.assertAlmostEqual(summary[0]["spread"], 1.10 / 0.98, places=6)
        self.assertAlmostEqual(summary[0]["as_built_to_fastest"], 1 / 0.98, places=6)
        self.assertIn("goal: spread <= 1.05, as built <= 1.03: missed", said.getvalue())


def sweep_prove(*rows):
    class Proven:  # the proofs have run: each program holds its verdict
        def prove(self, rows, extra=()):
            return {}
    return sweep.prove_all(Proven(), list(rows))


if __name__ == "__main__":
    unittest.main()
