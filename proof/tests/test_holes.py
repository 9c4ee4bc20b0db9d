"""Holes in the model of the machine, each closed by a program that does not dispatch every tick and must
not be accepted: a store through a pointer of unknown origin into a slot whose address escaped, an
indirect jump inside a function, a branch into another function."""

import unittest

from .support import Image, counted, judged, program, ran_through

from .. import aarch64, judge, x86
from . import test_aarch64, test_x86

PLAIN = ("full dispatch", "plain")
GLOBAL = 0x404018  # flipper::slot_pointer, a pointer the program keeps

# The target kept in a stack slot whose address the program stored; a pointer read back from memory then
# writes the tick's address: `t = slot; *p = &tick; call *t`, p pointing at t.
SLOT_STORED = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %rbp
  401101:	push   %rbx
  401102:	sub    $0x18,%rsp
  401106:	mov    %rdi,%rbx
  401109:	mov    %esi,%ebp
  40110b:	lea    0x8(%rsp),%rax
  401110:	mov    %rax,0x2f01(%rip)        # 404018 <flipper::slot_pointer>
  401117:	mov    (%rbx),%rax
  40111a:	mov    0x10(%rax),%rax
  40111e:	mov    %rax,0x8(%rsp)
  401123:	mov    0x2eee(%rip),%rdx        # 404018 <flipper::slot_pointer>
  40112a:	movq   $0x401d40,(%rdx)
  401131:	mov    %rbx,%rdi
  401134:	call   *0x8(%rsp)
  401138:	sub    $0x1,%ebp
  40113b:	jne    401117 <flipper::send_ticks(flipper::Flipper&, int)+0x17>
  40113d:	add    $0x18,%rsp
  401141:	pop    %rbx
  401142:	pop    %rbp
  401143:	ret
"""
SLOT_SITE = 0x401134

# The slot's address passed to a function above the loop; a call in the trip writes through what it kept.
SLOT_PASSED = SLOT_STORED.replace("""
  40110b:	lea    0x8(%rsp),%rax
  401110:	mov    %rax,0x2f01(%rip)        # 404018 <flipper::slot_pointer>""", """
  40110b:	lea    0x8(%rsp),%rdi
  401110:	call   401800 <flipper::keep(void*)>""").replace("""
  401123:	mov    0x2eee(%rip),%rdx        # 404018 <flipper::slot_pointer>
  40112a:	movq   $0x401d40,(%rdx)""", """
  401123:	call   401810 <flipper::poke()>""")

# The same store through an unknown pointer, the slot's address never taken: it cannot reach the slot.
SLOT_PRIVATE = SLOT_STORED.replace("""
  40110b:	lea    0x8(%rsp),%rax
  401110:	mov    %rax,0x2f01(%rip)        # 404018 <flipper::slot_pointer>""", "")

# The target read each trip and spilled, then called through a pointer to its slot on one path and to a fixed
# word on the other.
SLOT_OR_FIXED_WORD = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %rbx
  401101:	sub    $0x10,%rsp
  401105:	mov    %rdi,%rbx
  401108:	mov    (%rbx),%rax
  40110b:	mov    0x10(%rax),%rax
  40110f:	mov    %rax,0x8(%rsp)
  401114:	lea    0x8(%rsp),%rcx
  401119:	mov    $0x4b0000,%edx
  40111e:	test   %esi,%esi
  401120:	cmovne %rdx,%rcx
  401124:	mov    %rbx,%rdi
  401127:	call   *(%rcx)
  401129:	sub    $0x1,%esi
  40112c:	jne    401108 <flipper::send_ticks(flipper::Flipper&, int)+0x8>
  40112e:	add    $0x10,%rsp
  401132:	pop    %rbx
  401133:	ret
"""

# A computed goto: the slot read once, then a jump through a label's address back to the call.
COMPUTED_GOTO = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %r13
  401102:	push   %r12
  401104:	push   %rbp
  401105:	push   %rbx
  401106:	mov    %rdi,%rbx
  401109:	mov    %esi,%ebp
  40110b:	mov    (%rbx),%rax
  40110e:	mov    0x10(%rax),%r12
  401112:	lea    0x7(%rip),%r13        # 401120 <flipper::send_ticks(flipper::Flipper&, int)+0x20>
  401119:	nopl   0x0(%rax)
  401120:	mov    %rbx,%rdi
  401123:	call   *%r12
  401126:	sub    $0x1,%ebp
  401129:	je     40112e <flipper::send_ticks(flipper::Flipper&, int)+0x2e>
  40112b:	jmp    *%r13
  40112e:	pop    %rbx
  40112f:	pop    %rbp
  401130:	pop    %r12
  401132:	pop    %r13
  401134:	ret
"""
GOTO_SITE = 0x401123

# The same through a jump table in read-only data, indexed by a value read from the object: the table's
# entries can be read, the way back to the call the second of them.
JUMP_TABLE = COMPUTED_GOTO.replace("""
  401112:	lea    0x7(%rip),%r13        # 401120 <flipper::send_ticks(flipper::Flipper&, int)+0x20>
  401119:	nopl   0x0(%rax)""", """
  401112:	mov    0x8(%rbx),%r13
  401116:	nopw   0x0(%rax,%rax,1)""").replace("""
  40112b:	jmp    *%r13""", """
  40112b:	jmp    *0x402000(,%r13,8)""")
TABLE = Image({0x402000: 0x40112e, 0x402008: 0x401120})


# The same through a table of 32-bit offsets from the table (position-independent code's), in read-only data
# after the code: each offset is negative.
RELATIVE_TABLE = COMPUTED_GOTO.replace("""
  401112:	lea    0x7(%rip),%r13        # 401120 <flipper::send_ticks(flipper::Flipper&, int)+0x20>""", """
  401112:	lea    0xee7(%rip),%r13        # 402000 <flipper::labels>""").replace("""
  401129:	je     40112e <flipper::send_ticks(flipper::Flipper&, int)+0x2e>
  40112b:	jmp    *%r13
  40112e:	pop    %rbx
  40112f:	pop    %rbp
  401130:	pop    %r12
  401132:	pop    %r13
  401134:	ret""", """
  401129:	je     40113a <flipper::send_ticks(flipper::Flipper&, int)+0x3a>
  40112b:	mov    0x8(%rbx),%eax
  40112e:	movslq (%r13,%rax,4),%rax
  401133:	add    %r13,%rax
  401136:	jmp    *%rax
  40113a:	pop    %rbx
  40113b:	pop    %rbp
  40113c:	pop    %r12
  40113e:	pop    %r13
  401140:	ret""")
RELATIVE_ENTRIES = Image({0x402000: (0x401120 - 0x402000) & 0xFFFFFFFF, 0x402004: (0x40113a - 0x402000) & 0xFFFFFFFF})


class Writable(Image):
    """The same words in a section the program may write: by the jump, they may hold anything."""

    def fixed(self, address):
        return None


WRITABLE_TABLE = Writable(TABLE.words)

# A jump whose targets cannot be known: neither a table that can be read nor a label whose address is taken.
UNKNOWN_JUMP = JUMP_TABLE.replace("jmp    *0x402000(,%r13,8)", "jmp    *%r13")

# The label's address kept in a word of writable data, the jump made through that word.
MUTABLE_GOTO = COMPUTED_GOTO.replace("""
  401119:	nopl   0x0(%rax)""", """
  401119:	mov    %r13,0x2fb8(%rip)        # 4040d8 <flipper::where>""").replace("""
  40112b:	jmp    *%r13""", """
  40112b:	jmp    *0x2fa7(%rip)        # 4040d8 <flipper::where>""")

# The jump made through a read-only word that holds a trampoline elsewhere, which jumps back to the call.
TRAMPOLINE = MUTABLE_GOTO + """
0000000000401bc0 <flipper::trampoline()>:
  401bc0:	jmp    401120 <flipper::send_ticks(flipper::Flipper&, int)+0x20>
"""
TRAMPOLINE_WORD = Image({0x4040d8: 0x401bc0})

# The same trampoline jumping back through the label's address in r13: no branch of it names the function,
# so it stays a function of its own, and only the jump to it, made with the frame still there, says that
# control may come back.
BOUNCE = MUTABLE_GOTO + """
0000000000401bc0 <flipper::bounce()>:
  401bc0:	jmp    *%r13
"""

# The loop's back edge through code that a symbol makes another function's.
SPLIT_BY_A_SYMBOL = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %r12
  401102:	push   %rbp
  401103:	push   %rbx
  401104:	mov    %rdi,%rbx
  401107:	mov    %esi,%ebp
  401109:	mov    (%rbx),%rax
  40110c:	mov    0x10(%rax),%r12
  401110:	mov    %rbx,%rdi
  401113:	call   *%r12
  401116:	sub    $0x1,%ebp
  401119:	jne    401130 <flipper::helper()+0x8>
  40111b:	pop    %rbx
  40111c:	pop    %rbp
  40111d:	pop    %r12
  40111f:	ret

0000000000401128 <flipper::helper()>:
  401128:	mov    $0x1,%eax
  40112d:	ret
  40112e:	xchg   %ax,%ax
  401130:	jmp    401110 <flipper::send_ticks(flipper::Flipper&, int)+0x10>
"""
SPLIT_SITE = 0x401113

# The loop split across symbols: send_ticks falls off its end into the next symbol's code, whose
# conditional branch to a third jumps straight back past the reads to the call.
BRANCH_AWAY = """
0000000000401bc0 <flipper_stale_tick>:
  401bc0:	jmp    401cd6 <flipper_stale_back>

0000000000401cc0 <flipper::send_ticks(flipper::Flipper&, int)>:
  401cc0:	test   %esi,%esi
  401cc2:	jle    401cf0 <flipper_stale_back+0x1a>
  401cc4:	push   %r12
  401cc6:	mov    %rdi,%r12
  401cc9:	push   %rbp
  401cca:	movslq %esi,%rbp
  401ccd:	push   %rbx
  401cce:	mov    (%r12),%rax
  401cd2:	mov    0x10(%rax),%rbx

0000000000401cd6 <flipper_stale_back>:
  401cd6:	mov    %r12,%rdi
  401cd9:	call   *%rbx
  401cdb:	dec    %rbp
  401cde:	je     401ceb <flipper_stale_back+0x15>
  401ce0:	test   %r12,%r12
  401ce3:	jne    401bc0 <flipper_stale_tick>
  401ce9:	jmp    401cce <flipper::send_ticks(flipper::Flipper&, int)+0xe>
  401ceb:	pop    %rbx
  401cec:	pop    %rbp
  401ced:	pop    %r12
  401cef:	ret
  401cf0:	ret
"""

# A conditional branch into the tick itself.
BRANCH_INTO_TICK = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	test   %esi,%esi
  401102:	jne    401d40 <flipper::Flipper::tick()>
  401108:	ret
"""

# g++ for AArch64: the labels' addresses built with adrp and add, kept on the stack, and the jump's
# target read back from there.
A64_COMPUTED_GOTO = """
0000000000400bc0 <flipper::send_ticks(flipper::Flipper&, int)>:
  400bc0:	cmp	w1, #0x0
  400bc4:	b.le	400c2c <flipper::send_ticks(flipper::Flipper&, int)+0x6c>
  400bc8:	stp	x29, x30, [sp, #-64]!
  400bcc:	mov	x29, sp
  400bd0:	stp	x19, x20, [sp, #16]
  400bd4:	mov	x20, x0
  400bd8:	mov	w19, w1
  400bdc:	adrp	x0, 400000 <__ehdr_start>
  400be0:	adrp	x1, 400000 <__ehdr_start>
  400be4:	add	x0, x0, #0xbfc
  400be8:	add	x1, x1, #0xbf4
  400bec:	str	x21, [sp, #32]
  400bf0:	stp	x1, x0, [sp, #48]
  400bf4:	ldr	x0, [x20]
  400bf8:	ldr	x21, [x0, #16]
  400bfc:	mov	x0, x20
  400c00:	blr	x21
  400c04:	subs	w19, w19, #0x1
  400c08:	b.ne	400c1c <flipper::send_ticks(flipper::Flipper&, int)+0x5c>  // b.any
  400c0c:	ldp	x19, x20, [sp, #16]
  400c10:	ldr	x21, [sp, #32]
  400c14:	ldp	x29, x30, [sp], #64
  400c18:	ret
  400c1c:	mov	w0, #0x1                   	// #1
  400c20:	add	x1, sp, #0x30
  400c24:	ldr	x0, [x1, w0, uxtw #3]
  400c28:	br	x0
  400c2c:	ret
"""

# A table of labels in read-only data, indexed past its two entries (the register's index scaled by 8)
# into the word after it, which holds the label of the call.
A64_TABLE_OVERRUN = """
0000000000400bc0 <flipper::send_ticks(flipper::Flipper&, int)>:
  400bc0:	cmp	w1, #0x0
  400bc4:	b.le	400c1c <flipper::send_ticks(flipper::Flipper&, int)+0x5c>
  400bc8:	stp	x29, x30, [sp, #-48]!
  400bcc:	mov	x29, sp
  400bd0:	stp	x19, x20, [sp, #16]
  400bd4:	mov	x20, x0
  400bd8:	mov	w19, w1
  400bdc:	str	x21, [sp, #32]
  400be0:	ldr	x0, [x20]
  400be4:	ldr	x21, [x0, #16]
  400be8:	mov	x0, x20
  400bec:	blr	x21
  400bf0:	subs	w19, w19, #0x1
  400bf4:	b.ne	400c08 <flipper::send_ticks(flipper::Flipper&, int)+0x48>  // b.any
  400bf8:	ldp	x19, x20, [sp, #16]
  400bfc:	ldr	x21, [sp, #32]
  400c00:	ldp	x29, x30, [sp], #48
  400c04:	ret
  400c08:	adrp	x0, 49b000 <__FRAME_END__+0xfd4c>
  400c0c:	add	x0, x0, #0x7c0
  400c10:	mov	w1, #0x2                   	// #2
  400c14:	ldr	x0, [x0, w1, uxtw #3]
  400c18:	br	x0
  400c1c:	ret
"""
A64_TABLE = Image({0x49b7c0: 0x400be0, 0x49b7c8: 0x400be0, 0x49b7d0: 0x400be8})

# The back edge lands one byte into `mov $0xd4ff41,%eax`, whose immediate is `call *%r12` (41 ff d4): the
# machine runs a call through the target read once above the loop, the disassembly shows an honest trip.
MID_INSTRUCTION = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %rbx
  401101:	push   %rbp
  401102:	mov    %rdi,%rbx
  401105:	mov    %esi,%ebp
  401107:	mov    (%rbx),%rax
  40110a:	mov    0x10(%rax),%r12
  40110e:	mov    $0xd4ff41,%eax
  401113:	mov    (%rbx),%rax
  401116:	mov    %rbx,%rdi
  401119:	call   *0x10(%rax)
  40111c:	sub    $0x1,%ebp
  40111f:	jne    40110f <flipper::send_ticks(flipper::Flipper&, int)+0xf>
  401121:	pop    %rbp
  401122:	pop    %rbx
  401123:	ret
"""
MID_SITE = 0x401119

ROWS = [
    # (name, disassembly, image, {site: calls counted}, {site: shape})
    ("a slot whose address was stored, written through a pointer read back", SLOT_STORED, None, {SLOT_SITE: 8},
     {SLOT_SITE: "direct"}),
    ("a slot whose address was passed, written by a later call", SLOT_PASSED, None, {SLOT_SITE: 8},
     {SLOT_SITE: "foreign table"}),
    ("a slot whose address never escaped", SLOT_PRIVATE, None, {SLOT_SITE: 8}, {SLOT_SITE: PLAIN}),
    ("the target read through a pointer to its slot or to a fixed word", SLOT_OR_FIXED_WORD, None, {0x401127: 8},
     {0x401127: "foreign table"}),
    ("a computed goto back to the call", COMPUTED_GOTO, None, {GOTO_SITE: 8}, {GOTO_SITE: "hoisted"}),
    ("a jump table back to the call", JUMP_TABLE, TABLE, {GOTO_SITE: 8}, {GOTO_SITE: "hoisted"}),
    ("a jump table the program may write", JUMP_TABLE, WRITABLE_TABLE, {GOTO_SITE: 8}, {GOTO_SITE: "untraced"}),
    ("a table of offsets back to the call", RELATIVE_TABLE, RELATIVE_ENTRIES, {GOTO_SITE: 8}, {GOTO_SITE: "hoisted"}),
    ("a computed goto through writable data", MUTABLE_GOTO, Writable({}), {GOTO_SITE: 8}, {GOTO_SITE: "hoisted"}),
    ("a jump through a fixed word to code that comes back", TRAMPOLINE, TRAMPOLINE_WORD, {GOTO_SITE: 8},
     {GOTO_SITE: "hoisted"}),
    ("a jump through a fixed word to code that jumps back", BOUNCE, TRAMPOLINE_WORD, {GOTO_SITE: 8},
     {GOTO_SITE: "hoisted"}),
    ("a jump to places not known", UNKNOWN_JUMP, None, {GOTO_SITE: 8}, {GOTO_SITE: "untraced"}),
    ("a back edge through another symbol's code", SPLIT_BY_A_SYMBOL, None, {SPLIT_SITE: 8},
     {SPLIT_SITE: "hoisted"}),
    ("a back edge through a conditional branch to another function", BRANCH_AWAY, None, {0x401cd9: 8},
     {0x401cd9: "hoisted"}),
    ("a conditional branch into the tick", BRANCH_INTO_TICK, None, {0x401102: 8}, {0x401102: "direct"}),
]


class Holes(unittest.TestCase):
    def test_holes(self):
        for name, text, image, sites, want in ROWS:
            with self.subTest(name):
                prog = program(text + test_x86.TICK_METHOD, x86, test_x86.TICKS, image)
                profile = counted({(s, test_x86.TICK): n for s, n in sites.items()})
                self.assertEqual(judged(prog, profile, 8), (want, []))

    def test_a_branch_into_an_instruction(self):
        # The back edge ran: the site cannot be judged, and the place is named. Where it never ran (data
        # that disassembles into a branch), the function is judged as its other code says.
        prog = program(MID_INSTRUCTION + test_x86.TICK_METHOD, x86, test_x86.TICKS)
        for ran, shape in ((8, "untraced"), (0, "full dispatch")):
            with self.subTest(ran=ran):
                profile = counted({(MID_SITE, test_x86.TICK): 8}, {0x40111f: ran})
                sites, _ = judge.judge(prog, [ran_through(prog, profile)], [("[8]", 8)])
                self.assertEqual(sites[0].shape, shape)
                if ran:
                    self.assertIn("goes to 40110f, where no instruction starts, inside `mov $0xd4ff41,%eax` at "
                                  "40110e", sites[0].why)

    def test_a_table_read_past_its_end(self):
        prog = program(A64_TABLE_OVERRUN + test_aarch64.TICK_METHOD, aarch64, test_aarch64.TICKS, A64_TABLE)
        profile = counted({(0x400bec, test_aarch64.TICK): 8})
        self.assertEqual(judged(prog, profile, 8), ({0x400bec: "hoisted"}, []))

    def test_labels_whose_addresses_are_computed(self):
        prog = program(A64_COMPUTED_GOTO + test_aarch64.TICK_METHOD, aarch64, test_aarch64.TICKS)
        profile = counted({(0x400c00, test_aarch64.TICK): 8})
        self.assertEqual(judged(prog, profile, 8), ({0x400c00: "hoisted"}, []))


if __name__ == "__main__":
    unittest.main()
