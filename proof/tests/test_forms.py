"""Hardened and checked builds: each dispatch form is accepted and named, or, for a layout the proof does
not read, could not be judged with the reason; never "not a full dispatch" for an honest build."""

import unittest

from .support import Image, counted, judged, program

from .. import aarch64, judge, x86
from . import test_aarch64, test_x86

# clang++ -mspeculative-load-hardening: the mask (the stack pointer's sign, all ones on a mispredicted
# path) OR-ed into the vtable pointer and into the stack pointer before each call; the shared retpoline
# thunk serves the destructor's call too. `this` is kept in a stack slot, read through the poisoned pointer.
X86_SLH = """
0000000000401990 <__llvm_retpoline_r11>:
  401990:	call   4019a0 <__llvm_retpoline_r11+0x10>
  401995:	pause
  401997:	lfence
  40199a:	jmp    401995 <__llvm_retpoline_r11+0x5>
  40199c:	nopl   0x0(%rax)
  4019a0:	mov    %r11,(%rsp)
  4019a4:	ret

0000000000401c80 <flipper::send_ticks(flipper::Flipper&, int)>:
  401c80:	push   %rbp
  401c81:	push   %r12
  401c83:	push   %rbx
  401c84:	push   %rdi
  401c85:	mov    %rsp,%rax
  401c88:	mov    %rdi,%rbp
  401c8a:	mov    %esi,%ebx
  401c8c:	mov    $0xffffffffffffffff,%r12
  401c93:	sar    $0x3f,%rax
  401c97:	mov    %rax,%rcx
  401c9a:	nopw   0x0(%rax,%rax,1)
  401ca0:	mov    0x0(%rbp),%rax
  401ca4:	or     %rcx,%rax
  401ca7:	mov    0x10(%rax),%r11
  401cab:	shl    $0x2f,%rcx
  401caf:	mov    (%rsp),%rdi
  401cb2:	or     %rcx,%rsp
  401cb5:	call   401990 <__llvm_retpoline_r11>
  401cba:	mov    %rsp,%rcx
  401cbd:	mov    -0x8(%rsp),%rax
  401cc2:	sar    $0x3f,%rcx
  401cc6:	lea    -0x13(%rip),%rdx        # 401cba <flipper::send_ticks(flipper::Flipper&, int)+0x3a>
  401ccd:	cmp    %rdx,%rax
  401cd0:	cmovne %r12,%rcx
  401cd4:	add    $0xffffffff,%ebx
  401cd7:	jne    401ca0 <flipper::send_ticks(flipper::Flipper&, int)+0x20>
  401cd9:	mov    0x0(%rbp),%rax
  401cdd:	or     %rcx,%rax
  401ce0:	mov    0x8(%rax),%r11
  401ce4:	mov    %rbp,%rdi
  401ce7:	shl    $0x2f,%rcx
  401ceb:	or     %rcx,%rsp
  401cee:	call   401990 <__llvm_retpoline_r11>
  401cf3:	pop    %rdi
  401cf4:	pop    %rbx
  401cf5:	pop    %r12
  401cf7:	pop    %rbp
  401cf8:	ret
"""
X86_SLH_SITE, X86_SLH_DESTRUCTOR, X86_SLH_THUNK = 0x401cb5, 0x401cee, 0x401990

# The same for AArch64: the mask is all ones on the path that retires, AND-ed in, each use behind csdb.
A64_SLH = """
0000000000400b80 <flipper::send_ticks(flipper::Flipper&, int)>:
  400b80:	cmp	sp, #0x0
  400b84:	csetm	x16, ne	// ne = any
  400b88:	stp	x29, x30, [sp, #-32]!
  400b8c:	stp	x20, x19, [sp, #16]
  400b90:	mov	x29, sp
  400b94:	mov	x19, x0
  400b98:	mov	w20, w1
  400b9c:	ldr	x8, [x19]
  400ba0:	and	x8, x8, x16
  400ba4:	csdb
  400ba8:	ldr	x8, [x8, #16]
  400bac:	mov	x0, x19
  400bb0:	mov	x1, sp
  400bb4:	and	x1, x1, x16
  400bb8:	mov	sp, x1
  400bbc:	blr	x8
  400bc0:	cmp	sp, #0x0
  400bc4:	csetm	x16, ne	// ne = any
  400bc8:	subs	w20, w20, #0x1
  400bcc:	b.ne	400b9c <flipper::send_ticks(flipper::Flipper&, int)+0x1c>  // b.any
  400bd0:	csel	x16, x16, xzr, eq	// eq = none
  400bd4:	ldp	x20, x19, [sp, #16]
  400bd8:	ldp	x29, x30, [sp], #32
  400bdc:	ret
"""

# g++ -mharden-sls=all: each `blr` becomes a `bl` to a thunk in the function, which the destructor's call
# shares; a speculation barrier follows each `ret` and `br`, never run, though code follows it.
A64_SLS = """
0000000000400a80 <flipper::send_ticks(flipper::Flipper&, int)>:
  400a80:	stp	x29, x30, [sp, #-32]!
  400a84:	mov	x29, sp
  400a88:	stp	x19, x20, [sp, #16]
  400a8c:	mov	x19, x0
  400a90:	mov	w20, w1
  400a94:	b	400ad4 <flipper::send_ticks(flipper::Flipper&, int)+0x54>
  400a98:	ldr	x1, [x19]
  400a9c:	mov	x0, x19
  400aa0:	ldr	x1, [x1, #16]
  400aa4:	bl	400adc <flipper::send_ticks(flipper::Flipper&, int)+0x5c>
  400aa8:	subs	w20, w20, #0x1
  400aac:	b.ne	400a98 <flipper::send_ticks(flipper::Flipper&, int)+0x18>  // b.any
  400ab0:	ldr	x1, [x19]
  400ab4:	mov	x0, x19
  400ab8:	ldr	x1, [x1, #8]
  400abc:	bl	400adc <flipper::send_ticks(flipper::Flipper&, int)+0x5c>
  400ac0:	ldp	x19, x20, [sp, #16]
  400ac4:	ldp	x29, x30, [sp], #32
  400ac8:	ret
  400acc:	dsb	sy
  400ad0:	isb
  400ad4:	cbz	w20, 400ab0 <flipper::send_ticks(flipper::Flipper&, int)+0x30>
  400ad8:	b	400a98 <flipper::send_ticks(flipper::Flipper&, int)+0x18>
  400adc:	mov	x16, x1
  400ae0:	br	x16
  400ae4:	dsb	sy
  400ae8:	isb
"""
A64_SLS_SITE, A64_SLS_DESTRUCTOR, A64_SLS_THUNK = 0x400aa4, 0x400abc, 0x400adc

# clang's -mharden-sls=all: the thunk is a function of its own.
A64_SLS_SHARED = A64_SLS.replace("""
  400adc:	mov	x16, x1
  400ae0:	br	x16
  400ae4:	dsb	sy
  400ae8:	isb
""", """

0000000000400cf4 <__llvm_slsblr_thunk_x1>:
  400cf4:	mov	x16, x1
  400cf8:	br	x16
  400cfc:	dsb	sy
  400d00:	isb
""").replace("400adc <flipper::send_ticks(flipper::Flipper&, int)+0x5c>", "400cf4 <__llvm_slsblr_thunk_x1>")

# The target read once, above the loop, and each tick sent through the thunk: a call into a thunk may tick.
X86_RETPOLINE_HOISTED = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %r12
  401102:	push   %rbx
  401103:	mov    %rdi,%rbx
  401106:	mov    (%rdi),%rax
  401109:	mov    0x10(%rax),%r12
  40110d:	mov    %rbx,%rdi
  401110:	mov    %r12,%rax
  401113:	call   401cc8 <__x86_indirect_thunk_rax>
  401118:	sub    $0x1,%esi
  40111b:	jne    40110d <flipper::send_ticks(flipper::Flipper&, int)+0xd>
  40111d:	pop    %rbx
  40111e:	pop    %r12
  401120:	ret
""" + test_x86.RETPOLINE_THUNK
X86_RETPOLINE_HOISTED_SITE = 0x401113

A64_SLS_HOISTED = """
0000000000400a80 <flipper::send_ticks(flipper::Flipper&, int)>:
  400a80:	stp	x29, x30, [sp, #-32]!
  400a84:	mov	x29, sp
  400a88:	stp	x19, x20, [sp, #16]
  400a8c:	mov	x19, x0
  400a90:	mov	w20, w1
  400a94:	ldr	x1, [x19]
  400a98:	ldr	x21, [x1, #16]
  400a9c:	mov	x1, x21
  400aa0:	mov	x0, x19
  400aa4:	bl	400cf4 <__llvm_slsblr_thunk_x1>
  400aa8:	subs	w20, w20, #0x1
  400aac:	b.ne	400a9c <flipper::send_ticks(flipper::Flipper&, int)+0x1c>  // b.any
  400ab0:	ldp	x19, x20, [sp, #16]
  400ab4:	ldp	x29, x30, [sp], #32
  400ab8:	ret

0000000000400cf4 <__llvm_slsblr_thunk_x1>:
  400cf4:	mov	x16, x1
  400cf8:	br	x16
  400cfc:	dsb	sy
  400d00:	isb
"""
A64_SLS_HOISTED_SITE = 0x400aa4

# g++ -fsanitize=vptr: the vtable pointer, kept in a callee-saved register, is checked against a cache
# of dynamic types; a miss calls the runtime, and the dispatch uses the pointer read before that call.
X86_VPTR_CHECK = """
0000000000401700 <flipper::send_ticks(flipper::Flipper&, int)>:
  401700:	push   %rbp
  401701:	push   %rbx
  401702:	push   %r15
  401704:	mov    %rdi,%rbp
  401707:	mov    %esi,%ebx
  401709:	mov    0x0(%rbp),%r15
  40170d:	mov    %r15,%rdx
  401710:	and    $0x7f,%edx
  401713:	cmp    %r15,0x4c0000(,%rdx,8)
  40171b:	jne    401740 <flipper::send_ticks(flipper::Flipper&, int)+0x40>
  40171d:	mov    %rbp,%rdi
  401720:	call   *0x10(%r15)
  401724:	sub    $0x1,%ebx
  401727:	jne    401709 <flipper::send_ticks(flipper::Flipper&, int)+0x9>
  401729:	pop    %r15
  40172b:	pop    %rbx
  40172c:	pop    %rbp
  40172d:	ret
  401740:	mov    %rbp,%rsi
  401743:	lea    0x26ef(%rip),%rdi        # 403e39 <__dso_handle+0xb8>
  40174a:	call   401040 <__ubsan_handle_dynamic_type_cache_miss@plt>
  40174f:	jmp    40171d <flipper::send_ticks(flipper::Flipper&, int)+0x1d>
"""
X86_VPTR_CHECK_SITE = 0x401720
# The check made through a pointer: that call may be a tick, and the pointer read before it is old.
X86_CHECK_MAY_TICK = X86_VPTR_CHECK.replace("""
  40174a:	call   401040 <__ubsan_handle_dynamic_type_cache_miss@plt>""", """
  40174a:	call   *%r12""")
# The vtable pointer read once above the loop stays hoisted, checked or not.
X86_VPTR_CHECK_HOISTED = X86_VPTR_CHECK.replace("jne    401709", "jne    40170d")

# -fsanitize=undefined with g++: a handler that does not return (a misaligned pointer's) is followed by one
# that does (the vptr check's), whose path reloads the vtable pointer it saved and goes back to the call.
X86_HANDLERS = """
0000000000401700 <flipper::send_ticks(flipper::Flipper&, int)>:
  401700:	push   %rbp
  401701:	push   %rbx
  401702:	sub    $0x18,%rsp
  401706:	mov    %rdi,%rbx
  401709:	mov    %esi,%ebp
  40170b:	mov    (%rbx),%rax
  40170e:	cmp    %rax,0x4c0000
  401716:	jne    401748 <flipper::send_ticks(flipper::Flipper&, int)+0x48>
  401718:	test   $0x7,%al
  40171a:	jne    401740 <flipper::send_ticks(flipper::Flipper&, int)+0x40>
  40171c:	mov    %rbx,%rdi
  40171f:	call   *0x10(%rax)
  401722:	sub    $0x1,%ebp
  401725:	jne    40170b <flipper::send_ticks(flipper::Flipper&, int)+0xb>
  401727:	add    $0x18,%rsp
  40172b:	pop    %rbx
  40172c:	pop    %rbp
  40172d:	ret
  401740:	mov    %rax,%rsi
  401743:	call   401030 <__ubsan_handle_type_mismatch_v1_abort@plt>
  401748:	mov    %rbx,%rsi
  40174b:	mov    %rax,0x8(%rsp)
  401750:	call   401040 <__ubsan_handle_dynamic_type_cache_miss_abort@plt>
  401755:	mov    0x8(%rsp),%rax
  40175a:	jmp    40171c <flipper::send_ticks(flipper::Flipper&, int)+0x1c>
"""
X86_HANDLERS_SITE = 0x40171f

# clang's -fsanitize=function: the function starts by jumping over its signature's bytes, which
# disassemble into instructions that never run.
X86_SIGNATURE = """
00000000004010f8 <flipper::send_ticks(flipper::Flipper&, int)>:
  4010f8:	jmp    401100 <flipper::send_ticks(flipper::Flipper&, int)+0x8>
  4010fa:	jbe    401136 <flipper::send_ticks(flipper::Flipper&, int)+0x3e>
  4010fc:	orb    $0x0,0x1(%rax)""" + test_x86.PLAIN.split(">:", 1)[1]

# clang's -fexperimental-relative-c++-abi-vtables: the slot holds a 32-bit offset from the address point.
X86_RELATIVE = """
0000000000401c00 <flipper::send_ticks(flipper::Flipper&, int)>:
  401c00:	push   %rbp
  401c01:	push   %rbx
  401c02:	mov    %rdi,%rbp
  401c05:	mov    %esi,%ebx
  401c07:	mov    0x0(%rbp),%rax
  401c0b:	movslq 0x8(%rax),%rcx
  401c0f:	add    %rax,%rcx
  401c12:	mov    %rbp,%rdi
  401c15:	call   *%rcx
  401c17:	sub    $0x1,%ebx
  401c1a:	jne    401c07 <flipper::send_ticks(flipper::Flipper&, int)+0x7>
  401c1c:	pop    %rbx
  401c1d:	pop    %rbp
  401c1e:	ret
"""
RELATIVE_VTABLE = (0x4b0000, 0x4b0014)  # offset to top and type information, then three 32-bit slots
RELATIVE_POINT = 0x4b0008


def sls_profile(site, destructor, thunk):
    # qemu: the tick entered from the thunk's `br`, after the site's `bl`.
    return counted({(site, thunk): 8, (destructor, thunk): 1}, {test_aarch64.TICK: 8},
                   {(test_aarch64.TICK, thunk + 4, site): 8})


ROWS = [
    # (name, module of fixtures, architecture, disassembly, profile, {site: shape})
    ("x86-64 speculative load hardening", test_x86, x86, X86_SLH,
     counted({(X86_SLH_SITE, X86_SLH_THUNK): 8, (X86_SLH_DESTRUCTOR, X86_SLH_THUNK): 1}, {test_x86.TICK: 8}),
     {X86_SLH_SITE: ("full dispatch", "retpoline + SLH")}),
    ("AArch64 speculative load hardening", test_aarch64, aarch64, A64_SLH, counted({(0x400bbc, test_aarch64.TICK): 8}),
     {0x400bbc: ("full dispatch", "plain + SLH")}),
    ("AArch64 SLS thunk in the function", test_aarch64, aarch64, A64_SLS,
     sls_profile(A64_SLS_SITE, A64_SLS_DESTRUCTOR, A64_SLS_THUNK), {A64_SLS_SITE: ("full dispatch", "SLS thunk")}),
    ("AArch64 SLS thunk of its own", test_aarch64, aarch64, A64_SLS_SHARED,
     sls_profile(A64_SLS_SITE, A64_SLS_DESTRUCTOR, 0x400cf4), {A64_SLS_SITE: ("full dispatch", "SLS thunk")}),
    ("a retpoline, the target read above the loop", test_x86, x86, X86_RETPOLINE_HOISTED,
     counted({(X86_RETPOLINE_HOISTED_SITE, test_x86.THUNK): 8}, {test_x86.TICK: 8}),
     {X86_RETPOLINE_HOISTED_SITE: "hoisted"}),
    ("an SLS thunk of its own, the target read above the loop", test_aarch64, aarch64, A64_SLS_HOISTED,
     counted({(A64_SLS_HOISTED_SITE, 0x400cf4): 8}, {test_aarch64.TICK: 8},
             {(test_aarch64.TICK, 0x400cf8, A64_SLS_HOISTED_SITE): 8}), {A64_SLS_HOISTED_SITE: "hoisted"}),
    ("a vptr check in the trip", test_x86, x86, X86_VPTR_CHECK, counted({(X86_VPTR_CHECK_SITE, test_x86.TICK): 8}),
     {X86_VPTR_CHECK_SITE: ("full dispatch", "plain + vptr check")}),
    ("a check through a pointer in the trip", test_x86, x86, X86_CHECK_MAY_TICK,
     counted({(X86_VPTR_CHECK_SITE, test_x86.TICK): 8}), {X86_VPTR_CHECK_SITE: "hoisted"}),
    ("sanitizer handlers, one of which does not return", test_x86, x86, X86_HANDLERS,
     counted({(X86_HANDLERS_SITE, test_x86.TICK): 8}), {X86_HANDLERS_SITE: ("full dispatch", "plain + vptr check")}),
    ("a function's signature jumped over", test_x86, x86, X86_SIGNATURE,
     counted({(s, test_x86.TICK): 2 for s in test_x86.PLAIN_SITES}),
     dict.fromkeys(test_x86.PLAIN_SITES, ("full dispatch", "plain"))),
    ("a vptr check, the pointer read above the loop", test_x86, x86, X86_VPTR_CHECK_HOISTED,
     counted({(X86_VPTR_CHECK_SITE, test_x86.TICK): 8}), {X86_VPTR_CHECK_SITE: "hoisted"}),
]


class Forms(unittest.TestCase):
    def test_forms(self):
        for name, fixtures, arch, text, profile, want in ROWS:
            with self.subTest(name):
                prog = program(text + fixtures.TICK_METHOD, arch, fixtures.TICKS)
                self.assertEqual(judged(prog, profile, 8), (want, []))

    def test_relative_vtables_cannot_be_judged(self):
        offset = (test_x86.TICK - RELATIVE_POINT) & 0xFFFFFFFF
        image = Image({RELATIVE_POINT + 8: offset})
        prog = program(X86_RELATIVE + test_x86.TICK_METHOD, x86, test_x86.TICKS, image)
        prog.vtables = [RELATIVE_VTABLE]
        prog.relative_points = prog.find_relative_points()
        sites, _ = judge.judge(prog, [counted({(0x401c15, test_x86.TICK): 8})], [("[8]", 8)])
        self.assertEqual([(s.address, s.shape) for s in sites], [(0x401c15, "untraced")])
        self.assertIn("vtables are relative", sites[0].why)


if __name__ == "__main__":
    unittest.main()
