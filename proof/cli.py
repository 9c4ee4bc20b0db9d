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

A second judge replays what ran: qemu-user records a few runs instruction by instruction, and the replay
checks every entry into a tick on the values the machine had, with where each came from (replay.py). A
tick is a full dispatch only where both judges accept it; where they disagree, both are printed.

Exit status: 0 every tick a full dispatch, 1 not, 2 could not be judged (the reason is printed).
With --expect-reject (for a control built to be devirtualized): 0 when rejected, 1 when accepted.
--align and --max-loop-cost are the shipped build's own checks, apart from the verdict.
"""

import argparse
import concurrent.futures
import contextlib
import json
import os
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

from . import disasm, elf, judge, lines, replay, shapes, trace
from .architectures import UnknownArchitecture, for_machine
from .counters import Callgrind, CounterError, QemuTrace
from .executed import DisassemblyError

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
    tracer: list = field(default_factory=list)  # qemu-user's command for the replay's traces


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
    replay: object = None  # replay.Verdict
    static: dict = None  # the static judge's own verdict, where the replay's is joined to it

    @property
    def forms(self):
        return sorted({s.form for s in self.sites if s.accepted})

    def decide(self):
        """Draws the verdict from the sites; returns self."""
        rejected = [s for s in self.sites if s.shape not in (shapes.ACCEPTED, shapes.UNTRACED)]
        untraced = [s for s in self.sites if s.shape == shapes.UNTRACED]
        dispatch = [s for s in rejected if s.shape not in shapes.SHIPPED_CHECKS]
        accepted = [s for s in self.sites if s.accepted]
        self.reason = None
        if dispatch:
            self.exit, self.verdict = 1, "not a full dispatch"
            self.shape = ", ".join(dict.fromkeys(s.shape for s in dispatch))
        elif untraced:
            self.exit, self.verdict, self.shape, self.reason = 2, shapes.UNJUDGED, shapes.UNTRACED, untraced[0].why
        elif not accepted:
            self.exit, self.verdict, self.shape = 1, "not a full dispatch", shapes.INLINED
        else:
            forms = list(dict.fromkeys(s.form for s in accepted))
            self.exit, self.verdict = 0, shapes.ACCEPTED
            self.shape = f"{shapes.ACCEPTED} ({', '.join(forms)})"
            if rejected:
                failed = ", ".join(dict.fromkeys(s.shape for s in rejected))
                self.exit, self.reason = 1, f"the checks beside the verdict fail: {failed}"
        return self

    def with_replay(self, replayed):
        """The verdict of both judges, the static judge's drawn first: a full dispatch where both accept, a
        rejection where either rejects (the static judge's shapes first), else could not be judged. Where
        code ran that the file does not hold, the static judge did not judge it, and the replay decides
        alone. Returns self."""
        self.replay = replayed
        self.static = {"exit": self.exit, "verdict": self.verdict, "shape": self.shape, "reason": self.reason}
        dispatch = self.verdict == shapes.ACCEPTED
        void = replayed.foreign[0] if replayed.foreign else None
        if self.exit == 1 and not dispatch and not void:
            return self
        if replayed.exit == 1:
            self.exit, self.verdict, self.shape = 1, "not a full dispatch", replayed.shape
            self.reason = f"the replay: {replayed.reason}"
        elif replayed.exit == 2 and self.exit != 2:
            self.exit, self.verdict, self.shape, self.reason = 2, shapes.UNJUDGED, shapes.UNTRACED, replayed.reason
        elif void and self.exit != 2:
            self.exit, self.verdict, self.shape = 2, shapes.UNJUDGED, shapes.UNTRACED
            self.reason = f"the static judge read other code than ran: {void}"
        return self

    def unjudged(self, reason):
        self.sites, self.exit, self.verdict, self.shape, self.reason = [], 2, shapes.UNJUDGED, shapes.UNJUDGED, reason
        return self

    def to_json(self):
        return {"program": self.program, "exit": self.exit, "verdict": self.verdict, "shape": self.shape,
                "reason": self.reason, "forms": self.forms, "architecture": self.architecture,
                "counter": self.counter, "lines": self.lines,
                "sites": [{"address": hex(s.address), "function": s.function, "tick": s.tick, "shape": s.shape,
                           "form": s.form, "accepted": s.accepted, "why": s.why} for s in self.sites],
                "judges": {"static": self.static, "replay": self.replay.to_json() if self.replay else None}}

    def summary(self):
        replayed = f"replay of {len(self.replay.runs)} runs" if self.replay else None
        return ", ".join(x for x in (self.architecture, self.counter, f"{self.lines} command lines", replayed) if x) \
            + "".join(f"; {n}" for n in self.notes)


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


@contextlib.contextmanager
def replaying(exe, tools, program, image, arch, ticks, main, jobs, quick, check_model):
    """Starts the replay of `exe`: its runs at lines.REPLAY_COUNTS (QUICK_REPLAY_COUNTS), each tick read from
    the tick's slot; with `check_model`, one more from the program's first instruction, where the model must
    agree with the machine everywhere. Yields a function that waits for the replay's Verdict."""
    tracer = tools.tracer or tools.emulator or [trace.format_for(arch).qemu]
    targets = replay.read_targets(tools.nm, exe, ticks, arch.TICK_SLOT)
    second = replay.Replay(exe, program, image, arch, tools.objdump, tracer, targets, main)
    runs = [(n, [str(n)], False) for n in (lines.QUICK_REPLAY_COUNTS if quick else lines.REPLAY_COUNTS)]
    if check_model:
        runs.append((lines.MODEL_COUNT, [str(lines.MODEL_COUNT)], True))
    with second.running(runs, jobs) as wait:
        yield lambda: replay.verdict(wait(), program, targets)


def prove(exe, tools, command_lines, jobs, max_loop_cost=None, align=0, quick=False, check_model=False):
    """Judges the program `exe` on `command_lines` [(ticks, args)], counted `jobs` lines at a time; the
    two lines at the cost counts are added. The replay judges it too."""
    result = Result(exe)
    image = elf.read(exe)
    arch = for_machine(image.machine)
    image.relocate(arch.RELATIVE)
    result.architecture = arch.NAME
    ticks, main, vtables = read_symbols(tools.nm, exe)
    functions = disasm.read(run_tool([tools.objdump, "-d", "--no-show-raw-insn", "-C", exe]), arch.COMMENT)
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
    # The replay's runs go on beside the counters'.
    with replaying(exe, tools, program, image, arch, ticks, main, jobs, quick, check_model) as replayed:
        with tempfile.TemporaryDirectory() as work, concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            profiles = list(pool.map(lambda line: counter.profile(exe, line[1], work), runs))
        expected = [(printable(a), n) for n, a in runs]
        sites, findings = judge.judge(program, profiles, expected)
        result.sites = sites + findings
        result.lines = len(runs)
        low, high = profiles[-2:]
        shipped_checks(result, program, ticks, sites, low, high, max_loop_cost, align)
        second = replayed()
    result.sites += [judge.Site(0, "", s.shape, s.why) for s in second.findings if s.shape == shapes.MODEL]
    return result.decide().with_replay(second)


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
    p.add_argument("--tracer", action="append", default=[],
                   help="qemu-user that records the replay's runs, one word at a time (default: the emulator, "
                        "else qemu-ARCH)")
    p.add_argument("--check-model", action="store_true",
                   help="also replay one run from the program's first instruction, and fail where the model "
                        "of an instruction disagrees with what the machine did")
    p.add_argument("--lines", type=Path, default=DEFAULT_TABLE,
                   help="the table of command lines to run (default: the tests' own, %(default)s)")
    p.add_argument("--quick", action="store_true", help="only the ordinary command lines, and fewer replayed")
    p.add_argument("--count", type=count, action="append", default=[], metavar="N",
                   help=f"also run the program with the one argument N (0 to {MOST_COUNT}), however many ticks "
                        "that asks for: the table's limit is not applied to it")
    p.add_argument("--json", type=Path, help="write the verdict to this file")
    p.add_argument("--align", type=int, default=0,
                   help="also check that the tick methods and loops start on boundaries of this many bytes")
    p.add_argument("--max-loop-cost", type=float,
                   help="also check that the tick loops spend at most this many instructions a tick of their own")
    p.add_argument("--jobs", type=int, default=usable_cpus(),
                   help="command lines run at once (default: the CPUs this process may use, %(default)s)")
    p.add_argument("--expect-reject", action="store_true",
                   help="succeed only if the program is rejected (a control built to be devirtualized)")
    p.add_argument("--expect", metavar="SHAPE",
                   help="succeed only if the verdict's shape is SHAPE (a control built to show that shape)")
    p.add_argument("--expect-replay", metavar="SHAPE",
                   help="succeed only if the replay names SHAPE and the program is not accepted (a program "
                        "written to fool the static judge)")
    return p


def judged(args):
    """The Result for the parsed command line `args`; a program that cannot be judged gets its reason."""
    exe = os.path.abspath(args.exe)
    tools = Tools(args.objdump, args.nm, args.valgrind, args.emulator, args.tracer)
    try:
        table = lines.read(args.lines)
    except (OSError, ValueError) as e:
        return Result(exe).unjudged(f"cannot read the table of command lines: {e}")
    try:
        chosen = table.chosen(args.quick) + [(n, [str(n)]) for n in args.count]
        return prove(exe, tools, chosen, max(1, args.jobs), args.max_loop_cost, args.align, args.quick,
                     args.check_model)
    except (Unjudged, CounterError, elf.ImageError, UnknownArchitecture, OSError, trace.TraceError,
            DisassemblyError) as e:
        return Result(exe).unjudged(str(e))


def shown(sites, prefix=""):
    for s in sites:
        where = f"{s.address:x} in {s.function}: " if s.address else ""
        named = f"{s.shape} ({s.form})" if s.accepted else s.shape
        print(f"  {prefix}{where}{named}: {s.why}")


def main(argv=None):
    args = parser().parse_args(argv)
    result = judged(args)
    shown(result.sites)
    if result.replay is not None:
        shown(result.replay.sites + [s for s in result.replay.findings if s.shape != shapes.MODEL], "replay: ")
        for what in result.replay.foreign:
            print(f"  replay: {what}")
        static = result.static
        if result.replay.exit != (0 if static["verdict"] == shapes.ACCEPTED else static["exit"]):
            print(f"the static judge: {static['shape']}{': ' + static['reason'] if static['reason'] else ''}")
            print(f"the replay: {result.replay.shape}{': ' + result.replay.reason if result.replay.reason else ''}")
    if args.json:
        args.json.write_text(json.dumps(result.to_json(), indent=2) + "\n")
    if result.exit == 2:
        print(f"dispatch proof: could not be judged: {result.reason}", file=sys.stderr)
    else:
        print(f"dispatch proof: {result.shape} ({result.summary()}): {result.program}")
        if result.reason:
            print(f"FAIL: {result.reason}")
    if args.expect_replay is not None:
        named = result.replay.shape if result.replay else None
        if named == args.expect_replay and result.exit != 0:
            print(f"the replay names {named!r}, as this program must get")
            return 0
        print(f"FAIL: the replay names {named!r} (the verdict: exit {result.exit}) where {args.expect_replay!r} was "
              "expected, and no acceptance")
        return 1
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
