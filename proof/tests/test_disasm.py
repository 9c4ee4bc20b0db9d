"""objdump's text read into instructions: targets, comments, prefixes, and which calls are calls."""

import unittest

from .support import objdump

from .. import aarch64, disasm, x86

ARCH = {"#": x86, "//": aarch64}

LAMBDA = "flipper::run(int)::{lambda()#1}::operator()() const"
OSTREAM = ("std::basic_ostream<char, std::char_traits<char> >& std::operator<< <std::char_traits<char> >"
           "(std::basic_ostream<char, std::char_traits<char> >&, char const*)")


class Lines(unittest.TestCase):
    def test_annotations(self):
        rows = [
            # (objdump's text, comment, mnemonic, operands, target, noted)
            (f"jne    401b40 <{LAMBDA}+0x10>", "#", "jne", "401b40", 0x401b40, None),
            (f"call   401300 <{OSTREAM}>", "#", "call", "401300", 0x401300, None),
            (f"jmp    401310 <{OSTREAM}+0x10>", "#", "jmp", "401310", 0x401310, None),
            ("lea    0xadbdd(%rip),%rax        # 4af6d0 <vtable for flipper::Flipper+0x10>", "#",
             "lea", "0xadbdd(%rip),%rax", None, 0x4af6d0),
            (f"mov    0x2f0e(%rip),%rax        # 404010 <{LAMBDA}::_FUN()::x>", "#",
             "mov", "0x2f0e(%rip),%rax", None, 0x404010),
            ("mov    0x2f0e(%rip),%rax        # 0x404010", "#", "mov", "0x2f0e(%rip),%rax", None, 0x404010),
            ("call   *0x10(%rax)", "#", "call", "*0x10(%rax)", None, None),
            ("mov    x0, #0x10                  	// #16", "//", "mov", "x0, #0x10", None, None),
            (f"b.ne   400610 <{LAMBDA}+0x20>  // b.any", "//", "b.ne", "400610", 0x400610, None),
            (f"bl     400580 <{OSTREAM}>", "//", "bl", "400580", 0x400580, None),
            ("adrp   x1, 4af000 <vtable for flipper::Flipper>", "//", "adrp", "x1, 4af000", 0x4af000, None),
        ]
        for text, comment, mnemonic, operands, target, noted in rows:
            with self.subTest(text):
                insn = disasm.parse_line(0x401000, text, "f", ARCH[comment])
                self.assertEqual((insn.mnemonic, insn.operands, insn.target, insn.noted),
                                 (mnemonic, operands, target, noted))

    def test_prefixes_and_padding(self):
        rows = [
            ("notrack jmp *%rax", "jmp", "*%rax", ("notrack",)),
            ("data16 cs nopw 0x0(%rax,%rax,1)", "nopw", "0x0(%rax,%rax,1)", ("data16", "cs")),
            ("rep stos %rax,%es:(%rdi)", "stos", "%rax,%es:(%rdi)", ("rep",)),
            ("endbr64", "endbr64", "", ()),
        ]
        for text, mnemonic, operands, prefixes in rows:
            with self.subTest(text):
                insn = disasm.parse_line(0x401000, text, "f", x86)
                self.assertEqual((insn.mnemonic, insn.operands, insn.prefixes), (mnemonic, operands, prefixes))
        for text in ("", "(bad)", "..."):
            with self.subTest(text):
                self.assertIsNone(disasm.parse_line(0x401000, text, "f", x86))


FUNCTIONS = f"""
0000000000401000 <{LAMBDA}>:
  401000:	test   %edi,%edi
  401002:	jne    401010 <{LAMBDA}+0x10>
  401004:	call   401100 <{OSTREAM}>
  401009:	nopl   0x0(%rax)
  401010:	ret

0000000000401100 <{OSTREAM}>:
  401100:	jmp    401104 <{OSTREAM}+0x4>
  401102:	ud2
  401104:	ret
  401105:	data16 cs nopw 0x0(%rax,%rax,1)
"""


class Functions(unittest.TestCase):
    def test_names_and_targets(self):
        functions = disasm.read(objdump(FUNCTIONS), x86)
        self.assertEqual([(f.name, f.start) for f in functions], [(LAMBDA, 0x401000), (OSTREAM, 0x401100)])
        self.assertEqual([i.target for i in functions[0].insns], [None, 0x401010, 0x401100, None, None])
        self.assertEqual([i.target for i in functions[1].insns], [0x401104, None, None, None])
        self.assertEqual({i.function for i in functions[1].insns}, {OSTREAM})
        # Flow inside the function follows the jump: the lambda's name held no '#' comment.
        self.assertEqual(x86.flow(functions[1].insns[0], functions[1]).targets, [0x401104])


RETPOLINE_THUNK = """
0000000000401cc8 <__x86_indirect_thunk_rax>:
  401cc8:	call   401cd4 <__x86_indirect_thunk_rax+0xc>
  401ccd:	pause
  401ccf:	lfence
  401cd2:	jmp    401ccd <__x86_indirect_thunk_rax+0x5>
  401cd4:	mov    %rax,(%rsp)
  401cd8:	ret

0000000000401d00 <flipper::run(int)>:
  401d00:	call   401cc8 <__x86_indirect_thunk_rax>
  401d05:	call   *0x10(%rax)
  401d08:	call   401d00 <flipper::run(int)>
  401d0d:	call   401d18 <flipper::run(int)+0x18>
  401d12:	jmp    401d0d <flipper::run(int)+0xd>
  401d18:	mov    %rax,(%rsp)
  401d1c:	ret
"""


class Calls(unittest.TestCase):
    def test_a_call_to_a_label_of_its_own_function_is_no_call(self):
        # qemu's counter attributes an entry through a thunk to the last call: the thunk's own call to
        # its label must not be that call.
        insns = {i.address: i for f in disasm.read(objdump(RETPOLINE_THUNK), x86) for i in f.insns}
        rows = [(0x401cc8, False), (0x401d00, True), (0x401d05, True), (0x401d08, True), (0x401d0d, False),
                (0x401d12, False), (0x401cd8, False)]
        for address, call in rows:
            with self.subTest(str(insns[address])):
                self.assertEqual(x86.is_call(insns[address]), call)


if __name__ == "__main__":
    unittest.main()
