"""AArch64 (GNU objdump syntax): what each instruction does to the dataflow."""

import re

from .dataflow import Flow, record
from .disasm import number, split_operands
from .values import MASK, TOP, Const, arithmetic, join, offset

NAME = "aarch64"
THUNK_FORM = "SLS thunk"  # what a call through a thunk is named
COMMENT = "//"
MACHINE = 183
THIS = "x0"
RESULT = "x0"
WORD = 8
STACK_POINTER = "sp"
RELATIVE = 1027  # R_*_RELATIVE: the word is the load address plus the addend
TICK_SLOT = 2 * WORD  # after the complete and the deleting destructor
CALLER_SAVED = tuple(f"x{n}" for n in range(19)) + ("x30",)
GPRS = tuple(f"x{n}" for n in range(31)) + ("sp",)
CALLEE_SAVED = tuple(f"x{n}" for n in range(19, 30))
LINK_REGISTER = "x30"
CONDITIONAL = re.compile(r"^(b\.\w+|cbn?z|tbn?z)$")
NO_EFFECT = re.compile(r"^(st\w*|cmp|cmn|tst|ccmp|ccmn|fcmp\w*|prfm\w*|nop|hint|bti|paciasp|autiasp|pacibsp|autibsp|"
                       r"dmb|dsb|isb|svc|brk|udf|msr|sys|dc|ic|ret|br|blr|b|bl|b\.\w+|cbn?z|tbn?z|yield)$")
LOAD = re.compile(r"^ld(r|ur|p|xr|ar|apr)\w*$")
STORE = re.compile(r"^st(r|ur|p)\w*$")


def reg(operand):
    """(64-bit register name, width) of a general register operand, or None."""
    operand = operand.strip()
    m = re.fullmatch(r"([xw])(\d+)", operand)
    if m:
        return f"x{m.group(2)}", 8 if m.group(1) == "x" else 4
    if operand in ("sp", "wsp"):
        return "sp", 8
    if operand in ("xzr", "wzr"):
        return "xzr", 8
    return None




def flow(insn, function):
    m = insn.mnemonic
    local = insn.target is not None and function.contains(insn.target)
    if m == "b":
        return Flow([insn.target] if local else [], falls_through=False, ends_block=True)
    if CONDITIONAL.match(m) and insn.target is not None:
        return Flow([insn.target], ends_block=True)
    if m in ("ret", "br", "brk", "udf"):
        return Flow(falls_through=False, ends_block=True)
    return Flow()


def entered(before, insn):
    return before.copy()


def get(state, operand):
    operand = operand.strip()
    if operand.startswith("#"):
        v = number(operand)
        return TOP if v is None else Const(v & MASK)
    r = reg(operand)
    if r is None:
        return TOP
    if r[0] == "xzr":
        return Const(0)
    value = state.get(r[0])
    if r[1] == 8:
        return value
    return Const(value.value & 0xFFFFFFFF) if isinstance(value, Const) else TOP


def put(state, operand, value):
    r = reg(operand)
    if r is None or r[0] == "xzr":
        return
    if r[1] == 4:
        value = Const(value.value & 0xFFFFFFFF) if isinstance(value, Const) else TOP
    state.set(r[0], value)


def memory(ops, insn, state):
    """(address of the access, register to write back, value written back) for a load or store."""
    if insn.target is not None and not any(o.startswith("[") for o in ops):
        return Const(insn.target), None, None
    at = next((n for n, o in enumerate(ops) if o.startswith("[")), None)
    if at is None:
        return TOP, None, None
    inner = ops[at].rstrip("!")
    parts = split_operands(inner.strip("[]"))
    base = reg(parts[0])[0] if reg(parts[0]) else None
    value = state.get(base) if base else TOP
    disp = 0
    if len(parts) > 1:
        d = number(parts[1])
        if d is None:
            index = get(state, parts[1])
            if not isinstance(index, Const):
                return TOP, None, None
            d = index.value
            scale = re.fullmatch(r"(?:lsl|[us]xt[wx]) #(\d+)", parts[2]) if len(parts) > 2 else None
            d <<= int(scale.group(1)) if scale else 0
        disp = d
    if ops[at].endswith("!"):
        return offset(value, disp), base, offset(value, disp)
    if at + 1 < len(ops) and number(ops[at + 1]) is not None:  # post-index
        return value, base, offset(value, number(ops[at + 1]))
    return offset(value, disp), None, None


def size_of(operand):
    r = reg(operand)
    return r[1] if r else 8


def step(insn, state, context, events):
    m = insn.mnemonic
    ops = split_operands(insn.operands)
    if m == "bl":
        thunk = context.thunk(insn.target) if insn.target is not None else None
        if thunk is not None:
            record(events, "transfer", insn, state.get(thunk), state.get(THIS), "thunk")
        elif insn.target is not None:
            record(events, "transfer", insn, Const(insn.target), state.get(THIS), "direct call")
        state.after_call(CALLER_SAVED, RESULT, insn.address)
        return
    if m in ("blr", "blraa", "blraaz", "blrab", "blrabz"):
        record(events, "transfer", insn, get(state, ops[0]), state.get(THIS), "call")
        state.after_call(CALLER_SAVED, RESULT, insn.address)
        return
    if m in ("br", "braa", "braaz"):
        record(events, "transfer", insn, get(state, ops[0]), state.get(THIS), "jump")
        return
    if m == "b":
        function = context.function_at(insn.address)
        if insn.target is not None and not (function and function.contains(insn.target)):
            record(events, "transfer", insn, Const(insn.target), state.get(THIS), "direct jump")
        return
    if m in ("cmp", "cmn") and len(ops) >= 2:
        record(events, "compare", insn, operands=(get(state, ops[0]), get(state, ops[1])))
        return
    if LOAD.match(m):
        address, base, written = memory(ops, insn, state)
        dests = [o for o in ops if not o.startswith("[") and reg(o)][: 2 if m.startswith("ldp") else 1]
        width = 8 if m in ("ldr", "ldur", "ldp", "ldxr", "ldar", "ldapr") else 0
        for n, d in enumerate(dests):
            size = size_of(d) if width else 1
            put(state, d, state.read(offset(address, n * size), size) if size == 8 else TOP)
        if base:
            state.set(base, written)
        return
    if STORE.match(m):
        address, base, written = memory(ops, insn, state)
        sources = [o for o in ops if not o.startswith("[") and reg(o)][: 2 if m.startswith("stp") else 1]
        wide = m in ("str", "stur", "stp")
        for n, src in enumerate(sources):
            size = size_of(src) if wide else 1
            state.write(offset(address, n * size), get(state, src) if size == 8 else TOP, size)
        if base:
            state.set(base, written)
        return
    if not ops or NO_EFFECT.match(m):
        return
    dest = ops[0]
    value = TOP
    if m in ("adrp", "adr") and insn.target is not None:
        value = Const(insn.target)
    elif m in ("mov", "movz") and len(ops) == 2:
        value = get(state, ops[1])
    elif m == "movk" and len(ops) >= 2:
        old = get(state, dest)
        shift = number(ops[2].split("#")[1]) if len(ops) > 2 and "#" in ops[2] else 0
        imm = number(ops[1])
        if isinstance(old, Const) and imm is not None:
            value = Const((old.value & ~(0xFFFF << shift) | imm << shift) & MASK)
    elif m == "movn" and len(ops) >= 2 and number(ops[1]) is not None:
        value = Const(~number(ops[1]) & MASK)
    elif m in ("add", "sub", "orr", "eor", "and") and len(ops) >= 3:
        a, b = get(state, ops[1]), get(state, ops[2])
        if len(ops) > 3:
            shift = re.fullmatch(r"lsl #(\d+)", ops[3])
            b = Const(b.value << int(shift.group(1)) & MASK) if shift and isinstance(b, Const) else TOP
        value = arithmetic({"orr": "or", "eor": "xor"}.get(m, m), a, b, insn.address)
    elif m == "csetm" and len(ops) == 2:
        value = join(Const(0), Const(MASK))
    elif m.startswith("csel") and len(ops) >= 3:
        value = join(get(state, ops[1]), get(state, ops[2]))
    put(state, dest, value)


def thunk_register(function):
    """The register a straight-line-speculation thunk sends control to (clang's `__llvm_slsblr_thunk_xN`:
    `mov x16, xN; br x16`, then a speculation barrier), or None when `function` is no such thunk."""
    found = sls_thunks(function)
    return found.get(function.start)


def sls_thunks(function):
    """{address: register} of each `mov x16, xN; br x16` in `function`: what g++'s -mharden-sls=all calls
    with `bl` in place of `blr xN`, within the function or on its own."""
    found = {}
    insns = function.insns
    for a, b in zip(insns, insns[1:]):
        ops = split_operands(a.operands)
        if a.mnemonic == "mov" and len(ops) == 2 and ops[0] == "x16" and b.mnemonic == "br" and b.operands == "x16":
            r = reg(ops[1])
            if r and r[1] == 8 and r[0] != "x16":
                found[a.address] = r[0]
    return found


def local_thunks(function):
    """{address: (register, [addresses of its instructions])} of the thunks inside `function` that its own
    code calls with `bl`."""
    called = {i.target for i in function.insns if i.mnemonic == "bl" and i.target is not None}
    return {a: (r, [a, a + 4]) for a, r in sls_thunks(function).items() if a in called and a != function.start}


def is_conditional(insn):
    return bool(CONDITIONAL.match(insn.mnemonic))


def is_trap(insn):
    return insn.mnemonic in ("brk", "udf")


def is_cet_entry(insn):
    return False


def is_call(insn):
    return insn is not None and insn.mnemonic in ("bl", "blr")


def is_branch(insn):
    return insn.mnemonic == "b" or bool(CONDITIONAL.match(insn.mnemonic))


def is_padding(insn):
    return insn.mnemonic in ("nop", "udf")


def branch_facts(insns):
    """What a conditional branch at the end of `insns` tells of a register on each edge: ([(register,
    "eq" or "ne", constant)] when taken, [...] when not)."""
    last = insns[-1]
    ops = split_operands(last.operands)
    if last.mnemonic in ("cbz", "cbnz") and ops and (r := reg(ops[0])) and r[1] == 8:
        equal, unequal = [(r[0], "eq", 0)], [(r[0], "ne", 0)]
        return (equal, unequal) if last.mnemonic == "cbz" else (unequal, equal)
    if last.mnemonic in ("b.eq", "b.ne") and len(insns) > 1 and insns[-2].mnemonic == "cmp":
        cmp = split_operands(insns[-2].operands)
        if len(cmp) == 2 and (r := reg(cmp[0])) and r[1] == 8 and r[0] != "xzr" and number(cmp[1]) is not None:
            equal, unequal = [(r[0], "eq", number(cmp[1]) & MASK)], [(r[0], "ne", number(cmp[1]) & MASK)]
            return (equal, unequal) if last.mnemonic == "b.eq" else (unequal, equal)
    return [], []


def speculation_hardened(function):
    """Whether `function` carries speculative load hardening: clang's mask is AND-ed into loaded
    pointers, each use behind a `csdb`."""
    return any(i.mnemonic == "csdb" for i in function.insns)


def jump_table(insn):
    """The address of a table of absolute targets that an indirect jump indexes: this architecture's
    compilers make relative tables, whose targets are computed, so None."""
    return None
