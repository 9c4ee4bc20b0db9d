"""The one table of architectures the proof knows: ELF machine number -> the module of its rules."""

from . import aarch64, riscv64, x86

ARCHITECTURES = tuple(m.ARCHITECTURE for m in (x86, aarch64, riscv64))


class UnknownArchitecture(Exception):
    """The program is for a machine that no module has rules for."""


def for_machine(machine):
    """The Architecture for ELF machine `machine`."""
    for arch in ARCHITECTURES:
        if arch.MACHINE == machine:
            return arch
    known = ", ".join(a.NAME for a in ARCHITECTURES)
    raise UnknownArchitecture(f"no rules for ELF machine {machine}; the proof knows {known}")
