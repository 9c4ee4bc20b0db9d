#!/usr/bin/env python3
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
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

INT32_MAX = harness.INT32_MAX
#: What this run measured and what it left out, and why: said at its end.
MEASURED = []
LEFT_OUT = set()


def say(text):
    print(text, flush=True)
#: The most one run may take; the longest, at count 2^31 - 1, takes seconds.
TIMEOUT = 600


def run_once(argv):
    return harness.run_once(argv, TIMEOUT)


def instructions(argv):
    return harness.instructions(argv, TIMEOUT)


def per_tick_instructions(command, count):
    return harness.per_tick_instructions(command, count, TIMEOUT)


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
    return harness.paired([x[which] for x in first], [y[which] for y in second]).ratio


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


def startup(args, runs):
    say(f"start-up: {runs} runs each of flipper and the do-nothing program, in turn")
    flipper, noop = interleaved([args.flipper], [args.noop], runs)
    print(f"\nstart-up: flipper (no argument) against a static C program that does nothing, {runs} runs each")
    print(f"  process time  flipper {statistics.median(x[0] for x in flipper) * 1e6:8.1f} us"
          f"   noop {statistics.median(x[0] for x in noop) * 1e6:8.1f} us"
          f"   ratio {pairwise_ratio(flipper, noop, 0):.3f}  ({verdict(pairwise_ratio(flipper, noop, 0), 1.10)})")
    print(f"  wall time     flipper {statistics.median(x[1] for x in flipper) * 1e6:8.1f} us"
          f"   noop {statistics.median(x[1] for x in noop) * 1e6:8.1f} us"
          f"   ratio {pairwise_ratio(flipper, noop, 1):.3f}")
    ours, theirs = instructions([args.flipper]), instructions([args.noop])
    if ours is None:
        print("  valgrind not found: no instruction counts")
        LEFT_OUT.add("instruction counts: valgrind not found (Debian: valgrind)")
    else:
        print(f"  instructions  flipper {ours:8d}      noop {theirs:8d}      ratio {ours / theirs:.3f}"
              f"  ({verdict(ours / theirs, 1.05)})")


def per_tick(args, count, big, runs):
    print("\nper tick: flipper against the table reference (a C-style table of function pointers)")
    say(f"  counting instructions at count {count} (callgrind), then {runs} runs each at count {big}")
    table = [args.reference, "table"]
    ours = per_tick_instructions([args.flipper], count)
    theirs = per_tick_instructions(table, count)
    if ours is not None and theirs is not None:
        print(f"  instructions a tick  flipper {ours:.3f}   table {theirs:.3f}   ratio {ours / theirs:.3f}")
    else:
        print("  valgrind not found: no instruction counts")
        LEFT_OUT.add("instruction counts: valgrind not found (Debian: valgrind)")
    flipper, reference = interleaved([args.flipper, str(big)], [*table, str(big)], runs, warmup=1)
    ratio = pairwise_ratio(flipper, reference, 0)
    print(f"  time at count {big}, {runs} runs each: flipper {statistics.median(x[0] for x in flipper):.3f} s"
          f"   table {statistics.median(x[0] for x in reference):.3f} s   ratio {ratio:.3f}")


def scaling(args, counts, runs, out):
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
    print(f"\nscaling: process time against count, {runs} runs each")
    print(f"  {'count':>12}  {'median s':>10}  {'fit s':>10}")
    for count in counts:
        median = statistics.median(process for c, process, _ in rows if c == count)
        print(f"  {count:>12}  {median:10.4f}  {a + b * count:10.4f}")
    print(f"  fit: time = {a * 1e3:.3f} ms + count x {b * 1e9:.3f} ns   (both flippers: "
          f"{b / 2 * 1e9:.3f} ns a tick)   R^2 = {r2:.6f}")

    table = out / "scaling.csv"
    harness.write_csv(table, ["count", "process_s", "wall_s"],
                      [{"count": c, "process_s": p, "wall_s": w} for c, p, w in rows])
    print(f"  wrote {table}")
    MEASURED.append(f"scaling: {len(rows)} runs, fit {b / 2 * 1e9:.3f} ns a tick, R^2 = {r2:.6f} ({table.name})")
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        print("  gnuplot not found: no plot")
        LEFT_OUT.add("the scaling plot: gnuplot not found (Debian: gnuplot-nox)")
        return
    plot = out / "scaling.svg"
    picture = out / "scaling.png"
    script = f"""
set terminal svg size 800,500 dynamic font "sans,12" background rgb "white"
set output "{plot}"
set datafile separator ","
set key top left
set grid
set xlabel "count (ticks to each flipper)"
set ylabel "process time (s)"
set title "flipper: process time against count"
plot "{table}" using 1:2 every ::1 with points pointtype 7 pointsize 0.6 title "runs", \\
     {a!r} + {b!r} * x with lines linewidth 2 title sprintf("fit: %.2f ms + count x %.3f ns, R^2 = %.5f", {a * 1e3!r}, {b * 1e9!r}, {r2!r})
set terminal pngcairo size 800,500 font "sans,10" background rgb "white"
set output "{picture}"
replot
"""
    subprocess.run([gnuplot], input=script, text=True, check=True)
    print(f"  wrote {plot} and {picture}")
    MEASURED.append(f"the scaling plot ({plot.name}, {picture.name})")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    program = lambda path: str(Path(path).resolve())  # noqa: E731
    parser.add_argument("--flipper", required=True, type=program, help="the flipper program")
    parser.add_argument("--reference", required=True, type=program, help="the reference program (flipper_reference)")
    parser.add_argument("--noop", required=True, type=program, help="the do-nothing static C program")
    parser.add_argument("--out", type=Path, default=Path("."), help="where to write scaling.csv, scaling.svg and scaling.png")
    parser.add_argument("--smoke", action="store_true", help="a quick pass at small counts; figures mean nothing")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    harness.remove_stale(args.out, ["scaling.csv", "scaling.svg", "scaling.png"])
    print("Measured " + harness.conditions_text(harness.conditions(Path(__file__).resolve().parent.parent)))

    try:
        measure(args)
    except harness.RunFailed as e:
        sys.exit(f"scaling: a run failed: {e}")
    except KeyboardInterrupt:
        sys.exit("scaling: interrupted")
    say("")
    for m in ["start-up and per tick against the references", *MEASURED]:
        say(f"scaling: measured {m}")
    for m in sorted(LEFT_OUT):
        say(f"scaling: left out {m}")


def measure(args):
    if args.smoke:
        startup(args, runs=5)
        per_tick(args, count=1000, big=100_000, runs=2)
        scaling(args, counts=[0, 1000, 100_000, 1_000_000], runs=2, out=args.out)
    else:
        startup(args, runs=300)
        per_tick(args, count=harness.INSTRUCTION_COUNT, big=300_000_000, runs=7)
        scaling(args, counts=[0, 10**4, 10**6, 10**7, 10**8, 3 * 10**8, 10**9, INT32_MAX], runs=3, out=args.out)


if __name__ == "__main__":
    main()
