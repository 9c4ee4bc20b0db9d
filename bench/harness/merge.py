"""The runs of several machines as one table and one chart: `compare.py --merge A.json B.json …`.

A file to merge is untrusted input: it may come from anyone. Every value that the merge reads, prints or
draws is checked before anything is written — its type, a ratio finite and above 0, a format this merge
knows, text without control or format characters — and a file that fails is refused whole (exit 2):
each machine's column would otherwise be a guess, and a string could reach the terminal or the chart as
something other than text.

A results file is read only where it is a regular file of at most 64 MiB (a recorded run is a few
hundred KiB): a FIFO, a device or /dev/zero would never end, or never fit.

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
from . import stats
from .inputs import NotReadable, regular_bytes
from .output import printable
from .report import SMOKE, rounds_text
from .writers import Bars, ResultSet, WriteFailed, chart, check_folder, markdown_table

MERGED = ["merged.md", "merged.svg", "merged.png"]
#: The formats of compare.json this reads.
FORMATS = (1, 2, 3)
#: The largest results file read, in bytes.
LIMIT = 64 * 1024 * 1024
#: The options of compare that a merge reads; it refuses the others rather than leave them unread.
USES = ("merge", "out", "help")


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
    version: int = 1
    smoke: bool = False


def _number(value):
    if not isinstance(value, numbers.Real) or isinstance(value, bool):
        return False
    try:
        return math.isfinite(value)
    except OverflowError:  # an integer beyond any float
        return False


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


def _read(path):
    try:
        return regular_bytes(path, LIMIT, "a compare.json")
    except NotReadable as e:
        raise MergeError(str(e)) from e


def read_run(path):
    """One run's compare.json, checked for everything the merge reads."""
    check = _Checker(path)
    data = _read(path)
    try:
        data = json.loads(data.decode("utf-8"))
    except ValueError as e:
        raise MergeError(f"{path}: not a compare.json ({e})") from e
    except RecursionError as e:
        raise MergeError(f"{path}: not a compare.json (nested too deep to read)") from e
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
        ratio, low, high = r.get("ratio"), r.get("ratio_low"), r.get("ratio_high")
        if low is not None and high is not None:
            if low > high:
                check.fail(f"{r['name']}: `ratio_low` is above `ratio_high`")
            if ratio is not None and not low <= ratio <= high:
                check.fail(f"{r['name']}: `ratio` {ratio!r} is outside its own interval ({low!r} to {high!r})")
        if r["name"] in by_name:
            check.fail(f"the row {r['name']!r} is given twice")
        by_name[r["name"]] = r
    baseline = check.text(data.get("baseline"), "`baseline`")
    partial = check.text(data.get("partial"), "`partial`")
    rounds, floor, smoke = data.get("rounds"), data.get("noise_floor_percent"), data.get("smoke")
    if rounds is not None and (not _number(rounds) or rounds < 0 or rounds != int(rounds)):
        check.fail(f"`rounds` must be a whole number, not {_shown(rounds)}")
    if floor is not None and (not _number(floor) or floor < 0):
        check.fail(f"`noise_floor_percent` must be a finite number, not {_shown(floor)}")
    if smoke is not None and not isinstance(smoke, bool):
        check.fail(f"`smoke` must be true or false, not {_shown(smoke)}")
    return MachineRun(Path(path), m, baseline, by_name, partial or "", None if rounds is None else int(rounds),
                      floor, version, bool(smoke))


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


def _files(runs, part):
    """Each run's file by `part` of its path (its name, its stem), or by the path as given where another
    run's file has the same."""
    parts = [part(run.path) for run in runs]
    return [p if parts.count(p) == 1 else str(run.path) for run, p in zip(runs, parts)]


def headings(runs):
    """Each machine's heading: its number, its CPU's name, what tells it apart from the others, and its
    file."""
    apart = machines.differences([run.machine for run in runs])
    heads = []
    for i, (run, said, file) in enumerate(zip(runs, apart, _files(runs, lambda p: p.stem)), 1):
        extra = "; ".join(f"{what} {value}" for what, value in said)
        heads.append(f"{i}: {run.machine['cpu']}" + (f" ({extra})" if extra else "") + f" [{file}]"
                     + (" (smoke)" if run.smoke else ""))
    return heads


def _noise_floor(run):
    if run.noise_floor is not None:
        return f"noise floor ±{run.noise_floor:.1f} %"
    if run.version < 2:
        return "noise floor not measured (a run before compare measured it)"
    if run.rounds is not None and run.rounds < stats.MIN_ROUNDS:
        return f"noise floor not measured ({rounds_text(run.rounds)}: too few for an interval of its ratio)"
    return "noise floor not measured in that run"


def notes(runs):
    """What each machine's run said of itself, a line each."""
    return [f"Machine {i}: {file}, baseline {run.baseline}"
            + (f", {rounds_text(run.rounds)}" if run.rounds is not None else "")
            + f", {_noise_floor(run)}, measured {machines.conditions_text(run.machine)}"
            + (f" **Partial: {run.partial}.**" if run.partial else "")
            + (f" **{SMOKE}.**" if run.smoke else "")
            for i, (run, file) in enumerate(zip(runs, _files(runs, lambda p: p.name)), 1)]


def unused_options(parser, argv):
    """The options on the command line `argv` of compare's `parser` that a merge does not read, given
    even at their defaults. The parser is used up: its defaults are replaced to tell them apart."""
    unset = object()
    parser.set_defaults(**{a.dest: unset for a in parser._actions if a.dest not in USES})
    given = vars(parser.parse_args(argv))
    return [a.option_strings[0] for a in parser._actions
            if a.dest not in USES and given.get(a.dest, unset) is not unset]


def merge(paths, out, say=print):
    """One table and one chart of several runs' JSON, a column per machine, each row as a ratio to its own
    machine's baseline. Returns the exit status: 2, writing nothing, where a file cannot be read or the
    folder cannot be written in; 1 where the results cannot be written (a full disk)."""
    out = Path(out)
    try:
        runs = [read_run(p) for p in paths]
    except MergeError as e:
        say(f"compare --merge: {e}")
        return 2
    try:
        check_folder(out)
    except WriteFailed as e:
        say(f"compare --merge: --out: {e}")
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
    warnings = machines.same_name_warnings([run.machine for run in runs])
    below = notes(runs) + [f"**Warning: {w}.**" for w in warnings]
    table = markdown_table(head, cells) + "\n\n" + printable("\n\n".join(below)) + "\n"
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
