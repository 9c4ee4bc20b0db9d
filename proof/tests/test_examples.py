"""The examples' check: every call whose shape the source decides has it, and the proof saw it."""

import tempfile
import unittest
from pathlib import Path

from ..examples import expect

SOURCE = """int main()
{
    p->draw(); // call: draw; expect: full dispatch
    d.area();  // call: final area; expect: direct
    q->area(); // call: area
}
"""


def site(line, shape, path):
    return {"address": "0x401000", "function": "main", "shape": shape, "why": "",
            "source": f"{path}:{line}, inlined into {path}:9"}


class Check(unittest.TestCase):
    def test_each_expectation(self):
        with tempfile.TemporaryDirectory() as work:
            path = Path(work) / "main.cpp"
            path.write_text(SOURCE)
            expected = expect.expectations([path])
            self.assertEqual(sorted(expected.values()), ["direct", "full dispatch"])
            rows = [
                ("both as the source decides", [(3, "full dispatch"), (4, "direct"), (5, "promoted")], 0),
                ("the final call dispatched", [(3, "full dispatch"), (4, "full dispatch")], 1),
                ("the opaque call promoted beside its dispatch", [(3, "full dispatch"), (3, "promoted"), (4, "direct")],
                 1),
                ("no site on the final call's line", [(3, "full dispatch")], 1),
                ("the call only inlined into the marked line", [(9, "full dispatch"), (4, "direct")], 1),
            ]
            for name, sites, failures in rows:
                with self.subTest(name):
                    report = {"sites": [site(line, shape, path) for line, shape in sites]}
                    self.assertEqual(len(expect.check(report, expected)), failures)


if __name__ == "__main__":
    unittest.main()
