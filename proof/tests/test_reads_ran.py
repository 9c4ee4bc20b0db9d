"""A site's two reads must run as often as it enters a tick: a return to code that ran before (longjmp, a
signal handler) is no edge of the control-flow graph, so only the counts show a call made again without
its reads."""

import unittest

from .. import x86
from .support import counted, judged, program
from .test_x86 import PLAIN, PLAIN_SITES, TICK, TICK_METHOD, TICKS

# The target read into a register of its own, then called.
APART = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	mov    (%rdi),%rax
  401103:	mov    0x10(%rax),%rdx
  401107:	call   *%rdx
  40110a:	ret
"""


# Two loops that read alike, the first run no trip (a count that is a multiple of four): the second loop's
# reads are its own, the call that reads the target among them.
TWO_LOOPS = """
0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %rbx
  401101:	mov    %rdi,%rbx
  401104:	test   %esi,%esi
  401106:	je     401114 <flipper::send_ticks(flipper::Flipper&, int)+0x14>
  401108:	mov    (%rbx),%rax
  40110b:	mov    %rbx,%rdi
  40110e:	call   *0x10(%rax)
  401111:	dec    %esi
  401112:	jne    401108 <flipper::send_ticks(flipper::Flipper&, int)+0x8>
  401114:	mov    (%rbx),%rax
  401117:	mov    %rbx,%rdi
  40111a:	call   *0x10(%rax)
  40111d:	dec    %edx
  40111f:	jne    401114 <flipper::send_ticks(flipper::Flipper&, int)+0x14>
  401121:	pop    %rbx
  401122:	ret
"""

# The target read, then a direct call, then the call through what was read: `setjmp` may return again later.
AFTER_CALL = """
0000000000401000 <{callee}>:
  401000:	xor    %eax,%eax
  401002:	ret

0000000000401100 <flipper::send_ticks(flipper::Flipper&, int)>:
  401100:	push   %r12
  401102:	push   %rbx
  401103:	mov    %rdi,%rbx
  401106:	mov    (%rdi),%rax
  401109:	mov    0x10(%rax),%r12
  40110d:	call   401000 <{callee}>
  401112:	mov    %rbx,%rdi
  401115:	call   *%r12
  401118:	pop    %rbx
  401119:	pop    %r12
  40111b:	ret
"""


class ReadsRan(unittest.TestCase):
    def test_each_call_needs_its_reads(self):
        first, *rest = PLAIN_SITES
        accepted = ("full dispatch", "plain")
        rows = [
            ("every read ran with its call", PLAIN, counted({(s, TICK): 2 for s in PLAIN_SITES}),
             dict.fromkeys(PLAIN_SITES, accepted)),
            ("the vtable pointer read once for two calls", PLAIN,
             counted({(s, TICK): 2 for s in PLAIN_SITES}, executed={0x401110: 1}),
             {first: "hoisted", **dict.fromkeys(rest, accepted)}),
            ("the target read once for eight calls", APART, counted({(0x401107, TICK): 8}, executed={0x401103: 1}),
             {0x401107: "hoisted"}),
            ("both read for each of eight calls", APART, counted({(0x401107, TICK): 8}), {0x401107: accepted}),
            ("the first of two alike loops ran no trip", TWO_LOOPS,
             counted({(0x40111a, TICK): 8}, executed={0x401108: 0, 0x40110e: 0}), {0x40111a: accepted}),
        ]
        for name, text, profile, want in rows:
            with self.subTest(name):
                count = sum(n for (_, c), n in profile.calls.items() if c == TICK)
                self.assertEqual(judged(program(text + TICK_METHOD, x86, TICKS), profile, count), (want, []))


    def test_a_call_that_may_return_again_makes_the_reads_old(self):
        rows = [("a helper", "helper", ("full dispatch", "plain")), ("setjmp", "_setjmp", "hoisted"),
                ("sigsetjmp through the PLT", "__sigsetjmp@plt", "hoisted")]
        for name, callee, want in rows:
            with self.subTest(name):
                text = AFTER_CALL.format(callee=callee) + TICK_METHOD
                got = judged(program(text, x86, TICKS), counted({(0x401115, TICK): 8}), 8)
                self.assertEqual(got, ({0x401115: want}, []))


    def test_a_call_that_may_call_back_makes_the_reads_old(self):
        # A function the trip calls that makes an indirect call (lfind's compar) may dispatch a tick; one that
        # goes through the PLT may reach a library that does. A sanitizer's check calls back into nothing.
        body = "  401000:	xor    %eax,%eax\n  401002:	ret\n"
        rows = [
            ("a callback", "lfind", "  401000:	call   *%rcx\n  401002:	ret\n", "hoisted"),
            ("through the PLT", "lfind@plt", "  401000:	jmp    *0x2fe2(%rip)        # 403fe8 <lfind@GLIBC>\n",
             "hoisted"),
            ("a sanitizer's check", "__ubsan_handle_type_mismatch_v1", "  401000:	call   *%rax\n  401002:	ret\n",
             ("full dispatch", "plain")),
        ]
        for name, callee, code, want in rows:
            with self.subTest(name):
                text = AFTER_CALL.format(callee=callee).replace(body, code) + TICK_METHOD
                got = judged(program(text, x86, TICKS), counted({(0x401115, TICK): 8}), 8)
                self.assertEqual(got, ({0x401115: want}, []))

    def test_a_helper_that_dispatches_a_tick_makes_the_reads_old(self):
        # The helper's own dispatch is a tail call; the target read before the helper ran is then called for
        # a second tick.
        helper = AFTER_CALL.format(callee="helper").replace(
            "  401000:	xor    %eax,%eax\n  401002:	ret\n",
            "  401000:	mov    (%rdi),%rax\n  401003:	jmp    *0x10(%rax)\n")
        got = judged(program(helper + TICK_METHOD, x86, TICKS),
                     counted({(0x401115, TICK): 8, (0x401003, TICK): 8}), 16)
        self.assertEqual(got, ({0x401003: ("full dispatch", "tail call"), 0x401115: "hoisted"}, []))

    def test_so_does_a_function_that_leads_to_such_a_helper(self):
        # The function called between the read and the call dispatches nothing itself: the helper it calls, or
        # jumps to as its tail call, does.
        for name, transfer in (("a call", "call"), ("a tail call", "jmp ")):
            with self.subTest(name):
                outer = AFTER_CALL.format(callee="outer").replace(
                    "  401000:	xor    %eax,%eax\n  401002:	ret\n",
                    f"  401000:	{transfer}   401080 <helper>\n  401005:	ret\n\n0000000000401080 <helper>:\n"
                    "  401080:	mov    (%rdi),%rax\n  401083:	jmp    *0x10(%rax)\n")
                got = judged(program(outer + TICK_METHOD, x86, TICKS),
                             counted({(0x401115, TICK): 8, (0x401083, TICK): 8}), 16)
                self.assertEqual(got, ({0x401083: ("full dispatch", "tail call"), 0x401115: "hoisted"}, []))


if __name__ == "__main__":
    unittest.main()
