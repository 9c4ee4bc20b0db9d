#!/usr/bin/env python3
"""What does a virtual call cost here, with each compiler at hand?

For each compiler: builds the shipped configuration (static, -O3, the pinned
layout) in its own folder, runs the dispatch proof on it, and times every
proven build side by side, round-robin (every round runs every build, the
order rotated), each run long enough to be timed. A build the proof rejects
gets no time: a number from a loop that does not dispatch would mislead.
Beside them, timed in the same rounds and built with the first compiler, the
same run with each tick a direct call, a call through a C-style table of
function pointers, and inlined.

Compilers: FLIPPER_COMPARE_COMPILERS (names or paths, separated by spaces),
or else every g++, g++-N, clang++ and clang++-N on PATH, one row each.

Writes a Markdown table to standard output, and compare.csv, compare.json,
compare.svg and compare.png (where gnuplot is installed) to --out.
Exit status 1 only when no compiler could be compared.
"""

import argparse
import csv
import json
import os
import re
import shutil
import subprocess
import sys
from dataclasses import asdict, dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import shipped  # noqa: E402
import timing  # noqa: E402

REFERENCES = [
    ("direct", "direct call"),
    ("table", "C function-pointer table"),
    ("inline", "inlined, no call"),
]


def say(text):
    print(text, flush=True)


@dataclass(eq=False)
class Row:
    name: str
    kind: str  # "compiler" or "reference"
    compiler: str
    version: str = ""
    status: str = ""  # what stopped it, if anything
    dispatch: str = ""  # "yes", "no", or "" where there is no proof to make
    program: str = ""
    count: int = 0
    per_tick_ns: float = None
    ci_low_ns: float = None
    ci_high_ns: float = None
    ratio: float = None
    ratio_low: float = None
    ratio_high: float = None
    p_value: float = None
    significant: str = ""
    instructions_per_tick: float = None
    startup_us: float = None
    samples_ns: list = field(default_factory=list)


def discover():
    """Every g++, g++-N, clang++ and clang++-N on PATH, one each: g++ first, then clang++, by version."""
    found = {}
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        try:
            names = os.listdir(directory or ".")
        except OSError:
            continue
        for name in names:
            m = re.fullmatch(r"(g|clang)\+\+(?:-(\d+))?", name)
            path = os.path.join(directory, name)
            if not m or not os.access(path, os.X_OK):
                continue
            real = os.path.realpath(path)
            # One row per compiler: a versioned name says more than a plain one for the same program.
            if real not in found or (m.group(2) and "-" not in found[real][0]):
                found[real] = (name, m.group(1), int(m.group(2) or 0))
    return [name for name, _, _ in sorted(found.values(), key=lambda f: (f[1] != "g", f[2], f[0]))]


def version_of(compiler):
    try:
        out = subprocess.run([compiler, "--version"], capture_output=True, text=True, timeout=60).stdout
    except OSError:
        return ""
    return out.splitlines()[0].strip() if out else ""


def folder_name(compiler):
    return re.sub(r"[^A-Za-z0-9+._-]", "_", Path(compiler).name) or "compiler"


def prove(source, program, quick):
    """Runs the dispatch proof; returns (proven, what it said)."""
    proof = [sys.executable, str(source / "tests" / "dispatch_proof"), "--align=64",
             f"--objdump={shutil.which('objdump') or 'objdump'}", f"--nm={shutil.which('nm') or 'nm'}",
             f"--valgrind={shutil.which('valgrind') or 'valgrind'}", *(["--quick"] if quick else []), program]
    result = subprocess.run(proof, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    said = (result.stdout + result.stderr).strip()
    return result.returncode == 0, said


def fmt(value, digits=3):
    return "" if value is None else f"{value:.{digits}f}"


def markdown(rows, first, settings):
    head = ["compiler", "dispatch", "ns a tick", "95% interval", f"ratio to {first}", "significant",
            "instructions a tick", "start-up µs"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in rows:
        if r.per_tick_ns is None:
            cells = [r.name, r.dispatch or "—", r.status, "", "", "", fmt(r.instructions_per_tick, 2), ""]
        else:
            cells = [r.name, r.dispatch or "—", fmt(r.per_tick_ns), f"{fmt(r.ci_low_ns)}–{fmt(r.ci_high_ns)}",
                     f"{fmt(r.ratio)} ({fmt(r.ratio_low)}–{fmt(r.ratio_high)})", r.significant,
                     fmt(r.instructions_per_tick, 2), fmt(r.startup_us, 0)]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n\n" + settings


def chart(rows, out):
    gnuplot = shutil.which("gnuplot")
    timed = [r for r in rows if r.per_tick_ns is not None]
    if gnuplot is None or not timed:
        say("  gnuplot not found, or nothing timed: no chart")
        return
    data = out / "compare.dat"
    with data.open("w") as f:
        for r in timed:
            label = r.name.replace('"', "'")
            f.write(f'"{label}" {r.per_tick_ns!r} {r.ci_low_ns!r} {r.ci_high_ns!r} {int(r.kind == "reference")}\n')
    svg, png = out / "compare.svg", out / "compare.png"
    script = f"""
set terminal svg size 900,520 dynamic font "sans,12" background rgb "white"
set output "{svg}"
set title "flipper: time a tick, median of the rounds, 95% interval as whiskers"
set ylabel "ns a tick"
set yrange [0:*]
set grid ytics
set boxwidth 0.6
set style fill solid 0.7 border -1
set xtics rotate by -30 left noenhanced
set key below
set rmargin 12
set bars 1.5
plot "{data}" using 0:($5 == 0 ? $2 : 1/0):xtic(1) with boxes lc rgb "#3b6ea5" title "virtual call, per compiler", \\
     "" using 0:($5 == 1 ? $2 : 1/0) with boxes lc rgb "#c8a040" title "references (first compiler)", \\
     "" using 0:2:3:4 with yerrorbars lc rgb "black" linewidth 1.5 pointtype 7 pointsize 0.4 notitle
set terminal pngcairo size 900,520 font "sans,10" background rgb "white"
set output "{png}"
replot
"""
    subprocess.run([gnuplot], input=script, text=True, check=True)
    data.unlink()
    say(f"  wrote {svg} and {png}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", type=Path, required=True, help="flipper's source tree")
    parser.add_argument("--out", type=Path, required=True, help="where to build each compiler and write results")
    parser.add_argument("--rounds", type=int, default=31, help="timing rounds (default 31)")
    parser.add_argument("--seconds", type=float, default=0.25, help="process time a run takes, at least 0.2 (default 0.25)")
    parser.add_argument("--startup-runs", type=int, default=21, help="runs at count 0 for the start-up time")
    parser.add_argument("--smoke", action="store_true", help="a quick pass: few rounds, small counts; no figure means anything")
    args = parser.parse_args()
    if args.smoke:
        args.rounds, args.seconds, args.startup_runs = 3, 0.01, 3
    elif args.seconds < 0.2:
        parser.error("--seconds: a run must take at least 0.2 s to be timed")
    source = args.source.resolve()
    out = args.out.resolve()
    out.mkdir(parents=True, exist_ok=True)

    listed = os.environ.get("FLIPPER_COMPARE_COMPILERS", "").split()
    compilers = listed or discover()
    say(f"compare: {len(compilers)} compilers ({' '.join(compilers) or 'none found'}), from "
        f"{'FLIPPER_COMPARE_COMPILERS' if listed else 'PATH'}")
    rows, references = [], []
    for index, compiler in enumerate(compilers):
        row = Row(name=compiler, kind="compiler", compiler=compiler)
        rows.append(row)
        if shutil.which(compiler) is None:
            row.status = "not found"
            say(f"  {compiler}: not found")
            continue
        row.version = version_of(compiler)
        folder = out / folder_name(compiler)
        targets = ["flipper"] + [f"flipper_reference_{k}" for k, _ in REFERENCES] * (index == 0)
        say(f"building {compiler} ({row.version}) in {folder}")
        if not shipped.build(source, folder, compiler, targets, folder.with_suffix(".log")):
            row.status = f"build failed: see {folder.with_suffix('.log')}"
            say(f"  {row.status}")
            continue
        row.program = str(folder / "flipper")
        say(f"proving {compiler}")
        proven, said = prove(source, row.program, args.smoke)
        row.dispatch = "yes" if proven else "no"
        if not proven:
            row.status = "not timed: the dispatch proof rejects it"
            say("  " + said.replace("\n", "\n  "))
        else:
            say(f"  {said}")
        if index == 0:
            references = [Row(name=f"{text} ({compiler})", kind="reference", compiler=compiler, version=row.version,
                              program=str(folder / "bench" / f"flipper_reference_{kind}")) for kind, text in REFERENCES]
    rows.extend(references)
    first = next((r for r in rows if r.kind == "compiler" and r.dispatch == "yes"), None)
    timed = [r for r in rows if r.program and r.dispatch != "no"]
    if first is None:
        say("compare: no compiler could be built and proven, so nothing was compared")
        return 1

    for r in timed:
        say(f"counting instructions: {r.name}")
        r.instructions_per_tick = timing.per_tick_instructions(r.program, 100_000)
        r.count = timing.count_for(r.program, args.seconds, probe=10**5 if args.smoke else 10**7)
    say(f"start-up: {args.startup_runs} rounds of every build at count 0")
    startup = timing.rounds(timed, args.startup_runs, lambda r: timing.run_once([r.program, "0"]))
    for r in timed:
        r.startup_us = timing.median(wall for _, wall in startup[r]) * 1e6
    idle = {r.name: timing.median(process for process, _ in startup[r]) for r in timed}

    def one(r):
        process, _ = timing.run_once([r.program, str(r.count)])
        return max(process - idle[r.name], 0.0) / (2 * r.count) * 1e9

    times = timing.rounds(timed, args.rounds, one, lambda k, n: say(f"timing round {k} of {n}"))
    for r in timed:
        r.samples_ns = times[r]
        r.per_tick_ns = timing.median(times[r])
        r.ci_low_ns, r.ci_high_ns = timing.median_interval(times[r])
        ratios = timing.paired_ratios(times[r], times[first])
        r.ratio = timing.median(ratios)
        r.ratio_low, r.ratio_high = timing.median_interval(ratios)
        if r is first:
            r.significant = "—"
        else:
            r.p_value = timing.mann_whitney(times[r], times[first])
            r.significant = f"{'yes' if r.p_value < 0.05 else 'no'} (p = {r.p_value:.2g})"

    settings = (f"{args.rounds} rounds, each run {args.seconds:g} s or more of process time; time a tick = "
                f"(process time − start-up) / (2 × count); interval: order statistics of the median; "
                f"significant: Mann-Whitney U against {first.name}, p < 0.05.")
    direct = next((r for r in rows if r.kind == "reference" and r.name.startswith("direct")), None)
    if direct is not None and direct.per_tick_ns is not None:
        settings += (f"\nWith {first.name}, a virtual call costs {first.per_tick_ns - direct.per_tick_ns:.3f} ns a "
                     f"tick more than a direct call ({first.per_tick_ns / direct.per_tick_ns:.2f}×).")
    if args.smoke:
        settings += "\nA smoke run: no figure here means anything."
    table = markdown(rows, first.name, settings)
    say("\n" + table)

    columns = ["compiler", "version", "kind", "dispatch", "status", "count", "per_tick_ns", "ci_low_ns", "ci_high_ns",
               "ratio", "ratio_low", "ratio_high", "p_value", "significant", "instructions_per_tick", "startup_us"]
    with (out / "compare.csv").open("w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(columns)
        for r in rows:
            d = asdict(r)
            d["compiler"] = r.name
            writer.writerow(["" if d[c] is None else d[c] for c in columns])
    (out / "compare.json").write_text(json.dumps(
        {"first": first.name, "rounds": args.rounds, "seconds": args.seconds, "smoke": args.smoke,
         "rows": [asdict(r) for r in rows]}, indent=2) + "\n")
    (out / "compare.md").write_text(table + "\n")
    say(f"  wrote {out / 'compare.csv'}, {out / 'compare.json'} and {out / 'compare.md'}")
    chart(rows, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
