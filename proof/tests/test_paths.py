"""Paths told apart: a register tested against a constant is known on each edge, an edge that contradicts
what is known is not taken, a path that reads through address 0 is no path, and `this`, its vtable pointer
and the target are matched per path."""

import unittest

from .support import counted, judged, program

from .. import aarch64, riscv64, x86
from . import test_aarch64, test_riscv64, test_x86

PLAIN = ("full dispatch", "plain")

# clang++ -O1: nothrow new, its null test, the constructor's store, then the object's own null test
# before the loop: `this` is what new returned, or 0.
X86_NULL_TESTED = """
0000000000401b80 <int flipper::run<flipper::HeapFactory>(int, flipper::HeapFactory&)>:
  401b80:	push   %rbp
  401b81:	push   %r14
  401b83:	push   %rbx
  401b84:	mov    %edi,%ebp
  401b86:	mov    $0x485098,%rsi
  401b8d:	mov    $0x10,%edi
  401b92:	call   402e10 <operator new(unsigned long, std::nothrow_t const&)>
  401b97:	test   %rax,%rax
  401b9a:	je     401bb4 <int flipper::run<flipper::HeapFactory>(int, flipper::HeapFactory&)+0x34>
  401b9c:	mov    %rax,%r14
  401b9f:	mov    $0x4b5590,%rax
  401ba6:	add    $0x10,%rax
  401baa:	mov    %rax,(%r14)
  401bad:	movb   $0x1,0x8(%r14)
  401bb2:	jmp    401bb7 <int flipper::run<flipper::HeapFactory>(int, flipper::HeapFactory&)+0x37>
  401bb4:	xor    %r14d,%r14d
  401bb7:	mov    %r14,%rdi
  401bba:	test   %r14,%r14
  401bbd:	je     401be0 <int flipper::run<flipper::HeapFactory>(int, flipper::HeapFactory&)+0x60>
  401bbf:	mov    %r14,%rbx
  401bc2:	mov    (%rbx),%rax
  401bc5:	mov    %rbx,%rdi
  401bc8:	call   *0x10(%rax)
  401bcb:	add    $0xffffffff,%ebp
  401bce:	jne    401bc2 <int flipper::run<flipper::HeapFactory>(int, flipper::HeapFactory&)+0x42>
  401bd0:	mov    (%rbx),%rax
  401bd3:	mov    %rbx,%rdi
  401bd6:	call   *0x8(%rax)
  401bd9:	mov    $0x1,%eax
  401bde:	jmp    401be2 <int flipper::run<flipper::HeapFactory>(int, flipper::HeapFactory&)+0x62>
  401be0:	xor    %eax,%eax
  401be2:	pop    %rbx
  401be3:	pop    %r14
  401be4:	pop    %rbp
  401be5:	ret
"""
X86_NULL_TESTED_SITE = 0x401bc8

# The same with no test of the object before the loop (clang++ -O2 with the creation inlined): on the
# null path the loop would read the vtable pointer through address 0.
X86_NULL_UNTESTED = X86_NULL_TESTED.replace("""
  401bba:	test   %r14,%r14
  401bbd:	je     401be0 <int flipper::run<flipper::HeapFactory>(int, flipper::HeapFactory&)+0x60>""", "")

# Two objects: the tick is dispatched through the first's vtable whichever one is passed.
X86_OTHERS_TABLE = """
0000000000401b80 <flipper::send_ticks(flipper::Flipper&, flipper::Flipper&, int)>:
  401b80:	push   %rbx
  401b81:	mov    %edx,%ebx
  401b83:	mov    %rdi,%r8
  401b86:	test   %ebx,%ebx
  401b88:	js     401b8d <flipper::send_ticks(flipper::Flipper&, flipper::Flipper&, int)+0xd>
  401b8a:	mov    %rsi,%rdi
  401b8d:	mov    (%r8),%rax
  401b90:	call   *0x10(%rax)
  401b93:	pop    %rbx
  401b94:	ret
"""
X86_OTHERS_TABLE_SITE = 0x401b90

# A flag known to be set: the branch to the direct call is never taken.
X86_DEAD_EDGE = """
0000000000401b80 <flipper::send_ticks(flipper::Flipper&, int)>:
  401b80:	push   %rbx
  401b81:	push   %rbp
  401b82:	mov    %rdi,%rbx
  401b85:	mov    %esi,%ebp
  401b87:	mov    $0x1,%ecx
  401b8c:	test   %rcx,%rcx
  401b8f:	je     401ba2 <flipper::send_ticks(flipper::Flipper&, int)+0x22>
  401b91:	mov    (%rbx),%rax
  401b94:	mov    %rbx,%rdi
  401b97:	call   *0x10(%rax)
  401b9a:	sub    $0x1,%ebp
  401b9d:	jne    401b91 <flipper::send_ticks(flipper::Flipper&, int)+0x11>
  401b9f:	pop    %rbp
  401ba0:	pop    %rbx
  401ba1:	ret
  401ba2:	mov    %rbx,%rdi
  401ba5:	call   401d40 <flipper::Flipper::tick()>
  401baa:	jmp    401b9f <flipper::send_ticks(flipper::Flipper&, int)+0x1f>
"""
X86_DEAD_EDGE_SITE = 0x401b97

# The flag compared with a value it does not hold: the branch is not taken either.
X86_DEAD_COMPARED = X86_DEAD_EDGE.replace("test   %rcx,%rcx", "cmp    $0x2,%rcx")
# A flag that is not known: either edge may be taken.
X86_LIVE_EDGE = X86_DEAD_EDGE.replace("mov    $0x1,%ecx", "mov    %rsi,%rcx")
# A flag known to be 0, and a branch taken when it is not.
X86_DEAD_UNEQUAL = X86_DEAD_EDGE.replace("mov    $0x1,%ecx", "mov    $0x0,%ecx").replace(
    "je     401ba2", "jne    401ba2")
# A flag that is 0 or 1, tested before the loop and again in it: the loop runs only where it is 1, so the
# branch in the loop to the direct call is never taken.
X86_TESTED_TWICE = """
0000000000401b80 <flipper::send_ticks(flipper::Flipper&, int)>:
  401b80:	push   %rbx
  401b81:	push   %r12
  401b83:	mov    %rdi,%rbx
  401b86:	xor    %r12d,%r12d
  401b89:	test   %esi,%esi
  401b8b:	je     401b93 <flipper::send_ticks(flipper::Flipper&, int)+0x13>
  401b8d:	mov    $0x1,%r12d
  401b93:	test   %r12,%r12
  401b96:	je     401bac <flipper::send_ticks(flipper::Flipper&, int)+0x2c>
  401b98:	mov    (%rbx),%rax
  401b9b:	mov    %rbx,%rdi
  401b9e:	call   *0x10(%rax)
  401ba1:	test   %r12,%r12
  401ba4:	je     401bb0 <flipper::send_ticks(flipper::Flipper&, int)+0x30>
  401ba6:	sub    $0x1,%esi
  401ba9:	jne    401b98 <flipper::send_ticks(flipper::Flipper&, int)+0x18>
  401bac:	pop    %r12
  401bae:	pop    %rbx
  401baf:	ret
  401bb0:	mov    %rbx,%rdi
  401bb3:	call   401d40 <flipper::Flipper::tick()>
  401bb8:	jmp    401bac <flipper::send_ticks(flipper::Flipper&, int)+0x2c>
"""
# A flag that is not 0, only its low half: a 32-bit test of it takes the branch.
X86_LOW_HALF_TESTED = X86_DEAD_EDGE.replace("mov    $0x1,%ecx", "movabs $0x100000000,%rcx").replace(
    "test   %rcx,%rcx", "test   %ecx,%ecx")

A64_DEAD_EDGE = """
0000000000400100 <flipper::send_ticks(flipper::Flipper&, int)>:
  400100:	stp	x29, x30, [sp, #-32]!
  400104:	mov	x29, sp
  400108:	stp	x19, x20, [sp, #16]
  40010c:	mov	x19, x0
  400110:	mov	w20, w1
  400114:	mov	x2, #0x1
  400118:	cbz	x2, 400144 <flipper::send_ticks(flipper::Flipper&, int)+0x44>
  40011c:	ldr	x1, [x19]
  400120:	mov	x0, x19
  400124:	ldr	x1, [x1, #16]
  400128:	blr	x1
  40012c:	subs	w20, w20, #0x1
  400130:	b.ne	40011c <flipper::send_ticks(flipper::Flipper&, int)+0x1c>
  400134:	ldp	x19, x20, [sp, #16]
  400138:	ldp	x29, x30, [sp], #32
  40013c:	ret
  400140:	nop
  400144:	mov	x0, x19
  400148:	bl	400d40 <flipper::Flipper::tick()>
  40014c:	b	400134 <flipper::send_ticks(flipper::Flipper&, int)+0x34>
"""
A64_DEAD_COMPARED = A64_DEAD_EDGE.replace("""
  400110:	mov	w20, w1
  400114:	mov	x2, #0x1
  400118:	cbz	x2, 400144""", """
  400110:	mov	x2, #0x1
  400114:	cmp	x2, #0x2
  400118:	b.eq	400144""")
A64_LIVE_EDGE = A64_DEAD_EDGE.replace("mov	x2, #0x1", "mov	x2, x1")
A64_LOW_HALF_TESTED = A64_DEAD_EDGE.replace("mov	x2, #0x1", "mov	x2, #0x100000000").replace("cbz	x2", "cbz	w2")
# A bit test of the flag, of either width: bit 0 is set, so the branch to the direct call is not taken.
A64_DEAD_BIT = A64_DEAD_EDGE.replace("cbz	x2, 400144", "tbz	w2, #0, 400144")
A64_LIVE_BIT = A64_LIVE_EDGE.replace("cbz	x2, 400144", "tbnz	x2, #0, 400144")

# clang++'s call through a pointer to a virtual member function, `(o->*pmf)()`: the pointer is the slot's
# offset plus 1, its low bit says virtual; a pointer to a function that is not virtual is its address.
X86_MEMBER_POINTER = """
0000000000401b80 <flipper::send_ticks(flipper::Flipper&, int)>:
  401b80:	push   %rbx
  401b81:	push   %r14
  401b83:	push   %rbp
  401b84:	mov    %rdi,%rbx
  401b87:	mov    %esi,%ebp
  401b89:	mov    $0x11,%r14d
  401b8f:	mov    %r14,%rcx
  401b92:	test   $0x1,%r14b
  401b96:	je     401b9f <flipper::send_ticks(flipper::Flipper&, int)+0x1f>
  401b98:	mov    (%rbx),%rax
  401b9b:	mov    -0x1(%rax,%r14,1),%rcx
  401b9f:	mov    %rbx,%rdi
  401ba2:	call   *%rcx
  401ba4:	sub    $0x1,%ebp
  401ba7:	jne    401b8f <flipper::send_ticks(flipper::Flipper&, int)+0xf>
  401ba9:	pop    %rbp
  401baa:	pop    %r14
  401bab:	pop    %rbx
  401bac:	ret
"""
X86_MEMBER_POINTER_SITE = 0x401ba2
X86_NOT_VIRTUAL_MEMBER = X86_MEMBER_POINTER.replace("mov    $0x11,%r14d", "mov    $0x401d40,%r14d")

RV_DEAD_EDGE = """
0000000000010100 <flipper::send_ticks(flipper::Flipper&, int)>:
   10100:	addi	sp,sp,-32
   10102:	sd	ra,24(sp)
   10104:	sd	s0,16(sp)
   10106:	sd	s1,8(sp)
   10108:	mv	s0,a0
   1010a:	mv	s1,a1
   1010c:	li	a4,1
   1010e:	beqz	a4,10130 <flipper::send_ticks(flipper::Flipper&, int)+0x30>
   10110:	ld	a5,0(s0)
   10112:	mv	a0,s0
   10114:	ld	a5,16(a5)
   10116:	jalr	a5
   10118:	addiw	s1,s1,-1
   1011a:	bnez	s1,10110 <flipper::send_ticks(flipper::Flipper&, int)+0x10>
   1011c:	ld	ra,24(sp)
   1011e:	ld	s0,16(sp)
   10120:	ld	s1,8(sp)
   10122:	addi	sp,sp,32
   10124:	ret
   10130:	mv	a0,s0
   10132:	jal	10d40 <flipper::Flipper::tick()>
   10136:	j	1011c <flipper::send_ticks(flipper::Flipper&, int)+0x1c>
"""
RV_LIVE_EDGE = RV_DEAD_EDGE.replace("li	a4,1", "mv	a4,a1")
RV_DEAD_UNEQUAL = RV_DEAD_EDGE.replace("li	a4,1", "li	a4,0").replace("beqz	a4", "bnez	a4")

# clang++ passes the lambda by value on the stack: the object's pointer is the caller's word above the
# return address, read through an address the function computes.
X86_ON_CALLERS_STACK = """
0000000000401dc0 <void flipper::repeat_ticks<flipper::send_ticks(flipper::Flipper&, int)::{lambda()#1}>(int, flipper::send_ticks(flipper::Flipper&, int)::{lambda()#1})>:
  401dc0:	push   %rbx
  401dc1:	push   %r14
  401dc3:	push   %rax
  401dc4:	mov    %edi,%ebx
  401dc6:	lea    0x20(%rsp),%rax
  401dcb:	mov    (%rax),%r14
  401dce:	mov    (%r14),%rax
  401dd1:	mov    %r14,%rdi
  401dd4:	call   *0x10(%rax)
  401dd7:	dec    %ebx
  401dd9:	jne    401dce <void flipper::repeat_ticks<flipper::send_ticks(flipper::Flipper&, int)::{lambda()#1}>(int, flipper::send_ticks(flipper::Flipper&, int)::{lambda()#1})+0xe>
  401ddb:	add    $0x8,%rsp
  401ddf:	pop    %r14
  401de1:	pop    %rbx
  401de2:	ret
"""

ROWS = [
    # (name, module of fixtures, architecture, disassembly, {site: calls counted}, {site: shape})
    ("this is new's result or 0, tested", test_x86, x86, X86_NULL_TESTED, {X86_NULL_TESTED_SITE: 8},
     {X86_NULL_TESTED_SITE: PLAIN}),
    ("this is new's result or 0, untested", test_x86, x86, X86_NULL_UNTESTED, {X86_NULL_TESTED_SITE: 8},
     {X86_NULL_TESTED_SITE: PLAIN}),
    ("this read from the caller's stack", test_x86, x86, X86_ON_CALLERS_STACK, {0x401dd4: 8}, {0x401dd4: PLAIN}),
    ("this one object or another, one vtable", test_x86, x86, X86_OTHERS_TABLE, {X86_OTHERS_TABLE_SITE: 8},
     {X86_OTHERS_TABLE_SITE: "foreign table"}),
    ("x86-64: a direct call behind a branch never taken", test_x86, x86, X86_DEAD_EDGE, {X86_DEAD_EDGE_SITE: 8},
     {X86_DEAD_EDGE_SITE: PLAIN}),
    ("x86-64: a direct call behind a compare never true", test_x86, x86, X86_DEAD_COMPARED,
     {X86_DEAD_EDGE_SITE: 8}, {X86_DEAD_EDGE_SITE: PLAIN}),
    ("x86-64: a direct call behind a branch taken", test_x86, x86, X86_LIVE_EDGE, {X86_DEAD_EDGE_SITE: 8},
     {X86_DEAD_EDGE_SITE: PLAIN, 0x401ba5: "direct"}),
    ("x86-64: a direct call behind a 32-bit test", test_x86, x86, X86_LOW_HALF_TESTED, {X86_DEAD_EDGE_SITE: 8},
     {X86_DEAD_EDGE_SITE: PLAIN, 0x401ba5: "direct"}),
    ("x86-64: a direct call behind jne, never taken", test_x86, x86, X86_DEAD_UNEQUAL, {X86_DEAD_EDGE_SITE: 8},
     {X86_DEAD_EDGE_SITE: PLAIN}),
    ("x86-64: a flag tested twice, the second branch never taken", test_x86, x86, X86_TESTED_TWICE, {0x401b9e: 8},
     {0x401b9e: PLAIN}),
    ("AArch64: a direct call behind a branch never taken", test_aarch64, aarch64, A64_DEAD_EDGE, {0x400128: 8},
     {0x400128: PLAIN}),
    ("AArch64: a direct call behind a compare never true", test_aarch64, aarch64, A64_DEAD_COMPARED,
     {0x400128: 8}, {0x400128: PLAIN}),
    ("AArch64: a direct call behind a branch taken", test_aarch64, aarch64, A64_LIVE_EDGE, {0x400128: 8},
     {0x400128: PLAIN, 0x400148: "direct"}),
    ("AArch64: a direct call behind a 32-bit cbz", test_aarch64, aarch64, A64_LOW_HALF_TESTED, {0x400128: 8},
     {0x400128: PLAIN, 0x400148: "direct"}),
    ("AArch64: a direct call behind a bit test never true", test_aarch64, aarch64, A64_DEAD_BIT, {0x400128: 8},
     {0x400128: PLAIN}),
    ("AArch64: a direct call behind a bit test not known", test_aarch64, aarch64, A64_LIVE_BIT, {0x400128: 8},
     {0x400128: PLAIN, 0x400148: "direct"}),
    ("x86-64: a pointer to a virtual member function", test_x86, x86, X86_MEMBER_POINTER,
     {X86_MEMBER_POINTER_SITE: 8}, {X86_MEMBER_POINTER_SITE: PLAIN}),
    ("x86-64: a pointer to a member function that is not virtual", test_x86, x86, X86_NOT_VIRTUAL_MEMBER,
     {X86_MEMBER_POINTER_SITE: 8}, {X86_MEMBER_POINTER_SITE: "direct"}),
    ("RISC-V: a direct call behind a branch never taken", test_riscv64, riscv64, RV_DEAD_EDGE, {0x10116: 8},
     {0x10116: PLAIN}),
    ("RISC-V: a direct call behind a branch taken", test_riscv64, riscv64, RV_LIVE_EDGE, {0x10116: 8},
     {0x10116: PLAIN, 0x10132: "direct"}),
    ("RISC-V: a direct call behind bnez, never taken", test_riscv64, riscv64, RV_DEAD_UNEQUAL, {0x10116: 8},
     {0x10116: PLAIN}),
]


class Paths(unittest.TestCase):
    def test_paths(self):
        for name, fixtures, arch, text, sites, want in ROWS:
            with self.subTest(name):
                prog = program(text + fixtures.TICK_METHOD, arch, fixtures.TICKS)
                profile = counted({(s, fixtures.TICK): n for s, n in sites.items()})
                self.assertEqual(judged(prog, profile, 8), (want, []))


if __name__ == "__main__":
    unittest.main()
