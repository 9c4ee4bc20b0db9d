"""The verdict as a user gets it, through `main`: its exit status, what it prints and the JSON it writes, for
every mix of accepted, rejected and untraced sites; which command lines it runs; and its pass limit.

The program is a small ELF file that holds no code: stand-ins for objdump and nm print a fixture's disassembly
and symbols, and one for valgrind copies the counts written beforehand for the argument it is run with, as
callgrind would have written them.
"""

import contextlib
import io
import json
import struct
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from .listing import listing
from .support import counted, program, verdict

from .. import cli, dataflow, engine, flipper, judge, lines, replay, shapes, x86
from ..counters import Profile
from . import test_x86
from .test_checks import TICK, TICK_METHODS, TICKS


# One function for each kind of site, each a loop that sends ticks to the object it was passed.
FUNCTIONS = {
    "accepted": listing("flipper::send_ticks(flipper::Flipper&, int)", 0x401100, [
        "push %rbx", "mov %rdi,%rbx", "loop:", "mov (%rbx),%rax", "mov %rbx,%rdi", "site:", "call *0x10(%rax)",
        "sub $0x1,%ebp", "jne {loop}", "pop %rbx", "ret"]),
    "rejected": listing("flipper::send_hoisted(flipper::Flipper&, int)", 0x401200, [
        "push %rbx", "push %r12", "mov %rdi,%rbx", "mov (%rdi),%rax", "mov 0x10(%rax),%r12", "loop:", "mov %rbx,%rdi",
        "site:", "call *%r12", "sub $0x1,%ebp", "jne {loop}", "pop %r12", "pop %rbx", "ret"]),
    "untraced": listing("flipper::send_unmodelled(flipper::Flipper&, int)", 0x401300, [
        "push %rbx", "mov %rdi,%rbx", "loop:", "mov (%rbx),%rax", "movq 0x10(%rax),%xmm0", "movq %xmm0,%rax",
        "mov %rbx,%rdi", "site:", "call *%rax", "sub $0x1,%ebp", "jne {loop}", "pop %rbx", "ret"]),
    # A register that grows by 8 each trip, through a few alternatives to unknown: some trips before it settles.
    "growing": listing("flipper::send_growing(flipper::Flipper&, int)", 0x401400, [
        "push %rbx", "push %r12", "mov %rdi,%rbx", "xor %r12d,%r12d", "loop:", "add $0x8,%r12", "mov (%rbx),%rax",
        "mov %rbx,%rdi", "site:", "call *0x10(%rax)", "sub $0x1,%ebp", "jne {loop}", "pop %r12", "pop %rbx", "ret"]),
    # No loop: each of its blocks is analysed once, the last again for its second way in.
    "forward": listing("flipper::send_once(flipper::Flipper&, int)", 0x401500, [
        "push %rbx", "mov %rdi,%rbx", "test %esi,%esi", "je {skip}", "mov (%rbx),%rax", "mov %rbx,%rdi", "site:",
        "call *0x10(%rax)", "skip:", "pop %rbx", "ret"]),
}
# Instructions a tick of each function's own: the stand-in for valgrind counts each of them once a tick.
OWN = {kind: len(text.splitlines()) - 1 for kind, (text, _) in FUNCTIONS.items()}

# Each line one argument, so that the stand-in for valgrind can tell the lines apart by it. The last two ask for
# as many ticks as the table's limit, and for one more.
TABLE = f"""
Five      ordinary  5     "5"
Seven     hostile   7     "7"
AtLimit   ordinary  {lines.MOST_TICKS}  "{lines.MOST_TICKS}"
TooMany   ordinary  {lines.MOST_TICKS + 1}  "{lines.MOST_TICKS + 1}"
"""
ORDINARY, HOSTILE, COSTS = ["5", str(lines.MOST_TICKS)], ["7"], [str(n) for n in lines.COST_COUNTS]
# The counts that the proof draws at random, fixed here.
DRAWN = ["21", "4321"]

VALGRIND = """#!/bin/sh
for a; do
    case $a in --callgrind-out-file=*) out=${a#*=} ;; esac
    last=$a
done
echo "$last" >> "${0%/*}/ran"
exec cp "${0%/*}/runs/$last" "${out%\\%p}1"
"""


def elf(path, machine=62):
    """An x86-64 executable with no section but the names of its sections: the proof reads its machine."""
    names = b"\0.shstrtab\0"
    header = struct.pack("<4s5B7xHHIQQQIHHHHHH", b"\x7fELF", 2, 1, 1, 0, 0, 2, machine, 1, 0, 0, 64 + len(names), 0,
                         64, 0, 0, 64, 2, 1)
    sections = bytes(64) + struct.pack("<IIQQQQIIQQ", 1, 3, 0, 0, 64, len(names), 0, 0, 1, 0)
    path.write_bytes(header + names + sections)


def callgrind(kinds, ticks, extra=0):
    """callgrind's file for a run that sends `ticks` ticks to each flipper from the sites of `kinds`, which share
    them; every instruction of a function runs once for each tick its site sends. `extra` ticks more enter
    Flipper's tick from no site."""
    out = ["positions: instr", "events: Ir", ""]
    for n, kind in enumerate(kinds):
        text, labels = FUNCTIONS[kind]
        share = ticks // len(kinds) + (n < ticks % len(kinds))
        out.append(f"fn={kind}")
        out += [f"0x{line.split(':')[0].strip()} {2 * share}" for line in text.splitlines()[1:]]
        for tick in TICKS if share else ():
            out += [f"cfn={TICKS[tick]}", f"calls={share} {tick:#x}", f"{labels['site']:#x} {share}"]
    for tick, name in TICKS.items():
        out += [f"fn={name}", f"{tick:#x} {ticks + (extra if tick == TICK else 0)}"]
    return "\n".join(out) + "\n"


class Tools:
    """Stand-ins for objdump, nm and valgrind in a folder of their own, for a program whose sites are `kinds`."""

    def __init__(self, work, kinds, counts=(), symbols=TICKS, objdump_fails=False, extra=0):
        self.folder = Path(work)
        (self.folder / "runs").mkdir()
        text = "".join(FUNCTIONS[k][0] for k in kinds) + TICK_METHODS
        (self.folder / "objdump.txt").write_text(text)
        (self.folder / "nm.txt").write_text("".join(f"{a:016x} 0000000000000005 T {n}\n" for a, n in symbols.items()))
        failing = "echo 'objdump: cannot read the program' >&2; exit 1"
        self.tool("objdump", failing if objdump_fails else 'exec cat "${0%/*}/objdump.txt"')
        self.tool("nm", 'exec cat "${0%/*}/nm.txt"')
        self.tool("valgrind", VALGRIND.split("\n", 1)[1])
        for argument in ORDINARY + HOSTILE + COSTS + DRAWN + [str(n) for n in counts]:
            (self.folder / "runs" / argument).write_text(callgrind(kinds, int(argument), extra))
        (self.folder / "table.txt").write_text(TABLE)
        self.program = self.folder / "flipper"
        elf(self.program)

    def tool(self, name, body):
        path = self.folder / name
        path.write_text("#!/bin/sh\n" + body + "\n")
        path.chmod(0o755)

    def ran(self):
        path = self.folder / "ran"
        return sorted(path.read_text().split()) if path.exists() else []

    def options(self):
        return [f"--objdump={self.folder / 'objdump'}", f"--nm={self.folder / 'nm'}",
                f"--valgrind={self.folder / 'valgrind'}", f"--lines={self.folder / 'table.txt'}", "--jobs=2",
                f"--json={self.folder / 'verdict.json'}"]


@contextlib.contextmanager
def agreeing_replay(*args):
    """The replay stood aside, agreeing with the static judge on every site (run_main): it is tested on
    recorded traces of its own (test_replay), and these listings have no program to trace."""
    yield lambda cover=None: replay.Verdict(runs=[], sites=[], findings=[], foreign=[], exit=0,
                                            shape=shapes.ACCEPTED)


def run_main(argv):
    """(exit status, the lines printed) of main(argv); a refused command line's status is argparse's."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out), \
            mock.patch.object(cli, "replaying", agreeing_replay), \
            mock.patch.object(cli.engine, "unreplayed", lambda sites, second: []), \
            mock.patch.object(cli.lines, "random_lines", lambda: [(int(n), [n]) for n in DRAWN]):
        try:
            code = cli.main(argv)
        except SystemExit as e:
            code = e.code
    return code, out.getvalue().splitlines()


def proved(kinds, *options, exe=None, **tools):
    """(exit status, the JSON or None, the lines printed from the verdict's on, the arguments the runs were
    given) of the proof on a program whose sites are `kinds` (or on `exe`, with the same tools)."""
    with tempfile.TemporaryDirectory() as work:
        t = Tools(work, kinds, **tools)
        code, printed = run_main(t.options() + list(options) + [str(exe or t.program)])
        path = t.folder / "verdict.json"
        written = json.loads(path.read_text()) if path.exists() else None
        said = next(n for n, line in enumerate(printed) if line.startswith(("dispatch proof:", "proof: error:")))
        return code, written, printed[said:], t.ran()


ACCEPTED, REJECTED, UNTRACED = "accepted", "rejected", "untraced"
PLAIN = "full dispatch (plain)"
NOT_FULL = "not a full dispatch"
TRACE_LOST = "the target's origin is not traced"


class VerdictPaths(unittest.TestCase):
    def test_every_mix_of_sites(self):
        rows = [
            # (sites, exit, verdict, shape, forms, shapes of the sites)
            ((ACCEPTED,), 0, shapes.ACCEPTED, PLAIN, ["plain"], [shapes.ACCEPTED]),
            ((REJECTED,), 1, NOT_FULL, shapes.HOISTED, [], [shapes.HOISTED]),
            ((UNTRACED,), 2, shapes.UNJUDGED, shapes.UNTRACED, [], [shapes.UNTRACED]),
            ((ACCEPTED, REJECTED), 1, NOT_FULL, shapes.HOISTED, ["plain"], [shapes.ACCEPTED, shapes.HOISTED]),
            ((ACCEPTED, UNTRACED), 2, shapes.UNJUDGED, shapes.UNTRACED, ["plain"], [shapes.ACCEPTED, shapes.UNTRACED]),
            ((REJECTED, UNTRACED), 1, NOT_FULL, shapes.HOISTED, [], [shapes.HOISTED, shapes.UNTRACED]),
            ((ACCEPTED, REJECTED, UNTRACED), 1, NOT_FULL, shapes.HOISTED, ["plain"],
             [shapes.ACCEPTED, shapes.HOISTED, shapes.UNTRACED]),
        ]
        for kinds, code, named, shape, forms, site_shapes in rows:
            with self.subTest(", ".join(kinds)):
                got, written, said, _ = proved(kinds)
                self.assertEqual((got, written["exit"]), (code, code))
                self.assertEqual((written["verdict"], written["shape"], written["forms"]), (named, shape, forms))
                self.assertEqual(sorted(s["shape"] for s in written["sites"]), site_shapes)
                if code == 2:
                    self.assertEqual(written["reason"], TRACE_LOST)
                    self.assertEqual(said, [f"dispatch proof: could not be judged: {TRACE_LOST}"])
                else:
                    self.assertIsNone(written["reason"])
                    self.assertEqual(len(said), 1)
                    self.assertTrue(said[0].startswith(f"dispatch proof: {shape} (x86-64, callgrind, {len(ORDINARY + HOSTILE + DRAWN + COSTS)} command lines"), said[0])

    def test_no_site_at_all(self):
        # No run can get here through main (the two counts of the loops' cost always enter the ticks, and an
        # entry that no site explains is a finding): with nothing to judge, nothing is a full dispatch.
        result = engine.Result("flipper").decide()
        self.assertEqual((result.exit, result.verdict, result.shape, result.to_json()["forms"]),
                         (1, NOT_FULL, shapes.INLINED, []))

    def test_other_verdicts(self):
        rows = [
            # (name, sites, options, what the stand-ins do, exit, shape, a part of the reason)
            ("the loops cost more than allowed", (ACCEPTED,), ["--max-loop-cost=3.5"], {}, 1, PLAIN,
             f"the checks beside the verdict fail: {shapes.LOOP_COST}"),
            ("the loops cost more than x86-64 allows", (ACCEPTED,), ["--max-loop-cost", "--jobs=2"], {}, 1, PLAIN,
             f"the checks beside the verdict fail: {shapes.LOOP_COST}"),
            ("the loops cost no more than allowed", (ACCEPTED,), [f"--max-loop-cost={OWN[ACCEPTED]}"], {}, 0, PLAIN,
             None),
            ("a tick entered more often than asked", (ACCEPTED,), [], {"extra": 1}, 1, shapes.UNEXPLAINED, None),
            ("a tick method missing", (ACCEPTED,), [], {"symbols": {TICK: TICKS[TICK]}}, 1, shapes.INLINED, None),
            ("objdump fails", (ACCEPTED,), [], {"objdump_fails": True}, 2, shapes.UNJUDGED,
             "objdump: cannot read the program"),
        ]
        for name, kinds, options, tools, code, shape, reason in rows:
            with self.subTest(name):
                got, written, said, _ = proved(kinds, *options, **tools)
                self.assertEqual((got, written["exit"], written["shape"]), (code, code, shape))
                self.assertIn(shapes.UNJUDGED if code == 2 else shape, said[0])
                if reason is None:
                    self.assertIsNone(written["reason"])
                    self.assertEqual(len(said), 1)
                else:
                    self.assertIn(reason, written["reason"])
                    self.assertIn(written["reason"], said[-1])

    def test_what_cannot_be_read_cannot_be_judged(self):
        with tempfile.TemporaryDirectory() as work:
            text = Path(work) / "notes.txt"
            text.write_text("not a program\n")
            rows = [
                ("the program is no ELF file", [], text, "is not a 64-bit little-endian ELF file"),
                ("the table of command lines is missing", [f"--lines={Path(work) / 'none.txt'}"], None,
                 "cannot read the table of command lines"),
            ]
            for name, options, exe, reason in rows:
                with self.subTest(name):
                    got, written, said, ran = proved((ACCEPTED,), *options, exe=exe)
                    self.assertEqual((got, written["exit"], written["verdict"], written["sites"], ran),
                                     (2, 2, shapes.UNJUDGED, [], []))
                    self.assertIn(reason, written["reason"])
                    self.assertEqual(said, [f"dispatch proof: could not be judged: {written['reason']}"])

    def test_controls(self):
        rows = [
            # (sites, option, exit)
            ((REJECTED,), "--expect-reject", 0),
            ((ACCEPTED,), "--expect-reject", 1),
            # A control that could not be judged is not rejected: it fails, as one accepted does.
            ((UNTRACED,), "--expect-reject", 1),
            ((REJECTED,), "--expect=hoisted", 0),
            ((ACCEPTED, REJECTED), "--expect=hoisted", 0),
            ((ACCEPTED,), "--expect=hoisted", 1),
            ((ACCEPTED,), f"--expect={PLAIN}", 0),
            ((ACCEPTED,), f"--expect={shapes.ACCEPTED}", 1),
            ((UNTRACED,), f"--expect={shapes.UNTRACED}", 0),
            ((UNTRACED,), "--expect=hoisted", 1),
        ]
        for kinds, option, code in rows:
            with self.subTest(f"{option} on {', '.join(kinds)}"):
                got, written, _, _ = proved(kinds, option)
                self.assertEqual(got, code)
                # The JSON is the verdict on the program, whatever the control expects of it.
                self.assertEqual(written["exit"], {ACCEPTED: 0, REJECTED: 1, UNTRACED: 2}[kinds[-1]])


class CommandLines(unittest.TestCase):
    def test_each_run_chooses_its_lines(self):
        # The table's line above its limit is never run; a count asked for is run however many ticks it asks.
        above = str(lines.MOST_TICKS + 500)
        most = str(flipper.MOST_COUNT)
        rows = [
            ("the full table", [], [], ORDINARY + HOSTILE),
            ("--quick", ["--quick"], [], ORDINARY),
            ("a count above the table's limit", ["--count", above], [above], ORDINARY + HOSTILE + [above]),
            ("--quick and counts", ["--quick", "--count=0", f"--count={above}"], [0, above], ORDINARY + ["0", above]),
            ("the largest count", ["--quick", f"--count={most}"], [most], ORDINARY + [most]),
        ]
        for name, options, counts, chosen in rows:
            with self.subTest(name):
                got, written, said, ran = proved((ACCEPTED,), *options, counts=counts)
                self.assertEqual(ran, sorted(chosen + DRAWN + COSTS))
                self.assertEqual((got, written["shape"], written["lines"]),
                                 (0, PLAIN, len(chosen) + len(DRAWN) + len(COSTS)))
                self.assertIn(f"{len(ran)} command lines", said[0])
                self.assertIn(f"counts {' and '.join(DRAWN)} drawn at random", said[0])

    def test_counts_drawn_at_random(self):
        # Each run of the proof draws its own: a program cannot know them, and each is counted quickly.
        drawn = lines.random_lines()
        self.assertEqual(len(drawn), lines.RANDOM_COUNTS)
        for ticks, args in drawn:
            self.assertTrue(lines.RANDOM_RANGE[0] <= ticks <= lines.RANDOM_RANGE[1])
            self.assertEqual(args, [str(ticks)])

    def test_a_count_flipper_does_not_send_is_refused(self):
        # flipper sends no ticks for a negative count and wraps a larger one: a line that expected that many
        # ticks would reject an honest program. Nothing runs, and no verdict is written.
        for count in ("-1", str(flipper.MOST_COUNT + 1), "4294967297", "1e3"):
            with self.subTest(count):
                got, written, said, ran = proved((ACCEPTED,), f"--count={count}")
                self.assertEqual((got, written, ran), (2, None, []))
                self.assertEqual(len(said), 1)
                self.assertTrue(said[0].startswith("proof: error: argument --count:"), said)


class ReplayCoverage(unittest.TestCase):
    """A site the counters saw is one the replay must see too: the cheapest line that made it is replayed,
    and a site it still did not see is not judged, for natively the program took another path."""

    def test_each_site_replayed(self):
        site, other = 0x401100, 0x401200
        accepted = judge.Site(site, "trip", shapes.ACCEPTED, "why", "plain")
        rejected = judge.Site(site, "trip", shapes.HOISTED, "why")

        def made(work, *sites):
            return Profile(executed={0x400000: work}, calls={(s, 0x401d40): 1 for s in sites})

        def replayed(*sites, error=None):
            return replay.Verdict([replay.Run(["5"], 5, error=error)],
                                  [replay.Site(s, "trip", shapes.ACCEPTED, "call", "why", 1) for s in sites], [], [])

        runs = [(5, [b"5"]), (900, [b"900"]), (40, [b"40"])]
        rows = [
            # (static sites, the first replay, profiles of the runs, lines to replay as well, sites not judged)
            ("seen", [accepted], replayed(site), [made(9, site)] * 3, [], []),
            ("the cheapest untraced line", [accepted], replayed(other),
             [made(9, other), made(900, site), made(40, site)], [(40, [b"40"], False)], [site]),
            ("made only where it was traced", [accepted], replayed(other), [made(9, site), made(9), made(9)], [],
             [site]),
            ("a rejection is the static judge's", [rejected], replayed(other), [made(9, site)] * 3, [], []),
            ("the replay could not run", [accepted], replayed(error="qemu-x86_64 was not found"),
             [made(9, site)] * 3, [], []),
        ]
        for name, sites, first, profiles, more, unseen in rows:
            with self.subTest(name):
                self.assertEqual(engine.lines_to_cover(sites, first, runs, profiles), more)
                left = engine.unreplayed(sites, first)
                self.assertEqual([s.address for s in left], unseen)
                self.assertTrue(all(s.shape == shapes.UNTRACED for s in left))


class PassLimit(unittest.TestCase):
    """A function whose dataflow does not settle within its limit of passes a block is named, and is not judged."""

    def test_a_function_that_does_not_settle(self):
        growing = FUNCTIONS["growing"][0].split("<", 1)[1].split(">", 1)[0]
        unsettled = f"the dataflow over {growing} did not settle within 2 passes a block"
        rows = [
            # (sites, passes a block, exit, reason, the sites' shapes and why)
            ("growing", dataflow.MAX_PASSES, 0, None, [(shapes.ACCEPTED, "target read from the object's vtable in "
                                                                         "the same trip as the call")]),
            ("growing", 2, 2, unsettled, [(shapes.UNTRACED, unsettled),
                                          (shapes.UNTRACED, "`call *0x10(%rax)` enters a method, and the dataflow over "
                                                            "its function did not settle")]),
            ("forward", 2, 0, None, [(shapes.ACCEPTED, "target read from the object's vtable in the same trip as the "
                                                       "call")]),
        ]
        for kind, passes, code, reason, sites in rows:
            with self.subTest(f"{kind}, {passes} passes a block"), mock.patch.object(dataflow, "MAX_PASSES", passes):
                got, written, said, _ = proved((kind,))
                self.assertEqual((got, written["exit"], written["reason"]), (code, code, reason))
                self.assertEqual([(s["shape"], s["why"]) for s in written["sites"]], sites)
                if reason:
                    self.assertEqual(written["sites"][0]["function"], growing)
                    self.assertEqual(said, [f"dispatch proof: could not be judged: {reason}"])

    def test_entries_it_made_without_a_call_are_no_rejection(self):
        # g++'s inline thunk enters the tick by its `ret`, which no call edge shows: with its function not
        # settled, no site counts those entries, and they leave the program not judged rather than rejected.
        prog = program(test_x86.INLINE_THUNK + test_x86.TICK_METHOD, x86, test_x86.TICKS)
        profile = counted(executed={0x401110: 1000, test_x86.INLINE_THUNK_RET: 1000, 0x40112d: 1000,
                                    test_x86.TICK: 1000})
        with mock.patch.object(dataflow, "MAX_PASSES", 1):
            sites, findings = judge.judge(prog, [profile], [("[1000]", 1000)])
        self.assertEqual([(s.address, s.shape) for s in sites + findings], [(0x401100, shapes.UNTRACED)])
        self.assertEqual(verdict(sites + findings), (2, shapes.UNJUDGED, shapes.UNTRACED))


if __name__ == "__main__":
    unittest.main()
