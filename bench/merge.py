"""The runs of several machines as one table and one chart: `compare.py --merge A.json B.json …`.

Reads every format of compare.json the repository has written (1: no `format` key; 2) and refuses,
before writing anything, a file that is not one: each machine's column would otherwise be a guess.
"""

import json
import numbers
from dataclasses import dataclass
from pathlib import Path

import harness

MERGED = ["merged.md", "merged.svg", "merged.png"]
#: The formats of compare.json this reads.
FORMATS = (1, 2)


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
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def read_run(path):
    """One run's compare.json, checked for everything the merge reads."""
    try:
        data = json.loads(Path(path).read_bytes().decode("utf-8"))
    except (OSError, ValueError) as e:
        raise MergeError(f"{path}: not a compare.json ({e})") from e
    if not isinstance(data, dict):
        raise MergeError(f"{path}: not a compare.json (not a JSON object)")
    version = data.get("format", 1)
    if version not in FORMATS:
        raise MergeError(f"{path}: format {version!r}; this merge reads formats {', '.join(map(str, FORMATS))}")
    machine = data.get("machine")
    if not isinstance(machine, dict) or not isinstance(machine.get("cpu"), str) or not machine["cpu"].strip():
        raise MergeError(f"{path}: `machine` must be a table naming its `cpu`")
    rows = data.get("rows")
    if not isinstance(rows, list):
        raise MergeError(f"{path}: `rows` must be a list")
    by_name = {}
    for i, r in enumerate(rows, 1):
        if not isinstance(r, dict) or not isinstance(r.get("name"), str):
            raise MergeError(f"{path}: row {i} must be a table with a `name`")
        for key in ("ratio", "ratio_low", "ratio_high"):
            if r.get(key) is not None and not _number(r[key]):
                raise MergeError(f"{path}: {r['name']}: `{key}` must be a number, not {r[key]!r}")
        if r["name"] in by_name:
            raise MergeError(f"{path}: the row {r['name']!r} is given twice")
        by_name[r["name"]] = r
    baseline, partial = data.get("baseline"), data.get("partial")
    if baseline is not None and not isinstance(baseline, str) or partial is not None and not isinstance(partial, str):
        raise MergeError(f"{path}: `baseline` and `partial` must be strings")
    rounds, floor = data.get("rounds"), data.get("noise_floor_percent")
    return MachineRun(Path(path), machine, baseline, by_name, partial or "",
                      rounds if _number(rounds) else None, floor if _number(floor) else None)


def cell(r):
    """A row of one machine as (text, bar or None)."""
    if r is None:
        return "not run", None
    if r.get("ratio") is None:
        return r.get("status") or "not timed", None
    ratio, low, high = r["ratio"], r.get("ratio_low"), r.get("ratio_high")
    text = f"{ratio:.3f}" + (f" ({low:.3f}–{high:.3f})" if low is not None and high is not None else "")
    return text, (ratio, low if low is not None else ratio, high if high is not None else ratio)


def merge(paths, out, say=print):
    """One table and one chart of several runs' JSON, a column per machine, each row as a ratio to its own
    machine's baseline. Returns the exit status: 2, writing nothing, where a file cannot be read."""
    out = Path(out)
    try:
        runs = [read_run(p) for p in paths]
    except MergeError as e:
        if out.is_dir():
            harness.remove_stale(out, MERGED)
        say(f"compare --merge: {e}")
        return 2
    out.mkdir(parents=True, exist_ok=True)
    harness.remove_stale(out, MERGED)
    names = []
    for run in runs:
        names += [n for n in run.rows if n not in names]
    # The file's name beside the CPU: two machines may give the same model name.
    labels = [f"{i}: {run.machine['cpu']} ({run.path.stem})" for i, run in enumerate(runs, 1)]
    head = ["name", *(f"machine {label} (ratio, 95 % interval)" for label in labels)]
    cells = []
    bars = harness.Bars("flipper: time a tick as a ratio to each machine's own baseline", "ratio", labels)
    for name in names:
        line, values = [name], []
        for run in runs:
            text, bar = cell(run.rows.get(name))
            line.append(text)
            values.append(bar)
        cells.append(line)
        bars.groups.append((name, values))
    notes = [f"Machine {i}: {run.path.name}, baseline {run.baseline}"
             + (f", {run.rounds} rounds" if run.rounds is not None else "")
             + (f", noise floor ±{run.noise_floor:.1f} %" if run.noise_floor is not None else
                ", noise floor not measured (a run before compare measured it)")
             + f", measured {harness.conditions_text(run.machine)}"
             + (f" **Partial: {run.partial}.**" if run.partial else "")
             for i, run in enumerate(runs, 1)]
    table = harness.markdown_table(head, cells) + "\n\n" + "\n\n".join(notes) + "\n"
    say(table)
    (out / "merged.md").write_text(table)
    if harness.chart(bars, out / "merged.svg", out / "merged.png"):
        say(f"wrote {out / 'merged.md'}, merged.svg and merged.png")
    else:
        say(f"wrote {out / 'merged.md'}; gnuplot not found, or nothing timed: no chart")
    return 0
