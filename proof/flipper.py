"""flipper's proof, as one configuration of the engine: the two ticks are the methods judged, found by their
names; the tests' table of command lines, each with the ticks it asks for, and the counts the replay traces;
and the shipped build's own checks, the loops' cost and the layout, apart from the verdict."""

import argparse
from pathlib import Path

from . import engine, judge, lines, replay, shapes
from .engine import Unjudged, run_tool

TICKS = ("flipper::Flipper::tick()", "flipper::PeriodicFlipper::tick()")
VTABLES = ("vtable for flipper::Flipper", "vtable for flipper::PeriodicFlipper")
# flipper's table of command lines, which its tests start it with too.
DEFAULT_TABLE = Path(__file__).resolve().parent / "command_lines.txt"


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


def replay_runs(quick, check_model):
    """The runs the replay traces of flipper [(ticks each tick method must get, args, from the first instruction)]:
    lines.REPLAY_COUNTS (QUICK_REPLAY_COUNTS) from main; with `check_model`, one more from the program's first
    instruction, where the model must agree with the machine everywhere."""
    runs = [(n, [str(n)], False) for n in (lines.QUICK_REPLAY_COUNTS if quick else lines.REPLAY_COUNTS)]
    if check_model:
        runs.append((lines.MODEL_COUNT, [str(lines.MODEL_COUNT)], True))
    return runs


def replaying(exe, tools, program, image, arch, ticks, main, jobs, quick, check_model):
    """Starts the replay of flipper's runs (replay_runs), each tick read from the first slot after the
    destructors; yields a function that waits for the replay's Verdict."""
    targets = replay.read_targets(tools.nm, exe, ticks, arch.FIRST_SLOT)
    return engine.replaying(exe, tools, program, image, arch, targets, main, replay_runs(quick, check_model), jobs)


# --max-loop-cost without a number: the limit that the program's architecture gives the shipped build (not
# a string, which argparse would read as a number).
ARCHITECTURE_LIMIT = object()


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
