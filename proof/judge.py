"""The positive rule, applied to every instruction that transfers control into a method.

A method call site is a full dispatch when (a) its target was read from a slot of a vtable pointer,
(b) that vtable pointer was read from the object the call passes as `this`, (c) both reads happen in
the same trip as the call, after every earlier call (not hoisted above the loop, not shared between
calls), and (d) the transfer is an indirect call, a retpoline thunk that makes one, or an indirect
jump from a function whose frame is gone (a tail call). Anything else
that enters a method is named by its shape. The counts of a run must agree: each method entered exactly
as often as the command line asks, and every entry accounted for by a judged site.
"""

import bisect
import re
from dataclasses import dataclass, field

from . import counters, dataflow
from .architecture import of
from .dataflow import How, Kind
from .elf import SHF_EXECINSTR
from .shapes import (ACCEPTED, DIRECT, FOREIGN_TABLE, HOISTED, INLINED, NOT_A_CALL, PROMOTED, UNEXPLAINED,
                     UNTRACED)
from .values import Computed, Const, Entry, Loaded, Returned, Sym, alternatives, lost, plain, untracked


@dataclass
class Site:
    address: int
    function: str
    shape: str
    why: str
    form: str = None
    entered: str = ""  # the names of the methods it entered
    entries: int = 0  # the entries into a method that the counters saw it make, over every run

    @property
    def accepted(self):
        return self.shape == ACCEPTED


# The C library's functions that may return more than once: the code after a call to one may run again, from
# a longjmp or a context switch, with whatever was read before it.
RETURNS_TWICE = frozenset(("setjmp", "_setjmp", "__setjmp", "sigsetjmp", "__sigsetjmp", "_sigsetjmp", "savectx",
                           "vfork", "getcontext", "__getcontext", "swapcontext"))


# The sanitizers' runtimes, whose checks the instrumented trip calls.
SANITIZER_RUNTIME = re.compile(r"^__(ubsan|asan|msan|tsan|hwasan|lsan|sanitizer|cfi)_")


@dataclass
class Program:
    """What the judge needs of a program: its code, its methods, its image and its architecture."""
    functions: list
    methods: dict  # link address -> name
    image: object  # with word(address) and fixed(address); None in fixtures without data
    arch: object
    slots: set = field(default_factory=set)  # addresses of the vtable words that hold a method's address
    vtables: list = field(default_factory=list)  # (start, end) of each vtable the symbol table names
    ran: set = None  # the addresses the counters saw run, once there are counts
    dispatching: set = field(default_factory=set)  # entries of the functions that may lead to a method dispatch
    offsets: set = None  # the offsets from a vtable's address point that hold a method (the ABI's, by default)
    points: set = None  # the address points of the vtables that hold a method, where the caller knows them
    adjusting: dict = field(default_factory=dict)  # a thunk that adjusts `this`, a method itself -> the method it
    # goes on into: the two entries are one
    guard_only: set = field(default_factory=set)  # the functions analysed only for the guards they may hold
    seek_guards: bool = False  # also analyse the functions that ran and name a method's or an address point's
    # address: where a promoted call's guard may sit though no method was entered (its body inlined)

    def __post_init__(self):
        self.arch = of(self.arch)
        self.functions = joined(self.functions, self.arch, set(self.methods) | self.thunk_starts())
        pieces = sorted((lo, hi, f) for f in self.functions for lo, hi in f.pieces)
        self.piece_starts = [lo for lo, _, _ in pieces]
        self.pieces = pieces
        self.by_address = {i.address: i for f in self.functions for i in f.insns}
        self.thunks = {}
        self.thunk_code = set()  # the instructions of thunks inside other functions
        for f in self.functions:
            r = self.arch.thunk_register(f)
            if r is not None:
                self.thunks[f.start] = r
            for address, (register, code) in self.arch.local_thunks(f).items():
                self.thunks[address] = register
                self.thunk_code.update(code)
        if self.image is not None:
            # A table the program can write is its own, whatever its name: no vtable.
            self.vtables = [(lo, hi) for lo, hi in self.vtables if self.image.read_only(lo, hi)]
        if self.image is not None and not self.slots:
            self.slots = {a for a, w in self.image.data_words() if w in self.methods and self.in_vtable(a)}
        if self.offsets is None:
            self.offsets = {self.arch.FIRST_SLOT}
        if self.points is None:
            self.points = {s - self.arch.FIRST_SLOT for s in self.slots}
        self.relative_points = self.find_relative_points() if self.image is not None and not self.slots else set()

    def find_relative_points(self):
        """The address points of relative vtables (clang's -fexperimental-relative-c++-abi-vtables), where
        each slot is a 32-bit offset from the address point: those whose first slot leads to a method."""
        found = set()
        for lo, hi in self.vtables:
            for point in range(lo, hi, 4):
                word = self.image.word(point + RELATIVE_SLOT)
                if word is None:
                    continue
                delta = word & 0xFFFFFFFF
                delta -= (delta >> 31) << 32
                if point + delta in self.methods:
                    found.add(point)
        return found

    def thunk_starts(self):
        return {f.start for f in self.functions if self.arch.thunk_register(f) is not None}

    def in_vtable(self, slot):
        """Whether the data word at `slot`, which holds a method's address, is a vtable's: inside a vtable
        the symbol table names, or else laid out as one (offset to top 0, then the type information,
        then the two destructors and the method's slot)."""
        if self.vtables:
            return any(lo <= slot < hi for lo, hi in self.vtables)
        point = slot - self.arch.FIRST_SLOT
        code = [self.function_at(self.image.word(point + n * self.arch.WORD) or 0) for n in (0, 1)]
        return self.image.word(point - 2 * self.arch.WORD) == 0 and all(code) and \
            self.image.read_only(point - 2 * self.arch.WORD, slot + self.arch.WORD)

    def function_at(self, address):
        i = bisect.bisect_right(self.piece_starts, address) - 1
        if i >= 0 and address <= self.pieces[i][1]:
            return self.pieces[i][2]
        return None

    def may_dispatch(self, site):
        """Whether the call at `site` may dispatch a method, and so make what was read before it old: any but
        a direct call to another function that is no method and no thunk (a sanitizer's check, a library
        call). Reads are old only across calls that may dispatch a method."""
        insn = self.by_address.get(site)
        if insn is None or insn.target is None:
            return True
        caller = self.function_at(site)
        if caller is not None and caller.contains(insn.target):
            return True  # a local thunk's call
        callee = self.function_at(insn.target)
        if callee is not None and callee.name.removesuffix("@plt") in RETURNS_TWICE:
            return True  # what follows may run again later, after what was read before it went stale
        if callee is not None and callee.start in self.dispatching:
            return True  # a helper that dispatches a method itself
        return insn.target in self.methods or insn.target in self.thunks

    def find_dispatching(self, profiles):
        """The functions that entered a method in a run, that make an indirect call (a callback, `lfind`'s,
        may dispatch a method) or go through the PLT to a library that may, and those whose direct calls, or
        jumps to another function (a tail call), lead to one: a direct call to any of them may dispatch a
        method, as an indirect call may. The sanitizers' runtimes are not: their checks call back into no code
        of the program."""
        found = set()
        for f in self.functions:
            if f.start in self.methods or f.start in self.thunks or SANITIZER_RUNTIME.match(f.name):
                continue
            if f.name.endswith("@plt") or any(self.arch.is_call(i) and i.target is None for i in f.insns):
                found.add(f.start)
        for p in profiles:
            sources = [site for (site, callee), n in p.calls.items() if n and callee in self.methods]
            sources += [previous for (callee, previous, _), n in p.entries.items() if n and callee in self.methods]
            for site in sources:
                f = self.function_at(site)
                if f is not None and f.start not in self.methods:
                    found.add(f.start)
        callers = {}
        for f in self.functions:
            for insn in f.insns:
                if insn.target is not None and (self.arch.is_call(insn) or self.arch.is_branch(insn)):
                    callee = self.function_at(insn.target)
                    if callee is not None and callee is not f:
                        callers.setdefault(callee.start, set()).add(f.start)
        names = {f.start: f.name for f in self.functions}
        work = list(found)
        while work:
            for caller in callers.get(work.pop(), ()):
                if caller not in found and not SANITIZER_RUNTIME.match(names[caller]):
                    found.add(caller)
                    work.append(caller)
        self.dispatching = found

    def thunk(self, address):
        return self.thunks.get(address)

    def in_adjusting(self, address):
        """Whether `address` is in a thunk that adjusts `this` and goes on into a method."""
        f = self.function_at(address)
        return f is not None and f.start in self.adjusting

    def adjusted_entries(self, profile):
        """The entries into methods that adjusting thunks made, going on into the method they adjust for: each
        one the rest of an entry into the thunk, which a site accounts for."""
        made = sum(n for (site, callee), n in profile.calls.items()
                   if callee in self.methods and self.in_adjusting(site))
        made += sum(n for (callee, previous, _), n in profile.entries.items()
                    if callee in self.methods and self.in_adjusting(previous)
                    and not self.arch.is_call(self.by_address.get(previous)))
        return made

    def is_thunk_function(self, address):
        """Whether `address` is in a thunk: a function of its own, or a thunk inside another function."""
        if address in self.thunk_code:
            return True
        f = self.function_at(address)
        return f is not None and f.start in self.thunks

    def fixed_word(self, address):
        return None if self.image is None else self.image.fixed(address)

    def known(self, value):
        """The link-time value `value` stands for, if it has one: a constant, or a word read from a
        place the program cannot change."""
        if isinstance(value, Const):
            return value.value
        if isinstance(value, Sym) and isinstance(value.base, Loaded) and isinstance(value.base.address, Const):
            word = self.fixed_word(value.base.address.value)
            return None if word is None else word + value.offset
        return None


def joined(functions, arch, apart=()):
    """`functions`, each joined with the code it goes on into by a branch or by falling off its end: code
    that a symbol splits is one function's, so that a loop through both is seen as one. A branch enters
    another function's code when it lands other than at its entry, when it is conditional, or when the
    function's last instruction falls through into the next one. Functions at `apart` (the methods, the
    thunks) are never joined: entering them is a transfer the judge looks at."""
    starts = sorted((f.start, f) for f in functions)
    keys = [s for s, _ in starts]
    owner = {id(f): f for f in functions}
    falls = {}  # the last instruction of a function that falls into the next -> that function's entry

    def root(f):
        while owner[id(f)] is not f:
            f = owner[id(f)]
        return f

    def at(address):
        i = bisect.bisect_right(keys, address) - 1
        if i < 0:
            return None
        f = starts[i][1]
        return f if any(lo <= address <= hi for lo, hi in f.pieces) else None

    def join(f, g):
        if g is not None and g.start not in apart and f.start not in apart and root(g) is not root(f):
            owner[id(root(g))] = root(f)

    for n, (_, f) in enumerate(starts):
        for insn in f.insns:
            if insn.target is None or not arch.is_branch(insn) or f.contains(insn.target):
                continue
            g = at(insn.target)
            if g is not None and (insn.target != g.start or arch.is_conditional(insn)):
                join(f, g)
        last = f.insns[-1]
        if n + 1 < len(starts) and arch.flow(last, f).falls_through and not arch.is_call(last) \
                and not arch.is_padding(last) and starts[n + 1][1].start not in apart:
            join(f, starts[n + 1][1])
            falls[last.address] = starts[n + 1][1].start
    if all(owner[id(f)] is f for f in functions):
        return functions
    groups = {}
    for f in functions:
        groups.setdefault(id(root(f)), []).append(f)
    kept = []
    for group in groups.values():
        # The joined code is entered where no branch of the group goes: the entry of the function that
        # was called, not that of code its branches reach.
        targets = {i.target for f in group for i in f.insns if i.target is not None and arch.is_branch(i)}
        r = min(group, key=lambda f: (f.start in targets or f.start in falls.values(), f.start))
        kept.append(r)
        for f in group:
            if f is r:
                continue
            r.pieces = r.pieces + f.pieces
            r.insns = sorted(r.insns + f.insns, key=lambda i: i.address)
            for insn in f.insns:
                insn.function = r.name
        r.pieces = contiguous(r.pieces, falls)
    return sorted(kept, key=lambda f: f.start)


def contiguous(pieces, falls):
    """`pieces`, each that the one before falls into (`falls`: last address -> next entry) made one with it."""
    merged = []
    for lo, hi in sorted(pieces):
        if merged and falls.get(merged[-1][1]) == lo:
            merged[-1] = (merged[-1][0], hi)
        else:
            merged.append((lo, hi))
    return merged


def describe(value):
    base = getattr(value, "base", None)
    if isinstance(base, Computed):
        return f"it is computed at {base.site:x}"
    if isinstance(base, Loaded):
        return f"it is a word read from memory, plus {value.offset:#x}"
    if isinstance(base, Returned):
        return f"it is what the call at {base.site:x} returned"
    if isinstance(base, Entry):
        return f"it is what {base.register} held when the function was entered"
    return repr(value)


def read_at(read):
    """The address, as a plain value, that the read `read` (slot_read's (X, k)) was made at: X + k."""
    base, k = read
    return plain(Sym(base.base, base.offset + k)) if isinstance(base, Sym) else Const(base.value + k)


def slot_read(value):
    """For a value read from memory at X + k: (X, k); else None."""
    if isinstance(value, Sym) and value.offset == 0 and isinstance(value.base, Loaded):
        address = value.base.address
        if isinstance(address, Sym):
            return Sym(address.base), address.offset
        if isinstance(address, Const):
            return address, 0
    return None


PRIORITY = (DIRECT, PROMOTED, NOT_A_CALL, FOREIGN_TABLE, HOISTED, UNTRACED, ACCEPTED)


# -fsanitize=vptr's check of the dynamic type, called in the trip before the dispatch.
VPTR_CHECK = "__ubsan_handle_dynamic_type_cache_miss"
NULL_PAGE = 0x1000  # no program's data is mapped this low: a read from here faults
RELATIVE_SLOT = 8  # in a relative vtable, after the two destructors' 32-bit offsets


def through_null(value):
    """Whether `value` could only be had by reading memory through address 0 (plus a small offset): a path
    that faults before the transfer, no path to it. A read's address is one value, never alternatives: a
    read through alternatives is one read through each (values.load)."""
    if isinstance(value, Sym) and isinstance(value.base, Loaded):
        address = value.base.address
        return isinstance(address, Const) and address.value < NULL_PAGE or through_null(address)
    return False


def paths(value):
    """The alternatives of `value` that some path can have at a transfer: not those read through address 0,
    and not a null `this` (its vtable pointer could only be read through address 0)."""
    every = alternatives(value)
    kept = [v for v in every if not through_null(v) and v != Const(0)]
    return kept or list(every)


def one_word(a, b):
    """Whether `a` and `b` are offsets from one value, which tells them apart though the value is not known."""
    return isinstance(a, Sym) and isinstance(b, Sym) and plain(Sym(a.base)) == plain(Sym(b.base))


def undecided(this, objects):
    """Whether the object `this` may or may not be one of `objects`, those a vtable pointer was read from: its
    origin lost, or it or they words read where nothing is known of what was stored, and none an offset from
    the same value as it."""
    if any(one_word(this, o) for o in objects):
        return False
    return lost(this) or untracked(this) or any(map(untracked, objects))


def classify(event, program):
    """(shape, form, why) of one transfer whose target is a method: of the paths into it, the worst. Each
    path's target must be read through the vtable of an object `this` may be, and each object `this` may
    be must have its own path: a `this` that no target was read through is passed with another's table."""
    targets = paths(event.target)
    this = paths(event.this)
    results = [classify_one(t, this, event.how, program) for t in targets]
    worst = min(results, key=lambda r: PRIORITY.index(r[0]))
    if worst[0] == ACCEPTED:
        objects = {read_at(slot_read(slot_read(t)[0])) for t in targets}
        stray = [t for t in this if plain(t) not in objects]
        if any(undecided(t, objects) for t in stray):
            return UNTRACED, None, "the origin of the object passed as this is not traced"
        if stray:
            return FOREIGN_TABLE, None, (f"on a path where this is {describe(stray[0])}, the target is read from "
                                         "another object's vtable")
    return worst


def classify_one(target, this, how, program):
    """(shape, form, why) of one path's `target`, `this` being the alternatives the object may be."""
    methods = program.methods
    if how in How.DIRECT:
        return DIRECT, None, f"a {how} to {methods.get(target.value, hex(target.value))}"
    known = program.known(target)
    if known in methods:
        if isinstance(target, Const):
            return DIRECT, None, f"the target is the constant address of {methods[known]}"
        place = target.base.address.value
        if place in program.slots:
            return FOREIGN_TABLE, None, f"the target is read from the vtable slot at the fixed address {place:x}"
        return DIRECT, None, f"the target is read from the fixed place {place:x}, which holds {methods[known]}"
    if how in (How.JUMP, How.THUNK_JUMP):
        return NOT_A_CALL, None, "a jump, not a call, enters the method, from a function whose frame is still there"
    read = slot_read(target)
    if read is None and program.relative_points and not isinstance(target, Const):
        return UNTRACED, None, ("the program's vtables are relative (each slot a 32-bit offset from the vtable's "
                                "address point, as -fexperimental-relative-c++-abi-vtables lays them out): "
                                "the proof reads only slots that hold a function's address")
    if read is None and lost(target):
        return UNTRACED, None, "the target's origin is not traced"
    if read is None:
        return FOREIGN_TABLE, None, f"the target is not a word read from a table ({describe(target)})"
    table, k = read
    if untracked(table):
        return UNTRACED, None, "the target is a word read from an address the dataflow does not follow"
    if isinstance(table, Const) or program.known(table) is not None:
        return FOREIGN_TABLE, None, "the target is read from a table at a fixed address, not through the object"
    vptr = slot_read(table) if isinstance(table, Sym) else None
    # The object passed as this is where its vtable pointer was read: at a secondary base, this is the
    # object's address plus that base's offset, and so is the vtable pointer's address.
    # An object whose origin is lost, or read through an address the dataflow does not follow, is told apart
    # from this only by the read that gave it: where this is another offset from the same word, the two are
    # known to differ.
    at = read_at(vptr) if vptr is not None else None
    if at is not None and all(at != plain(t) for t in this) and not any(one_word(t, at) for t in this):
        if untracked(at):
            return UNTRACED, None, ("the object that the vtable pointer was read from is at an address the "
                                    "dataflow does not follow, and so may be the one passed as this or not")
        if any(undecided(t, [at]) for t in this):
            return UNTRACED, None, "the origin of the object passed as this is not traced"
    if vptr is None or all(read_at(vptr) != plain(t) for t in this):
        return FOREIGN_TABLE, None, ("the target is read from a table that is not the vtable of the object passed as "
                                     "this")
    if k not in program.offsets:
        return FOREIGN_TABLE, None, f"the target is read from vtable offset {k}, not the slot that holds a method"
    if target.old:
        return HOISTED, None, "the target was read before an earlier call (above the loop, or shared between calls)"
    if target.inner_old:
        return HOISTED, None, "the vtable pointer was read before an earlier call (above the loop, or shared)"
    form = {How.THUNK: program.arch.THUNK_FORM, How.INLINE_THUNK: "retpoline", How.TAIL_JUMP: "tail call",
            How.TAIL_THUNK: f"tail call + {program.arch.THUNK_FORM}"}.get(how, "plain")
    return ACCEPTED, form, "target read from the object's vtable in the same trip as the call"


def may_reach_method(target, program):
    """Whether `target` may be a method on some path: anything but another slot of a vtable pointer
    (a destructor's)."""
    for t in paths(target):
        read = slot_read(t)
        if read is None or read[1] in program.offsets or slot_read(read[0]) is None:
            return True
    return False


def guards(events, program):
    """Compares of a value with a method's address or a vtable's address point: a promoted call's guard,
    unless the branch after it goes to a trap (a CFI check that allows one vtable)."""
    found = []
    for e in events:
        if e.kind != Kind.COMPARE or traps_after(e.insn, program):
            continue
        for v in (a for operand in e.operands for a in alternatives(operand)):
            k = program.known(v)
            if k in program.methods:
                found.append((e, f"compares with the address of {program.methods[k]}"))
            elif k in program.points:
                found.append((e, f"compares with the vtable address point {k:x}"))
    return found


def derived_from(value, vptr):
    """Whether `value` is `vptr` plus an offset, or was computed from it."""
    for v in alternatives(value):
        if isinstance(v, Sym) and plain(Sym(v.base)) == vptr:
            return True
        if isinstance(v, Sym) and isinstance(v.base, Computed):
            if any(plain(Sym(i.base)) == vptr for i in v.base.inputs if isinstance(i, Sym)):
                return True
    return False


def cfi_checked(events, event, program):
    """Whether the vtable pointer that `event`'s target was read through is checked first: compared,
    or something computed from it, with the branch after the compare going to a trap (clang's CFI)."""
    vptrs = set()
    for t in alternatives(event.target):
        read = slot_read(t)
        if read is not None:
            vptrs.add(plain(read[0]))
    return any(e.kind == Kind.COMPARE and any(derived_from(v, p) for v in e.operands for p in vptrs)
               and traps_after(e.insn, program) for e in events)


def traps_after(insn, program):
    """Whether the instruction after `insn` is a conditional branch to a trap."""
    function = program.function_at(insn.address)
    at = next((n for n, i in enumerate(function.insns) if i.address == insn.address), None)
    if at is None or at + 1 >= len(function.insns):
        return False
    branch = function.insns[at + 1]
    if branch.target is None or not program.arch.is_conditional(branch):
        return False
    trap = program.by_address.get(branch.target)
    return trap is not None and program.arch.is_trap(trap)


def analysed(program, functions):
    """Events of each function, from the dataflow."""
    return {f.start: dataflow.analyse(f, program.arch, program) for f in functions}


def hot_functions(program, profiles):
    """The functions that call a method or a thunk, and, in the run with the most entries into the methods, those
    that run at least as many instructions as there were entries: where a method's body may have been inlined."""
    found = {}
    for p in profiles:
        sources = [site for site, callee in p.calls if callee in program.methods or callee in program.thunks]
        sources += [previous for callee, previous, _ in p.entries if callee in program.methods]
        # A method entered from a thunk that a jump entered: the jump is in the function the last call entered.
        for callee, previous, last in p.entries:
            insn = program.by_address.get(last) if callee in program.methods else None
            if insn is not None and program.is_thunk_function(previous) and insn.target is not None:
                sources.append(insn.target)
        for site in sources:
            f = program.function_at(site)
            if f is not None and f.start not in program.thunks and f.start not in program.adjusting:
                found[f.start] = f
    seek = {}
    if program.seek_guards:
        named = set(program.methods) | program.points
        for f in program.functions:
            ran = any(i.address in program.ran for i in f.insns)
            if f.start in program.methods or f.start in program.thunks or not ran:
                continue
            if any(a in named for i in f.insns if not (program.arch.is_call(i) or program.arch.is_branch(i))
                   for a in (i.target, i.noted, *constants_in(i.operands))):
                seek[f.start] = f
    busiest = max(profiles, key=lambda p: sum(p.executed.get(t, 0) for t in program.methods), default=None)
    most = sum(busiest.executed.get(t, 0) for t in program.methods) if busiest else 0
    if most >= 100:
        work = {}
        for address, n in busiest.executed.items():
            f = program.function_at(address)
            if f is not None and f.start not in program.methods and f.start not in program.thunks:
                work[f.start] = work.get(f.start, 0) + n
                if work[f.start] >= most:
                    found[f.start] = f
    # A function read only for its guards is judged only where the counters saw it enter a method: what else it
    # does (a library's jumps, a loop that does not settle) is not the calls'.
    program.guard_only = set(seek) - set(found)
    found.update(seek)
    return sorted(found.values(), key=lambda f: f.start)


def constants_in(operands):
    """The hexadecimal numbers written in an instruction's operands (an immediate: `$0x401a80`, `#0x10`)."""
    return [int(w, 16) for w in re.findall(r"0x[0-9a-f]+", operands)]


class Counted:
    """How a site's entries are counted."""
    EXECUTED = "executed"  # as the site's instruction ran: a transfer through a thunk, which enters the method
    JUMPS = "jumps"  # as the calls and the entries from a jump
    CALLS = "calls"


def entries(address, how, profile, methods):
    """How often, in `profile`, the site at `address` entered a method, counted as `how` says."""
    if how == Counted.EXECUTED:
        return profile.executed.get(address, 0)
    calls = sum(n for (s, c), n in profile.calls.items() if s == address and c in methods)
    if how == Counted.JUMPS:
        # callgrind counts a jump into another function as a call from the jump; qemu, whose calls are only
        # those made by a call instruction, as an entry from it.
        calls += sum(n for (c, previous, _), n in profile.entries.items() if previous == address and c in methods)
    return calls


def reads_ran(program, events, transfers, sites, counted, profiles, expected):
    """An accepted site's two reads, the vtable pointer's and the target's, must run at least as often as the
    site enters a method: the dataflow follows the control flow that the code shows, and a return to code
    that ran before (longjmp, a signal handler, a fork) is not in it. A site whose reads ran fewer times
    made some of its calls through a target read before: hoisted."""
    for site in sites:
        if not site.accepted or site.address not in counted:
            continue
        e = transfers[site.address]
        loads = {}  # plain value -> addresses of the instructions that read it
        for x in events[program.function_at(site.address).start]:
            if x.kind == Kind.LOAD:
                for v in alternatives(x.target):
                    loads.setdefault(plain(v), set()).add(x.insn.address)

        # Of the instructions that read the same value, the last up to the site (where the trip's own read
        # sits), or every one where none is before it. Only those that ran: one on a path the runs never took
        # (a block a profile moved past the site) read nothing for these calls.
        def nearest(value):
            at = loads.get(plain(value), set())
            ran = {a for a in at if program.ran is None or a in program.ran}
            at = ran or at
            before = [a for a in at if a <= site.address]
            return {max(before)} if before else at

        reads = {"target": set(), "vtable pointer": set()}
        for t in alternatives(e.target):
            read = slot_read(t)
            if read is not None:
                reads["target"] |= nearest(t)
                reads["vtable pointer"] |= nearest(read[0])
        for p, (args, _) in zip(profiles, expected):
            made = entries(site.address, counted[site.address], p, program.methods)
            for what, at in reads.items():
                ran = sum(p.executed.get(a, 0) for a in at)
                if at and ran < made:
                    site.shape, site.form = HOISTED, None
                    site.why = (f"{args}: the {what}'s reads ran {ran} times, and the site entered a method {made} "
                                f"times: some of its calls used a {what} read before")
                    break
            if not site.accepted:
                break


def misplaced(function, program):
    """Why a branch or call of `function` that ran goes to a place the disassembly starts no instruction at
    (the middle of an instruction, or no code), where one does: the control-flow graph does not hold what
    runs there. None where none does. Bytes of data between instructions (clang's -fsanitize=function
    signature, jumped over) disassemble into branches that never run."""
    section_at = getattr(program.image, "section_at", lambda address: None)
    for insn in function.insns:
        if insn.target is None or insn.target in program.by_address:
            continue
        if program.ran is not None and insn.address not in program.ran:
            continue
        if not (program.arch.is_branch(insn) or program.arch.is_call(insn)):
            continue
        at = program.function_at(insn.target)
        section = section_at(insn.target)
        if at is None and (section is None or not section.flags & SHF_EXECINSTR):
            continue  # outside the program's code: what runs there is no part of this function's graph
        inside = next((i for i in reversed(at.insns) if i.address < insn.target), None) if at else None
        where = f", inside `{inside}` at {inside.address:x}" if inside else ""
        return f"`{insn}` at {insn.address:x} goes to {insn.target:x}, where no instruction starts{where}"
    return None


def entered_sites(program, profiles, events):
    """{site: names of the methods it entered} from the counts: the instruction each entry came from (for a method
    entered from a thunk, the call into the thunk; for an adjusting thunk's jump, none: its entry is the
    thunk's)."""
    methods = program.methods
    # qemu's last call before a thunk that a jump entered is the call into the function that jumped: the
    # entries are that jump's, where the called function has one.
    jumps_to_thunk = {}
    for evs in events.values():
        for e in evs:
            if e.how in (How.TAIL_THUNK, How.THUNK_JUMP):
                jumps_to_thunk.setdefault(e.insn.function, []).append(e.insn.address)
    calls_into = {}
    for f in program.functions:
        for insn in f.insns:
            called = insn.target is not None and program.arch.is_call(insn)
            callee = program.function_at(insn.target) if called else None
            if callee is not None and len(jumps_to_thunk.get(callee.name, ())) == 1:
                calls_into[insn.address] = jumps_to_thunk[callee.name][0]
    entered_from = {}
    for p in profiles:
        for (site, callee), n in p.calls.items():
            if callee in methods and n and not program.in_adjusting(site):
                entered_from.setdefault(site, set()).add(methods[callee])
        for (callee, previous, last_call), n in p.entries.items():
            if callee in methods and n and not program.in_adjusting(previous):
                site = last_call if program.is_thunk_function(previous) else previous
                site = calls_into.get(site, site)
                entered_from.setdefault(site, set()).add(methods[callee])
    return entered_from


def forms_of(form, event, program, events):
    """The full form of an accepted site: its transfer's, with what the methods and its function add."""
    forms = [form]
    if any(program.arch.is_cet_entry(program.by_address.get(t)) for t in program.methods):
        forms.append("CET")
    function = program.function_at(event.insn.address)
    if cfi_checked(events[function.start], event, program):
        forms.append("CFI")
    if program.arch.speculation_hardened(function):
        forms.append("SLH")
    if any(VPTR_CHECK in (i.symbol or "") for i in function.insns if program.arch.is_call(i)):
        forms.append("vptr check")
    return " + ".join(forms)


def judged_transfers(program, profiles, events, transfers, entered_from):
    """(sites, {site: how its entries are counted}): a Site for each transfer that entered a method, or that may
    (through a thunk, or directly to one), by its shape."""
    sites, counted = [], {}
    for address, e in sorted(transfers.items()):
        reaches = address in entered_from
        guard_only = program.function_at(address).start in program.guard_only
        via_thunk = e.how in How.THUNKED and any(p.executed.get(address, 0) for p in profiles) and not guard_only
        if not reaches and not (via_thunk and may_reach_method(e.target, program)):
            if guard_only or not (e.how in How.DIRECT and program.known(e.target) in program.methods):
                continue
        shape, form, why = classify(e, program)
        if shape == ACCEPTED:
            form = forms_of(form, e, program, events)
        sites.append(Site(address, e.insn.function, shape, why, form, ", ".join(sorted(entered_from.get(address, ())))))
        counted[address] = (Counted.EXECUTED if e.how in How.THUNKED else
                            Counted.JUMPS if e.how in (How.JUMP, How.TAIL_JUMP) else Counted.CALLS)
    return sites, counted


def function_findings(program, events, transfers, entered_from, sites, counted):
    """What the functions' dataflow says beyond each transfer, added to `sites`: an accepted site in a function
    with a jump the proof cannot follow is untraced; a promoted call's guard; a function whose dataflow did not
    settle, and the sites in it the counters saw. Returns the functions that did not settle."""
    for site in sites:
        f = program.function_at(site.address)
        jump = next((e.insn for e in events.get(f.start, ()) if e.kind == Kind.UNRESOLVED), None)
        if site.accepted and jump is not None:
            site.shape, site.form = UNTRACED, None
            site.why = (f"`{jump}` at {jump.address:x} may jump to any place of the function, which the proof "
                        f"cannot follow")
        astray = misplaced(f, program)
        if site.accepted and astray is not None:
            site.shape, site.form, site.why = UNTRACED, None, astray
        astray = misplaced(f, program)
        if site.accepted and astray is not None:
            site.shape, site.form, site.why = UNTRACED, None, astray
    for e, why in guards([x for evs in events.values() for x in evs], program):
        sites.append(Site(e.insn.address, e.insn.function, PROMOTED, f"`{e.insn}` {why}"))
    # A function whose dataflow did not settle gave no events to judge its sites by: it is named.
    unsettled = {e.insn.function: e.insn for start, evs in events.items() for e in evs
                 if e.kind == Kind.UNSETTLED and start not in program.guard_only}
    for name, entry in unsettled.items():
        sites.append(Site(entry.address, name, UNTRACED,
                          f"the dataflow over {name} did not settle within {dataflow.MAX_PASSES} passes a block"))
    # Sites that the dataflow never reached, yet the counters saw enter a method.
    for address in sorted(set(entered_from) - set(transfers)):
        insn = program.by_address.get(address)
        if insn is None or address in counted:
            continue
        why = "the dataflow over its function did not settle" if insn.function in unsettled else \
            "its function was not analysed"
        sites.append(Site(address, insn.function, UNTRACED, f"`{insn}` enters a method, and {why}"))
        counted[address] = Counted.CALLS
    return unsettled


def count_findings(program, profiles, expected, counted, unsettled):
    """Findings of the counts: each method entered as often as each command line asks (where it is known), every
    entry accounted for by a judged site, and each run one process."""
    methods = program.methods
    findings = []
    past = {}  # (site, callee, method) -> [the first command line, calls] of a call past a method's start
    for p, (args, want) in zip(profiles, expected):
        if p.processes > 1:
            findings.append(Site(0, "", UNEXPLAINED, f"{args}: the program ran as {p.processes} processes, and the "
                                                     "counter sees only the first"))
        for (site, callee), n in p.calls.items():
            f = program.function_at(callee)
            if n and f is not None and f.start in methods and callee != f.start and program.function_at(site) is not f:
                past.setdefault((site, callee, f.start), [args, 0])[1] += n
        total = -program.adjusted_entries(p)
        for address, name in methods.items():
            got = p.executed.get(address, 0)
            total += got
            if want is None:
                continue  # a command line of a program whose counts are not known: only the sites account
            if got < want:
                findings.append(Site(address, name, INLINED, f"{args}: {name} entered {got} times, expected {want}"))
            elif got > want:
                findings.append(Site(address, name, UNEXPLAINED,
                                     f"{args}: {name} entered {got} times, expected {want}"))
        explained = sum(entries(address, how, p, methods) for address, how in counted.items())
        # Where a function did not settle, entries that no call edge shows (a thunk's `ret`) had no site to count
        # them: the program is not judged, not rejected, for them.
        if explained != total and not unsettled:
            findings.append(Site(0, "", UNEXPLAINED,
                                 f"{args}: the methods were entered {total} times, and the judged sites account "
                                 f"for {explained}"))
    # Past its first instruction a method is entered where the counts of its entries do not look.
    for (site, callee, start), (args, n) in sorted(past.items()):
        caller = program.function_at(site)
        findings.append(Site(site, caller.name if caller else "", UNEXPLAINED,
                             f"{n} calls, the first in {args}: {site:x} calls into {methods[start]} at {callee:x}, "
                             f"{callee - start} bytes past its start"))
    return findings


def unheld_code(program, profiles, expected):
    """A finding where a counter counted code, in the program's code, at an address where the file's disassembly
    starts no instruction: what ran there is not what the static judge read (a call written over the file's in
    memory, a jump into the middle of an instruction). The first such address of the first run that has one."""
    section_at = getattr(program.image, "section_at", lambda address: None)

    def in_code(address):
        s = section_at(address)
        return program.function_at(address) is not None or (s is not None and s.flags & SHF_EXECINSTR)
    for p, (args, _) in zip(profiles, expected):
        astray = counters.unheld(p, program.by_address, in_code)
        if astray:
            at = astray[0]
            f = program.function_at(at)
            inside = next((i for i in reversed(f.insns) if i.address < at), None) if f else None
            where = f", inside `{inside}` at {inside.address:x}" if inside else ""
            more = f" (and at {len(astray) - 1} more)" if len(astray) > 1 else ""
            return [Site(at, f.name if f else "", UNTRACED,
                         f"{args}: code ran at {at:x}, where the file's disassembly starts no instruction{where}"
                         f"{more}: code ran that the file does not hold, which the static judge did not read")]
    return []


def judge(program, profiles, expected):
    """Sites and findings for `profiles`, one per command line, each with its `expected` method count (None where
    it is not known).

    Returns (sites, findings): a Site per instruction that transfers control into a method, a
    promoted guard or a count that disagrees."""
    program.ran = {a for p in profiles for a, n in p.executed.items() if n}
    program.find_dispatching(profiles)
    events = analysed(program, hot_functions(program, profiles))
    transfers = {e.insn.address: e for evs in events.values() for e in evs if e.kind == Kind.TRANSFER}
    entered_from = entered_sites(program, profiles, events)
    sites, counted = judged_transfers(program, profiles, events, transfers, entered_from)
    unsettled = function_findings(program, events, transfers, entered_from, sites, counted)
    reads_ran(program, events, transfers, sites, counted, profiles, expected)
    for site in sites:
        if site.address in counted:
            site.entries = sum(entries(site.address, counted[site.address], p, program.methods) for p in profiles)
    return sites, count_findings(program, profiles, expected, counted, unsettled) + unheld_code(program, profiles,
                                                                                                expected)
