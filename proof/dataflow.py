"""Forward dataflow over one function's control-flow graph, to a fixed point.

The architecture says where each instruction may go (`flow`) and what it does to the registers and
stack slots (`step`). The state at the start of a block is the join of the states on every edge into
it, back edges of loops included, so that a value kept around a loop is seen as kept.
"""

import re
from dataclasses import dataclass, field

from .values import STACK, Computed, Const, Entry, Loaded, State, Sym, alternatives, plain

# The most times each block of a function is analysed. What a block starts with only grows (joined, through a few
# alternatives to unknown), so a function settles in a few passes a block; one that reaches the limit has not
# settled, what was found by then is no fixed point, and the function's sites cannot be judged.
MAX_PASSES = 200


@dataclass
class Flow:
    """Where control may go after an instruction, within its function."""
    targets: list = field(default_factory=list)
    falls_through: bool = True
    ends_block: bool = False
    local_call: bool = False  # a call to a label of its own function (an inline retpoline)


class Kind:
    """What an Event is."""
    TRANSFER = "transfer"  # control may leave for a computed or fixed target
    COMPARE = "compare"
    UNRESOLVED = "unresolved"  # an indirect jump that may go to any place of its function
    LOAD = "load"  # a word read from memory, its value in `target`
    UNSETTLED = "unsettled"  # the pass limit was reached: the function's only event, at its entry


class How:
    """How a transfer goes."""
    CALL = "call"
    JUMP = "jump"
    TAIL_JUMP = "tail jump"  # from a function whose frame is gone
    THUNK = "thunk"  # a call to a thunk
    INLINE_THUNK = "inline thunk"  # a thunk's return inside the function
    TAIL_THUNK = "tail thunk"  # a jump to a thunk from a function whose frame is gone
    THUNK_JUMP = "thunk jump"  # a jump to a thunk, the frame still there
    DIRECT_CALL = "direct call"
    DIRECT_JUMP = "direct jump"
    DIRECT = (DIRECT_CALL, DIRECT_JUMP)
    # Through a thunk: the target is entered by the thunk, as often as the transfer runs.
    THUNKED = (THUNK, INLINE_THUNK, TAIL_THUNK, THUNK_JUMP)


@dataclass
class Event:
    """Something the judge looks at, recorded by an architecture's `step`."""
    kind: str  # a Kind
    insn: object
    target: object = None  # the value of the target, for a transfer
    this: object = None  # the value passed as `this`, for a transfer
    how: str = ""  # a How, for a transfer
    operands: tuple = ()  # the values compared, for a compare


def record(events, kind, insn, target=None, this=None, how="", operands=()):
    """Records an event, when `events` is a list: the last pass over a function asks for them."""
    if events is not None:
        events.append(Event(kind, insn, target, this, how, operands))


def entry_state(arch):
    """Every register as the function was entered; the stack pointer is the stack's base."""
    state = State({r: Sym(Entry(r)) for r in arch.GPRS if r != arch.STACK_POINTER})
    state.regs[arch.STACK_POINTER] = STACK
    state.sp = arch.STACK_POINTER
    return state


# Functions that do not return: the code after a call to one is another path's (a sanitizer's handler
# that does return, say), not the call's.
NO_RETURN = re.compile(r"^(__ubsan_handle_(?!dynamic_type_cache_miss)\w+_abort|abort|exit|_exit|__stack_chk_fail|"
                       r"__cxa_throw|__cxa_rethrow|_Unwind_Resume|__assert_fail|std::terminate\(\)|"
                       r"__asan_report_\w+|__cxa_bad_\w+)(@plt)?$")


def never_returns(insn):
    return insn.symbol is not None and bool(NO_RETURN.match(insn.symbol))


def blocks(function, arch, places=()):
    """{first instruction's index: (instructions, flow of the last, index that follows or None)} and
    {address: index}; `places` are where indirect jumps may go, which start blocks too."""
    insns = function.insns
    at = {insn.address: n for n, insn in enumerate(insns)}
    ends = function.piece_ends()
    leaders = {0, at[function.start]} | {at[p] for p in places if p in at}
    flows = [Flow(falls_through=False, ends_block=True) if arch.is_call(insn) and never_returns(insn)
             else arch.flow(insn, function) for insn in insns]
    for n, f in enumerate(flows):
        for t in f.targets:
            if t in at:
                leaders.add(at[t])
        if (f.ends_block or insns[n].address in ends) and n + 1 < len(insns):
            leaders.add(n + 1)
    starts = sorted(leaders)
    result = {}
    for k, s in enumerate(starts):
        e = starts[k + 1] if k + 1 < len(starts) else len(insns)
        following = e if e < len(insns) and insns[e - 1].address not in ends else None
        result[s] = (insns[s:e], flows[e - 1], following)
    return result, at


def frame_gone(state, arch):
    """Whether the function's frame is gone at this point: the stack pointer back at its entry value, the
    callee-saved registers and the return address as the caller left them. A jump from here leaves the
    function as a call would, with the caller's return address."""
    if state.get(arch.STACK_POINTER) != STACK or 0 in state.stack:
        return False
    kept = arch.CALLEE_SAVED + ((arch.LINK_REGISTER,) if arch.LINK_REGISTER else ())
    return all(plain(state.get(r)) == Sym(Entry(r)) for r in kept)


def padding(insns, arch):
    return all(arch.is_padding(i) for i in insns)


def leaves(event, function, context, gone):
    """Whether the indirect jump of `event` leaves `function`: a thunk's own jump, or, from a function whose
    frame is `gone`, a jump to fixed targets elsewhere or through a word read from memory (a tail call).
    Any other jump, with the frame still there, may stay in the function."""
    if event.insn.address in getattr(context, "thunk_code", ()):
        return True
    known = getattr(context, "known", lambda value: value.value if isinstance(value, Const) else None)
    for t in alternatives(event.target):
        fixed = known(t)
        if fixed is not None and not function.contains(fixed) and gone:
            continue
        if fixed is not None or not gone or not (isinstance(t, Sym) and isinstance(t.base, Loaded)):
            return False
    return True


def jump_targets(event, function, places, tables, context):
    """Where in `function` the indirect jump of `event` may go, or None when that is not known: its fixed
    targets, the entries of the tables its target was computed from, else every place in `places` (that
    the function's code takes the address of, or its tables hold)."""
    known = getattr(context, "known", lambda value: value.value if isinstance(value, Const) else None)
    found = set()
    for t in alternatives(event.target):
        k = known(t)
        if k is not None and function.contains(k):
            found.add(k)
        elif isinstance(t, Sym) and isinstance(t.base, Computed):
            for i in t.base.inputs:
                if isinstance(i, Const) and i.value in tables:
                    found |= tables[i.value]
    table = event.insn and tables.get(("indexed", event.insn.address))
    if table:
        found |= table
    return found or places or None


def table_entries(function, arch, image, starts):
    """{table address: places in `function` it holds} for the function's jump tables: one of absolute
    addresses that a jump indexes (keyed ("indexed", the jump's address)), or one of 32-bit offsets from the
    table's own address (what position-independent code indexes), at an address the function takes. Only
    a table the program cannot change is read: one in writable memory may hold anything by then."""
    found = {}
    if image is None:
        return found
    bases = {a for insn in function.insns if not (arch.is_branch(insn) or arch.is_call(insn))
             for a in (insn.noted, insn.target) if a is not None and not function.contains(a)}
    for insn in function.insns:
        table = arch.jump_table(insn)
        entries = set()
        while table is not None and (word := image.fixed(table)) is not None and word in starts:
            entries.add(word)
            table += arch.WORD
        if entries:
            found[("indexed", insn.address)] = entries
    for base in bases:
        at, entries = base, set()
        while (word := image.fixed(at)) is not None and (at == base or at not in bases):
            delta = word & 0xFFFFFFFF
            target = base + delta - ((delta >> 31) << 32)
            if target not in starts:
                break
            entries.add(target)
            at += 4
        if entries:
            found[base] = entries
    return found


def address_taken(function, arch):
    """The places in `function` whose address an instruction of it computes (a label's address taken)."""
    starts = {i.address for i in function.insns}
    found = set()
    for insn in function.insns:
        if arch.is_branch(insn) or arch.is_call(insn):
            continue
        for a in (insn.target, insn.noted):
            if a is not None and a in starts:
                found.add(a)
        for word in re.findall(r"\$?(0x[0-9a-f]+)", insn.operands):
            if int(word, 16) in starts and int(word, 16) != insn.address:
                found.add(int(word, 16))
    return found


def analyse(function, arch, context, computed_places=frozenset()):
    """Runs the dataflow over `function`; returns the events its instructions record. An indirect jump
    that stays in the function is an edge to where it may go; one whose targets cannot be known records
    an "unresolved" event, for the judge: any place of the function may follow it. Where such a jump
    remains, the labels whose addresses the dataflow saw computed (`adrp` and `add`) are places too, and
    the function is analysed again with them. A function that does not settle within MAX_PASSES passes a
    block records only an "unsettled" event."""
    starts = {i.address for i in function.insns}
    tables = table_entries(function, arch, getattr(context, "image", None), starts)
    places = address_taken(function, arch).union(*tables.values()) | computed_places
    graph, at = blocks(function, arch, places)
    unresolved = {}
    unplaced = set()
    first = at[function.start]
    entered = set()
    for b, (insns, flow, following) in graph.items():
        entered.update(at[t] for t in flow.targets if t in at)
        if flow.falls_through and following is not None:
            entered.add(following)
    dispatching = getattr(context, "may_dispatch", None)
    ran = getattr(context, "ran", None)
    states = {first: entry_state(arch)}
    states[first].dispatching = dispatching
    work = [first]
    passes = 0
    while True:
        if not work:
            # Code that no edge from the entry reaches (entered from elsewhere): nothing known there.
            # Only code that the counters saw run, where they ran: bytes of data between instructions
            # (clang's -fsanitize=function signature, jumped over) disassemble into code that never runs.
            unreached = [b for b in graph if b not in states and b not in entered and not padding(graph[b][0], arch)
                         and (ran is None or graph[b][0][0].address in ran)]
            if not unreached:
                break
            states[unreached[0]] = State(dispatching=dispatching, sp=arch.STACK_POINTER)
            work.append(unreached[0])
        passes += 1
        if passes > MAX_PASSES * len(graph):
            return [Event(Kind.UNSETTLED, function.insns[first])]
        b = work.pop()
        insns, flow, following = graph[b]
        state = states[b].copy()
        for insn in insns[:-1]:
            state.site = insn.address
            arch.step(insn, state, context, None)
        before = state.copy()
        jumps = []
        state.site = insns[-1].address
        arch.step(insns[-1], state, context, jumps)
        edges = []
        for e in jumps:
            gone = frame_gone(state, arch)
            if e.kind == Kind.TRANSFER and e.how == How.JUMP and not leaves(e, function, context, gone):
                targets = jump_targets(e, function, places, tables, context)
                if targets is None:
                    unresolved[e.insn.address] = e.insn
                for t in sorted(targets or ()):
                    if t in at and at[t] in graph:
                        edges.append((at[t], state))
                    elif t in at:
                        unplaced.add(t)  # a fixed target that starts no block: analysed again below
        taken, untaken = [], []
        if flow.targets and flow.falls_through and not flow.local_call and arch.is_conditional(insns[-1]):
            taken, untaken = arch.branch_facts(insns)
        for t in flow.targets:
            if t in at:
                edges.append((at[t], arch.entered(before, insns[-1]) if flow.local_call else state.refine(taken)))
        if flow.falls_through and following is not None:
            edges.append((following, state.refine(untaken)))
        if len(edges) == 2 and edges[0][0] == edges[1][0]:
            edges = [(edges[0][0], state)]  # a branch to the next instruction tells nothing
        for successor, out in edges:
            if out is None:
                continue  # what is known contradicts the edge: it is not taken
            if successor not in states:
                states[successor] = out.copy()
                work.append(successor)
            elif states[successor].join(out):
                work.append(successor)
    events = []
    for b, state in states.items():
        state = state.copy()
        for insn in graph[b][0]:
            n = len(events)
            state.loads = []
            state.site = insn.address
            arch.step(insn, state, context, events)
            for value in state.loads:
                record(events, Kind.LOAD, insn, target=value)
            state.loads = None
            for e in events[n:]:
                if e.how == How.JUMP and frame_gone(state, arch):
                    e.how = How.TAIL_JUMP
                thunk = context.thunk(e.target.value) if e.how == How.DIRECT_JUMP else None
                if thunk is not None:
                    # A jump to a retpoline thunk is an indirect jump to what its register holds.
                    e.target = state.get(thunk)
                    e.how = How.TAIL_THUNK if frame_gone(state, arch) else How.THUNK_JUMP
            if insn.target is not None and arch.is_conditional(insn) and not function.contains(insn.target):
                # A conditional branch into another function leaves this one as a jump would.
                record(events, Kind.TRANSFER, insn, Const(insn.target), state.get(arch.THIS), How.DIRECT_JUMP)
    if unplaced:
        return analyse(function, arch, context, computed_places | unplaced)
    if unresolved:
        seen = {v.value for state in states.values() for v in list(state.regs.values()) + list(state.stack.values())
                for v in alternatives(v) if isinstance(v, Const) and v.value in starts}
        if not seen <= places:
            return analyse(function, arch, context, computed_places | seen)
    for insn in unresolved.values():
        record(events, Kind.UNRESOLVED, insn)
    events.sort(key=lambda e: e.insn.address)
    return events
