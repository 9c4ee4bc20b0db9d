"""x86-64 (AT&T syntax, as GNU objdump prints it): what each instruction does to the dataflow."""

import re
import sys
from dataclasses import dataclass

from .architecture import Architecture
from .dataflow import Flow, How, Kind, record
from .disasm import number, split_operands
from .values import MASK, TOP, Const, arithmetic, computed, join, offset, untracked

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
PREFIXES = frozenset({"rep", "repz", "repe", "repnz", "repne", "lock", "cs", "ds", "ss", "es", "fs", "gs", "notrack",
                      "bnd", "data16", "addr32", "rex", "rex.w", "xacquire", "xrelease"})
MAX_LOOP_COST = 3.5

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
MEMORY = re.compile(r"^(?:%([a-z]s):)?(-?(?:0x[0-9a-f]+|\d+))?\((%\w+)?(?:,(%\w+))?(?:,(\d))?\)$")
# An absolute address, or one in a segment (`%fs:0x28`, thread-local storage).
ABSOLUTE = re.compile(r"^(?:%([a-z]s):)?(0x[0-9a-f]+|\d+)$")
# The registers a memory operand may name that hold no value of the model: a SIB byte without an index
# (objdump's %riz and %eiz), and the instruction pointer, whose value objdump notes.
NO_INDEX = ("%riz", "%eiz")
POINTERS = {"%rip": 8, "%eip": 4}
VECTOR = re.compile(r"%([xyz])mm\d+")
VECTOR_SIZE = {"x": 16, "y": 32, "z": 64}
SUFFIX_SIZE = {"q": 8, "l": 4, "w": 2, "b": 1}
UNKNOWN_SIZE = 64  # the most that one instruction of unknown effect may store: a 512-bit vector


def _table(kind, names):
    return dict.fromkeys(names.split(), kind)


CONDITIONS = "o no b c nae ae nb nc e z ne nz be na a nbe s ns p pe np po l nge ge nl le ng g nle".split()
# Conditional branches: each may go to its target or on. `loop` also counts rcx down, `xbegin` goes to
# its target when the transaction aborts.
BRANCHES = {f"j{c}" for c in CONDITIONS} | {"jrcxz", "jecxz", "jcxz", "loop", "loope", "loopz", "loopne", "loopnz",
                                            "loopl", "loopel", "loopzl", "loopnel", "loopnzl", "xbegin"}
CALLS = {"call", "callq", "lcall"}
JUMPS = {"jmp", "jmpq", "ljmp"}
RETURNS = {"ret", "retq", "retw", "retl", "lret", "lretq", "lretl", "iret", "iretq", "iretl", "sysret", "sysretl",
           "sysretq", "sysexit", "sysexitl", "sysexitq"}
TRAPS = ("ud2", "ud1", "ud1l", "ud1q", "ud0", "int3", "hlt")

SSE = """movaps movups movapd movupd movdqa movdqu movss movsd movlps movhps movlpd movhpd movhlps movlhps movddup
    movshdup movsldup movntdq movntdqa movntps movntpd movnti movmskps movmskpd pmovmskb lddqu
    pxor por pand pandn xorps xorpd andps andpd andnps andnpd orps orpd
    addss addsd addps addpd subss subsd subps subpd mulss mulsd mulps mulpd divss divsd divps divpd
    sqrtss sqrtsd sqrtps sqrtpd minss minsd minps minpd maxss maxsd maxps maxpd rcpss rcpps rsqrtss rsqrtps
    haddps haddpd hsubps hsubpd addsubps addsubpd dpps dppd roundss roundsd roundps roundpd
    cvtsi2sd cvtsi2ss cvtsi2sdl cvtsi2sdq cvtsi2ssl cvtsi2ssq cvttsd2si cvttss2si cvtsd2si cvtss2si cvtsd2ss
    cvtss2sd cvtdq2pd cvtdq2ps cvtps2pd cvtpd2ps cvttps2dq cvttpd2dq cvtps2dq cvtpd2dq cvtph2ps cvtps2ph
    unpcklps unpckhps unpcklpd unpckhpd shufps shufpd pshufd pshufb pshuflw pshufhw
    punpcklbw punpcklwd punpckldq punpcklqdq punpckhbw punpckhwd punpckhdq punpckhqdq
    paddb paddw paddd paddq paddsb paddsw paddusb paddusw psubb psubw psubd psubq psubsb psubsw psubusb psubusw
    pmullw pmulld pmulhw pmulhuw pmuludq pmuldq pmaddwd pmaddubsw psadbw pavgb pavgw pabsb pabsw pabsd
    phaddw phaddd phsubw phsubd psignb psignw psignd
    pcmpeqb pcmpeqw pcmpeqd pcmpeqq pcmpgtb pcmpgtw pcmpgtd pcmpgtq pcmpestri pcmpestrm pcmpistri pcmpistrm
    psllw pslld psllq psrlw psrld psrlq psraw psrad pslldq psrldq
    pinsrb pinsrw pinsrd pinsrq pextrb pextrw pextrd pextrq insertps extractps
    pminub pminuw pminud pminsb pminsw pminsd pmaxub pmaxuw pmaxud pmaxsb pmaxsw pmaxsd
    palignr pblendw blendps blendpd blendvps blendvpd pblendvb packuswb packsswb packssdw packusdw
    pmovzxbw pmovzxbd pmovzxbq pmovzxwd pmovzxwq pmovzxdq pmovsxbw pmovsxbd pmovsxbq pmovsxwd pmovsxwq pmovsxdq
    cmpss cmpsd cmpps cmppd pclmulqdq aesenc aesenclast aesdec aesdeclast aeskeygenassist aesimc
    sha1rnds4 sha1nexte sha1msg1 sha1msg2 sha256rnds2 sha256msg1 sha256msg2 phminposuw mpsadbw"""
SSE_COMPARES = [f"cmp{p}{t}" for p in ("eq", "lt", "le", "unord", "neq", "nlt", "nle", "ord")
                for t in ("ss", "sd", "ps", "pd")]
AVX_ONLY = """vbroadcastss vbroadcastsd vbroadcastf128 vbroadcasti128 vpbroadcastb vpbroadcastw vpbroadcastd
    vpbroadcastq vinserti128 vinsertf128 vextracti128 vextractf128 vperm2i128 vperm2f128 vpermq vpermd vpermpd
    vpermps vpermilps vpermilpd vpblendd vpsllvd vpsllvq vpsrlvd vpsrlvq vpsravd vmaskmovps vmaskmovpd
    vpmaskmovd vpmaskmovq vgatherdps vgatherdpd vgatherqps vgatherqpd vpgatherdd vpgatherdq vpgatherqd vpgatherqq
    vmovdqu8 vmovdqu16 vmovdqu32 vmovdqu64 vmovdqa32 vmovdqa64 vpxord vpxorq vpord vporq vpandd vpandq vpandnd
    vpandnq vpternlogd vpternlogq vpcompressd vpcompressq vpexpandd vpexpandq vpcmpd vpcmpud vpcmpq vpcmpuq
    vpcmpb vpcmpub vpcmpw vpcmpuw vpcmpeqb vpcmpeqd vpcmpeqq vpcmpneqb vextracti32x4 vextracti64x2 vextracti64x4
    vinserti32x4 vinserti64x2 vinserti64x4 vshufi32x4 vshufi64x2 vpermt2d vpermt2q vpermi2d vpermi2q
    vcvtph2ps vcvtps2ph rdsspq rdsspd"""
# AVX-512's mask registers and compares into them.
MASKS = ([f"k{op}{t}" for op in ("mov", "and", "andn", "or", "xor", "xnor", "not", "add", "shiftl", "shiftr")
          for t in "bwdq"] + [f"kunpck{t}" for t in ("bw", "wd", "dq")] +
         [f"vptest{n}m{t}" for n in ("", "n") for t in "bwdq"] +
         [f"vpcmp{c}{t}" for c in ("eq", "lt", "le", "neq", "nlt", "nle", "gt", "ge")
          for t in ("b", "ub", "w", "uw", "d", "ud", "q", "uq")])
MASK_TESTS = [f"k{op}{t}" for op in ("ortest", "test") for t in "bwdq"]
# x87: loads and arithmetic stay on the FPU's own stack; stores write their operand.
X87_STACK = """fld flds fldl fldt fild filds fildl fildll fldz fld1 fldpi fldl2e fldln2 fxch fabs fchs fadd faddp
    fadds faddl fsub fsubp fsubs fsubl fsubr fsubrp fmul fmulp fmuls fmull fdiv fdivp fdivs fdivl fdivr fdivrp
    fucomi fucomip fcomi fcomip fucom fucomp fucompp fcom fcomp fxam ftst fldcw fldenv frstor fxrstor fxrstor64
    xrstor xrstor64 frndint fsqrt fprem fprem1 fscale fsin fcos fsincos fptan fpatan f2xm1 fyl2x fyl2xp1 fxtract
    ffree fincstp fdecstp fnclex fninit fcmove fcmovne fcmovb fcmovbe fcmovnb fcmovnbe fcmovu fcmovnu incsspq
    incsspd"""
X87_STORES = """fst fsts fstl fstp fstps fstpl fstpt fist fists fistl fistp fistps fistpl fistpll fisttp fisttps
    fisttpl fisttpll fnstcw fnstsw fnstenv fnsave fxsave fxsave64 xsave xsave64 xsavec xsavec64 xsaveopt
    xsaveopt64"""
FMA = [f"vf{op}{order}{t}" for op in ("madd", "msub", "nmadd", "nmsub", "maddsub", "msubadd")
       for order in ("132", "213", "231") for t in ("ss", "sd", "ps", "pd")]

# What each instruction does to the registers and memory it names, by the mnemonic objdump prints
# (without a size suffix, for those in SUFFIXED). Kinds:
#   none      writes nothing (compares, hints, fences, prefetches)
#   last      writes its last operand, with a value the model does not follow
#   last2     writes its last two operands so
#   set       writes one byte, its last operand
#   bits      sets, clears or flips a bit of its last operand
#   implicit  writes the registers in IMPLICIT, which it does not name
#   muldiv    with one operand: writes rax and rdx
#   string    a string instruction: writes rdi, rsi, rcx, rax and memory at rdi
# and the kinds that the dataflow follows (move, lea, cmov, xchg, cmpxchg, xadd, arithmetic...).
EFFECTS = {
    **_table("none", "nop nopw nopl endbr64 endbr32 pause lfence mfence sfence cmp test bt ucomiss ucomisd comiss "
                     "comisd vucomiss vucomisd vcomiss vcomisd ptest vptest vtestps vtestpd prefetcht0 prefetcht1 "
                     "prefetcht2 prefetchnta prefetchw prefetchwt1 prefetch clflush clflushopt clwb vzeroupper "
                     "vzeroall emms cld std clc stc cmc sahf wait fwait xend xabort xtest data16 cs ds es ss fs gs "
                     "ldmxcsr vldmxcsr lock " + " ".join(MASK_TESTS) + " " + X87_STACK),
    **_table("move", "mov movabs movd vmovd vmovq"),
    **_table("lea", "lea"),
    **_table("cmov", " ".join(f"cmov{c}" for c in CONDITIONS)),
    **_table("set", " ".join(f"set{c}" for c in CONDITIONS)),
    **_table("xchg", "xchg"),
    **_table("cmpxchg", "cmpxchg"),
    **_table("cmpxchg2", "cmpxchg8b cmpxchg16b"),
    **_table("xadd", "xadd"),
    **_table("bits", "bts btr btc"),
    **_table("arithmetic", "add sub and or xor shl sal shr sar"),
    **_table("mix", "rol ror rcl rcr adc sbb"),
    **_table("imul", "imul"),
    **_table("muldiv", "mul div idiv"),
    **_table("unary", "inc dec neg not"),
    **_table("last", "movzbl movzbw movzbq movzwl movzwq movsbl movsbw movsbq movswl movswq movslq movsx movzx "
                     "movsxd bsf bsr lzcnt tzcnt popcnt bswap crc32 crc32b crc32w crc32l crc32q movbe rdrand rdseed "
                     "rdpid rdfsbase rdgsbase shld shrd shlx shrx sarx rorx andn bextr blsi blsr blsmsk bzhi pdep "
                     "pext adcx adox stmxcsr vstmxcsr " + SSE + " " + " ".join(SSE_COMPARES) + " " +
                     " ".join("v" + n for n in (SSE + " " + " ".join(SSE_COMPARES)).split()) + " " + AVX_ONLY +
                     " " + " ".join(FMA) + " " + " ".join(MASKS) + " " + X87_STORES),
    **_table("last2", "mulx"),
    **_table("implicit", "cltq cwtl cbtw cqto cltd cwtd lahf cpuid rdtsc rdtscp rdpmc xgetbv syscall sysenter int "
                         "int1 into xlat rdpkru"),
    **_table("push", "push pushf pushfq"),
    **_table("pop", "pop popf popfq"),
    **_table("leave", "leave"),
    **_table("enter", "enter"),
    **_table("string", "movs stos lods scas cmps ins outs"),
    **_table("trap", " ".join(TRAPS)),
}
# Those that objdump may print with a size suffix (b, w, l, q), when no register operand gives the size.
SUFFIXED = {m for m, kind in EFFECTS.items() if kind in ("none", "move", "cmov", "xchg", "cmpxchg", "xadd", "bits",
                                                        "arithmetic", "mix", "imul", "muldiv", "unary", "push",
                                                        "pop", "string")} | {"lea", "cmp", "test", "bt", "nop"}
IMPLICIT = {"cltq": ("rax",), "cwtl": ("rax",), "cbtw": ("rax",), "cqto": ("rdx",), "cltd": ("rdx",),
            "cwtd": ("rdx",), "lahf": ("rax",), "cpuid": ("rax", "rbx", "rcx", "rdx"), "rdtsc": ("rax", "rdx"),
            "rdtscp": ("rax", "rcx", "rdx"), "rdpmc": ("rax", "rdx"), "xgetbv": ("rax", "rdx"),
            "syscall": ("rax", "rcx", "r11"), "sysenter": ("rax", "rcx", "rdx"), "int": ("rax",), "int1": ("rax",),
            "into": ("rax",), "xlat": ("rax",), "rdpkru": ("rax", "rdx")}
# The registers each string instruction moves on (and lods loads); a rep prefix also counts rcx down.
STRING_WRITES = {"movs": ("rsi", "rdi"), "stos": ("rdi",), "lods": ("rsi", "rax"), "scas": ("rdi",),
                 "cmps": ("rsi", "rdi"), "ins": ("rdi",), "outs": ("rsi",)}
OPERATION = {"add": "add", "sub": "sub", "and": "and", "or": "or", "xor": "xor", "shl": "shl", "sal": "shl",
             "shr": "shr", "sar": "sar"}


def decode(mnemonic):
    """(mnemonic without its size suffix, kind, size the suffix gives or None); kind None when the table
    does not know the instruction."""
    m = mnemonic.split(",")[0]  # a branch hint: `jne,pt`
    if m in EFFECTS:
        return m, EFFECTS[m], None
    if m in CALLS or m in JUMPS or m in RETURNS or m in BRANCHES:
        return m, "control", None
    if m[-1:] in SUFFIX_SIZE and m[:-1] in SUFFIXED:
        return m[:-1], EFFECTS[m[:-1]], SUFFIX_SIZE[m[-1]]
    return m, None, None


def reg(operand):
    operand = operand.lstrip("*")
    return REGS.get(operand[1:]) if operand.startswith("%") else None


def flow(insn, function):
    m = insn.mnemonic.split(",")[0]
    local = insn.target is not None and function.contains(insn.target)
    if m in JUMPS:
        return Flow([insn.target] if local else [], falls_through=False, ends_block=True)
    if m in BRANCHES and insn.target is not None:
        return Flow([insn.target], ends_block=True)
    if m in RETURNS or m in TRAPS:
        return Flow(falls_through=False, ends_block=True)
    if m in CALLS and local and insn.target != function.start:
        return Flow([insn.target], ends_block=True, local_call=True)
    return Flow()


def entered(before, insn):
    """The state at the label that a call to a label of the same function goes to."""
    state = before.copy()
    sp = offset(state.get("rsp"), -WORD)
    state.set("rsp", sp)
    state.write(sp, Const(insn.address))
    return state


def bare_memory(operand):
    """A memory operand without AVX-512's mask and zeroing marks (`(%rdi){%k1}{z}`)."""
    return re.sub(r"\{[^}]*\}", "", operand).lstrip("*")


@dataclass(frozen=True)
class Memory:
    """A memory operand: the segment whose base it adds (None, "fs" or "gs"), its displacement, base and index
    registers (64-bit names, or "rip") and scale, and its address size, 8 bytes or 4. With 32-bit address
    registers (an address-size prefix: `0x10(%eax)`, `(%eip)`) the machine adds in 32 bits, so the address
    wraps modulo 2^32. `known`: whether every register it names is one the model holds (not a vector index)."""
    segment: str
    disp: int
    base: str
    index: str
    scale: int
    width: int
    known: bool


def memory(operand):
    """The Memory that `operand` names, or None where it is no memory operand."""
    operand = bare_memory(operand)
    m = ABSOLUTE.match(operand)
    if m:
        return Memory(segment(m.group(1)), int(m.group(2), 0), None, None, 1, 8, True)
    m = MEMORY.match(operand)
    if not m:
        return None
    base, index = m.group(3), m.group(4)
    index = None if index in NO_INDEX else index
    width, known, names = 8, True, []
    for r in (base, index):
        if r is None:
            names.append(None)
        elif r in POINTERS:
            names.append("rip")
            width = min(width, POINTERS[r])
        elif reg(r) is not None and reg(r)[1] in (4, 8):
            names.append(reg(r)[0])
            width = min(width, reg(r)[1])
        else:
            names.append(None)
            known = False
    disp = int(m.group(2), 0) if m.group(2) else 0
    return Memory(segment(m.group(1)), disp, names[0], names[1], int(m.group(5) or 1), width, known)


def segment(name):
    """The segment whose base an address adds, or None: in 64-bit mode only fs and gs have one."""
    return name if name in ("fs", "gs") else None


def address(operand, insn, state):
    """The value of a memory operand's address; None when the operand is not in memory, TOP where the model
    cannot compute it (a segment's base, thread-local storage; a register it does not hold)."""
    mem = memory(operand)
    if mem is None:
        return None
    if mem.segment or not mem.known:
        return TOP
    if mem.base == "rip":
        return narrowed(Const(insn.noted), mem, state) if insn.noted is not None else TOP
    value = state.get(mem.base) if mem.base else Const(0)
    if mem.index:
        scaled = state.get(mem.index)
        if not isinstance(scaled, Const):
            return TOP
        value = offset(value, scaled.value * mem.scale)
    return narrowed(offset(value, mem.disp), mem, state)


def narrowed(value, mem, state):
    """The address `value` as `mem`'s address size computes it: in 32 bits, modulo 2^32."""
    return value if mem.width == 8 else state.narrow(value, 8 * mem.width)


def is_memory(operand):
    return memory(operand) is not None


def size_of(operands, suffix_size=None):
    """The width of the data an instruction moves: its size suffix, else its widest vector register,
    else its first general register, else a word."""
    if suffix_size:
        return suffix_size
    vectors = [VECTOR_SIZE[v] for op in operands for v in VECTOR.findall(op)]
    if vectors:
        return max(vectors)
    for op in operands:
        r = reg(op)
        if r:
            return r[1]
    return 8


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
    if a is None:
        # Memory at an address the model cannot compute (an index it does not know): still a read, named by it.
        return state.read(TOP, size) if is_memory(operand) else TOP
    return state.read(a, size)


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
    elif is_memory(operand):
        state.write(TOP, TOP, size)  # an address the model cannot read: anywhere


def clobber_from(state, start):
    """What a repeated string store from `start` may have written: rcx words up or, after `std`, down.
    Into the stack, every slot; elsewhere, whatever a store through an unknown pointer may reach."""
    if state.slot(start) is None:
        state.write(TOP, TOP, UNKNOWN_SIZE)
    else:
        state.stack.clear()


def unknown(insn, ops, state):
    """An instruction the table does not know: each register and memory operand it names may be written
    with anything, and one that names no operand at all may write any register."""
    for op in ops:
        r = reg(op)
        if r:
            state.set(r[0], TOP)
        elif is_memory(op):
            write(op, TOP, insn, state, UNKNOWN_SIZE)
    if not ops:
        for r in GPRS:
            if r != STACK_POINTER:
                state.set(r, TOP)


def control(insn, m, ops, state, context, events):
    """A call, jump or return: what it transfers control to, and what a call does to the registers."""
    if m in CALLS:
        if insn.target is not None and m != "lcall":
            function = context.function_at(insn.address)
            if function is not None and function.contains(insn.target) and insn.target != function.start:
                # A local call: its path is followed as a jump, and this is the return.
                state.after_call(CALLER_SAVED, RESULT, insn.address)
                return
            thunk = context.thunk(insn.target)
            if thunk is not None:
                record(events, Kind.TRANSFER, insn, state.get(thunk), state.get(THIS), How.THUNK)
            else:
                record(events, Kind.TRANSFER, insn, Const(insn.target), state.get(THIS), How.DIRECT_CALL)
        elif ops:
            target = TOP if m == "lcall" else read(ops[0].lstrip("*"), insn, state)
            record(events, Kind.TRANSFER, insn, target, state.get(THIS), How.CALL)
        state.after_call(CALLER_SAVED, RESULT, insn.address)
    elif m in JUMPS:
        if insn.target is not None and m != "ljmp":
            function = context.function_at(insn.address)
            if not (function and function.contains(insn.target)):
                record(events, Kind.TRANSFER, insn, Const(insn.target), state.get(THIS), How.DIRECT_JUMP)
        elif ops:
            target = TOP if m == "ljmp" else read(ops[0].lstrip("*"), insn, state)
            record(events, Kind.TRANSFER, insn, target, state.get(THIS), How.JUMP)
    elif m in RETURNS:
        if m in ("ret", "retq"):
            # A return address that nothing wrote is the caller's: only one this function wrote is a thunk's.
            target = state.read(state.get("rsp"))
            if target is not TOP and not untracked(target) and not context.is_thunk_function(insn.address):
                record(events, Kind.TRANSFER, insn, target, state.get(THIS), How.INLINE_THUNK)
    elif m.startswith("loop"):
        if "addr32" in insn.prefixes or m.endswith("l"):
            count = state.get("rcx")
            state.set("rcx", Const((count.value - 1) & 0xFFFFFFFF) if isinstance(count, Const) else TOP)
        else:
            state.set("rcx", offset(state.get("rcx"), -1))
    elif m == "xbegin":
        state.set("rax", TOP)  # the abort code, on the path to the target


SHIFTS = ("shl", "sal", "shr", "sar")


def shifted(m, value, count, size, site):
    """`value` shifted by `count` as the shift `m` of an operand of `size` bytes does it: below 8 bytes the
    count is taken modulo 32, and an arithmetic shift shifts in that size's sign bit."""
    if isinstance(count, Const):
        count = Const(count.value & (63 if size == 8 else 31))
        if m == "sar" and size < 8 and isinstance(value, Const):
            bits = 8 * size
            value = Const((value.value & ((1 << bits) - 1)) - ((value.value >> (bits - 1) & 1) << bits) & MASK)
    return arithmetic(OPERATION[m], value, count, site)


class At:
    """One instruction being stepped: what each handler of a kind of instruction is given."""
    __slots__ = ("insn", "m", "ops", "state", "events", "size", "suffix_size", "dest")

    def __init__(self, insn, m, ops, state, events, suffix_size):
        self.insn, self.m, self.ops, self.state, self.events = insn, m, ops, state, events
        self.suffix_size = suffix_size  # the size the mnemonic's suffix gives, or None
        self.size = size_of(ops, suffix_size)
        self.dest = ops[-1] if ops else None

    def read(self, operand, size=None):
        return read(operand, self.insn, self.state, self.size if size is None else size)

    def write(self, operand, value, size=None):
        write(operand, value, self.insn, self.state, self.size if size is None else size)


# A handler returns NOT_MODELLED for a form it does not know (an operand count it does not expect): the
# instruction is then stepped as one of unknown effect.
NOT_MODELLED = object()


def _compare(at):
    if at.m == "cmp" and len(at.ops) == 2:
        record(at.events, Kind.COMPARE, at.insn, operands=(at.read(at.ops[0]), at.read(at.ops[1])))


def _string(at):
    state = at.state
    repeated = any(p.startswith("rep") for p in at.insn.prefixes)
    if at.m in ("movs", "stos", "ins"):
        if repeated:
            clobber_from(state, state.get("rdi"))
        else:
            state.write(state.get("rdi"), TOP, at.size)
    for r in STRING_WRITES[at.m] + (("rcx",) if repeated else ()):
        state.set(r, TOP)


def _implicit(at):
    for r in IMPLICIT[at.m]:
        at.state.set(r, TOP)
    for op in at.ops:
        if reg(op):
            at.write(op, TOP)


def _muldiv(at):
    at.state.set("rax", TOP)
    at.state.set("rdx", TOP)


def _leave(at):
    state = at.state
    sp = offset(state.get("rbp"), WORD)
    state.set("rbp", state.read(state.get("rbp")))
    state.set("rsp", sp)


def _enter(at):
    state, ops = at.state, at.ops
    frame = number(ops[0]) if ops else None
    sp = offset(state.get("rsp"), -WORD)
    state.write(sp, state.get("rbp"))
    state.set("rbp", sp)
    nested = number(ops[1]) if len(ops) > 1 else 0
    state.set("rsp", offset(sp, -frame) if frame is not None and nested == 0 else TOP)


def _push(at):
    state = at.state
    value = read(at.ops[0], at.insn, state) if at.ops else TOP
    sp = offset(state.get("rsp"), -WORD)
    state.set("rsp", sp)
    state.write(sp, value)


def _pop(at):
    state = at.state
    value = state.read(state.get("rsp"))
    state.set("rsp", offset(state.get("rsp"), WORD))
    if at.ops:
        write(at.ops[0], value, at.insn, state)


def _move(at):
    if len(at.ops) != 2:
        return NOT_MODELLED
    at.write(at.dest, at.read(at.ops[0]))


def _lea(at):
    if len(at.ops) != 2:
        return NOT_MODELLED
    a = address(at.ops[0], at.insn, at.state)
    write(at.dest, TOP if a is None else a, at.insn, at.state)


def _xchg(at):
    if len(at.ops) != 2:
        return NOT_MODELLED
    if at.ops[0] != at.ops[1]:
        a, b = at.read(at.ops[0]), at.read(at.ops[1])
        at.write(at.ops[0], b)
        at.write(at.ops[1], a)


def _cmpxchg(at):
    if len(at.ops) != 2:
        return NOT_MODELLED
    if reg(at.dest) and reg(at.dest)[0] == "rax":
        # rax compared with itself is equal: it takes the source.
        at.write(at.dest, at.read(at.ops[0]))
        return None
    # Equal to rax: the destination takes the source. Else rax takes the destination.
    old, accumulator = at.read(at.dest), at.read("%rax")
    at.write(at.dest, join(old, at.read(at.ops[0])))
    at.write({8: "%rax", 4: "%eax", 2: "%ax", 1: "%al"}[at.size if at.size in (1, 2, 4) else 8], join(accumulator, old))


def _cmpxchg2(at):
    at.write(at.dest, TOP, 16)
    at.state.set("rax", TOP)
    at.state.set("rdx", TOP)


def _xadd(at):
    if len(at.ops) != 2:
        return NOT_MODELLED
    old, source = at.read(at.dest), at.read(at.ops[0])
    at.write(at.dest, arithmetic("add", old, source, at.insn.address))
    at.write(at.ops[0], old)


def _bits(at):
    if len(at.ops) != 2:
        return NOT_MODELLED
    at.write(at.dest, computed(at.insn.address, at.read(at.dest)))


def _set(at):
    at.write(at.dest, TOP, 1)


def _cmov(at):
    if len(at.ops) != 2:
        return NOT_MODELLED
    at.write(at.dest, join(at.read(at.ops[0]), at.read(at.dest)))


def _arithmetic(at):
    m, ops = at.m, at.ops
    if len(ops) == 2 and m in ("xor", "sub") and ops[0] == ops[1]:
        at.write(at.dest, Const(0))
    elif len(ops) == 2 and m in SHIFTS:
        # The count may be %cl: the operand's size is the destination's.
        size = size_of([at.dest], at.suffix_size)
        at.write(at.dest, shifted(m, at.read(at.dest, size), at.read(ops[0], 1), size, at.insn.address), size)
    elif len(ops) == 2:
        at.write(at.dest, arithmetic(OPERATION[m], at.read(at.dest), at.read(ops[0]), at.insn.address))
    elif len(ops) == 1 and m in SHIFTS:
        at.write(at.dest, shifted(m, at.read(at.dest), Const(1), at.size, at.insn.address))
    else:
        return NOT_MODELLED
    return None


def _mix(at):
    at.write(at.dest, computed(at.insn.address, *(at.read(op) for op in at.ops)))


def _imul(at):
    ops = at.ops
    if len(ops) == 1:
        return _muldiv(at)
    if len(ops) == 3:
        at.write(at.dest, arithmetic("mul", at.read(ops[1]), at.read(ops[0]), at.insn.address))
    elif len(ops) == 2:
        at.write(at.dest, arithmetic("mul", at.read(at.dest), at.read(ops[0]), at.insn.address))
    else:
        return NOT_MODELLED
    return None


def _unary(at):
    if len(at.ops) != 1:
        return NOT_MODELLED
    v = at.read(at.dest)
    if at.m in ("inc", "dec"):
        v = offset(v, 1 if at.m == "inc" else -1)
    else:
        v = Const((-v.value if at.m == "neg" else ~v.value) & MASK) if isinstance(v, Const) else TOP
    at.write(at.dest, v)


def _last2(at):
    if len(at.ops) < 2:
        return NOT_MODELLED
    at.write(at.ops[-1], TOP)
    at.write(at.ops[-2], TOP)


def _last(at):
    at.write(at.dest, TOP)


# What each kind of instruction (EFFECTS) does; those of the first group need no operand, the others at least
# one.
WITHOUT_OPERANDS = {"none": _compare, "trap": _compare, "string": _string, "implicit": _implicit, "muldiv": _muldiv,
                    "leave": _leave, "enter": _enter, "push": _push, "pop": _pop}
WITH_OPERANDS = {"move": _move, "lea": _lea, "xchg": _xchg, "cmpxchg": _cmpxchg, "cmpxchg2": _cmpxchg2,
                 "xadd": _xadd, "bits": _bits, "set": _set, "cmov": _cmov, "arithmetic": _arithmetic, "mix": _mix,
                 "imul": _imul, "unary": _unary, "last2": _last2, "last": _last}


def step(insn, state, context, events):
    ops = split_operands(insn.operands)
    m, kind, suffix_size = decode(insn.mnemonic)
    if kind == "control":
        control(insn, m, ops, state, context, events)
        return
    handler = WITHOUT_OPERANDS.get(kind)
    if handler is None and ops or kind == "imul":
        handler = WITH_OPERANDS.get(kind)
    if handler is None or handler(At(insn, m, ops, state, events, suffix_size)) is NOT_MODELLED:
        unknown(insn, ops, state)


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


FIRST_SLOT = 2 * WORD  # after the complete and the deleting destructor


def is_conditional(insn):
    return insn.mnemonic.split(",")[0] in BRANCHES


def is_trap(insn):
    return insn.mnemonic in TRAPS


def is_cet_entry(insn):
    return insn is not None and insn.mnemonic == "endbr64"


def is_call(insn):
    """Whether `insn` calls another function. A call to a label of its own function (a retpoline's) only
    pushes a return address that the code there replaces: counting it as a call would hide the call
    that entered the thunk."""
    if insn is None or insn.mnemonic not in CALLS:
        return False
    return not (insn.symbol or "").startswith(insn.function + "+")


def is_branch(insn):
    m = insn.mnemonic.split(",")[0]
    return m in BRANCHES or m in JUMPS


def is_padding(insn):
    return insn.mnemonic.startswith(("nop", "int3", "xchg")) or insn.mnemonic == "data16"


def branch_facts(insns):
    """What a conditional branch at the end of `insns` tells of a register on each edge: ([(register,
    "eq" or "ne", constant)] when taken, [...] when not), from the test or compare just before it. A test
    of bits (`test $0x1,%r14b`, a pointer to member function's virtual bit) tells which of them are set, in
    a register of any width: they are the low bits of its 64-bit register."""
    if len(insns) < 2 or insns[-1].mnemonic not in ("je", "jne", "jz", "jnz"):
        return [], []
    ops = split_operands(insns[-2].operands)
    m = insns[-2].mnemonic
    taken = insns[-1].mnemonic in ("je", "jz")
    if m.rstrip("bwlq") == "test" and len(ops) == 2 and ops[0].startswith("$") and number(ops[0]) is not None \
            and (r := reg(ops[1])) and ops[1][1:] not in ("ah", "bh", "ch", "dh"):
        mask = number(ops[0]) & ((1 << 8 * r[1]) - 1)
        clear, some = [(r[0], "clear", mask)], [(r[0], "set", mask)]
        return (clear, some) if taken else (some, clear)
    if len(ops) != 2 or not (r := reg(ops[1])) or r[1] != 8:
        return [], []
    if m in ("test", "testq") and ops[0] == ops[1]:
        constant = 0
    elif m in ("cmp", "cmpq") and ops[0].startswith("$") and number(ops[0]) is not None:
        constant = number(ops[0]) & MASK
    else:
        return [], []
    equal, unequal = [(r[0], "eq", constant)], [(r[0], "ne", constant)]
    return (equal, unequal) if taken else (unequal, equal)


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
    mem = memory(insn.operands) if insn.mnemonic.startswith("jmp") else None
    if mem is None or mem.segment or mem.base or not mem.index or mem.scale != 8 or mem.width != 8:
        return None
    return mem.disp or None


ARCHITECTURE = Architecture.of(sys.modules[__name__])
