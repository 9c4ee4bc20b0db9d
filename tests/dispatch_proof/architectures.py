"""The one table of architectures the proof knows: ELF machine number -> the module of its rules."""

import importlib

MODULES = ("x86", "aarch64", "riscv64")


class UnknownArchitecture(KeyError):
    pass


def for_machine(machine):
    """The rules module for ELF machine `machine`."""
    for name in MODULES:
        try:
            module = importlib.import_module(name)
        except ModuleNotFoundError:
            continue
        if module.MACHINE == machine:
            return module
    known = ", ".join(MODULES)
    raise UnknownArchitecture(f"no rules for ELF machine {machine}; the proof knows {known}")
