"""The command line for any program, as a user meets it: its exit status and what it says when the program
cannot be judged, for each verdict with and without --report, and the command lines it runs."""

import contextlib
import io
import json
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from .. import front, judge, methods, replay, shapes
from .test_verdicts import elf


def run(argv):
    """(exit status, what it printed) of front.main(argv)."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
        try:
            code = front.main(argv)
        except SystemExit as e:
            code = e.code
    return code, out.getvalue()


def tool(folder, name, body):
    path = Path(folder) / name
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)
    return f"--{name}={path}"


def judged_with(*shapes_of):
    """A stand-in for front.prove: one site of geo::Shape::area for each shape."""
    def prove(exe, tools, named, command_lines, jobs, addr2line):
        judged = front.Judged(exe)
        for n, shape in enumerate(shapes_of):
            site = judge.Site(0x401000 + n, "main", shape, "why", "plain" if shape == shapes.ACCEPTED else None)
            judged.result.sites.append(site)
            judged.method_of[id(site)] = named[0]
        judged.result.decide()
        prove.lines = command_lines
        return judged
    return prove


class Verdicts(unittest.TestCase):
    def test_exit_status(self):
        rows = [
            # (the sites' shapes, exit, exit with --report)
            ((shapes.ACCEPTED,), 0, 0),
            ((shapes.ACCEPTED, shapes.DIRECT), 1, 0),
            ((shapes.PROMOTED,), 1, 0),
            ((shapes.ACCEPTED, shapes.UNTRACED), 2, 0),
        ]
        for sites, code, reported in rows:
            with self.subTest(sites), tempfile.TemporaryDirectory() as work:
                program = Path(work) / "program"
                elf(program)
                with mock.patch.object(front, "prove", judged_with(*sites)):
                    self.assertEqual(run(["--method", "geo::Shape::area", str(program)])[0], code)
                    self.assertEqual(run(["--method", "geo::Shape::area", "--report", str(program)])[0], reported)

    def test_the_command_lines_it_runs(self):
        with tempfile.TemporaryDirectory() as work:
            program = Path(work) / "program"
            elf(program)
            table = Path(work) / "lines.txt"
            table.write_text("# a comment\n\ncsd 20\n'two words' \"\" x\\ y\n")
            rows = [
                ([], [[]]),
                (["--", "c3", "--report"], [["c3", "--report"]]),
                ([f"--lines={table}"], [["csd", "20"], ["two words", "", "x y"]]),
            ]
            for extra, lines in rows:
                with self.subTest(extra), mock.patch.object(front, "prove", judged_with(shapes.ACCEPTED)) as prove:
                    options = [a for a in extra if a.startswith("--lines")]
                    after = extra[extra.index("--"):] if "--" in extra else []
                    self.assertEqual(run(["--method", "A::f", *options, str(program), *after])[0], 0)
                    self.assertEqual(prove.lines, lines)
            code, said = run(["--method", "A::f", f"--lines={table}", str(program), "--", "x"])
            self.assertEqual(code, 2)
            self.assertIn("either with --lines or after --", said)


class BothJudges(unittest.TestCase):
    def test_each_site_by_both(self):
        # (the static judge's shape, the replay's, or None where that judge did not see the site) -> the site's:
        # a rejection by either, the static judge's first; could not be judged where either could not, or only
        # one saw the site; a full dispatch in the static judge's form where both accept.
        plain, call = (shapes.ACCEPTED, "plain"), (shapes.ACCEPTED, "call")
        rows = [
            (plain, call, plain),
            (plain, (shapes.FOREIGN_TABLE, None), shapes.FOREIGN_TABLE),
            ((shapes.HOISTED, None), (shapes.DIRECT, None), shapes.HOISTED),
            ((shapes.UNTRACED, None), (shapes.DIRECT, None), shapes.DIRECT),
            ((shapes.UNTRACED, None), call, shapes.UNTRACED),
            (plain, (shapes.UNTRACED, None), shapes.UNTRACED),
            (plain, None, shapes.UNTRACED),
            (None, call, shapes.UNTRACED),
            (None, (shapes.HOISTED, None), shapes.HOISTED),
        ]
        for static, second, want in rows:
            with self.subTest(static=static, replay=second):
                s = judge.Site(0x401000, "main", static[0], "static", static[1]) if static else None
                r = replay.Site(0x401000, "main", second[0], second[1], "replayed", 3) if second else None
                shape, form, why = front.joined_site(s, r, "qemu-user was not found")
                self.assertEqual((shape, form) if shape == shapes.ACCEPTED else shape, want)
                if static and not second:
                    self.assertTrue(why.startswith("qemu-user was not found; the static judge: "), why)

    def test_the_verdict_and_the_sites(self):
        # A site only the replay saw, and one the replay rejects, in the verdict and the JSON: each with both
        # judges' words and its method.
        judged = front.Judged("program")
        judged.methods = [methods.Method("A::f", "()", {0x401d40: "B::f()"}, {16}, set(), set())]
        accepted = judge.Site(0x401100, "run", shapes.ACCEPTED, "static", "plain", "B::f()", 3)
        judged.result.sites = [accepted]
        judged.method_of[id(accepted)] = "A::f"
        second = replay.Verdict([], [replay.Site(0x401100, "run", shapes.FOREIGN_TABLE, None, "forged", 3, "B::f()"),
                                     replay.Site(0x401200, "other", shapes.ACCEPTED, "call", "fine", 2, "B::f()")],
                                [], [], 1, shapes.FOREIGN_TABLE, "forged")
        front.join(judged, second)
        judged.result.decide().with_replay(second)
        out = judged.to_json()
        self.assertEqual((out["exit"], out["shape"]), (1, shapes.FOREIGN_TABLE))
        self.assertEqual([(s["address"], s["shape"], s["method"]) for s in out["sites"]],
                         [("0x401100", shapes.FOREIGN_TABLE, "A::f"), ("0x401200", shapes.UNTRACED, "A::f")])
        self.assertEqual(out["sites"][0]["judges"]["static"]["shape"], shapes.ACCEPTED)
        self.assertEqual(out["sites"][1]["judges"]["static"], None)
        self.assertEqual(out["judges"]["replay"]["shape"], shapes.FOREIGN_TABLE)


class Refusals(unittest.TestCase):
    def test_cannot_be_judged_with_the_reason(self):
        rows = [
            # (what nm prints, a part of the reason)
            ("", "has no symbol table (stripped?)"),
            ("0000000000401000 0000000000000008 T main\n", "the program has no vtable symbols"),
        ]
        for symbols, why in rows:
            with self.subTest(why), tempfile.TemporaryDirectory() as work:
                program = Path(work) / "program"
                elf(program)
                (Path(work) / "nm.txt").write_text(symbols)
                nm = tool(work, "nm", 'exec cat "${0%/*}/nm.txt"')
                written = Path(work) / "verdict.json"
                for report in ([], ["--report"]):
                    code, said = run(["--method", "geo::Shape::area", nm, f"--json={written}", *report, str(program)])
                    self.assertEqual(code, 2)
                    self.assertIn(why, said)
                    self.assertEqual(json.loads(written.read_text())["exit"], 2)


if __name__ == "__main__":
    unittest.main()
