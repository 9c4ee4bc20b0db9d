"""The writers of tables and charts the drivers share: Markdown, CSV, and gnuplot's bar charts."""

import csv
import os
import re
import shutil
import subprocess
import tempfile
from dataclasses import dataclass, field
from pathlib import Path


def fmt(value, digits=3):
    return "" if value is None else f"{value:.{digits}f}"


def markdown_table(head, rows):
    """A Markdown table of `rows` (lists of cells) under `head`."""
    def cell(c):
        # A control character (a newline above all) would end the table's row.
        text = re.sub(r"[\x00-\x1f\x7f]", lambda m: f"\\x{ord(m.group()):02x}", str(c))
        return text.replace("|", "\\|")

    def line(cells):
        return "| " + " | ".join(cell(c) for c in cells) + " |"
    return "\n".join([line(head), "|" + "---|" * len(head), *(line(r) for r in rows)])


def write_csv(path, columns, rows):
    """Writes `rows` (dicts) to `path`, the given columns in order; None as an empty cell."""
    with open(path, "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(columns)
        for r in rows:
            writer.writerow(["" if r.get(c) is None else r[c] for c in columns])


def remove_stale(out, names):
    """Removes the files `names` in `out` that an earlier run left, so that none is taken for this run's."""
    for name in names:
        try:
            (Path(out) / name).unlink()
        except FileNotFoundError:
            pass


@dataclass
class Bars:
    """A bar chart: one group of bars per label, one bar per series, each bar a value with an interval."""
    title: str
    ylabel: str
    series: list  # names
    groups: list = field(default_factory=list)  # (label, [(value, low, high) or None per series])


def chart(bars, svg, png):
    """Draws `bars` to `svg` and `png` with gnuplot; returns False, drawing nothing, without gnuplot or
    any value."""
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None or not any(v for _, values in bars.groups for v in values):
        return False
    k = len(bars.series)
    width = 0.8 / k

    def quoted(text):
        return '"' + text.replace("\\", "/").replace('"', "'") + '"'

    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as data:
        # One block a series: the bars at their places, each with its interval.
        for i in range(k):
            for g, (_, values) in enumerate(bars.groups):
                if values[i] is not None:
                    data.write(f"{g - 0.4 + width * (i + 0.5)!r} " + " ".join(repr(x) for x in values[i]) + "\n")
            data.write("\n\n")
    xtics = ", ".join(f"{quoted(label)} {g}" for g, (label, _) in enumerate(bars.groups))
    plot = ", ".join(f'"{data.name}" index {i} using 1:2 with boxes title {quoted(s)}, '
                     f'"{data.name}" index {i} using 1:2:3:4 with yerrorbars lc rgb "black" pointtype 0 notitle'
                     for i, s in enumerate(bars.series) if any(v[i] for _, v in bars.groups))
    script = f"""
set terminal svg size 960,540 dynamic font "sans,12" background rgb "white"
set output "{svg}"
set title {quoted(bars.title)} noenhanced
set ylabel {quoted(bars.ylabel)}
set yrange [0:*]
set xrange [-0.6:{len(bars.groups) - 0.4}]
set grid ytics
set boxwidth {width!r}
set style fill solid 0.7 border -1
set xtics ({xtics}) rotate by -30 left noenhanced
set key below noenhanced
set rmargin 24
set bars 1.5
plot {plot}
set terminal pngcairo size 960,540 font "sans,10" background rgb "white"
set output "{png}"
replot
"""
    try:
        subprocess.run([gnuplot], input=script, text=True, check=True, capture_output=True)
    finally:
        os.unlink(data.name)
    return True
