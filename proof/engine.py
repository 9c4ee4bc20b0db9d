"""What both of the proof's command lines share: the tools they run, and the result of judging a program, from
the judge to the printed lines and the JSON."""

import os
import subprocess
from dataclasses import dataclass, field

from . import shapes, verdict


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
        runs = f"{self.lines} command line{'' if self.lines == 1 else 's'}"
        notes = "".join(f"; {n}" for n in self.notes)
        return ", ".join(x for x in (self.architecture, self.counter, runs) if x) + notes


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
