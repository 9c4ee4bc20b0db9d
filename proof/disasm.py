"""GNU objdump's disassembly, read into instructions grouped by function."""

import functools
import re
from dataclasses import dataclass, field

from .architecture import of

HEADER = re.compile(r"^([0-9a-f]+) <(.*)>:$")
LINE = re.compile(r"^\s*([0-9a-f]+):\t(.*)$")
# objdump names an address it prints as `ADDRESS <symbol+offset>`. A symbol may hold any character,
# '#' and '<' included ({lambda()#1}, operator<<), so the annotation is found by its start alone.
ANNOTATED = re.compile(r"^(?P<pre>.*?)(?<![0-9a-fx.])(?P<address>[0-9a-f]+) <(?P<symbol>.*)>$")


@dataclass
class Insn:
    address: int
    mnemonic: str
    operands: str  # without objdump's annotation and comment
    function: str
    target: int = None  # the address objdump printed in the operands: a branch target, a literal
    noted: int = None  # the address objdump printed in a comment: where a PC-relative operand points
    prefixes: tuple = ()
    symbol: str = None  # the symbol (and offset) objdump named `target` by

    def __str__(self):
        return f"{self.mnemonic} {self.operands}".strip()


@dataclass
class Function:
    name: str
    start: int  # the entry
    insns: list = field(default_factory=list)
    pieces: list = field(default_factory=list)  # (first, last) instruction address of each run of code

    @property
    def end(self):
        return self.insns[-1].address if self.insns else self.start

    def contains(self, address):
        return any(lo <= address <= hi for lo, hi in self.pieces)

    def piece_ends(self):
        return {hi for _, hi in self.pieces}


@functools.lru_cache(maxsize=None)
def comment_pattern(comment):
    return re.compile(rf"^(.*?)\s+{re.escape(comment)}\s*(0x[0-9a-f]+)?(.*)$")


def parse_line(address, text, function, arch):
    """One instruction from objdump's text after the address and tab, as `arch` (an Architecture or its module)
    writes it; None for padding and data."""
    arch = of(arch)
    comment = arch.COMMENT
    text = text.strip()
    if not text or text.startswith("(bad)") or text.startswith("..."):
        return None
    target = noted = symbol = None
    if comment != "#" and comment in text:
        # Such a comment never names an address: `// #16`, `// b.any`.
        text = text.split(comment, 1)[0].rstrip()
    m = ANNOTATED.match(text) if text.endswith(">") else None
    if m:
        pre = m.group("pre").rstrip()
        if pre.endswith(comment):
            noted = int(m.group("address"), 16)
            text = pre[: -len(comment)].rstrip()
        else:
            target, symbol = int(m.group("address"), 16), m.group("symbol")
            text = (pre + " " + m.group("address")).strip()
    elif comment in text:
        # A comment that names no symbol (`# 0x4010`), or says something else (`// #16`).
        m = comment_pattern(comment).match(text)
        if m:
            text = m.group(1)
            noted = int(m.group(2), 16) if m.group(2) else None
    words = text.split(None, 1)
    prefixes = []
    while words and words[0] in arch.PREFIXES and len(words) > 1:
        prefixes.append(words[0])
        words = words[1].split(None, 1)
    if not words:
        return None
    return Insn(address, words[0], words[1].strip() if len(words) > 1 else "", function, target, noted,
                tuple(prefixes), symbol)


COLD = re.compile(r"^(.*) \[clone \.cold(?:\.\d+)?\]$")


def read(text, arch):
    """Functions from objdump -d output for `arch` (an Architecture or its module), in address order. The
    cold part that a compiler splits off a function (`NAME [clone .cold]`) is one function with it: each jumps
    into the other."""
    functions = []
    for line in text.splitlines():
        m = HEADER.match(line)
        if m:
            functions.append(Function(m.group(2), int(m.group(1), 16)))
            continue
        m = LINE.match(line)
        if not m or not functions:
            continue
        insn = parse_line(int(m.group(1), 16), m.group(2), functions[-1].name, arch)
        if insn is not None:
            functions[-1].insns.append(insn)
    functions = [f for f in functions if f.insns]
    for f in functions:
        f.pieces = [(f.insns[0].address, f.insns[-1].address)]
    by_name = {f.name: f for f in functions}
    kept = []
    for f in functions:
        m = COLD.match(f.name)
        parent = by_name.get(m.group(1)) if m else None
        if parent is None:
            kept.append(f)
            continue
        parent.pieces += f.pieces
        parent.insns = sorted(parent.insns + f.insns, key=lambda i: i.address)
        for insn in f.insns:
            insn.function = parent.name
    return kept


def split_operands(text):
    """Operands split at the commas that are not inside brackets or parentheses."""
    parts, depth, current = [], 0, ""
    for c in text:
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        if c == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += c
    if current.strip():
        parts.append(current.strip())
    return parts


def number(text):
    text = text.strip().lstrip("#$")
    return int(text, 0) if re.fullmatch(r"-?(0x[0-9a-f]+|\d+)", text) else None
