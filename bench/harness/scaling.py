"""Whole-process figures for flipper, each measured beside a reference in the same run.

start-up   flipper with no argument against a statically linked C program that
           does nothing: process time (user + sys, from wait4) and wall time as
           medians of pairwise ratios over interleaved runs, and instruction
           counts from callgrind, which are exact.
per tick   instructions per dispatched tick against the table reference
           (flipper_reference table: the same field updates through a C-style
           table of function pointers, sent by flipper's own tick loop), from
           callgrind at two counts; and the time ratio at a large count.
scaling    process time against count from 0 to 2^31 - 1, fitted as
           time = start-up + count * per-tick (start-up measured at count 0,
           per-tick by least squares), with R^2; written as CSV and,
           where gnuplot is installed, an SVG plot with the fit drawn in.

Only public tools: Python's standard library, valgrind and gnuplot.
"""

import argparse
import random
import shutil
import statistics
from pathlib import Path

from . import machine, processes, running, stats
from .output import say
from .writers import ResultSet, WriteFailed, check_folder, csv_text

INT32_MAX = running.INT32_MAX
RESULTS = ["scaling.csv", "scaling.svg", "scaling.png"]
#: The most one run may take; the longest, at count 2^31 - 1, takes seconds.
TIMEOUT = 600


class Findings:
    """What this run measured and what it left out, and why: said at its end."""

    def __init__(self):
        self.measured, self.left_out = [], set()


def run_once(argv):
    return running.run_once(argv, TIMEOUT)


def instructions(argv):
    return running.instructions(argv, TIMEOUT)


def per_tick_instructions(command, count):
    return running.per_tick_instructions(command, count, TIMEOUT)


def interleaved(a, b, runs, warmup=2):
    """Runs a and b in turn; returns their (process, wall) figures as two lists."""
    for _ in range(warmup):
        run_once(a)
        run_once(b)
    first, second = [], []
    for _ in range(runs):
        first.append(run_once(a))
        second.append(run_once(b))
    return first, second


def pairwise_ratio(first, second, which):
    """first against second, paired run by run, for figure `which` (0 process, 1 wall): the harness's
    ratio (Hodges-Lehmann estimate of the log ratios), as compare states its ratios."""
    return stats.paired([x[which] for x in first], [y[which] for y in second]).ratio


def fit_line(points):
    """Fits y = a + b x to (x, y) points: a is the median y at x = 0 (the
    start-up, measured rather than extrapolated), b the least-squares slope
    through it. Returns a, b and the R^2 of the fitted line."""
    a = statistics.median(y for x, y in points if x == 0)
    b = sum(x * (y - a) for x, y in points) / sum(x * x for x, _ in points)
    mean_y = sum(y for _, y in points) / len(points)
    total = sum((y - mean_y) ** 2 for _, y in points)
    residual = sum((y - a - b * x) ** 2 for x, y in points)
    return a, b, 1 - residual / total if total > 0 else 1.0


def verdict(ratio, goal):
    return f"goal <= {goal:.2f}: {'met' if ratio <= goal else 'missed'}"


def startup(args, runs, found):
    say(f"start-up: {runs} runs each of flipper and the do-nothing program, in turn")
    flipper, noop = interleaved([args.flipper], [args.noop], runs)
    say(f"\nstart-up: flipper (no argument) against a static C program that does nothing, {runs} runs each")
    say(f"  process time  flipper {statistics.median(x[0] for x in flipper) * 1e6:8.1f} us"
          f"   noop {statistics.median(x[0] for x in noop) * 1e6:8.1f} us"
          f"   ratio {pairwise_ratio(flipper, noop, 0):.3f}  ({verdict(pairwise_ratio(flipper, noop, 0), 1.10)})")
    say(f"  wall time     flipper {statistics.median(x[1] for x in flipper) * 1e6:8.1f} us"
          f"   noop {statistics.median(x[1] for x in noop) * 1e6:8.1f} us"
          f"   ratio {pairwise_ratio(flipper, noop, 1):.3f}")
    ours, theirs = instructions([args.flipper]), instructions([args.noop])
    if ours is None:
        say("  valgrind not found: no instruction counts")
        found.left_out.add("instruction counts: valgrind not found (Debian: valgrind)")
    else:
        say(f"  instructions  flipper {ours:8d}      noop {theirs:8d}      ratio {ours / theirs:.3f}"
              f"  ({verdict(ours / theirs, 1.05)})")


def per_tick(args, count, big, runs, found):
    say("\nper tick: flipper against the table reference (a C-style table of function pointers)")
    say(f"  counting instructions at count {count} (callgrind), then {runs} runs each at count {big}")
    table = [args.reference, "table"]
    ours = per_tick_instructions([args.flipper], count)
    theirs = per_tick_instructions(table, count)
    if ours is not None and theirs is not None:
        say(f"  instructions a tick  flipper {ours:.3f}   table {theirs:.3f}   ratio {ours / theirs:.3f}")
    else:
        say("  valgrind not found: no instruction counts")
        found.left_out.add("instruction counts: valgrind not found (Debian: valgrind)")
    flipper, reference = interleaved([args.flipper, str(big)], [*table, str(big)], runs, warmup=1)
    ratio = pairwise_ratio(flipper, reference, 0)
    say(f"  time at count {big}, {runs} runs each: flipper {statistics.median(x[0] for x in flipper):.3f} s"
          f"   table {statistics.median(x[0] for x in reference):.3f} s   ratio {ratio:.3f}")


def scaling(args, counts, runs, found):
    """Process time against count; returns the runs and the fitted line (a, b, R^2)."""
    rows = []
    order = [count for count in counts for _ in range(runs)]
    random.Random(1).shuffle(order)
    say(f"\nscaling: {len(order)} runs at counts up to {counts[-1]}, in random order")
    run_once([args.flipper, str(counts[-1])])
    for k, count in enumerate(order, 1):
        process, wall = run_once([args.flipper, str(count)])
        rows.append((count, process, wall))
        if count >= 10**8 or k == len(order):
            say(f"  run {k} of {len(order)} (count {count}): {process:.3f} s")
    rows.sort()
    a, b, r2 = fit_line([(count, process) for count, process, _ in rows])
    say(f"\nscaling: process time against count, {runs} runs each")
    say(f"  {'count':>12}  {'median s':>10}  {'fit s':>10}")
    for count in counts:
        median = statistics.median(process for c, process, _ in rows if c == count)
        say(f"  {count:>12}  {median:10.4f}  {a + b * count:10.4f}")
    say(f"  fit: time = {a * 1e3:.3f} ms + count x {b * 1e9:.3f} ns   (both flippers: "
        f"{b / 2 * 1e9:.3f} ns a tick)   R^2 = {r2:.6f}")
    found.measured.append(f"scaling: {len(rows)} runs, fit {b / 2 * 1e9:.3f} ns a tick, R^2 = {r2:.6f} (scaling.csv)")
    return rows, (a, b, r2)


def plot(folder, fit, timeout=120):
    """scaling.svg and scaling.png of folder/scaling.csv, drawn by gnuplot in a folder of its own with
    files of fixed names: no path reaches its commands. False without gnuplot, or where it fails."""
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        return False
    a, b, r2 = fit
    script = f"""
set terminal svg size 800,500 dynamic font "sans,12" background rgb "white"
set output "scaling.svg"
set datafile separator ","
set key top left
set grid
set xlabel "count (ticks to each flipper)"
set ylabel "process time (s)"
set title "flipper: process time against count"
plot "scaling.csv" using 1:2 every ::1 with points pointtype 7 pointsize 0.6 title "runs", \\
     {a!r} + {b!r} * x with lines linewidth 2 title sprintf("fit: %.2f ms + count x %.3f ns, R^2 = %.5f", {a * 1e3!r}, {b * 1e9!r}, {r2!r})
set terminal pngcairo size 800,500 font "sans,10" background rgb "white"
set output "scaling.png"
replot
"""
    (Path(folder) / "scaling.gp").write_text(script)
    code = processes.run([gnuplot, "scaling.gp"], timeout, cwd=folder)
    (Path(folder) / "scaling.gp").unlink()
    return code == 0 and (Path(folder) / "scaling.svg").is_file() and (Path(folder) / "scaling.png").is_file()


def parser():
    p = argparse.ArgumentParser(prog="scaling.py", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter, allow_abbrev=False)
    program = lambda path: str(Path(path).resolve())  # noqa: E731
    p.add_argument("--flipper", required=True, type=program, help="the flipper program")
    p.add_argument("--reference", required=True, type=program, help="the reference program (flipper_reference)")
    p.add_argument("--noop", required=True, type=program, help="the do-nothing static C program")
    p.add_argument("--out", type=Path, default=Path("."),
                   help="where to write scaling.csv, scaling.svg and scaling.png")
    p.add_argument("--smoke", action="store_true", help="a quick pass at small counts; figures mean nothing")
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    out = args.out.resolve()
    try:
        check_folder(out)
    except WriteFailed as e:
        say(f"scaling: --out: {e}")
        return 2
    say("Measured " + machine.conditions_text(machine.conditions(Path(__file__).resolve().parents[2])))
    found = Findings()
    try:
        with processes.subreaper(), processes.ending_signals():
            rows, fit = measure(args, found)
    except running.RunFailed as e:
        say(f"scaling: a run failed: {e}")
        return 1
    except KeyboardInterrupt as e:
        say("scaling: interrupted: nothing written")
        return processes.Interrupted(processes.signal_of(e)).exit_status
    try:
        with ResultSet(out, RESULTS) as results:
            results.write("scaling.csv", csv_text(["count", "process_s", "wall_s"],
                                                  [{"count": c, "process_s": p, "wall_s": w} for c, p, w in rows]))
            if plot(results.staging, fit):
                found.measured.append("the scaling plot (scaling.svg, scaling.png)")
            else:
                found.left_out.add("the scaling plot: " + ("gnuplot not found (Debian 12: apt-get install gnuplot-nox)"
                                                          if shutil.which("gnuplot") is None else "gnuplot failed"))
    except WriteFailed as e:
        say(f"scaling: {e}")
        return 1
    say(f"  wrote {out / 'scaling.csv'}")
    say("")
    for m in ["start-up and per tick against the references", *found.measured]:
        say(f"scaling: measured {m}")
    for m in sorted(found.left_out):
        say(f"scaling: left out {m}")
    return 0


def measure(args, found):
    if args.smoke:
        startup(args, 5, found)
        per_tick(args, 1000, 100_000, 2, found)
        return scaling(args, [0, 1000, 100_000, 1_000_000], 2, found)
    startup(args, 300, found)
    per_tick(args, running.INSTRUCTION_COUNT, 300_000_000, 7, found)
    return scaling(args, [0, 10**4, 10**6, 10**7, 10**8, 3 * 10**8, 10**9, INT32_MAX], 3, found)
