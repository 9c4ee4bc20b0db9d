"""How far the time of a tick moves with where the linker places the code.

For each compiler, builds the shipped configuration (the `release` preset) twice, in folders of its own
(one per compiler path), with the hot code's layout pinned (the tick methods and loops on 64-byte
boundaries, as shipped) and left to the linker, each as built and with --paddings bytes of code linked
ahead of the project's objects. It measures the way compare does, through the same pipeline: every
program proven a full dispatch (pinned ones also aligned) before it is timed; start-up from rounds at
count 0; every round on another core of the allowed set, each process with an environment of a random
size; the fastest of the passes of a round kept. Every round times every layout of every build, and
each layout's ratio to the program as built is paired by round, over batches of rounds as compare's
ratios are. Reports for each build the spread (slowest over fastest layout) and the program as built
against the fastest layout.

Goal, for the pinned builds: spread <= 1.05 and as built within 1.03 of the fastest. Writes layout.csv
and layout.json to --out (all at once, at the end). A compiler that is missing, a build that fails, a
program the proof rejects or whose run fails is reported and left out; the others go on. Exit status 0
when every program of every compiler found was timed (a missing compiler is said, not counted), 1 when
some was not, 128 + N on signal N (130 Ctrl-C) with the rounds run so far written, marked partial.
"""

import argparse
import json
import shutil
from pathlib import Path

from . import machine, packages, processes, stats
from .output import say
from .pipeline import Measurement, Row, Settings
from .writers import ResultSet, WriteFailed, check_folder, csv_text

SPREAD_GOAL = 1.05
SHIPPED_GOAL = 1.03
ALIGN = 64
RESULTS = ["layout.csv", "layout.json"]


def build_all(m, compilers, left_out):
    """The builds that built, one row each; what went wrong with the others is said and returned."""
    rows, problems = [], []
    for compiler in compilers:
        path = shutil.which(compiler)
        if path is None:
            left_out.append(packages.missing_compiler(m.source, compiler) + " on PATH")
            say(f"  {left_out[-1]}, left out")
            continue
        for pinned in (True, False):
            kind = "pinned" if pinned else "unpinned"
            row = Row(f"{compiler}, {'pinned' if pinned else 'left to the linker'}", kind, compiler, [])
            say(f"building {row.name}")
            # One folder per compiler path: two names of one compiler share it.
            if m.build_row(row, path, cache={"FLIPPER_PIN_LAYOUT": "ON" if pinned else "OFF"},
                           folder=m.folder(f"{path} {kind}")):
                rows.append(row)
            else:
                problems.append(f"{row.name}: {row.status}")
    return rows, problems


def prove_all(m, rows):
    """The rows with only their proven programs, and what the proof did not accept."""
    for pinned in (True, False):
        m.prove([r for r in rows if (r.kind == "pinned") == pinned], [f"--align={ALIGN}"] if pinned else [])
    problems, kept = [], []
    for row in rows:
        proven = [p for p in row.programs if p.verdict.exit == 0]
        problems += [f"{row.name}, {p.layout.name}: {p.verdict.status()}" for p in row.programs if p not in proven]
        if proven and proven[0].layout.padding == 0:
            row.programs = proven
            kept.append(row)
        elif proven:
            problems.append(f"{row.name}: the program as built is not proven, so no layout of it is timed")
    return kept, problems


def summarise(rows, times, counts, smoke):
    """Per layout: its time a tick and its ratio to the program as built; per build: the spread and the
    program as built against the fastest layout."""
    table, summary = [], []
    for row in rows:
        base = times.results.get((row, row.programs[0]))
        if base is None:
            continue
        say(f"\n{row.name} ({times.completed} rounds, count {counts[row.name]})")
        say(f"  {'layout':>12}  {'ns a tick':>9}  {'ratio to as built':>17}  {'95 % interval':>13}")
        ratios = {}
        for p in row.programs:
            samples = times.results.get((row, p))
            if samples is None:
                continue
            pr = stats.paired(samples, base)
            ratios[p.layout.name] = pr.ratio
            table.append({"build": row.name, "pinned": row.kind == "pinned", "layout": p.layout.name,
                          "per_tick_ns": stats.median(samples), "ratio_to_as_built": pr.ratio,
                          "ratio_low": pr.interval[0] if pr.interval else None,
                          "ratio_high": pr.interval[1] if pr.interval else None, "samples_ns": samples})
            say(f"  {p.layout.name:>12}  {stats.median(samples):9.4f}  {pr.ratio:17.3f}  "
                f"{stats.interval_text(pr.interval):>13}")
        spread = max(ratios.values()) / min(ratios.values())
        shipped = 1 / min(ratios.values())
        verdict = ""
        if row.kind == "pinned" and not smoke:
            met = spread <= SPREAD_GOAL and shipped <= SHIPPED_GOAL
            verdict = f"  (goal: spread <= {SPREAD_GOAL}, as built <= {SHIPPED_GOAL}: {'met' if met else 'missed'})"
        say(f"  spread {spread:.3f}; as built {shipped:.3f}x the fastest layout{verdict}")
        summary.append({"build": row.name, "pinned": row.kind == "pinned", "spread": spread,
                        "as_built_to_fastest": shipped})
    return table, summary


def parser():
    p = argparse.ArgumentParser(prog="layout_sweep.py", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter, allow_abbrev=False)
    p.add_argument("--source", type=Path, required=True, help="flipper's source tree")
    p.add_argument("--out", type=Path, required=True, help="where to build and write the results")
    p.add_argument("--paddings", type=int, nargs="+", required=True,
                   help="bytes of padding, one program each (bench/CMakeLists.txt passes FLIPPER_LAYOUT_PADDINGS)")
    p.add_argument("--compilers", nargs="+", default=["g++", "clang++"], help="default: g++ clang++")
    p.add_argument("--rounds", type=int, default=24, help="timing rounds (default 24)")
    p.add_argument("--seconds", type=float, default=0.12,
                   help="process time a program takes a round (default 0.12)")
    p.add_argument("--timeout", type=float, default=120.0, help="the most one run may take (default 120 s)")
    p.add_argument("--smoke", action="store_true",
                   help="a quick pass: few rounds, small counts; no figure means anything")
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    if args.rounds < 1:
        parser().error("--rounds: at least 1")
    if any(n <= 0 for n in args.paddings):
        parser().error("--paddings: each a number of bytes above 0")
    settings = (Settings(rounds=2, seconds=0.005, startup_runs=2, timeout=args.timeout, smoke=True, passes=1,
                         paddings=tuple(args.paddings)) if args.smoke else
                Settings(rounds=args.rounds, seconds=args.seconds, startup_runs=11, timeout=args.timeout, passes=2,
                         paddings=tuple(args.paddings)))
    source, out = args.source.resolve(), args.out.resolve()
    try:
        check_folder(out)
    except WriteFailed as e:
        say(f"layout sweep: --out: {e}")
        return 2
    m = Measurement(settings, source, out)
    conditions = machine.conditions(source)
    problems, left_out, rows, counts = [], [], [], {}
    times = None
    signum = None
    with processes.subreaper(), processes.ending_signals() as signals:
        try:
            rows, problems = build_all(m, args.compilers, left_out)
            rows, rejected = prove_all(m, rows)
            problems += rejected
            m.calibrate(rows, instructions=False)
            for row in list(rows):
                if row.outcome:
                    problems.append(f"{row.name}: {row.status}")
                    rows.remove(row)
                else:
                    counts[row.name] = row.count
            times = m.time_programs(rows)
            if times.interrupted:
                signum = processes.signal_of(times.interrupted)
        except KeyboardInterrupt as e:
            processes.end_all()
            say("layout sweep: interrupted before the timing rounds: nothing written")
            return 128 + processes.signal_of(e)
        finally:
            processes.end_strays()
        signals.quiet()
        return report(out, settings, conditions, rows, times, counts, problems, left_out, signum, args.smoke)


def report(out, settings, conditions, rows, times, counts, problems, left_out, signum, smoke):
    """Says and writes what the sweep measured; returns its exit status."""
    problems += [f"{row.name}, {p.layout.name}: run failed {why}" for (row, p), why in times.failed.items()]
    table, summary = summarise(rows, times, counts, smoke)
    partial = f"interrupted after {times.completed} of {settings.rounds} rounds" if signum else None
    if smoke:
        say("\nA smoke run: no figure here means anything.")
    say(f"\nlayout sweep: measured {len(table)} programs of {len(summary)} builds in {times.completed} rounds")
    for p in left_out:
        say(f"layout sweep: left out: {p}")
    for p in problems:
        say(f"layout sweep: not timed: {p}")
    if partial:
        say(f"layout sweep: partial: {partial}")
    try:
        with ResultSet(out, RESULTS) as results:
            results.write("layout.csv", csv_text(["build", "pinned", "layout", "per_tick_ns", "ratio_to_as_built",
                                                   "ratio_low", "ratio_high"], table))
            results.write("layout.json", json.dumps({
                "machine": conditions, "rounds": times.completed, "counts": counts, "batches": stats.BATCHES,
                "partial": partial, "left_out": left_out, "not_timed": problems, "summary": summary,
                "layouts": table}, indent=2) + "\n")
    except WriteFailed as e:
        say(f"layout sweep: {e}")
        return 1
    say(f"wrote {out / 'layout.csv'} and {out / 'layout.json'}")
    return 128 + signum if signum else (1 if problems else 0)
