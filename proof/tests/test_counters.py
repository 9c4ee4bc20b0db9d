"""The two counters' files read into profiles: per-instruction counts, call edges, entries, link addresses.

The fixtures are the files callgrind and qemu (x86-64, AArch64, RISC-V) wrote for `flipper 5`, cut down to
main, run and the tick methods (and the retpoline thunk): five ticks are one trip of the remainder
loop and one of the loop of four calls, for each of the two flippers.
"""

import re
import tempfile
import unittest
from pathlib import Path

from .. import counters
from ..counters import CounterError, parse_callgrind, parse_qemu
from .support import FIXTURES

# build/release/flipper, linked at 0x400000.
FLIPPER_TICK, PERIODIC_TICK = 0x401d40, 0x401e40
FLIPPER_SITES = (0x401b46, 0x401b86, 0x401b8f, 0x401b98, 0x401ba1)
PERIODIC_SITES = (0x401c06, 0x401c46, 0x401c4f, 0x401c58, 0x401c61)

# The same sources built with -mindirect-branch=thunk: each site calls __x86_indirect_thunk_rax.
RP_FLIPPER_TICK, RP_PERIODIC_TICK, RP_THUNK, RP_THUNK_RET = 0x401a90, 0x401ad0, 0x401cc8, 0x401cd8
RP_FLIPPER_SITES = (0x401b4a, 0x401b6a, 0x401b79, 0x401b88, 0x401b97)
RP_PERIODIC_SITES = (0x401c0a, 0x401c2a, 0x401c39, 0x401c48, 0x401c57)
RP_THUNK_RANGE = range(0x401cc8, 0x401cd9)


def text(name):
    return (FIXTURES / name).read_text()


def calls_in_log(log, load=0, inside=range(0), mnemonic="callq"):
    """The link addresses of the call instructions qemu's log disassembled (loaded `load` bytes above
    their link addresses), but those made from inside `inside`."""
    found = {int(a, 16) - load for a in re.findall(rf"^0x([0-9a-f]+):\s.*\s(?:{mnemonic})\s", log, re.M)}
    return {a for a in found if a not in inside}


def into(profile, callee):
    return {site: n for (site, c), n in profile.calls.items() if c == callee}


class Callgrind(unittest.TestCase):
    def test_counts_and_edges(self):
        p = parse_callgrind(text("plain.callgrind"))
        self.assertEqual((p.executed[FLIPPER_TICK], p.executed[PERIODIC_TICK]), (5, 5))
        self.assertEqual(into(p, FLIPPER_TICK), dict.fromkeys(FLIPPER_SITES, 1))
        self.assertEqual(into(p, PERIODIC_TICK), dict.fromkeys(PERIODIC_SITES, 1))
        # A call's line after `calls=` is the callee's inclusive cost, not runs of the call.
        self.assertEqual([p.executed[s] for s in FLIPPER_SITES], [1] * 5)
        self.assertEqual((p.executed[0x401b40], p.executed[0x401b80]), (1, 1))
        self.assertEqual(p.calls[(0x4017cf, 0x401ac0)], 1)

    def test_retpoline(self):
        # callgrind counts the tick as run by the thunk, which it entered by a call from the site.
        p = parse_callgrind(text("retpoline.callgrind"))
        self.assertEqual((p.executed[RP_FLIPPER_TICK], p.executed[RP_PERIODIC_TICK]), (5, 5))
        self.assertEqual(into(p, RP_THUNK), dict.fromkeys(RP_FLIPPER_SITES + RP_PERIODIC_SITES + (0x401bab, 0x401c6c), 1))
        self.assertEqual(into(p, RP_FLIPPER_TICK), {})
        self.assertEqual(p.executed[RP_THUNK], 12)

    def test_position_independent(self):
        # valgrind gives a dynamically linked PIE's addresses, and each library's, as linked: main's
        # link address finds no load address, and the loader's code at 0x1060 is not main's.
        p = parse_callgrind(text("pie.callgrind"), main_address=0x1060)
        self.assertEqual((p.executed[0x1290], p.executed[0x12d0]), (5, 5))
        self.assertEqual(into(p, 0x1290), dict.fromkeys((0x1346, 0x1366, 0x136f, 0x1378, 0x1381), 1))
        self.assertEqual((p.executed[0x1060], p.executed[0x1064]), (1, 1))
        # operator new is libstdc++'s, at an address of that library's own.
        self.assertEqual([c for (s, c) in p.calls if s == 0x130b], [])
        # Where it gives them as loaded, main's first instruction shows the load address.
        loaded = "\n".join([
            "positions: instr", "events: Ir", "",
            "fn=main", "0x109060 1", "0x109064 1", "cfn=flipper::run(int)", "calls=1 0x1092f0", "0x109064 40", "",
            "fn=flipper::run(int)", "0x1092f0 1", "0x109346 1", "cfn=flipper::Flipper::tick()",
            "calls=1 0x109290", "0x109346 3", "",
            "fn=flipper::Flipper::tick()", "0x109290 1", ""])
        p = parse_callgrind(loaded, main_address=0x1060)
        self.assertEqual(p.executed, {0x1060: 1, 0x1064: 1, 0x12f0: 1, 0x1346: 1, 0x1290: 1})
        self.assertEqual(p.calls, {(0x1064, 0x12f0): 1, (0x1346, 0x1290): 1})

    def test_program_not_known(self):
        # Two objects and no main: whose instructions are the program's cannot be told.
        two = "\n".join(["positions: instr", "events: Ir", "", "ob=/lib/ld.so", "fn=_dl_start", "0x1060 1", "",
                         "ob=/usr/bin/flipper", "fn=flipper::run(int)", "0x1060 1", ""])
        with self.assertRaises(CounterError):
            parse_callgrind(two)


class Qemu(unittest.TestCase):
    def parse(self, name, inside=range(0), main_address=None, load=0, mnemonic="callq"):
        log = text(name)
        calls = calls_in_log(log, load, inside, mnemonic)
        return parse_qemu(log.splitlines(), lambda a: a in calls, main_address)

    def test_counts_and_edges(self):
        p = self.parse("plain.qemu.log")
        self.assertEqual((p.executed[FLIPPER_TICK], p.executed[PERIODIC_TICK]), (5, 5))
        self.assertEqual(into(p, FLIPPER_TICK), dict.fromkeys(FLIPPER_SITES, 1))
        self.assertEqual(into(p, PERIODIC_TICK), dict.fromkeys(PERIODIC_SITES, 1))
        self.assertEqual((p.executed[0x401b40], p.executed[0x401b43], p.executed[0x401b80]), (1, 1, 1))
        entries = {(prev, n) for (callee, prev, _), n in p.entries.items() if callee == FLIPPER_TICK}
        self.assertEqual(entries, {(s, 1) for s in FLIPPER_SITES})

    def test_aarch64(self):
        # qemu-aarch64's log of the AArch64 build: the same counts, by bl and blr.
        p = self.parse("aarch64.qemu.log", mnemonic="blr?")
        flipper, periodic = 0x400944, 0x400980
        self.assertEqual((p.executed[flipper], p.executed[periodic]), (5, 5))
        self.assertEqual(into(p, flipper), dict.fromkeys((0x400a14, 0x400a34, 0x400a44, 0x400a54, 0x400a64), 1))
        self.assertEqual(into(p, periodic), dict.fromkeys((0x400adc, 0x400afc, 0x400b0c, 0x400b1c, 0x400b2c), 1))

    def test_riscv64(self):
        # qemu-riscv64's log of the RISC-V build: the same counts, by jal and jalr.
        p = self.parse("riscv64.qemu.log", mnemonic="jalr?")
        flipper, periodic = 0x107e6, 0x107fe
        self.assertEqual((p.executed[flipper], p.executed[periodic]), (5, 5))
        self.assertEqual(into(p, flipper), dict.fromkeys((0x1086a, 0x1087e, 0x10886, 0x1088e, 0x10896), 1))
        self.assertEqual(into(p, periodic), dict.fromkeys((0x108e6, 0x108fc, 0x10904, 0x1090c, 0x10914), 1))

    def test_retpoline_entries_go_to_the_call_into_the_thunk(self):
        # The thunk's own call, to a label of its own, is no call into another function.
        p = self.parse("retpoline.qemu.log", inside=RP_THUNK_RANGE)
        for tick, sites in ((RP_FLIPPER_TICK, RP_FLIPPER_SITES), (RP_PERIODIC_TICK, RP_PERIODIC_SITES)):
            with self.subTest(tick=hex(tick)):
                entries = {k: n for k, n in p.entries.items() if k[0] == tick}
                self.assertEqual(entries, {(tick, RP_THUNK_RET, s): 1 for s in sites})

    def test_position_independent(self):
        # qemu loads a PIE at 0x4000000000 and names main's first block, which is where it sits; a
        # dynamically linked one starts in the loader, so its first block says nothing.
        rows = [
            # (log, main, Flipper's tick, PeriodicFlipper's, the sites of the first loop of Flipper's)
            ("static-pie.qemu.log", 0xa8b0, 0xab50, 0xab90, (0xac06, 0xac26, 0xac2f, 0xac38, 0xac41)),
            ("pie.qemu.log", 0x1060, 0x1290, 0x12d0, (0x1346, 0x1366, 0x136f, 0x1378, 0x1381)),
        ]
        for name, main, tick, periodic, sites in rows:
            with self.subTest(name):
                p = self.parse(name, main_address=main, load=0x4000000000)
                self.assertEqual((p.executed[tick], p.executed[periodic], p.executed[main]), (5, 5, 1))
                self.assertEqual(into(p, tick), dict.fromkeys(sites, 1))
                self.assertFalse([a for a in p.executed if a >= 0x4000000000 and a < 0x4000100000])

    def test_untranslated_block(self):
        log = ["Trace 0: 0x7fa894000100 [0000000000000000/0000000000401850/1040c0b3/00000200] _start"]
        with self.assertRaises(CounterError):
            parse_qemu(log, lambda a: False)


class Runs(unittest.TestCase):
    """callgrind writes a file for each process of a run: a second one is work the count cannot see. And a
    run is counted as it ended: with status 0, or any exit of the program's own where the caller allows it."""

    def run_with(self, processes, ends="exit 0", any_status=False):
        with tempfile.TemporaryDirectory() as work:
            # A stand-in for valgrind that writes the fixture once for each process it is told of.
            fake = Path(work) / "valgrind"
            fake.write_text("#!/bin/sh\nfor a; do case $a in --callgrind-out-file=*) out=${a#*=};; esac; done\n"
                            f"for pid in $(seq 100 {99 + processes}); do "
                            f"cp '{FIXTURES / 'plain.callgrind'}' \"$(echo \"$out\" | sed \"s/%p/$pid/\")\"; done\n"
                            f"{ends}\n")
            fake.chmod(0o755)
            return counters.Callgrind(str(fake), None, any_status).profile("/bin/true", [], work)

    def test_each_process_is_counted(self):
        for processes in (1, 2):
            with self.subTest(processes=processes):
                profile = self.run_with(processes)
                self.assertEqual(profile.processes, processes)
                self.assertEqual(into(profile, FLIPPER_TICK), into(parse_callgrind(text("plain.callgrind")),
                                                                   FLIPPER_TICK))

    def test_how_the_run_ended(self):
        rows = [
            # (how it ends, processes written, any status allowed, the status counted or the error's words)
            ("exit 0", 1, False, 0),
            ("exit 3", 1, False, "exited with 3"),
            ("exit 3", 1, True, 3),
            ("kill -9 $$", 1, True, "exited with -9"),
            ("exit 1", 0, True, "wrote no counts"),
        ]
        for ends, processes, any_status, want in rows:
            with self.subTest(ends=ends, any_status=any_status):
                if isinstance(want, int):
                    profile = self.run_with(processes, ends, any_status)
                    self.assertEqual(profile.status, want)
                    self.assertTrue(profile.executed)
                else:
                    with self.assertRaisesRegex(CounterError, want):
                        self.run_with(processes, ends, any_status)


if __name__ == "__main__":
    unittest.main()
