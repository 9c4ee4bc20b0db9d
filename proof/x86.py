"""x86-64 (AT&T syntax, as GNU objdump prints it): what each instruction does to the dataflow."""

import re

from .dataflow import Flow, record
from .disasm import number, split_operands
from .values import MASK, TOP, Const, arithmetic, computed, join, offset

NAME = "x86-64"
THUNK_FORM = "retpoline"  # what a call through a thunk is named
COMMENT = "#"
MACHINE = 62
THIS = "rdi"
RESULT = "rax"
WORD = 8
STACK_POINTER = "rsp"
RELATIVE = 8  # R_*_RELATIVE: the word is the load address plus the addend
CALLER_SAVED = ("rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11")
CALLEE_SAVED = ("rbx", "rbp", "r12", "r13", "r14", "r15")
LINK_REGISTER = None  # the return address is the word on top of the stack

REGS = {}  # name -> (64-bit register, width in bytes)
for _r in "abcd":
    REGS.update({f"r{_r}x": (f"r{_r}x", 8), f"e{_r}x": (f"r{_r}x", 4), f"{_r}x": (f"r{_r}x", 2),
                 f"{_r}l": (f"r{_r}x", 1), f"{_r}h": (f"r{_r}x", 1)})
for _r in ("si", "di", "bp", "sp"):
    REGS.update({f"r{_r}": (f"r{_r}", 8), f"e{_r}": (f"r{_r}", 4), _r: (f"r{_r}", 2), f"{_r}l": (f"r{_r}", 1)})
for _n in range(8, 16):
    REGS.update({f"r{_n}": (f"r{_n}", 8), f"r{_n}d": (f"r{_n}", 4), f"r{_n}w": (f"r{_n}", 2),
                 f"r{_n}b": (f"r{_n}", 1)})
GPRS = sorted({r for r, _ in REGS.values()})
MEMORY = re.compile(r"^(?:%[a-z]s:)?(-?(?:0x[0-9a-f]+|\d+))?\((%\w+)?(?:,(%\w+))?(?:,(\d))?\)$")
SUFFIX_SIZE = {"q": 8, "l": 4, "w": 2, "b": 1}
OPERATION = {"add": "add", "sub": "sub", "and": "and", "or": "or", "xor": "xor", "shl": "shl", "sal": "shl",
             "shr": "shr", "sar": "sar"}
SIZED = {"mov", "lea", "add", "sub", "and", "or", "xor", "shl", "sal", "shr", "sar", "imul", "inc", "dec", "neg",
         "not", "push", "pop", "cmp", "xchg", "mul", "div", "idiv", "rol", "ror"}
TRAPS = ("ud2", "ud1", "ud1l", "ud1q", "ud0", "int3", "hlt")
NO_EFFECT = re.compile(r"^(nop\w*|endbr64|endbr32|pause|lfence|mfence|sfence|ud[012]\w?|int3|hlt|cmp\w*|test\w*|bt\w?|"
                       r"prefetch\w*|clflush\w*|ucomis[sd]|comis[sd]|jmp|j\w+|ret\w*|call\w*)$")
# Instructions that write registers they do not name.
IMPLICIT = {"cltq": ("rax",), "cqto": ("rdx",), "cltd": ("rdx",), "cwtl": ("rax",), "cpuid": ("rax", "rbx", "rcx", "rdx"),
            "rdtsc": ("rax", "rdx"), "rdtscp": ("rax", "rcx", "rdx"), "syscall": ("rax", "rcx", "r11"),
            "xgetbv": ("rax", "rdx"), "mul": ("rax", "rdx"), "div": ("rax", "rdx"), "idiv": ("rax", "rdx")}
STRING = ("movs", "stos", "lods", "scas", "cmps")
CONDITIONAL = re.compile(r"^j(?!mp)\w+$")


def reg(operand):
    operand = operand.lstrip("*")
    return REGS.get(operand[1:]) if operand.startswith("%") else None




def flow(insn, function):
    m = insn.mnemonic
    local = insn.target is not None and function.contains(insn.target)
    if m.startswith("jmp"):
        return Flow([insn.target] if local else [], falls_through=False, ends_block=True)
    if CONDITIONAL.match(m) and insn.target is not None:
        return Flow([insn.target], ends_block=True)
    if m.startswith("ret") or m in TRAPS:
        return Flow(falls_through=False, ends_block=True)
    if m.startswith("call") and local and insn.target != function.start:
        return Flow([insn.target], ends_block=True, local_call=True)
    return Flow()


def entered(before, insn):
    """The state at the label that a call to a label of the same function goes to."""
    state = before.copy()
    sp = offset(state.get("rsp"), -WORD)
    state.set("rsp", sp)
    state.write(sp, Const(insn.address))
    return state


def address(operand, insn, state):
    """The value of a memory operand's address; None when the operand is not in memory."""
    m = MEMORY.match(operand.lstrip("*"))
    if not m:
        if re.fullmatch(r"(0x[0-9a-f]+|\d+)", operand.lstrip("*")):
            return Const(int(operand.lstrip("*"), 0))
        return None
    if operand.lstrip("*").startswith("%") and ":" in operand:
        return TOP  # a segment: thread-local storage
    disp = int(m.group(1), 0) if m.group(1) else 0
    base, index = m.group(2), m.group(3)
    if base == "%rip":
        return Const(insn.noted) if insn.noted is not None else TOP
    value = state.get(reg(base)[0]) if base else Const(0)
    if index:
        scaled = state.get(reg(index)[0])
        if not isinstance(scaled, Const):
            return TOP
        value = offset(value, scaled.value * int(m.group(4) or 1))
    return offset(value, disp)


def size_of(insn, operands):
    for op in operands:
        r = reg(op)
        if r:
            return r[1]
    suffix = insn.mnemonic[-1] if len(insn.mnemonic) > 3 else ""
    return SUFFIX_SIZE.get(suffix, 8)


def read(operand, insn, state, size=8):
    if operand.startswith("$"):
        v = number(operand)
        return Const(v & MASK) if v is not None else TOP
    r = reg(operand)
    if r:
        value = state.get(r[0])
        if r[1] == 8:
            return value
        return Const(value.value & ((1 << (8 * r[1])) - 1)) if isinstance(value, Const) else TOP
    a = address(operand, insn, state)
    return TOP if a is None else state.read(a, size)


def write(operand, value, insn, state, size=8):
    r = reg(operand)
    if r:
        name, width = r
        if width == 8:
            state.set(name, value)
        elif width == 4:
            state.set(name, Const(value.value & 0xFFFFFFFF) if isinstance(value, Const) else TOP)
        else:
            state.set(name, TOP)
        return
    a = address(operand, insn, state)
    if a is not None:
        state.write(a, value, size)


def call_effects(state, insn):
    state.after_call(CALLER_SAVED, RESULT, insn.address)


def step(insn, state, context, events):
    m = insn.mnemonic
    ops = split_operands(insn.operands)
    base = m[:-1] if m[-1:] in SUFFIX_SIZE and m[:-1] in SIZED else m
    if m.startswith("call"):
        if insn.target is not None:
            function = context.function_at(insn.address)
            if function is not None and function.contains(insn.target) and insn.target != function.start:
                call_effects(state, insn)  # a local call: its path is followed as a jump, this is the return
                return
            thunk = context.thunk(insn.target)
            if thunk is not None:
                record(events, "transfer", insn, state.get(thunk), state.get(THIS), "thunk")
            else:
                record(events, "transfer", insn, Const(insn.target), state.get(THIS), "direct call")
        elif ops:
            record(events, "transfer", insn, read(ops[0].lstrip("*"), insn, state), state.get(THIS), "call")
        call_effects(state, insn)
        return
    if m.startswith("jmp"):
        if insn.target is not None:
            function = context.function_at(insn.address)
            if not (function and function.contains(insn.target)):
                record(events, "transfer", insn, Const(insn.target), state.get(THIS), "direct jump")
        elif ops:
            record(events, "transfer", insn, read(ops[0].lstrip("*"), insn, state), state.get(THIS), "jump")
        return
    if m.startswith("ret"):
        target = state.read(state.get("rsp"))
        if target is not TOP and not context.is_thunk_function(insn.address):
            record(events, "transfer", insn, target, state.get(THIS), "inline thunk")
        return
    if base == "cmp" and len(ops) == 2:
        size = size_of(insn, ops)
        record(events, "compare", insn, operands=(read(ops[0], insn, state, size), read(ops[1], insn, state, size)))
        return
    if NO_EFFECT.match(m) or not ops and m not in IMPLICIT and m != "leave" or m == "xchg" and ops[0] == ops[-1]:
        return
    if m.startswith(STRING) or any(p.startswith("rep") for p in insn.prefixes):
        for r in ("rcx", "rdi", "rsi", "rax"):
            state.set(r, TOP)
        return
    if m in IMPLICIT or (base in ("mul", "div", "idiv", "imul") and len(ops) == 1):
        for r in IMPLICIT.get(m, IMPLICIT.get(base, ("rax", "rdx"))):
            state.set(r, TOP)
        if base in ("mul", "div", "idiv", "imul"):
            state.set("rax", TOP)
            state.set("rdx", TOP)
        return
    if m == "leave":
        sp = offset(state.get("rbp"), WORD)
        state.set("rbp", state.read(state.get("rbp")))
        state.set("rsp", sp)
        return
    if base == "push" and ops:
        value = read(ops[0], insn, state)
        sp = offset(state.get("rsp"), -WORD)
        state.set("rsp", sp)
        state.write(sp, value)
        return
    if base == "pop" and ops:
        value = state.read(state.get("rsp"))
        state.set("rsp", offset(state.get("rsp"), WORD))
        write(ops[0], value, insn, state)
        return
    size = size_of(insn, ops)
    dest = ops[-1]
    if base in ("mov", "movabs") and len(ops) == 2:
        write(dest, read(ops[0], insn, state, size), insn, state, size)
    elif base == "lea" and len(ops) == 2:
        a = address(ops[0], insn, state)
        write(dest, TOP if a is None else a, insn, state)
    elif base == "xchg" and len(ops) == 2 and ops[0] != ops[1]:
        a, b = read(ops[0], insn, state, size), read(ops[1], insn, state, size)
        write(ops[0], b, insn, state, size)
        write(ops[1], a, insn, state, size)
    elif base.startswith("cmov") and len(ops) == 2:
        write(dest, join(read(ops[0], insn, state, size), read(dest, insn, state, size)), insn, state, size)
    elif base in ("xor", "sub") and len(ops) == 2 and ops[0] == ops[1]:
        write(dest, Const(0), insn, state, size)
    elif base in ("rol", "ror") and len(ops) == 2:
        write(dest, computed(insn.address, read(dest, insn, state, size)), insn, state, size)
    elif base in OPERATION and len(ops) == 2:
        write(dest, arithmetic(OPERATION[base], read(dest, insn, state, size), read(ops[0], insn, state, size),
                               insn.address), insn, state, size)
    elif base in ("shl", "sal", "shr", "sar") and len(ops) == 1:
        write(dest, arithmetic(OPERATION[base], read(dest, insn, state, size), Const(1), insn.address), insn, state, size)
    elif base == "imul" and len(ops) == 3:
        write(dest, arithmetic("mul", read(ops[1], insn, state, size), read(ops[0], insn, state, size), insn.address),
              insn, state, size)
    elif base in ("inc", "dec") and len(ops) == 1:
        write(dest, offset(read(dest, insn, state, size), 1 if base == "inc" else -1), insn, state, size)
    elif base in ("neg", "not") and len(ops) == 1:
        v = read(dest, insn, state, size)
        v = Const((-v.value if base == "neg" else ~v.value) & MASK) if isinstance(v, Const) else TOP
        write(dest, v, insn, state, size)
    else:
        write(dest, TOP, insn, state, size)


def thunk_register(function):
    """The register a retpoline thunk sends control to (`call L; pause; lfence; jmp; L: mov %reg,(%rsp);
    ret`), or None when `function` is no such thunk."""
    insns = [i for i in function.insns if not i.mnemonic.startswith(("nop", "int3", "endbr"))]
    mnemonics = [i.mnemonic for i in insns]
    if len(insns) < 5 or "pause" not in mnemonics and "lfence" not in mnemonics or insns[0].mnemonic != "call":
        return None
    for a, b in zip(insns, insns[1:]):
        if b.mnemonic.startswith("ret") and a.mnemonic.startswith("mov"):
            ops = split_operands(a.operands)
            if len(ops) == 2 and ops[1] == "(%rsp)" and reg(ops[0]):
                return reg(ops[0])[0]
    return None


TICK_SLOT = 2 * WORD  # after the complete and the deleting destructor


def is_conditional(insn):
    return bool(CONDITIONAL.match(insn.mnemonic))


def is_trap(insn):
    return insn.mnemonic in TRAPS


def is_cet_entry(insn):
    return insn is not None and insn.mnemonic == "endbr64"


def is_call(insn):
    """Whether `insn` calls another function. A call to a label of its own function (a retpoline's) only
    pushes a return address that the code there replaces: counting it as a call would hide the call
    that entered the thunk."""
    if insn is None or not insn.mnemonic.startswith("call"):
        return False
    return not (insn.symbol or "").startswith(insn.function + "+")


def is_branch(insn):
    return insn.mnemonic.startswith("j")


def is_padding(insn):
    return insn.mnemonic.startswith(("nop", "int3", "xchg")) or insn.mnemonic == "data16"


def branch_facts(insns):
    """What a conditional branch at the end of `insns` tells of a register on each edge: ([(register,
    "eq" or "ne", constant)] when taken, [...] when not), from the test or compare just before it."""
    if len(insns) < 2 or insns[-1].mnemonic not in ("je", "jne", "jz", "jnz"):
        return [], []
    ops = split_operands(insns[-2].operands)
    m = insns[-2].mnemonic
    if len(ops) != 2 or not (r := reg(ops[1])) or r[1] != 8:
        return [], []
    if m in ("test", "testq") and ops[0] == ops[1]:
        constant = 0
    elif m in ("cmp", "cmpq") and ops[0].startswith("$") and number(ops[0]) is not None:
        constant = number(ops[0]) & MASK
    else:
        return [], []
    equal, unequal = [(r[0], "eq", constant)], [(r[0], "ne", constant)]
    return (equal, unequal) if insns[-1].mnemonic in ("je", "jz") else (unequal, equal)


def local_thunks(function):
    """{address: (register, [addresses of its instructions])} of the thunks inside `function` that its own
    code calls: none that this architecture's compilers make (an inline retpoline is followed as code)."""
    return {}


def speculation_hardened(function):
    """Whether `function` carries speculative load hardening: clang's mask, kept in the stack pointer's
    high bits, is OR-ed into it before each call."""
    return any(i.mnemonic in ("or", "orq") and i.operands.endswith(",%rsp") for i in function.insns)


def jump_table(insn):
    """The address of the table of absolute targets that an indirect jump indexes (`jmp *TABLE(,%reg,8)`),
    or None."""
    m = MEMORY.match(insn.operands.lstrip("*"))
    if not insn.mnemonic.startswith("jmp") or not m or m.group(2) or not m.group(3) or m.group(4) != "8":
        return None
    return int(m.group(1), 0) if m.group(1) else None
