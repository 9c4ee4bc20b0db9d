"""qemu-user's single-stepped log read as what ran: each instruction's bytes from its last translation, the
registers of each dump by the model's names, read as a stream however the log falls into chunks.

The dumps are laid out as qemu 7.2 writes them (each architecture's copied from a log of its own), with the
registers' values put in."""

import tempfile
import unittest
from pathlib import Path
from unittest import mock

from .. import aarch64, riscv64, trace, x86

X86_DUMP = """\
RAX={rax:016x} RBX={rbx:016x} RCX=0000000000000000 RDX=0000000000000000
RSI=0000000000000000 RDI={rdi:016x} RBP=0000000000000000 RSP=0000004000800700
R8 =0000000000000000 R9 =0000000000000000 R10=0000000000000000 R11=0000000000000000
R12={r12:016x} R13=0000000000000000 R14=0000000000000000 R15=0000000000000000
RIP={pc:016x} RFL=00000602 [-------] CPL=3 II=0 A20=1 SMM=0 HLT=0
ES =0000 0000000000000000 00000000 00000000
CS =0033 0000000000000000 ffffffff 00effb00 DPL=3 CS64 [-RA]
SS =002b 0000000000000000 ffffffff 00cff300 DPL=3 DS   [-WA]
DS =0000 0000000000000000 00000000 00000000
FS =0000 00000000004c0380 00000000 00000000
GS =0000 0000000000000000 00000000 00000000
LDT=0000 0000000000000000 00000000 00008200 DPL=0 LDT
TR =0000 0000000000000000 0000ffff 00008b00 DPL=0 TSS64-busy
GDT=     0000004000802000 0000007f
IDT=     0000004000801000 000001ff
CR0=80010001 CR2=0000000000000000 CR3=0000000000000000 CR4=00050220
DR0=0000000000000000 DR1=0000000000000000 DR2=0000000000000000 DR3=0000000000000000
DR6=00000000ffff0ff0 DR7=0000000000000400
CCS=0000000000000000 CCD=0000000000000000 CCO=EFLAGS
EFER=0000000000000500
"""

A64_DUMP = """\
 PC={pc:016x} X00={x0:016x} X01=0000000000000000
X02=0000000000000000 X03=0000000000000000 X04=0000000000000000
X05=0000000000000000 X06=0000000000000000 X07=0000000000000000
X08=0000000000000000 X09=0000000000000000 X10=0000000000000000
X11=0000000000000000 X12=0000000000000000 X13=0000000000000000
X14=0000000000000000 X15=0000000000000000 X16=0000000000000000
X17=0000000000000000 X18=0000000000000000 X19=0000000000000000
X20=0000000000000000 X21=0000000000000000 X22=0000000000000000
X23=0000000000000000 X24=0000000000000000 X25=0000000000000000
X26=0000000000000000 X27=0000000000000000 X28=0000000000000000
X29=0000000000000000 X30={x30:016x}  SP=0000005500800700
PSTATE=40000000 -Z-- EL0t  SVCR=00000000 --  BTYPE=0
"""

RV_DUMP = """\
 pc       {pc:016x}
 x0/zero  0000000000000000 x1/ra    {ra:016x} x2/sp    0000004000800720 x3/gp    0000000000000000
 x4/tp    0000000000000000 x5/t0    0000000000000000 x6/t1    0000000000000000 x7/t2    0000000000000000
 x8/s0    {s0:016x} x9/s1    0000000000000000 x10/a0   0000000000000000 x11/a1   0000000000000000
 x12/a2   0000000000000000 x13/a3   0000000000000000 x14/a4   0000000000000000 x15/a5   0000000000000000
 x16/a6   0000000000000000 x17/a7   0000000000000000 x18/s2   0000000000000000 x19/s3   0000000000000000
 x20/s4   0000000000000000 x21/s5   0000000000000000 x22/s6   0000000000000000 x23/s7   0000000000000000
 x24/s8   0000000000000000 x25/s9   0000000000000000 x26/s10  0000000000000000 x27/s11  0000000000000000
 x28/t3   0000000000000000 x29/t4   0000000000000000 x30/t5   0000000000000000 x31/t6   0000000000000000
"""


def translated(name, *lines):
    return "----------------\nIN: " + name + "\n" + "".join(line + "\n" for line in lines) + "\n"


def x86_dump(pc, rax=0, rbx=0, rdi=0, r12=0):
    return X86_DUMP.format(pc=pc, rax=rax, rbx=rbx, rdi=rdi, r12=r12)


# A translation of twelve bytes: qemu prints eight a line.
LONG = ("0x00401000:  48 c7 84 24 b0 00 00 00  movq     $0x202, 0xb0(%rsp)", "0x00401008:  02 02 00 00")
X86_LOG = (translated("_start", *LONG) + x86_dump(0x401000) +
           translated("main", "0x0040100c:  48 8b 07                 movq     (%rdi), %rax") +
           x86_dump(0x40100c, rdi=0x4cee20) +
           x86_dump(0x401000, rax=0x4af6d0, rdi=0x4cee20) +
           # The code at 0x40100c written since: translated again, with the bytes that run now.
           translated("main", "0x0040100c:  90                       nop") +
           x86_dump(0x40100c, rax=0x4af6d0, rdi=0x4cee20, r12=7))


def read(text, fmt, start=None):
    with tempfile.TemporaryDirectory() as work:
        log = Path(work) / "log"
        log.write_text(text)
        return [(s.pc, s.code, s.regs) for s in trace.steps(log, trace.format_for(fmt), start)]


class Steps(unittest.TestCase):
    def test_x86(self):
        got = read(X86_LOG, x86)
        self.assertEqual([(pc, code.hex()) for pc, code, _ in got],
                         [(0x401000, "48c78424b000000002020000"), (0x40100c, "488b07"),
                          (0x401000, "48c78424b000000002020000"), (0x40100c, "90")])
        regs = got[3][2]
        self.assertEqual((regs["rax"], regs["rdi"], regs["r12"], regs["rsp"]), (0x4af6d0, 0x4cee20, 7, 0x4000800700))
        # The direction of string instructions, and the base of thread-local storage.
        self.assertEqual((regs["rflags"] & 0x400, regs["fs_base"]), (0x400, 0x4c0380))

    def test_from_a_start(self):
        # What runs before main is only translated: an instruction translated before it that runs after it
        # has its bytes.
        self.assertEqual([(pc, code.hex()) for pc, code, _ in read(X86_LOG, x86, start=0x40100c)],
                         [(0x40100c, "488b07"), (0x401000, "48c78424b000000002020000"), (0x40100c, "90")])

    def test_other_architectures(self):
        # Each instruction printed as a little-endian number: four bytes, or two of a compressed one.
        a64 = (translated("_start", "0x00400680:  d503201f  nop      ") + A64_DUMP.format(pc=0x400680, x0=5, x30=9))
        rv = (translated("_start", "0x0000000000010694:  4501              li                      a0,0") +
              RV_DUMP.format(pc=0x10694, ra=0x10698, s0=3) +
              translated("", "0x0000000000010696:  022000ef          jal                     ra,34") +
              RV_DUMP.format(pc=0x10696, ra=0x10698, s0=3))
        got = read(a64, aarch64)
        self.assertEqual((got[0][1].hex(), got[0][2]["x0"], got[0][2]["x30"], got[0][2]["sp"]),
                         ("1f2003d5", 5, 9, 0x5500800700))
        got = read(rv, riscv64)
        self.assertEqual([code.hex() for _, code, _ in got], ["0145", "ef002002"])
        self.assertEqual((got[1][2]["ra"], got[1][2]["s0"], got[1][2]["sp"]), (0x10698, 3, 0x4000800720))

    def test_read_as_a_stream(self):
        # However the log falls into chunks, the same steps: a match cut at a chunk's end is read with the next.
        whole = read(X86_LOG, x86)
        for size in (97, 1000, 3001):
            with self.subTest(size=size), mock.patch.object(trace, "CHUNK", size), \
                    mock.patch.object(trace, "LONGEST", 1400):
                self.assertEqual(read(X86_LOG, x86), whole)

    def test_not_a_trace_it_can_follow(self):
        rows = [
            ("a dump where nothing was translated", x86_dump(0x401000), "never translated"),
            ("a block of two instructions", translated("main", "0x0040100c:  48 8b 07   movq  (%rdi), %rax",
                                                       "0x0040100f:  90         nop") + x86_dump(0x40100c),
             "not single-stepped"),
        ]
        for name, text, message in rows:
            with self.subTest(name), self.assertRaisesRegex(trace.TraceError, message):
                read(text, x86)


class Record(unittest.TestCase):
    def test_a_run_longer_than_the_replay_traces(self):
        # A stand-in for qemu-user that writes its log without end: stopped at the limit, the run is refused
        # with the reason, and the disk is not filled.
        with tempfile.TemporaryDirectory() as work, mock.patch.object(trace, "LOG_SIZE", 1 << 20):
            log = Path(work) / "trace.log"
            writer = ["/bin/sh", "-c", 'while :; do echo "IN: a register dump, again and again"; done > "$5"', "sh"]
            with self.assertRaisesRegex(trace.TraceError, "ran longer than the replay traces"):
                trace.record(writer, "program", [], log)
            self.assertLessEqual(log.stat().st_size, 1 << 20)


if __name__ == "__main__":
    unittest.main()
