#!/usr/bin/env python3
"""Proves on a built flipper program that every tick is a real virtual call.

The program must be statically linked and position dependent, as shipped.

Static checks, on the disassembly and the data of the program:
  - no instruction builds, names or branches to a tick method's address (a
    direct call, an immediate or `lea` compare guard, `adrp` + `add`, `auipc`
    + `addi`, `mov` + `movk`, ...);
  - no instruction loads a word holding a tick method's address from a fixed
    place (the GOT, a literal pool, a vtable slot at a known address);
  - no data word outside the two vtables holds a tick method's address.
Dynamic checks, for a table of command lines, with a call counter: callgrind
where the program runs natively, qemu's block trace under an emulator:
  - each tick method is entered exactly as often as the line asks for, each
    time by an indirect call instruction;
  - the tick loops spend at most the architecture's bound of instructions of
    their own a tick (the call sequence and a quarter of the count's decrement
    and branch, four calls sharing a trip);
  - with --align, the tick methods and the loops that call them start on
    boundaries of that many bytes.

Exit status: 0 proven, 1 rejected (the findings are printed), 2 the proof could
not be run. With --expect-reject (for a program built to be devirtualized):
0 rejected, 1 proven, 2 could not be run.
"""

import argparse
import bisect
import concurrent.futures
import os
import re
import struct
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from lines import COMMAND_LINES, HOSTILE_LINES  # noqa: E402

TICKS = ("flipper::Flipper::tick()", "flipper::PeriodicFlipper::tick()")
VTABLES = ("vtable for flipper::Flipper", "vtable for flipper::PeriodicFlipper")
HEX = r"([0-9a-f]+)"


class ProofError(Exception):
    """The proof could not be carried out (a tool failed, the program is not as expected)."""


# --- The program's image -------------------------------------------------------------------------------

@dataclass
class Section:
    name: str
    address: int
    data: bytes


@dataclass
class Image:
    machine: int
    sections: list  # allocated sections with contents

    def word(self, address):
        """The 8-byte little-endian word at `address`, or None outside the image."""
        for s in self.sections:
            if s.address <= address and address + 8 <= s.address + len(s.data):
                return struct.unpack_from("<Q", s.data, address - s.address)[0]
        return None


def read_image(path):
    data = Path(path).read_bytes()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ProofError(f"{path} is not a 64-bit little-endian ELF file")
    e_type, machine = struct.unpack_from("<HH", data, 16)
    if e_type != 2:
        raise ProofError(f"{path} is not a position-dependent executable: link it statically (-static)")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names_offset = headers[shstrndx][4]

    def name(offset):
        end = data.index(b"\0", names_offset + offset)
        return data[names_offset + offset:end].decode()

    sections = []
    for sh_name, sh_type, flags, address, offset, size, *_ in headers:
        if flags & 0x2 and sh_type != 8:  # SHF_ALLOC, not SHT_NOBITS
            sections.append(Section(name(sh_name), address, data[offset:offset + size]))
    return Image(machine, sections)


@dataclass
class Symbols:
    ticks: dict  # name -> address
    vtables: dict  # name -> (address, size)
    global_pointer: int = None


def read_symbols(nm, exe):
    out = run_tool([nm, "-C", "-S", "--defined-only", exe])
    ticks, vtables, gp = {}, {}, None
    for line in out.splitlines():
        parts = line.split(maxsplit=3)
        if len(parts) == 4 and parts[3] in TICKS:
            ticks[parts[3]] = int(parts[0], 16)
        elif len(parts) == 4 and parts[3] in VTABLES:
            vtables[parts[3]] = (int(parts[0], 16), int(parts[1], 16))
        elif len(parts) >= 3 and parts[-1] == "__global_pointer$":
            gp = int(parts[0], 16)
    for name in TICKS:
        if name not in ticks:
            raise ProofError(f"{name} is not in {exe}: inlined everywhere, or renamed")
    for name in VTABLES:
        if name not in vtables:
            raise ProofError(f"{name} is not in {exe}")
    return Symbols(ticks, vtables, gp)


# --- Instructions --------------------------------------------------------------------------------------

@dataclass
class Insn:
    address: int
    mnemonic: str
    operands: str
    comment: str
    function: str

    def __str__(self):
        return f"{self.mnemonic} {self.operands}".strip()


X86_PREFIXES = {"rep", "repz", "repe", "repnz", "repne", "lock", "cs", "ds", "ss", "es", "fs", "gs", "notrack",
                "bnd", "data16", "addr32", "rex", "rex.w", "xacquire", "xrelease"}


def disassemble(objdump, exe, comment_marker):
    """The program's code as a list of instructions, in address order."""
    out = run_tool([objdump, "-d", "--no-show-raw-insn", "-C", exe])
    insns, function = [], "?"
    header = re.compile(rf"^{HEX} <(.*)>:$")
    line_re = re.compile(rf"^\s*{HEX}:\t(.*)$")
    for line in out.splitlines():
        m = header.match(line)
        if m:
            function = m.group(2)
            continue
        m = line_re.match(line)
        if not m or not m.group(2).strip() or m.group(2).startswith("(bad)"):
            continue
        text = m.group(2)
        comment = ""
        if comment_marker in text:
            text, comment = text.split(comment_marker, 1)
        words = text.split()
        while len(words) > 1 and words[0] in X86_PREFIXES:
            words.pop(0)
        if not words:
            continue
        insns.append(Insn(int(m.group(1), 16), words[0], " ".join(words[1:]), comment.strip(), function))
    return insns


def split_operands(text):
    """Operands split at the commas that are not inside brackets or parentheses."""
    parts, depth, current = [], 0, ""
    for c in text:
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        if c == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += c
    if current.strip():
        parts.append(current.strip())
    return parts


def number(text):
    text = text.strip().lstrip("#$")
    return int(text, 0) if re.fullmatch(r"-?(0x[0-9a-f]+|\d+)", text) else None


def branch_target(operands):
    """The address a direct branch or call goes to, from objdump's `ADDR <symbol>` form."""
    m = re.search(rf"(?:^|[\s,]){HEX} <.*>$", operands)
    return int(m.group(1), 16) if m else None


@dataclass
class Effects:
    """What one instruction does with fixed addresses."""
    built: list = field(default_factory=list)  # values it puts into a register or names
    accessed: list = field(default_factory=list)  # memory it reads or writes at a fixed address
    branches: list = field(default_factory=list)  # where it jumps or calls, when that is fixed


# Each architecture follows, through straight-line code, the registers that
# hold a value fixed at link time, so that an address assembled in two or more
# instructions is seen whole. Tracking restarts at every branch target.

class X86:
    name = "x86-64"
    comment = "#"
    loop_cost = 3.5
    indirect_call = re.compile(r"^call[lq]?\s+\*")
    REGS = {}
    for r in "abcd":
        REGS.update(dict.fromkeys([f"r{r}x", f"e{r}x", f"{r}x", f"{r}l", f"{r}h"], f"r{r}x"))
    for r in ("si", "di", "bp", "sp"):
        REGS.update(dict.fromkeys([f"r{r}", f"e{r}", r, f"{r}l"], f"r{r}"))
    for n in range(8, 16):
        REGS.update(dict.fromkeys([f"r{n}", f"r{n}d", f"r{n}w", f"r{n}b"], f"r{n}"))
    MEMORY = re.compile(r"^(-?(?:0x[0-9a-f]+|\d+))?\((%\w+)?(?:,(%\w+))?(?:,\d)?\)$")
    NO_DEST = {"cmp", "test", "push", "bt", "call", "jmp", "ucomiss", "ucomisd", "comiss", "comisd", "nop"}

    def initial(self):
        return {}

    def reg(self, operand):
        return self.REGS.get(operand.lstrip("*%")) if operand.lstrip("*").startswith("%") else None

    def address(self, operand, insn, known):
        """The fixed address a memory operand refers to, if it has one."""
        m = self.MEMORY.match(operand.lstrip("*"))
        if not m:
            return None
        disp = int(m.group(1), 0) if m.group(1) else 0
        base, index = m.group(2), m.group(3)
        if base == "%rip":
            a = re.match(HEX, insn.comment)
            return int(a.group(1), 16) if a else None
        if index is None and base is not None and self.reg(base) in known:
            return (known[self.reg(base)] + disp) & (2**64 - 1)
        return None

    def step(self, insn, known):
        fx = Effects()
        m = insn.mnemonic
        ops = split_operands(insn.operands)
        target = branch_target(insn.operands)
        if m.startswith("j") or m.startswith("call"):
            if target is not None:
                fx.branches.append(target)
            elif ops:
                op = ops[0]
                if self.reg(op) in known:
                    fx.branches.append(known[self.reg(op)])
                a = self.address(op, insn, known)
                if a is not None:
                    fx.accessed.append(a)
            if m.startswith("call"):
                known.clear()
            return fx
        for op in ops:
            if op.startswith("$"):
                value = number(op)
                if value is not None:
                    fx.built.append(value & (2**64 - 1))
        addresses = [self.address(op, insn, known) for op in ops]
        dest = self.reg(ops[-1]) if ops else None
        if m.startswith("lea"):
            if dest:
                if addresses[0] is not None:
                    fx.built.append(addresses[0])
                    known[dest] = addresses[0]
                else:
                    known.pop(dest, None)
            return fx
        fx.accessed.extend(a for a in addresses if a is not None)
        if dest is None or any(m.startswith(p) for p in self.NO_DEST):
            return fx
        src = ops[0] if len(ops) == 2 else None
        if m.startswith("mov") and src is not None and src.startswith("$"):
            known[dest] = number(src) & (2**64 - 1)
        elif m.startswith("mov") and src is not None and self.reg(src) in known:
            known[dest] = known[self.reg(src)]
        elif m.startswith(("add", "sub")) and src is not None and src.startswith("$") and dest in known:
            sign = 1 if m.startswith("add") else -1
            known[dest] = (known[dest] + sign * number(src)) & (2**64 - 1)
        else:
            known.pop(dest, None)
        return fx


class AArch64:
    name = "aarch64"
    comment = "//"
    loop_cost = 4.5
    indirect_call = re.compile(r"^blr\s+x\d+$")
    BRANCHES = re.compile(r"^(b|bl|b\.\w+|cbn?z|tbn?z)$")
    NO_DEST = re.compile(r"^(st\w*|cmp|cmn|tst|ccmp|ccmn|fcmp\w*|prfm|nop|hint|ret|br|blr|b|bl|b\.\w+|cbn?z|tbn?z|"
                         r"dmb|dsb|isb|svc|brk|udf|msr|sys|dc|ic|paciasp|autiasp|bti)$")
    LOAD = re.compile(r"^ld(r|ur|p|xr|ar|apr)\w*$")

    def initial(self):
        return {}

    @staticmethod
    def reg(operand):
        m = re.fullmatch(r"[xw](\d+)", operand.strip())
        return int(m.group(1)) if m else None

    def step(self, insn, known):
        fx = Effects()
        m = insn.mnemonic
        ops = split_operands(insn.operands)
        if self.BRANCHES.match(m):
            target = branch_target(insn.operands)
            if target is not None:
                fx.branches.append(target)
            if m == "bl":
                known.clear()
            return fx
        if m in ("blr", "br"):
            r = self.reg(ops[0])
            if r in known:
                fx.branches.append(known[r])
            if m == "blr":
                known.clear()
            return fx
        dest = self.reg(ops[0]) if ops else None
        if self.LOAD.match(m):
            literal = branch_target(insn.operands)
            mem = next((op for op in ops if op.startswith("[")), None)
            if literal is not None:
                fx.accessed.append(literal)
            elif mem is not None:
                parts = [p.strip() for p in mem.strip("[]!").split(",")]
                base = self.reg(parts[0])
                offset = number(parts[1]) if len(parts) > 1 and "]" not in parts[1] else 0
                if base in known and offset is not None:
                    fx.accessed.append(known[base] + offset)
                    if m.startswith("ldp"):
                        fx.accessed.append(known[base] + offset + 8)
            for op in ops:
                r = self.reg(op)
                if r is not None:
                    known.pop(r, None)
                if op.startswith("["):
                    break
            return fx
        if dest is None or self.NO_DEST.match(m):
            return fx
        value = None
        if m in ("adrp", "adr"):
            value = branch_target(insn.operands)
        elif m in ("mov", "movz") and len(ops) == 2:
            value = number(ops[1]) if ops[1].startswith("#") else known.get(self.reg(ops[1]))
        elif m == "movk" and dest in known:
            shift = number(ops[2].split("#")[1]) if len(ops) > 2 else 0
            value = (known[dest] & ~(0xFFFF << shift)) | (number(ops[1]) << shift)
        elif m in ("add", "sub") and len(ops) >= 3 and ops[2].startswith("#") and self.reg(ops[1]) in known:
            imm = number(ops[2])
            if len(ops) > 3 and "lsl #12" in ops[3]:
                imm <<= 12
            value = known[self.reg(ops[1])] + (imm if m == "add" else -imm)
        assign(known, dest, value, fx)
        return fx


class RiscV64:
    name = "riscv64"
    comment = "#"
    loop_cost = 4.5
    indirect_call = re.compile(r"^c?\.?jalr\s+(ra,\s*)?(-?\d+\()?(?!ra\b)[a-z]+\d*\)?$")
    NO_DEST = re.compile(r"^(c\.)?(s[bhwd]|fs[wd]|sc\.\w+|b\w*|j|jr|ret|fence\S*|ecall|ebreak|nop|unimp)$")
    LOAD = re.compile(r"^(c\.)?(l[bhwd]u?|fl[wd]|lr\.\w+)$")

    def __init__(self, global_pointer):
        self.gp = global_pointer

    def initial(self):
        return {} if self.gp is None else {"gp": self.gp}

    @staticmethod
    def reg(operand):
        operand = operand.strip()
        return operand if re.fullmatch(r"(zero|ra|sp|gp|tp|[ast]\d+|fp)", operand) else None

    def clear(self, known):
        known.clear()
        known.update(self.initial())

    def step(self, insn, known):
        fx = Effects()
        m = insn.mnemonic.removeprefix("c.")
        ops = split_operands(insn.operands)
        annotated = re.match(HEX, insn.comment)
        if m in ("jal", "j") or (m.startswith("b") and m not in ("bset", "bclr", "binv", "bext")):
            target = branch_target(insn.operands)
            if target is not None:
                fx.branches.append(target)
            if m == "jal":
                self.clear(known)
            return fx
        if m in ("jalr", "jr"):
            mem = re.fullmatch(r"(-?\d+)\((\w+)\)", ops[-1]) if ops else None
            base, offset = (mem.group(2), int(mem.group(1))) if mem else (ops[-1] if ops else None, 0)
            if base in known:
                fx.branches.append(known[base] + offset)
            if annotated:
                fx.branches.append(int(annotated.group(1), 16))
            if m == "jalr":
                self.clear(known)
            return fx
        dest = self.reg(ops[0]) if ops else None
        if self.LOAD.match(m):
            mem = re.fullmatch(r"(-?\d+)\((\w+)\)", ops[-1]) if ops else None
            if annotated:
                fx.accessed.append(int(annotated.group(1), 16))
            elif mem and mem.group(2) in known:
                fx.accessed.append(known[mem.group(2)] + int(mem.group(1)))
            if dest is not None and dest != "gp":
                known.pop(dest, None)
            return fx
        if dest is None or self.NO_DEST.match(m):
            return fx
        value = None
        if m == "auipc":
            value = insn.address + (sign_extend(number(ops[1]), 20) << 12)
        elif m == "lui":
            value = sign_extend(number(ops[1]) << 12, 32)
        elif m == "li":
            value = number(ops[1])
        elif m == "mv":
            value = known.get(ops[1])
        elif m in ("addi", "add", "addiw") and len(ops) == 3 and number(ops[2]) is not None and ops[1] in known:
            value = known[ops[1]] + number(ops[2])
        if annotated:
            fx.built.append(int(annotated.group(1), 16))
        assign(known, dest, value, fx)
        return fx


def assign(known, dest, value, fx):
    """Records what an instruction leaves in register `dest`: a fixed value, or (None) one not known."""
    if value is None:
        known.pop(dest, None)
    else:
        known[dest] = value & (2**64 - 1)
        fx.built.append(known[dest])


def sign_extend(value, bits):
    value &= (1 << bits) - 1
    return value - (1 << bits) if value >> (bits - 1) else value


def architecture(image, symbols):
    if image.machine == 62:
        return X86()
    if image.machine == 183:
        return AArch64()
    if image.machine == 243:
        return RiscV64(symbols.global_pointer)
    raise ProofError(f"no table for ELF machine {image.machine}: x86-64, aarch64 and riscv64 are known")


# --- Static checks -------------------------------------------------------------------------------------

def static_findings(insns, image, symbols, arch):
    tick_at = {address: name for name, address in symbols.ticks.items()}
    findings = []
    targets = set()
    for insn in insns:
        fx = arch.step(insn, arch.initial())
        targets.update(fx.branches)
    known = arch.initial()
    function = None
    for insn in insns:
        if insn.address in targets or insn.function != function:
            known = arch.initial()
            function = insn.function
        fx = arch.step(insn, known)
        where = f"{insn.address:x} in {insn.function}: `{insn}`"
        for value in fx.branches:
            if value in tick_at:
                findings.append(f"{where} goes straight to {tick_at[value]}")
        for value in fx.built:
            if value in tick_at:
                findings.append(f"{where} builds the address of {tick_at[value]}")
        for address in fx.accessed:
            word = image.word(address)
            if word in tick_at:
                findings.append(f"{where} loads the address of {tick_at[word]} from the fixed place {address:x}")
    inside = [(a, a + size) for a, size in symbols.vtables.values()]
    for section in image.sections:
        for offset in range(-section.address % 8, len(section.data) - 7, 8):
            word, = struct.unpack_from("<Q", section.data, offset)
            address = section.address + offset
            if word in tick_at and not any(lo <= address < hi for lo, hi in inside):
                findings.append(f"{section.name}+{offset:#x} ({address:x}), outside the vtables, holds the address "
                                f"of {tick_at[word]}")
    return findings


# --- Dynamic checks ------------------------------------------------------------------------------------

@dataclass
class Profile:
    entries: dict  # tick name -> {call site address: calls}
    self_cost: dict  # instruction address -> instructions executed there, calls excluded


class Callgrind:
    def __init__(self, valgrind, tick_names):
        self.valgrind = valgrind
        self.tick_names = tick_names

    def profile(self, exe, args, work):
        out = Path(tempfile.mkstemp(dir=work)[1])
        result = subprocess.run(
            [self.valgrind, "--tool=callgrind", f"--callgrind-out-file={out}", "--compress-strings=no",
             "--compress-pos=no", "--dump-instr=yes", "--dump-line=no", exe, *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)
        if result.returncode != 0:
            raise ProofError(f"{exe} failed under callgrind: {result.stderr.decode(errors='replace')[-2000:]}")
        entries = {name: {} for name in self.tick_names}
        self_cost = {}
        callee, pending = None, False
        with out.open(errors="replace") as f:
            for line in f:
                if line.startswith("cfn="):
                    callee = line[4:].strip()
                elif line.startswith("calls="):
                    calls = int(line[6:].split()[0])
                    pending = True
                elif line.startswith("0x"):
                    position, cost = line.split()[:2]
                    if pending:
                        if callee in entries:
                            site = int(position, 16)
                            entries[callee][site] = entries[callee].get(site, 0) + calls
                        pending = False
                    else:
                        address = int(position, 16)
                        self_cost[address] = self_cost.get(address, 0) + int(cost)
        out.unlink()
        return Profile(entries, self_cost)


class QemuTrace:
    """Counts with qemu's log of every translated block (in_asm) and every block executed (exec, with
    chaining off): an execution of the block at a tick method's first instruction is a call to it, made
    by the last instruction of the block executed just before."""
    TRACE = re.compile(rf"^Trace \d+: 0x[0-9a-f]+ \[[0-9a-f]+/{HEX}/")
    GUEST = re.compile(rf"^0x{HEX}:")

    def __init__(self, emulator, ticks):
        self.emulator = emulator
        self.ticks = ticks  # address -> name

    def profile(self, exe, args, work):
        log = Path(tempfile.mkstemp(dir=work)[1])
        result = subprocess.run([*self.emulator, "-d", "in_asm,exec,nochain", "-D", str(log), exe, *args],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                timeout=600)
        if result.returncode != 0:
            raise ProofError(f"{exe} failed under {self.emulator[0]}: {result.stderr.decode(errors='replace')[-2000:]}")
        entries = {name: {} for name in self.ticks.values()}
        self_cost = {}
        blocks = {}  # start -> addresses of its guest instructions, as last translated
        translating = None
        previous = None
        with log.open(errors="replace") as f:
            for line in f:
                m = self.GUEST.match(line)
                if m:
                    if translating is not None:
                        translating.append(int(m.group(1), 16))
                    continue
                if line.startswith("IN:"):
                    translating = []
                    continue
                if translating:
                    blocks[translating[0]] = translating
                    translating = None
                m = self.TRACE.match(line)
                if not m:
                    continue
                pc = int(m.group(1), 16)
                block = blocks.get(pc)
                if block is None:
                    raise ProofError(f"qemu's log runs a block at {pc:x} that it never translated")
                name = self.ticks.get(pc)
                if name is not None:
                    site = previous[-1] if previous else 0
                    entries[name][site] = entries[name].get(site, 0) + 1
                for address in block:
                    self_cost[address] = self_cost.get(address, 0) + 1
                previous = block
        log.unlink()
        return Profile(entries, self_cost)


class Functions:
    def __init__(self, insns):
        self.starts, self.ends, self.names = [], [], []
        for insn in insns:
            if not self.names or self.names[-1] != insn.function:
                self.starts.append(insn.address)
                self.ends.append(insn.address)
                self.names.append(insn.function)
            self.ends[-1] = insn.address
        self.by_address = {insn.address: insn for insn in insns}

    def index(self, address):
        i = bisect.bisect_right(self.starts, address) - 1
        return i if i >= 0 and address <= self.ends[i] else None


def printable(args):
    shown = []
    for a in args:
        text = a.decode("latin-1") if isinstance(a, bytes) else a
        shown.append(repr(text) if len(text) <= 20 else f"<{len(text)} bytes>")
    return "[" + " ".join(shown) + "]" if len(args) <= 3 else f"[{len(args)} arguments]"


def check_line(counter, exe, expected, args, functions, arch, work):
    """Findings for one command line, and the call sites seen."""
    profile = counter.profile(exe, args, work)
    findings, sites = [], set()
    for name, by_site in profile.entries.items():
        total = sum(by_site.values())
        if total != expected:
            findings.append(f"{printable(args)}: {name} was entered {total} times, expected {expected}")
        for site, calls in by_site.items():
            insn = functions.by_address.get(site)
            if insn is None or not arch.indirect_call.match(str(insn)):
                shown = f"`{insn}` at {site:x} in {insn.function}" if insn else f"address {site:x}"
                findings.append(f"{printable(args)}: {calls} entries to {name} come from {shown}, "
                                f"not an indirect call")
            sites.add(site)
    return findings, sites, profile


def loop_heads(functions, insns, sites, profile):
    """The start of each loop that holds a tick call site: the target of a backward branch, around a
    call site, that the run passed more than once."""
    callers = {functions.index(site) for site in sites}
    heads = set()
    for insn in insns:
        i = functions.index(insn.address)
        if i not in callers:
            continue
        target = branch_target(insn.operands)
        if target is not None and target <= insn.address and functions.index(target) == i:
            if profile.self_cost.get(target, 0) > 1 and any(target <= site <= insn.address for site in sites):
                heads.add(target)
    return sorted(heads)


def dynamic_findings(counter, exe, insns, symbols, arch, align, lines, jobs, work):
    functions = Functions(insns)
    findings, sites = [], set()
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(check_line, counter, exe, expected, args, functions, arch, work)
                   for expected, args in lines]
        for future in futures:
            found, seen, _ = future.result()
            findings.extend(found)
            sites.update(seen)
        # Counts that leave three ticks to the remainder loop, so that it runs too.
        low, high = (pool.submit(counter.profile, exe, [str(n)], work) for n in (1003, 2003))
        low, high = low.result(), high.result()

    callers = {functions.index(site) for site in sites}

    def caller_cost(profile):
        return sum(cost for address, cost in profile.self_cost.items() if functions.index(address) in callers)

    per_tick = (caller_cost(high) - caller_cost(low)) / 2000
    if per_tick > arch.loop_cost:
        findings.append(f"the tick loops spend {per_tick:.2f} instructions a tick of their own, "
                        f"more than {arch.loop_cost}")
    notes = [f"loop cost {per_tick:.2f} instructions a tick (at most {arch.loop_cost})"]
    if align:
        for name, address in symbols.ticks.items():
            if address % align:
                findings.append(f"{name} starts at {address:x}, not on a {align}-byte boundary")
        heads = loop_heads(functions, insns, sites, low)
        if not heads:
            findings.append("no loop holds a tick call site")
        for head in heads:
            if head % align:
                findings.append(f"the tick loop at {head:x} in {functions.names[functions.index(head)]} "
                                f"is not on a {align}-byte boundary")
        notes.append(f"tick methods and {len(heads)} tick loops on {align}-byte boundaries")
    return findings, notes


# --- Driver --------------------------------------------------------------------------------------------

def run_tool(argv):
    try:
        result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False)
    except OSError as e:
        raise ProofError(f"cannot run {argv[0]}: {e}") from e
    if result.returncode != 0:
        raise ProofError(f"{' '.join(argv)} failed: {result.stderr.strip()}")
    return result.stdout


def prove(args):
    image = read_image(args.exe)
    symbols = read_symbols(args.nm, args.exe)
    arch = architecture(image, symbols)
    insns = disassemble(args.objdump, args.exe, arch.comment)
    findings = static_findings(insns, image, symbols, arch)
    if args.emulator:
        counter = QemuTrace(args.emulator, {a: n for n, a in symbols.ticks.items()})
        how = f"qemu block trace ({Path(args.emulator[0]).name})"
    else:
        counter = Callgrind(args.valgrind, TICKS)
        how = "callgrind"
    with tempfile.TemporaryDirectory() as work:
        lines = COMMAND_LINES + ([] if args.quick else HOSTILE_LINES)
        found, notes = dynamic_findings(counter, args.exe, insns, symbols, arch, args.align, lines, args.jobs, work)
    findings.extend(found)
    summary = f"{arch.name}, {how}, {len(lines) + 2} command lines; " + "; ".join(notes)
    return findings, summary


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("exe", help="the flipper program, statically linked")
    parser.add_argument("--objdump", default="objdump", help="the target's objdump")
    parser.add_argument("--nm", default="nm", help="the target's nm")
    parser.add_argument("--valgrind", default="valgrind", help="valgrind, the call counter for native programs")
    parser.add_argument("--emulator", action="append", default=[],
                        help="qemu-user for the target, one word at a time: count with its block trace instead")
    parser.add_argument("--align", type=int, default=0, help="the boundary the tick methods and loops start on")
    parser.add_argument("--quick", action="store_true",
                        help="only the ordinary command lines, not the hostile ones and every byte alone")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2, help="command lines run at once")
    parser.add_argument("--expect-reject", action="store_true",
                        help="succeed only if the program is rejected (a control built to be devirtualized)")
    args = parser.parse_args()
    args.exe = os.path.abspath(args.exe)
    try:
        findings, summary = prove(args)
    except (ProofError, subprocess.TimeoutExpired) as e:
        print(f"dispatch proof could not be run: {e}", file=sys.stderr)
        return 2
    if findings:
        shown = findings[:40] + ([f"... and {len(findings) - 40} more"] if len(findings) > 40 else [])
        print(("rejected, as it must be" if args.expect_reject else "FAIL") + f": {args.exe}")
        print("\n".join(f"  {f}" for f in shown))
        return 0 if args.expect_reject else 1
    if args.expect_reject:
        print(f"FAIL: the proof accepts {args.exe}, which was built to be devirtualized ({summary})")
        return 1
    print(f"dispatch proof: every tick an indirect call through the object's vtable ({summary})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
