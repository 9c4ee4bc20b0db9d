"""The table of command lines that the tests start flipper with (command_lines.txt).

Run as a program, writes the table expanded for the shell scripts and the
command-line tests: one record a command line, each field ended by a NUL
byte: the row's name, its group, the ticks, the count of arguments, then
each argument.
"""

import argparse
import re
import sys
from dataclasses import dataclass
from pathlib import Path

GROUPS = ("ordinary", "hostile")

_LITERAL = r'"(?:[^"\\]|\\.)*"'
_PIECE = rf"(?:\d+\*)?{_LITERAL}"
_ARGUMENT = rf"{_PIECE}(?:\+{_PIECE})*"
_TOKEN = re.compile(rf"\s*(?:(\d+)\*\[({_ARGUMENT})\]|({_ARGUMENT}))(?=\s|$)")
_EACH_BYTE = re.compile(r"<each byte 0x([0-9A-Fa-f]{2})-0x([0-9A-Fa-f]{2})>")
_ESCAPES = {"t": b"\t", "n": b"\n", '"': b'"', "\\": b"\\"}


@dataclass(frozen=True)
class Line:
    """One command line: the ticks that it asks of each flipper, and its arguments."""

    ticks: int
    args: list[bytes]


@dataclass(frozen=True)
class Row:
    """A named row of the table: one command line, or one for each byte of a range."""

    name: str
    group: str
    lines: list[Line]


def _literal(text, where):
    out, i = bytearray(), 1
    while i < len(text) - 1:
        c = text[i]
        if c != "\\":
            out += c.encode("ascii")
            i += 1
        elif text[i + 1] == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        elif text[i + 1] in _ESCAPES:
            out += _ESCAPES[text[i + 1]]
            i += 2
        else:
            raise ValueError(f"{where}: unknown escape \\{text[i + 1]}")
    return bytes(out)


def _argument(text, where):
    out = b""
    for piece in re.findall(_PIECE, text):
        times, _, literal = piece.partition("*") if not piece.startswith('"') else ("1", "", piece)
        out += int(times) * _literal(literal, where)
    return out


def _arguments(text, where):
    args, pos = [], 0
    while pos < len(text):
        match = _TOKEN.match(text, pos)
        if not match:
            raise ValueError(f"{where}: cannot read the arguments from {text[pos:pos + 40]!r}")
        times, repeated, single = match.groups()
        args += int(times) * [_argument(repeated, where)] if times else [_argument(single, where)]
        pos = match.end()
    return args


def _row(line, where):
    fields = line.split(None, 3)
    if len(fields) < 3:
        raise ValueError(f"{where}: a row needs a name, a group and its ticks")
    name, group, ticks = fields[:3]
    rest = fields[3].strip() if len(fields) > 3 else ""
    if not re.fullmatch(r"[A-Za-z0-9]+", name):
        raise ValueError(f"{where}: the name {name!r} is not letters and digits")
    if group not in GROUPS:
        raise ValueError(f"{where}: the group {group!r} is none of {', '.join(GROUPS)}")
    each_byte = _EACH_BYTE.fullmatch(rest)
    if each_byte:
        if ticks != "digit":
            raise ValueError(f"{where}: a row of single bytes takes its ticks as `digit`")
        low, high = (int(bound, 16) for bound in each_byte.groups())
        lines = [Line(byte - 0x30 if 0x30 <= byte <= 0x39 else 0, [bytes([byte])]) for byte in range(low, high + 1)]
    else:
        if not re.fullmatch(r"-?\d+", ticks):
            raise ValueError(f"{where}: the ticks {ticks!r} are not a number")
        lines = [Line(int(ticks), _arguments(rest, where))]
    return Row(name, group, lines)


def load(path):
    """Returns the rows of the table at `path`, in its order."""
    rows = []
    for number, text in enumerate(Path(path).read_text(encoding="ascii").splitlines(), 1):
        if text.strip() and not text.lstrip().startswith("#"):
            rows.append(_row(text, f"{path}:{number}"))
    names = [row.name for row in rows]
    duplicates = sorted({name for name in names if names.count(name) > 1})
    if duplicates:
        raise ValueError(f"{path}: rows named more than once: {', '.join(duplicates)}")
    return rows


def expanded(rows):
    """Returns the rows as the NUL-separated records that the shell scripts and the C++ tests read."""
    out = bytearray()
    for row in rows:
        for line in row.lines:
            fields = [row.name.encode(), row.group.encode(), str(line.ticks).encode(), str(len(line.args)).encode()]
            for field in fields + line.args:
                if b"\0" in field:
                    raise ValueError(f"{row.name}: an argument cannot hold a NUL byte")
                out += field + b"\0"
    return bytes(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("output", help="the file to write")
    parser.add_argument("table", help="the table to read")
    args = parser.parse_args()
    try:
        data = expanded(load(args.table))
    except ValueError as error:
        print(f"command_lines: {error}", file=sys.stderr)
        return 1
    Path(args.output).write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
