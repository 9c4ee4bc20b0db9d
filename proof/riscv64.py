"""RISC-V 64 (GNU objdump syntax): what each instruction does to the dataflow."""

import re

from .dataflow import Flow, record
from .disasm import number, split_operands
from .values import MASK, TOP, Const, arithmetic, offset

NAME = "riscv64"
THUNK_FORM = "thunk"  # what a call through a thunk is named
COMMENT = "#"
MACHINE = 243
THIS = "a0"
RESULT = "a0"
WORD = 8
STACK_POINTER = "sp"
RELATIVE = 3  # R_*_RELATIVE: the word is the load address plus the addend
TICK_SLOT = 2 * WORD  # after the complete and the deleting destructor
CALLER_SAVED = ("ra",) + tuple(f"t{n}" for n in range(7)) + tuple(f"a{n}" for n in range(8))
GPRS = ("ra", "sp", "gp", "tp") + tuple(f"t{n}" for n in range(7)) + tuple(f"s{n}" for n in range(12)) + \
    tuple(f"a{n}" for n in range(8))
CALLEE_SAVED = ("gp", "tp") + tuple(f"s{n}" for n in range(12))
LINK_REGISTER = "ra"
BRANCH = re.compile(r"^b(eq|ne|lt|ge|ltu|geu|eqz|nez|ltz|gez|lez|gtz|gt|le|gtu|leu)$")
LOAD = re.compile(r"^(l[bhwd]u?|fl[wd]|lr\.\w+)$")
STORE = re.compile(r"^(s[bhwd]|fs[wd]|sc\.\w+)$")
MEMORY = re.compile(r"^(-?\d+)?\((\w+)\)$")
NO_EFFECT = re.compile(r"^(fence\S*|ecall|ebreak|nop|unimp|j|jr|ret|jal|jalr|wfi|pause)$")


def reg(operand):
    operand = operand.strip()
    if operand == "fp":
        return "s0"
    return operand if operand in GPRS or operand == "zero" else None




def bare(insn):
    return insn.mnemonic.removeprefix("c.")


def flow(insn, function):
    m = bare(insn)
    local = insn.target is not None and function.contains(insn.target)
    if m == "j" or (m == "jal" and split_operands(insn.operands)[0] == "zero"):
        return Flow([insn.target] if local else [], falls_through=False, ends_block=True)
    if BRANCH.match(m) and insn.target is not None:
        return Flow([insn.target], ends_block=True)
    if m in ("jr", "ret", "ebreak", "unimp") or (m == "jalr" and split_operands(insn.operands)[0] == "zero"):
        return Flow(falls_through=False, ends_block=True)
    return Flow()


def entered(before, insn):
    return before.copy()


def get(state, operand):
    r = reg(operand)
    if r == "zero":
        return Const(0)
    if r is not None:
        return state.get(r)
    v = number(operand)
    return TOP if v is None else Const(v & MASK)


def put(state, operand, value):
    r = reg(operand)
    if r is not None and r != "zero":
        state.set(r, value)


def address(operand, insn, state):
    m = MEMORY.match(operand.strip())
    if not m:
        return TOP
    if m.group(2) == "gp" and insn.noted is not None:
        return Const(insn.noted)
    return offset(get(state, m.group(2)), int(m.group(1) or 0))


def jump_target(ops, insn, state):
    """The target register's value of a `jalr`/`jr`, in any of objdump's spellings."""
    last = ops[-1]
    m = MEMORY.match(last)
    if m:
        return offset(get(state, m.group(2)), int(m.group(1) or 0))
    if len(ops) == 3:
        return offset(get(state, ops[1]), number(ops[2]) or 0)
    return get(state, last)


def step(insn, state, context, events):
    m = bare(insn)
    ops = split_operands(insn.operands)
    if m == "jal" or m == "call":
        if ops and ops[0] == "zero":
            m = "j"
        else:
            if insn.target is not None:
                record(events, "transfer", insn, Const(insn.target), state.get(THIS), "direct call")
            state.after_call(CALLER_SAVED, RESULT, insn.address)
            return
    if m == "jalr" and ops and not (len(ops) > 1 and ops[0] == "zero"):
        record(events, "transfer", insn, jump_target(ops, insn, state), state.get(THIS), "call")
        state.after_call(CALLER_SAVED, RESULT, insn.address)
        return
    if m in ("jr", "jalr"):
        if not (ops and ops[-1] == "ra"):
            record(events, "transfer", insn, jump_target(ops, insn, state), state.get(THIS), "jump")
        return
    if m in ("j", "tail"):
        function = context.function_at(insn.address)
        if insn.target is not None and not (function and function.contains(insn.target)):
            record(events, "transfer", insn, Const(insn.target), state.get(THIS), "direct jump")
        return
    if BRANCH.match(m):
        if len(ops) == 3:
            record(events, "compare", insn, operands=(get(state, ops[0]), get(state, ops[1])))
        return
    if LOAD.match(m):
        size = {"d": 8}.get(m[1], 0) if m[0] == "l" else 0
        put(state, ops[0], state.read(address(ops[-1], insn, state), 8) if size == 8 else TOP)
        return
    if STORE.match(m):
        size = {"b": 1, "h": 2, "w": 4, "d": 8}.get(m[1], 8) if m[0] == "s" else 8
        value = get(state, ops[0]) if size == 8 else TOP
        state.write(address(ops[-1], insn, state), value, size)
        return
    if not ops or NO_EFFECT.match(m):
        return
    dest = ops[0]
    value = TOP
    if m == "auipc":
        value = Const((insn.address + (sign_extend(number(ops[1]), 20) << 12)) & MASK)
    elif m == "lui":
        value = Const(sign_extend(number(ops[1]) << 12, 32) & MASK)
    elif m == "li":
        value = get(state, ops[1])
    elif m == "mv":
        value = get(state, ops[1])
    elif m in ("addi", "add", "sub", "xori", "xor", "ori", "or", "andi", "and", "slli", "sll") and len(ops) == 3:
        operation = m[:-1] if m.endswith("i") else m
        value = arithmetic({"sll": "shl"}.get(operation, operation), get(state, ops[1]), get(state, ops[2]), insn.address)
    elif m in ("addiw", "addw") and len(ops) == 3:
        v = arithmetic("add", get(state, ops[1]), get(state, ops[2]), insn.address)
        value = Const(sign_extend(v.value, 32) & MASK) if isinstance(v, Const) else TOP
    put(state, dest, value)


def sign_extend(value, bits):
    value &= (1 << bits) - 1
    return value - (1 << bits) if value >> (bits - 1) else value


def thunk_register(function):
    return None


def is_conditional(insn):
    return bool(BRANCH.match(bare(insn)))


def is_trap(insn):
    return bare(insn) in ("ebreak", "unimp")


def is_cet_entry(insn):
    return False


def is_call(insn):
    if insn is None:
        return False
    m, ops = bare(insn), split_operands(insn.operands)
    return (m in ("jal", "call") and not (ops and ops[0] == "zero")) or (m == "jalr" and not (ops and ops[0] == "zero"))


def is_branch(insn):
    m = bare(insn)
    return m == "j" or bool(BRANCH.match(m))


def is_padding(insn):
    return bare(insn) in ("nop", "unimp")


def branch_facts(insns):
    """What a conditional branch at the end of `insns` tells of a register on each edge: ([(register,
    "eq" or "ne", constant)] when taken, [...] when not): a register against zero."""
    m, ops = bare(insns[-1]), split_operands(insns[-1].operands)
    if m in ("beqz", "bnez") and ops:
        tested, equal = ops[0], m == "beqz"
    elif m in ("beq", "bne") and len(ops) == 3 and "zero" in ops[:2]:
        tested, equal = ops[1] if ops[0] == "zero" else ops[0], m == "beq"
    else:
        return [], []
    r = reg(tested)
    if r is None or r == "zero":
        return [], []
    facts = [(r, "eq", 0)], [(r, "ne", 0)]
    return facts if equal else facts[::-1]


def local_thunks(function):
    """{address: (register, [addresses of its instructions])} of the thunks inside `function` that its own
    code calls: none that this architecture's compilers make (an inline retpoline is followed as code)."""
    return {}


def speculation_hardened(function):
    """Whether `function` carries speculative load hardening: no compiler makes it for this architecture."""
    return False


def jump_table(insn):
    """The address of a table of absolute targets that an indirect jump indexes: this architecture's
    compilers make relative tables, whose targets are computed, so None."""
    return None
