"""The replay on small recorded traces: programs of no C library (fixtures/replay/ARCH.S), each a trip after
another that enters the tick one way, recorded under qemu-user single-stepped (record.py). Each entry gets
the verdict of its provenance rule: a target read after the previous entry from the tick's slot of a
vtable pointer read from `this`, the pointer an address point of the program's vtable, copies only on the
stack, the kernel's restore and a register the model does not write breaking what they touch, and a jump
or return that enters only as a call would."""

import unittest

from .. import aarch64, disasm, elf, engine, judge, replay, riscv64, shapes, trace, x86
from ..executed import Code
from .support import FIXTURES

CALL, JUMP, RETURN = ((shapes.ACCEPTED, form) for form in ("call", "jump", "return"))


class Recorded:
    """A fixture's program and the steps that ran."""

    def __init__(self, name, arch):
        self.arch = arch
        text = (FIXTURES / "replay" / f"{name}.trace").read_text().splitlines()
        listing_at, steps_at = text.index("listing"), text.index("steps")
        self.symbols, sections, relro = {}, [], []
        for line in text[:listing_at]:
            kind, *fields = line.split()
            if kind == "symbol":
                self.symbols[fields[0]] = (int(fields[1], 16), int(fields[2], 16))
            elif kind == "section":
                sections.append(elf.Section(fields[0], int(fields[1], 16), int(fields[2], 16),
                                            bytes.fromhex(fields[3]) if len(fields) > 3 else b""))
            elif kind == "relro":
                relro.append((int(fields[0], 16), int(fields[1], 16)))
        self.image = elf.Image(arch.MACHINE, False, self.symbols["_start"][0], sections, relro=relro)
        self.listing = "\n".join(text[listing_at + 1:steps_at]) + "\n"
        self.steps, regs = [], {}
        for n, line in enumerate(text[steps_at + 1:]):
            pc, code, *changed = line.split()
            regs = {**regs, **{r: int(v, 16) for r, v in (c.split("=") for c in changed)}}
            self.steps.append(trace.Step(n, int(pc, 16), regs, bytes.fromhex(code)))

    def at(self, label):
        return self.symbols[label][0]

    def replayed(self, steps=None, adjusted=True, filtered=False):
        """{label of each site: its shape, or (shape, form) where accepted}, replaying `steps` (the recorded
        ones unless given); `adjusted`: told that the thunk `adjust` goes on into `relay`; `filtered`: the trace
        leaves code out, as it does a dynamically linked program's libraries."""
        names = {self.at(n): n for n in ("tick", "relay", "adjust") if n in self.symbols}
        vtables = [(a, a + size) for n, (a, size) in self.symbols.items() if n.startswith("_ZTV")]
        typeinfo = {a for n, (a, _) in self.symbols.items() if n.startswith("_ZTI")}
        adjusting = {self.at("adjust"): self.at("relay")} if "adjust" in self.symbols and adjusted else {}
        targets = replay.Targets(names, {a: (self.arch.FIRST_SLOT,) for a in names}, vtables, typeinfo,
                                 adjusting=adjusting)
        program = judge.Program(disasm.read(self.listing, self.arch), names, self.image, self.arch)
        code = Code(program, self.image, "objdump", 0, 0, self.arch)
        judge_ = replay.Judge(targets, self.image, self.arch, 0, program.is_thunk_function, program.function_at)
        run = replay.Run(["recorded"], 0)
        replay.replay_steps(iter(steps or self.steps), code, replay.SEMANTICS[self.arch.NAME], judge_, set(names), run,
                            filtered)
        self.assertions(run, code)
        labels = {a: name for name, (a, _) in self.symbols.items() if name.startswith("site_")}
        return {labels.get(site, hex(site)): (shape, form) if shape == shapes.ACCEPTED else shape
                for site, shape, form in run.sites}

    @staticmethod
    def assertions(run, code):
        if run.error or code.foreign:
            raise AssertionError(f"the fixture did not replay: {run.error or code.foreign}")


X86_WANT = {
    "site_plain": CALL, "site_fresh": CALL,
    "site_hoisted": shapes.HOISTED,  # the target read before the previous entry
    "site_other": shapes.FOREIGN_TABLE,  # the vtable pointer read from another object than this
    "site_forged": shapes.FOREIGN_TABLE,  # the vtable pointer a copy of the vtable, no address point
    "site_spilled": CALL,  # a copy on the stack is the read it copies
    "site_cell": shapes.FOREIGN_TABLE,  # a copy elsewhere is where the target was read from
    "site_restored": shapes.UNTRACED,  # every register set by the kernel from memory
    "site_framed": shapes.NOT_A_CALL,  # a jump with the frame still there
    "site_tail": JUMP,  # a jump from a frame that is gone
    "site_thunk": RETURN,  # a retpoline's return, the call into it the site
    "site_direct": shapes.DIRECT,
    "site_clobbered": shapes.NOT_A_CALL,  # a jump with a callee-saved register not as the caller left it
    "site_slot": shapes.FOREIGN_TABLE,  # another slot of the vtable than the tick's
    "site_relay": CALL,
    "site_relayed": JUMP,  # its vtable pointer read by the first instruction of the target entered before
    "site_adjusted": CALL,  # into the thunk, whose jump on into the relay is the same entry
    "site_riz": CALL,  # the vtable pointer read through a SIB byte with no index
    "site_eip": CALL,  # beside a lea through %eip
    "site_tls": shapes.FOREIGN_TABLE,  # the target kept in thread-local storage
    "site_addr32": shapes.FOREIGN_TABLE,  # the slot's address wrapped modulo 2^32, to another page
    "site_faked": shapes.FOREIGN_TABLE,  # a table named as a vtable, in writable data
    "site_swapped": shapes.FOREIGN_TABLE,  # the object's vtable pointer another at the call
}
A64_WANT = {
    "site_plain": CALL, "site_fresh": CALL, "site_hoisted": shapes.HOISTED, "site_other": shapes.FOREIGN_TABLE,
    "site_spilled": CALL, "site_tail": JUMP, "site_framed": shapes.NOT_A_CALL,
    "site_thunk": JUMP,  # a straight-line-speculation thunk's jump, the call into it the site
    "site_direct": shapes.DIRECT,
    "site_unwound": shapes.NOT_A_CALL,  # a jump with the stack pointer not where the call left it
}
RV_WANT = {
    "site_plain": CALL, "site_fresh": CALL, "site_hoisted": shapes.HOISTED, "site_other": shapes.FOREIGN_TABLE,
    "site_spilled": CALL, "site_tail": JUMP, "site_framed": shapes.NOT_A_CALL, "site_direct": shapes.DIRECT,
    "site_unwound": shapes.NOT_A_CALL,
}


class Replay(unittest.TestCase):
    def test_each_entry_by_its_rule(self):
        for name, arch, want in (("x86_64", x86, X86_WANT), ("aarch64", aarch64, A64_WANT),
                                 ("riscv64", riscv64, RV_WANT)):
            with self.subTest(name):
                self.assertEqual(Recorded(name, arch).replayed(), want)

    def test_a_thunk_that_adjusts_this(self):
        # Not told that the thunk goes on into the relay, the replay takes its jump for an entry of its own.
        recorded = Recorded("x86_64", x86)
        got = recorded.replayed(adjusted=False)
        self.assertEqual(got[hex(recorded.at("adjust") + 4)], shapes.DIRECT)
        self.assertEqual(got["site_adjusted"], CALL)

    def test_code_the_trace_leaves_out(self):
        # The call at site_plain left out of the trace, as a library's code is: the tick is entered after
        # `mov %rbx,%rdi`, which sends control on to the call. Where the trace leaves code out, that entry
        # cannot be judged; where it leaves none out, control went where no instruction sends it.
        recorded = Recorded("x86_64", x86)
        n = next(n for n, s in enumerate(recorded.steps) if s.pc == recorded.at("site_plain"))
        steps = [trace.Step(k, s.pc, s.regs, s.code) for k, s in enumerate(recorded.steps[:n] + recorded.steps[n + 1:])]
        before = hex(recorded.steps[n - 1].pc)
        for filtered, want in ((True, shapes.UNTRACED), (False, shapes.NOT_A_CALL)):
            with self.subTest(filtered=filtered):
                got = recorded.replayed(steps, filtered=filtered)
                self.assertEqual(got[before], want)
                self.assertNotIn("site_plain", got)

    def test_the_model_checked_against_the_machine(self):
        # trip_plain: `mov (%rbx),%rax; mov %rbx,%rdi; call *0x10(%rax)`. rax made 8 more where the model says
        # that `mov %rbx,%rdi` keeps it: what depends on it cannot be accepted. Made 8 more from the read on,
        # it is what the read gave: a vtable pointer that is no address point.
        recorded = Recorded("x86_64", x86)
        n = next(n for n, s in enumerate(recorded.steps) if s.pc == recorded.at("site_plain"))
        for name, first, want in (("as recorded", n + 1, CALL), ("kept by the model", n, shapes.UNTRACED),
                                  ("written by the model", n - 1, shapes.FOREIGN_TABLE)):
            with self.subTest(name):
                steps = list(recorded.steps)
                for k in range(first, n + 1):
                    steps[k] = trace.Step(k, steps[k].pc, dict(steps[k].regs, rax=steps[k].regs["rax"] + 8),
                                          steps[k].code)
                self.assertEqual(recorded.replayed(steps)["site_plain"], want)


class Verdicts(unittest.TestCase):
    def test_no_entry_seen(self):
        # A run that asks for entries and sees none finds them inlined; one whose entries are not known (a
        # command line of any program) has nothing to judge.
        program = judge.Program([], {}, None, x86)
        targets = replay.Targets({0x401d40: "f"}, {0x401d40: (16,)}, [], set())
        for expected, want in ((3, (1, shapes.INLINED)), (None, (2, shapes.UNTRACED))):
            with self.subTest(expected=expected):
                got = replay.verdict([replay.Run(["x"], expected)], program, targets)
                self.assertEqual((got.exit, got.shape), want)

    def test_both_judges(self):
        # (the static judge's sites, the replay's exit and shape, code that ran other than the file's) ->
        # the verdict's exit and shape: a full dispatch where both accept, the static judge's rejection
        # first, then the replay's, else could not be judged.
        plain = judge.Site(0x401b46, "run", shapes.ACCEPTED, "", "plain")
        hoisted = judge.Site(0x401b46, "run", shapes.HOISTED, "")
        untraced = judge.Site(0x401b46, "run", shapes.UNTRACED, "")
        slow = judge.Site(0, "", shapes.LOOP_COST, "")
        rows = [
            ("both accept", [plain], (0, "full dispatch (call)"), None, (0, "full dispatch (plain)")),
            ("the replay rejects", [plain], (1, shapes.DIRECT), None, (1, shapes.DIRECT)),
            ("the replay cannot judge", [plain], (2, shapes.UNTRACED), None, (2, shapes.UNTRACED)),
            ("the static judge rejects", [hoisted], (0, "full dispatch (call)"), None, (1, shapes.HOISTED)),
            ("both reject", [hoisted], (1, shapes.DIRECT), None, (1, shapes.HOISTED)),
            ("the static judge cannot, the replay rejects", [untraced], (1, shapes.DIRECT), None, (1, shapes.DIRECT)),
            ("the static judge cannot, the replay accepts", [untraced], (0, "full dispatch (call)"), None,
             (2, shapes.UNTRACED)),
            ("other code ran", [plain], (0, "full dispatch (call)"), "code changed in memory", (2, shapes.UNTRACED)),
            ("other code ran than the static judge rejected", [hoisted], (0, "full dispatch (call)"),
             "code changed in memory", (2, shapes.UNTRACED)),
            ("a check beside the verdict fails", [plain, slow], (0, "full dispatch (call)"), None,
             (1, "full dispatch (plain)")),
        ]
        for name, sites, (exit, shape), foreign, want in rows:
            with self.subTest(name):
                second = replay.Verdict([], [], [], [foreign] if foreign else [], exit, shape, "why")
                result = engine.Result("program", list(sites)).decide().with_replay(second)
                self.assertEqual((result.exit, result.shape), want)


if __name__ == "__main__":
    unittest.main()
