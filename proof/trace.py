"""What ran, instruction by instruction: qemu-user's log of a run, one instruction a translated block.

Run as `qemu-ARCH -singlestep -d in_asm,cpu,nochain -D LOG PROGRAM ARGS`, qemu-user 7.2 writes two kinds of
entry, interleaved in the order they happened:

- a translation, when an instruction is about to run and qemu has no translation of it: `IN:`, then the
  instruction's address and the bytes it read there (x86 prints at most eight bytes a line, the rest on
  lines of their own; AArch64 and RISC-V print the instruction as a little-endian number). It is made once
  and kept: a later run of the same address shows no translation, unless the code there was written since,
  when qemu drops the old one and translates the new bytes again;
- a dump of the registers, each time an instruction is about to run (`nochain` sends every block through
  the loop that writes it; `-singlestep` makes every instruction a block of its own).

So the bytes that ran at a dump are those of the last translation of its address, and the registers after
an instruction are those of the next dump. A signal handler, the kernel's work in a system call, another
thread, or code that a `-dfilter` leaves out shows as registers that changed between two dumps with no
instruction of the log to change them. The log is read as a stream: a run of a few thousand calls writes
tens of megabytes.
"""

import re
import resource
import signal
import struct
import subprocess
from dataclasses import dataclass
from pathlib import Path

from . import aarch64, riscv64, x86
from .counters import ended

HEX16 = rb"([0-9a-f]{16})"
CHUNK = 1 << 22
# A translation or a dump is never this long: a match this near the end of what was read may be cut short.
LONGEST = 1 << 14
# Read this far without a match, the log is none of qemu's.
UNREAD = 1 << 26


class TraceError(Exception):
    """The log is not a single-stepped trace that the replay can follow."""


# qemu-user backs every page a program maps: a program that maps far more than it touches (MemorySanitizer's
# shadow, some terabytes) would take the host's memory. Limited, the mapping fails in the program instead.
ADDRESS_SPACE = 16 << 30
# A trace takes about a kilobyte an instruction: a run of some millions of instructions is as long as the
# replay follows, and a longer one (a program's ordinary workload, say) would fill the disk. qemu-user is
# stopped there, and the run cannot be judged.
LOG_SIZE = 4 << 30


def _limited():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))
    resource.setrlimit(resource.RLIMIT_FSIZE, (LOG_SIZE, LOG_SIZE))


def first_line(text):
    return text.splitlines()[0][:300] if text else "it said nothing"


def _qemu(argv, what):
    """Runs qemu-user's `argv`; returns its exit status and what it said."""
    try:
        result = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                timeout=600, check=False, preexec_fn=_limited)
    except FileNotFoundError as e:
        raise TraceError(f"{what}: {argv[0]} was not found, which records the runs that the replay judges "
                         "(Debian 12: apt-get install qemu-user)") from e
    except (OSError, subprocess.TimeoutExpired) as e:
        raise TraceError(f"{what}: {e}") from e
    return result.returncode, result.stderr.decode(errors="replace").strip()


def _dump(fields):
    """The pattern of a register dump: (label, name) pairs as the dump holds them, whitespace between; each
    label a pattern that ends where the value starts."""
    return rb"\s+".join(label + HEX16 for label, _ in fields)


def _x86_code(line_bytes):
    return bytes.fromhex(line_bytes.decode())


def _word_code(text):
    """An instruction that qemu prints as one little-endian number (4 or 8 hex digits)."""
    value = int(text, 16)
    return value.to_bytes(len(text) // 2, "little")


@dataclass(frozen=True)
class Format:
    """How qemu-user logs one architecture: its program, the dump's registers (by the model's names), and
    the line of a translated instruction."""
    qemu: str
    fields: tuple  # (label in the dump, the model's name)
    line: bytes  # a translated line: group 1 the address, group 2 the bytes as printed
    code: object  # bytes as printed -> the instruction's bytes
    tail: bytes = b""  # more of the dump after the registers, with groups named in `extra`
    extra: tuple = ()

    @property
    def names(self):
        return tuple(name for _, name in self.fields) + self.extra


X86_REGISTERS = ("rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp", "r8", "r9", "r10", "r11", "r12", "r13",
                 "r14", "r15")
FORMATS = {
    x86.NAME: Format(
        "qemu-x86_64",
        tuple((re.escape(f"{r.upper():<3}=").encode(), r) for r in X86_REGISTERS) + ((b"RIP=", "pc"),),
        rb"0x([0-9a-f]+):  ((?:[0-9a-f]{2}(?: |$))+) *([^\n]*)",
        _x86_code,
        # The flags (the direction of string instructions) and the bases of fs and gs (thread-local storage).
        rb" RFL=([0-9a-f]{8})[^\n]*\n(?:[^\n]*\n){4}FS =[0-9a-f]{4} " + HEX16 + rb"[^\n]*\nGS =[0-9a-f]{4} " + HEX16,
        ("rflags", "fs_base", "gs_base")),
    aarch64.NAME: Format(
        "qemu-aarch64",
        ((b"PC=", "pc"),) + tuple((f"X{n:02d}=".encode(), f"x{n}") for n in range(31)) + ((b"SP=", "sp"),),
        rb"0x([0-9a-f]+):  ([0-9a-f]{8})\s+(\S[^\n]*)",
        _word_code),
    riscv64.NAME: Format(
        "qemu-riscv64",
        ((rb"pc\s+", "pc"),) + tuple((f"x{n}/{name}\\s+".encode(), name) for n, name in enumerate(
            ("zero", "ra", "sp", "gp", "tp", "t0", "t1", "t2", "s0", "s1", "a0", "a1", "a2", "a3", "a4", "a5", "a6",
             "a7", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "t3", "t4", "t5", "t6"))),
        rb"0x([0-9a-f]+):  ([0-9a-f]{8}|[0-9a-f]{4})\s+(\S[^\n]*)",
        _word_code),
}


def format_for(arch):
    try:
        return FORMATS[arch.NAME]
    except KeyError:
        raise TraceError(f"the replay reads no trace of {arch.NAME}") from None


@dataclass
class Step:
    """One instruction about to run: its address as loaded, the registers before it, the bytes that run."""
    index: int
    pc: int
    regs: dict  # the model's register name -> value
    code: bytes


TRANSLATION = re.compile(rb"\nIN:[^\n]*\n((?:0x[0-9a-f]+:[^\n]*\n)+)")


def _translation(text, fmt, line):
    """(address, bytes) of the one instruction of a translated block."""
    address, code = None, b""
    for raw in text.splitlines():
        m = line.match(raw)
        if not m:
            raise TraceError(f"qemu's log has a translated line that the replay cannot read: {raw[:80]!r}")
        if address is None:
            address = int(m.group(1), 16)
        elif m.group(3):
            raise TraceError(f"qemu translated a block of more than one instruction at {address:x}: the trace "
                             "was not single-stepped")
        code += fmt.code(m.group(2).replace(b" ", b""))
    return address, code


def _chunks(path):
    """(text, matches may end up to here) of the log at `path`, read a chunk at a time; each text starts
    where the last one's matches ended, which the caller sends."""
    with open(path, "rb") as log:
        pending = b"\n"
        while True:
            chunk = log.read(CHUNK)
            data = pending + chunk
            last = len(data) if not chunk else len(data) - LONGEST
            end = yield data, last
            if not chunk:
                return
            # Keep the newline before the rest, where a translation's pattern starts.
            pending = data[end - 1:] if end else data
            if len(pending) > UNREAD:
                raise TraceError(f"{path} holds no translation or register dump that the replay can read")


def steps(path, fmt, start=None):
    """The Steps of the log at `path`, in the order they ran; with `start`, from the first that runs the
    instruction at that address (main's first, say), the instructions before it only translated."""
    dump, line = re.compile(_dump(fmt.fields)), re.compile(fmt.line)
    tail = re.compile(fmt.tail) if fmt.tail else None
    names = tuple(name for _, name in fmt.fields)
    words = struct.Struct(f">{len(names)}Q")
    code_at = {}
    index = 0
    started = start is None
    chunks = _chunks(path)
    data, last = next(chunks)
    while True:
        at, end = 0, 0
        if not started:
            for m in TRANSLATION.finditer(data):
                if m.end() > last:
                    break
                end = m.end()
                address, code = _translation(m.group(1), fmt, line)
                code_at[address] = code
                if address == start:
                    started, at = True, end
                    break
        if started:
            found = [m for pattern in (TRANSLATION, dump) for m in _until(pattern.finditer(data, at), last)]
            found.sort(key=lambda m: m.start())
            for m in found:
                end = max(end, m.end())
                if m.re is TRANSLATION:
                    address, code = _translation(m.group(1), fmt, line)
                    code_at[address] = code
                    continue
                regs = dict(zip(names, words.unpack(bytes.fromhex(b"".join(m.groups()).decode()))))
                if tail is not None:
                    more = tail.match(data, m.end())
                    if more is None:
                        raise TraceError("qemu's log has a register dump that the replay cannot read")
                    regs.update(zip(fmt.extra, (int(v, 16) for v in more.groups())))
                pc = regs["pc"]
                if pc not in code_at:
                    raise TraceError(f"qemu's log runs an instruction at {pc:x} that it never translated")
                if index == 0 and start is not None and pc != start:
                    continue  # what ran just before, where its dump follows the translation
                yield Step(index, pc, regs, code_at[pc])
                index += 1
        try:
            data, last = chunks.send(end)
        except StopIteration:
            return


def _until(matches, last):
    """The matches that end before `last`: one nearer the end of what was read may be cut short."""
    for m in matches:
        if m.end() > last:
            return
        yield m


def main_address(path):
    """The address of the first instruction that qemu's log names `main`, or None."""
    with open(path, "rb") as log:
        previous = b""
        for raw in log:
            if previous.rstrip() == b"IN: main":
                m = re.match(rb"0x([0-9a-f]+):", raw)
                if m:
                    return int(m.group(1), 16)
            previous = raw
    return None


def record(emulator, exe, args, log, ranges=(), any_status=False):
    """Runs `exe` with `args` under `emulator` (qemu-user's command, a list), writing the trace to `log`;
    `ranges` [(first, last)], where given, are the only addresses it traces. Returns the exit status, which
    is 0 unless `any_status` (see `ended`)."""
    argv = [*emulator, "-singlestep", "-d", "in_asm,cpu,nochain", "-D", str(log)]
    if ranges:
        argv += ["-dfilter", ",".join(f"{lo:#x}..{hi:#x}" for lo, hi in ranges)]
    status, said = _qemu([*argv, exe, *args], f"{exe} under {emulator[0]}")
    if status == -signal.SIGXFSZ:
        raise TraceError(f"{exe} ran longer than the replay traces: its trace passed {LOG_SIZE >> 20} MiB (about a "
                         "kilobyte an instruction); give command lines that run shorter")
    if not ended(status, any_status) or not Path(log).exists():
        raise TraceError(f"{exe} exited with {status} under {emulator[0]}, which traces it: {first_line(said)}")
    return status


def load_address(emulator, exe, args, log, any_status=False):
    """Where qemu loads a position-independent program: main's address in the translations of a quick run
    with `args`, without the registers."""
    status, said = _qemu([*emulator, "-d", "in_asm", "-D", str(log), exe, *args], f"{exe} under {emulator[0]}")
    if not ended(status, any_status):
        raise TraceError(f"{exe} exited with {status} under {emulator[0]}, which traces it: {first_line(said)}")
    return main_address(log) if Path(log).exists() else None
