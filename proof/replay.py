"""The second judge: a replay of what the machine executed, on concrete values, with the origin of each.

A trace (trace.py) gives, for every instruction that ran, the bytes that ran and the registers before it.
The replay steps each instruction with its architecture's own rules (the `step` of x86.py, aarch64.py,
riscv64.py, the static judge's model), on a state where each register and each memory word the run wrote
holds its provenance: a constant, a word read from memory (where, through what address value, when, and
what the word held), a value an instruction computed, a return address a call made. The registers after
each instruction are in the trace, so the model is checked against the machine at every instruction: a
register that changed where the model says it is kept (a signal handler, a system call that writes more
than the model says, a callee that breaks the convention, an instruction the tables get wrong) loses its
provenance there, and what depends on it cannot be accepted. A word read back with another value than the
run wrote was written outside the trace (the kernel), and its reader's provenance ends there too.

At every transfer into a target (an override of a method judged, or a thunk that adjusts `this` for one) the
replay checks, on what ran:

- the target is the word loaded from V + the target's slot, V is the word loaded from address P, and P is
  the `this` register at the transfer;
- V is an address point of one of the program's vtables (inside a `_ZTV` object of its file, where the
  program cannot write), whose slot holds that target;
- the word at P still holds V at the transfer: no store replaced the object's vtable pointer since;
- both loads ran after the previous entry into any target;
- the transfer, as it ran, is an indirect call, or a jump or return that enters the target as a call
  would (a thunk, a tail call from a frame that is gone): the return address the target finds is one a
  call made, with the stack pointer and the callee-saved registers as they were after that call.

A value copied through the stack (spilled, pushed, stored by a thunk) keeps its provenance where it is
read back unchanged, so each check looks through such copies to the first read that matches; a copy
anywhere else is where the value was read from. The control that goes where its instruction does not send
it (a signal delivered, code the trace leaves out) and the kernel's return from a signal handler leave
every register's origin unknown.
"""

import concurrent.futures
import contextlib
import dataclasses
import multiprocessing
import subprocess
import tempfile
import time
from pathlib import Path

from . import aarch64, riscv64, shapes, trace, x86
from .dataflow import How, Kind
from .disasm import number, split_operands
from .executed import Code, DisassemblyError, elf_flags
from .values import MASK, TOP, Alt, Computed, Const, Sym, offset


class Node:
    """Where a value came from; compared by identity. `insn` made it (None before the trace), at step `t`,
    and `value` is its concrete value (None where the run never showed it)."""
    __slots__ = ("insn", "t", "value")

    def __init__(self, insn, t, value):
        self.insn, self.t, self.value = insn, t, value

    def at(self, bias=0):
        """The instruction that made it, at its link address (`bias` below where it was loaded)."""
        if self.insn is None:
            return "the start of the trace"
        return f"`{self.insn}` at {(self.insn.address - bias) & MASK:x}"


class Load(Node):
    """A word read from memory at `address`, through the address value `via`; `source` is the provenance of
    what the run wrote there (None: the trace never wrote it whole, or it is no word of the stack, where a
    value is copied only to be read back: a spill, a thunk's return address); `lost`: it was written
    outside the trace."""
    __slots__ = ("address", "via", "source", "lost")

    def __init__(self, insn, t, address, via, source):
        super().__init__(insn, t, None)
        self.address, self.via, self.source, self.lost = address, via, source, False


class Made(Node):
    """A value an instruction made that the model does not follow: computed (`known`), or made by an
    instruction the model's tables do not know."""
    __slots__ = ("known",)

    def __init__(self, insn, t, value, known):
        super().__init__(insn, t, value)
        self.known = known


class Broken(Node):
    """A register that changed where the model says its instruction keeps it, or holds another value than
    the model says it writes; or, `by` the kernel's return from a signal handler ("sigreturn") or control
    gone where the instruction does not send it ("elsewhere"), any register."""
    __slots__ = ("register", "by")

    def __init__(self, insn, t, value, register, by=None):
        super().__init__(insn, t, value)
        self.register, self.by = register, by

    def why(self, bias=0):
        if self.by == "sigreturn":
            return (f"{self.register} was set at {self.at(bias)} by the kernel's return from a signal handler, from "
                    "the registers it saved in memory, where the handler may have written them")
        if self.by == "elsewhere":
            return (f"after {self.at(bias)}, control went where that instruction does not send it (a signal "
                    f"delivered, or code the trace leaves out), and {self.register} is what ran there made it")
        return (f"{self.register} changed at {self.at(bias)} to a value the model does not give it (a signal, the "
                "kernel, code outside the trace, or an instruction the model gets wrong)")


class Initial(Node):
    """A register as the trace began."""
    __slots__ = ()


class Linked(Node):
    """The return address a call made: `sp` the stack pointer after the call, `saved` the callee-saved
    registers then."""
    __slots__ = ("sp", "saved")

    def __init__(self, insn, t, value, sp, saved):
        super().__init__(insn, t, value)
        self.sp, self.saved = sp, saved


class Signed(Node):
    """AArch64's link register with an authentication code in its top bits; `inner` what was signed."""
    __slots__ = ("inner",)

    def __init__(self, insn, t, value, inner):
        super().__init__(insn, t, value)
        self.inner = inner


def concrete(value):
    """The concrete value of a provenance, or None."""
    if isinstance(value, Const):
        return value.value
    if isinstance(value, Sym) and isinstance(value.base, Node) and value.base.value is not None:
        return (value.base.value + value.offset) & MASK
    return None


def copies(value):
    """`value`, then what it was copied from through memory, each read back unchanged."""
    while True:
        yield value
        base = value.base if isinstance(value, Sym) else None
        if isinstance(base, Load) and value.offset == 0 and base.source is not None:
            value = base.source
        else:
            return


# Below the stack pointer, the space a function may use without moving it (x86-64's red zone, and more);
# above where the trace began, the frames of the functions that called it and the program's arguments.
STACK_BELOW = 4096
STACK_ABOVE = 1 << 20


class Context:
    """What the architectures' `step` asks of the program: the replay follows each call and jump as it ran,
    so none is a local call or a thunk."""

    @staticmethod
    def function_at(address):
        return None

    @staticmethod
    def thunk(address):
        return None

    @staticmethod
    def is_thunk_function(address):
        return False


CONTEXT = Context()


class Machine:
    """The state the architecture's `step` works on: each register's provenance and each memory word's the
    run wrote ({address // 8: (provenance, value)}; provenance None where it wrote only part of the word)."""

    def __init__(self, semantics, regs, file_word=lambda address: None, filtered=False):
        self.semantics = semantics
        self.file_word = file_word  # the word the program's file holds at an address as loaded, or None
        # Whether the trace leaves code out (a dynamically linked program's libraries): a transfer whose
        # target is not known may have gone there.
        self.filtered = filtered
        self.arch = semantics.arch
        self.names = tuple(semantics.arch.GPRS)
        self.regs = {r: Sym(Initial(None, -1, regs[r])) for r in self.names}
        self.words = {}
        # The stack, as far as the run has shown it: from below the lowest stack pointer (with the space
        # below it that the ABIs let a function use) to above where the trace began.
        self.stack_low = regs[self.arch.STACK_POINTER] - STACK_BELOW
        self.stack_high = regs[self.arch.STACK_POINTER] + STACK_ABOVE
        self.sp = self.arch.STACK_POINTER
        self.stack = {}  # what x86's string stores clear in the static model; nothing here
        self.loads = None
        self.insn = self.t = self.before = self.size = None
        self.elsewhere = False  # whether control went, after the last instruction, where it does not send it
        self.reads = []
        self.changed = []  # loads of words read back with other values than the run wrote
        self.disagreed = []  # (instruction, register) where the model and the machine disagree
        self.unresolved = 0  # stores to addresses the replay could not work out

    # The state interface of values.State that the architectures' `step` uses.
    def get(self, reg):
        return self.regs.get(reg, TOP)

    def set(self, reg, value):
        if reg in self.regs:
            self.regs[reg] = value

    def slot(self, address):
        return None

    @staticmethod
    def narrow(value, bits):
        """`value` modulo 2^bits, as an address computed in that many bits: the run shows what the value was,
        and one that the sum leaves unchanged keeps its provenance; another is an address of no provenance,
        which the replay then works out from the registers."""
        if isinstance(value, Const):
            return Const(value.value & ((1 << bits) - 1))
        actual = concrete(value)
        return value if actual is not None and actual < 1 << bits else TOP

    def escape(self, value, but=None):
        pass

    def after_call(self, clobbered, result_reg, site):
        self.semantics.call(self)

    def resolve(self, address):
        value = concrete(address)
        if value is None and address is TOP:
            return self.semantics.operand_address(self.insn, self.before)
        return value

    def read(self, address, size=8):
        at = self.resolve(address)
        whole = at is not None and size == 8 and not at & 7
        record = self.words.get(at >> 3) if whole else None
        stacked = whole and self.stack_low <= at < self.stack_high
        node = Load(self.insn, self.t, at, address, record[0] if record and stacked else None)
        if record is not None:
            self.reads.append((node, record[1]))
        return Sym(node) if size == 8 else TOP

    def write(self, address, value, size=8):
        at = self.resolve(address)
        if at is None:
            self.unresolved += 1
            return
        if size == 8 and not at & 7:
            self.words[at >> 3] = (self.provenance(value), concrete(value))
            return
        for word in range(at >> 3, ((at + max(size, 1) - 1) >> 3) + 1):
            self.words[word] = (None, None)

    def stored(self, address):
        """(provenance, value) of what the run last stored in the word at `address` (each None where the store
        wrote part of it), or None where the replay stepped no store there."""
        return self.words.get(address >> 3)

    def provenance(self, value):
        """What a word stored from `value` holds."""
        if isinstance(value, Const) or isinstance(value, Sym) and isinstance(value.base, Node):
            return value
        return Sym(Made(self.insn, self.t, None, True))

    def link(self, sp):
        """The return address this call makes, as a provenance; `sp` the stack pointer after the call."""
        saved = tuple(self.before[r] for r in self.arch.CALLEE_SAVED)
        return Sym(Linked(self.insn, self.t, (self.insn.address + self.size) & MASK, sp, saved))

    # One instruction.
    def advance(self, step, after, insn):
        """Steps `insn`, which ran with the registers of `step`, to the registers `after`; returns the events
        its step recorded."""
        self.insn, self.t, self.before, self.size = insn, step.index, step.regs, len(step.code)
        self.reads = []
        self.elsewhere = False
        prior = dict(self.regs)
        events = []
        self.semantics.step(insn, self, events)
        if self.semantics.returns_from_signal(insn, step.regs):
            # The kernel sets every register from the frame it saved, whatever the handler wrote there.
            self.regs = {r: Sym(Broken(insn, self.t, after[r], r, "sigreturn")) for r in self.names}
        elif not self.went(insn, step, after, events):
            # A signal delivered, or code that the trace leaves out: what ran there is not known.
            self.regs = {r: Sym(Broken(insn, self.t, after[r], r, "elsewhere")) for r in self.names}
            self.elsewhere = True
        else:
            self.settle(prior, step.regs, after, events)
        self.stack_low = min(self.stack_low, after[self.arch.STACK_POINTER] - STACK_BELOW)
        return events

    def settle(self, prior, before, after, events):
        """Each register as the machine has it after the instruction, with the provenance the model gives it,
        where the two agree."""
        known = None
        for r in self.names:
            value, actual = self.regs[r], after[r]
            if value is prior[r]:
                if actual != before[r]:
                    self.regs[r] = self.broken(actual, r)
                continue
            if known is None:
                known = self.semantics.known(self.insn)
            self.regs[r] = self.settled(value, actual, r, prior[r], known)
        for node, written in self.reads:
            if written is not None and node.value is not None and node.value != written:
                node.source, node.lost = None, True
                self.changed.append(node)

    def went(self, insn, step, after, events):
        """Whether the next instruction is one that `insn` sends control to: the next one, a branch's target,
        a transfer's target as the register or the word it goes through holds it (a word the run did not
        write, as the file holds it, where it does)."""
        pc, following = after["pc"], (insn.address + self.size) & MASK
        transfer = next((e for e in reversed(events) if e.kind == Kind.TRANSFER), None)
        if transfer is not None and transfer.how in How.DIRECT:
            return pc == transfer.target.value
        if transfer is not None and self.semantics.authenticates(insn):
            return self.reached(None, pc)
        if transfer is not None:
            target = transfer.target
            if isinstance(target, Sym) and isinstance(target.base, Load) and target.offset == 0 \
                    and target.base.value is None:
                load = target.base
                written = next((w for n, w in self.reads if n is load), None)
                if written is None and load.address is not None:
                    written = self.file_word(load.address)
                if written is None and self.filtered or written is not None and written != pc:
                    return False
                load.value = pc  # a call or jump through memory goes where the word said
                return True
            return self.reached(concrete(target), pc)
        returned = self.semantics.returned(self, insn)
        if returned is not None:
            return self.reached(None if self.semantics.authenticates(insn) else concrete(returned), pc)
        if insn.target is not None and self.arch.is_branch(insn):
            return pc == insn.target or self.arch.is_conditional(insn) and pc == following
        return pc in (following, insn.address)  # a repeated string instruction runs again

    def reached(self, target, pc):
        """Whether a transfer to `target` (None: not known) came to `pc`."""
        return target == pc or target is None and not self.filtered

    def settled(self, value, actual, register, prior, known):
        if isinstance(value, Const):
            return value if value.value == actual else self.broken(actual, register)
        if isinstance(value, Alt):
            return self.chosen(value, actual, register, prior)
        base = value.base if isinstance(value, Sym) else None
        if isinstance(base, Node):
            if base.value is None:
                base.value = (actual - value.offset) & MASK
                return value
            return value if (base.value + value.offset) & MASK == actual else self.broken(actual, register)
        if isinstance(base, Computed):
            kept = self.identity(base, actual)
            if kept is not None:
                return kept
        if isinstance(base, aarch64.Signed):
            return Sym(Signed(self.insn, self.t, actual, base.value))
        return Sym(Made(self.insn, self.t, actual, known))

    def broken(self, actual, register):
        self.disagreed.append((self.insn, register))
        return Sym(Broken(self.insn, self.t, actual, register))

    def chosen(self, value, actual, register, prior):
        """Of a few alternatives (a conditional move, a compare-and-swap), the one the machine took: the one
        with its value, the register's own first; where two unlike ones have it, which is not known."""
        matching = [v for v in value.values if concrete(v) == actual]
        if prior in matching:
            return prior
        if not matching:
            matching = [v for v in value.values if isinstance(v, Sym) and isinstance(v.base, Load)
                        and v.base.value is None]
        if len(matching) == 1:
            v = matching[0]
            if concrete(v) is None:
                v.base.value = (actual - v.offset) & MASK
            return v
        if not matching:
            return self.broken(actual, register)
        return Sym(Made(self.insn, self.t, actual, False))

    @staticmethod
    def identity(computed, actual):
        """The input of arithmetic that left it unchanged (x | 0, x & ~0, x + 0: a mask of speculative load
        hardening on a path that retires), where one did: the result is that value."""
        inputs = list(computed.inputs)
        same = [i for i in inputs if concrete(i) == actual]
        others = [i for i in inputs if concrete(i) != actual]
        if len(same) == 1 and all(concrete(o) in (0, MASK) for o in others) and not isinstance(same[0], Const):
            return same[0]
        return None


class Semantics:
    """What the replay needs of an architecture beyond its module's `step`: the system call instruction, the
    register that holds the call's number, and rt_sigreturn's number."""
    arch = None
    system_call, number, sigreturn = None, None, None

    def returns_from_signal(self, insn, regs):
        return insn.mnemonic.removeprefix("c.") == self.system_call and regs[self.number] == self.sigreturn

    @staticmethod
    def authenticates(insn):
        """Whether `insn` goes to its register's value once authenticated, which the trace does not show."""
        return False


class X86(Semantics):
    arch = x86
    system_call, number, sigreturn = "syscall", "rax", 15

    @staticmethod
    def known(insn):
        return x86.decode(insn.mnemonic)[1] is not None

    @staticmethod
    def call(m):
        sp = offset(m.regs["rsp"], -8)
        m.regs["rsp"] = sp
        m.write(sp, m.link(concrete(sp)))

    def step(self, insn, m, events):
        mnemonic, kind, suffix = x86.decode(insn.mnemonic)
        if kind == "string":
            self.string(insn, m, mnemonic, x86.size_of(split_operands(insn.operands), suffix))
            return
        x86.step(insn, m, CONTEXT, events)
        if mnemonic in ("ret", "retq"):
            popped = number(insn.operands) if insn.operands else 0
            m.regs["rsp"] = offset(m.regs["rsp"], 8 + (popped or 0))

    @staticmethod
    def string(insn, m, mnemonic, size):
        """One iteration of a string instruction, as qemu runs a repeated one: an element at rdi (and rsi),
        each pointer moved on by its size, the count down by one."""
        repeated = any(p.startswith("rep") for p in insn.prefixes)
        if repeated and m.before["rcx"] == 0:
            return
        by = -size if m.before["rflags"] & 0x400 else size
        if mnemonic == "stos":
            m.write(m.regs["rdi"], m.regs["rax"] if size == 8 else TOP, size)
        elif mnemonic == "movs":
            m.write(m.regs["rdi"], m.read(m.regs["rsi"], size), size)
        elif mnemonic == "lods":
            loaded = m.read(m.regs["rsi"], size)
            m.regs["rax"] = loaded if size == 8 else TOP
        elif mnemonic in ("scas", "cmps"):
            m.read(m.regs["rdi"], size)
            if mnemonic == "cmps":
                m.read(m.regs["rsi"], size)
        elif mnemonic == "ins":
            m.write(m.regs["rdi"], TOP, size)
        for r in x86.STRING_WRITES[mnemonic]:
            if r in ("rsi", "rdi"):
                m.regs[r] = offset(m.regs[r], by)
        if repeated:
            m.regs["rcx"] = offset(m.regs["rcx"], -1)

    @staticmethod
    def operand_address(insn, regs):
        """The address of `insn`'s memory operand from the registers' values, where the model's own
        reading of it has none: an index register's value, a segment's base (thread-local storage), a sum in
        32 bits (which wraps modulo 2^32)."""
        for op in split_operands(insn.operands):
            mem = x86.memory(op)
            if mem is None:
                continue
            if not mem.known:
                return None
            if mem.segment and f"{mem.segment}_base" not in regs:
                return None
            if mem.base == "rip":
                if insn.noted is None:
                    return None
                at = insn.noted
            else:
                at = mem.disp + sum(regs[r] * scale for r, scale in ((mem.base, 1), (mem.index, mem.scale)) if r)
            at &= (1 << (8 * mem.width)) - 1
            return (at + regs[f"{mem.segment}_base"] if mem.segment else at) & MASK
        return None

    @staticmethod
    def return_address(m, regs):
        record = m.words.get(regs["rsp"] >> 3)
        return record[0] if record else None

    @staticmethod
    def returned(m, insn):
        return None


class AArch64(Semantics):
    arch = aarch64
    system_call, number, sigreturn = "svc", "x8", 139

    @staticmethod
    def authenticates(insn):
        return insn.mnemonic[-2:] in ("aa", "ab") or insn.mnemonic[-3:] in ("aaz", "abz")

    @staticmethod
    def known(insn):
        m = insn.mnemonic
        return m in aarch64.EFFECTS or m in aarch64.CALLS or m in aarch64.JUMPS or m in aarch64.RETURNS \
            or m in aarch64.BRANCHES or m == "b"

    @staticmethod
    def call(m):
        m.regs["x30"] = m.link(m.before["sp"])

    @staticmethod
    def step(insn, m, events):
        inner = None
        if insn.mnemonic in aarch64.AUTHENTICATE_LINK:
            # Authenticated, the link register is what was signed (a forged one faults).
            inner = next((v.base.inner for v in copies(m.regs["x30"]) if isinstance(v.base, Signed)), None)
        aarch64.step(insn, m, CONTEXT, events)
        if inner is not None:
            m.regs["x30"] = inner

    @staticmethod
    def operand_address(insn, regs):
        for op in split_operands(insn.operands):
            if not op.startswith("["):
                continue
            parts = split_operands(op.rstrip("!").strip("[]"))
            base, index = aarch64.reg(parts[0]), aarch64.reg(parts[1]) if len(parts) > 1 else None
            if base is None or index is None:
                return None
            value = 0 if index[0] == "xzr" else regs[index[0]]
            scaled = aarch64.extended(Const(value), parts[2] if len(parts) > 2 else "lsl #0")
            return None if scaled is None else (regs[base[0]] + scaled) & MASK
        return None

    @staticmethod
    def return_address(m, regs):
        return m.regs["x30"]

    @staticmethod
    def returned(m, insn):
        ops = split_operands(insn.operands)
        if insn.mnemonic in aarch64.RETURNS and (not ops or ops[0] == "x30"):
            return m.regs["x30"]
        return None


class RiscV64(Semantics):
    arch = riscv64
    system_call, number, sigreturn = "ecall", "a7", 139

    @staticmethod
    def known(insn):
        m = riscv64.bare(insn)
        return m in riscv64.EFFECTS or m in riscv64.CONTROL

    @staticmethod
    def call(m):
        ops = split_operands(m.insn.operands)
        link = ops[0] if len(ops) > 1 and riscv64.reg(ops[0]) else "ra"
        m.regs[link] = m.link(m.before["sp"])

    @staticmethod
    def step(insn, m, events):
        riscv64.step(insn, m, CONTEXT, events)

    @staticmethod
    def operand_address(insn, regs):
        return None

    @staticmethod
    def return_address(m, regs):
        return m.regs["ra"]

    @staticmethod
    def returned(m, insn):
        ops = split_operands(insn.operands)
        if riscv64.bare(insn) == "ret" or riscv64.bare(insn) == "jr" and ops == ["ra"]:
            return m.regs["ra"]
        return None


SEMANTICS = {x86.NAME: X86(), aarch64.NAME: AArch64(), riscv64.NAME: RiscV64()}


@dataclasses.dataclass
class Outcome:
    """What the replay found at one entry into a target."""
    shape: str
    why: str
    form: str = None
    rank: int = 0  # among a read's failures, how near it came to a dispatch
    site: int = None  # the call that a thunk's return or jump completes, where it is not the transfer itself


@dataclasses.dataclass
class Targets:
    """What the replay checks, as the program was linked: the target functions {address: name}, the vtable
    slots each must be read from {address: (offset from the address point, ...)}, the program's vtable
    objects [(start, end)] and the addresses of its type information; where the caller knows them, the address
    points of the vtables that hold a target (`points`, which are then the only ones); and the thunks that
    adjust `this` and go on into a target {thunk address: target address}, whose entry and the target's are
    one."""
    names: dict
    slots: dict
    vtables: list
    typeinfo: set
    points: set = None
    adjusting: dict = dataclasses.field(default_factory=dict)


class Judge:
    """The checks at each entry into a target, on the replay's state at that entry."""

    def __init__(self, targets, image, arch, bias, thunk=lambda address: False, function_at=lambda address: None):
        self.targets, self.image, self.arch, self.bias, self.thunk = targets, image, arch, bias, thunk
        self.function_at = function_at  # link address -> the function of the program's listing there, or None

    def link(self, address):
        return (address - self.bias) & MASK

    def continues(self, insn, target_at):
        """Whether `insn`, entering the target at `target_at`, is a thunk's that adjusted `this` for it: the rest
        of the entry into the thunk, which was judged."""
        f = self.function_at(self.link(insn.address))
        return f is not None and self.targets.adjusting.get(f.start) == target_at

    def file_word(self, address):
        """The word the program's file holds at `address` (as loaded), as loaded: a pointer of a
        position-independent program is moved by its load address."""
        word = self.image.word(self.link(address))
        return None if word is None else (word + self.bias) & MASK if self.bias else word

    def entry(self, m, insn, events, after, previous):
        """The Outcome of entering the target at `after["pc"]` from `insn`, after the last entry, whose target's
        first instruction ran at step `previous`: what that instruction read, it read after the entry."""
        target_at = self.link(after["pc"])
        transfer = next((e for e in reversed(events) if e.kind == Kind.TRANSFER), None)
        name = self.targets.names[target_at]
        if m.elsewhere and m.filtered:
            return Outcome(shapes.UNTRACED, f"{name} was entered from code the trace leaves out (a shared "
                                            f"library's), after `{insn}` at {self.link(insn.address):x}")
        if transfer is not None and transfer.how in How.DIRECT:
            return Outcome(shapes.DIRECT, f"`{insn}` at {self.link(insn.address):x} is a {transfer.how} to {name}")
        if transfer is None:
            returned = m.semantics.returned(m, insn)
            if returned is None:
                if insn.target is not None and self.link(insn.target) == target_at:
                    return Outcome(shapes.DIRECT, f"`{insn}` at {self.link(insn.address):x} branches to {name}")
                return Outcome(shapes.NOT_A_CALL, f"{name} was entered after `{insn}` at {self.link(insn.address):x}, "
                                                  "which transfers no control there (a signal, or code outside "
                                                  "the trace)")
            target, form = returned, "return"
        else:
            target = transfer.target
            form = "call" if transfer.how == How.CALL else "return" if transfer.how == How.INLINE_THUNK else "jump"
        made = None
        if form != "call":
            made, failed = self.frame(m, after, insn, name)
            if failed is not None:
                return failed
        found = self.target(target, after[self.arch.THIS], previous, target_at, m.stored)
        if found.shape == shapes.ACCEPTED:
            found.form = form
        if made is not None and made.insn is not None and (form == "return" or self.thunk(self.link(insn.address))):
            found.site = made.insn.address  # a thunk's: the call into it is the site
        return found

    def frame(self, m, after, insn, name):
        """(the Linked return address, None) where the target, entered by a jump or a return, finds a return
        address that a call made, with the stack pointer and the callee-saved registers as they were after
        that call; else (None, why not)."""
        holder = m.semantics.return_address(m, after)
        made = next((v.base for v in copies(holder) if isinstance(v, Sym) and isinstance(v.base, Linked)
                     and v.offset == 0), None) if holder is not None else None
        where = f"`{insn}` at {self.link(insn.address):x}"
        if made is None:
            return None, Outcome(shapes.NOT_A_CALL, f"{where} enters {name}, and the return address it finds is "
                                                    "none a call made")
        sp = after[self.arch.STACK_POINTER]
        saved = tuple(after[r] for r in self.arch.CALLEE_SAVED)
        if made.sp != sp or made.saved != saved:
            changed = [r for r, a, b in zip(self.arch.CALLEE_SAVED, made.saved, saved) if a != b]
            return None, Outcome(shapes.NOT_A_CALL, f"{where} enters {name} with the frame of the function that "
                                                    f"{made.at(self.bias)} called still there ("
                                                    f"{', '.join(changed) or 'the stack'} not as that call left it)")
        return made, None

    def target(self, target, this, previous, target_at, stored=lambda address: None):
        """The Outcome of the target's provenance `target`, `this` being the object's address; `stored`: what
        the run last stored at an address (Machine.stored)."""
        failures = []
        for value in copies(target):
            if isinstance(value, Const):
                failures.append(Outcome(shapes.DIRECT, f"the target {self.link(value.value):x} is a constant, no "
                                                       "word read from memory", rank=1))
                break
            base = getattr(value, "base", None)  # TOP where the model gave the target nothing
            if isinstance(base, Load) and value.offset == 0:
                outcome = self.read(base, this, previous, target_at, stored)
                if outcome.shape == shapes.ACCEPTED:
                    return outcome
                failures.append(outcome)
                if base.lost:
                    failures.append(Outcome(shapes.UNTRACED, f"the word that {base.at(self.bias)} read was written "
                                                             "outside the trace", rank=1))
                continue
            failures.append(self.origin(value, "the target"))
            break
        return self.best(failures)

    @staticmethod
    def best(failures):
        """Of the reads along a value's copies, the one that came nearest to a dispatch; of equals, the
        first read (the original, not a copy of it)."""
        return max(reversed(failures), key=lambda f: f.rank)

    def origin(self, value, what):
        """Why `value`, which is no word read through a pointer, is not what `what` must be."""
        base = getattr(value, "base", None)
        if isinstance(base, Broken):
            return Outcome(shapes.UNTRACED, f"{what} is lost: {base.why(self.bias)}", rank=1)
        if isinstance(base, Made):
            if base.known:
                return Outcome(shapes.FOREIGN_TABLE, f"{what} is computed by {base.at(self.bias)}", rank=1)
            return Outcome(shapes.UNTRACED, f"{what} is made by {base.at(self.bias)}, which the model does not follow",
                           rank=1)
        if isinstance(base, Initial):
            return Outcome(shapes.UNTRACED, f"{what} is what a register held when the trace began", rank=1)
        if isinstance(base, Linked):
            return Outcome(shapes.FOREIGN_TABLE, f"{what} is the return address that {base.at(self.bias)} made", rank=1)
        if isinstance(base, Load):
            return Outcome(shapes.FOREIGN_TABLE,
                           f"{what} is {value.offset:+#x} from the word {base.at(self.bias)} read",
                           rank=1)
        return Outcome(shapes.UNTRACED, f"{what} has no provenance the replay knows", rank=1)

    def read(self, load, this, previous, target_at, stored):
        """Whether `load` is the target's read: from a vtable pointer's slot, the pointer read from `this`, which
        still holds it at the entry."""
        slots = self.targets.slots.get(target_at, ())
        via = load.via
        at = f"{load.at(self.bias)} reads the target"
        if not isinstance(via, Sym) or not isinstance(via.base, Node):
            fixed = concrete(via)
            if fixed is not None:
                where = f"the fixed address {self.link(fixed):x}"
            elif load.address is not None:
                where = f"{load.address:x}, an address that is no offset from a value read"
            else:
                where = "an address it cannot tell"
            return Outcome(shapes.FOREIGN_TABLE, f"{at} from {where}, not through a vtable pointer", rank=1)
        if via.offset not in slots:
            return Outcome(shapes.FOREIGN_TABLE, f"{at} at {via.offset:+#x} from a value, not from the slot of "
                                                 f"{self.targets.names[target_at]} ({', '.join(map(hex, slots))})",
                           rank=1)
        vptr = via.base.value
        reads, origin = [], None
        for value in copies(Sym(via.base)):
            if isinstance(value, Sym) and isinstance(value.base, Load) and value.offset == 0:
                reads.append(value.base)
            else:
                origin = value
        if not reads:
            return self.origin(origin, "the vtable pointer")
        own = next((r for r in reads if r.address == this), None)
        if own is None:
            cut = reads[-1].lost or isinstance(getattr(origin, "base", None), Broken) or \
                isinstance(getattr(origin, "base", None), Made) and not origin.base.known
            if cut:
                return Outcome(shapes.UNTRACED, f"{at} through a vtable pointer whose origin is lost ("
                                                f"{reads[-1].at(self.bias)} read it)", rank=2)
            return Outcome(shapes.FOREIGN_TABLE, f"{at} through the vtable pointer read from {reads[0].address:x} by "
                                                 f"{reads[0].at(self.bias)}, and this is {this:x}: another object's "
                                                 "table",
                           rank=2)
        point, word = self.link(vptr), self.arch.WORD
        if not self.image.read_only(point - 2 * word, point + via.offset + word):
            return Outcome(shapes.FOREIGN_TABLE, f"{at} through the vtable pointer {vptr:x}, which points into memory "
                                                 "the program can write: a table of its own, whatever its name",
                           rank=2)
        if not self.address_point(vptr, via.offset, target_at):
            return Outcome(shapes.FOREIGN_TABLE, f"{at} through the vtable pointer {vptr:x}, which is no address "
                                                 "point of the program's vtables with the target in its slot (a "
                                                 "copy, or another table)", rank=2)
        # A store between the read and the call (a placement new of another class) makes the object's vtable
        # another: the target is not the object's.
        record = stored(this) if not this & 7 else None
        if record is not None and record[1] != vptr:
            if record[1] is None:
                return Outcome(shapes.UNTRACED, f"{at} through the vtable pointer {vptr:x} that {own.at(self.bias)} "
                                                "read from this, whose word a store wrote in part since", rank=2)
            return Outcome(shapes.FOREIGN_TABLE, f"{at} through the vtable pointer {vptr:x} that "
                                                 f"{own.at(self.bias)} read from this, which holds {record[1]:x} at "
                                                 "the call: another object's table", rank=2)
        for what, node in (("target", load), ("vtable pointer", own)):
            if node.t < previous:
                return Outcome(shapes.HOISTED, f"the {what} was read by {node.at(self.bias)} before the previous "
                                               "entry into a target", rank=3)
        return Outcome(shapes.ACCEPTED, "target read from the object's vtable after the previous entry", rank=4)

    def address_point(self, vptr, slot, target_at):
        """Whether `vptr` (as loaded) is an address point inside one of the program's vtable objects, with the
        target at `slot` from it and the type information (or 0) just before it; or, where the address points
        are known, one of them with the target at `slot`."""
        point = self.link(vptr)
        word = self.arch.WORD
        if self.targets.points is not None:
            return point in self.targets.points and self.image.word(point + slot) == target_at
        inside = any(lo + 2 * word <= point and point + slot + word <= hi for lo, hi in self.targets.vtables)
        if not inside or self.image.word(point + slot) != target_at:
            return False
        typeinfo = self.image.word(point - word)
        return typeinfo == 0 or typeinfo in self.targets.typeinfo


@dataclasses.dataclass
class Run:
    """What the replay of one command line found."""
    args: list
    expected: int  # entries into each target that the line asks for; None where they are not known
    whole: bool = False  # replayed from the program's first instruction, not from main's
    steps: int = 0
    entries: dict = dataclasses.field(default_factory=dict)  # target link address -> entries
    sites: dict = dataclasses.field(default_factory=dict)  # (site, shape, form) -> [count, first why, first entry]
    entered: dict = dataclasses.field(default_factory=dict)  # site -> the link addresses of the targets it entered
    foreign: list = dataclasses.field(default_factory=list)  # what ran other than the file shows
    changed: int = 0  # words read back with other values than the run wrote
    first_changed: str = None
    unresolved: int = 0
    disagreed: list = dataclasses.field(default_factory=list)  # where the model and the machine disagree
    disagreements: int = 0
    status: int = 0
    seconds: float = 0.0
    error: str = None


def replay_steps(steps, code, semantics, judge, targets_loaded, run, filtered=False):
    """Replays `steps` (trace.Step, in order) into `run`; `filtered`: the trace leaves code out."""
    first = next(steps, None)
    if first is None:
        run.error = "the trace holds no instruction"
        return
    m = Machine(semantics, first.regs, judge.file_word, filtered)
    previous, step = -1, first
    entries = 0
    for after in steps:
        insn = code.insn(step.pc, step.code)
        events = m.advance(step, after.regs, insn)
        if after.pc in targets_loaded and not judge.continues(insn, judge.link(after.pc)):
            entries += 1
            outcome = judge.entry(m, insn, events, after.regs, previous)
            target = judge.link(after.pc)
            run.entries[target] = run.entries.get(target, 0) + 1
            site = judge.link(outcome.site or insn.address)
            seen = run.sites.setdefault((site, outcome.shape, outcome.form), [0, outcome.why, entries])
            seen[0] += 1
            run.entered.setdefault(site, set()).add(target)
            previous = after.index
        step = after
    run.steps = step.index + 1
    run.changed = len(m.changed)
    if m.changed:
        node = m.changed[0]
        run.first_changed = f"the word at {node.address:x} that {node.at(judge.bias)} read"
    run.unresolved = m.unresolved
    run.disagreements = len(m.disagreed)
    for insn, register in m.disagreed:
        what = f"`{insn}` at {judge.link(insn.address):x} ({register})"
        if what not in run.disagreed and len(run.disagreed) < 5:
            run.disagreed.append(what)



def shown_args(args):
    """A run's arguments as words to show: a table's bytes decoded, not their repr."""
    return [a.decode("latin-1") if isinstance(a, bytes) else str(a) for a in args]


class Replay:
    """The replay of a program: the runs it traces and what they found."""

    def __init__(self, exe, program, image, arch, objdump, emulator, targets, main, any_status=False):
        self.exe, self.program, self.image, self.arch, self.main = exe, program, image, arch, main
        self.any_status = any_status
        self.objdump, self.emulator, self.targets = objdump, list(emulator), targets
        self.format = trace.format_for(arch)
        self.semantics = SEMANTICS[arch.NAME]
        self.flags = elf_flags(exe)
        self.dynamic = any(s.name == ".interp" for s in image.sections)
        self.starts = sorted(program.by_address)
        self.bias = 0
        self.ranges = []

    def prepare(self, work, args):
        """The load address and, for a program that a dynamic loader starts, the ranges of its own code:
        the loader's and the libraries' code is left out of the trace, and shows as registers that changed
        between two of its instructions."""
        if self.image.position_independent:
            loaded = trace.load_address(self.emulator, self.exe, args, Path(work) / "load.log", self.any_status)
            if self.main is None or loaded is None:
                raise trace.TraceError(f"qemu's log does not show where {self.exe} was loaded (no main)")
            self.bias = loaded - self.main
        if self.dynamic:
            code = sorted((s.address, s.address + len(s.data) - 1) for s in self.image.sections
                          if s.flags & 0x4 and s.data)
            self.ranges = [(lo + self.bias, hi + self.bias) for lo, hi in code]

    def run(self, expected, args, whole, work):
        """The Run of one command line, from main's first instruction or, `whole`, the program's first."""
        run = Run(shown_args(args), expected, whole)
        began = time.monotonic()
        log = Path(tempfile.mkstemp(dir=work, suffix=".trace")[1])
        try:
            run.status = trace.record(self.emulator, self.exe, args, log, self.ranges, self.any_status)
            code = Code(self.program, self.image, self.objdump, self.flags, self.bias, self.arch, self.starts)
            judge = Judge(self.targets, self.image, self.arch, self.bias, self.program.is_thunk_function,
                          self.program.function_at)
            loaded = {t + self.bias for t in self.targets.names}
            start = None if whole or self.main is None else self.main + self.bias
            try:
                replay_steps(trace.steps(log, self.format, start), code, self.semantics, judge, loaded, run,
                             bool(self.ranges))
            finally:
                run.foreign = [f.what for f in code.foreign.values()]
        except (trace.TraceError, DisassemblyError) as e:
            run.error = str(e)
        finally:
            log.unlink(missing_ok=True)
        run.seconds = time.monotonic() - began
        return run

    @contextlib.contextmanager
    def running(self, lines, jobs):
        """Starts the Runs of `lines` [(expected entries, args, whole)], `jobs` at a time, each in a process of
        its own, forked now (before the caller starts threads of its own); yields a function that waits for
        them."""
        with tempfile.TemporaryDirectory() as work:
            try:
                self.prepare(work, lines[0][1] if lines else [])
            except trace.TraceError as e:
                failed = [Run(shown_args(args), n, whole, error=str(e)) for n, args, whole in lines[:1]]
                yield lambda: failed
                return
            global _REPLAY
            _REPLAY = self
            if jobs <= 1 or len(lines) <= 1:
                yield lambda: [self.run(*line, work) for line in lines]
                return
            context = multiprocessing.get_context("fork")
            with concurrent.futures.ProcessPoolExecutor(min(jobs, len(lines)), mp_context=context) as pool:
                futures = [pool.submit(_run, (*line, work)) for line in lines]
                yield lambda: [f.result() for f in futures]

    def runs(self, lines, jobs):
        """The Runs of `lines` [(expected entries, args, whole)], `jobs` at a time."""
        with self.running(lines, jobs) as wait:
            return wait()


_REPLAY = None  # the Replay a forked worker runs lines of


def _run(line):
    return _REPLAY.run(*line)


PRIORITY = (shapes.DIRECT, shapes.NOT_A_CALL, shapes.FOREIGN_TABLE, shapes.HOISTED, shapes.INLINED,
            shapes.UNEXPLAINED, shapes.UNTRACED, shapes.ACCEPTED)


@dataclasses.dataclass
class Site:
    """The replay's verdict on one transfer into targets, over every run."""
    address: int  # the link address of the instruction that transferred
    function: str
    shape: str
    form: str
    why: str
    entries: int
    entered: str = ""  # the names of the targets it entered

    @property
    def accepted(self):
        return self.shape == shapes.ACCEPTED


@dataclasses.dataclass
class Verdict:
    """The replay's verdict: exit 0 every entry a full dispatch, 1 not, 2 it could not judge."""
    runs: list
    sites: list
    findings: list  # Sites of no transfer: counts that disagree
    foreign: list  # what ran other than the file's disassembly shows
    exit: int = 2
    shape: str = shapes.UNJUDGED
    reason: str = None

    def to_json(self):
        return {"exit": self.exit, "shape": self.shape, "reason": self.reason, "foreign code": self.foreign,
                "runs": [{"args": r.args, "from": "the program's first instruction" if r.whole else "main",
                          "steps": r.steps, "entries": sum(r.entries.values()), "seconds": round(r.seconds, 2),
                          "disagreements": r.disagreements, "changed words": r.changed,
                          "first changed": r.first_changed, "stores not followed": r.unresolved, "error": r.error}
                         for r in self.runs],
                "sites": [{"address": hex(s.address), "function": s.function, "entered": s.entered, "shape": s.shape,
                           "form": s.form, "accepted": s.accepted, "why": s.why, "entries": s.entries}
                          for s in self.sites]}


def verdict(runs, program, targets):
    """The Verdict of `runs` (Run) on `program`."""
    sites, findings, foreign, entered = {}, [], [], {}
    for run in runs:
        label = "[" + " ".join(run.args) + "]"
        if run.error:
            findings.append(Site(0, "", shapes.UNTRACED, None, f"{label}: {run.error}", 0))
            continue
        for address, into in run.entered.items():
            entered.setdefault(address, set()).update(targets.names[t] for t in into)
        for (address, shape, form), (count, why, entry) in run.sites.items():
            key = address
            site = sites.get(key)
            f = program.function_at(address)
            candidate = Site(address, f.name if f else "", shape, form, f"{label}, entry {entry}: {why}", count)
            if site is None:
                sites[key] = candidate
            else:
                site.entries += count
                if PRIORITY.index(shape) < PRIORITY.index(site.shape):
                    candidate.entries = site.entries
                    sites[key] = candidate
        for target, name in targets.names.items():
            got = run.entries.get(target, 0)
            if run.expected is not None and got != run.expected:
                shape = shapes.INLINED if got < run.expected else shapes.UNEXPLAINED
                findings.append(Site(target, name, shape, None,
                                     f"{label}: {name} entered {got} times in the replay, expected {run.expected}", 0))
        for what in run.foreign:
            if what not in foreign:
                foreign.append(what)
        if run.whole and run.disagreements:
            findings.append(Site(0, "", shapes.MODEL, None, f"{label}: the model disagrees with the machine at "
                                                            f"{run.disagreements} instructions: "
                                                            f"{', '.join(run.disagreed)}", 0))
    for address, site in sites.items():
        site.entered = ", ".join(sorted(entered.get(address, ())))
    result = Verdict(runs, [sites[k] for k in sorted(sites)], findings, foreign)
    every = result.sites + [f for f in result.findings if f.shape != shapes.MODEL]
    rejected = [s for s in every if s.shape not in (shapes.ACCEPTED, shapes.UNTRACED)]
    untraced = [s for s in every if s.shape == shapes.UNTRACED]
    if rejected:
        rejected.sort(key=lambda s: PRIORITY.index(s.shape))
        result.exit = 1
        result.shape = ", ".join(dict.fromkeys(s.shape for s in rejected))
        result.reason = rejected[0].why
    elif untraced:
        result.exit, result.shape, result.reason = 2, shapes.UNTRACED, untraced[0].why
    elif not result.sites and any(r.expected for r in runs):
        result.exit, result.shape, result.reason = 1, shapes.INLINED, "the replay saw no entry into a target"
    elif not result.sites:
        # Where no run says how often a target must be entered, none entered is no call to judge.
        result.exit, result.shape, result.reason = 2, shapes.UNTRACED, "the replay saw no entry into a target"
    else:
        result.exit = 0
        forms = dict.fromkeys(s.form for s in result.sites)
        result.shape = f"{shapes.ACCEPTED} ({', '.join(forms)})"
    return result


def read_targets(nm, exe, names, slot):
    """The Targets of the functions `names` {link address: name}, each read from `slot`, and the program's
    vtables and type information, from `nm`'s symbol table of `exe`."""
    try:
        out = subprocess.run([nm, "-S", "--defined-only", exe], capture_output=True, text=True, check=False,
                             stdin=subprocess.DEVNULL, timeout=600).stdout
    except (OSError, subprocess.TimeoutExpired) as e:
        raise trace.TraceError(f"cannot run {nm}: {e}") from e
    vtables, typeinfo = [], set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[3].startswith("_ZTV"):
            start = int(parts[0], 16)
            vtables.append((start, start + int(parts[1], 16)))
        elif len(parts) >= 3 and parts[-1].startswith("_ZTI"):
            typeinfo.add(int(parts[0], 16))
    return Targets(dict(names), {a: (slot,) for a in names}, vtables, typeinfo)
