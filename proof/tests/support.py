"""What the proof's tests share: objdump text from a fixture, counts made by hand."""

import re
from pathlib import Path

from .. import disasm, judge
from ..verdict import decide
from ..counters import Profile

FIXTURES = Path(__file__).resolve().parent / "fixtures"

INSTRUCTION = re.compile(r"^(\s*[0-9a-f]+:)\s+(.*)$")


def objdump(text):
    """`objdump -d` text from a fixture written with spaces: objdump puts a tab after each address."""
    out = []
    for line in text.splitlines():
        m = INSTRUCTION.match(line)
        out.append(f"{m.group(1)}\t{m.group(2)}" if m else line)
    return "\n".join(out) + "\n"


class Image:
    """The few read-only data words a fixture needs, at their link addresses."""

    def __init__(self, words):
        self.words = dict(words)

    def word(self, address):
        return self.words.get(address)

    def fixed(self, address):
        return self.words.get(address)

    @staticmethod
    def read_only(start, end):
        return True

    def data_words(self):
        return sorted(self.words.items())


def program(text, arch, ticks, image=None, slots=()):
    """The judge's view of a fixture's disassembly."""
    return judge.Program(disasm.read(objdump(text), arch), dict(ticks), image, arch, set(slots))


def counted(calls=(), executed=(), entries=()):
    """A profile from `calls` {(site, callee): n}; each callee's entries and each site's runs are
    counted as executed unless `executed` says otherwise."""
    profile = Profile(executed={}, calls=dict(calls), entries=dict(entries))
    for (site, callee), n in profile.calls.items():
        profile.executed[site] = profile.executed.get(site, 0) + n
        profile.executed[callee] = profile.executed.get(callee, 0) + n
    profile.executed.update(dict(executed))
    return profile


def ran_through(prog, profile):
    """`profile`, with every instruction that names memory in a function that enters a tick counted as run
    as often as the most that function entered ticks or ran an instruction, where the fixture gave it no
    count of its own: the reads of a loop that runs its whole trip each tick (the judge checks that a
    site's reads ran as often as its calls). Other instructions keep the counts the fixture gave, so that
    code it says never ran stays so."""
    most = {}
    sources = [(site, n) for (site, _), n in profile.calls.items()]
    sources += [(previous, n) for (callee, previous, _), n in profile.entries.items() if callee in prog.methods]
    sources += list(profile.executed.items())
    for address, n in sources:
        f = prog.function_at(address)
        if f is not None and f.start not in prog.methods and f.start not in prog.thunks:
            most[f.start] = max(most.get(f.start, 0), n)
    for f in prog.functions:
        for insn in f.insns if f.start in most else ():
            if "(" in insn.operands or "[" in insn.operands:
                profile.executed.setdefault(insn.address, most[f.start])
    return profile


def judged(prog, profile, count):
    """({address: shape or (shape, form)}, [finding shapes]) from judging one run that asked for `count` ticks."""
    sites, findings = judge.judge(prog, [ran_through(prog, profile)], [(f"[{count}]", count)])
    shown = {}
    for s in sites:
        shown[s.address] = (s.shape, s.form) if s.accepted else s.shape
    return shown, sorted(f.shape for f in findings)


def verdict(sites):
    """(exit, verdict, shape) drawn from `sites`."""
    drawn = decide(sites)
    return drawn.exit, drawn.verdict, drawn.shape


def check(case, arch, ticks, tick_text, rows):
    """Judges each row (name, disassembly, profile, count asked, {site: shape}, [finding shapes]) in a subtest."""
    for name, text, profile, count, want, findings in rows:
        with case.subTest(name):
            case.assertEqual(judged(program(text + tick_text, arch, ticks), profile, count), (want, findings))
