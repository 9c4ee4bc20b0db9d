"""The one table of architectures the proof knows: ELF machine number -> the module of its rules."""

from . import aarch64, riscv64, x86

MODULES = (x86, aarch64, riscv64)


class UnknownArchitecture(Exception):
    """The program is for a machine that no module has rules for."""


def for_machine(machine):
    """The rules module for ELF machine `machine`."""
    for module in MODULES:
        if module.MACHINE == machine:
            return module
    known = ", ".join(m.NAME for m in MODULES)
    raise UnknownArchitecture(f"no rules for ELF machine {machine}; the proof knows {known}")
