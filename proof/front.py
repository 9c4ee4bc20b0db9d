"""Judges, on any built program, which of its calls of the named virtual methods stayed a virtual dispatch.

    python3 -m proof --method 'geo::Shape::area' [--method ...] [--lines FILE | -- ARGS...] PROGRAM

Each named method's overrides are found from the program's symbols and vtables (every class whose vtable
holds one at the method's slot), the program is run under a counter (callgrind natively, qemu-user's block
trace under an emulator) for each command line, and every instruction that entered one of the overrides in
those runs is judged by the same rule as flipper's ticks: a full dispatch reads the target from the method's
slot of the vtable of the object passed as `this`, in the same trip as the call. The replay judges the same
command lines again on what ran: qemu-user records each instruction by instruction, and every entry into an
override is checked on the values the machine had (the target read from the method's slot of the vtable
pointer read from `this`, after the previous entry). A site is a full dispatch only where both judges accept it.
Each site is printed with its shape, the entries it made and, where the program has debug information, its
source line.

Exit status: 0 every site of every named method a full dispatch, 1 one is not, 2 it could not be judged (the
reason is printed). With --report, every site is listed with its shape and the exit status is 0 whatever
the shapes, 2 only when nothing could be judged.
"""

import argparse
import concurrent.futures
import json
import os
import shlex
import sys
import tempfile
from pathlib import Path

from . import disasm, elf, engine, judge, methods, replay, shapes, sources, trace, verdict
from .architectures import UnknownArchitecture, for_machine
from .engine import Result, Unjudged, printable, run_tool
from .counters import Callgrind, CounterError, QemuTrace
from .executed import DisassemblyError


def read_lines(path):
    """The command lines of a file: one a line, its arguments split as a POSIX shell splits words (quotes and
    backslashes, no expansion: nothing is run by a shell); blank lines and lines starting with # are none."""
    found = []
    for number, text in enumerate(Path(path).read_text().splitlines(), 1):
        if text.strip() and not text.lstrip().startswith("#"):
            try:
                found.append(shlex.split(text))
            except ValueError as e:
                raise ValueError(f"{path}:{number}: {e}") from e
    if not found:
        raise ValueError(f"{path} holds no command line")
    return found


class Judged:
    """What judging the named methods of one program found: a Result for the verdict, and each site's
    method and place in the source."""

    def __init__(self, program):
        self.result = Result(program)
        self.method_of = {}  # id(site) -> the method's name
        self.place_of = {}  # id(site) -> "file:line ..." or None
        self.methods = []  # methods.Method
        self.judges = {}  # id(site) -> {"static": its judge.Site or None, "replay": its replay.Site or None}
        self.statuses = []  # (command line, exit status) of each run that did not exit 0

    def to_json(self):
        out = self.result.to_json()
        out["methods"] = [{"name": m.name, "signature": m.signature, "overrides": sorted(m.targets.values()),
                           "offsets": sorted(m.offsets), "classes": m.classes} for m in self.methods]
        sites = []
        for s, shown in zip(self.result.sites, out["sites"]):
            shown = dict(shown)
            shown.update(method=self.method_of.get(id(s)), entries=s.entries, source=self.place_of.get(id(s)))
            both = self.judges.get(id(s))
            if both is not None:
                shown["judges"] = {name: None if one is None else {"shape": one.shape, "form": one.form, "why": one.why}
                                   for name, one in both.items()}
            sites.append(shown)
        out["sites"] = sites
        out["exit statuses"] = [{"args": args, "status": status} for args, status in self.statuses]
        return out


def counter_for(tools, program_view, load_from):
    if tools.emulator:
        arch = program_view.arch
        return QemuTrace(tools.emulator, lambda a: arch.is_call(program_view.by_address.get(a))
                         and not program_view.is_thunk_function(a), load_from, any_status=True)
    return Callgrind(tools.valgrind, load_from, any_status=True)


def replay_targets(found, named):
    """The replay's Targets for the Methods `named` of the program `found` (methods.Program): every override
    and thunk, each read from the offsets where the method's vtables hold them, the address points of those
    vtables, and the thunks that adjust `this`."""
    names, slots, points, adjusting = {}, {}, set(), {}
    for m in named:
        names.update(m.targets)
        for address in m.targets:
            slots[address] = tuple(sorted(set(slots.get(address, ())) | set(m.offsets)))
        points |= set(m.points)
        adjusting.update(m.adjusting)
    return replay.Targets(names, slots, found.vtable_ranges(), set(found.typeinfo), points, adjusting)


def joined_site(static, second, unseen="the replay saw no entry from this site"):
    """(shape, form, why) of a site from both judges' verdicts on it, `static` (judge.Site) and `second`
    (replay.Site), either None where that judge did not see the site (`unseen` says why the replay did not): a
    rejection by either, the static judge's first; else could not be judged where either could not or only one
    saw it; else a full dispatch, in the static judge's form."""
    if static is not None and static.shape not in (shapes.ACCEPTED, shapes.UNTRACED):
        return static.shape, static.form, static.why
    if second is None:
        return shapes.UNTRACED, None, f"{unseen}; the static judge: {static.why}"
    if second.shape not in (shapes.ACCEPTED, shapes.UNTRACED):
        return second.shape, None, f"the replay: {second.why}"
    if static is None:
        return shapes.UNTRACED, None, f"the static judge did not judge this site; the replay: {second.shape}: " \
                                      f"{second.why}"
    if static.shape == shapes.UNTRACED:
        return static.shape, None, static.why
    if second.shape == shapes.UNTRACED:
        return shapes.UNTRACED, None, f"the replay: {second.why}"
    return static.shape, static.form, static.why


def join(judged, second):
    """Joins the replay's Verdict `second` to the static judge's sites of `judged`, site by site, and adds the
    sites only the replay saw (their method the one whose override they entered)."""
    method_of_target = {name: m.name for m in judged.methods for name in m.targets.values()}
    replayed = {s.address: s for s in second.sites}
    # A run the replay could not trace (qemu-user missing, say) is why it saw no entry there.
    failed = next((f.why for f in second.findings if f.shape == shapes.UNTRACED and not f.address), None)
    unseen = f"the replay could not judge it: {failed}" if failed else "the replay saw no entry from this site"
    seen = set()
    for s in judged.result.sites:
        if not s.address or s.shape == shapes.PROMOTED or not s.entered and s.address not in replayed:
            continue  # a finding, or a guard: no transfer into an override for the replay to see
        r = replayed.get(s.address)
        seen.add(s.address)
        judged.judges[id(s)] = {"static": judge.Site(s.address, s.function, s.shape, s.why, s.form), "replay": r}
        s.shape, s.form, s.why = joined_site(s, r, unseen)
    for r in second.sites:
        if r.address in seen:
            continue
        shape, form, why = joined_site(None, r)
        site = judge.Site(r.address, r.function, shape, why, form, r.entered, r.entries)
        judged.result.sites.append(site)
        judged.judges[id(site)] = {"static": None, "replay": r}
        judged.method_of[id(site)] = next((method_of_target[n] for n in r.entered.split(", ") if n in method_of_target),
                                          None)
    for f in second.findings:
        site = judge.Site(f.address, f.function, f.shape, f"the replay: {f.why}")
        judged.result.sites.append(site)


def prove(exe, tools, named, command_lines, jobs, addr2line):
    """Judges the methods `named` of the program `exe` on `command_lines` [[argument]], counted `jobs` at a
    time, by the static judge and the replay. Raises Unjudged (and the readers' own errors) where the program
    cannot be judged at all."""
    judged = Judged(exe)
    result = judged.result
    image = elf.read(exe)
    arch = for_machine(image.machine)
    image.relocate(arch.RELATIVE)
    result.architecture = arch.NAME
    symbols = run_tool([tools.nm, "-C", "-S", "--defined-only", exe])
    if not symbols.strip():
        raise Unjudged(f"{exe} has no symbol table (stripped?): the methods' overrides and vtables cannot be found")
    found = methods.read(symbols, image, arch.RELATIVE)
    try:
        judged.methods = [found.method(n) for n in named]
    except methods.MethodError as e:
        raise Unjudged(str(e)) from e
    listing = run_tool([tools.objdump, "-d", "--no-show-raw-insn", "-C", exe])
    main = found.function_address.get("main")

    def view(method):
        return judge.Program(disasm.read(listing, arch), dict(method.targets), image, arch,
                             slots=set(method.slots), vtables=found.vtable_ranges(), offsets=set(method.offsets),
                             points=set(method.points), adjusting=dict(method.adjusting), seek_guards=True)

    views = [view(m) for m in judged.methods]
    # Every method's overrides and thunks, so that the counter's view of which instructions are calls holds
    # for each.
    counter = counter_for(tools, views[0], main if image.position_independent else None)
    result.counter = counter.name
    # The replay's runs, the same command lines from main, go on beside the counters'; how often each override
    # must be entered is not known.
    runs = [(None, args, False) for args in command_lines]
    targets = replay_targets(found, judged.methods)
    with engine.replaying(exe, tools, views[0], image, arch, targets, main, runs, jobs, any_status=True) as replayed:
        with tempfile.TemporaryDirectory() as work, concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            profiles = list(pool.map(lambda args: counter.profile(exe, args, work), command_lines))
        second = replayed()  # it traces every command line that the counters ran
    result.lines = len(command_lines)
    expected = [(printable(a), None) for a in command_lines]
    judged.statuses = [(shown, p.status) for (shown, _), p in zip(expected, profiles) if p.status]
    for method, program in zip(judged.methods, views):
        sites, findings = judge.judge(program, profiles, expected)
        if not sites:
            findings.append(judge.Site(0, "", shapes.UNTRACED,
                                       f"no call entered {method.name} ({', '.join(sorted(method.targets.values()))})"
                                       " in the runs: every call of it inlined, or none made by these command lines"))
        for s in sites + findings:
            judged.method_of[id(s)] = method.name
        result.sites += sites + findings
    static = verdict.decide(result.sites)
    join(judged, second)
    at = sources.places(addr2line, exe, sorted({s.address for s in result.sites if s.address}))
    for s in result.sites:
        judged.place_of[id(s)] = sources.shown(at.get(s.address))
    result.decide().with_replay(second)
    result.static = {"exit": static.exit, "verdict": static.verdict, "shape": static.shape, "reason": static.reason}
    return judged


def parser():
    p = argparse.ArgumentParser(prog="proof", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                usage="%(prog)s --method NAME [--method NAME ...] [options] [--lines FILE] PROGRAM "
                                      "[-- ARGS ...]")
    p.add_argument("exe", help="the program")
    p.add_argument("--method", action="append", required=True, metavar="NAME",
                   help="a virtual method, as Class::method or Class::method(parameters) qualifiers; again for more")
    p.add_argument("--lines", type=Path,
                   help="a file of command lines to run the program with, one a line, split into words as a shell "
                        "would (default: the ARGS after --, or none)")
    p.add_argument("--report", action="store_true",
                   help="list every site with its shape, and exit 0 whatever the shapes")
    engine.add_tool_arguments(p)
    p.add_argument("--addr2line", default="addr2line", help="addr2line for the program's architecture")
    p.add_argument("--json", type=Path, help="write the verdict and every site to this file")
    return p


def split_argv(argv):
    """(the proof's own arguments, the program's ARGS after the first --, or None)."""
    if "--" in argv:
        at = argv.index("--")
        return argv[:at], argv[at + 1:]
    return argv, None


def main(argv=None):
    own, args_after = split_argv(list(sys.argv[1:] if argv is None else argv))
    p = parser()
    options = p.parse_args(own)
    if options.lines is not None and args_after is not None:
        p.error("give the command lines either with --lines or after --, not both")
    exe = os.path.abspath(options.exe)
    tools = engine.tools_of(options)
    try:
        command_lines = read_lines(options.lines) if options.lines is not None else [args_after or []]
        judged = prove(exe, tools, options.method, command_lines, max(1, options.jobs), options.addr2line)
    except (OSError, ValueError) as e:
        judged = Judged(exe)
        judged.result.unjudged(f"cannot read the command lines: {e}" if isinstance(e, ValueError) else str(e))
    except (Unjudged, CounterError, elf.ImageError, UnknownArchitecture, trace.TraceError, DisassemblyError) as e:
        judged = Judged(exe)
        judged.result.unjudged(str(e))
    result = judged.result
    for s in result.sites:
        where = f"{s.address:x} in {s.function}: " if s.address else ""
        shown = f"{s.shape} ({s.form})" if s.accepted else s.shape
        place = judged.place_of.get(id(s))
        counted = f", {s.entries} entries" if s.address and s.shape != shapes.PROMOTED else ""
        method = judged.method_of.get(id(s))
        print(f"  {f'{method}: ' if method else ''}{where}{shown}{counted}{f' [{place}]' if place else ''}: {s.why}")
    for args, status in judged.statuses:
        print(f"  the run with arguments {args} exited with {status}: judged as it ran")
    if options.json:
        options.json.write_text(json.dumps(judged.to_json(), indent=2) + "\n")
    if result.exit == 2 and not result.sites:
        print(f"dispatch proof: could not be judged: {result.reason}", file=sys.stderr)
        return 2
    if result.exit == 2:
        print(f"dispatch proof: could not be judged: {result.reason}", file=sys.stderr)
    else:
        print(f"dispatch proof: {result.shape} ({result.summary()}): {result.program}")
    return 0 if options.report else result.exit
