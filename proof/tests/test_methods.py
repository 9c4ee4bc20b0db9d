"""A named method of any program: its overrides, thunks and slots found from symbols, vtables and type
information laid out as the Itanium C++ ABI lays them; and the judge's verdict on its calls, through a
secondary base, a this-adjusting thunk and objects taken from an array."""

import unittest
from unittest import mock

from .listing import listing
from .support import Image, counted, judged, objdump
from .. import dataflow, disasm, elf, judge, methods, x86

R_X86_64_64 = 1
# The functions, each a symbol of its own.
FUNCTIONS = {0x1000: "D::f(int)", 0x1010: "D::g(int)", 0x1020: "D::~D()", 0x1030: "D::~D()",
             0x1040: "non-virtual thunk to D::g(int)", 0x1050: "non-virtual thunk to D::~D()",
             0x1070: "W::h()", 0x1080: "virtual thunk to W::h()", 0x1090: "W::~W()", 0x10a0: "A::~A()",
             0x10b0: "D::g(double)", 0x10c0: "Q::f(int)", 0x10d0: "Q::~Q()"}


def group(at, words):
    return {at + 8 * n: w for n, w in enumerate(words)}


TI_A, TI_B, TI_D, TI_V, TI_W, TI_Q = 0x5000, 0x5010, 0x5020, 0x5060, 0x5070, 0x50a0
WORDS = {
    # typeinfo: A, B and V alone; D with A at 0 and B at 16; W with V a virtual base whose offset the vtable
    # holds 24 bytes below W's address point; Q with A at 0, one base.
    **group(TI_D, [0, 0, 2 << 32, TI_A, 2, TI_B, (16 << 8) | 2]),
    **group(TI_W, [0, 0, 1 << 32, TI_V, ((-24 << 8) | 3) & (2**64 - 1)]),
    **group(TI_Q, [0, 0, TI_A]),
    # vtable for D: the primary (D and A), then B-in-D at 16, its g a thunk.
    **group(0x6000, [0, TI_D, 0x1020, 0x1030, 0x1000, 0x1010, 0x10b0, -16 & (2**64 - 1), TI_D, 0x1050, 0x1050,
                     0x1040]),
    # vtable for W: V at 8 below its primary; V-in-W's h a virtual thunk.
    **group(0x6100, [8, 0, TI_W, 0x1090, 0x1090, 0x1070, -8 & (2**64 - 1), -8 & (2**64 - 1), TI_W, 0x1090,
                     0x1090, 0x1080]),
    # vtable for A, abstract, in a dynamically linked program: f's slot is __cxa_pure_virtual's, a word the
    # dynamic linker fills.
    **group(0x6200, [0, TI_A, 0x10a0, 0x10a0, 0]),
    # vtable for Q: Q::f overrides A::f.
    **group(0x6300, [0, TI_Q, 0x10d0, 0x10d0, 0x10c0]),
}
OBJECTS = [(TI_A, 16, "typeinfo for A"), (TI_B, 16, "typeinfo for B"), (TI_D, 56, "typeinfo for D"),
           (TI_V, 16, "typeinfo for V"), (TI_W, 40, "typeinfo for W"), (TI_Q, 24, "typeinfo for Q"),
           (0x6000, 96, "vtable for D"), (0x6100, 96, "vtable for W"), (0x6200, 40, "vtable for A"),
           (0x6300, 40, "vtable for Q")]


def nm_text(objects=OBJECTS, functions=FUNCTIONS):
    lines = [f"{a:016x} {s:016x} V {n}" for a, s, n in objects]
    lines += [f"{a:016x} 0000000000000008 T {n}" for a, n in functions.items()]
    return "\n".join(lines) + "\n"


def found(words=WORDS, objects=OBJECTS, relocations=((0x6220, R_X86_64_64, 0),)):
    image = Image(words)
    image.relocations = list(relocations)
    return methods.read(nm_text(objects), image, x86.RELATIVE)


class Discovery(unittest.TestCase):
    def test_overrides_thunks_and_slots(self):
        rows = [
            # (named, overrides, offsets from an address point, thunk -> override)
            ("A::f", {"D::f(int)", "Q::f(int)"}, {16}, {}),
            # Called through a B, g is B-in-D's thunk at 16; through a D, D's own slot at 24.
            ("B::g", {"D::g(int)", "non-virtual thunk to D::g(int)"}, {16, 24}, {0x1040: 0x1010}),
            ("B::g(int)", {"D::g(int)", "non-virtual thunk to D::g(int)"}, {16, 24}, {0x1040: 0x1010}),
            ("D::g(int)", {"D::g(int)", "non-virtual thunk to D::g(int)"}, {16, 24}, {0x1040: 0x1010}),
            ("V::h", {"W::h()", "virtual thunk to W::h()"}, {16}, {0x1080: 0x1070}),
            ("W::h", {"W::h()", "virtual thunk to W::h()"}, {16}, {0x1080: 0x1070}),
            # Q's f, named through Q: A's other override is no call of it.
            ("Q::f", {"Q::f(int)"}, {16}, {}),
        ]
        program = found()
        for named, overrides, offsets, adjusting in rows:
            with self.subTest(named):
                m = program.method(named)
                self.assertEqual((set(m.targets.values()), m.offsets, m.adjusting), (overrides, offsets, adjusting))
                self.assertTrue(all(program.image.word(s) in m.targets for s in m.slots))

    def test_a_pure_slot_filled_at_load_time_is_the_class_own(self):
        # Without the relocation the abstract class's vtable seems to end before f's slot, and A's f not to be
        # one of its methods.
        with self.assertRaisesRegex(methods.MethodError, "no vtable of the program holds A::f"):
            found(relocations=()).method("A::f")

    def test_refused_with_the_reason(self):
        rows = [
            ("f", "names no class"),
            ("Z::f", "no polymorphic class Z"),
            ("B::f", "no vtable of the program holds B::f"),
            ("D::g", "'D::g' is overloaded: g\\(double\\), g\\(int\\); name one"),
            ("D::g(long)", "no vtable of the program holds D::g\\(long\\)"),
        ]
        program = found()
        for named, why in rows:
            with self.subTest(named), self.assertRaisesRegex(methods.MethodError, why):
                program.method(named)

    def test_a_table_the_program_can_write_is_no_vtable(self):
        # Q's vtable where the program may write it: named as a vtable, it is still the program's own table, and
        # the override that only it holds no call of A::f.
        class QWritable(Image):
            @staticmethod
            def read_only(start, end):
                return not 0x6300 <= start < 0x6300 + 40

        image = QWritable(WORDS)
        image.relocations = [(0x6220, R_X86_64_64, 0)]
        program = methods.read(nm_text(), image, x86.RELATIVE)
        self.assertEqual(set(program.method("A::f").targets.values()), {"D::f(int)"})
        with self.assertRaisesRegex(methods.MethodError, "no vtable of the program holds Q::f"):
            program.method("Q::f")

    def test_where_the_program_cannot_write(self):
        # A section without the write flag, or one inside the segment made read-only after relocation; not a
        # writable section, nor a range that runs out of either.
        sections = [elf.Section(".rodata", 0x1000, elf.SHF_ALLOC, bytes(64)),
                    elf.Section(".data.rel.ro", 0x2000, elf.SHF_ALLOC | elf.SHF_WRITE, bytes(64)),
                    elf.Section(".data", 0x2040, elf.SHF_ALLOC | elf.SHF_WRITE, bytes(64))]
        image = elf.Image(x86.MACHINE, True, 0, sections, relro=[(0x2000, 0x2040)])
        rows = [("read-only data", 0x1010, 0x1038, True), ("past its end", 0x1030, 0x1048, False),
                ("relocated read-only data", 0x2010, 0x2038, True), ("writable data", 0x2050, 0x2078, False),
                ("from the segment into writable data", 0x2030, 0x2058, False)]
        for name, start, end, want in rows:
            with self.subTest(name):
                self.assertEqual(image.read_only(start, end), want)

    def test_without_type_information(self):
        # -fno-rtti: 0 where the type information would be; the vtables are the runs of words that hold
        # functions, and every one that holds a function of that name holds the method.
        words = {a: (0 if w in (TI_D, TI_Q) else w) for a, w in WORDS.items() if a < 0x5000 or a >= 0x6000}
        objects = [o for o in OBJECTS if o[2].startswith("vtable") and o[2] != "vtable for W"]
        m = found(words, objects).method("A::f")
        self.assertEqual(set(m.targets.values()), {"D::f(int)", "Q::f(int)"})

    def test_without_vtable_symbols(self):
        # LTO with hidden visibility keeps the type information and drops the vtables' names: each vtable is
        # found in the data by the type information before it, its class the one that names.
        objects = [o for o in OBJECTS if not o[2].startswith("vtable")]
        program = found(objects=objects)
        self.assertEqual(set(program.method("A::f").targets.values()), {"D::f(int)", "Q::f(int)"})
        m = program.method("B::g")
        self.assertEqual((set(m.targets.values()), m.offsets),
                         ({"D::g(int)", "non-virtual thunk to D::g(int)"}, {16, 24}))

    def test_names(self):
        rows = [
            ("geo::Circle::area() const", ("geo::Circle::area", "() const")),
            ("ns::T<int>::operator()(int) &&", ("ns::T<int>::operator()", "(int) &&")),
            ("f[abi:cxx11](std::string const&)", ("f", "(std::string const&)")),
            ("vtable for X", None),
            ("vm::Op::cost() const [clone .llvm] [clone .merged]", ("vm::Op::cost", "() const")),
        ]
        for name, want in rows:
            with self.subTest(name):
                self.assertEqual(methods.split_function(name), want)
        self.assertEqual(methods.split_scope("a::b<c::d>::e"), ("a::b<c::d>", "e"))


D_G, THUNK = 0x401d40, 0x401d60
METHOD = f"""
{D_G:016x} <D::g(int)>:
  {D_G:x}:	mov    %esi,%eax
  {D_G + 2:x}:	ret

{THUNK:016x} <non-virtual thunk to D::g(int)>:
  {THUNK:x}:	sub    $0x10,%rdi
  {THUNK + 4:x}:	jmp    {D_G:x} <D::g(int)>
"""
TARGETS = {D_G: "D::g(int)", THUNK: "non-virtual thunk to D::g(int)"}


def loop(body):
    return listing("send(B**, int)", 0x401100, [
        "push %rbx", "push %rbp", "mov %rdi,%rbx", "mov %esi,%ebp", "loop:", *body, "add $0x8,%rbx", "sub $0x1,%ebp",
        "jne {loop}", "pop %rbp", "pop %rbx", "ret"])


def judge_method(text, labels, adjusting=None, through_thunk=True, count=8):
    prog = judge.Program(disasm.read(objdump(text + METHOD), x86), dict(TARGETS), None, x86,
                         offsets={16, 24}, points=set(), adjusting={THUNK: D_G} if adjusting is None else adjusting)
    entered = THUNK if through_thunk else D_G
    calls = {(labels["site"], entered): count}
    if through_thunk:
        calls[(THUNK + 4, D_G)] = count
    sites, findings = judged(prog, counted(calls), None)
    return sites.get(labels["site"]), findings, sites.get(THUNK + 4)


class Calls(unittest.TestCase):
    def test_this_not_traced(self):
        # this made unknown after the vtable pointer was read from the object: a site that cannot be judged, not
        # one whose object is another's (a foreign table).
        text, labels = listing("send(B*, int)", 0x401100, [
            "push %rbx", "mov %rdi,%rbx", "loop:", "mov (%rbx),%rax", "vcvtsd2usi %xmm0,%rdi", "site:",
            "call *0x10(%rax)", "sub $0x1,%esi", "jne {loop}", "pop %rbx", "ret"])
        self.assertEqual(judge_method(text, labels, through_thunk=False)[0], "untraced")

    def test_this_at_a_secondary_base(self):
        rows = [
            ("this is the base the vtable pointer was read from",
             ["mov (%rbx),%rcx", "lea 0x10(%rcx),%rdi", "mov 0x10(%rcx),%rax", "site:", "call *0x10(%rax)"],
             ("full dispatch", "plain")),
            ("this is the whole object, the vtable pointer the base's",
             ["mov (%rbx),%rcx", "mov %rcx,%rdi", "mov 0x10(%rcx),%rax", "site:", "call *0x10(%rax)"],
             "foreign table"),
            ("the slot D's own vtable has it at", ["mov (%rbx),%rdi", "mov (%rdi),%rax", "site:", "call *0x18(%rax)"],
             ("full dispatch", "plain")),
            ("a slot that holds no override", ["mov (%rbx),%rdi", "mov (%rdi),%rax", "site:", "call *0x20(%rax)"],
             "foreign table"),
        ]
        for name, body, want in rows:
            with self.subTest(name):
                self.assertEqual(judge_method(*loop(body)), (want, [], None))

    def test_an_adjusting_thunk_is_one_entry_with_its_override(self):
        text, labels = loop(["mov (%rbx),%rdi", "mov (%rdi),%rax", "site:", "call *0x10(%rax)"])
        self.assertEqual(judge_method(text, labels), (("full dispatch", "plain"), [], None))
        # Not told that the thunk goes on into D::g, the judge takes the thunk's jump for a call of its own.
        self.assertEqual(judge_method(text, labels, adjusting={}), (("full dispatch", "plain"), [], "direct"))

    def test_the_read_on_a_path_that_ran(self):
        # The slot is read on two paths, the one the runs took laid out first (a profile moves the other past it):
        # the read that never ran is no read of these calls.
        text, labels = listing("send(B*, int)", 0x401100, [
            "push %rbx", "mov %rdi,%rbx", "loop:", "mov (%rbx),%rax", "test %esi,%esi", "je {cold}", "hot:",
            "mov 0x10(%rax),%rdx", "jmp {call}", "cold:", "mov 0x10(%rax),%rdx", "call:", "mov %rbx,%rdi", "site:",
            "call *%rdx", "sub $0x1,%esi", "jne {loop}", "pop %rbx", "ret"])
        prog = judge.Program(disasm.read(objdump(text + METHOD), x86), dict(TARGETS), None, x86,
                             offsets={16}, points=set())
        profile = counted({(labels["site"], D_G): 8}, executed={labels["hot"]: 8, labels["cold"]: 0})
        self.assertEqual(judged(prog, profile, None)[0].get(labels["site"]), ("full dispatch", "plain"))

    def test_a_return_through_an_unknown_stack_pointer_is_no_site(self):
        # The word a return reads is the caller's return address unless this function wrote it: read through a
        # stack pointer the dataflow lost, it is no thunk's target.
        text, _ = listing("copy(void*, void const*, unsigned long)", 0x401100, ["vcvtsd2usi %xmm0,%rsp", "ret"])
        prog = judge.Program(disasm.read(objdump(text + METHOD), x86), dict(TARGETS), None, x86,
                             offsets={16}, points=set())
        events = dataflow.analyse(prog.function_at(0x401100), x86, prog)
        self.assertEqual([e for e in events if e.kind == dataflow.Kind.TRANSFER], [])

    def test_a_function_read_for_its_guards_alone(self):
        # A function that ran and names an override's address is read for a guard; where the counters saw it
        # enter nothing, its own troubles (here a dataflow that did not settle) are not the calls'.
        text, labels = loop(["mov (%rbx),%rdi", "mov (%rdi),%rax", "site:", "call *0x10(%rax)"])
        other, _ = listing("other()", 0x401300, [f"mov ${D_G:#x},%eax", "ret"])
        prog = judge.Program(disasm.read(objdump(text + other + METHOD), x86), dict(TARGETS), None, x86,
                             offsets={16}, points=set(), seek_guards=True)
        profile = counted({(labels["site"], D_G): 8}, executed={0x401300: 1, 0x401304: 1})
        with mock.patch.object(dataflow, "MAX_PASSES", 0):
            sites, _ = judged(prog, profile, None)
        self.assertEqual(sites, {0x401100: "untraced", labels["site"]: "untraced"})

    def test_objects_from_an_array(self):
        rows = [
            # The object, its vtable pointer and the slot, each read in the trip through a pointer that grows:
            # the pointer is not followed, the reads through what it gave are.
            ("one element", ["mov (%rbx),%rdi", "mov (%rdi),%rax", "site:", "call *0x10(%rax)"],
             ("full dispatch", "plain")),
            ("one element's vtable, another passed as this",
             ["mov (%rbx),%rdi", "mov 0x8(%rbx),%rcx", "mov (%rcx),%rax", "site:", "call *0x10(%rax)"], "untraced"),
            ("the slot itself read through the growing pointer",
             ["mov (%rbx),%rdi", "mov 0x8(%rbx),%rax", "site:", "call *%rax"], "untraced"),
        ]
        for name, body, want in rows:
            with self.subTest(name):
                self.assertEqual(judge_method(*loop(body), through_thunk=False), (want, [], None))


if __name__ == "__main__":
    unittest.main()
