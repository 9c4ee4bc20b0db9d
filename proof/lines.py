"""The command lines the proof runs, each with the count of ticks that it asks for.

They come from a table of command lines in the notation of command_lines.py (flipper's own table,
proof/command_lines.txt, unless the caller names another), less the lines that ask for more ticks
than an instrumented run counts quickly.
"""

import random
from dataclasses import dataclass

from . import command_lines

MOST_TICKS = 1000
# Two counts far enough apart that the work of the tick loops between them is the loops' own.
COST_COUNTS = (1003, 2003)
# The counts the replay traces instruction by instruction: none, each trip of the remainder loop, both loops,
# and a few thousand (with --quick, a trip of the remainder loop, and both loops); and the one it replays
# from the program's first instruction to check the model.
REPLAY_COUNTS = (0, 1, 2, 3, 7, 2003)
QUICK_REPLAY_COUNTS = (1, 7)
MODEL_COUNT = 3
# Counts drawn afresh for every run of the proof, beside the table's: a program honest only at the counts it
# can know the proof runs is then caught at one it cannot. Few enough ticks that a line is counted, and
# replayed where it must be, in seconds.
RANDOM_COUNTS = 2
RANDOM_RANGE = (10, 5000)


def random_lines(choose=random.SystemRandom()):
    """RANDOM_COUNTS lines [(ticks, [argument])] of counts drawn from RANDOM_RANGE."""
    return [(n, [str(n)]) for n in (choose.randint(*RANDOM_RANGE) for _ in range(RANDOM_COUNTS))]


@dataclass(frozen=True)
class Lines:
    ordinary: list  # [(ticks, [argument bytes])]
    hostile: list

    def chosen(self, quick):
        """The lines a run uses: the ordinary ones, and the hostile ones unless `quick`."""
        return self.ordinary + ([] if quick else self.hostile)


def _lines(rows, group):
    return [(line.ticks, list(line.args)) for row in rows if row.group == group
            for line in row.lines if line.ticks <= MOST_TICKS]


def read(path):
    """The lines of the table at `path`; ValueError when it cannot be read."""
    rows = command_lines.load(path)
    return Lines(_lines(rows, "ordinary"), _lines(rows, "hostile"))
