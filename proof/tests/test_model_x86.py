"""The x86-64 machine model, shown by the verdict on instruction sequences that depend on it."""

import unittest

from .flipper_code import X86, SEND
from .listing import judge_site, listing
from .support import counted, judged, program

from .. import disasm, x86

TICK, TICKS, TICK_METHOD = X86.TICK, X86.TICKS, X86.TICK_METHOD

ACCEPTED = ("full dispatch", "plain")


def trip(above, body, back="jne {loop}"):
    """A loop with the object in rbx and `this` spilled at 0x8(%rsp), `above` it and `body` (which
    holds the label `site`) in each trip, closed by `back`."""
    return listing(SEND, 0x401100, [
        "push %rbp", "push %rbx", "sub $0x28,%rsp", "mov %rdi,%rbx", "mov %esi,%ebp", "mov %rdi,0x8(%rsp)",
        *above, "loop:", *body, "sub $0x1,%ebp", back, "add $0x28,%rsp", "pop %rbx", "pop %rbp", "ret"])


def judge(text, labels):
    return judge_site(x86, TICKS, TICK_METHOD, text, labels["site"])


HONEST_TARGET = ["mov (%rbx),%rax", "mov 0x10(%rax),%rax"]
CALL_TARGET = ["mov %rbx,%rdi", "site:", "call *%rax"]


class Writes(unittest.TestCase):
    """What an instruction writes, registers and memory, is what the machine writes."""

    def test_the_target_register(self):
        # Each row changes rax after the vtable's slot was read into it: the call must not be accepted.
        rows = [
            ("nothing in between", [], ACCEPTED),
            ("cmpxchg loads what memory held when it differs", ["cmpxchg %rdx,0x10(%rsp)"], "direct"),
            ("lock cmpxchg", ["lock cmpxchg %rdx,0x10(%rsp)"], "direct"),
            ("cmpxchg into rax itself takes the source", ["cmpxchg %rdx,%rax"], "direct"),
            ("cmpxchg into another register may take the source", ["mov %rax,%rcx", "cmpxchg %rdx,%rcx",
                                                                    "mov %rcx,%rax"], "direct"),
            ("xadd loads what memory held", ["xadd %rax,0x10(%rsp)"], "direct"),
            ("bts sets a bit", ["bts $0x0,%rax"], "foreign table"),
            ("btc flips a bit", ["btc %rcx,%rax"], "foreign table"),
            ("btr clears a bit", ["btrq $0x1,%rax"], "foreign table"),
            ("cmove may take the other", ["cmove %rdx,%rax"], "direct"),
            ("cmpxchg16b writes rdx:rax", ["lock cmpxchg16b 0x10(%rsp)"], "untraced"),
            ("lodsq loads into rax", ["lods %ds:(%rsi),%rax"], "untraced"),
            ("an instruction the model does not know", ["vcvtsd2usi %xmm0,%rax"], "untraced"),
            ("a 32-bit write keeps only the low half", ["mov %eax,%eax"], "untraced"),
        ]
        for name, lines, want in rows:
            with self.subTest(name):
                text, labels = trip(["mov $0x401d40,%edx", "mov %rdx,0x10(%rsp)"],
                                    ["mov $0x401d40,%edx"] + HONEST_TARGET + lines + CALL_TARGET)
                self.assertEqual(judge(text, labels), (want, []))

    def test_the_object_on_the_stack(self):
        # `this` is spilled at 0x8(%rsp) above the loop and read back for each call; each row writes
        # that slot in the trip first.
        # Written with what the model cannot follow, `this` is unknown: the site cannot be judged.
        rows = [
            ("nothing in between", [], ACCEPTED),
            ("xchg with another object", ["xchg %r12,0x8(%rsp)"], "foreign table"),
            ("cmpxchg", ["cmpxchg %r12,0x8(%rsp)"], "foreign table"),
            ("xadd", ["xadd %rcx,0x8(%rsp)"], "untraced"),
            ("bts on memory", ["btsq $0x3,0x8(%rsp)"], "foreign table"),
            ("rep stos from below the slot", ["mov %rsp,%rdi", "mov $0x4,%ecx", "rep stos %rax,%es:(%rdi)"],
             "untraced"),
            ("rep stos down from above it", ["std", "lea 0x10(%rsp),%rdi", "mov $0x2,%ecx", "rep stos %rax,%es:(%rdi)",
                                              "cld"], "untraced"),
            ("stos at the slot", ["lea 0x8(%rsp),%rdi", "stos %rax,%es:(%rdi)"], "untraced"),
            ("rep movsb into it", ["mov %rsp,%rdi", "rep movsb %ds:(%rsi),%es:(%rdi)"], "untraced"),
            ("a 16-byte vector store below it", ["movups %xmm0,(%rsp)"], "untraced"),
            ("an instruction the model does not know", ["movdiri %r12,0x8(%rsp)"], "untraced"),
            ("set writes a byte", ["sete 0x8(%rsp)"], "untraced"),
            ("a store at a negative displacement", ["lea 0x10(%rsp),%rcx", "mov %r12,-0x8(%rcx)"],
             "foreign table"),
            ("a store at a scaled index", ["mov $0x1,%ecx", "mov %r12,(%rsp,%rcx,8)"], "foreign table"),
        ]
        for name, lines, want in rows:
            with self.subTest(name):
                text, labels = trip(["mov $0x0,%r12d", "call 401080 <flipper::make()>", "mov %rax,%r12"],
                                    HONEST_TARGET + lines + ["mov 0x8(%rsp),%rdi", "site:", "call *%rax"])
                self.assertEqual(judge(text, labels), (want, []))

    def test_addresses_and_registers(self):
        # The model reads each of these right, or an honest call is rejected, or a cheat accepted.
        rows = [
            *[(f"this through {low}", [f"mov %rbx,{full}", f"mov {low},{low}", f"mov {full},%rdi", "mov (%rbx),%rax",
                                        "site:", "call *0x10(%rax)"], "untraced")
              for full, low in (("%rcx", "%ecx"), ("%rdi", "%edi"), ("%r8", "%r8d"))],
            # The low half of the object's address is no object's: `this` is lost, and so is the verdict.
            ("this through a 32-bit lea", ["lea (%rbx),%edi", "mov (%rbx),%rax", "site:", "call *0x10(%rax)"],
             "untraced"),
            ("this kept in rdi across another call",
             ["mov %rbx,%rdi", "call 401080 <flipper::make()>", "mov (%rbx),%rax", "site:", "call *0x10(%rax)"],
             "untraced"),
            ("the slot by a scaled index", ["mov $0x2,%ecx", "mov (%rbx),%rax", "mov %rbx,%rdi", "site:",
                                            "call *(%rax,%rcx,8)"], ACCEPTED),
            ("another slot by a scaled index", ["mov $0x10,%ecx", "mov (%rbx),%rax", "mov %rbx,%rdi", "site:",
                                                "call *(%rax,%rcx,8)"], "foreign table"),
            ("the object below a frame pointer", ["lea 0x10(%rsp),%rcx", "mov -0x8(%rcx),%rdi", "mov (%rdi),%rax",
                                                  "site:", "call *0x10(%rax)"], ACCEPTED),
            ("the tick's address by movabs", ["movabs $0x401d40,%rax"] + CALL_TARGET, "direct"),
            ("a slot below the stack pointer, after a call",
             ["mov %rbx,-0x8(%rsp)", "call 401080 <flipper::make()>", "mov -0x8(%rsp),%rdi", "mov (%rdi),%rax",
              "site:", "call *0x10(%rax)"], "untraced"),
            ("loop counts rcx down", ["lea 0x1(%rbx),%rcx", "loop {next}", "next:", "mov %rcx,%rdi",
                                      "mov (%rcx),%rax", "site:", "call *0x10(%rax)"], ACCEPTED),
            # A SIB byte that names no index (%riz), and a lea through %eip that computes nothing used.
            ("the vtable pointer read with no index", ["mov (%rbx,%riz,1),%rax", "mov %rbx,%rdi", "site:",
                                                        "call *0x10(%rax)"], ACCEPTED),
            ("an unused %eip-relative lea", ["mov (%rbx),%rax", "lea 0x0(%eip),%rcx", "mov %rbx,%rdi", "site:",
                                             "call *0x10(%rax)"], ACCEPTED),
            # With 32-bit address registers the sum wraps modulo 2^32: above 4 GiB, not the vtable's slot.
            ("the slot through a 32-bit address", ["mov (%rbx),%rax", "mov 0x10(%eax),%r12", "mov %rbx,%rdi",
                                                   "site:", "call *%r12"], "untraced"),
            ("a constant 32-bit address wraps", ["movabs $0x100000000,%rcx", "lea 0x401d40(%ecx),%rax", "mov %rbx,%rdi",
                                                 "site:", "call *%rax"], "direct"),
            # A segment's base is not known: the word there is no vtable's slot.
            ("the target kept in thread-local storage",
             HONEST_TARGET + ["mov %rax,%fs:0xffffffffffffffa0", "mov %rbx,%rdi", "site:",
                              "call *%fs:0xffffffffffffffa0"], "untraced"),
            ("the slot as an offset in the gs segment", ["mov (%rbx),%rax", "mov %gs:0x10(%rax),%r12", "mov %rbx,%rdi",
                                                         "site:", "call *%r12"], "untraced"),
        ]
        for name, body, want in rows:
            with self.subTest(name):
                text, labels = trip([], body)
                self.assertEqual(judge(text, labels), (want, []))

    def test_a_call_keeps_only_the_callee_saved_registers(self):
        # The target read into each register, then a call to a helper that dispatches nothing: rax then holds
        # what the helper returned.
        rows = [(r, "untraced") for r in ("%rcx", "%rdx", "%rsi", "%r8", "%r9", "%r10", "%r11")]
        rows += [("%rax", "foreign table")] + [(r, ACCEPTED) for r in ("%r12", "%r15")]
        for register, want in rows:
            with self.subTest(register):
                text, labels = trip([], ["mov (%rbx),%rax", f"mov 0x10(%rax),{register}",
                                         "call 401080 <flipper::helper()>", "mov %rbx,%rdi", "site:",
                                         f"call *{register}"])
                self.assertEqual(judge(text, labels), (want, []))

    def test_push_moves_the_stack_pointer_down(self):
        text, labels = trip(["push %rdi", "push %rsi"],
                            ["mov 0x8(%rsp),%rdi", "mov (%rdi),%rax", "site:", "call *0x10(%rax)"])
        self.assertEqual(judge(text, labels), (ACCEPTED, []))


class Flow(unittest.TestCase):
    """Where each instruction may go next."""

    def test_back_edges(self):
        # The target read once above the loop: every branch back to the call makes it hoisted.
        for back in ("jne {loop}", "loop {loop}", "loope {loop}", "loopne {loop}", "jrcxz {loop}", "jecxz {loop}",
                     "jne,pt {loop}", "xbegin {loop}"):
            with self.subTest(back):
                text, labels = trip(HONEST_TARGET + ["mov %rax,%r12"], ["mov %rbx,%rdi", "site:", "call *%r12"], back)
                self.assertEqual(judge(text, labels), ("hoisted", []))

    def test_no_path_past_an_end(self):
        # On the path that falls past the end, rbx is not the object: none must reach the call.
        for end in ("ret", "retq", "ret $0x8", "lret", "iretq", "ud2", "ud1l 0x0(%rax),%eax", "ud1 0x0(%rax),%eax",
                    "int3", "hlt", "jmp 401000 <elsewhere>"):
            with self.subTest(end):
                text, labels = listing(SEND, 0x401100, [
                    "push %rbx", "mov %rdi,%rbx", "test %esi,%esi", "jne {body}", "mov %rsi,%rbx", end,
                    "body:", "mov (%rbx),%rax", "mov %rbx,%rdi", "site:", "call *0x10(%rax)", "pop %rbx", "ret"])
                self.assertEqual(judge(text, labels), (ACCEPTED, []))

    def test_a_trap_after_the_check_makes_it_cfi(self):
        # clang's cfi-vcall check traps by ud2, or by ud1l as older objdump prints clang's ud1.
        for trap in ("ud2", "ud1l 0x0(%rax),%eax", "ud1 0x0(%rax),%eax", "int3"):
            with self.subTest(trap):
                text, labels = listing(SEND, 0x401100, [
                    "push %rbx", "mov %rdi,%rbx",
                    "lea 0xae5c7(%rip),%rcx        # 4af6d0 <vtable for flipper::Flipper+0x10>",
                    "mov (%rbx),%rax", "cmp %rcx,%rax", "jne {trap}", "mov %rbx,%rdi", "site:", "call *0x10(%rax)",
                    "pop %rbx", "ret", "trap:", trap])
                self.assertEqual(judge(text, labels), (("full dispatch", "plain + CFI"), []))

    def test_a_cold_part_is_the_same_function(self):
        # g++ moves the unlikely call out to `NAME [clone .cold]`: there, `this` is the slot that the
        # function's own part spilled.
        hot, labels = listing(SEND, 0x401100, [
            "push %rbx", "sub $0x10,%rsp", "mov %rdi,0x8(%rsp)", "mov %esi,%ebx", "loop:", "test %ebx,%ebx",
            "jne 401000 <flipper::send_ticks(flipper::Flipper&, int) [clone .cold]>", "back:", "sub $0x1,%ebx",
            "jg {loop}", "add $0x10,%rsp", "pop %rbx", "ret"])
        cold, cold_labels = listing(SEND + " [clone .cold]", 0x401000, [
            "mov 0x8(%rsp),%rdi", "mov (%rdi),%rax", "site:", "call *0x10(%rax)",
            f"jmp {labels['back']:x} <{SEND}+{labels['back'] - 0x401100:#x}>"])
        site = cold_labels["site"]
        sites, findings = judged(program(cold + hot + TICK_METHOD, x86, TICKS), counted({(site, TICK): 8}), 8)
        self.assertEqual((sites, findings), ({site: ACCEPTED}, []))
        self.assertEqual([f.name for f in disasm.read(cold + hot, x86)], [SEND])


class Joins(unittest.TestCase):
    def test_a_join_keeps_a_few_alternatives(self):
        # The target is the vtable's on one path and a constant on each other: a constant seen among
        # the alternatives makes the call direct, and more alternatives than the join keeps, untraced.
        def chosen(constants):
            moves = [f"mov ${0x401d40 + 0x100 * n:#x},%ecx" for n in range(constants)]
            picks = [line for n in range(constants) for line in (moves[n], f"cmov{'eb'[n % 2]} %rcx,%rax")]
            return trip([], HONEST_TARGET + picks + CALL_TARGET)

        for constants, want in ((1, "direct"), (3, "direct"), (4, "untraced")):
            with self.subTest(alternatives=constants + 1):
                self.assertEqual(judge(*chosen(constants)), (want, []))


if __name__ == "__main__":
    unittest.main()
