"""The judge on hand-written AArch64 disassembly: the plain form accepted, the other shapes named."""

import unittest

from .flipper_code import AARCH64
from .support import check, counted

from .. import aarch64

TICK, TICKS, TICK_METHOD = AARCH64.TICK, AARCH64.TICKS, AARCH64.TICK_METHOD

ACCEPTED = ("full dispatch", "plain")


PLAIN = """
0000000000400100 <flipper::send_ticks(flipper::Flipper&, int)>:
  400100:	stp	x29, x30, [sp, #-32]!
  400104:	mov	x29, sp
  400108:	stp	x19, x20, [sp, #16]
  40010c:	mov	x19, x0
  400110:	lsr	w20, w1, #2
  400114:	cbz	w20, 400160 <flipper::send_ticks(flipper::Flipper&, int)+0x60>
  400118:	ldr	x1, [x19]
  40011c:	mov	x0, x19
  400120:	ldr	x1, [x1, #16]
  400124:	blr	x1
  400128:	ldr	x1, [x19]
  40012c:	mov	x0, x19
  400130:	ldr	x1, [x1, #16]
  400134:	blr	x1
  400138:	ldr	x1, [x19]
  40013c:	mov	x0, x19
  400140:	ldr	x1, [x1, #16]
  400144:	blr	x1
  400148:	ldr	x1, [x19]
  40014c:	mov	x0, x19
  400150:	ldr	x1, [x1, #16]
  400154:	blr	x1
  400158:	subs	w20, w20, #0x1
  40015c:	b.ne	400118 <flipper::send_ticks(flipper::Flipper&, int)+0x18>  // b.any
  400160:	ldp	x19, x20, [sp, #16]
  400164:	ldp	x29, x30, [sp], #32
  400168:	ret
"""
PLAIN_SITES = (0x400124, 0x400134, 0x400144, 0x400154)


def loop(lines_above, trip):
    """A loop of `trip` (400120..40014c) with the object in x19 and the count in w20, after
    `lines_above` (400118..40011c)."""
    return f"""
0000000000400100 <flipper::send_ticks(flipper::Flipper&, int)>:
  400100:	stp	x29, x30, [sp, #-48]!
  400104:	mov	x29, sp
  400108:	stp	x19, x20, [sp, #16]
  40010c:	str	x21, [sp, #32]
  400110:	mov	x19, x0
  400114:	mov	w20, w1
{lines_above}
{trip}
  400150:	subs	w20, w20, #0x1
  400154:	b.ne	400120 <flipper::send_ticks(flipper::Flipper&, int)+0x20>  // b.any
  400158:	ldr	x21, [sp, #32]
  40015c:	ldp	x19, x20, [sp, #16]
  400160:	ldp	x29, x30, [sp], #48
  400164:	ret
"""


VPTR_ABOVE_LOOP = loop("""
  400118:	ldr	x21, [x0]
  40011c:	nop""", """
  400120:	ldr	x1, [x21, #16]
  400124:	mov	x0, x19
  400128:	blr	x1""")

VPTR_SPILLED = loop("""
  400118:	ldr	x1, [x0]
  40011c:	str	x1, [sp, #40]""", """
  400120:	ldr	x1, [sp, #40]
  400124:	ldr	x1, [x1, #16]
  400128:	mov	x0, x19
  40012c:	blr	x1""")

TARGET_SHARED = loop("""
  400118:	nop
  40011c:	nop""", """
  400120:	ldr	x1, [x19]
  400124:	ldr	x21, [x1, #16]
  400128:	mov	x0, x19
  40012c:	blr	x21
  400130:	mov	x0, x19
  400134:	blr	x21""")

DIRECT = loop("""
  400118:	nop
  40011c:	nop""", """
  400120:	mov	x0, x19
  400124:	bl	400d40 <flipper::Flipper::tick()>""")

PROMOTED = loop("""
  400118:	adrp	x21, 400000 <flipper::send_ticks(flipper::Flipper&, int)-0x100>
  40011c:	add	x21, x21, #0xd40""", """
  400120:	ldr	x1, [x19]
  400124:	ldr	x1, [x1, #16]
  400128:	cmp	x1, x21
  40012c:	b.ne	40013c <flipper::send_ticks(flipper::Flipper&, int)+0x3c>  // b.any
  400130:	mov	x0, x19
  400134:	bl	400d40 <flipper::Flipper::tick()>
  400138:	b	400150 <flipper::send_ticks(flipper::Flipper&, int)+0x50>
  40013c:	mov	x0, x19
  400140:	blr	x1""")

FIXED_VTABLE = loop("""
  400118:	adrp	x21, 4af000 <vtable for flipper::Flipper>
  40011c:	add	x21, x21, #0x6d0""", """
  400120:	ldr	x1, [x21, #16]
  400124:	mov	x0, x19
  400128:	blr	x1""")

HEAP_TABLE = loop("""
  400118:	bl	400080 <flipper::make_table()>
  40011c:	mov	x21, x0""", """
  400120:	ldr	x1, [x21]
  400124:	ldr	x1, [x1, #16]
  400128:	mov	x0, x19
  40012c:	blr	x1""")


# A tail call: the tick is entered by a jump.
TAIL_JUMP = """
0000000000400200 <flipper::tick_once(flipper::Flipper&)>:
  400200:	ldr	x1, [x0]
  400204:	ldr	x1, [x1, #16]
  400208:	br	x1
"""


class Judged(unittest.TestCase):
    def test_shapes(self):
        site = {(0x400128, TICK): 8}
        check(self, aarch64, TICKS, TICK_METHOD, [
            ("four calls a trip", PLAIN, counted({(s, TICK): 2 for s in PLAIN_SITES}), 8,
             dict.fromkeys(PLAIN_SITES, ACCEPTED), []),
            ("vtable pointer read above the loop", VPTR_ABOVE_LOOP, counted(site), 8, {0x400128: "hoisted"}, []),
            ("vtable pointer spilled above the loop", VPTR_SPILLED, counted({(0x40012c, TICK): 8}), 8,
             {0x40012c: "hoisted"}, []),
            ("target shared by two calls", TARGET_SHARED, counted({(0x40012c, TICK): 4, (0x400134, TICK): 4}), 8,
             {0x40012c: ACCEPTED, 0x400134: "hoisted"}, []),
            ("a tail call", TAIL_JUMP, counted({(0x400208, TICK): 8}), 8,
             {0x400208: ("full dispatch", "tail call")}, []),
            ("a direct call", DIRECT, counted({(0x400124, TICK): 8}), 8, {0x400124: "direct"}, []),
            ("a guess compared, then called directly", PROMOTED, counted({(0x400134, TICK): 8}), 8,
             {0x400128: "promoted", 0x400134: "direct"}, []),
            ("the vtable at its fixed address", FIXED_VTABLE, counted(site), 8, {0x400128: "foreign table"}, []),
            ("a table from a call's result", HEAP_TABLE, counted({(0x40012c, TICK): 8}), 8,
             {0x40012c: "foreign table"}, []),
            ("half the ticks inlined", PLAIN, counted({(s, TICK): 2 for s in PLAIN_SITES}), 16,
             dict.fromkeys(PLAIN_SITES, ACCEPTED), ["inlined"]),
        ])


if __name__ == "__main__":
    unittest.main()
