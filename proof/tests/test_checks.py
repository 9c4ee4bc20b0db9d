"""The shipped build's own checks (--max-loop-cost, --align), two rules of the judge that no other
case decides, and the relocation each architecture's image is read with."""

import re
import unittest
from pathlib import Path

from .listing import judge_site, listing
from .support import Image, counted, program

from .. import architectures, elf, engine, flipper, judge, lines, shapes, x86

TICK, PERIODIC = 0x401d40, 0x401e40
TICKS = {TICK: "flipper::Flipper::tick()", PERIODIC: "flipper::PeriodicFlipper::tick()"}
SEND = "flipper::send_ticks(flipper::Flipper&, int)"
TICK_METHODS = """
0000000000401d40 <flipper::Flipper::tick()>:
  401d40:	xorb   $0x1,0x8(%rdi)
  401d44:	ret

0000000000401e40 <flipper::PeriodicFlipper::tick()>:
  401e40:	xorb   $0x1,0x8(%rdi)
  401e44:	ret
"""

# The loop head at 401110; the call at 40111c; five instructions a trip.
LOOP, LABELS = listing(SEND, 0x401100, [
    "push %rbx", "mov %rdi,%rbx", "mov %esi,%ebp", "nop", "loop:", "mov (%rbx),%rax", "mov %rbx,%rdi",
    "mov 0x10(%rax),%rax", "site:", "call *%rax", "sub $0x1,%ebp", "jne {loop}", "pop %rbx", "ret"])
TRIP = [LABELS["loop"] + 4 * n for n in range(6)]


def run_of(ticks, own_extra=0):
    """A profile of `ticks` ticks to each flipper, where the loop's own instructions ran once a tick
    and the function's other instructions once, plus `own_extra`."""
    executed = {a: 2 * ticks for a in TRIP}
    executed.update({0x401100: 1 + own_extra, 0x401104: 1, 0x401108: 1, 0x40110c: 1})
    executed.update({TICK: ticks, PERIODIC: ticks})
    return counted({(LABELS["site"], TICK): ticks, (LABELS["site"], PERIODIC): ticks}, executed)


def checked(ticks_at=(TICK, PERIODIC), max_loop_cost=None, align=0, text=LOOP, site=LABELS["site"]):
    """The result of the shipped checks on a program whose one accepted site is `site`."""
    ticks = dict(zip(ticks_at, TICKS.values()))
    prog = program(text + TICK_METHODS, x86, ticks)
    low, high = (run_of(n) for n in lines.COST_COUNTS)
    sites = [judge.Site(site, SEND, shapes.ACCEPTED, "", "plain")]
    result = engine.Result("program", list(sites))
    flipper.shipped_checks(result, prog, ticks, sites, low, high, max_loop_cost, align)
    result.decide()
    return result


class ShippedChecks(unittest.TestCase):
    def test_loop_cost_is_a_ticks_own_instructions(self):
        # Six instructions a trip; each of the two cost runs sends its count to both flippers.
        low, high = (run_of(n, own_extra=n) for n in lines.COST_COUNTS)
        prog = program(LOOP + TICK_METHODS, x86, TICKS)
        sites = [judge.Site(LABELS["site"], SEND, shapes.ACCEPTED, "", "plain")]
        self.assertEqual(flipper.loop_cost(prog, sites, low, high), 6 + 1 / 2)

    def test_max_loop_cost(self):
        rows = [
            ("within", 6, (0, [])),
            ("above", 5.5, (1, [shapes.LOOP_COST])),
        ]
        for name, most, want in rows:
            with self.subTest(name):
                result = checked(max_loop_cost=most)
                self.assertEqual((result.exit, [s.shape for s in result.sites if s.shape != shapes.ACCEPTED]), want)

    def test_align(self):
        rows = [
            ("all on 16-byte boundaries", (TICK, PERIODIC), 16, (0, [])),
            ("the loop is not on a 64-byte boundary", (TICK, PERIODIC), 64, (1, [(LABELS["loop"], shapes.ALIGNMENT)])),
            ("a tick is not on a 16-byte boundary", (TICK + 8, PERIODIC), 16, (1, [(TICK + 8, shapes.ALIGNMENT)])),
            ("not asked", (TICK + 8, PERIODIC), 0, (0, [])),
        ]
        for name, at, align, want in rows:
            with self.subTest(name):
                result = checked(at, align=align)
                found = [(s.address, s.shape) for s in result.sites if s.shape != shapes.ACCEPTED]
                self.assertEqual((result.exit, found), want)

    def test_align_without_a_loop(self):
        straight, labels = listing(SEND, 0x401100, ["mov (%rdi),%rax", "site:", "call *0x10(%rax)", "ret"])
        result = checked(align=16, text=straight, site=labels["site"])
        self.assertEqual([(s.address, s.shape) for s in result.sites if s.shape != shapes.ACCEPTED],
                         [(0, shapes.ALIGNMENT)])

    def test_loop_heads(self):
        # (listing, times the head ran, the heads found around the call)
        at_head, head_labels = listing(SEND, 0x401100, [
            "mov %rdi,%rbx", "mov (%rbx),%rax", "mov 0x10(%rax),%r12", "loop:", "site:", "call *%r12",
            "sub $0x1,%ebp", "jne {loop}", "ret"])
        forward, forward_labels = listing(SEND, 0x401100, [
            "back:", "mov %rdi,%rbx", "jne {back}", "mov (%rbx),%rax", "site:", "call *0x10(%rax)", "je {after}",
            "nop", "after:", "ret"])
        rows = [
            ("a loop passed twice", LOOP, LABELS, 2, [LABELS["loop"]]),
            ("a loop passed once is no loop", LOOP, LABELS, 1, []),
            ("a loop that starts with the call", at_head, head_labels, 2, [head_labels["loop"]]),
            ("branches before or after the call", forward, forward_labels, 2, []),
        ]
        for name, text, labels, times, want in rows:
            with self.subTest(name):
                prog = program(text + TICK_METHODS, x86, TICKS)
                heads = {labels.get("loop"): times, labels.get("back"): times, labels.get("after"): times}
                profile = counted(executed={a: n for a, n in heads.items() if a is not None})
                self.assertEqual(flipper.loop_heads(prog, [labels["site"]], profile), want)


class Rules(unittest.TestCase):
    def test_a_direct_call_that_reaches_a_tick_is_direct(self):
        # The counter saw the call enter the tick, through a function that jumps there.
        text, labels = listing(SEND, 0x401100, [
            "push %rbx", "mov %rdi,%rbx", "loop:", "mov %rbx,%rdi", "site:", "call 401080 <flipper::relay()>",
            "sub $0x1,%ebp", "jne {loop}", "pop %rbx", "ret"])
        relay = "\n0000000000401080 <flipper::relay()>:\n  401080:\tjmp    401d40 <flipper::Flipper::tick()>\n"
        self.assertEqual(judge_site(x86, {TICK: TICKS[TICK]}, TICK_METHODS + relay, text, labels["site"]),
                         ("direct", []))

    def test_an_object_at_a_fixed_address_has_a_fixed_table(self):
        # The object lives in read-only data, so its vtable pointer is known when the program is linked.
        text, labels = listing(SEND, 0x401100, [
            "push %rbx", "lea 0xaeef9(%rip),%rbx        # 4b0000 <flipper::constant_flipper>", "loop:",
            "mov (%rbx),%rax", "mov %rbx,%rdi", "site:", "call *0x10(%rax)", "sub $0x1,%ebp", "jne {loop}",
            "pop %rbx", "ret"])
        prog = program(text + TICK_METHODS, x86, {TICK: TICKS[TICK]}, Image({0x4b0000: 0x4af6d0}))
        sites, findings = judge.judge(prog, [counted({(labels["site"], TICK): 8})], [("[8]", 8)])
        self.assertEqual([(s.address, s.shape) for s in sites + findings], [(labels["site"], shapes.FOREIGN_TABLE)])

    def test_a_function_that_runs_an_instruction_for_each_tick_is_judged(self):
        # A trampoline that enters Flipper's tick by `ret` to the address it pushed: callgrind counts no call
        # from a `ret`, so only its work shows it may hold a site. Its two instructions ran for each of its
        # 100 ticks: as often as both ticks were entered in all, the least a function must run to be judged.
        trampoline = "\n0000000000401080 <flipper::trampoline()>:\n  401080:\tpush   %rax\n  401081:\tret\n"
        prog = program(LOOP + trampoline + TICK_METHODS, x86, TICKS)
        executed = {**dict.fromkeys(TRIP, 100), 0x401080: 100, 0x401081: 100, TICK: 100}
        profile = counted({(LABELS["site"], PERIODIC): 100}, executed)
        sites, findings = judge.judge(prog, [profile], [("[100]", 100)])
        self.assertEqual([(s.address, s.shape) for s in sites + findings],
                         [(0x401081, shapes.FOREIGN_TABLE), (LABELS["site"], shapes.ACCEPTED)])


ELF_H = Path("/usr/include/elf.h")


class Relocations(unittest.TestCase):
    @unittest.skipUnless(ELF_H.exists(), "no /usr/include/elf.h to read the relocation types from")
    def test_each_architecture_relocates_by_its_relative_type(self):
        # The types as the C library's ELF header defines them, by each module's ELF machine.
        defined = dict(re.findall(r"#define\s+(\w+)\s+(\d+)", ELF_H.read_text()))
        names = {"EM_X86_64": "R_X86_64_RELATIVE", "EM_AARCH64": "R_AARCH64_RELATIVE", "EM_RISCV": "R_RISCV_RELATIVE"}
        relative = {int(defined[em]): int(defined[r]) for em, r in names.items()}
        for module in architectures.ARCHITECTURES:
            with self.subTest(module.NAME):
                image = elf.Image(module.MACHINE, True, 0, [elf.Section(".data.rel.ro", 0x2000, elf.SHF_ALLOC,
                                                                        bytes(16))],
                                  [(0x2000, relative[module.MACHINE], 0x1d40), (0x2008, 1, 0x1e40)])
                image.relocate(module.RELATIVE)
                self.assertEqual((image.word(0x2000), image.word(0x2008)), (0x1d40, 0))


if __name__ == "__main__":
    unittest.main()
