"""Every architecture fills the declared type that the judge and the dataflow ask of it, sensibly."""

import types
import unittest

from .. import aarch64, architectures, riscv64, x86
from ..architecture import Architecture, of


class Interface(unittest.TestCase):
    def test_every_architecture_fills_the_type(self):
        for arch in architectures.ARCHITECTURES:
            with self.subTest(arch.NAME):
                self.assertIsInstance(arch, Architecture)
                self.assertIn(arch.STACK_POINTER, arch.GPRS)
                self.assertIn(arch.THIS, arch.GPRS)
                self.assertTrue(set(arch.CALLER_SAVED) <= set(arch.GPRS))
                self.assertTrue(set(arch.CALLEE_SAVED) <= set(arch.GPRS) - set(arch.CALLER_SAVED))
                self.assertGreater(arch.MAX_LOOP_COST, 0)

    def test_what_a_module_leaves_out_takes_the_default(self):
        # RISC-V has no CET and no table of absolute jump addresses of its own; x86-64's prefixes are its alone.
        self.assertEqual((x86.ARCHITECTURE.PREFIXES & {"lock", "rep", "notrack"}), {"lock", "rep", "notrack"})
        self.assertEqual((aarch64.ARCHITECTURE.PREFIXES, riscv64.ARCHITECTURE.PREFIXES), (frozenset(), frozenset()))
        self.assertIs(of(x86), x86.ARCHITECTURE)
        partial = types.SimpleNamespace(**{name: getattr(riscv64, name) for name in dir(riscv64)
                                           if name not in ("is_cet_entry", "speculation_hardened")})
        arch = Architecture.of(partial)
        self.assertEqual((arch.is_cet_entry(None), arch.speculation_hardened(None)), (False, False))

    def test_a_required_name_missing(self):
        partial = types.SimpleNamespace(**{name: getattr(x86, name) for name in dir(x86) if name != "step"})
        with self.assertRaises(TypeError):
            Architecture.of(partial)

    def test_each_machine_has_one_architecture(self):
        machines = [a.MACHINE for a in architectures.ARCHITECTURES]
        self.assertEqual(len(machines), len(set(machines)))
        for arch in architectures.ARCHITECTURES:
            self.assertIs(architectures.for_machine(arch.MACHINE), arch)
        with self.assertRaises(architectures.UnknownArchitecture):
            architectures.for_machine(3)


if __name__ == "__main__":
    unittest.main()
