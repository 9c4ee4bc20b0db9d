"""What both of the proof's command lines share: the tools they run, the replay started beside the counters, and
the result of judging a program by both judges, from the judges to the printed lines and the JSON."""

import contextlib
import os
import subprocess
from dataclasses import dataclass, field

from . import judge, replay, shapes, trace, verdict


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
    sites: list = field(default_factory=list)  # judge.Site: a site that enters a method, or a finding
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
        drawn = verdict.decide(self.sites)
        self.exit, self.verdict, self.shape, self.reason = drawn.exit, drawn.verdict, drawn.shape, drawn.reason
        return self

    def with_replay(self, replayed):
        """Joins the replay's Verdict `replayed` to the static judge's, drawn first (verdict.joined). Returns
        self."""
        self.replay = replayed
        self.static = {"exit": self.exit, "verdict": self.verdict, "shape": self.shape, "reason": self.reason}
        drawn = verdict.joined(verdict.Verdict(self.exit, self.verdict, self.shape, self.reason), replayed)
        self.exit, self.verdict, self.shape, self.reason = drawn.exit, drawn.verdict, drawn.shape, drawn.reason
        return self

    def unjudged(self, reason):
        self.sites, self.exit, self.verdict, self.shape, self.reason = [], 2, shapes.UNJUDGED, shapes.UNJUDGED, reason
        return self

    def to_json(self):
        return {"program": self.program, "exit": self.exit, "verdict": self.verdict, "shape": self.shape,
                "reason": self.reason, "forms": self.forms, "architecture": self.architecture,
                "counter": self.counter, "lines": self.lines,
                "sites": [{"address": hex(s.address), "function": s.function, "entered": s.entered, "shape": s.shape,
                           "form": s.form, "accepted": s.accepted, "why": s.why} for s in self.sites],
                "judges": {"static": self.static, "replay": self.replay.to_json() if self.replay else None}}

    def summary(self):
        runs = f"{self.lines} command line{'' if self.lines == 1 else 's'}"
        replays = len(self.replay.runs) if self.replay else 0
        replayed = f"replay of {replays} run{'' if replays == 1 else 's'}" if self.replay else None
        notes = "".join(f"; {n}" for n in self.notes)
        return ", ".join(x for x in (self.architecture, self.counter, runs, replayed) if x) + notes

    def disagreement(self):
        """The lines that say what each judge found, where they disagree; none where they agree."""
        if self.replay is None:
            return []
        static, second = self.static, self.replay
        if second.exit == (0 if static["verdict"] == shapes.ACCEPTED else static["exit"]):
            return []
        return [f"the static judge: {static['shape']}{': ' + static['reason'] if static['reason'] else ''}",
                f"the replay: {second.shape}{': ' + second.reason if second.reason else ''}"]


@contextlib.contextmanager
def replaying(exe, tools, program, image, arch, targets, main, runs, jobs, any_status=False):
    """Starts the replay of `exe` (replay.py) on `runs` [(entries each target must get, or None; args; whether
    from the program's first instruction rather than main's)], the transfers into `targets` (replay.Targets)
    checked; `program` is the static judge's judge.Program; `any_status`, whether a run may end with any exit of
    the program's own (counters.ended). Start it before any thread of the caller's: its
    runs are forked. Yields a function that waits for the replay's Verdict."""
    tracer = tools.tracer or tools.emulator or [trace.format_for(arch).qemu]
    second = replay.Replay(exe, program, image, arch, tools.objdump, tracer, targets, main, any_status)
    with second.running(runs, jobs) as wait:
        def replayed(cover=None):
            # `cover(verdict)` names the runs to replay as well, once the first are judged.
            done = wait()
            first = replay.verdict(done, program, targets)
            more = cover(first) if cover else []
            return replay.verdict(done + second.runs(more, jobs), program, targets) if more else first
        yield replayed


def lines_to_cover(sites, first, runs, profiles):
    """The runs [(expected entries, args, False)] that the replay must trace as well, so that it sees every site
    the static judge accepted (judge.Site) and its first Verdict `first` lacks: for each, of the `runs`
    [(expected entries, args)] whose profile (`profiles`, in order) saw the site make a call, the one that
    ran the fewest instructions. None (an empty list) where the replay could not run at all."""
    if any(r.error for r in first.runs):
        return []
    def key(args):
        return tuple(replay.shown_args(args))

    seen = {s.address for s in first.sites}
    traced = {key(r.args) for r in first.runs}
    chosen = {}
    for site in sites:
        if not site.accepted or site.address in seen:
            continue
        made = [(sum(p.executed.values()), n, args) for (n, args), p in zip(runs, profiles)
                if any(at == site.address for at, _ in p.calls)]
        if made:
            _, n, args = min(made, key=lambda m: m[0])
            if key(args) not in traced:
                chosen[key(args)] = (n, args, False)
    return list(chosen.values())


def unreplayed(sites, second):
    """Each site the static judge accepted (judge.Site) that the replay's Verdict `second` did not see, though
    it traced the runs that made it (lines_to_cover), as could not be judged: natively the program took a
    path that it did not take under qemu-user. Empty where the replay could not run at all."""
    if any(r.error for r in second.runs):
        return []
    seen = {s.address for s in second.sites}
    return [judge.Site(s.address, s.function, shapes.UNTRACED,
                       "the counters saw it make its calls, the replay of the same command lines did not: the "
                       "program ran otherwise under qemu-user than natively", entered=s.entered, entries=s.entries)
            for s in sites if s.accepted and s.address not in seen]


def add_tool_arguments(p):
    """The options of both command lines that name the tools they run, and how many runs go at once."""
    p.add_argument("--objdump", default="objdump", help="GNU objdump for the program's architecture")
    p.add_argument("--nm", default="nm", help="nm for the program's architecture")
    p.add_argument("--valgrind", default="valgrind", help="valgrind, the counter for a native program")
    p.add_argument("--emulator", action="append", default=[],
                   help="qemu-user for the program, one word at a time: count with its block trace instead")
    p.add_argument("--tracer", action="append", default=[],
                   help="qemu-user that records the replay's runs, one word at a time (default: the emulator, "
                        "else qemu-ARCH)")
    p.add_argument("--jobs", type=int, default=usable_cpus(),
                   help="command lines run at once (default: the CPUs this process may use, %(default)s)")


def tools_of(options):
    """The Tools that the parsed `options` of add_tool_arguments name."""
    return Tools(options.objdump, options.nm, options.valgrind, options.emulator, options.tracer)


def run_tool(argv):
    try:
        result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False)
    except OSError as e:
        raise Unjudged(f"cannot run {argv[0]}: {e}") from e
    if result.returncode != 0:
        raise Unjudged(f"{' '.join(argv)} failed: {result.stderr.strip()[:500]}")
    return result.stdout


def printable(args):
    shown = []
    for a in args:
        text = a.decode("latin-1") if isinstance(a, bytes) else a
        shown.append(repr(text) if len(text) <= 20 else f"<{len(text)} bytes>")
    return "[" + " ".join(shown) + "]" if len(args) <= 3 else f"[{len(args)} arguments]"


def usable_cpus():
    """The CPUs this process may run on, which under an affinity mask are fewer than the machine's."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1
