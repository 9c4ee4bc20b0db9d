"""What the dataflow knows about a register or a stack slot at one point of a function.

A value is `TOP` (nothing known), a `Const` (fixed at link time), or a `Sym`: a symbolic base plus a
constant offset. A symbolic base is where the value came from: a register as the function was
entered, the stack pointer at entry, the result of a call, or a read from memory at an address that
is itself a value. A `Sym` that holds a read from memory also says whether that read is older than
the last call made since (`old`), and whether the address it was read from was (`inner_old`): a
call may change memory, so a value read before it is not what that memory holds afterwards.
"""

from dataclasses import dataclass

MASK = 2**64 - 1


class Top:
    """Nothing is known."""
    __slots__ = ()

    def __repr__(self):
        return "TOP"


TOP = Top()


@dataclass(frozen=True)
class Const:
    value: int

    def __repr__(self):
        return f"{self.value:#x}"


@dataclass(frozen=True)
class Entry:
    """A register's value as the function was entered."""
    register: str


@dataclass(frozen=True)
class StackBase:
    """The stack pointer as the function was entered."""


@dataclass(frozen=True)
class Returned:
    """What the call at `site` returned."""
    site: int


@dataclass(frozen=True)
class Computed:
    """What the arithmetic at `site` made of values that are not all constants; `inputs` are the
    values it was made of (without their own inputs, so that a loop cannot grow them). `lost`: one of them
    was unknown, so the value is unknown too, its constant inputs kept (a jump table's address)."""
    site: int
    inputs: frozenset = frozenset()
    lost: bool = False


@dataclass(frozen=True)
class Loaded:
    """A word read from memory at `address` (a value, with its own age left out)."""
    address: object


@dataclass(frozen=True)
class Untracked:
    """An address the dataflow does not follow (one that grows through a loop over an array, say), at the
    instruction `site` that read through it: the word read there is named by that read, so that what is
    read through it in turn (an object's vtable pointer, its slot) keeps where it came from."""
    site: int


@dataclass(frozen=True)
class Sym:
    base: object
    offset: int = 0
    old: bool = False
    inner_old: bool = False

    def __repr__(self):
        flags = "".join(f for f, on in (("!old", self.old), ("!inner_old", self.inner_old)) if on)
        return f"<{self.base!r}{self.offset:+#x}{flags}>"


@dataclass(frozen=True)
class Alt:
    """One of a few values, by the path taken: what a join of unlike values keeps."""
    values: frozenset

    def __repr__(self):
        return "{" + " | ".join(sorted(map(repr, self.values))) + "}"


def untracked(value):
    """Whether `value` is an address the dataflow does not follow (named by the read through it), or the word
    read there."""
    if isinstance(value, Sym) and isinstance(value.base, Loaded):
        value = value.base.address
    return isinstance(value, Sym) and isinstance(value.base, Untracked)


STACK = Sym(StackBase())
MAX_DEPTH = 6
MAX_ALTERNATIVES = 4


def alternatives(value):
    return value.values if isinstance(value, Alt) else (value,)


def either(values):
    """The value that is one of `values`."""
    flat = set()
    for v in values:
        flat.update(alternatives(v))
    if TOP in flat or len(flat) > MAX_ALTERNATIVES:
        return TOP
    merged = {}
    for v in flat:
        key = (v.base, v.offset) if isinstance(v, Sym) else v
        if key in merged and isinstance(v, Sym):
            w = merged[key]
            v = Sym(v.base, v.offset, v.old or w.old, v.inner_old or w.inner_old)
        merged[key] = v
    flat = set(merged.values())
    return next(iter(flat)) if len(flat) == 1 else Alt(frozenset(flat))


def each(operation):
    """`operation`, applied to each alternative of an `Alt`."""
    def applied(value, *args):
        if isinstance(value, Alt):
            return either(operation(v, *args) for v in value.values)
        return operation(value, *args)
    applied.__doc__ = operation.__doc__
    return applied


def signed(x):
    return x - 2**64 if x >> 63 else x


OPERATIONS = {
    "add": lambda x, y: x + y, "sub": lambda x, y: x - y, "mul": lambda x, y: x * y,
    "and": lambda x, y: x & y, "or": lambda x, y: x | y, "xor": lambda x, y: x ^ y,
    "shl": lambda x, y: x << (y & 63), "shr": lambda x, y: x >> (y & 63), "sar": lambda x, y: signed(x) >> (y & 63),
}


def constants(value):
    """Whether `value` is one of a few constants: a mask that is all ones on one path and 0 on another."""
    return isinstance(value, Alt) and all(isinstance(v, Const) for v in value.values)


def arithmetic(operation, a, b, site):
    """`a OPERATION b`, as the instruction at `site` computes it; OPERATION is a key of OPERATIONS."""
    if constants(b):
        return either(arithmetic(operation, a, v, site) for v in b.values)
    if constants(a):
        return either(arithmetic(operation, v, b, site) for v in a.values)
    if isinstance(b, Const) and not isinstance(a, Const):
        if b.value == 0 and operation in ("or", "xor", "shl", "shr", "sar") or \
                b.value == MASK and operation == "and":
            return a
        if b.value == 0 and operation in ("and", "mul") or b.value == MASK and operation == "or":
            return Const(b.value)
        if operation == "sar" and b.value == 63 and any(isinstance(v, Sym) and v.base == StackBase()
                                                       for v in alternatives(a)):
            # The stack pointer's sign (speculative load hardening's mask): a user stack is below
            # the top half of the address space, so on every path that retires it is 0.
            return Const(0)
    # Something unknown plus a constant is unknown, and keeps that constant (a jump table's address).
    if operation in ("add", "sub") and isinstance(b, Const) and a is not TOP:
        return offset(a, b.value if operation == "add" else -b.value)
    if operation == "add" and isinstance(a, Const) and b is not TOP:
        return offset(b, a.value)
    if isinstance(a, Const) and isinstance(b, Const):
        return Const(OPERATIONS[operation](a.value, b.value) & MASK)
    return computed(site, a, b)


def computed(site, *operands):
    """The result of arithmetic at `site` on `operands`, which are not all constants: unknown (`lost`)
    where one of them is."""
    inputs, unknown = set(), False
    for operand in operands:
        for v in alternatives(operand):
            if isinstance(v, Const):
                inputs.add(v)  # a table's address, for one: what an indirect jump's target was made from
            elif isinstance(v, Sym):
                base = Computed(v.base.site, lost=v.base.lost) if isinstance(v.base, Computed) else v.base
                inputs.add(plain(Sym(base, v.offset)))
            unknown = unknown or lost(v)
    return Sym(Computed(site, frozenset(inputs), unknown))


def lost(value):
    """Whether nothing is known of `value`'s origin: unknown, or computed from something unknown."""
    return value is TOP or isinstance(value, Sym) and isinstance(value.base, Computed) and value.base.lost


def depth(value):
    if isinstance(value, Sym) and isinstance(value.base, Loaded):
        return 1 + depth(value.base.address)
    return 0


@each
def plain(value):
    """`value` with every age mark removed, at every depth: where it came from, and nothing else."""
    if isinstance(value, Sym):
        base = Loaded(plain(value.base.address)) if isinstance(value.base, Loaded) else value.base
        return Sym(base, value.offset)
    return value


@each
def offset(value, delta):
    """`value` + `delta`."""
    if isinstance(value, Const):
        return Const((value.value + delta) & MASK)
    if isinstance(value, Sym):
        # Offsets wrap as addresses do: adding 2^64 - 16 is subtracting 16.
        return Sym(value.base, signed((value.offset + delta) & MASK), value.old, value.inner_old)
    return TOP


@each
def load(address):
    """The value read from memory at `address` now."""
    if lost(address) or depth(address) >= MAX_DEPTH:
        return TOP
    old = isinstance(address, Sym) and address.old
    return Sym(Loaded(plain(address)), 0, False, old)


def holds_load(value):
    return isinstance(value, Sym) and (isinstance(value.base, Loaded) or value.old)


@each
def aged(value):
    """`value` after a call: a value read from memory is now older than that call."""
    if holds_load(value) and not value.old:
        return Sym(value.base, value.offset, True, value.inner_old)
    return value


def refined(value, relation, constant):
    """`value` where it is known to be equal ("eq") or unequal ("ne") to `constant`, or to have none ("clear")
    or some ("set") of the bits of the mask `constant` set; None where no alternative of it can be, so that
    the edge that says so is not taken."""
    if relation in ("clear", "set"):
        kept = [v for v in alternatives(value)
                if not isinstance(v, Const) or bool(v.value & constant) == (relation == "set")]
        return either(kept) if kept else None
    if relation == "eq":
        if value is TOP or any(not isinstance(v, Const) or v.value == constant for v in alternatives(value)):
            return Const(constant)
        return None
    if value is TOP:
        return TOP
    kept = [v for v in alternatives(value) if v != Const(constant)]
    return either(kept) if kept else None


def join(a, b):
    return a if a == b else either((a, b))


def incoming(at):
    """What the stack slot at offset `at` from the stack pointer at entry holds before this function writes
    it: above the entry stack pointer, the caller's (arguments passed on the stack), read as memory."""
    return Sym(Loaded(Sym(StackBase(), at))) if at > 0 else TOP


def elsewhere(address):
    """Whether `address` cannot be in this function's frame: a fixed address, or one made of what a
    register held at entry (the frame was made after)."""
    return all(isinstance(v, Const) or isinstance(v, Sym) and isinstance(v.base, Entry) for v in alternatives(address))


class State:
    """Registers and stack slots (by offset from the stack pointer at entry) at one point."""
    __slots__ = ("regs", "stack", "dispatching", "sp", "escaped", "loads", "site")

    def __init__(self, regs=None, stack=None, dispatching=None, sp=None, escaped=frozenset()):
        self.regs = regs or {}
        self.stack = stack or {}
        # Whether the call at an address may dispatch a method: only such a call makes the reads before it
        # old. None: every call may.
        self.dispatching = dispatching
        self.sp = sp  # the stack pointer's name
        # The stack slots whose address has escaped (was computed into a register, passed or stored): a
        # store through a pointer of unknown origin, or a call, may write them.
        self.escaped = escaped
        self.loads = None  # where a list, each word read from memory is noted in it
        self.site = None  # the address of the instruction being stepped, where the dataflow says

    def copy(self):
        return State(dict(self.regs), dict(self.stack), self.dispatching, self.sp, self.escaped)

    def escape(self, value, but=None):
        """Marks the stack slots that `value` may point to, other than `but`, as escaped."""
        found = {v.offset for v in alternatives(value) if isinstance(v, Sym) and v.base == StackBase()}
        found.discard(but)
        if found and not found <= self.escaped:
            self.escaped = self.escaped | found

    def get(self, reg):
        return self.regs.get(reg, TOP)

    def set(self, reg, value):
        if reg == self.sp and isinstance(value, Alt):
            # Speculative load hardening poisons the stack pointer (ORs in all ones, ANDs with 0) on a
            # mispredicted path only: on a path that retires it is the stack address it was.
            stack = [v for v in value.values if isinstance(v, Sym) and v.base == StackBase()]
            if len(stack) == 1:
                value = stack[0]
        if value is TOP:
            self.regs.pop(reg, None)
        else:
            if reg != self.sp:
                # A copy of the stack pointer (a frame pointer) points at no slot of its own yet.
                current = self.regs.get(self.sp)
                self.escape(value, current.offset if isinstance(current, Sym) else None)
            self.regs[reg] = value

    @staticmethod
    def narrow(value, bits):
        """`value` modulo 2^bits, as an address computed in that many bits: known only of a constant."""
        return Const(value.value & ((1 << bits) - 1)) if isinstance(value, Const) else TOP

    def slot(self, address):
        """The stack offset `address` points to, or None when it is not a stack address."""
        if isinstance(address, Sym) and address.base == StackBase():
            return address.offset
        return None

    def read(self, address, size=8):
        at = self.slot(address)
        if at is not None:
            value = self.stack.get(at, incoming(at)) if size == 8 else TOP
            # A slot of this function's frame whose address escaped holds what a call or a store through a
            # pointer left there: the word read. Any other is unknown (the return address is read as such).
            return self.untracked(value, size) if at < 0 and at in self.escaped else value
        value = self.untracked(load(address) if size == 8 else TOP, size)
        if self.loads is not None:
            self.loads.append(value)
        return value

    def untracked(self, value, size):
        """`value`, read as a word at the instruction being stepped; where nothing is known of it, the word
        that instruction read."""
        if value is TOP and size == 8 and self.site is not None:
            return Sym(Loaded(Sym(Untracked(self.site))))
        return value

    def write(self, address, value, size=8):
        self.escape(value)
        at = self.slot(address)
        if at is None:
            if not elsewhere(address):
                # A pointer of unknown origin may point at any slot whose address escaped: each now holds
                # what it held or what was stored.
                for o in self.reachable():
                    self.clobber(o, value if size == 8 else TOP)
            return
        for other in [o for o in self.stack if o < at + size and at < o + 8]:
            del self.stack[other]
        if size == 8 and value is not TOP:
            self.stack[at] = value

    def reachable(self):
        """The escaped slots that hold something known: what this function wrote, or the caller's."""
        for o in sorted(self.escaped):
            if o not in self.stack and incoming(o) is not TOP:
                self.stack[o] = incoming(o)
        return [o for o in self.stack if o in self.escaped]

    def clobber(self, at, value):
        """Slot `at` after a write that may have gone to it."""
        kept = either((self.stack[at], value)) if value is not TOP else TOP
        if kept is TOP:
            del self.stack[at]
        else:
            self.stack[at] = kept

    def forget_below(self, sp):
        """Forgets the stack slots below `sp`: the return address and a callee's frame go there."""
        at = self.slot(sp)
        for o in [o for o in self.stack if at is not None and o < at]:
            del self.stack[o]

    def after_call(self, clobbered, result_reg, site):
        """A call at `site`: the callee's frame goes below the stack pointer, it may change `clobbered`, and
        it returns its result in `result_reg`."""
        if self.sp:
            self.forget_below(self.regs.get(self.sp))
        for reg in clobbered:
            self.escape(self.regs.get(reg, TOP))  # passed
            self.regs.pop(reg, None)
        for o in self.reachable():
            # The callee may have written a slot whose address it could have: what it wrote is its own.
            self.clobber(o, Sym(Returned(site)))
        if self.dispatching is None or self.dispatching(site):
            self.regs = {r: aged(v) for r, v in self.regs.items()}
            self.stack = {o: aged(v) for o, v in self.stack.items()}
        if result_reg:
            self.regs[result_reg] = Sym(Returned(site))

    def refine(self, facts):
        """The state on an edge where each of `facts` (register, "eq" or "ne", constant) holds; None when
        one of them cannot."""
        state = self
        for register, relation, constant in facts:
            value = refined(self.get(register), relation, constant)
            if value is None:
                return None
            if state is self:
                state = self.copy()
            state.set(register, value)
        return state

    def join(self, other):
        """The state that holds on both paths; returns True when it differs from this one."""
        regs = {r: join(v, other.regs[r]) for r, v in self.regs.items() if r in other.regs}
        regs = {r: v for r, v in regs.items() if v is not TOP}
        stack = {o: join(v, other.stack[o]) for o, v in self.stack.items() if o in other.stack}
        stack = {o: v for o, v in stack.items() if v is not TOP}
        escaped = self.escaped | other.escaped
        changed = regs != self.regs or stack != self.stack or escaped != self.escaped
        self.regs, self.stack, self.escaped = regs, stack, escaped
        return changed
