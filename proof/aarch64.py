"""AArch64 (GNU objdump syntax): what each instruction does to the dataflow."""

import re
import sys

from .architecture import Architecture
from .dataflow import Flow, How, Kind, record
from .disasm import number, split_operands
from dataclasses import dataclass

from .values import MASK, TOP, Const, Sym, arithmetic, join, offset

NAME = "aarch64"
THUNK_FORM = "SLS thunk"  # what a call through a thunk is named
COMMENT = "//"
MACHINE = 183
THIS = "x0"
RESULT = "x0"
WORD = 8
STACK_POINTER = "sp"
RELATIVE = 1027  # R_*_RELATIVE: the word is the load address plus the addend
FIRST_SLOT = 2 * WORD  # after the complete and the deleting destructor
CALLER_SAVED = tuple(f"x{n}" for n in range(19)) + ("x30",)
GPRS = tuple(f"x{n}" for n in range(31)) + ("sp",)
SIZE_SUFFIX = {"b": 1, "h": 2}
VECTOR_SIZE = {"q": 16, "d": 8, "s": 4, "h": 2, "b": 1}
UNKNOWN_SIZE = 64  # the most that one instruction of unknown effect may store: a cache line's zeroing


def _table(kind, names):
    return dict.fromkeys(names.split(), kind)


def _sized(stems, orders=("",)):
    """Each of `stems` with each memory order (a, al, l...) and each narrow size (b, h) after it."""
    return " ".join(f"{s}{o}{z}" for s in stems.split() for o in orders for z in ("", "b", "h"))


CONDITIONS = "eq ne cs hs cc lo mi pl vs vc hi ls ge lt gt le al nv".split()
BRANCHES = {f"b.{c}" for c in CONDITIONS} | {f"bc.{c}" for c in CONDITIONS} | {"cbz", "cbnz", "tbz", "tbnz"}
CALLS = {"bl", "blr", "blraa", "blraaz", "blrab", "blrabz"}
JUMPS = {"br", "braa", "braaz", "brab", "brabz"}
RETURNS = {"ret", "retaa", "retab", "eret", "eretaa", "eretab"}
TRAPS = ("brk", "udf", "hlt")
ATOMIC = "ldadd ldclr ldeor ldset ldsmax ldsmin ldumax ldumin swp"
ORDERS = ("", "a", "al", "l")

DATA = """adds subs ands bic bics orn eon mvn neg negs ngc ngcs adc adcs sbc sbcs lsl lsr asr ror lslv lsrv asrv rorv
    mul madd msub mneg smull umull smaddl umaddl smsubl umsubl smnegl umnegl smulh umulh sdiv udiv
    sxtb sxth sxtw uxtb uxth ubfx sbfx ubfiz sbfiz bfi bfxil bfc bfm ubfm sbfm extr cls clz rbit rev rev16 rev32
    rev64 csinc csinv csneg cset csetm cinc cinv cneg mrs crc32b crc32h crc32w crc32x crc32cb crc32ch crc32cw
    crc32cx abs cnt ctz smax smin umax umin
    pacia pacib pacda pacdb paciza pacizb pacdza pacdzb autia autib autda autdb autiza autizb autdza autdzb
    xpaci xpacd pacga irg gmi addg subg subp subps
    fmov fcvtzs fcvtzu fcvtas fcvtau fcvtms fcvtmu fcvtns fcvtnu fcvtps fcvtpu fjcvtzs scvtf ucvtf fcvt fcvtl
    fcvtn fcvtxn fadd fsub fmul fdiv fmadd fmsub fnmadd fnmsub fnmul fabs fneg fsqrt fmin fmax fminnm fmaxnm
    frinta frinti frintm frintn frintp frintx frintz fcsel fmla fmls faddp fmaxp fminp fmaxv fminv frecpe frsqrte
    frecps frsqrts fcmeq fcmge fcmgt fcmle fcmlt facge facgt
    umov smov dup ins movi mvni not addv addp uaddlv saddlv umaxv uminv smaxv sminv uaddlp saddlp
    cmeq cmge cmgt cmhi cmhs cmle cmlt cmtst ext zip1 zip2 uzp1 uzp2 trn1 trn2 tbl tbx xtn xtn2 sqxtn uqxtn
    uxtl uxtl2 sxtl sxtl2 ushll ushll2 sshll sshll2 shl ushr sshr ursra usra ssra sli sri shrn shrn2 rshrn
    uaddl uaddl2 saddl saddl2 uaddw uaddw2 usubl usubl2 ssubl ssubl2 umlal umlal2 smlal smlal2 umull2 smull2 mla mls
    uabd sabd uaba saba uhadd shadd urhadd srhadd uqadd sqadd uqsub sqsub bsl bit bif
    umaxp uminp smaxp sminp aese aesd aesmc aesimc sha1c sha1h sha1m sha1p sha1su0 sha1su1 sha256h sha256h2 sha256su0 sha256su1 pmull pmull2
    ldg"""

# What each instruction does to the registers and memory it names, by its mnemonic. Kinds:
#   none        writes nothing it names (compares, hints, barriers, prefetches)
#   data        writes its first operand with a value the model does not follow
#   implicit    writes the registers in IMPLICIT, which it does not name
#   load, load2 reads one or two registers' worth from memory (and may write the base back)
#   store, store2, store_status, store2_status: writes one or two registers to memory; the last two also
#               write the status of an exclusive store into their first operand
#   atomic      reads the old value into its second operand and writes memory (LSE: ldadd, swp...)
#   atomic_store, cas, casp, vector_load, vector_store, zero (dc zva)
# and the kinds the dataflow follows (move, movk, movn, address, arithmetic, select).
EFFECTS = {
    **_table("none", "cmp cmn tst ccmp ccmn fcmp fcmpe fccmp fccmpe prfm prfum nop hint bti dmb dsb isb sb csdb "
                     "ssbb pssbb esb yield wfe wfi wfet wfit sev sevl clrex msr sys ic tlbi at "
                     "cfinv axflag xaflag setffr"),
    **_table("dc", "dc"),
    **_table("implicit", "paciasp autiasp pacibsp autibsp paciaz autiaz pacibz autibz xpaclri pacia1716 autia1716 "
                         "pacib1716 autib1716 svc hvc smc"),
    **_table("move", "mov movz"),
    **_table("movk", "movk"),
    **_table("movn", "movn"),
    **_table("address", "adr adrp"),
    **_table("arithmetic", "add sub orr eor and"),
    **_table("select", "csel"),
    **_table("data", DATA),
    **_table("load", "ldr ldrb ldrh ldrsb ldrsh ldrsw ldur ldurb ldurh ldursb ldursh ldursw ldar ldarb ldarh "
                     "ldapr ldaprb ldaprh ldapur ldapurb ldapurh ldapursb ldapursh ldapursw ldxr ldxrb ldxrh ldaxr "
                     "ldaxrb ldaxrh ldtr ldtrb ldtrh ldtrsb ldtrsh ldtrsw ldlar ldlarb ldlarh ldraa ldrab"),
    **_table("load2", "ldp ldpsw ldnp ldxp ldaxp ldiapp"),
    **_table("store", "str strb strh stur sturb sturh stlr stlrb stlrh stlur stlurb stlurh sttr sttrb sttrh "
                      "stllr stllrb stllrh"),
    **_table("store2", "stp stnp stilp"),
    **_table("store_status", "stxr stxrb stxrh stlxr stlxrb stlxrh"),
    **_table("store2_status", "stxp stlxp"),
    **_table("atomic", _sized(ATOMIC, ORDERS)),
    **_table("atomic_store", _sized(ATOMIC.replace("ld", "st").replace("swp", ""), ("", "l"))),
    **_table("cas", _sized("cas", ORDERS)),
    **_table("casp", " ".join(f"casp{o}" for o in ORDERS)),
    **_table("vector_load", "ld1 ld2 ld3 ld4 ld1r ld2r ld3r ld4r"),
    **_table("vector_store", "st1 st2 st3 st4 stg stzg st2g stz2g stgp"),
    **_table("trap", " ".join(TRAPS)),
}
IMPLICIT = {**dict.fromkeys("paciasp autiasp pacibsp autibsp paciaz autiaz pacibz autibz xpaclri".split(), ("x30",)),
            **dict.fromkeys("pacia1716 autia1716 pacib1716 autib1716".split(), ("x17",)),
            **dict.fromkeys("svc hvc smc".split(), ("x0",))}
CALLEE_SAVED = tuple(f"x{n}" for n in range(19, 30))
LINK_REGISTER = "x30"
MAX_LOOP_COST = 4.5


@dataclass(frozen=True)
class Signed:
    """The link register's `value` with a pointer authentication code in its top bits (paciasp): not an
    address to return to until authenticated."""
    value: object


# Pointer authentication of the return address, with the stack pointer as the modifier (or none).
SIGN_LINK = {"paciasp", "pacibsp", "paciaz", "pacibz"}
AUTHENTICATE_LINK = {"autiasp", "autibsp", "autiaz", "autibz", "xpaclri"}


def reg(operand):
    """(64-bit register name, width) of a general register operand, or None."""
    operand = operand.strip()
    m = re.fullmatch(r"([xw])(\d+)", operand)
    if m:
        return f"x{m.group(2)}", 8 if m.group(1) == "x" else 4
    if operand in ("sp", "wsp"):
        return "sp", 8 if operand == "sp" else 4
    if operand in ("xzr", "wzr"):
        return "xzr", 8 if operand == "xzr" else 4
    return None


def width(operand):
    """The bytes a register operand moves to or from memory: a general register's, or a SIMD one's."""
    r = reg(operand)
    if r:
        return r[1]
    m = re.fullmatch(r"([qdshb])\d+", operand.strip())
    return VECTOR_SIZE[m.group(1)] if m else 8


def flow(insn, function):
    m = insn.mnemonic
    local = insn.target is not None and function.contains(insn.target)
    if m == "b":
        return Flow([insn.target] if local else [], falls_through=False, ends_block=True)
    if m in BRANCHES and insn.target is not None:
        return Flow([insn.target], ends_block=True)
    if m in RETURNS or m in JUMPS or m in TRAPS:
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


def extended(value, how):
    """An index register's value after its extend and shift (`lsl #3`, `sxtw #2`, `uxtw`)."""
    m = re.fullmatch(r"(lsl|sxtw|uxtw|sxtx|uxtx)(?: #(\d+))?", how.strip())
    if not m or not isinstance(value, Const):
        return None
    v = value.value
    if m.group(1) == "uxtw":
        v &= 0xFFFFFFFF
    elif m.group(1) == "sxtw":
        v = (v & 0xFFFFFFFF) - ((v & 0x80000000) << 1)
    return (v << int(m.group(2) or 0)) & MASK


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
            d = extended(index, parts[2] if len(parts) > 2 else "lsl #0")
            if d is None:
                return TOP, None, None
        disp = d
    if ops[at].endswith("!"):
        return offset(value, disp), base, offset(value, disp)
    if at + 1 < len(ops):  # post-index, by an immediate or a register
        step_by = number(ops[at + 1])
        if step_by is None:
            by = get(state, ops[at + 1])
            step_by = by.value if isinstance(by, Const) else None
        return value, base, TOP if step_by is None else offset(value, step_by)
    return offset(value, disp), None, None


def narrow(m):
    """The bytes a load or store with a `b`/`h` size suffix (ldrb, ldursh, stlrh...) moves, else None."""
    stem = m[:-1]
    if m[-1] in SIZE_SUFFIX and stem.rstrip("s") in ("ldr", "ldur", "ldar", "ldapr", "ldapur", "ldxr", "ldaxr",
                                                      "ldtr", "ldlar", "str", "stur", "stlr", "stlur", "sttr",
                                                      "stllr", "stxr", "stlxr"):
        return SIZE_SUFFIX[m[-1]]
    return None


def load(state, dest, address, size):
    put(state, dest, state.read(address, size) if size == 8 else TOP)


def access_size(m, operand):
    if m in ("ldrsw", "ldursw", "ldtrsw", "ldapursw", "ldpsw"):
        return 4
    return narrow(m) or width(operand)


def atomic_size(m, operand):
    """No LSE atomic's mnemonic without a size suffix ends in b or h."""
    return SIZE_SUFFIX.get(m[-1]) or width(operand)


def unknown(insn, ops, state):
    """An instruction the table does not know: each register it names, and the memory it names, may be
    written with anything."""
    at = next((n for n, o in enumerate(ops) if o.startswith("[")), None)
    if at is not None:
        address, base, _ = memory(ops, insn, state)
        state.write(address, TOP, UNKNOWN_SIZE)
    for op in ops:
        for name in re.findall(r"\b(?:[xw]\d+|w?sp|[xw]zr)\b", op):
            put(state, name, TOP)


def control(insn, m, ops, state, context, events):
    if m in CALLS:
        if m == "bl":
            thunk = context.thunk(insn.target) if insn.target is not None else None
            if thunk is not None:
                record(events, Kind.TRANSFER, insn, state.get(thunk), state.get(THIS), How.THUNK)
            elif insn.target is not None:
                record(events, Kind.TRANSFER, insn, Const(insn.target), state.get(THIS), How.DIRECT_CALL)
        else:
            record(events, Kind.TRANSFER, insn, get(state, ops[0]), state.get(THIS), How.CALL)
        state.after_call(CALLER_SAVED, RESULT, insn.address)
    elif m in JUMPS:
        record(events, Kind.TRANSFER, insn, get(state, ops[0]), state.get(THIS), How.JUMP)
    elif m == "b":
        function = context.function_at(insn.address)
        if insn.target is not None and not (function and function.contains(insn.target)):
            record(events, Kind.TRANSFER, insn, Const(insn.target), state.get(THIS), How.DIRECT_JUMP)
    elif m == "ret" and ops and reg(ops[0]) and reg(ops[0])[0] != "x30":
        record(events, Kind.TRANSFER, insn, get(state, ops[0]), state.get(THIS), How.JUMP)


def step(insn, state, context, events):
    m = insn.mnemonic
    ops = split_operands(insn.operands)
    kind = EFFECTS.get(m)
    if m in CALLS or m in JUMPS or m in RETURNS or m in BRANCHES or m == "b":
        control(insn, m, ops, state, context, events)
        return
    if kind is None:
        unknown(insn, ops, state)
        return
    if kind in ("none", "trap"):
        if m in ("cmp", "cmn") and len(ops) >= 2:
            record(events, Kind.COMPARE, insn, operands=(get(state, ops[0]), get(state, ops[1])))
        return
    if m in SIGN_LINK:
        state.set(LINK_REGISTER, Sym(Signed(state.get(LINK_REGISTER))))
        return
    if m in AUTHENTICATE_LINK:
        # Authenticated, the link register is what was signed; a forged one faults.
        signed_link = state.get(LINK_REGISTER)
        state.set(LINK_REGISTER, signed_link.base.value if isinstance(getattr(signed_link, "base", None), Signed)
                  else TOP)
        return
    if kind == "implicit":
        for r in IMPLICIT[m]:
            state.set(r, TOP)
        return
    if kind == "dc":
        if ops and ops[0] in ("zva", "gva", "gzva") and len(ops) > 1:
            state.write(get(state, ops[1]), TOP, UNKNOWN_SIZE)
        return
    if kind in ("load", "load2", "store", "store2", "store_status", "store2_status", "atomic", "atomic_store", "cas",
                "casp", "vector_load", "vector_store"):
        access(insn, m, kind, ops, state)
        return
    if not ops:
        unknown(insn, ops, state)
        return
    dest = ops[0]
    value = TOP
    if kind == "address" and insn.target is not None:
        value = Const(insn.target)
    elif kind == "move" and len(ops) == 2:
        value = get(state, ops[1])
    elif kind == "movk" and len(ops) >= 2:
        old = get(state, dest)
        shift = number(ops[2].split("#")[1]) if len(ops) > 2 and "#" in ops[2] else 0
        imm = number(ops[1])
        if isinstance(old, Const) and imm is not None:
            value = Const((old.value & ~(0xFFFF << shift) | imm << shift) & MASK)
    elif kind == "movn" and len(ops) >= 2 and number(ops[1]) is not None:
        value = Const(~number(ops[1]) & MASK)
    elif kind == "arithmetic" and len(ops) >= 3:
        a, b = get(state, ops[1]), get(state, ops[2])
        if len(ops) > 3:
            shift = re.fullmatch(r"lsl #(\d+)", ops[3])
            b = Const(b.value << int(shift.group(1)) & MASK) if shift and isinstance(b, Const) else TOP
        value = arithmetic({"orr": "or", "eor": "xor"}.get(m, m), a, b, insn.address)
    elif kind == "select" and len(ops) >= 3:
        value = join(get(state, ops[1]), get(state, ops[2]))
    elif m == "csetm" and len(ops) == 2:
        value = join(Const(0), Const(MASK))
    put(state, dest, value)


def access(insn, m, kind, ops, state):
    """A load, store or atomic: what it reads into registers, writes to memory, and writes back to its base."""
    address, base, written = memory(ops, insn, state)
    regs = ops[:next((n for n, o in enumerate(ops) if o.startswith("[")), len(ops))]  # those before the address
    if kind == "load":
        load(state, regs[0], address, access_size(m, regs[0]))
    elif kind == "load2":
        size = access_size(m, regs[0])
        for n, d in enumerate(regs[:2]):
            load(state, d, offset(address, n * size), size)
    elif kind in ("store", "store2", "store_status", "store2_status"):
        sources = regs[1:] if kind.endswith("_status") else regs
        size = access_size(m, sources[0])
        for n, src in enumerate(sources[:2] if kind.startswith("store2") else sources[:1]):
            state.write(offset(address, n * size), get(state, src) if size == 8 else TOP, size)
        if kind.endswith("_status"):
            put(state, regs[0], TOP)
    elif kind == "atomic":  # ldadd s, t, [n]: t takes the old value; memory takes a new one (swp: s)
        size = atomic_size(m, regs[-1])
        old = state.read(address, size) if size == 8 else TOP
        new = get(state, regs[0]) if m.startswith("swp") and size == 8 else TOP
        state.write(address, new, size)
        put(state, regs[-1], old)
    elif kind == "atomic_store":
        state.write(address, TOP, atomic_size(m, regs[0]))
    elif kind == "cas":  # cas s, t, [n]: s takes the old value; memory takes t when it equalled s
        size = atomic_size(m, regs[0])
        old = state.read(address, size) if size == 8 else TOP
        state.write(address, join(old, get(state, regs[1])) if size == 8 else TOP, size)
        put(state, regs[0], join(old, get(state, regs[0])) if size == 8 else TOP)
    elif kind == "casp":
        state.write(address, TOP, 2 * width(regs[0]))
        for d in regs[:2]:
            put(state, d, TOP)
    elif kind == "vector_store":
        state.write(address, TOP, UNKNOWN_SIZE)
    if base:
        state.set(base, written)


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
    return insn.mnemonic in BRANCHES


def is_trap(insn):
    return insn.mnemonic in TRAPS


def is_call(insn):
    return insn is not None and insn.mnemonic in CALLS


def is_branch(insn):
    return insn.mnemonic == "b" or insn.mnemonic in BRANCHES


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
    # A test of bits, of a register of either width: they are the low bits of its 64-bit register.
    if last.mnemonic in ("tbz", "tbnz") and len(ops) > 1 and (r := reg(ops[0])) and r[0] != "xzr" \
            and number(ops[1]) is not None:
        clear, some = [(r[0], "clear", 1 << number(ops[1]))], [(r[0], "set", 1 << number(ops[1]))]
        return (clear, some) if last.mnemonic == "tbz" else (some, clear)
    if last.mnemonic in ("b.eq", "b.ne") and len(insns) > 1 and insns[-2].mnemonic == "tst":
        tst = split_operands(insns[-2].operands)
        if len(tst) == 2 and (r := reg(tst[0])) and r[0] != "xzr" and number(tst[1]) is not None:
            mask = number(tst[1]) & ((1 << 8 * r[1]) - 1)
            clear, some = [(r[0], "clear", mask)], [(r[0], "set", mask)]
            return (clear, some) if last.mnemonic == "b.eq" else (some, clear)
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


ARCHITECTURE = Architecture.of(sys.modules[__name__])
