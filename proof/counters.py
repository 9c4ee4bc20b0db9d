"""Counting what the program does, by two independent instruments.

callgrind (natively) and qemu-user's block trace (under emulation) both say how often each
instruction ran and which instruction each call came from. Addresses are given as the program was
linked: a position-independent program's load address is taken off. Both count what the machine ran,
which the judge holds against the file's disassembly (`unheld`): code written in memory that moves an
instruction's boundary runs where the file starts none.
"""

import re
import subprocess
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

HEX = r"([0-9a-f]+)"


class CounterError(Exception):
    """The program could not be counted."""


@dataclass
class Profile:
    executed: dict = field(default_factory=dict)  # address -> times the instruction there ran
    calls: dict = field(default_factory=dict)  # (site, callee) -> calls counted from that site
    entries: dict = field(default_factory=dict)  # (callee, previous instruction, last call) -> entries
    processes: int = 1  # how many processes the run was, where the counter can tell
    status: int = 0  # the program's exit status


def ended(status, any_status):
    """Whether a run that ended with `status` is one to judge: 0, or with `any_status` any exit of the
    program's own (a status, not a signal): a program may well return what it computed."""
    return status == 0 or (any_status and status > 0)


def run(argv, what, any_status=False):
    """Runs a counter's `argv`; returns the program's exit status, which is 0 unless `any_status`, where any
    exit of the program's own is one to count (`ended`)."""
    try:
        result = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                timeout=600)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise CounterError(f"{what}: {e}") from e
    if not ended(result.returncode, any_status):
        said = result.stderr.decode(errors="replace")
        if "debuginfo reader" in said and "Giving up" in said:
            raise CounterError(f"{what} stopped: valgrind cannot read the program's debug information (valgrind "
                               "3.19 reads DWARF 4, not the DWARF 5 that clang writes by default); build it with "
                               "-gdwarf-4, or without -g, or count with qemu-user (--emulator)")
        raise CounterError(f"{what} exited with {result.returncode}: {said[-1500:]}")
    return result.returncode


def parse_callgrind(text, main_address=None):
    """A profile from a callgrind file written with --dump-instr=yes --dump-line=no, positions and names
    uncompressed: of the program's own code, the object that holds main (each shared object's addresses
    are its own, and overlap the program's). `main_address`, where given, is main's link address, to
    find a load address by."""
    profiles = {}  # object -> Profile
    obj = callee_obj = function = pending = None
    firsts = {}  # object -> main's first address
    for line in text.splitlines():
        if line.startswith("ob="):
            obj = line[3:].strip()
        elif line.startswith("cob="):
            callee_obj = line[4:].strip()
        elif line.startswith("fn="):
            function = line[3:].strip()
        elif line.startswith("calls="):
            words = line[6:].split()
            pending = (int(words[0]), int(words[1], 16), obj if callee_obj is None else callee_obj)
            callee_obj = None
        elif line.startswith("0x"):
            words = line.split()
            address = int(words[0], 16)
            profile = profiles.setdefault(obj, Profile())
            if pending is not None:
                count, callee, where = pending
                if where == obj:
                    profile.calls[(address, callee)] = profile.calls.get((address, callee), 0) + count
                pending = None
            else:
                profile.executed[address] = profile.executed.get(address, 0) + int(words[1])
                if function == "main":
                    firsts[obj] = min(firsts.get(obj, address), address)
    if len(firsts) == 1:
        program = next(iter(firsts))
    elif not firsts and len(profiles) <= 1:
        program = next(iter(profiles), None)
    else:
        raise CounterError(f"callgrind's file names main in {len(firsts)} of its {len(profiles)} objects: "
                           f"which is the program's is not known")
    profile = profiles.get(program, Profile())
    bias = firsts[program] - main_address if main_address is not None and program in firsts else 0
    if bias:
        profile.executed = {a - bias: n for a, n in profile.executed.items()}
        profile.calls = {(s - bias, c - bias): n for (s, c), n in profile.calls.items()}
    return profile


def parse_qemu(lines, ends_with_call, main_address=None):
    """A profile from qemu's `-d in_asm,exec,nochain` log (a list of lines). `ends_with_call(address)`
    says whether the instruction at a link address is a call; `main_address`, for a
    position-independent program, main's link address, to find its load address by."""
    trace = re.compile(rf"^Trace \d+: 0x[0-9a-f]+ \[[0-9a-f]+/{HEX}/")
    guest = re.compile(rf"^0x{HEX}:")
    # An x86 instruction longer than qemu prints on one line goes on in a line of its bytes alone, at its
    # address past them: no instruction starts there.
    more_bytes = re.compile(r"^0x[0-9a-f]+:(?:\s+[0-9a-f]{2})+\s*$")
    bias = 0
    if main_address is not None:
        for n, line in enumerate(lines):
            if line.startswith("IN: main") and line.strip() == "IN: main" and n + 1 < len(lines):
                m = guest.match(lines[n + 1])
                if m:
                    bias = int(m.group(1), 16) - main_address
                    break
    profile = Profile()
    blocks, translating = {}, None
    previous, last_call = None, None
    for line in lines:
        m = guest.match(line)
        if m:
            if translating is not None and not more_bytes.match(line):
                translating.append(int(m.group(1), 16))
            continue
        if line.startswith("IN:"):
            translating = []
            continue
        if translating:
            blocks[translating[0]] = translating
            translating = None
        m = trace.match(line)
        if not m:
            continue
        pc = int(m.group(1), 16)
        block = blocks.get(pc)
        if block is None:
            raise CounterError(f"qemu's log runs a block at {pc:x} that it never translated")
        start = pc - bias
        if previous is not None:
            key = (start, previous, last_call)
            profile.entries[key] = profile.entries.get(key, 0) + 1
            if ends_with_call(previous):
                last_call = previous
                profile.calls[(previous, start)] = profile.calls.get((previous, start), 0) + 1
        for address in block:
            profile.executed[address - bias] = profile.executed.get(address - bias, 0) + 1
        previous = block[-1] - bias
    return profile


def unheld(profile, starts, in_code):
    """The addresses that `profile` counts as run, or as a call's site, in the program's code (`in_code(address)`)
    where no instruction of the file's disassembly starts (none of `starts`): code ran there that the file does
    not hold, written over it in memory or reached inside one of its instructions."""
    ran = {a for a, n in profile.executed.items() if n} | {site for (site, _), n in profile.calls.items() if n}
    return sorted(a for a in ran if a not in starts and in_code(a))


def counted(profile, status, what):
    """`profile`, of a run that ended with `status`: a run that failed before the program's code ran, as a
    counter that cannot start does with status 1, is no count."""
    if status != 0 and not profile.executed:
        raise CounterError(f"{what} exited with {status} and counted nothing of the program")
    profile.status = status
    return profile


class Callgrind:
    name = "callgrind"

    def __init__(self, valgrind, main_address, any_status=False):
        self.valgrind = valgrind
        self.main_address = main_address
        self.any_status = any_status

    def profile(self, exe, args, work):
        # One file a process (valgrind follows a fork by itself): a second file is work done
        # where this count cannot see it.
        stem = Path(tempfile.mkdtemp(dir=work))
        # --smc-check=all: valgrind checks each translation against the bytes it was made from every time it
        # runs, so that code written after it first ran (through any mapping of its page, which valgrind cannot
        # see written) is counted as the machine runs it, not as it was first read.
        status = run([self.valgrind, "--tool=callgrind", "--smc-check=all", f"--callgrind-out-file={stem}/%p",
                      "--compress-strings=no", "--compress-pos=no", "--dump-instr=yes", "--dump-line=no", exe, *args],
                     f"{exe} under callgrind", self.any_status)
        outs = sorted(stem.iterdir(), key=lambda f: int(f.name) if f.name.isdigit() else 0)
        try:
            if not outs:
                raise CounterError(f"{exe} under callgrind wrote no counts")
            profile = parse_callgrind(outs[0].read_text(errors="replace"), self.main_address)
            profile.processes = len(outs)
            return counted(profile, status, f"{exe} under callgrind")
        finally:
            for out in outs:
                out.unlink()
            stem.rmdir()


class QemuTrace:
    def __init__(self, emulator, ends_with_call, main_address, any_status=False):
        self.any_status = any_status
        self.emulator = emulator
        self.ends_with_call = ends_with_call
        self.main_address = main_address
        self.name = f"qemu block trace ({Path(emulator[0]).name})"

    def profile(self, exe, args, work):
        log = Path(tempfile.mkstemp(dir=work)[1])
        what = f"{exe} under {self.emulator[0]}"
        status = run([*self.emulator, "-d", "in_asm,exec,nochain", "-D", str(log), exe, *args], what, self.any_status)
        try:
            profile = counted(parse_qemu(log.read_text(errors="replace").splitlines(), self.ends_with_call,
                                         self.main_address), status, what)
        finally:
            log.unlink()
        # Calls, for qemu, are every block entered from a call instruction; only entries count below.
        return profile
