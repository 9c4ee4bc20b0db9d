"""Judges, on a built flipper program, whether every tick is a full virtual dispatch.

Every instruction that transfers control into a tick method must be an indirect call (or a
retpoline thunk that makes one) whose target was read from the tick's slot of the vtable pointer
of the object passed as `this`, both reads made in the same trip as the call, after any earlier
call. The dataflow that shows it runs over each function's control-flow graph, registers and stack
slots, through joins and loop back edges. A counter (callgrind natively, qemu's block trace under
an emulator) runs the program for a table of command lines: each tick must be entered exactly as
often as the line asks, and every entry must come from a judged site.

One line per site names its shape: "full dispatch" with its form (plain, retpoline, CET, CFI), or
what the compiler did instead: hoisted, promoted, direct, inlined, foreign table.

Exit status: 0 every tick a full dispatch, 1 not, 2 could not be judged (the reason is printed).
With --expect-reject (for a control built to be devirtualized): 0 when rejected, 1 when accepted.
--align and --max-loop-cost are the shipped build's own checks, apart from the verdict.
"""

import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

from . import disasm, elf, judge, lines, shapes, verdict
from .architectures import UnknownArchitecture, for_machine
from .counters import Callgrind, CounterError, QemuTrace

TICKS = ("flipper::Flipper::tick()", "flipper::PeriodicFlipper::tick()")
VTABLES = ("vtable for flipper::Flipper", "vtable for flipper::PeriodicFlipper")
# The tests' table of command lines, where the proof sits in its source tree.
DEFAULT_TABLE = Path(__file__).resolve().parent.parent / "tests" / "command_lines.txt"


class Unjudged(Exception):
    """The program could not be judged."""


@dataclass
class Tools:
    objdump: str = "objdump"
    nm: str = "nm"
    valgrind: str = "valgrind"
    emulator: list = field(default_factory=list)  # qemu-user's command, where it counts instead


@dataclass
class Result:
    """What judging one program found, and the verdict drawn from it: the one object from the judge to
    the printed lines and the JSON."""
    program: str
    sites: list = field(default_factory=list)  # judge.Site: a site that enters a tick, or a finding
    architecture: str = None
    counter: str = None
    lines: int = 0
    notes: list = field(default_factory=list)
    exit: int = 2
    verdict: str = shapes.UNJUDGED
    shape: str = shapes.UNJUDGED
    reason: str = None

    @property
    def forms(self):
        return sorted({s.form for s in self.sites if s.accepted})

    def decide(self):
        """Draws the verdict from the sites; returns self."""
        drawn = verdict.decide(self.sites)
        self.exit, self.verdict, self.shape, self.reason = drawn.exit, drawn.verdict, drawn.shape, drawn.reason
        return self

    def unjudged(self, reason):
        self.sites, self.exit, self.verdict, self.shape, self.reason = [], 2, shapes.UNJUDGED, shapes.UNJUDGED, reason
        return self

    def to_json(self):
        return {"program": self.program, "exit": self.exit, "verdict": self.verdict, "shape": self.shape,
                "reason": self.reason, "forms": self.forms, "architecture": self.architecture,
                "counter": self.counter, "lines": self.lines,
                "sites": [{"address": hex(s.address), "function": s.function, "tick": s.entered, "shape": s.shape,
                           "form": s.form, "accepted": s.accepted, "why": s.why} for s in self.sites]}

    def summary(self):
        return ", ".join(x for x in (self.architecture, self.counter, f"{self.lines} command lines") if x) + \
            "".join(f"; {n}" for n in self.notes)


def run_tool(argv):
    try:
        result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False)
    except OSError as e:
        raise Unjudged(f"cannot run {argv[0]}: {e}") from e
    if result.returncode != 0:
        raise Unjudged(f"{' '.join(argv)} failed: {result.stderr.strip()[:500]}")
    return result.stdout


def read_symbols(nm, exe):
    """(ticks: address -> name, main's address, [(start, end)] of the classes' vtables), by name."""
    out = run_tool([nm, "-C", "-S", "--defined-only", exe])
    ticks, main, vtables = {}, None, []
    for line in out.splitlines():
        parts = line.split(maxsplit=3)
        name = parts[-1]
        if name in TICKS:
            ticks[int(parts[0], 16)] = name
        elif name == "main":
            main = int(parts[0], 16)
        elif name in VTABLES and len(parts) == 4:
            start = int(parts[0], 16)
            vtables.append((start, start + int(parts[1], 16)))
    if not out.strip():
        raise Unjudged(f"{exe} has no symbol table (stripped?): its tick methods cannot be found")
    return ticks, main, vtables


def printable(args):
    shown = []
    for a in args:
        text = a.decode("latin-1") if isinstance(a, bytes) else a
        shown.append(repr(text) if len(text) <= 20 else f"<{len(text)} bytes>")
    return "[" + " ".join(shown) + "]" if len(args) <= 3 else f"[{len(args)} arguments]"


def loop_heads(program, sites, profile):
    """The start of each loop around a tick call site: the target of a backward branch, around the
    site, that the run passed more than once."""
    heads = set()
    for site in sites:
        function = program.function_at(site)
        for insn in function.insns:
            t = insn.target
            if t is not None and t <= site <= insn.address and function.contains(t) and program.arch.is_branch(insn):
                if profile.executed.get(t, 0) > 1:
                    heads.add(t)
    return sorted(heads)


def loop_cost(program, sites, low, high):
    """The instructions a tick that the functions holding `sites` spend of their own, from the runs
    `low` and `high` at the two cost counts."""
    callers = {f.start for s in sites if (f := program.function_at(s.address)) is not None}

    def own(profile):
        return sum(n for a, n in profile.executed.items()
                   if (f := program.function_at(a)) is not None and f.start in callers)

    # Each count goes to both flippers.
    return (own(high) - own(low)) / (2 * (lines.COST_COUNTS[1] - lines.COST_COUNTS[0]))


def shipped_checks(result, program, ticks, sites, low, high, max_loop_cost, align):
    """The shipped build's own checks, as findings and notes on `result`."""
    if max_loop_cost is not None:
        cost = loop_cost(program, sites, low, high)
        result.notes.append(f"loop cost {cost:.2f} instructions a tick (at most {max_loop_cost})")
        if cost > max_loop_cost:
            result.sites.append(judge.Site(0, "", shapes.LOOP_COST, f"the tick loops spend {cost:.2f} instructions "
                                                                    f"a tick of their own, more than {max_loop_cost}"))
    if align:
        for address, name in ticks.items():
            if address % align:
                result.sites.append(judge.Site(address, name, shapes.ALIGNMENT,
                                               f"{name} starts at {address:x}, not on a {align}-byte boundary"))
        heads = loop_heads(program, [s.address for s in sites if s.accepted], low)
        if not heads:
            result.sites.append(judge.Site(0, "", shapes.ALIGNMENT, "no loop holds a tick call site"))
        for head in heads:
            if head % align:
                result.sites.append(judge.Site(head, program.function_at(head).name, shapes.ALIGNMENT,
                                               f"the tick loop at {head:x} is not on a {align}-byte boundary"))
        result.notes.append(f"tick methods and {len(heads)} tick loops checked for {align}-byte boundaries")


# --max-loop-cost without a number: the limit that the program's architecture gives the shipped build (not
# a string, which argparse would read as a number).
ARCHITECTURE_LIMIT = object()


def prove(exe, tools, command_lines, jobs, max_loop_cost=None, align=0):
    """Judges the program `exe` on `command_lines` [(ticks, args)], counted `jobs` lines at a time; the
    two lines at the cost counts are added."""
    result = Result(exe)
    image = elf.read(exe)
    arch = for_machine(image.machine)
    if max_loop_cost is ARCHITECTURE_LIMIT:
        max_loop_cost = arch.MAX_LOOP_COST
    image.relocate(arch.RELATIVE)
    result.architecture = arch.NAME
    ticks, main, vtables = read_symbols(tools.nm, exe)
    functions = disasm.read(run_tool([tools.objdump, "-d", "--no-show-raw-insn", "-C", exe]), arch)
    program = judge.Program(functions, ticks, image, arch, vtables=vtables)
    if len(ticks) < len(TICKS):
        missing = sorted(set(TICKS) - set(ticks.values()))
        result.sites = [judge.Site(0, "", shapes.INLINED, f"{', '.join(missing)} is not in the program")]
        return result.decide()
    load_from = main if image.position_independent else None
    if tools.emulator:
        # A thunk's own call is part of the call that entered the thunk.
        counter = QemuTrace(tools.emulator,
                            lambda a: arch.is_call(program.by_address.get(a)) and not program.is_thunk_function(a),
                            load_from)
    else:
        counter = Callgrind(tools.valgrind, load_from)
    result.counter = counter.name
    runs = command_lines + [(n, [str(n)]) for n in lines.COST_COUNTS]
    with tempfile.TemporaryDirectory() as work, concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        profiles = list(pool.map(lambda line: counter.profile(exe, line[1], work), runs))
    expected = [(printable(a), n) for n, a in runs]
    sites, findings = judge.judge(program, profiles, expected)
    result.sites = sites + findings
    result.lines = len(runs)
    low, high = profiles[-2:]
    shipped_checks(result, program, ticks, sites, low, high, max_loop_cost, align)
    return result.decide()


def usable_cpus():
    """The CPUs this process may run on, which under an affinity mask are fewer than the machine's."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


# The most ticks a count can ask for: flipper reads its count as a signed 32-bit number, a negative one
# sending none, and a larger argument wraps.
MOST_COUNT = 2**31 - 1


def count(text):
    """The value of a --count: a count that flipper sends exactly that many ticks for. Any other is refused,
    for the line would expect ticks the program rightly does not send."""
    n = int(text)
    if not 0 <= n <= MOST_COUNT:
        raise argparse.ArgumentTypeError(f"{n} is not a count of ticks: flipper sends none for a negative count and "
                                         f"wraps one above {MOST_COUNT}; give 0 to {MOST_COUNT}")
    return n


def parser():
    p = argparse.ArgumentParser(prog="proof", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("exe", help="the flipper program")
    p.add_argument("--objdump", default="objdump", help="GNU objdump for the program's architecture")
    p.add_argument("--nm", default="nm", help="nm for the program's architecture")
    p.add_argument("--valgrind", default="valgrind", help="valgrind, the counter for a native program")
    p.add_argument("--emulator", action="append", default=[],
                   help="qemu-user for the program, one word at a time: count with its block trace instead")
    p.add_argument("--lines", type=Path, default=DEFAULT_TABLE,
                   help="the table of command lines to run (default: the tests' own, %(default)s)")
    p.add_argument("--quick", action="store_true", help="only the ordinary command lines")
    p.add_argument("--count", type=count, action="append", default=[], metavar="N",
                   help=f"also run the program with the one argument N (0 to {MOST_COUNT}), however many ticks "
                        "that asks for: the table's limit is not applied to it")
    p.add_argument("--json", type=Path, help="write the verdict to this file")
    p.add_argument("--align", type=int, default=0,
                   help="also check that the tick methods and loops start on boundaries of this many bytes")
    p.add_argument("--max-loop-cost", type=float, nargs="?", const=ARCHITECTURE_LIMIT, metavar="N",
                   help="also check that the tick loops spend at most N instructions a tick of their own (without "
                        "N, the architecture's limit for the shipped build)")
    p.add_argument("--jobs", type=int, default=usable_cpus(),
                   help="command lines run at once (default: the CPUs this process may use, %(default)s)")
    p.add_argument("--expect-reject", action="store_true",
                   help="succeed only if the program is rejected (a control built to be devirtualized)")
    p.add_argument("--expect", metavar="SHAPE",
                   help="succeed only if the verdict's shape is SHAPE (a control built to show that shape)")
    return p


def judged(args):
    """The Result for the parsed command line `args`; a program that cannot be judged gets its reason."""
    exe = os.path.abspath(args.exe)
    tools = Tools(args.objdump, args.nm, args.valgrind, args.emulator)
    try:
        table = lines.read(args.lines)
    except (OSError, ValueError) as e:
        return Result(exe).unjudged(f"cannot read the table of command lines: {e}")
    try:
        chosen = table.chosen(args.quick) + [(n, [str(n)]) for n in args.count]
        return prove(exe, tools, chosen, max(1, args.jobs), args.max_loop_cost, args.align)
    except (Unjudged, CounterError, elf.ImageError, UnknownArchitecture, OSError) as e:
        return Result(exe).unjudged(str(e))


def main(argv=None):
    args = parser().parse_args(argv)
    result = judged(args)
    for s in result.sites:
        where = f"{s.address:x} in {s.function}: " if s.address else ""
        shown = f"{s.shape} ({s.form})" if s.accepted else s.shape
        print(f"  {where}{shown}: {s.why}")
    if args.json:
        args.json.write_text(json.dumps(result.to_json(), indent=2) + "\n")
    if result.exit == 2:
        print(f"dispatch proof: could not be judged: {result.reason}", file=sys.stderr)
        return 2
    print(f"dispatch proof: {result.shape} ({result.summary()}): {result.program}")
    if result.reason:
        print(f"FAIL: {result.reason}")
    if args.expect is not None:
        if result.shape == args.expect:
            print(f"named {result.shape!r}, as this control must be")
            return 0
        print(f"FAIL: the proof names {result.shape!r} where {args.expect!r} was expected")
        return 1
    if args.expect_reject:
        if result.exit == 1:
            print("rejected, as a control must be")
            return 0
        print(f"FAIL: the proof accepts {result.program}, which was built to be devirtualized")
        return 1
    return result.exit
