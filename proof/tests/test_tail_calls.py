"""A tail call is a full dispatch of its own form: the tick entered by an indirect jump from a function whose
frame is gone, its target read from the tick's slot of the object's vtable. A jump that leaves a frame
behind is not a call."""

import unittest

from .support import counted, judged, program

from .. import aarch64, riscv64, x86
from . import test_aarch64, test_riscv64, test_x86

TAIL_CALL = ("full dispatch", "tail call")

# g++ -Os: the lambda that send_ticks calls each trip ends in the dispatch.
X86_TAIL = """
0000000000401a46 <flipper::send_ticks(flipper::Flipper&, int)::{lambda()#1}::operator()() const [clone .isra.0]>:
  401a46:	mov    (%rdi),%rax
  401a49:	jmp    *0x10(%rax)
"""

# The frame restored before the jump: what was pushed is popped.
X86_TAIL_AFTER_FRAME = """
0000000000401a40 <flipper::tick_twice(flipper::Flipper&)>:
  401a40:	push   %rbx
  401a41:	mov    %rdi,%rbx
  401a44:	mov    (%rdi),%rax
  401a47:	call   *0x10(%rax)
  401a4a:	mov    (%rbx),%rax
  401a4d:	mov    %rbx,%rdi
  401a50:	pop    %rbx
  401a51:	jmp    *0x10(%rax)
"""

X86_FRAME_KEPT = X86_TAIL_AFTER_FRAME.replace("""
  401a50:	pop    %rbx
  401a51:	jmp    *0x10(%rax)""", """
  401a50:	jmp    *0x10(%rax)""")

X86_REGISTER_CHANGED = """
0000000000401a46 <flipper::tick_once(flipper::Flipper&)>:
  401a46:	mov    (%rdi),%rax
  401a49:	mov    %rdi,%rbx
  401a4c:	jmp    *0x10(%rax)
"""

# The return address replaced: the tick returns somewhere the caller did not ask.
X86_RETURN_REPLACED = """
0000000000401a46 <flipper::tick_once(flipper::Flipper&)>:
  401a46:	mov    (%rdi),%rax
  401a49:	movq   $0x401000,(%rsp)
  401a51:	jmp    *0x10(%rax)
"""

# g++ -Os for AArch64 moves the target to x16 for the branch (BTI allows `br x16` into any function).
A64_TAIL = """
00000000004008f0 <flipper::send_ticks(flipper::Flipper&, int)::{lambda()#1}::operator()() const [clone .isra.0]>:
  4008f0:	ldr	x1, [x0]
  4008f4:	ldr	x1, [x1, #16]
  4008f8:	mov	x16, x1
  4008fc:	br	x16
"""

# -mbranch-protection: the return address signed and authenticated again before the jump.
A64_SIGNED = """
0000000000400a40 <flipper::send_ticks(flipper::Flipper&, int)::{lambda()#1}::operator()() const [clone .isra.0]>:
  400a40:	ldr	x1, [x0]
  400a44:	pacibsp
  400a48:	autibsp
  400a4c:	ldr	x1, [x1, #16]
  400a50:	mov	x16, x1
  400a54:	br	x16
"""

# Signed and never authenticated: the tick would return to an address it cannot use.
A64_SIGNED_ONLY = """
0000000000400a40 <flipper::send_ticks(flipper::Flipper&, int)::{lambda()#1}::operator()() const [clone .isra.0]>:
  400a40:	ldr	x1, [x0]
  400a44:	pacibsp
  400a48:	nop
  400a4c:	ldr	x1, [x1, #16]
  400a50:	mov	x16, x1
  400a54:	br	x16
"""

A64_LINK_KEPT = """
00000000004008f0 <flipper::tick_once(flipper::Flipper&)>:
  4008f0:	stp	x29, x30, [sp, #-16]!
  4008f4:	ldr	x1, [x0]
  4008f8:	ldr	x1, [x1, #16]
  4008fc:	br	x1
"""

A64_LINK_RESTORED = A64_LINK_KEPT.replace("""
  4008fc:	br	x1""", """
  4008fc:	ldp	x29, x30, [sp], #16
  400900:	br	x1""")

A64_LINK_CHANGED = A64_LINK_RESTORED.replace("ldp	x29, x30, [sp], #16", "ldp	x29, x30, [sp, #16]")

RV_TAIL = """
00000000000107fa <flipper::send_ticks(flipper::Flipper&, int)::{lambda()#1}::operator()() const [clone .isra.0]>:
   107fa:	ld	a5,0(a0)
   107fc:	ld	a5,16(a5)
   107fe:	jr	a5
"""

RV_STACK_MOVED = """
00000000000107f8 <flipper::tick_once(flipper::Flipper&)>:
   107f8:	addi	sp,sp,-16
   107fa:	ld	a5,0(a0)
   107fc:	ld	a5,16(a5)
   107fe:	jr	a5
"""


# A call made first, and the link register not restored before the jump: the tick would return after that call.
RV_AFTER_A_CALL = """
00000000000107f0 <flipper::tick_after_helper(flipper::Flipper&)>:
   107f0:	jal	10700 <flipper::helper()>
   107f4:	ld	a5,0(a0)
   107f6:	ld	a5,16(a5)
   107f8:	jr	a5
"""

A64_AFTER_A_CALL = """
00000000004008f0 <flipper::tick_after_helper(flipper::Flipper&)>:
  4008f0:	bl	400700 <flipper::helper()>
  4008f4:	ldr	x1, [x0]
  4008f8:	ldr	x1, [x1, #16]
  4008fc:	br	x1
"""

# g++ -Os -fno-omit-frame-pointer: a frame set up with a negative immediate and taken down before the jump.
RV_FRAME_POINTER = """
0000000000010822 <flipper::send_ticks(flipper::Flipper&, int)::{lambda()#1}::operator()() const [clone .isra.0]>:
   10822:	add	sp,sp,-16
   10824:	sd	s0,8(sp)
   10826:	add	s0,sp,16
   10828:	ld	a5,0(a0)
   1082a:	ld	s0,8(sp)
   1082c:	ld	a5,16(a5)
   1082e:	add	sp,sp,16
   10830:	jr	a5
"""

# g++ -Os -mindirect-branch=thunk: the lambda's tail call goes through the retpoline thunk.
X86_TAIL_THUNK = """
0000000000401a00 <flipper::send_ticks(flipper::Flipper&, int)>:
  401a00:	push   %rbx
  401a01:	mov    %rdi,%rbx
  401a04:	mov    %rbx,%rdi
  401a07:	call   401a46 <flipper::send_ticks(flipper::Flipper&, int)::{lambda()#1}::operator()() const [clone .isra.0]>
  401a0c:	pop    %rbx
  401a0d:	ret

0000000000401a46 <flipper::send_ticks(flipper::Flipper&, int)::{lambda()#1}::operator()() const [clone .isra.0]>:
  401a46:	mov    (%rdi),%rax
  401a49:	mov    0x10(%rax),%rax
  401a4d:	jmp    401ae4 <__x86_indirect_thunk_rax>

0000000000401ae4 <__x86_indirect_thunk_rax>:
  401ae4:	call   401af0 <__x86_indirect_thunk_rax+0xc>
  401ae9:	pause
  401aeb:	lfence
  401aee:	jmp    401ae9 <__x86_indirect_thunk_rax+0x5>
  401af0:	mov    %rax,(%rsp)
  401af4:	ret
"""


def thunk_by_callgrind(site, tick):
    return counted({(0x401a07, 0x401a46): 8, (site, 0x401ae4): 8}, {tick: 8})


def thunk_by_qemu(site, tick):
    # qemu enters the tick from the thunk's `ret`, after the loop's call of the lambda.
    return counted({(0x401a07, 0x401a46): 8}, {tick: 8, site: 8}, {(tick, 0x401af4, 0x401a07): 8})


def by_callgrind(site, tick):
    return counted({(site, tick): 8})


def by_qemu(site, tick):
    # qemu's calls are those made by a call instruction: the jump's entries show in its entries alone.
    return counted(executed={tick: 8, site: 8}, entries={(tick, site, None): 8})


ROWS = [
    # (name, module of fixtures, architecture, disassembly, jump site, profile, shape)
    ("x86-64 tail call, callgrind", test_x86, x86, X86_TAIL, 0x401a49, by_callgrind, TAIL_CALL),
    ("x86-64 tail call, qemu", test_x86, x86, X86_TAIL, 0x401a49, by_qemu, TAIL_CALL),
    ("x86-64 tail call after the frame is popped", test_x86, x86, X86_TAIL_AFTER_FRAME, 0x401a51, by_qemu, TAIL_CALL),
    ("x86-64 jump with the frame kept", test_x86, x86, X86_FRAME_KEPT, 0x401a50, by_qemu, "not a call"),
    ("x86-64 jump with a saved register changed", test_x86, x86, X86_REGISTER_CHANGED, 0x401a4c, by_qemu,
     "not a call"),
    ("x86-64 jump with the return address replaced", test_x86, x86, X86_RETURN_REPLACED, 0x401a51, by_qemu,
     "not a call"),
    ("x86-64 tail call through a retpoline, callgrind", test_x86, x86, X86_TAIL_THUNK, 0x401a4d, thunk_by_callgrind,
     ("full dispatch", "tail call + retpoline")),
    ("x86-64 tail call through a retpoline, qemu", test_x86, x86, X86_TAIL_THUNK, 0x401a4d, thunk_by_qemu,
     ("full dispatch", "tail call + retpoline")),
    ("AArch64 tail call", test_aarch64, aarch64, A64_TAIL, 0x4008fc, by_qemu, TAIL_CALL),
    ("AArch64 tail call with the link register restored", test_aarch64, aarch64, A64_LINK_RESTORED, 0x400900,
     by_qemu, TAIL_CALL),
    ("AArch64 jump with the frame kept", test_aarch64, aarch64, A64_LINK_KEPT, 0x4008fc, by_qemu, "not a call"),
    ("AArch64 jump with a link register from elsewhere", test_aarch64, aarch64, A64_LINK_CHANGED, 0x400900, by_qemu,
     "not a call"),
    ("RISC-V tail call", test_riscv64, riscv64, RV_TAIL, 0x107fe, by_qemu, TAIL_CALL),
    ("RISC-V tail call from a frame pointer's frame", test_riscv64, riscv64, RV_FRAME_POINTER, 0x10830, by_qemu,
     TAIL_CALL),
    ("AArch64 tail call, the return address signed and authenticated", test_aarch64, aarch64, A64_SIGNED, 0x400a54,
     by_qemu, TAIL_CALL),
    ("AArch64 jump with the return address left signed", test_aarch64, aarch64, A64_SIGNED_ONLY, 0x400a54, by_qemu,
     "not a call"),
    ("RISC-V jump with the stack pointer moved", test_riscv64, riscv64, RV_STACK_MOVED, 0x107fe, by_qemu,
     "not a call"),
    ("RISC-V jump after a call, ra not restored", test_riscv64, riscv64, RV_AFTER_A_CALL, 0x107f8, by_qemu,
     "not a call"),
    ("AArch64 jump after a call, x30 not restored", test_aarch64, aarch64, A64_AFTER_A_CALL, 0x4008fc, by_qemu,
     "not a call"),
]


class TailCalls(unittest.TestCase):
    def test_a_jump_is_a_call_only_when_the_frame_is_gone(self):
        for name, fixtures, arch, text, site, profile, shape in ROWS:
            with self.subTest(name):
                prog = program(text + fixtures.TICK_METHOD, arch, fixtures.TICKS)
                # Every entry is the jump's own: none is left unexplained, whichever counter saw it.
                self.assertEqual(judged(prog, profile(site, fixtures.TICK), 8), ({site: shape}, []))


if __name__ == "__main__":
    unittest.main()
