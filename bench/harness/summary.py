"""The last word of `cmake --workflow --preset bench` (and bench-smoke): what the run measured, where it
wrote it, and what it left out and why, read from the files the benchmarks wrote to --out. Exit status
0; it judges nothing the benchmarks did not."""

import argparse
import json
import shutil
from pathlib import Path

from .output import say


def summary(out, google_benchmark):
    measured, left_out = [], []
    if (out / "ticks.json").is_file():
        measured.append(f"in-process time a tick (Google Benchmark): {out / 'ticks.json'}")
    elif google_benchmark:
        left_out.append("in-process time a tick: Google Benchmark was found, but wrote no ticks.json")
    else:
        left_out.append("in-process time a tick: Google Benchmark was not found when the build was configured "
                        "(Debian: libbenchmark-dev; then configure again)")
    if (out / "scaling.csv").is_file():
        measured.append(f"start-up, per tick and scaling against the references: {out / 'scaling.csv'}")
        if (out / "scaling.svg").is_file():
            measured.append(f"the scaling plot: {out / 'scaling.svg'}")
        else:
            left_out.append("the scaling plot: " + ("gnuplot not found (Debian: gnuplot-nox)"
                                                    if shutil.which("gnuplot") is None else "not drawn"))
    else:
        left_out.append("start-up, per tick and scaling: scaling.py wrote no scaling.csv")
    try:
        layout = json.loads((out / "layout" / "layout.json").read_text())
    except (OSError, ValueError):
        left_out.append("the layout sweep: it wrote no layout.json")
    else:
        builds = "; ".join(s["build"] for s in layout.get("summary", []))
        measured.append(f"the layout sweep, {layout.get('rounds')} rounds: {builds or 'no build'}: "
                        f"{out / 'layout' / 'layout.json'}")
        left_out += [f"the layout sweep: {p}" for p in layout.get("left_out", []) + layout.get("not_timed", [])]
        if layout.get("partial"):
            left_out.append(f"the layout sweep: {layout['partial']}")
    return measured, left_out


def main(argv=None):
    parser = argparse.ArgumentParser(prog="summary.py", description=__doc__, allow_abbrev=False)
    parser.add_argument("--out", type=Path, required=True, help="where the benchmarks wrote their results")
    parser.add_argument("--google-benchmark", choices=["found", "missing"], required=True,
                        help="whether the build was configured with Google Benchmark")
    args = parser.parse_args(argv)
    measured, left_out = summary(args.out, args.google_benchmark == "found")
    say("\nbench: measured")
    for m in measured:
        say(f"  {m}")
    say("bench: left out" if left_out else "bench: nothing left out")
    for m in left_out:
        say(f"  {m}")
    return 0
