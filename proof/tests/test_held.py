"""The counts against the file: an address a counter counted in the program's code where the file's disassembly
starts no instruction is code the static judge did not read, and the program is not judged a full dispatch.
Addresses outside the program's code (a library's, data, a translation the counter gave no object) are not the
file's to hold."""

import unittest

from .listing import listing
from .support import counted, program, ran_through, verdict

from .. import elf, judge, shapes, x86
from ..counters import parse_qemu

TICK = 0x401d40
TICKS = {TICK: "flipper::Flipper::tick()"}
TICK_METHOD = """
0000000000401d40 <flipper::Flipper::tick()>:
  401d40:	xorb   $0x1,0x8(%rdi)
  401d44:	ret
"""
SEND = "flipper::send_ticks(flipper::Flipper&, int)"
TEXT, AT = listing(SEND, 0x401100, [
    "push %rbx", "mov %rdi,%rbx", "loop:", "mov (%rbx),%rax", "mov %rbx,%rdi", "site:", "call *0x10(%rax)",
    "sub $0x1,%ebp", "jne {loop}", "pop %rbx", "ret"])
SITE = AT["site"]
# The file's code from the function to past the tick, and read-only data after it.
TEXT_END, RODATA = 0x401e00, 0x402000
LIBRARY = 0x7FFF0010


class Image:
    """The sections of a program: its code, and data."""

    def __init__(self):
        self.sections = [elf.Section(".text", 0x401100, elf.SHF_EXECINSTR, bytes(TEXT_END - 0x401100)),
                         elf.Section(".rodata", RODATA, 0, bytes(0x100))]

    def section_at(self, address):
        return next((s for s in self.sections if s.address <= address < s.address + len(s.data)), None)

    def data_words(self):
        return []


def judged_with(extra_executed=(), extra_calls=(), more_code=""):
    """(exit, shape, [(address, why) of each untraced finding]), judging eight honest calls from the site with
    more counts added, and `more_code` beside the function."""
    prog = program(TEXT + more_code + TICK_METHOD, x86, TICKS)
    prog.image = Image()
    profile = counted({(SITE, TICK): 8, **dict(extra_calls)}, dict(extra_executed))
    entries = sum(n for (_, callee), n in profile.calls.items() if callee == TICK)
    sites, findings = judge.judge(prog, [ran_through(prog, profile)], [(f"[{entries}]", entries)])
    exit_status, _, shape = verdict(sites + findings)
    return exit_status, shape, [(f.address, f.why) for f in findings if f.shape == shapes.UNTRACED]


class Held(unittest.TestCase):
    def test_code_the_file_does_not_hold(self):
        accepted = (0, "full dispatch (plain)")
        rows = [
            # (what ran besides the honest calls, calls counted besides, (exit, shape), the finding's address)
            ("every address an instruction's start", {AT["loop"]: 8}, {}, accepted, None),
            # `call rel32; nop` written over the six bytes of `call *0x10(%rax)`: its nop runs inside them.
            ("inside the call", {SITE + 2: 8}, {}, (2, shapes.UNTRACED), SITE + 2),
            ("a call made from inside an instruction", {}, {(AT["loop"] + 1, LIBRARY): 1}, (2, shapes.UNTRACED),
             AT["loop"] + 1),
            ("in the file's code, where no function is", {TEXT_END - 4: 1}, {}, (2, shapes.UNTRACED), TEXT_END - 4),
            ("counted as run no times", {SITE + 2: 0}, {}, accepted, None),
            ("in read-only data", {RODATA + 4: 1}, {}, accepted, None),
            ("outside the file: a library's, the stack", {LIBRARY: 1, 0x1000: 1}, {}, accepted, None),
        ]
        for name, executed, calls, want, address in rows:
            with self.subTest(name):
                exit_status, shape, found = judged_with(executed, calls)
                self.assertEqual(((exit_status, shape), [a for a, _ in found]), (want, [address] if address else []))

    def test_the_finding_names_the_instruction_it_ran_inside(self):
        _, _, [(_, why)] = judged_with({SITE + 2: 8, SITE + 3: 8})
        self.assertEqual(why, f"[8]: code ran at {SITE + 2:x}, where the file's disassembly starts no instruction, "
                              f"inside `call *0x10(%rax)` at {SITE:x} (and at 1 more): code ran that the file does not "
                              "hold, which the static judge did not read")

    def test_a_rejection_stays_one(self):
        # A direct call into the tick rejects the program, whatever else ran: eight calls a site.
        direct, _ = listing("other", 0x401200, ["call 401d40 <flipper::Flipper::tick()>", "ret"])
        exit_status, shape, found = judged_with({SITE + 2: 8}, {(0x401200, TICK): 8}, direct)
        self.assertEqual((exit_status, shape, [a for a, _ in found]), (1, shapes.DIRECT, [SITE + 2]))


class QemuLines(unittest.TestCase):
    def test_an_instructions_further_bytes_start_none(self):
        # qemu prints an x86 instruction of more than eight bytes on two lines, the second its bytes alone.
        log = ["IN: f",
               "0x00401000:  48 c7 05 e4 4b 0b 00 00  movq     $0, 0xb4be4(%rip)",
               "0x00401008:  00 00 00",
               "0x0040100b:  c3                       retq",
               "",
               "Trace 0: 0x7f0000000000 [0000000000000000/0000000000401000/00000000/00000000] f"]
        self.assertEqual(parse_qemu(log, lambda a: False).executed, {0x401000: 1, 0x40100b: 1})


if __name__ == "__main__":
    unittest.main()
