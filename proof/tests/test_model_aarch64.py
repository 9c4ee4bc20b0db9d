"""The AArch64 machine model, shown by the verdict on instruction sequences that depend on it."""

import unittest

from .flipper_code import AARCH64, SEND
from .listing import judge_site, listing

from .. import aarch64
from ..disasm import Insn

TICK, TICKS, TICK_METHOD = AARCH64.TICK, AARCH64.TICKS, AARCH64.TICK_METHOD

ACCEPTED = ("full dispatch", "plain")


def trip(above, body, back="b.ne	{loop}"):
    """A loop with the object in x19 and `this` spilled at [sp, #40], `above` it and `body` (which holds
    the label `site`) in each trip, closed by `back`."""
    return listing(SEND, 0x400100, [
        "stp	x29, x30, [sp, #-64]!", "mov	x29, sp", "stp	x19, x20, [sp, #16]", "mov	x19, x0",
        "mov	w20, w1", "str	x19, [sp, #40]", *above, "loop:", *body,
        "subs	w20, w20, #0x1", back, "ldp	x19, x20, [sp, #16]", "ldp	x29, x30, [sp], #64", "ret"])


def judge(text, labels):
    return judge_site(aarch64, TICKS, TICK_METHOD, text, labels["site"])


HONEST_TARGET = ["ldr	x1, [x19]", "ldr	x1, [x1, #16]"]


class Writes(unittest.TestCase):
    """What an instruction writes, registers and memory, is what the machine writes."""

    def test_the_target_register(self):
        # Each row writes x1 after the vtable's slot was read into it.
        rows = [
            ("nothing in between", [], ACCEPTED),
            ("stxr writes its status", ["add	x21, sp, #0x20", "stxr	w1, x3, [x21]"], "untraced"),
            ("stlxr", ["add	x21, sp, #0x20", "stlxr	w1, x3, [x21]"], "untraced"),
            ("stxp", ["add	x21, sp, #0x20", "stxp	w1, x3, x4, [x21]"], "untraced"),
            ("ldnp writes its second register", ["add	x21, sp, #0x20", "ldnp	x3, x1, [x21]"], "foreign table"),
            ("ldpsw", ["add	x21, sp, #0x20", "ldpsw	x3, x1, [x21]"], "untraced"),
            ("ldxp", ["add	x21, sp, #0x20", "ldxp	x3, x1, [x21]"], "foreign table"),
            ("ldaxp", ["add	x21, sp, #0x20", "ldaxp	x3, x1, [x21]"], "foreign table"),
            ("ldadd loads the old value", ["add	x21, sp, #0x20", "ldaddal	x3, x1, [x21]"], "untraced"),
            ("swp", ["add	x21, sp, #0x20", "swpal	x3, x1, [x21]"], "untraced"),
            ("cas", ["add	x21, sp, #0x20", "casal	x1, x3, [x21]"], "untraced"),
            ("casp", ["add	x21, sp, #0x20", "casp	x0, x1, x2, x3, [x21]"], "untraced"),
            ("mrs", ["mrs	x1, tpidr_el0"], "untraced"),
            ("pointer authentication", ["autia	x1, x3"], "untraced"),
            ("a 32-bit register", ["mov	w1, w1"], "untraced"),
            ("csel may take the other", ["csel	x1, x1, x19, ne"], "foreign table"),
            ("an instruction the model does not know", ["sqrdmlah	w1, w3, w4"], "untraced"),
        ]
        for name, lines, want in rows:
            with self.subTest(name):
                text, labels = trip(["str	x19, [sp, #32]"], HONEST_TARGET + lines + ["mov	x0, x19", "site:",
                                                                                        "blr	x1"])
                self.assertEqual(judge(text, labels), (want, []))

    def test_the_object_on_the_stack(self):
        # `this` is read back from [sp, #40] for each call; each row writes that slot first.
        # Written with what the model cannot follow, `this` is unknown: the site cannot be judged.
        rows = [
            ("nothing in between", [], ACCEPTED),
            ("stp", ["stp	x3, x20, [sp, #32]"], "untraced"),
            ("stnp", ["stnp	x3, x20, [sp, #32]"], "untraced"),
            ("stur", ["add	x21, sp, #0x20", "stur	x20, [x21, #8]"], "untraced"),
            ("stlr", ["add	x22, sp, #0x28", "stlr	x20, [x22]"], "untraced"),
            ("stxr", ["add	x22, sp, #0x28", "stxr	w3, x20, [x22]"], "untraced"),
            ("stxp", ["add	x21, sp, #0x20", "stxp	w3, x20, x20, [x21]"], "untraced"),
            ("swp", ["add	x22, sp, #0x28", "swp	x20, x3, [x22]"], "untraced"),
            ("ldadd", ["add	x22, sp, #0x28", "ldadd	x20, x3, [x22]"], "untraced"),
            ("stadd", ["add	x22, sp, #0x28", "stadd	x20, [x22]"], "untraced"),
            ("cas", ["add	x22, sp, #0x28", "cas	x3, x20, [x22]"], "untraced"),
            ("a 16-byte vector register", ["str	q0, [sp, #32]"], "untraced"),
            ("a pair of vector registers", ["stp	q0, q1, [sp, #16]"], "untraced"),
            ("st1", ["add	x22, sp, #0x28", "st1	{v0.2d}, [x22]"], "untraced"),
            ("dc zva zeroes a block", ["add	x21, sp, #0x20", "dc	zva, x21"], "untraced"),
            ("a 32-bit zero", ["add	x22, sp, #0x28", "str	wzr, [x22]"], "untraced"),
            ("at a scaled index", ["mov	x3, #0x5", "str	x20, [sp, x3, lsl #3]"], "untraced"),
            ("after writing back a pre-index", ["add	x21, sp, #0x20", "str	x20, [x21, #8]!"], "untraced"),
            ("an instruction the model does not know", ["add	x22, sp, #0x28", "st64b	x4, [x22]"], "untraced"),
        ]
        for name, lines, want in rows:
            with self.subTest(name):
                text, labels = trip([], HONEST_TARGET + lines + ["ldr	x0, [sp, #40]", "site:", "blr	x1"])
                self.assertEqual(judge(text, labels), (want, []))

    def test_a_call_keeps_only_the_callee_saved_registers(self):
        # The target read into each register, then a call to a helper that dispatches nothing: what it may
        # change (x16 and x17 by a veneer, x18 as a platform register) is unknown after it.
        rows = [(r, "untraced") for r in ("x1", "x9", "x15", "x16", "x17", "x18", "x30")]
        rows += [(r, ACCEPTED) for r in ("x21", "x28")]
        for register, want in rows:
            with self.subTest(register):
                text, labels = trip([], ["ldr	x1, [x19]", f"ldr	{register}, [x1, #16]", "bl	400080 <flipper::helper()>",
                                         "mov	x0, x19", "site:", f"blr	{register}"])
                self.assertEqual(judge(text, labels), (want, []))

    def test_this(self):
        rows = [
            ("through an x register", ["mov	x0, x19"], ACCEPTED),
            ("through a w register", ["mov	w0, w19"], "untraced"),
            ("below a frame pointer", ["add	x3, sp, #0x30", "ldur	x0, [x3, #-8]"], ACCEPTED),
        ]
        for name, lines, want in rows:
            with self.subTest(name):
                text, labels = trip([], HONEST_TARGET + lines + ["site:", "blr	x1"])
                self.assertEqual(judge(text, labels), (want, []))


class Flow(unittest.TestCase):
    """Where each instruction may go next, and which instructions call."""

    def test_back_edges(self):
        for back in ("b.ne	{loop}", "bc.ne	{loop}", "cbnz	w20, {loop}", "tbnz	w20, #0, {loop}"):
            with self.subTest(back):
                text, labels = trip(HONEST_TARGET + ["mov	x23, x1"], ["mov	x0, x19", "site:", "blr	x23"], back)
                self.assertEqual(judge(text, labels), ("hoisted", []))

    def test_no_path_past_an_end(self):
        for end in ("ret", "retaa", "retab", "eret", "eretaa", "eretab", "brk	#0x3e8", "udf	#0",
                    "b	400000 <elsewhere>"):
            with self.subTest(end):
                text, labels = listing(SEND, 0x400100, [
                    "stp	x29, x30, [sp, #-32]!", "str	x19, [sp, #16]", "mov	x19, x0", "cbnz	w1, {body}",
                    "mov	x19, x2", end, "body:", "ldr	x1, [x19]", "ldr	x1, [x1, #16]", "mov	x0, x19", "site:",
                    "blr	x1", "ldr	x19, [sp, #16]", "ldp	x29, x30, [sp], #32", "ret"])
                self.assertEqual(judge(text, labels), (ACCEPTED, []))

    def test_calls(self):
        # Each indirect call, with or without an authenticated target, is a call: to the dataflow and
        # to the counter, which counts the entries from each.
        for call in ("blr	x1", "blraa	x1, x2", "blraaz	x1", "blrab	x1, x2", "blrabz	x1"):
            with self.subTest(call):
                text, labels = trip([], HONEST_TARGET + ["mov	x0, x19", "site:", call])
                self.assertEqual(judge(text, labels), (ACCEPTED, []))
                mnemonic, _, operands = call.partition("\t")
                self.assertTrue(aarch64.is_call(Insn(labels["site"], mnemonic, operands, SEND)))

    def test_jumps(self):
        # An indirect jump into the tick, authenticated or not, is a jump, not a call: here from a
        # function that still holds its frame.
        for jump in ("br	x1", "braa	x1, x2", "braaz	x1", "brab	x1, x2", "brabz	x1", "ret	x1"):
            with self.subTest(jump):
                text, labels = listing("flipper::tick_once(flipper::Flipper&)", 0x400200, [
                    "stp	x29, x30, [sp, #-16]!", "ldr	x1, [x0]", "ldr	x1, [x1, #16]", "site:", jump])
                self.assertEqual(judge(text, labels), ("not a call", []))


if __name__ == "__main__":
    unittest.main()
