"""The command lines the proof runs, each with the count of ticks that it asks for.

They come from the table that every test of the built program reads
(tests/command_lines.txt), less the lines that ask for more ticks than an
instrumented run counts quickly.
"""

import importlib.util
from pathlib import Path

MOST_TICKS = 1000


def _table():
    path = Path(__file__).resolve().parent.parent / "command_lines.py"
    spec = importlib.util.spec_from_file_location("command_lines", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.load()


def _lines(rows, group):
    return [(line.ticks, list(line.args)) for row in rows if row.group == group
            for line in row.lines if line.ticks <= MOST_TICKS]


_ROWS = _table()
COMMAND_LINES = _lines(_ROWS, "ordinary")
HOSTILE_LINES = _lines(_ROWS, "hostile")
