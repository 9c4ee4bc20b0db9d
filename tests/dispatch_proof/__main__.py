#!/usr/bin/env python3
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
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import disasm  # noqa: E402
import elf  # noqa: E402
import judge  # noqa: E402
from architectures import for_machine  # noqa: E402
from counters import Callgrind, CounterError, QemuTrace  # noqa: E402
from lines import COMMAND_LINES, HOSTILE_LINES  # noqa: E402

TICKS = ("flipper::Flipper::tick()", "flipper::PeriodicFlipper::tick()")
VTABLES = ("vtable for flipper::Flipper", "vtable for flipper::PeriodicFlipper")


class Unjudged(Exception):
    """The program could not be judged."""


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


def prove(args):
    image = elf.read(args.exe)
    arch = for_machine(image.machine)
    ticks, main, vtables = read_symbols(args.nm, args.exe)
    functions = disasm.read(run_tool([args.objdump, "-d", "--no-show-raw-insn", "-C", args.exe]), arch.COMMENT)
    program = judge.Program(functions, ticks, image, arch, vtables=vtables)
    if len(ticks) < len(TICKS):
        missing = sorted(set(TICKS) - set(ticks.values()))
        return [judge.Site(0, "", "inlined", f"{', '.join(missing)} is not in the program")], [], program, "", 0
    if args.emulator:
        # A thunk's own call is part of the call that entered the thunk.
        counter = QemuTrace(args.emulator,
                            lambda a: arch.is_call(program.by_address.get(a)) and not program.is_thunk_function(a),
                            main if image.position_independent else None)
    else:
        counter = Callgrind(args.valgrind, main if image.position_independent else None)
    lines = COMMAND_LINES + ([] if args.quick else HOSTILE_LINES)
    with tempfile.TemporaryDirectory() as work, concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        runs = [pool.submit(counter.profile, args.exe, a, work) for _, a in lines]
        extra = [pool.submit(counter.profile, args.exe, [str(n)], work) for n in (1003, 2003)]
        profiles = [r.result() for r in runs]
        low, high = (r.result() for r in extra)
    expected = [(printable(a), n) for n, a in lines] + [("[1003]", 1003), ("[2003]", 2003)]
    sites, findings = judge.judge(program, profiles + [low, high], expected)
    notes = []
    callers = {program.function_at(s.address).start for s in sites if program.function_at(s.address)}

    def own_cost(profile):
        return sum(n for a, n in profile.executed.items()
                   if (f := program.function_at(a)) is not None and f.start in callers)

    cost = (own_cost(high) - own_cost(low)) / 2000
    if args.max_loop_cost is not None:
        notes.append(f"loop cost {cost:.2f} instructions a tick (at most {args.max_loop_cost})")
        if cost > args.max_loop_cost:
            findings.append(judge.Site(0, "", "loop cost", f"the tick loops spend {cost:.2f} instructions a tick "
                                                           f"of their own, more than {args.max_loop_cost}"))
    if args.align:
        for address, name in ticks.items():
            if address % args.align:
                findings.append(judge.Site(address, name, "alignment",
                                           f"{name} starts at {address:x}, not on a {args.align}-byte boundary"))
        heads = loop_heads(program, [s.address for s in sites if s.accepted], low)
        if not heads:
            findings.append(judge.Site(0, "", "alignment", "no loop holds a tick call site"))
        for head in heads:
            if head % args.align:
                findings.append(judge.Site(head, program.function_at(head).name, "alignment",
                                           f"the tick loop at {head:x} is not on a {args.align}-byte boundary"))
        notes.append(f"tick methods and {len(heads)} tick loops checked for {args.align}-byte boundaries")
    summary = f"{arch.NAME}, {counter.name}, {len(expected)} command lines" + "".join(f"; {n}" for n in notes)
    return sites, findings, program, summary, len(expected)


def verdict(sites, findings):
    rejected = [s for s in sites + findings if s.shape not in (judge.ACCEPTED, judge.UNTRACED)]
    untraced = [s for s in sites if s.shape == judge.UNTRACED]
    dispatch = [s for s in rejected if s.shape not in ("loop cost", "alignment")]
    if dispatch:
        shapes = ", ".join(dict.fromkeys(s.shape for s in dispatch))
        return 1, "not a full dispatch", shapes, None
    if untraced:
        return 2, "could not be judged", judge.UNTRACED, untraced[0].why
    accepted = [s for s in sites if s.accepted]
    if not accepted:
        return 1, "not a full dispatch", "inlined", None
    forms = list(dict.fromkeys(s.form for s in accepted))
    shape = f"full dispatch ({', '.join(forms)})"
    if rejected:
        failed = ", ".join(dict.fromkeys(s.shape for s in rejected))
        return 1, "full dispatch", shape, f"the shipped build's own checks fail: {failed}"
    return 0, "full dispatch", shape, None


def main():
    parser = argparse.ArgumentParser(prog="dispatch_proof", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("exe", help="the flipper program")
    parser.add_argument("--objdump", default="objdump", help="GNU objdump for the program's architecture")
    parser.add_argument("--nm", default="nm", help="nm for the program's architecture")
    parser.add_argument("--valgrind", default="valgrind", help="valgrind, the counter for a native program")
    parser.add_argument("--emulator", action="append", default=[],
                        help="qemu-user for the program, one word at a time: count with its block trace instead")
    parser.add_argument("--quick", action="store_true", help="only the ordinary command lines")
    parser.add_argument("--json", type=Path, help="write the verdict to this file")
    parser.add_argument("--align", type=int, default=0,
                        help="also check that the tick methods and loops start on boundaries of this many bytes")
    parser.add_argument("--max-loop-cost", type=float,
                        help="also check that the tick loops spend at most this many instructions a tick of their own")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2, help="command lines run at once")
    parser.add_argument("--expect-reject", action="store_true",
                        help="succeed only if the program is rejected (a control built to be devirtualized)")
    parser.add_argument("--expect", metavar="SHAPE",
                        help="succeed only if the verdict's shape is SHAPE (a control built to show that shape)")
    args = parser.parse_args()
    args.exe = os.path.abspath(args.exe)
    report = {"program": args.exe, "sites": [], "forms": [], "architecture": None, "counter": None, "lines": 0}
    try:
        sites, findings, program, summary, count = prove(args)
        status, said, shape, reason = verdict(sites, findings)
        report.update(architecture=program.arch.NAME, lines=count, counter=summary.split(", ")[1] if summary else None)
    except (Unjudged, CounterError, elf.ImageError, KeyError, OSError) as e:
        sites, findings, summary = [], [], ""
        reason = str(e.args[0]) if isinstance(e, KeyError) else str(e)
        status, said, shape = 2, "could not be judged", "could not be judged"
    for s in sites + findings:
        where = f"{s.address:x} in {s.function}: " if s.address else ""
        shown = f"{s.shape} ({s.form})" if s.accepted else s.shape
        print(f"  {where}{shown}: {s.why}")
    report.update(exit=status, verdict=said, shape=shape, reason=reason,
                  forms=sorted({s.form for s in sites if s.accepted}),
                  sites=[{"address": hex(s.address), "function": s.function, "tick": s.tick, "shape": s.shape,
                          "form": s.form, "accepted": s.accepted, "why": s.why} for s in sites + findings])
    if args.json:
        args.json.write_text(json.dumps(report, indent=2) + "\n")
    if status == 2:
        print(f"dispatch proof: could not be judged: {reason}", file=sys.stderr)
        return 2
    print(f"dispatch proof: {shape} ({summary}): {args.exe}")
    if reason:
        print(f"FAIL: {reason}")
    if args.expect is not None:
        if shape == args.expect:
            print(f"named {shape!r}, as this control must be")
            return 0
        print(f"FAIL: the proof names {shape!r} where {args.expect!r} was expected")
        return 1
    if args.expect_reject:
        if status == 1:
            print("rejected, as a control must be")
            return 0
        print(f"FAIL: the proof accepts {args.exe}, which was built to be devirtualized")
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
