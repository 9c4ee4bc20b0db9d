"""The program's ELF image: its sections, with the words that relocations fill in at load time."""

import struct
from dataclasses import dataclass, field
from pathlib import Path

SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR = 0x1, 0x2, 0x4
SHT_NOBITS, SHT_RELA = 8, 4
PT_GNU_RELRO = 0x6474E552
ET_EXEC, ET_DYN = 2, 3


class ImageError(Exception):
    """The file is not a program that the proof can read."""


@dataclass
class Section:
    name: str
    address: int
    flags: int
    data: bytes


@dataclass
class Image:
    machine: int
    position_independent: bool
    entry: int
    sections: list
    relocations: list = field(default_factory=list)  # (address, type, addend) of each dynamic relocation
    relocated: dict = field(default_factory=dict)  # address -> word, where a relative relocation sets it
    relro: list = field(default_factory=list)  # (start, end) of each PT_GNU_RELRO segment

    def relocate(self, relative):
        """Takes the words that relocations of type `relative` (the architecture's R_*_RELATIVE: the load
        address plus the addend) set at load time as they are when loaded at the link address."""
        self.relocated = {at: addend & (2**64 - 1) for at, kind, addend in self.relocations if kind == relative}

    def section_at(self, address):
        for s in self.sections:
            if s.address <= address < s.address + len(s.data):
                return s
        return None

    def read_only(self, start, end):
        """Whether the bytes from `start` to `end` lie where the program cannot write them once started: in
        a section it cannot write, or in a segment that the loader (or a static program's start-up) makes
        read-only once it has relocated it (PT_GNU_RELRO, where a position-independent program's vtables
        are)."""
        s = self.section_at(start)
        if s is not None and not s.flags & SHF_WRITE and end <= s.address + len(s.data):
            return True
        return any(lo <= start and end <= hi for lo, hi in self.relro)

    def word(self, address):
        """The 8-byte word at `address` as the program sees it once loaded at its link address."""
        if address in self.relocated:
            return self.relocated[address]
        s = self.section_at(address)
        if s is None or address + 8 > s.address + len(s.data):
            return None
        return struct.unpack_from("<Q", s.data, address - s.address)[0]

    def fixed(self, address):
        """The word at `address` when the program cannot change it after start-up, else None."""
        s = self.section_at(address)
        if s is None or (s.flags & SHF_WRITE and not s.name.startswith((".got", ".data.rel.ro"))):
            return None
        return self.word(address)

    def data_words(self):
        """(address, word) for every aligned word of the allocated sections that hold no code."""
        for s in self.sections:
            if s.flags & SHF_EXECINSTR:
                continue
            for at in range(-s.address % 8, len(s.data) - 7, 8):
                address = s.address + at
                yield address, self.word(address)


def read(path):
    data = Path(path).read_bytes()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ImageError(f"{path} is not a 64-bit little-endian ELF file")
    e_type, machine = struct.unpack_from("<HH", data, 16)
    entry, = struct.unpack_from("<Q", data, 0x18)
    if e_type not in (ET_EXEC, ET_DYN):
        raise ImageError(f"{path} is not an executable")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names = headers[shstrndx][4]

    def name(offset):
        return data[names + offset:data.index(b"\0", names + offset)].decode()

    sections, relas = [], []
    for sh_name, sh_type, flags, address, offset, size, *_ in headers:
        if sh_type == SHT_RELA and flags & SHF_ALLOC:
            relas.append(data[offset:offset + size])
        if flags & SHF_ALLOC and sh_type != SHT_NOBITS:
            sections.append(Section(name(sh_name), address, flags, data[offset:offset + size]))
    relocations = []
    for table in relas:
        for at in range(0, len(table) - 23, 24):
            where, info, addend = struct.unpack_from("<QQq", table, at)
            relocations.append((where, info & 0xFFFFFFFF, addend))
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    relro = []
    for i in range(phnum):
        p_type, _, _, vaddr, _, _, memsz = struct.unpack_from("<IIQQQQQ", data, phoff + i * phentsize)
        if p_type == PT_GNU_RELRO:
            relro.append((vaddr, vaddr + memsz))
    return Image(machine, e_type == ET_DYN, entry, sections, relocations, relro=relro)
