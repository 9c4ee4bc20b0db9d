#!/usr/bin/env python3
"""How far the time of a tick moves with where the linker places the code.

For each compiler, builds the shipped configuration (the `release` preset) twice, in folders of its own
(one per compiler path), with the hot code's layout pinned (the tick methods and loops on 64-byte
boundaries, as shipped) and left to the linker, each as built and with --paddings bytes of code linked
ahead of the project's objects. Proves every program a full dispatch (pinned ones also aligned) before
timing it; times the proven ones in rounds (every round runs all of them, the order rotated; a tick's
time is harness.ns_a_tick's, start-up taken off as compare takes it), and reports
for each build each layout's ratio to the program as built, paired by round, the spread (slowest over
fastest layout) and the program as built against the fastest layout.

Goal, for the pinned builds: spread <= 1.05 and as built within 1.03 of the fastest. Writes layout.csv
and layout.json to --out (an earlier run's are removed first). A compiler that is missing, a build that
fails, a program the proof rejects or whose run fails is reported and left out; the others go on. Exit
status 0 when every program of every compiler found was timed (a missing compiler is said, not counted),
1 when some was not, 130 when interrupted.
"""

import argparse
import concurrent.futures
import json
import shutil
import signal
import sys
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

SPREAD_GOAL = 1.05
SHIPPED_GOAL = 1.03
ALIGN = 64
RESULTS = ["layout.csv", "layout.json"]


def say(text):
    print(text, flush=True)


@dataclass(frozen=True)
class Layout:
    name: str  # "as built" or "+N bytes"
    program: str


@dataclass
class Build:
    name: str
    pinned: bool
    layouts: list  # Layout, "as built" first


def build_all(args, out, left_out):
    """The builds that built, and what went wrong with the others; a compiler not found is added to
    `left_out`."""
    builds, problems = [], []
    for compiler in args.compilers:
        path = shutil.which(compiler)
        if path is None:
            left_out.append(f"{compiler}: not found on PATH (Debian: {'clang' if 'clang' in compiler else 'g++'})")
            say(f"  {left_out[-1]}, left out")
            continue
        for pinned in (True, False):
            name = f"{compiler}, {'pinned' if pinned else 'left to the linker'}"
            folder = out / harness.folder_name(f"{path} {'pinned' if pinned else 'unpinned'}")
            say(f"building {name} in {folder}")
            targets = ["flipper"] + [f"flipper_padded_{n}" for n in args.paddings]
            cache = {"FLIPPER_PIN_LAYOUT": "ON" if pinned else "OFF",
                     "FLIPPER_LAYOUT_PADDINGS": ";".join(str(n) for n in args.paddings)}
            why = harness.build(args.source, folder, path, [], targets, folder.with_suffix(".log"), cache)
            if why:
                problems.append(f"{name}: {why}")
                say(f"  {problems[-1]}")
                continue
            layouts = [Layout("as built", str(folder / "flipper"))]
            layouts += [Layout(f"+{n} bytes", str(folder / "bench" / f"flipper_padded_{n}")) for n in args.paddings]
            builds.append(Build(name, pinned, layouts))
    return builds, problems


def prove_all(args, builds):
    """The builds with only their proven programs; and the programs the proof did not accept. Says each
    verdict as it comes: proving takes minutes."""
    jobs = [(b, layout) for b in builds for layout in b.layouts]
    say(f"proving {len(jobs)} programs, four at a time")
    commands = {pinned: harness.proof_command(args.source, args.smoke, [f"--align={ALIGN}"] if pinned else [])
                for pinned in (True, False)}
    verdicts = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        futures = {pool.submit(harness.prove, commands[b.pinned], layout.program): (b.name, layout.name)
                   for b, layout in jobs}
        for k, future in enumerate(concurrent.futures.as_completed(futures), 1):
            verdicts[futures[future]] = verdict = future.result()
            name, layout = futures[future]
            say(f"  proved {k} of {len(jobs)}: {name}, {layout}: {verdict.shape or verdict.status() or 'full dispatch'}")
    problems = []
    kept = []
    for b in builds:
        proven = [layout for layout in b.layouts if verdicts[(b.name, layout.name)].exit == 0]
        problems += [f"{b.name}, {layout.name}: {verdicts[(b.name, layout.name)].status()}"
                     for layout in b.layouts if layout not in proven]
        if proven and proven[0].name == "as built":
            kept.append(Build(b.name, b.pinned, proven))
        elif proven:
            problems.append(f"{b.name}: the program as built is not proven, so no layout of it is timed")
    return kept, problems


def report(args, builds, times, counts):
    rows, summary = [], []
    for build in builds:
        name, pinned, layouts = build.name, build.pinned, [layout.name for layout in build.layouts]
        if (name, layouts[0]) not in times.results:
            continue
        base = times.results[(name, layouts[0])]
        say(f"\n{name} ({times.completed} rounds, count {counts[name]})")
        say(f"  {'layout':>10}  {'ns a tick':>9}  {'ratio to as built':>17}  {'95 % interval':>13}")
        ratios = {}
        for layout in layouts:
            samples = times.results.get((name, layout))
            if samples is None:
                continue
            p = harness.paired(samples, base)
            ratios[layout] = p.ratio
            rows.append({"build": name, "pinned": pinned, "layout": layout, "per_tick_ns": harness.median(samples),
                         "ratio_to_as_built": p.ratio, "ratio_low": p.interval[0] if p.interval else None,
                         "ratio_high": p.interval[1] if p.interval else None, "samples_ns": samples})
            say(f"  {layout:>10}  {harness.median(samples):9.4f}  {p.ratio:17.3f}  "
                f"{harness.interval_text(p.interval):>13}")
        spread = max(ratios.values()) / min(ratios.values())
        shipped_ratio = 1 / min(ratios.values())
        verdict = ""
        if pinned and not args.smoke:
            met = spread <= SPREAD_GOAL and shipped_ratio <= SHIPPED_GOAL
            verdict = f"  (goal: spread <= {SPREAD_GOAL}, as built <= {SHIPPED_GOAL}: {'met' if met else 'missed'})"
        say(f"  spread {spread:.3f}; as built {shipped_ratio:.3f}x the fastest layout{verdict}")
        summary.append({"build": name, "pinned": pinned, "spread": spread, "as_built_to_fastest": shipped_ratio})
    return rows, summary


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", type=Path, required=True, help="flipper's source tree")
    parser.add_argument("--out", type=Path, required=True, help="where to build and write the results")
    parser.add_argument("--paddings", type=int, nargs="+", required=True,
                        help="bytes of padding, one program each (bench/CMakeLists.txt passes FLIPPER_LAYOUT_PADDINGS)")
    parser.add_argument("--compilers", nargs="+", default=["g++", "clang++"], help="default: g++ clang++")
    parser.add_argument("--rounds", type=int, default=21, help="timing rounds (default 21)")
    parser.add_argument("--seconds", type=float, default=0.12, help="process time a run takes (default 0.12)")
    parser.add_argument("--timeout", type=float, default=120.0, help="the most one run may take (default 120 s)")
    parser.add_argument("--smoke", action="store_true", help="a quick pass: few rounds, small counts; no figure means anything")
    args = parser.parse_args()
    if args.smoke:
        args.rounds, args.seconds = 2, 0.005
    if args.rounds < 1:
        parser.error("--rounds: at least 1")
    args.source = args.source.resolve()
    out = args.out.resolve()
    out.mkdir(parents=True, exist_ok=True)
    harness.remove_stale(out, RESULTS)
    machine = harness.conditions(args.source)

    problems, left_out = [], []
    try:
        builds, problems = build_all(args, out, left_out)
        builds, rejected = prove_all(args, builds)
        problems += rejected
        counts, startup = {}, {}
        timeout = harness.run_timeout(args.seconds, args.timeout)
        for build in list(builds):
            say(f"calibrating {build.name}")
            try:
                counts[build.name] = harness.count_for([build.layouts[0].program], args.seconds, args.timeout,
                                                       probe=10**5 if args.smoke else 10**7)
                for layout in build.layouts:
                    startup[layout.program] = harness.median(
                        harness.run_once([layout.program, "0"], timeout)[0] for _ in range(5))
                say(f"  {build.name}: count {counts[build.name]}")
            except harness.RunFailed as e:
                problems.append(f"{build.name}: run failed at calibration: {e}")
                builds.remove(build)
        programs = {(b.name, layout.name): layout.program for b in builds for layout in b.layouts}

        def one(candidate):
            program = programs[candidate]
            process, _ = harness.run_once([program, str(counts[candidate[0]])], timeout)
            return harness.ns_a_tick(process, startup[program], counts[candidate[0]])

        times = harness.rounds(list(programs), args.rounds, one, lambda k, n: say(f"timing round {k} of {n}"))
    except KeyboardInterrupt:
        say("layout sweep: interrupted before the timing rounds: nothing written")
        return 130
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    problems += [f"{name}, {layout}: run failed: {why}" for (name, layout), why in times.failed.items()]
    rows, summary = report(args, builds, times, counts)
    partial = f"interrupted after {times.completed} of {args.rounds} rounds" if times.interrupted else None
    if args.smoke:
        say("\nA smoke run: no figure here means anything.")
    say(f"\nlayout sweep: measured {len(rows)} programs of {len(summary)} builds in {times.completed} rounds")
    for p in left_out:
        say(f"layout sweep: left out: {p}")
    for p in problems:
        say(f"layout sweep: not timed: {p}")
    if partial:
        say(f"layout sweep: partial: {partial}")
    harness.write_csv(out / "layout.csv", ["build", "pinned", "layout", "per_tick_ns", "ratio_to_as_built",
                                           "ratio_low", "ratio_high"], rows)
    (out / "layout.json").write_text(json.dumps({
        "machine": machine, "rounds": times.completed, "counts": counts,
        "partial": partial, "left_out": left_out, "not_timed": problems, "summary": summary, "layouts": rows}, indent=2) + "\n")
    say(f"wrote {out / 'layout.csv'} and {out / 'layout.json'}")
    return 130 if partial else (1 if problems else 0)


if __name__ == "__main__":
    sys.exit(main())
