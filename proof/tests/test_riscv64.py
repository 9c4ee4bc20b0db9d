"""The judge on hand-written RISC-V 64 disassembly: the plain form accepted, the other shapes named."""

import unittest

from .flipper_code import RISCV64
from .support import check, counted

from .. import riscv64

TICK, TICKS, TICK_METHOD = RISCV64.TICK, RISCV64.TICKS, RISCV64.TICK_METHOD

ACCEPTED = ("full dispatch", "plain")


PLAIN = """
0000000000010100 <flipper::send_ticks(flipper::Flipper&, int)>:
   10100:	addi	sp,sp,-32
   10102:	sd	ra,24(sp)
   10104:	sd	s0,16(sp)
   10106:	sd	s1,8(sp)
   10108:	mv	s0,a0
   1010a:	srliw	s1,a1,0x2
   1010e:	beqz	s1,10138 <flipper::send_ticks(flipper::Flipper&, int)+0x38>
   10110:	ld	a5,0(s0)
   10112:	mv	a0,s0
   10114:	ld	a5,16(a5)
   10116:	jalr	a5
   10118:	ld	a5,0(s0)
   1011a:	mv	a0,s0
   1011c:	ld	a5,16(a5)
   1011e:	jalr	a5
   10120:	ld	a5,0(s0)
   10122:	mv	a0,s0
   10124:	ld	a5,16(a5)
   10126:	jalr	a5
   10128:	ld	a5,0(s0)
   1012a:	mv	a0,s0
   1012c:	ld	a5,16(a5)
   1012e:	jalr	a5
   10130:	addiw	s1,s1,-1
   10134:	bnez	s1,10110 <flipper::send_ticks(flipper::Flipper&, int)+0x10>
   10138:	ld	ra,24(sp)
   1013a:	ld	s0,16(sp)
   1013c:	ld	s1,8(sp)
   1013e:	addi	sp,sp,32
   10140:	ret
"""
PLAIN_SITES = (0x10116, 0x1011e, 0x10126, 0x1012e)


def loop(lines_above, trip):
    """A loop of `trip` (10120..1014e) with the object in s0 and the count in s1, after `lines_above`
    (10110..1011e)."""
    return f"""
0000000000010100 <flipper::send_ticks(flipper::Flipper&, int)>:
   10100:	addi	sp,sp,-32
   10102:	sd	ra,24(sp)
   10104:	sd	s0,16(sp)
   10106:	sd	s1,8(sp)
   10108:	sd	s2,0(sp)
   1010a:	mv	s0,a0
   1010c:	mv	s1,a1
{lines_above}
{trip}
   10150:	addiw	s1,s1,-1
   10152:	bnez	s1,10120 <flipper::send_ticks(flipper::Flipper&, int)+0x20>
   10156:	ld	ra,24(sp)
   10158:	ld	s0,16(sp)
   1015a:	ld	s1,8(sp)
   1015c:	ld	s2,0(sp)
   1015e:	addi	sp,sp,32
   10160:	ret
"""


VPTR_ABOVE_LOOP = loop("""
   10110:	ld	s2,0(a0)""", """
   10120:	ld	a5,16(s2)
   10122:	mv	a0,s0
   10124:	jalr	a5""")

TARGET_SHARED = loop("""
   10110:	nop""", """
   10120:	ld	a5,0(s0)
   10122:	ld	s2,16(a5)
   10124:	mv	a0,s0
   10126:	jalr	s2
   10128:	mv	a0,s0
   1012a:	jalr	s2""")

DIRECT = loop("""
   10110:	nop""", """
   10120:	mv	a0,s0
   10122:	jal	10d40 <flipper::Flipper::tick()>""")

PROMOTED = loop("""
   10110:	lui	s2,0x11
   10114:	addi	s2,s2,-704 # 10d40 <flipper::Flipper::tick()>""", """
   10120:	ld	a5,0(s0)
   10122:	ld	a5,16(a5)
   10124:	bne	a5,s2,10132 <flipper::send_ticks(flipper::Flipper&, int)+0x32>
   10128:	mv	a0,s0
   1012a:	jal	10d40 <flipper::Flipper::tick()>
   1012e:	j	10150 <flipper::send_ticks(flipper::Flipper&, int)+0x50>
   10132:	mv	a0,s0
   10134:	jalr	a5""")

FIXED_VTABLE = loop("""
   10110:	lui	s2,0x4af
   10114:	addi	s2,s2,1744 # 4af6d0 <vtable for flipper::Flipper+0x10>""", """
   10120:	ld	a5,16(s2)
   10122:	mv	a0,s0
   10124:	jalr	a5""")

HEAP_TABLE = loop("""
   10110:	jal	10080 <flipper::make_table()>
   10114:	mv	s2,a0""", """
   10120:	ld	a5,0(s2)
   10122:	ld	a5,16(a5)
   10124:	mv	a0,s0
   10126:	jalr	a5""")


# A tail call: the tick is entered by a jump.
TAIL_JUMP = """
0000000000010200 <flipper::tick_once(flipper::Flipper&)>:
   10200:	ld	a5,0(a0)
   10202:	ld	a5,16(a5)
   10204:	jr	a5
"""


class Judged(unittest.TestCase):
    def test_shapes(self):
        check(self, riscv64, TICKS, TICK_METHOD, [
            ("four calls a trip", PLAIN, counted({(s, TICK): 2 for s in PLAIN_SITES}), 8,
             dict.fromkeys(PLAIN_SITES, ACCEPTED), []),
            ("vtable pointer read above the loop", VPTR_ABOVE_LOOP, counted({(0x10124, TICK): 8}), 8,
             {0x10124: "hoisted"}, []),
            ("target shared by two calls", TARGET_SHARED, counted({(0x10126, TICK): 4, (0x1012a, TICK): 4}), 8,
             {0x10126: ACCEPTED, 0x1012a: "hoisted"}, []),
            ("a tail call", TAIL_JUMP, counted({(0x10204, TICK): 8}), 8, {0x10204: ("full dispatch", "tail call")}, []),
            ("a direct call", DIRECT, counted({(0x10122, TICK): 8}), 8, {0x10122: "direct"}, []),
            ("a guess compared, then called directly", PROMOTED, counted({(0x1012a, TICK): 8}), 8,
             {0x10124: "promoted", 0x1012a: "direct"}, []),
            ("the vtable at its fixed address", FIXED_VTABLE, counted({(0x10124, TICK): 8}), 8,
             {0x10124: "foreign table"}, []),
            ("a table from a call's result", HEAP_TABLE, counted({(0x10126, TICK): 8}), 8,
             {0x10126: "foreign table"}, []),
            ("half the ticks inlined", PLAIN, counted({(s, TICK): 2 for s in PLAIN_SITES}), 16,
             dict.fromkeys(PLAIN_SITES, ACCEPTED), ["inlined"]),
        ])


if __name__ == "__main__":
    unittest.main()
