"""The code that ran, against the program's file: each instruction qemu translated, and its disassembly.

An instruction that ran where the file holds the same bytes, at the start of one of the instructions of its
disassembly, is that instruction. Anything else ran code that the file's disassembly does not show, and the
static judge, which reads only the file, did not judge it: bytes written in memory before they ran ("code
changed in memory"), a jump into the middle of an instruction, code outside the file. Those instructions are
disassembled from the bytes that ran, by the same objdump, from an ELF file made of them alone.
"""

import bisect
import dataclasses
import struct
import subprocess
import tempfile
from pathlib import Path

from . import disasm
from .elf import SHF_EXECINSTR


class DisassemblyError(Exception):
    """The bytes that ran could not be disassembled."""


def _pad(blob, size=8):
    return blob + bytes(-len(blob) % size)


def elf_of(machine, flags, pieces):
    """An ELF file of `pieces` [(address, bytes)], each a section of code at its address, and one absolute
    symbol at 0, so that objdump names every address it prints as it does in a program."""
    shstrtab, names = b"\0.shstrtab\0.symtab\0.strtab\0", []
    for n in range(len(pieces)):
        names.append(len(shstrtab))
        shstrtab += f".x{n}\0".encode()
    symtab = bytes(24) + struct.pack("<IBBHQQ", 1, 0, 0, 0xFFF1, 0, 0)
    strtab = b"\0code\0"
    body, offsets = b"", []
    for _, code in pieces:
        offsets.append(64 + len(body))
        body += code
    tables = []
    for blob in (shstrtab, symtab, strtab):
        body = _pad(body)
        tables.append((64 + len(body), len(blob)))
        body += blob
    body = _pad(body)
    count = len(pieces)
    header = b"\x7fELF" + bytes([2, 1, 1, 0]) + bytes(8) + struct.pack(
        "<HHIQQQIHHHHHH", 2, machine, 1, 0, 0, 64 + len(body), flags, 64, 0, 0, 64, count + 4, count + 1)
    sections = bytes(64)
    for (address, code), at, name in zip(pieces, offsets, names):
        sections += struct.pack("<IIQQQQIIQQ", name, 1, 6, address, at, len(code), 0, 0, 1, 0)
    (names_at, names_size), (symbols_at, symbols_size), (strings_at, strings_size) = tables
    sections += struct.pack("<IIQQQQIIQQ", 1, 3, 0, 0, names_at, names_size, 0, 0, 1, 0)
    sections += struct.pack("<IIQQQQIIQQ", 11, 2, 0, 0, symbols_at, symbols_size, count + 3, 1, 8, 24)
    sections += struct.pack("<IIQQQQIIQQ", 19, 3, 0, 0, strings_at, strings_size, 0, 0, 1, 0)
    return header + body + sections


def elf_flags(path):
    """The e_flags of the ELF file at `path` (RISC-V's say which extensions its code may use)."""
    with open(path, "rb") as f:
        header = f.read(64)
    return struct.unpack_from("<I", header, 0x30)[0]


def disassemble(objdump, machine, flags, pieces, arch):
    """{(address, bytes): Insn} of `pieces` [(address, bytes)], by `objdump`."""
    if not pieces:
        return {}
    with tempfile.TemporaryDirectory() as work:
        path = Path(work) / "ran.elf"
        path.write_bytes(elf_of(machine, flags, pieces))
        try:
            result = subprocess.run([objdump, "-d", "--no-show-raw-insn", str(path)], capture_output=True, text=True,
                                    stdin=subprocess.DEVNULL, check=False, timeout=600)
        except (OSError, subprocess.TimeoutExpired) as e:
            raise DisassemblyError(f"cannot run {objdump}: {e}") from e
    if result.returncode != 0:
        raise DisassemblyError(f"{objdump} cannot disassemble what ran: {result.stderr.strip()[:300]}")
    found = {}
    for function in disasm.read(result.stdout, arch):
        n = int(function.name[2:]) if function.name.startswith(".x") else None
        if n is None or n >= len(pieces) or not function.insns:
            continue
        insn = function.insns[0]
        if len(function.insns) == 1 and insn.address == pieces[n][0]:
            found[pieces[n]] = insn
    return found


@dataclasses.dataclass
class Foreign:
    """Code that ran other than the file's disassembly shows it."""
    address: int  # the link address, where the file has one
    what: str


class Code:
    """The instructions that ran, each by its address as loaded and its bytes: the file's where it holds
    them, else disassembled from what ran. Addresses in each instruction are as loaded, `bias` above the
    program's link addresses."""

    def __init__(self, program, image, objdump, flags, bias, arch, starts=None):
        self.program, self.image, self.objdump, self.flags, self.bias = program, image, objdump, flags, bias
        self.arch = arch  # the Architecture whose objdump wrote the disassembly
        self.starts = starts if starts is not None else sorted(program.by_address)
        self.insns = {}  # (address as loaded, bytes) -> Insn
        self.foreign = {}  # address as loaded -> Foreign

    def file_bytes(self, link, size):
        """The bytes of the file's code at link address `link`, or None where it holds no code there."""
        s = self.image.section_at(link)
        if s is None or not s.flags & SHF_EXECINSTR or link + size > s.address + len(s.data):
            return None
        return s.data[link - s.address:link - s.address + size]

    def overlaps(self, link, size):
        """Whether an instruction of the file's disassembly starts inside the `size` bytes that ran at `link`:
        the machine read them as another instruction than the file's."""
        i = bisect.bisect_right(self.starts, link)
        return i < len(self.starts) and self.starts[i] < link + size

    def take(self, address, code):
        """The instruction that ran at `address` (as loaded) as `code`: the file's, or disassembled."""
        link = address - self.bias
        insn = self.program.by_address.get(link)
        held = self.file_bytes(link, len(code))
        if insn is not None and held == code and not self.overlaps(link, len(code)):
            return self.loaded(insn, address)
        self.note(address, link, insn, held, code)
        found = disassemble(self.objdump, self.image.machine, self.flags, [(address, code)], self.arch)
        if (address, code) not in found:
            raise DisassemblyError(f"objdump does not read the bytes that ran at {address:x} ({code.hex()})")
        return found[(address, code)]

    def note(self, address, link, insn, held, code):
        if address in self.foreign:
            return
        inside = self.file_bytes(link, 1) is not None
        if insn is not None and held is not None and held != code:
            what = f"code changed in memory at {link:x}: the file holds `{insn}`, the machine ran {code.hex()}"
        elif insn is not None:
            what = f"code changed in memory at {link:x}: the file's `{insn}` ran as {code.hex()}"
        elif inside:
            i = bisect.bisect_right(self.starts, link) - 1
            at = self.program.by_address.get(self.starts[i]) if i >= 0 else None
            where = f", inside `{at}` at {at.address:x}" if at is not None else ""
            what = f"code ran at {link:x}, where the file's disassembly starts no instruction{where}"
        else:
            what = f"code ran at {address:x}, outside the program's file"
        self.foreign[address] = Foreign(link if inside else None, what)

    def loaded(self, insn, address):
        """The file's `insn` with its addresses as the program was loaded."""
        if not self.bias:
            return insn
        shift = self.bias

        def moved(a):
            return None if a is None else a + shift
        return dataclasses.replace(insn, address=address, target=moved(insn.target), noted=moved(insn.noted))

    def insn(self, address, code):
        found = self.insns.get((address, code))
        if found is None:
            found = self.insns[(address, code)] = self.take(address, code)
        return found
