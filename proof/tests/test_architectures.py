"""Every module of the table of architectures gives the judge and the dataflow what they ask of it."""

import unittest

from .. import architectures

CONSTANTS = ("NAME", "COMMENT", "MACHINE", "THIS", "RESULT", "WORD", "STACK_POINTER", "RELATIVE", "TICK_SLOT",
             "GPRS", "CALLER_SAVED", "CALLEE_SAVED", "LINK_REGISTER", "THUNK_FORM")
FUNCTIONS = ("flow", "entered", "step", "thunk_register", "is_conditional", "is_trap", "is_cet_entry", "is_call",
             "is_branch", "is_padding", "branch_facts", "local_thunks", "speculation_hardened", "jump_table")


class Interface(unittest.TestCase):
    def test_every_module_gives_the_interface(self):
        for module in architectures.MODULES:
            with self.subTest(module.NAME):
                missing = [n for n in CONSTANTS if not hasattr(module, n)]
                missing += [n for n in FUNCTIONS if not callable(getattr(module, n, None))]
                self.assertEqual(missing, [])
                self.assertIn(module.STACK_POINTER, module.GPRS)
                self.assertIn(module.THIS, module.GPRS)
                self.assertTrue(set(module.CALLER_SAVED) <= set(module.GPRS))
                self.assertTrue(set(module.CALLEE_SAVED) <= set(module.GPRS) - set(module.CALLER_SAVED))

    def test_each_machine_has_one_module(self):
        machines = [m.MACHINE for m in architectures.MODULES]
        self.assertEqual(len(machines), len(set(machines)))
        for module in architectures.MODULES:
            self.assertIs(architectures.for_machine(module.MACHINE), module)
        with self.assertRaises(architectures.UnknownArchitecture):
            architectures.for_machine(3)


if __name__ == "__main__":
    unittest.main()
