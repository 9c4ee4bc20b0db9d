"""RISC-V 64 (GNU objdump syntax): what each instruction does to the dataflow."""

import re
import sys

from .architecture import Architecture
from .dataflow import Flow, How, Kind, record
from .disasm import number, split_operands
from .values import MASK, TOP, Const, arithmetic, join, offset

NAME = "riscv64"
THUNK_FORM = "thunk"  # what a call through a thunk is named
COMMENT = "#"
MACHINE = 243
THIS = "a0"
RESULT = "a0"
WORD = 8
STACK_POINTER = "sp"
RELATIVE = 3  # R_*_RELATIVE: the word is the load address plus the addend
FIRST_SLOT = 2 * WORD  # after the complete and the deleting destructor
CALLER_SAVED = ("ra",) + tuple(f"t{n}" for n in range(7)) + tuple(f"a{n}" for n in range(8))
GPRS = ("ra", "sp", "gp", "tp") + tuple(f"t{n}" for n in range(7)) + tuple(f"s{n}" for n in range(12)) + \
    tuple(f"a{n}" for n in range(8))
CALLEE_SAVED = ("gp", "tp") + tuple(f"s{n}" for n in range(12))
LINK_REGISTER = "ra"
MAX_LOOP_COST = 4.5
MEMORY = re.compile(r"^(-?\d+)?\((\w+)\)$")
UNKNOWN_SIZE = 64  # the most that one instruction of unknown effect may store: a cache block's zeroing


def _table(kind, names):
    return dict.fromkeys(names.split(), kind)


def _ordered(names):
    """Each of `names` with each memory order objdump may print after it."""
    return " ".join(f"{n}{o}" for n in names.split() for o in ("", ".aq", ".rl", ".aqrl"))


BRANCHES = {"beq", "bne", "blt", "bge", "bltu", "bgeu", "beqz", "bnez", "bltz", "bgez", "blez", "bgtz", "bgt", "ble",
            "bgtu", "bleu"}
TRAPS = ("ebreak", "unimp")
FLOAT_TYPES = ("s", "d", "h", "q")
FLOAT = [f"{op}.{t}" for op in ("fadd", "fsub", "fmul", "fdiv", "fsqrt", "fmin", "fmax", "fminm", "fmaxm", "fmadd",
                                "fmsub", "fnmadd", "fnmsub", "fsgnj", "fsgnjn", "fsgnjx", "fmv", "fneg", "fabs", "feq",
                                "flt", "fle", "fgt", "fge", "fclass", "fround", "froundnx", "fli")
         for t in FLOAT_TYPES]
FLOAT += [f"fcvt.{a}.{b}" for a in ("w", "wu", "l", "lu", "s", "d", "h", "q") for b in ("w", "wu", "l", "lu", "s", "d",
                                                                                       "h", "q") if a != b]
FLOAT += ["fmv.x.w", "fmv.w.x", "fmv.x.d", "fmv.d.x", "fmv.x.h", "fmv.h.x", "fcvtmod.w.d"]
DATA = """slt slti sltu sltiu seqz snez sltz sgtz neg negw not srl srli srlw srliw sra srai sraw sraiw sllw slliw subw
    sext.b sext.h sext.w zext.b zext.h zext.w mul mulh mulhu mulhsu mulw div divu divw divuw rem remu remw remuw
    sh1add sh2add sh3add add.uw sh1add.uw sh2add.uw sh3add.uw slli.uw andn orn xnor clz ctz cpop clzw ctzw cpopw
    max maxu min minu rol ror rori rolw rorw roriw rev8 orc.b brev8 zip unzip bclr bclri bext bexti binv binvi bset
    bseti clmul clmulh clmulr czero.eqz czero.nez
    csrr csrrw csrrs csrrc csrrwi csrrsi csrrci rdcycle rdtime rdinstret rdcycleh rdtimeh rdinstreth frflags frrm
    frcsr vsetvli vsetivli vsetvl """ + " ".join(FLOAT)

# What each instruction does to the registers and memory it names, by its mnemonic (a compressed
# instruction's without its `c.`). Kinds:
#   none      writes nothing it names (fences, hints, CSR writes that keep no old value)
#   data      writes its first operand with a value the model does not follow
#   implicit  writes the registers in IMPLICIT, which it does not name
#   load, store, store_status (sc: a status in the first operand), atomic (amo*: the old value in the
#   first operand), zero (cbo.zero)
# and the kinds the dataflow follows (move, arithmetic, word arithmetic, upper immediates).
EFFECTS = {
    **_table("none", "fence fence.i fence.tso pause nop wfi sfence.vma prefetch.i prefetch.r prefetch.w cbo.clean "
                     "cbo.flush cbo.inval csrw csrs csrc csrwi csrsi csrci ntl.p1 ntl.pall ntl.s1 ntl.all"),
    **_table("csr_swap", "fsflags fsrm fscsr fsflagsi fsrmi"),
    **_table("implicit", "ecall"),
    **_table("trap", " ".join(TRAPS)),
    **_table("move", "mv li"),
    **_table("arithmetic", "addi add sub xori xor ori or andi and slli sll"),
    **_table("word", "addiw addw"),
    **_table("lui", "lui"),
    **_table("auipc", "auipc"),
    **_table("data", DATA),
    **_table("load", "lb lh lw ld lbu lhu lwu flw fld flh flq " + _ordered("lr.w lr.d")),
    **_table("store", "sb sh sw sd fsw fsd fsh fsq"),
    **_table("store_status", _ordered("sc.w sc.d")),
    **_table("atomic", _ordered(" ".join(f"amo{op}.{t}" for op in ("swap", "add", "xor", "and", "or", "min", "max",
                                                                   "minu", "maxu", "cas") for t in ("w", "d")))),
    **_table("zero", "cbo.zero"),
}
IMPLICIT = {"ecall": ("a0",)}
SIZES = {"b": 1, "h": 2, "w": 4, "d": 8, "q": 16}


def reg(operand):
    operand = operand.strip()
    if operand == "fp":
        return "s0"
    return operand if operand in GPRS or operand == "zero" else None


def bare(insn):
    return insn.mnemonic.removeprefix("c.")


def links(m, ops):
    """Whether a `jal`/`jalr` keeps a return address: objdump names no link register when it is ra."""
    return not (len(ops) > 1 and ops[0] == "zero")


def flow(insn, function):
    m = bare(insn)
    ops = split_operands(insn.operands)
    local = insn.target is not None and function.contains(insn.target)
    if m in ("j", "tail") or (m == "jal" and not links(m, ops)):
        return Flow([insn.target] if local else [], falls_through=False, ends_block=True)
    if m in BRANCHES and insn.target is not None:
        return Flow([insn.target], ends_block=True)
    if m in ("jr", "ret") or m in TRAPS or (m == "jalr" and not links(m, ops)):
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


def access_size(m):
    """The bytes a load, store or atomic moves, by the letter of its width (ld, sc.w, amoadd.d, flw)."""
    letter = m.split(".")[1][0] if "." in m else m.removeprefix("f")[1]
    return SIZES.get(letter, 8)


def unknown(insn, ops, state):
    """An instruction the table does not know: each register it names, and the memory it names, may be
    written with anything."""
    for op in ops:
        if MEMORY.match(op.strip()):
            state.write(address(op, insn, state), TOP, UNKNOWN_SIZE)
        for name in re.findall(r"\b\w+\b", op):
            put(state, name, TOP)


def control(insn, m, ops, state, context, events):
    if m in ("jal", "call") and links(m, ops):
        if insn.target is not None:
            record(events, Kind.TRANSFER, insn, Const(insn.target), state.get(THIS), How.DIRECT_CALL)
        state.after_call(CALLER_SAVED, RESULT, insn.address)
    elif m == "jalr" and links(m, ops):
        record(events, Kind.TRANSFER, insn, jump_target(ops, insn, state), state.get(THIS), How.CALL)
        state.after_call(CALLER_SAVED, RESULT, insn.address)
    elif m in ("jr", "jalr"):
        if not (ops and ops[-1] == "ra"):
            record(events, Kind.TRANSFER, insn, jump_target(ops, insn, state), state.get(THIS), How.JUMP)
    elif m in ("j", "tail", "jal"):
        function = context.function_at(insn.address)
        if insn.target is not None and not (function and function.contains(insn.target)):
            record(events, Kind.TRANSFER, insn, Const(insn.target), state.get(THIS), How.DIRECT_JUMP)
    elif m in BRANCHES:
        if len(ops) == 3:
            record(events, Kind.COMPARE, insn, operands=(get(state, ops[0]), get(state, ops[1])))


CONTROL = {"j", "jal", "jalr", "jr", "ret", "call", "tail"} | BRANCHES


def step(insn, state, context, events):
    m = bare(insn)
    ops = split_operands(insn.operands)
    if m in CONTROL:
        control(insn, m, ops, state, context, events)
        return
    kind = EFFECTS.get(m)
    if kind is None:
        unknown(insn, ops, state)
        return
    if kind in ("none", "trap"):
        return
    if kind == "implicit":
        for r in IMPLICIT[m]:
            state.set(r, TOP)
        return
    if kind == "csr_swap":
        if len(ops) > 1:
            put(state, ops[0], TOP)
        return
    if kind == "load":
        size = 0 if m.startswith("f") or m[-1] == "u" else access_size(m)
        put(state, ops[0], state.read(address(ops[-1], insn, state), 8) if size == 8 else TOP)
        return
    if kind == "store":
        size = access_size(m)
        value = get(state, ops[0]) if size == 8 and not m.startswith("f") else TOP
        state.write(address(ops[-1], insn, state), value, size)
        return
    if kind == "store_status":  # sc.d rd, rs2, (rs1): rs2 stored, the status in rd
        size = access_size(m)
        state.write(address(ops[-1], insn, state), get(state, ops[1]) if size == 8 else TOP, size)
        put(state, ops[0], TOP)
        return
    if kind == "atomic":  # amoswap.d rd, rs2, (rs1): rd takes the old value, memory a new one
        size = access_size(m)
        at = address(ops[-1], insn, state)
        old = state.read(at, 8) if size == 8 else TOP
        if m.startswith("amoswap") and size == 8:
            new = get(state, ops[1])
        elif m.startswith("amocas") and size == 8:
            new = join(old, get(state, ops[1]))
        else:
            new = TOP
        state.write(at, new, size)
        put(state, ops[0], old)
        return
    if kind == "zero":
        state.write(address(ops[-1], insn, state), TOP, UNKNOWN_SIZE)
        return
    if not ops:
        unknown(insn, ops, state)
        return
    dest = ops[0]
    value = TOP
    if kind == "auipc":
        value = Const((insn.address + (sign_extend(number(ops[1]), 20) << 12)) & MASK)
    elif kind == "lui":
        value = Const(sign_extend(number(ops[1]) << 12, 32) & MASK)
    elif kind == "move" and len(ops) == 2:
        value = get(state, ops[1])
    elif kind == "arithmetic" and len(ops) == 3:
        operation = m[:-1] if m.endswith("i") else m
        value = arithmetic({"sll": "shl"}.get(operation, operation), get(state, ops[1]), get(state, ops[2]), insn.address)
    elif kind == "word" and len(ops) == 3:
        v = arithmetic("add", get(state, ops[1]), get(state, ops[2]), insn.address)
        value = Const(sign_extend(v.value, 32) & MASK) if isinstance(v, Const) else TOP
    put(state, dest, value)


def sign_extend(value, bits):
    value &= (1 << bits) - 1
    return value - (1 << bits) if value >> (bits - 1) else value


def is_conditional(insn):
    return bare(insn) in BRANCHES


def is_trap(insn):
    return bare(insn) in TRAPS


def is_call(insn):
    if insn is None:
        return False
    m = bare(insn)
    return m in ("jal", "jalr", "call") and links(m, split_operands(insn.operands))


def is_branch(insn):
    m = bare(insn)
    return m in ("j", "tail") or m in BRANCHES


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


ARCHITECTURE = Architecture.of(sys.modules[__name__])
