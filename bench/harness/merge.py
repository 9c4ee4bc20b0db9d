"""The runs of several machines as one table and one chart: `compare.py --merge A.json B.json …`.

A file to merge is untrusted input: it may come from anyone. Every value that the merge reads, prints or
draws is checked before anything is written — its type, a ratio finite and above 0, a format this merge
knows, text without control or format characters — and a file that fails is refused whole (exit 2):
each machine's column would otherwise be a guess, and a string could reach the terminal or the chart as
something other than text.

Each machine's column is headed by its CPU's name and by what tells it apart from the others (its CPU's
identity, its mitigations, its cores); two runs that give the same CPU name and are, or may be,
different CPUs get a warning.
"""

import json
import math
import numbers
import unicodedata
from dataclasses import dataclass
from pathlib import Path

from . import machine as machines
from .writers import Bars, ResultSet, WriteFailed, chart, markdown_table, remove_stale

MERGED = ["merged.md", "merged.svg", "merged.png"]
#: The formats of compare.json this reads.
FORMATS = (1, 2, 3)


class MergeError(Exception):
    """A file is not a compare.json this can read."""


@dataclass
class MachineRun:
    path: Path
    machine: dict
    baseline: str
    rows: dict  # name: row
    partial: str
    rounds: object = None
    noise_floor: object = None  # per cent, from format 2 on


def _number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool) and math.isfinite(value)


def _text(value):
    """Whether `value` is text that prints as itself."""
    return isinstance(value, str) and not any(unicodedata.category(c) in ("Cc", "Cf", "Zl", "Zp") for c in value)


class _Checker:
    def __init__(self, path):
        self.path = path

    def fail(self, what):
        raise MergeError(f"{self.path}: {what}")

    def text(self, value, what, optional=True):
        if value is None and optional:
            return None
        if not _text(value):
            self.fail(f"{what} must be text without control characters, not {_shown(value)}")
        return value

    def texts(self, value, what):
        """A table of texts (or numbers, or lists of texts), as machine's tables are."""
        if value is None:
            return {}
        if not isinstance(value, dict):
            self.fail(f"{what} must be a table, not {_shown(value)}")
        for k, v in value.items():
            self.text(k, f"a key of {what}", optional=False)
            if isinstance(v, list):
                for x in v:
                    self.text(x, f"{what}.{k}", optional=False)
            elif v is not None and not isinstance(v, bool) and not _number(v):
                self.text(v, f"{what}.{k}", optional=False)
        return value

    def ratio(self, value, what):
        if value is None:
            return None
        if not _number(value) or value <= 0:
            self.fail(f"{what} must be a finite number above 0, not {_shown(value)}")
        return value


def _shown(value):
    kind = {bool: "a boolean", int: "a number", float: "a number", str: "text", list: "a list",
            dict: "a table"}.get(type(value), type(value).__name__)
    if isinstance(value, str):
        return f"text ({value.encode('unicode_escape').decode()[:60]!r})"
    return f"{kind} ({value!r})" if isinstance(value, (bool, int, float)) else kind


def read_run(path):
    """One run's compare.json, checked for everything the merge reads."""
    check = _Checker(path)
    try:
        data = json.loads(Path(path).read_bytes().decode("utf-8"))
    except (OSError, ValueError) as e:
        raise MergeError(f"{path}: not a compare.json ({e})") from e
    if not isinstance(data, dict):
        check.fail("not a compare.json (not a JSON object)")
    version = data.get("format", 1)
    if isinstance(version, bool) or not isinstance(version, int) or version not in FORMATS:
        check.fail(f"format {_shown(version)}; this merge reads formats {', '.join(map(str, FORMATS))}")
    m = data.get("machine")
    if not isinstance(m, dict) or not _text(m.get("cpu")) or not m["cpu"].strip():
        check.fail("`machine` must be a table naming its `cpu` in text without control characters")
    for key in ("kernel", "commit", "date", "timing", "mitigations"):
        check.text(m.get(key), f"machine.{key}")
    for key in ("cores", "cores_usable", "aslr"):
        if m.get(key) is not None and (not _number(m[key]) or m[key] < 0):
            check.fail(f"machine.{key} must be a number, not {_shown(m[key])}")
    for key in ("cpu_identity", "vulnerabilities", "environment_cleared_for_builds",
                "environment_flags_cleared_for_builds"):
        check.texts(m.get(key), f"machine.{key}")
    for key in ("cores_allowed", "layouts"):
        if m.get(key) is not None and not isinstance(m[key], list):
            check.fail(f"machine.{key} must be a list, not {_shown(m[key])}")
    rows = data.get("rows")
    if not isinstance(rows, list):
        check.fail("`rows` must be a list")
    by_name = {}
    for i, r in enumerate(rows, 1):
        if not isinstance(r, dict) or not _text(r.get("name")) or not r["name"].strip():
            check.fail(f"row {i} must be a table with a `name` in text without control characters")
        for key in ("ratio", "ratio_low", "ratio_high"):
            check.ratio(r.get(key), f"{r['name']}: `{key}`")
        check.text(r.get("status"), f"{r['name']}: `status`")
        if r.get("ratio_low") is not None and r.get("ratio_high") is not None and r["ratio_low"] > r["ratio_high"]:
            check.fail(f"{r['name']}: `ratio_low` is above `ratio_high`")
        if r["name"] in by_name:
            check.fail(f"the row {r['name']!r} is given twice")
        by_name[r["name"]] = r
    baseline = check.text(data.get("baseline"), "`baseline`")
    partial = check.text(data.get("partial"), "`partial`")
    rounds, floor = data.get("rounds"), data.get("noise_floor_percent")
    if rounds is not None and (not _number(rounds) or rounds < 0):
        check.fail(f"`rounds` must be a number, not {_shown(rounds)}")
    if floor is not None and (not _number(floor) or floor < 0):
        check.fail(f"`noise_floor_percent` must be a finite number, not {_shown(floor)}")
    return MachineRun(Path(path), m, baseline, by_name, partial or "", rounds, floor)


def cell(r):
    """A row of one machine as (text, bar or None)."""
    if r is None:
        return "not run", None
    if r.get("ratio") is None:
        return r.get("status") or "not timed", None
    ratio, low, high = r["ratio"], r.get("ratio_low"), r.get("ratio_high")
    text = f"{ratio:.3f}" + (f" ({low:.3f}–{high:.3f})" if low is not None and high is not None else "")
    if r.get("same_work") is True and str(r.get("significant", "")).startswith("same work"):
        text += ", same work"
    return text, (ratio, low if low is not None else ratio, high if high is not None else ratio)


def headings(runs):
    """Each machine's heading: its number, its CPU's name, and what tells it apart from the others."""
    apart = machines.differences([run.machine for run in runs])
    heads = []
    for i, (run, said) in enumerate(zip(runs, apart), 1):
        extra = "; ".join(f"{what} {value}" for what, value in said)
        heads.append(f"{i}: {run.machine['cpu']}" + (f" ({extra})" if extra else "") + f" [{run.path.stem}]")
    return heads


def merge(paths, out, say=print):
    """One table and one chart of several runs' JSON, a column per machine, each row as a ratio to its own
    machine's baseline. Returns the exit status: 2, writing nothing, where a file cannot be read or the
    folder cannot be written; 1 where the results cannot be written."""
    out = Path(out)
    try:
        runs = [read_run(p) for p in paths]
    except MergeError as e:
        if out.is_dir():
            remove_stale(out, MERGED)
        say(f"compare --merge: {e}")
        return 2
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        say(f"compare --merge: cannot make {out}: {e.strerror or e}")
        return 2
    names = []
    for run in runs:
        names += [n for n in run.rows if n not in names]
    labels = headings(runs)
    head = ["name", *(f"machine {label} (ratio, 95 % interval)" for label in labels)]
    cells = []
    b = Bars("flipper: time a tick as a ratio to each machine's own baseline", "ratio", labels)
    for name in names:
        line, values = [name], []
        for run in runs:
            text, bar = cell(run.rows.get(name))
            line.append(text)
            values.append(bar)
        cells.append(line)
        b.groups.append((name, values))
    notes = [f"Machine {i}: {run.path.name}, baseline {run.baseline}"
             + (f", {run.rounds} rounds" if run.rounds is not None else "")
             + (f", noise floor ±{run.noise_floor:.1f} %" if run.noise_floor is not None else
                ", noise floor not measured (a run before compare measured it)")
             + f", measured {machines.conditions_text(run.machine)}"
             + (f" **Partial: {run.partial}.**" if run.partial else "")
             for i, run in enumerate(runs, 1)]
    warnings = machines.same_name_warnings([run.machine for run in runs])
    notes += [f"**Warning: {w}.**" for w in warnings]
    table = markdown_table(head, cells) + "\n\n" + "\n\n".join(notes) + "\n"
    say(table)
    for w in warnings:
        say(f"compare --merge: warning: {w}")
    try:
        with ResultSet(out, MERGED) as results:
            results.write("merged.md", table)
            drawn = chart(b, results.path("merged.svg"), results.path("merged.png"))
    except WriteFailed as e:
        say(f"compare --merge: {e}")
        return 1
    say(f"wrote {out / 'merged.md'}" + (", merged.svg and merged.png" if drawn else
                                         "; no chart: nothing timed, or gnuplot not found (Debian 12: apt-get "
                                         "install gnuplot-nox) or failed"))
    return 0
