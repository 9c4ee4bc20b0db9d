"""The writers the drivers share: Markdown tables, CSV, gnuplot's bar charts, and a set of result files
written whole or not at all.

Text that reaches a chart comes from variants files and from other machines' results: gnuplot gets it
only as data, in a file of its own, never in the commands it runs, and runs in a folder of its own
writing files of fixed names, so that no label and no path can become a command.

Every file is made whole or reported not made: a text file is flushed to the disk before it counts as
written, and a chart counts only where gnuplot wrote all of it (a full disk leaves gnuplot's files cut
short and its exit status 0).
"""

import csv
import io
import os
import re
import shutil
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

from . import processes
from .output import printable


def fmt(value, digits=3):
    return "" if value is None else f"{value:.{digits}f}"


def markdown_table(head, rows):
    """A Markdown table of `rows` (lists of cells) under `head`."""
    def cell(c):
        # A control character (a newline above all) would end the table's row.
        return printable(c, lines=False).replace("|", "\\|")

    def line(cells):
        return "| " + " | ".join(cell(c) for c in cells) + " |"
    return "\n".join([line(head), "|" + "---|" * len(head), *(line(r) for r in rows)])


def csv_text(columns, rows):
    """`rows` (dicts) as CSV, the given columns in order; None as an empty cell."""
    out = io.StringIO(newline="")
    writer = csv.writer(out)
    writer.writerow(columns)
    for r in rows:
        writer.writerow(["" if r.get(c) is None else r[c] for c in columns])
    return out.getvalue()


class WriteFailed(Exception):
    """A result could not be written: the folder is read-only, the disk is full, ..."""


def _why(e):
    return e.strerror or str(e)


def remove_stale(out, names):
    """Removes the files `names` in `out` that an earlier run left, so that none is taken for this run's."""
    for name in names:
        try:
            (Path(out) / name).unlink()
        except FileNotFoundError:
            pass
        except OSError:
            pass


def check_folder(out):
    """Makes `out` where it is missing and checks that files can be made in it; raises WriteFailed with
    the reason where not, before any work is done."""
    out = Path(out)
    try:
        out.mkdir(parents=True, exist_ok=True)
    except FileExistsError as e:
        raise WriteFailed(f"{out} is a file, not a folder") from e
    except OSError as e:
        raise WriteFailed(f"cannot make the folder {out}: {_why(e)}") from e
    if not out.is_dir():
        raise WriteFailed(f"{out} is not a folder")
    try:
        with tempfile.NamedTemporaryFile(dir=out, prefix=".probe-"):
            pass
    except OSError as e:
        raise WriteFailed(f"cannot write in {out}: {_why(e)}") from e


class ResultSet:
    """The files of one run, written whole or not at all: each is made in a folder beside them, and only
    when every one was made are they moved into place, and the names of `names` that this run did not
    make removed. A run that cannot write its files leaves the earlier run's as they were."""

    def __init__(self, out, names):
        self.out, self.names = Path(out), list(names)
        self.staging = None

    def __enter__(self):
        try:
            self.staging = Path(tempfile.mkdtemp(dir=self.out, prefix=".results-"))
        except OSError as e:
            raise WriteFailed(f"cannot write in {self.out}: {_why(e)}") from e
        return self

    def path(self, name):
        """Where to make the file `name` of the set."""
        return self.staging / name

    def write(self, name, text):
        try:
            with open(self.path(name), "w", encoding="utf-8", errors="backslashreplace", newline="") as f:
                f.write(text)
                f.flush()
                os.fsync(f.fileno())
        except OSError as e:
            raise WriteFailed(f"cannot write {self.out / name}: {_why(e)}") from e

    def __exit__(self, kind, value, trace):
        try:
            if kind is None:
                made = {p.name for p in self.staging.iterdir()}
                try:
                    for name in made:
                        os.replace(self.staging / name, self.out / name)
                except OSError as e:
                    raise WriteFailed(f"cannot move the results into {self.out}: {_why(e)}") from e
                remove_stale(self.out, [n for n in self.names if n not in made])
        finally:
            shutil.rmtree(self.staging, ignore_errors=True)
        return False


@dataclass
class Bars:
    """A bar chart: one group of bars per label, one bar per series, each bar a value with an interval."""
    title: str
    ylabel: str
    series: list  # names
    groups: list = field(default_factory=list)  # (label, [(value, low, high) or None per series])


def _datum(text):
    """A label as a field of gnuplot's tab-separated data. gnuplot reads a double quote there as the start
    or the end of a quoted field, and reads the field's backslashes as C's escapes: a quote is written as
    the escape of its code, a backslash as two. Each label is written after a letter, which the script's
    `label()` drops, so that no label begins its field as a space or an empty field would."""
    return "L" + printable(text, lines=False).replace("\\", "\\\\").replace('"', "\\042")


def _write(path, text):
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    except OSError as e:
        raise WriteFailed(f"cannot write the chart's {Path(path).name}: {_why(e)}") from e


#: How each format ends when it was written whole.
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
PNG_END = b"\x00\x00\x00\x00IEND\xaeB`\x82"


def whole_chart(path):
    """Whether gnuplot wrote all of the chart at `path`: a PNG from its signature to its IEND chunk, an
    SVG to its closing tag."""
    data = Path(path).read_bytes()
    if Path(path).suffix == ".png":
        return data.startswith(PNG_SIGNATURE) and data.endswith(PNG_END)
    return data.rstrip().endswith(b"</svg>")


def chart(bars, svg, png, timeout=120):
    """Draws `bars` to `svg` and `png` with gnuplot; returns False, drawing nothing, without gnuplot or
    any value, or where gnuplot fails. Raises WriteFailed where the chart's files cannot be written, or
    gnuplot wrote them only in part."""
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None or not any(v for _, values in bars.groups for v in values):
        return False
    k = len(bars.series)
    width = 0.8 / k
    try:
        work = tempfile.TemporaryDirectory(dir=Path(svg).parent, prefix=".chart-")
    except OSError as e:
        raise WriteFailed(f"cannot make the chart's folder in {Path(svg).parent}: {_why(e)}") from e
    with work:
        work = Path(work.name)
        blocks, plots, names = [], [], []
        for i, name in enumerate(bars.series):
            bars_of = [(g, values[i]) for g, (_, values) in enumerate(bars.groups) if values[i] is not None]
            if not bars_of:
                continue
            names.append(_datum(name))
            lines = [f"{g - 0.4 + width * (i + 0.5)!r}\t" + "\t".join(repr(float(x)) for x in v) for g, v in bars_of]
            plots.append(f'"data.tsv" index {len(blocks)} using 1:2 with boxes title names[{len(names)}], '
                         f'"data.tsv" index {len(blocks)} using 1:2:3:4 with yerrorbars lc rgb "black" '
                         'pointtype 0 notitle')
            blocks.append("\n".join(lines))
        labels = [f"{g}\t0\t{_datum(label)}" for g, (label, _) in enumerate(bars.groups)]
        plots.append(f'"data.tsv" index {len(blocks)} using 1:(NaN):xtic(label(strcol(3))) notitle')
        blocks.append("\n".join(labels))
        blocks.append("\n".join(names))
        _write(work / "data.tsv", "\n\n\n".join(blocks) + "\n")
        script = f"""\
set datafile separator "\\t"
set datafile commentschars ""
set termoption noenhanced
label(s) = s[2:]
array names[{max(len(names), 1)}]
stats "data.tsv" index {len(blocks) - 1} using (names[int($0) + 1] = label(strcol(1)), 0) nooutput
set terminal svg size 960,540 dynamic font "sans,12" background rgb "white"
set output "chart.svg"
set title {_gnuplot_string(bars.title)} noenhanced
set ylabel {_gnuplot_string(bars.ylabel)}
set yrange [0:*]
set xrange [-0.6:{len(bars.groups) - 0.4}]
set grid ytics
set boxwidth {width!r}
set style fill solid 0.7 border -1
set xtics rotate by -30 left noenhanced
set key below noenhanced
set rmargin 24
set bars 1.5
plot {", ".join(plots)}
set terminal pngcairo size 960,540 font "sans,10" background rgb "white"
set output "chart.png"
replot
"""
        _write(work / "chart.gp", script)
        code = processes.run([gnuplot, "chart.gp"], timeout, cwd=work)
        made = [work / "chart.svg", work / "chart.png"]
        if code != 0 or not all(p.is_file() for p in made):
            return False
        try:
            cut = [Path(target).name for p, target in zip(made, (svg, png)) if not whole_chart(p)]
            if cut:
                raise WriteFailed(f"gnuplot wrote {' and '.join(cut)} only in part (is the disk full?)")
            os.replace(made[0], svg)
            os.replace(made[1], png)
        except OSError as e:
            raise WriteFailed(f"cannot write the chart: {_why(e)}") from e
    return True


def _gnuplot_string(text):
    """A title of the harness's own (never outside text) as a gnuplot string: single-quoted, in which
    gnuplot expands nothing, and a quote is written twice."""
    if not re.fullmatch(r"[A-Za-z0-9 ,.:;%()+×–'\-]*", text):
        raise ValueError(f"not a title of the harness's own: {text!r}")
    return "'" + text.replace("'", "''") + "'"
