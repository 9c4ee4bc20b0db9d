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

Any other program: `--method Class::method [--method ...] [--report] PROGRAM [-- ARGS...]` judges its calls of
those virtual methods (`python3 proof --method X --help` says how).
"""

import argparse
import concurrent.futures
import json
import os
import sys
import tempfile
from pathlib import Path

from . import disasm, elf, engine, judge, lines, shapes, trace
from .architectures import UnknownArchitecture, for_machine
from .counters import Callgrind, CounterError, QemuTrace
from .engine import Result, Unjudged, printable, run_tool
from .executed import DisassemblyError
from .flipper import (ARCHITECTURE_LIMIT, DEFAULT_TABLE, MOST_COUNT, TICKS, count, read_symbols, replaying,
                      shipped_checks)


def prove(exe, tools, command_lines, jobs, max_loop_cost=None, align=0, quick=False, check_model=False):
    """Judges the program `exe` on `command_lines` [(ticks, args)], counted `jobs` lines at a time; the
    two lines at the cost counts are added. The replay judges it too."""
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
        # A site the counters saw that the replay did not is replayed on a line that made it: the replay's
        # runs are a few counts, and a program may take another path at the others.
        second = replayed(lambda first: engine.lines_to_cover(sites, first, runs, profiles))
    unseen = {s.address: s for s in engine.unreplayed(sites, second)}
    result.sites = [unseen.get(s.address, s) if s in sites else s for s in result.sites]
    result.sites += [judge.Site(0, "", s.shape, s.why) for s in second.findings if s.shape == shapes.MODEL]
    return result.decide().with_replay(second)


def parser():
    p = argparse.ArgumentParser(prog="proof", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("exe", help="the flipper program")
    engine.add_tool_arguments(p)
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
    p.add_argument("--max-loop-cost", type=float, nargs="?", const=ARCHITECTURE_LIMIT, metavar="N",
                   help="also check that the tick loops spend at most N instructions a tick of their own (without "
                        "N, the architecture's limit for the shipped build)")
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
    tools = engine.tools_of(args)
    try:
        table = lines.read(args.lines)
    except (OSError, ValueError) as e:
        return Result(exe).unjudged(f"cannot read the table of command lines: {e}")
    try:
        drawn = lines.random_lines()
        chosen = table.chosen(args.quick) + drawn + [(n, [str(n)]) for n in args.count]
        result = prove(exe, tools, chosen, max(1, args.jobs), args.max_loop_cost, args.align, args.quick,
                       args.check_model)
        result.notes.append(f"counts {' and '.join(str(n) for n, _ in drawn)} drawn at random")
        return result
    except (Unjudged, CounterError, elf.ImageError, UnknownArchitecture, OSError, trace.TraceError,
            DisassemblyError) as e:
        return Result(exe).unjudged(str(e))


def to_json(result):
    """flipper's JSON: the engine's, each site's methods entered named its ticks."""
    out = result.to_json()
    out["sites"] = [{("tick" if k == "entered" else k): v for k, v in s.items()} for s in out["sites"]]
    return out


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
        for line in result.disagreement():
            print(line)
    if args.json:
        args.json.write_text(json.dumps(to_json(result), indent=2) + "\n")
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
