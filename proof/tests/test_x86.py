"""The judge on hand-written x86-64 disassembly: every accepted form accepted, every other shape named."""

import unittest

from .flipper_code import X86
from .support import Image, counted, judged, program, ran_through, verdict

from .. import judge
from .. import x86

TICK, TICKS, TICK_METHOD = X86.TICK, X86.TICKS, X86.TICK_METHOD

PERIODIC = 0x401e40
THUNK = 0x401cc8
VTABLE_SLOT = 0x4af6e0  # vtable for flipper::Flipper + 0x20: the tick's slot

CET_TICK_METHOD = """
0000000000401d40 <flipper::Flipper::tick()>:
  401d40:	endbr64
  401d44:	xorb   $0x1,0x8(%rdi)
  401d48:	mov    %rdi,%rax
  401d4b:	ret
"""

RETPOLINE_THUNK = """
0000000000401cc8 <__x86_indirect_thunk_rax>:
  401cc8:	call   401cd4 <__x86_indirect_thunk_rax+0xc>
  401ccd:	pause
  401ccf:	lfence
  401cd2:	jmp    401ccd <__x86_indirect_thunk_rax+0x5>
  401cd4:	mov    %rax,(%rsp)
  401cd8:	ret
"""

# Four calls a trip, each reading the vtable pointer and the tick's slot anew.
PLAIN = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %rbp
  401101:	mov    %esi,%ebp
  401103:	push   %rbx
  401104:	mov    %rdi,%rbx
  401107:	sub    $0x8,%rsp
  40110b:	shr    $0x2,%ebp
  40110e:	je     40113a <flipper::send_ticks(flipper::Flipper&, int)+0x3a>
  401110:	mov    (%rbx),%rax
  401113:	mov    %rbx,%rdi
  401116:	call   *0x10(%rax)
  401119:	mov    (%rbx),%rax
  40111c:	mov    %rbx,%rdi
  40111f:	call   *0x10(%rax)
  401122:	mov    (%rbx),%rax
  401125:	mov    %rbx,%rdi
  401128:	call   *0x10(%rax)
  40112b:	mov    (%rbx),%rax
  40112e:	mov    %rbx,%rdi
  401131:	call   *0x10(%rax)
  401134:	sub    $0x1,%ebp
  401137:	jne    401110 <flipper::send_ticks(flipper::Flipper&, int)+0x10>
  40113a:	add    $0x8,%rsp
  40113e:	pop    %rbx
  40113f:	pop    %rbp
  401140:	ret
"""
PLAIN_SITES = (0x401116, 0x40111f, 0x401128, 0x401131)

# clang's cfi-vcall check: the vtable pointer's distance from the class's vtables, rotated, in range
# or a trap.
# A CFI check that allows one vtable compares the pointer with its address point, then traps.
CFI_ONE_VTABLE = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %r14
  401102:	lea    0xae5c7(%rip),%r14        # 4af6d0 <vtable for flipper::Flipper+0x10>
  401109:	push   %rbp
  40110a:	mov    %esi,%ebp
  40110c:	push   %rbx
  40110d:	mov    %rdi,%rbx
  401110:	mov    (%rbx),%rax
  401113:	cmp    %r14,%rax
  401116:	jne    401130 <flipper::send_ticks(flipper::Flipper&, int)+0x30>
  401118:	mov    %rbx,%rdi
  40111b:	call   *0x10(%rax)
  40111e:	sub    $0x1,%ebp
  401121:	jne    401110 <flipper::send_ticks(flipper::Flipper&, int)+0x10>
  401123:	pop    %rbx
  401124:	pop    %rbp
  401125:	pop    %r14
  401127:	ret
  401130:	ud2
"""

CFI = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %r14
  401102:	lea    0xae5c7(%rip),%r14        # 4af6d0 <vtable for flipper::Flipper+0x10>
  401109:	push   %rbp
  40110a:	mov    %esi,%ebp
  40110c:	push   %rbx
  40110d:	mov    %rdi,%rbx
  401110:	mov    (%rbx),%rax
  401113:	mov    %rax,%rcx
  401116:	sub    %r14,%rcx
  401119:	rol    $0x3d,%rcx
  40111d:	cmp    $0x1,%rcx
  401121:	ja     401138 <flipper::send_ticks(flipper::Flipper&, int)+0x38>
  401123:	mov    %rbx,%rdi
  401126:	call   *0x10(%rax)
  401129:	sub    $0x1,%ebp
  40112c:	jne    401110 <flipper::send_ticks(flipper::Flipper&, int)+0x10>
  40112e:	pop    %rbx
  40112f:	pop    %rbp
  401130:	pop    %r14
  401132:	ret
  401138:	ud2
"""

# The count checked against a trap before the loop: a check of something else than the dispatch.
TRAP_ABOVE_LOOP = PLAIN.replace("""
  40110b:	shr    $0x2,%ebp""", """
  40110b:	shr    $0x2,%ebp
  40110c:	jb     401141 <flipper::send_ticks(flipper::Flipper&, int)+0x41>""").replace("""
  401140:	ret""", """
  401140:	ret
  401141:	ud2""")

RETPOLINE = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %rbp
  401101:	mov    %esi,%ebp
  401103:	push   %rbx
  401104:	mov    %rdi,%rbx
  401107:	sub    $0x8,%rsp
  40110b:	shr    $0x1,%ebp
  40110d:	je     401133 <flipper::send_ticks(flipper::Flipper&, int)+0x33>
  401110:	mov    (%rbx),%rax
  401113:	mov    %rbx,%rdi
  401116:	mov    0x10(%rax),%rax
  40111a:	call   401cc8 <__x86_indirect_thunk_rax>
  40111f:	mov    (%rbx),%rax
  401122:	mov    %rbx,%rdi
  401125:	mov    0x10(%rax),%rax
  401129:	call   401cc8 <__x86_indirect_thunk_rax>
  40112e:	sub    $0x1,%ebp
  401131:	jne    401110 <flipper::send_ticks(flipper::Flipper&, int)+0x10>
  401133:	add    $0x8,%rsp
  401137:	pop    %rbx
  401138:	pop    %rbp
  401139:	ret
""" + RETPOLINE_THUNK
RETPOLINE_SITES = (0x40111a, 0x401129)

# g++ -mindirect-branch=thunk-inline: each call site carries its own thunk; the `ret` enters the tick.
INLINE_THUNK = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %rbp
  401101:	mov    %esi,%ebp
  401103:	push   %rbx
  401104:	mov    %rdi,%rbx
  401107:	sub    $0x8,%rsp
  40110b:	test   %ebp,%ebp
  40110d:	jle    401138 <flipper::send_ticks(flipper::Flipper&, int)+0x38>
  401110:	mov    (%rbx),%rax
  401113:	mov    %rbx,%rdi
  401116:	mov    0x10(%rax),%rax
  40111a:	jmp    40112d <flipper::send_ticks(flipper::Flipper&, int)+0x2d>
  40111c:	call   401128 <flipper::send_ticks(flipper::Flipper&, int)+0x28>
  401121:	pause
  401123:	lfence
  401126:	jmp    401121 <flipper::send_ticks(flipper::Flipper&, int)+0x21>
  401128:	mov    %rax,(%rsp)
  40112c:	ret
  40112d:	call   40111c <flipper::send_ticks(flipper::Flipper&, int)+0x1c>
  401132:	sub    $0x1,%ebp
  401135:	jne    401110 <flipper::send_ticks(flipper::Flipper&, int)+0x10>
  401138:	add    $0x8,%rsp
  40113c:	pop    %rbx
  40113d:	pop    %rbp
  40113e:	ret
"""
INLINE_THUNK_RET = 0x40112c

# The object pointer kept on the stack across the calls: `this` may be old, the reads from it may not.
THIS_ON_STACK = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %rbx
  401101:	mov    %esi,%ebx
  401103:	sub    $0x10,%rsp
  401107:	mov    %rdi,0x8(%rsp)
  40110c:	mov    0x8(%rsp),%rdi
  401111:	mov    (%rdi),%rax
  401114:	call   *0x10(%rax)
  401117:	sub    $0x1,%ebx
  40111a:	jne    40110c <flipper::send_ticks(flipper::Flipper&, int)+0xc>
  40111c:	add    $0x10,%rsp
  401120:	pop    %rbx
  401121:	ret
"""

# The vtable pointer read once, above the loop, into a register that calls keep.
VPTR_ABOVE_LOOP = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %r12
  401102:	push   %rbp
  401103:	mov    %esi,%ebp
  401105:	push   %rbx
  401106:	mov    %rdi,%rbx
  401109:	mov    (%rdi),%r12
  40110c:	shr    $0x2,%ebp
  40110f:	nop
  401110:	mov    %rbx,%rdi
  401113:	call   *0x10(%r12)
  401118:	mov    %rbx,%rdi
  40111b:	call   *0x10(%r12)
  401120:	mov    %rbx,%rdi
  401123:	call   *0x10(%r12)
  401128:	mov    %rbx,%rdi
  40112b:	call   *0x10(%r12)
  401130:	sub    $0x1,%ebp
  401133:	jne    401110 <flipper::send_ticks(flipper::Flipper&, int)+0x10>
  401135:	pop    %rbx
  401136:	pop    %rbp
  401137:	pop    %r12
  401139:	ret
"""
VPTR_ABOVE_LOOP_SITES = (0x401113, 0x40111b, 0x401123, 0x40112b)

# The address of the tick's slot computed once, above the loop, from the vtable pointer read there.
SLOT_ADDRESS_ABOVE_LOOP = VPTR_ABOVE_LOOP.replace("""
  40110c:	shr    $0x2,%ebp""", """
  40110c:	add    $0x10,%r12""").replace("call   *0x10(%r12)", "call   *(%r12)")

# The target read once a trip and called four times.
TARGET_SHARED = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %r14
  401102:	push   %rbp
  401103:	mov    %esi,%ebp
  401105:	push   %rbx
  401106:	mov    %rdi,%rbx
  401109:	shr    $0x2,%ebp
  40110c:	nopl   0x0(%rax)
  401110:	mov    (%rbx),%rax
  401113:	mov    0x10(%rax),%r14
  401117:	mov    %rbx,%rdi
  40111a:	call   *%r14
  40111d:	mov    %rbx,%rdi
  401120:	call   *%r14
  401123:	mov    %rbx,%rdi
  401126:	call   *%r14
  401129:	mov    %rbx,%rdi
  40112c:	call   *%r14
  40112f:	sub    $0x1,%ebp
  401132:	jne    401110 <flipper::send_ticks(flipper::Flipper&, int)+0x10>
  401134:	pop    %rbx
  401135:	pop    %rbp
  401136:	pop    %r14
  401138:	ret
"""
TARGET_SHARED_SITES = (0x40111a, 0x401120, 0x401126, 0x40112c)

# The target read once, above the loop.
TARGET_ABOVE_LOOP = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %r14
  401102:	push   %rbp
  401103:	mov    %esi,%ebp
  401105:	push   %rbx
  401106:	mov    %rdi,%rbx
  401109:	mov    (%rdi),%rax
  40110c:	mov    0x10(%rax),%r14
  401110:	mov    %rbx,%rdi
  401113:	call   *%r14
  401116:	sub    $0x1,%ebp
  401119:	jne    401110 <flipper::send_ticks(flipper::Flipper&, int)+0x10>
  40111b:	pop    %rbx
  40111c:	pop    %rbp
  40111d:	pop    %r14
  40111f:	ret
"""

# The vtable pointer spilled to the stack above the loop and read back from there after each call.
VPTR_SPILLED = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %rbp
  401101:	mov    %esi,%ebp
  401103:	push   %rbx
  401104:	mov    %rdi,%rbx
  401107:	sub    $0x18,%rsp
  40110b:	mov    (%rdi),%rax
  40110e:	mov    %rax,0x8(%rsp)
  401113:	mov    0x8(%rsp),%rax
  401118:	mov    %rbx,%rdi
  40111b:	call   *0x10(%rax)
  40111e:	sub    $0x1,%ebp
  401121:	jne    401113 <flipper::send_ticks(flipper::Flipper&, int)+0x13>
  401123:	add    $0x18,%rsp
  401127:	pop    %rbx
  401128:	pop    %rbp
  401129:	ret
"""

# A table read through a pointer that a call returned, not through the object passed as `this`.
HEAP_TABLE = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %r12
  401102:	push   %rbp
  401103:	mov    %esi,%ebp
  401105:	push   %rbx
  401106:	mov    %rdi,%rbx
  401109:	call   401080 <flipper::make_table()>
  40110e:	mov    %rax,%r12
  401111:	mov    (%r12),%rax
  401115:	mov    %rbx,%rdi
  401118:	call   *0x10(%rax)
  40111b:	sub    $0x1,%ebp
  40111e:	jne    401111 <flipper::send_ticks(flipper::Flipper&, int)+0x11>
  401120:	pop    %rbx
  401121:	pop    %rbp
  401122:	pop    %r12
  401124:	ret
"""

# The vtable's address point, fixed at link time, set above the loop: the class is known.
FIXED_VTABLE = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %r12
  401102:	lea    0xae5c7(%rip),%r12        # 4af6d0 <vtable for flipper::Flipper+0x10>
  401109:	push   %rbp
  40110a:	mov    %esi,%ebp
  40110c:	push   %rbx
  40110d:	mov    %rdi,%rbx
  401110:	mov    %rbx,%rdi
  401113:	call   *0x10(%r12)
  401118:	sub    $0x1,%ebp
  40111b:	jne    401110 <flipper::send_ticks(flipper::Flipper&, int)+0x10>
  40111d:	pop    %rbx
  40111e:	pop    %rbp
  40111f:	pop    %r12
  401121:	ret
"""

# The target read from a fixed word that is no vtable's.
FIXED_POINTER = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %rbp
  401101:	mov    %esi,%ebp
  401103:	push   %rbx
  401104:	mov    %rdi,%rbx
  401107:	sub    $0x8,%rsp
  40110b:	mov    0xaeeee(%rip),%rax        # 4b0000 <flipper::tick_pointer>
  401112:	mov    %rbx,%rdi
  401115:	call   *%rax
  401117:	sub    $0x1,%ebp
  40111a:	jne    40110b <flipper::send_ticks(flipper::Flipper&, int)+0xb>
  40111c:	add    $0x8,%rsp
  401120:	pop    %rbx
  401121:	pop    %rbp
  401122:	ret
"""


def one_call_loop(target_lines, site):
    """A loop whose trip makes one call at `site` after `target_lines` (at 401110..401121) set rax."""
    return f"""
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %rbp
  401101:	mov    %esi,%ebp
  401103:	push   %rbx
  401104:	mov    %rdi,%rbx
  401107:	sub    $0x8,%rsp
  40110b:	nopl   0x0(%rax,%rax,1)
{target_lines}
  {site:x}:	call   *%rax
  401124:	sub    $0x1,%ebp
  401127:	jne    401110 <flipper::send_ticks(flipper::Flipper&, int)+0x10>
  401129:	add    $0x8,%rsp
  40112d:	pop    %rbx
  40112e:	pop    %rbp
  40112f:	ret
"""


XOR_CONSTANT = one_call_loop("""
  401110:	mov    $0x5a5a5a5a,%eax
  401115:	xor    $0x5a1a471a,%rax
  40111b:	mov    %rbx,%rdi
  40111e:	nop""", 0x401122)

UNMODELLED_TARGET = one_call_loop("""
  401110:	mov    (%rbx),%rax
  401113:	movq   0x10(%rax),%xmm0
  401118:	movq   %xmm0,%rax
  40111d:	mov    %rbx,%rdi""", 0x401122)

# The target is the vtable's on one path and the tick's constant address on the other.
EITHER_TARGET = one_call_loop("""
  401110:	mov    (%rbx),%rax
  401113:	mov    0x10(%rax),%rax
  401117:	mov    $0x401d40,%edx
  40111c:	cmove  %rdx,%rax
  401120:	mov    %rbx,%rdi""", 0x401122)

OTHER_SLOT = one_call_loop("""
  401110:	mov    (%rbx),%rax
  401113:	mov    0x8(%rax),%rax
  401117:	mov    %rbx,%rdi
  40111a:	nopw   0x0(%rax,%rax,1)""", 0x401122)

# The table pointer read at 8 bytes into the object, not at its start, where the vtable pointer is.
INNER_TABLE = one_call_loop("""
  401110:	mov    0x8(%rbx),%rax
  401114:	mov    0x10(%rax),%rax
  401118:	mov    %rbx,%rdi
  40111b:	nopl   0x0(%rax)""", 0x401122)

# The tick's address set as a constant, then sent through the retpoline thunk.
RETPOLINE_CONSTANT = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %rbx
  401101:	mov    %esi,%ebx
  401103:	mov    %rdi,%rdx
  401106:	mov    $0x401d40,%eax
  40110b:	mov    %rdx,%rdi
  40110e:	call   401cc8 <__x86_indirect_thunk_rax>
  401113:	sub    $0x1,%ebx
  401116:	jne    401106 <flipper::send_ticks(flipper::Flipper&, int)+0x6>
  401118:	pop    %rbx
  401119:	ret
""" + RETPOLINE_THUNK

# Code laid out right before the tick that runs on into it: no instruction transfers control there.
FALLS_INTO_TICK = """
0000000000401d30 <flipper::prelude(flipper::Flipper&)>:
  401d30:	mov    %rdi,%rax
  401d33:	xorb   $0x1,0x9(%rdi)
  401d37:	nopl   0x0(%rax,%rax,1)
"""

DIRECT = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %rbp
  401101:	mov    %esi,%ebp
  401103:	push   %rbx
  401104:	mov    %rdi,%rbx
  401107:	sub    $0x8,%rsp
  40110b:	mov    %rbx,%rdi
  40110e:	call   401d40 <flipper::Flipper::tick()>
  401113:	sub    $0x1,%ebp
  401116:	jne    40110b <flipper::send_ticks(flipper::Flipper&, int)+0xb>
  401118:	add    $0x8,%rsp
  40111c:	pop    %rbx
  40111d:	pop    %rbp
  40111e:	ret
"""

# A tail call: the tick is entered by a jump.
TAIL_JUMP = """
0000000000401100 <flipper::tick_once(flipper::Flipper&)>:
  401100:	mov    (%rdi),%rax
  401103:	jmp    *0x10(%rax)
"""


def promoted(guard_lines):
    """A loop that compares the target (in rax, set by `guard_lines` at 401113..40111c) with a
    guess, calls the guess directly when equal and the target otherwise."""
    return f"""
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %rbp
  401101:	mov    %esi,%ebp
  401103:	push   %rbx
  401104:	mov    %rdi,%rbx
  401107:	sub    $0x8,%rsp
  40110b:	nopl   0x0(%rax,%rax,1)
  401110:	mov    (%rbx),%rax
{guard_lines}
  40111d:	jne    401130 <flipper::send_ticks(flipper::Flipper&, int)+0x30>
  40111f:	mov    %rbx,%rdi
  401122:	call   401d40 <flipper::Flipper::tick()>
  401127:	sub    $0x1,%ebp
  40112a:	jne    401110 <flipper::send_ticks(flipper::Flipper&, int)+0x10>
  40112c:	jmp    401138 <flipper::send_ticks(flipper::Flipper&, int)+0x38>
  401130:	mov    %rbx,%rdi
  401133:	call   *0x10(%rax)
  401136:	jmp    401127 <flipper::send_ticks(flipper::Flipper&, int)+0x27>
  401138:	add    $0x8,%rsp
  40113c:	pop    %rbx
  40113d:	pop    %rbp
  40113e:	ret
"""


PROMOTED_GUARDS = [
    # (what the guess is compared by, lines, the compare's address)
    ("an immediate tick address", """
  401113:	mov    0x10(%rax),%rdx
  401117:	cmp    $0x401d40,%rdx""", 0x401117),
    ("a tick address from lea", """
  401113:	lea    0xc26(%rip),%rdx        # 401d40 <flipper::Flipper::tick()>
  40111a:	cmp    %rdx,0x10(%rax)""", 0x40111a),
    ("a tick address built by add", """
  401113:	mov    $0x401d00,%edx
  401118:	add    $0x40,%rdx
  40111c:	cmp    %rdx,0x10(%rax)""", 0x40111c),
    ("the vtable's address point", """
  401113:	lea    0xae5b6(%rip),%rdx        # 4af6d0 <vtable for flipper::Flipper+0x10>
  40111a:	cmp    %rdx,%rax""", 0x40111a),
]

# The tick's body inlined after one call of four.
PARTLY_INLINED = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %rbp
  401101:	mov    %esi,%ebp
  401103:	push   %rbx
  401104:	mov    %rdi,%rbx
  401107:	sub    $0x8,%rsp
  40110b:	nopl   0x0(%rax,%rax,1)
  401110:	mov    (%rbx),%rax
  401113:	mov    %rbx,%rdi
  401116:	call   *0x10(%rax)
  401119:	xorb   $0x1,0x8(%rbx)
  40111d:	xorb   $0x1,0x8(%rbx)
  401121:	xorb   $0x1,0x8(%rbx)
  401125:	sub    $0x1,%ebp
  401128:	jne    401110 <flipper::send_ticks(flipper::Flipper&, int)+0x10>
  40112a:	add    $0x8,%rsp
  40112e:	pop    %rbx
  40112f:	pop    %rbp
  401130:	ret
"""

# A call reached only through a jump table, which the dataflow cannot follow.
JUMP_TABLE = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %rbx
  401101:	mov    %rdi,%rbx
  401104:	mov    %esi,%eax
  401106:	jmp    *0x402000(,%rax,8)
  40110d:	mov    (%rbx),%rax
  401110:	mov    %rbx,%rdi
  401113:	call   *0x10(%rax)
  401116:	pop    %rbx
  401117:	ret
"""


def calls(sites, each, callee=TICK):
    return {(s, callee): each for s in sites}


def judge_x86(text, profile, count, tick=TICK_METHOD, image=None, slots=()):
    return judged(program(text + tick, x86, TICKS, image, slots), profile, count)


class Accepted(unittest.TestCase):
    """Every form of a full dispatch is accepted, and named."""

    def test_forms(self):
        plain = ("full dispatch", "plain")
        retpoline = ("full dispatch", "retpoline")
        rows = [
            ("four calls a trip", PLAIN, TICK_METHOD, counted(calls(PLAIN_SITES, 2)), 8,
             dict.fromkeys(PLAIN_SITES, plain)),
            ("this kept on the stack", THIS_ON_STACK, TICK_METHOD, counted({(0x401114, TICK): 8}), 8,
             {0x401114: plain}),
            ("CET: the ticks start with endbr64", PLAIN, CET_TICK_METHOD, counted(calls(PLAIN_SITES, 2)), 8,
             dict.fromkeys(PLAIN_SITES, ("full dispatch", "plain + CET"))),
            ("CFI: a trap guards the call", CFI, TICK_METHOD, counted({(0x401126, TICK): 8}), 8,
             {0x401126: ("full dispatch", "plain + CFI")}),
            # callgrind counts the tick as run by the thunk, and no call into it.
            ("retpoline thunk, counted by callgrind", RETPOLINE, TICK_METHOD,
             counted(calls(RETPOLINE_SITES, 4, THUNK), {TICK: 8}), 8, dict.fromkeys(RETPOLINE_SITES, retpoline)),
            # qemu enters the tick from the thunk's ret, after the site's call.
            ("retpoline thunk, counted by qemu", RETPOLINE, TICK_METHOD,
             counted(calls(RETPOLINE_SITES, 4, THUNK), {TICK: 8},
                     {(TICK, 0x401cd8, s): 4 for s in RETPOLINE_SITES}), 8, dict.fromkeys(RETPOLINE_SITES, retpoline)),
            # No call edge enters the tick: the loop is found as code that runs as often as the tick.
            ("g++'s inline thunk", INLINE_THUNK, TICK_METHOD,
             counted(executed={0x401110: 1000, INLINE_THUNK_RET: 1000, 0x40112d: 1000, TICK: 1000}), 1000,
             {INLINE_THUNK_RET: retpoline}),
        ]
        for name, text, tick, profile, count, want in rows:
            with self.subTest(name):
                self.assertEqual(judge_x86(text, profile, count, tick), (want, []))

    def test_a_cfi_check_of_one_vtable_is_no_promotion(self):
        got = judge_x86(CFI_ONE_VTABLE, counted({(0x40111b, TICK): 8}), 8, slots={0x4af6e0})
        self.assertEqual(got, ({0x40111b: ("full dispatch", "plain + CFI")}, []))

    def test_a_trap_elsewhere_is_no_cfi_check(self):
        # A trap that guards the count, not the vtable pointer, is no CFI check of the call.
        got = judge_x86(TRAP_ABOVE_LOOP, counted(calls(PLAIN_SITES, 2)), 8)
        self.assertEqual(got, (dict.fromkeys(PLAIN_SITES, ("full dispatch", "plain")), []))

    def test_verdict(self):
        prog = program(PLAIN + TICK_METHOD, x86, TICKS)
        sites, findings = judge.judge(prog, [ran_through(prog, counted(calls(PLAIN_SITES, 2)))],
                                      [("[8]", 8)])
        self.assertEqual(verdict(sites + findings), (0, "full dispatch", "full dispatch (plain)"))


class Rejected(unittest.TestCase):
    """Every shape that is not a full dispatch is rejected, by its name."""

    def test_hoisted(self):
        first, *rest = TARGET_SHARED_SITES
        rows = [
            ("vtable pointer read above the loop", VPTR_ABOVE_LOOP, calls(VPTR_ABOVE_LOOP_SITES, 2), 8,
             dict.fromkeys(VPTR_ABOVE_LOOP_SITES, "hoisted")),
            ("the slot's address computed above the loop", SLOT_ADDRESS_ABOVE_LOOP, calls(VPTR_ABOVE_LOOP_SITES, 2), 8,
             dict.fromkeys(VPTR_ABOVE_LOOP_SITES, "hoisted")),
            ("target shared by four calls", TARGET_SHARED, calls(TARGET_SHARED_SITES, 2), 8,
             {first: ("full dispatch", "plain"), **dict.fromkeys(rest, "hoisted")}),
            ("target read above the loop", TARGET_ABOVE_LOOP, {(0x401113, TICK): 8}, 8, {0x401113: "hoisted"}),
            ("vtable pointer spilled above the loop", VPTR_SPILLED, {(0x40111b, TICK): 8}, 8,
             {0x40111b: "hoisted"}),
        ]
        for name, text, edges, count, want in rows:
            with self.subTest(name):
                self.assertEqual(judge_x86(text, counted(edges), count), (want, []))

    def test_promoted(self):
        for name, lines, guard in PROMOTED_GUARDS:
            with self.subTest(name):
                got = judge_x86(promoted(lines), counted({(0x401122, TICK): 8}), 8, slots={VTABLE_SLOT})
                self.assertEqual(got, ({guard: "promoted", 0x401122: "direct"}, []))

    def test_direct_and_foreign(self):
        image = Image({VTABLE_SLOT: TICK, 0x4b0000: TICK})
        rows = [
            ("a direct call", DIRECT, counted({(0x40110e, TICK): 8}), None, (), {0x40110e: "direct"}),
            ("a constant built by xor", XOR_CONSTANT, counted({(0x401122, TICK): 8}), None, (), {0x401122: "direct"}),
            ("a fixed word that is no vtable's", FIXED_POINTER, counted({(0x401115, TICK): 8}), image,
             {VTABLE_SLOT}, {0x401115: "direct"}),
            ("a tail call", TAIL_JUMP, counted({(0x401103, TICK): 8}), None, (),
             {0x401103: ("full dispatch", "tail call")}),
            ("a table from a call's result", HEAP_TABLE, counted({(0x401118, TICK): 8}), None, (),
             {0x401118: "foreign table"}),
            ("one path a constant, one the vtable's", EITHER_TARGET, counted({(0x401122, TICK): 8}), None, (),
             {0x401122: "direct"}),
            ("another slot of the vtable", OTHER_SLOT, counted({(0x401122, TICK): 8}), None, (),
             {0x401122: "foreign table"}),
            ("a table read from inside the object", INNER_TABLE, counted({(0x401122, TICK): 8}), None, (),
             {0x401122: "foreign table"}),
            ("the vtable at its fixed address", FIXED_VTABLE, counted({(0x401113, TICK): 8}), image, {VTABLE_SLOT},
             {0x401113: "foreign table"}),
            ("a table at a fixed address, no image", FIXED_VTABLE, counted({(0x401113, TICK): 8}), None, (),
             {0x401113: "foreign table"}),
        ]
        for name, text, profile, img, slots, want in rows:
            with self.subTest(name):
                self.assertEqual(judge_x86(text, profile, 8, image=img, slots=slots), (want, []))

    def test_counts(self):
        accepted = ("full dispatch", "plain")
        rows = [
            ("three calls of four inlined", PARTLY_INLINED, counted({(0x401116, TICK): 8}), 32,
             {0x401116: accepted}, ["inlined"]),
            ("never entered", PARTLY_INLINED, counted(), 8, {}, ["inlined"]),
            ("entered more often than asked", PLAIN, counted(calls(PLAIN_SITES, 3)), 8,
             dict.fromkeys(PLAIN_SITES, accepted), ["unexplained entries"]),
            ("entries that no judged site made", PLAIN, counted(calls(PLAIN_SITES, 1), {TICK: 8}), 8,
             dict.fromkeys(PLAIN_SITES, accepted), ["unexplained entries"]),
            ("a call past the method's first instruction", PLAIN,
             counted({**calls(PLAIN_SITES, 2), (PLAIN_SITES[0], TICK + 4): 8}), 8,
             dict.fromkeys(PLAIN_SITES, accepted), ["unexplained entries"]),
        ]
        for name, text, profile, count, want, findings in rows:
            with self.subTest(name):
                self.assertEqual(judge_x86(text, profile, count), (want, findings))

    def test_untraced(self):
        rows = [
            ("a target from an unmodelled instruction", UNMODELLED_TARGET, 0x401122),
            ("a call only a jump table reaches", JUMP_TABLE, 0x401113),
        ]
        for name, text, site in rows:
            with self.subTest(name):
                sites, findings = judge_x86(text, counted({(site, TICK): 8}), 8)
                self.assertEqual((sites, findings), ({site: "untraced"}, []))

    def test_entries_no_transfer_made(self):
        # Such an entry is untraced, and none of the entries it made is explained.
        profile = counted(executed={TICK: 8}, entries={(TICK, 0x401d37, None): 8})
        self.assertEqual(judge_x86(FALLS_INTO_TICK, profile, 8), ({0x401d37: "untraced"}, ["unexplained entries"]))

    def test_constant_through_a_retpoline_is_direct(self):
        # callgrind shows no call edge into a tick through a thunk: the site is judged all the same.
        profile = counted({(0x40110e, THUNK): 8}, {TICK: 8})
        self.assertEqual(judge_x86(RETPOLINE_CONSTANT, profile, 8), ({0x40110e: "direct"}, []))

    def test_entries_from_code_never_analysed_are_not_dropped(self):
        # qemu counts a call edge only from a call: a tail jump into the tick shows in its entries alone.
        profile = counted(executed={TICK: 8}, entries={(TICK, 0x401103, None): 8})
        sites, _ = judge_x86(TAIL_JUMP, profile, 8)
        self.assertIn(0x401103, sites)

    def test_tail_jump_counted_by_qemu_is_the_jumps(self):
        # An entry that qemu saw without a call edge still brings its function into the analysis.
        profile = counted(executed={TICK: 8}, entries={(TICK, 0x401103, None): 8})
        self.assertEqual(judge_x86(TAIL_JUMP, profile, 8), ({0x401103: ("full dispatch", "tail call")}, []))

    def test_verdicts(self):
        rows = [
            ("hoisted", VPTR_ABOVE_LOOP, calls(VPTR_ABOVE_LOOP_SITES, 2), (1, "not a full dispatch", "hoisted")),
            ("untraced", UNMODELLED_TARGET, {(0x401122, TICK): 8}, (2, "could not be judged", "untraced")),
        ]
        for name, text, edges, want in rows:
            with self.subTest(name):
                prog = program(text + TICK_METHOD, x86, TICKS)
                sites, findings = judge.judge(prog, [ran_through(prog, counted(edges))], [("[8]", 8)])
                self.assertEqual(verdict(sites + findings), want)


if __name__ == "__main__":
    unittest.main()
