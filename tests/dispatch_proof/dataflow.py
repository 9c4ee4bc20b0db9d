"""Forward dataflow over one function's control-flow graph, to a fixed point.

The architecture says where each instruction may go (`flow`) and what it does to the registers and
stack slots (`step`). The state at the start of a block is the join of the states on every edge into
it, back edges of loops included, so that a value kept around a loop is seen as kept.
"""

from dataclasses import dataclass, field

MAX_PASSES = 200


@dataclass
class Flow:
    """Where control may go after an instruction, within its function."""
    targets: list = field(default_factory=list)
    falls_through: bool = True
    ends_block: bool = False
    local_call: bool = False  # a call to a label of its own function (an inline retpoline)


@dataclass
class Event:
    """Something the judge looks at, recorded by an architecture's `step`."""
    kind: str  # "transfer" (control may leave for a computed or fixed target) or "compare"
    insn: object
    target: object = None  # the value of the target, for a transfer
    this: object = None  # the value passed as `this`, for a transfer
    how: str = ""  # "call", "jump", "thunk", "inline thunk", "direct call", "direct jump"
    operands: tuple = ()  # the values compared, for a compare


def blocks(function, arch):
    insns = function.insns
    at = {insn.address: n for n, insn in enumerate(insns)}
    leaders = {0}
    flows = [arch.flow(insn, function) for insn in insns]
    for n, f in enumerate(flows):
        for t in f.targets:
            if t in at:
                leaders.add(at[t])
        if f.ends_block and n + 1 < len(insns):
            leaders.add(n + 1)
    starts = sorted(leaders)
    result = {}
    for k, s in enumerate(starts):
        e = starts[k + 1] if k + 1 < len(starts) else len(insns)
        result[s] = (insns[s:e], flows[e - 1], e if e < len(insns) else None)
    return result, at


def analyse(function, arch, context):
    """Runs the dataflow over `function`; returns the events its instructions record."""
    graph, at = blocks(function, arch)
    entry = arch.entry_state()
    states = {0: entry}
    work = [0]
    passes = 0
    while work:
        passes += 1
        if passes > MAX_PASSES * max(1, len(graph)):
            break
        b = work.pop()
        insns, flow, following = graph[b]
        state = states[b].copy()
        for insn in insns[:-1]:
            arch.step(insn, state, context, None)
        before = state.copy()
        arch.step(insns[-1], state, context, None)
        edges = []
        for t in flow.targets:
            if t in at:
                edges.append((at[t], arch.entered(before, insns[-1]) if flow.local_call else state))
        if flow.falls_through and following is not None:
            edges.append((following, state))
        for successor, out in edges:
            if successor not in states:
                states[successor] = out.copy()
                work.append(successor)
            elif states[successor].join(out):
                work.append(successor)
    events = []
    for b, state in states.items():
        state = state.copy()
        for insn in graph[b][0]:
            arch.step(insn, state, context, events)
    events.sort(key=lambda e: e.insn.address)
    return events
