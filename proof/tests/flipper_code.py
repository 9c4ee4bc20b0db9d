"""flipper's tick method as each architecture's objdump prints it, at the address the tests place it, and the
names they call flipper's functions by: one fixture for every test module of that architecture."""

TICK_NAME = "flipper::Flipper::tick()"
SEND = "flipper::send_ticks(flipper::Flipper&, int)"


class Ticks:
    """The tick method of one architecture: its address, {address: name} and its disassembly."""

    def __init__(self, tick, method):
        self.TICK, self.TICKS, self.TICK_METHOD = tick, {tick: TICK_NAME}, method


X86 = Ticks(0x401d40, """
0000000000401d40 <flipper::Flipper::tick()>:
  401d40:	xorb   $0x1,0x8(%rdi)
  401d44:	mov    %rdi,%rax
  401d47:	ret
""")
AARCH64 = Ticks(0x400d40, """
0000000000400d40 <flipper::Flipper::tick()>:
  400d40:	ldrb	w1, [x0, #8]
  400d44:	eor	w1, w1, #0x1
  400d48:	strb	w1, [x0, #8]
  400d4c:	ret
""")
RISCV64 = Ticks(0x10d40, """
0000000000010d40 <flipper::Flipper::tick()>:
   10d40:	lbu	a5,8(a0)
   10d44:	xori	a5,a5,1
   10d48:	sb	a5,8(a0)
   10d4c:	ret
""")
