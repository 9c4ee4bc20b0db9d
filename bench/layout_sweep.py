#!/usr/bin/env python3
"""How far the time of a tick moves with where the linker places the code.

For each compiler, builds the shipped configuration twice, with the hot code's
layout pinned (the tick methods and loops on 64-byte boundaries, as shipped)
and left to the linker, each as built and with 16 to 112 bytes of code linked
ahead of the project's objects. Times every layout of every build round-robin
(every round runs all of them, the order rotated), and reports for each build
each layout's median ratio to the program as built, the spread (slowest over
fastest layout) and the program as built against the fastest layout.

Goal, for the pinned builds: spread <= 1.05 and as built within 1.03 of the
fastest. Writes layout.csv and layout.json to --out.
"""

import argparse
import csv
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import shipped  # noqa: E402
import timing  # noqa: E402

PADDINGS = [16, 32, 48, 64, 80, 96, 112]
SPREAD_GOAL = 1.05
SHIPPED_GOAL = 1.03


def say(text):
    print(text, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", type=Path, required=True, help="flipper's source tree")
    parser.add_argument("--out", type=Path, required=True, help="where to build and write the results")
    parser.add_argument("--compilers", nargs="+", default=["g++", "clang++"], help="default: g++ clang++")
    parser.add_argument("--rounds", type=int, default=21, help="timing rounds (default 21)")
    parser.add_argument("--seconds", type=float, default=0.12, help="process time a run takes (default 0.12)")
    parser.add_argument("--smoke", action="store_true", help="a quick pass: few rounds, small counts; no figure means anything")
    args = parser.parse_args()
    if args.smoke:
        args.rounds, args.seconds = 2, 0.005
    out = args.out.resolve()
    out.mkdir(parents=True, exist_ok=True)

    builds = []  # (compiler, pinned, [(layout, program)])
    for compiler in args.compilers:
        for pinned in (True, False):
            name = f"{compiler}, {'pinned' if pinned else 'left to the linker'}"
            folder = out / f"{Path(compiler).name}-{'pinned' if pinned else 'unpinned'}"
            say(f"building {name} in {folder}")
            targets = ["flipper"] + [f"flipper_padded_{n}" for n in PADDINGS]
            if not shipped.build(args.source.resolve(), folder, compiler, targets, folder.with_suffix(".log"), pinned):
                sys.exit(f"layout sweep: {name} did not build; see {folder.with_suffix('.log')}")
            layouts = [("as built", str(folder / "flipper"))]
            layouts += [(f"+{n} bytes", str(folder / "bench" / f"flipper_padded_{n}")) for n in PADDINGS]
            builds.append((name, pinned, layouts))

    candidates = [(name, layout, program) for name, _, layouts in builds for layout, program in layouts]
    counts = {}
    for name, _, layouts in builds:
        counts[name] = timing.count_for(layouts[0][1], args.seconds, probe=10**5 if args.smoke else 10**7)
        say(f"  {name}: count {counts[name]}")

    def one(candidate):
        name, _, program = candidate
        process, _ = timing.run_once([program, str(counts[name])])
        return process / (2 * counts[name]) * 1e9

    times = timing.rounds(candidates, args.rounds, one, lambda k, n: say(f"timing round {k} of {n}"))

    rows, summary = [], []
    for name, pinned, layouts in builds:
        base = times[(name, layouts[0][0], layouts[0][1])]
        say(f"\n{name} ({args.rounds} rounds, count {counts[name]})")
        say(f"  {'layout':>10}  {'ns a tick':>9}  {'ratio to as built':>17}")
        ratios = {}
        for layout, program in layouts:
            samples = times[(name, layout, program)]
            # Round by round against the program as built, which ran in the same round: the machine's
            # drift from round to round cancels out.
            ratios[layout] = timing.median(timing.paired_ratios(samples, base))
            rows.append({"build": name, "pinned": pinned, "layout": layout, "per_tick_ns": timing.median(samples),
                         "ratio_to_as_built": ratios[layout], "samples_ns": samples})
            say(f"  {layout:>10}  {timing.median(samples):9.4f}  {ratios[layout]:17.3f}")
        spread = max(ratios.values()) / min(ratios.values())
        shipped_ratio = 1 / min(ratios.values())
        verdict = ""
        if pinned and not args.smoke:
            met = spread <= SPREAD_GOAL and shipped_ratio <= SHIPPED_GOAL
            verdict = f"  (goal: spread <= {SPREAD_GOAL}, as built <= {SHIPPED_GOAL}: {'met' if met else 'missed'})"
        say(f"  spread {spread:.3f}; as built {shipped_ratio:.3f}x the fastest layout{verdict}")
        summary.append({"build": name, "pinned": pinned, "spread": spread, "as_built_to_fastest": shipped_ratio})
    if args.smoke:
        say("\nA smoke run: no figure here means anything.")

    with (out / "layout.csv").open("w", newline="") as f:
        writer = csv.DictWriter(f, ["build", "pinned", "layout", "per_tick_ns", "ratio_to_as_built"],
                                extrasaction="ignore")
        writer.writeheader()
        writer.writerows(rows)
    (out / "layout.json").write_text(json.dumps({"rounds": args.rounds, "counts": counts, "summary": summary,
                                                 "layouts": rows}, indent=2) + "\n")
    say(f"wrote {out / 'layout.csv'} and {out / 'layout.json'}")


if __name__ == "__main__":
    main()
