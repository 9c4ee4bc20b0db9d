"""The RISC-V 64 machine model, shown by the verdict on instruction sequences that depend on it."""

import unittest

from .flipper_code import RISCV64, SEND
from .listing import judge_site, listing

from .. import riscv64
from ..disasm import Insn

TICK, TICKS, TICK_METHOD = RISCV64.TICK, RISCV64.TICKS, RISCV64.TICK_METHOD

ACCEPTED = ("full dispatch", "plain")


def trip(above, body, back="bnez	s1,{loop}"):
    """A loop with the object in s0 and `this` spilled at 40(sp), `above` it and `body` (which holds the
    label `site`) in each trip, closed by `back`."""
    return listing(SEND, 0x10100, [
        "addi	sp,sp,-64", "sd	ra,56(sp)", "sd	s0,48(sp)", "mv	s0,a0", "mv	s1,a1", "sd	s0,40(sp)", *above, "loop:", *body, "addiw	s1,s1,-1", back, "ld	ra,56(sp)",
        "ld	s0,48(sp)", "addi	sp,sp,64", "ret"])


def judge(text, labels):
    return judge_site(riscv64, TICKS, TICK_METHOD, text, labels["site"])


HONEST_TARGET = ["ld	a5,0(s0)", "ld	a5,16(a5)"]


class Writes(unittest.TestCase):
    """What an instruction writes, registers and memory, is what the machine writes."""

    def test_the_target_register(self):
        # Each row writes a5 after the vtable's slot was read into it.
        rows = [
            ("nothing in between", [], ACCEPTED),
            ("sc.d writes its status", ["addi	s2,sp,32", "sc.d	a5,a4,(s2)"], "untraced"),
            ("sc.w.aqrl", ["addi	s2,sp,32", "sc.w.aqrl	a5,a4,(s2)"], "untraced"),
            ("amoswap.d loads the old value", ["addi	s2,sp,32", "amoswap.d.aq	a5,a4,(s2)"], "untraced"),
            ("amoadd.w", ["addi	s2,sp,32", "amoadd.w	a5,a4,(s2)"], "untraced"),
            ("lr.d", ["addi	s2,sp,32", "lr.d	a5,(s2)"], "foreign table"),
            ("a word's load", ["addi	s2,sp,32", "lw	a5,0(s2)"], "untraced"),
            ("a CSR read", ["csrr	a5,cycle"], "untraced"),
            ("ecall's result", ["mv	a0,a5", "ecall", "mv	a5,a0"], "untraced"),
            ("an instruction the model does not know", ["vmv.x.s	a5,v1"], "untraced"),
        ]
        for name, lines, want in rows:
            with self.subTest(name):
                text, labels = trip(["sd	s0,32(sp)"], HONEST_TARGET + lines + ["mv	a0,s0", "site:", "jalr	a5"])
                self.assertEqual(judge(text, labels), (want, []))

    def test_the_object_on_the_stack(self):
        # `this` is read back from 40(sp) for each call; each row writes that slot first.
        # Written with what the model cannot follow, `this` is unknown: the site cannot be judged.
        rows = [
            ("nothing in between", [], ACCEPTED),
            ("sd", ["addi	s3,sp,40", "sd	s1,0(s3)"], "untraced"),
            ("sc.d stores its second operand", ["addi	s3,sp,40", "sc.d	a4,s1,(s3)"], "untraced"),
            ("amoswap.d", ["addi	s3,sp,40", "amoswap.d	a4,s1,(s3)"], "untraced"),
            ("amoor.d", ["addi	s3,sp,40", "amoor.d	zero,s1,(s3)"], "untraced"),
            ("a word at its top half", ["addi	s3,sp,40", "sw	zero,4(s3)"], "untraced"),
            ("cbo.zero", ["addi	s2,sp,32", "cbo.zero	(s2)"], "untraced"),
            ("an instruction the model does not know", ["addi	s3,sp,40", "vse64.v	v1,(s3)"], "untraced"),
        ]
        for name, lines, want in rows:
            with self.subTest(name):
                text, labels = trip([], HONEST_TARGET + lines + ["ld	a0,40(sp)", "site:", "jalr	a5"])
                self.assertEqual(judge(text, labels), (want, []))


    def test_a_call_keeps_only_the_callee_saved_registers(self):
        # The target read into each register, then a call to a helper that dispatches nothing.
        rows = [(r, "untraced") for r in ("ra", "t0", "t6", "a1", "a7")] + [(r, ACCEPTED) for r in ("s2", "s11")]
        for register, want in rows:
            with self.subTest(register):
                text, labels = trip([], ["ld	a5,0(s0)", f"ld	{register},16(a5)", "jal	10080 <flipper::helper()>",
                                         "mv	a0,s0", "site:", f"jalr	{register}"])
                self.assertEqual(judge(text, labels), (want, []))

    def test_this(self):
        rows = [
            ("from its slot", ["ld	a0,40(sp)"], ACCEPTED),
            ("below a frame pointer", ["addi	a4,sp,48", "ld	a0,-8(a4)"], ACCEPTED),
            ("from a word of its slot", ["lwu	a0,40(sp)"], "untraced"),
        ]
        for name, lines, want in rows:
            with self.subTest(name):
                text, labels = trip([], HONEST_TARGET + lines + ["site:", "jalr	a5"])
                self.assertEqual(judge(text, labels), (want, []))


class Flow(unittest.TestCase):
    """Where each instruction may go next, and which instructions call."""

    def test_back_edges(self):
        for back in ("bnez	s1,{loop}", "c.bnez	s1,{loop}", "bne	s1,zero,{loop}", "bgtz	s1,{loop}",
                     "blt	zero,s1,{loop}", "j	{loop}"):
            with self.subTest(back):
                text, labels = trip(HONEST_TARGET + ["mv	s4,a5"], ["mv	a0,s0", "site:", "jalr	s4"], back)
                self.assertEqual(judge(text, labels), ("hoisted", []))

    def test_no_path_past_an_end(self):
        for end in ("ret", "c.jr	ra", "ebreak", "unimp", "j	10000 <elsewhere>", "tail	10000 <elsewhere>"):
            with self.subTest(end):
                text, labels = listing(SEND, 0x10100, [
                    "addi	sp,sp,-16", "sd	ra,8(sp)", "mv	s0,a0", "bnez	a1,{body}", "mv	s0,a2", end, "body:",
                    "ld	a5,0(s0)", "ld	a5,16(a5)", "mv	a0,s0", "site:", "jalr	a5", "ld	ra,8(sp)",
                    "addi	sp,sp,16", "ret"])
                self.assertEqual(judge(text, labels), (ACCEPTED, []))

    def test_calls(self):
        # Each spelling objdump gives an indirect call with a link register.
        for call in ("jalr	a5", "c.jalr	a5", "jalr	0(a5)", "jalr	ra,0(a5)", "jalr	t0,a5"):
            with self.subTest(call):
                text, labels = trip([], HONEST_TARGET + ["mv	a0,s0", "site:", call])
                self.assertEqual(judge(text, labels), (ACCEPTED, []))
                mnemonic, _, operands = call.partition("\t")
                self.assertTrue(riscv64.is_call(Insn(labels["site"], mnemonic, operands, SEND)))

    def test_far_calls_and_tail_calls(self):
        # Out of jal's reach, `call` and `tail` are auipc and jalr/jr: objdump prints the two, with the
        # target in a comment. Either reaches the tick's constant address: direct.
        for link, transfer in (("ra", "jalr"), ("t1", "jr")):
            with self.subTest(transfer):
                lines = ["mv	a0,s0", "far:", f"auipc	{link},0x0", "site:", "nop"]
                _, labels = trip([], lines)
                distance = TICK - labels["far"]
                lines[-1] = f"{transfer}	{distance}({link}) # {TICK:x} <flipper::Flipper::tick()>"
                self.assertEqual(judge(*trip([], lines)), ("direct", []))

    def test_jumps(self):
        # From a function that still holds its frame.
        for jump in ("jr	a5", "c.jr	a5", "jr	0(a5)", "jalr	zero,0(a5)"):
            with self.subTest(jump):
                text, labels = listing("flipper::tick_once(flipper::Flipper&)", 0x10200, [
                    "addi	sp,sp,-16", "sd	ra,8(sp)", "ld	a5,0(a0)", "ld	a5,16(a5)", "site:", jump])
                self.assertEqual(judge(text, labels), ("not a call", []))


if __name__ == "__main__":
    unittest.main()
