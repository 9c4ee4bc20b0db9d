#!/usr/bin/env python3
"""What does a virtual call cost here, with each compiler and set of flags at hand?

A row is a variant: a compiler with flags. For each, builds the shipped configuration (the `release`
preset: static, -O3, the pinned layout) with the variant's compiler, its flags after every other flag on
every compile and link line, in a folder of its own; runs the dispatch proof on it (four builds at a
time); and times every build that the proof finds a full dispatch side by side, in rounds (every round
runs every build --passes times, a pass over all of them after another, the order rotated, and keeps
each one's fastest run), every run pinned to the idlest core of the allowed set. A build the proof
rejects gets its shape and no time; one the proof cannot judge says why. Beside them, timed in the same
rounds and built with the first variant that builds, the same run with each tick a direct call, a call
through a C-style table of function pointers, and inlined; and the first variant timed a second time,
whose ratio to itself is the run's noise floor: differences below it are not resolved.

Variants: FLIPPER_COMPARE_VARIANTS (or --variants) names a TOML file of [[variant]] tables, each with
`name` (unique, also against the reference and noise rows' names), `compiler` (a name on PATH or a path;
spaces allowed) and `flags` (a list of strings); `baseline` names the variant its ratio is to (default:
the first timed); `expect` (timed, missing, build failed, not a full dispatch, could not be judged, run
failed, or a list of them; default timed) says how the row may come out. Anything else in the file, a
value of the wrong type, text that is not UTF-8 or a control character in a name refuses the run. Else
FLIPPER_COMPARE_COMPILERS: compilers separated by spaces (quoted as in a shell where a path holds one),
no flags. Else every g++, g++-N, clang++ and clang++-N on PATH, one row a program, named by its plainest
name. The first variant is the baseline of the ratios.

A variant's flags come after every flag the preset and the project add, on every compile and link line
(CMake's FLIPPER_LAST_FLAGS), so an -O0 or -falign-functions=16 there is what the compiler obeys; each
row records the command lines its build ran, the level they compile at, and whether its tick methods
still sit where the pinned layout puts them. Builds run without what the environment would change them
with unseen: CC, CXX, CFLAGS, CPPFLAGS, CXXFLAGS, LDFLAGS, the compilers' search paths, every CMAKE_*
variable (generator, build type, toolchain file, launchers, flags; not CMAKE_BUILD_PARALLEL_LEVEL) and
the compiler caches' (CCACHE_*, SCCACHE_*, DISTCC_*, ICECC_*). The values cleared are recorded with the
results.

Each timed program runs in a process group of its own, ended with its run; Ctrl-C reaches compare alone,
which ends the running program's group, reaps it, and writes what was measured.

Writes a Markdown table to standard output, and compare.md, compare.csv, compare.json, compare.svg and
compare.png (gnuplot) to --out; the files of an earlier run are removed first, also when the run is
refused. With --merge, renders the JSON files of runs on several machines as one table and chart, a
column per machine.

Exit status: 0 every row came out as expected (by default: timed); 1 some row did not, or no variant
was timed (each row says why, the others are reported); 2 the command line, the variants file or a
file to merge is wrong; 130 interrupted (what was measured is written, marked partial).

Debian packages it needs: cmake ninja-build g++ clang python3 valgrind binutils, and gnuplot-nox for the
chart.
"""

import argparse
import concurrent.futures
import math
import os
import shlex
import shutil
import signal
import sys
from dataclasses import asdict, dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
import merge  # noqa: E402
import report  # noqa: E402
from report import COLUMNS, FORMAT, RESULTS  # noqa: E402,F401 (for callers)
from variants import REFERENCES, Variant, VariantError, choose_variants, reference_name, twin_name  # noqa: E402,F401

REFERENCE_TARGET = "flipper_reference"
#: Proofs run at once.
PROOFS = 4


def say(text):
    print(text, flush=True)


@dataclass(frozen=True)
class Settings:
    """How a run measures."""
    rounds: int = 31
    seconds: float = 0.25  # process time a timed run takes
    startup_runs: int = 21
    timeout: float = 120.0  # the most any one run may take
    smoke: bool = False
    passes: int = 5  # runs of each program a round, its least kept; `seconds` is split among them
    pin: bool = True  # every run on one core, the idlest of the allowed set as the timing starts

    @property
    def run_seconds(self):
        """The process time of one run."""
        return self.seconds / self.passes

    @classmethod
    def smoke_run(cls, timeout=120.0, passes=5, pin=True):
        return cls(rounds=3, seconds=0.01, startup_runs=3, timeout=timeout, smoke=True, passes=passes, pin=pin)


@dataclass(eq=False)
class Row:
    name: str
    kind: str  # "variant" or "reference"
    compiler: str
    flags: list
    expect: tuple = ("timed",)
    baseline: str = ""  # the row its ratio is to, once timed
    version: str = ""
    outcome: str = ""  # one of OUTCOMES once settled
    status: str = ""  # what stopped it, in words
    dispatch: str = ""  # "yes", "no", or "" where there is no verdict
    shape: str = ""
    command: list = field(default_factory=list)
    compiled_at: str = ""  # the optimization level on its compile lines, as the compiler obeys it
    layout: str = ""  # whether its tick methods sit where the pinned layout puts them
    compile_commands: list = field(default_factory=list)  # as the build ran them, paths made relative
    link_command: str = ""
    count: int = 0
    per_tick_ns: float = None
    per_tick_low_ns: float = None
    per_tick_high_ns: float = None
    ratio: float = None
    ratio_low: float = None
    ratio_high: float = None
    ratio_coverage: float = None
    p_value: float = None
    significant: str = ""
    instructions_per_tick: float = None
    startup_us: float = None
    samples_ns: list = field(default_factory=list)

    def stop(self, outcome, status):
        self.outcome, self.status = outcome, status
        say(f"  {self.name}: {status}")

    def record(self):
        """The row as the JSON keeps it."""
        d = asdict(self)
        d["expect"] = list(self.expect)
        return d

    def cells(self):
        """The row as the CSV keeps it: one cell a field."""
        d = self.record()
        d["flags"] = shlex.join(self.flags)
        d["expect"] = " or ".join(self.expect)
        return d


class Run:
    """One comparison: its settings, its rows, and how far it got."""

    def __init__(self, settings, variants, source, out):
        self.settings, self.source, self.out = settings, source, out
        self.rows = [Row(v.name, "variant", v.compiler, list(v.flags), v.expect, v.baseline) for v in variants]
        self.references = []
        self.partial = ""
        self.rounds_done = 0
        self.baseline = None
        self.notes = []
        self.twin = None  # the noise row, once there is a variant to time
        self.cpu = None  # the core every timed run is pinned to
        # The conditions as the run starts: the commit its builds are made from.
        self.machine = harness.conditions(source)

    # --- the stages -----------------------------------------------------------------------------------

    def build_all(self):
        for row in self.rows:
            compiler = shutil.which(row.compiler)
            if compiler is None:
                row.stop("missing", f"not found: {row.compiler}")
                continue
            row.version = harness.compiler_version(compiler)
            folder = self.out / harness.folder_name(row.name)
            log = folder.with_suffix(".log")
            say(f"building {row.name} ({row.version}; flags: {shlex.join(row.flags) or 'none'}) in {folder}")
            why = harness.build(self.source, folder, compiler, row.flags, ["flipper"], log)
            if why:
                row.stop("build failed", why)
                continue
            row.command = [str(folder / "flipper")]
            self.record_build(row, folder, "flipper")
            if not self.references:
                self.build_references(row, folder, log)

    def record_build(self, row, folder, target):
        """What the build of `row` ran and made: its command lines, the level they compile at, whether the
        layout held."""
        commands = [self.relative(c) for c in harness.build_commands(folder, target)]
        compiles = [c for c in commands if " -c " in c]
        row.compile_commands = compiles
        row.link_command = next((c for c in reversed(commands) if " -o " in c and " -c " not in c), "")
        tick = next((c for c in compiles if "flipper.cpp" in c), compiles[-1] if compiles else "")
        row.compiled_at = harness.compiled_at(tick) if tick else ""
        row.layout = harness.layout(folder / ("bench/" + target if target == REFERENCE_TARGET else target))
        if row.layout.startswith("not pinned"):
            say(f"  {row.name}: its flags undo the pinned layout ({row.layout})")

    def relative(self, text):
        """`text` with the run's folder as `.` and the source tree as `<source>`: a result holds no machine's
        paths."""
        return text.replace(str(self.out) + "/", "").replace(str(self.out), ".").replace(str(self.source), "<source>")

    def build_references(self, base, folder, log):
        self.references = [Row(reference_name(text, base.name), "reference", base.compiler, list(base.flags),
                               baseline=base.name, version=base.version) for _, text in REFERENCES]
        why = harness.build_more(folder, [REFERENCE_TARGET], log)
        for (kind, _), row in zip(REFERENCES, self.references):
            if why:
                row.stop("build failed", why)
            else:
                row.command = [str(folder / "bench" / REFERENCE_TARGET), kind]
                self.record_build(row, folder, REFERENCE_TARGET)

    def prove_all(self):
        """Proves every built variant, PROOFS at a time (the proof runs each program under valgrind, one
        core each), saying each verdict as it comes."""
        command = harness.proof_command(self.source, self.settings.smoke)
        rows = [row for row in self.rows if not row.outcome]
        if not rows:
            return
        say(f"proving {len(rows)} builds, {min(PROOFS, len(rows))} at a time")
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=PROOFS)
        try:
            futures = {pool.submit(harness.prove, command, row.command[0]): row for row in rows}
            for k, future in enumerate(concurrent.futures.as_completed(futures), 1):
                row, verdict = futures[future], future.result()
                row.dispatch, row.shape = verdict.dispatch, verdict.shape
                if verdict.exit == 0:
                    say(f"  proved {k} of {len(rows)}: {row.name}: {verdict.shape or 'full dispatch'}")
                else:
                    row.stop("not a full dispatch" if verdict.exit == 1 else "could not be judged", verdict.status())
        finally:
            # On Ctrl-C the proofs, in our process group, have had the signal too.
            pool.shutdown(wait=True, cancel_futures=True)

    def candidates(self):
        return [r for r in self.all_rows() if not r.outcome]

    def calibrate(self):
        ceiling = self.settings.timeout
        self.cpu = harness.quietest_cpu() if self.settings.pin else None
        allowed = sorted(os.sched_getaffinity(0))
        self.machine["timing"] = (f"each timed run on core {self.cpu}, the idlest of the {len(allowed)} allowed"
                                  if self.cpu is not None else f"timed runs free to move between the {len(allowed)} "
                                  "allowed cores")
        for row in self.candidates():
            say(f"counting instructions and calibrating: {row.name}")
            try:
                row.instructions_per_tick = harness.per_tick_instructions(row.command, harness.INSTRUCTION_COUNT, ceiling)
                row.count = harness.count_for(row.command, self.settings.run_seconds, ceiling,
                                              probe=10**5 if self.settings.smoke else 10**7, cpu=self.cpu)
            except harness.RunFailed as e:
                row.stop("run failed", f"run failed at calibration: {e}")
        if shutil.which("valgrind") is None:
            self.notes.append("valgrind not found: no instruction counts.")

    def add_twin(self):
        """The first variant to be timed, timed a second time each round as a row of its own: its ratio to
        itself is how far this run's figures move with nothing changed."""
        base = next((r for r in self.candidates() if r.kind == "variant"), None)
        if base is None:
            return
        self.twin = Row(twin_name(base.name), "noise", base.compiler, list(base.flags), base.expect, base.name,
                        version=base.version, dispatch=base.dispatch, shape=base.shape, command=list(base.command),
                        compiled_at=base.compiled_at, layout=base.layout, count=base.count,
                        instructions_per_tick=base.instructions_per_tick)

    def time_all(self):
        self.add_twin()
        timed = self.candidates()
        if not timed:
            return
        timeout = harness.run_timeout(self.settings.run_seconds, self.settings.timeout)
        say(f"start-up: {self.settings.startup_runs} rounds of every build at count 0")
        startup = harness.rounds(timed, self.settings.startup_runs,
                                 lambda r: harness.run_once([*r.command, "0"], timeout, self.cpu))
        self.fail_rows(startup, "at count 0")
        if startup.interrupted:
            raise KeyboardInterrupt
        idle = {}
        for r in self.candidates():
            r.startup_us = harness.median(wall for _, wall in startup.results[r]) * 1e6
            idle[r] = harness.median(process for process, _ in startup.results[r])

        def one(r):
            process, _ = harness.run_once([*r.command, str(r.count)], timeout, self.cpu)
            return harness.ns_a_tick(process, idle[r], r.count)

        n = self.settings.rounds
        times = harness.rounds(self.candidates(), n, one, lambda k, total: say(f"timing round {k} of {total}"),
                               passes=self.settings.passes)
        self.fail_rows(times, "at the timing count")
        self.rounds_done = times.completed
        for r in self.candidates():
            r.samples_ns = times.results[r]
        if times.interrupted:
            self.partial = f"interrupted after {times.completed} of {n} rounds"
        self.summarise()

    def fail_rows(self, rounds, when):
        for row, why in rounds.failed.items():
            row.stop("run failed", f"run failed {when}: {why}")
        return bool(rounds.failed)

    def summarise(self):
        timed = [r for r in self.candidates() if r.samples_ns]
        by_name = {r.name: r for r in timed}
        self.baseline = next((r for r in timed if r.kind == "variant"), None)
        for r in timed:
            r.outcome = "timed"
            r.per_tick_ns = harness.median(r.samples_ns)
            interval = harness.median_interval(r.samples_ns)
            if interval:
                r.per_tick_low_ns, r.per_tick_high_ns, _ = interval
            base = by_name.get(r.baseline) if r.baseline else self.baseline
            if base is None:
                r.significant = f"no ratio: its baseline {r.baseline or '(no variant)'} was not timed"
                continue
            r.baseline = base.name
            if r is base:
                r.ratio, r.significant = 1.0, "baseline"
                continue
            p = harness.paired(r.samples_ns, base.samples_ns)
            r.ratio, r.p_value, r.significant = p.ratio, p.p_value, p.verdict()
            if p.interval:
                r.ratio_low, r.ratio_high, r.ratio_coverage = p.interval
        for r in self.candidates():
            if not r.outcome:
                r.outcome, r.status = "run failed", "no round completed"

    # --- the report -----------------------------------------------------------------------------------

    def all_rows(self):
        return self.rows + self.references + ([self.twin] if self.twin else [])

    def settle_unreached(self):
        for r in self.all_rows():
            if not r.outcome:
                r.outcome, r.status = "", "not reached: the run was interrupted"

    def noise_floor(self):
        """How far this run's ratios move with nothing changed, in per cent: the larger distance from 1 of
        the twin's ratio interval; None where it has none."""
        t = self.twin
        if t is None or t.ratio_low is None:
            return None
        return 100 * max(t.ratio_high - 1, 1 - t.ratio_low)

    def write(self):
        report.write_all(self, say)

    def relative_record(self, row):
        """The row as the JSON keeps it, with no path of this machine: a result can be committed."""
        d = row.record()
        d["command"] = [self.relative(c) for c in row.command]
        d["compiler"], d["status"] = self.relative(row.compiler), self.relative(row.status)
        return d

    def unexpected(self):
        return [r for r in self.all_rows() if r.outcome not in r.expect]


def _first_interrupt(signum, frame):
    # The first Ctrl-C ends the run; the ones after it would only cut short the writing of what it measured.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    raise KeyboardInterrupt


def compare(settings, variants, origin, source, out):
    """Builds, proves and times `variants`; writes the results to `out`. Returns the exit status."""
    previous = signal.getsignal(signal.SIGINT)
    run = None
    interrupted = False
    try:
        if previous is not signal.SIG_IGN:
            signal.signal(signal.SIGINT, _first_interrupt)
        out.mkdir(parents=True, exist_ok=True)
        harness.remove_stale(out, RESULTS)
        say(f"compare: {len(variants)} variants from {origin}: {', '.join(v.name for v in variants) or 'none'}")
        cleared = harness.environment_cleared()
        if cleared:
            say("  builds run without " + ", ".join(f"{k}={v!r}" for k, v in cleared.items()))
        run = Run(settings, variants, source, out)
        run.build_all()
        run.prove_all()
        run.calibrate()
        run.time_all()
        interrupted = bool(run.partial)
    except KeyboardInterrupt:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        interrupted = True
        if run is None:
            signal.signal(signal.SIGINT, previous)
            say("compare: interrupted before anything was built: nothing written")
            return 130
        run.partial = run.partial or "interrupted before the timing rounds ended: no row was timed"
        for r in run.all_rows():
            r.samples_ns = []
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        return report_and_status(run, interrupted)
    finally:
        signal.signal(signal.SIGINT, previous)


def report_and_status(run, interrupted):
    if interrupted:
        run.settle_unreached()
    say("")
    run.write()
    if interrupted:
        say(f"compare: {run.partial}")
        return 130
    wrong = run.unexpected()
    for r in wrong:
        say(f"compare: {r.name}: expected {' or '.join(r.expect)}, got {r.outcome or 'nothing'} "
            f"({r.status or 'timed'})")
    if run.baseline is None:
        say("compare: no variant could be timed")
        return 1
    return 1 if wrong else 0


class _Parser(argparse.ArgumentParser):
    """Refuses a command line as argparse does, and like every other refusal leaves no earlier results
    in --out to be taken for this run's."""

    def error(self, message):
        words = sys.argv[1:] if self.argv is None else self.argv
        out = next((Path(w.split("=", 1)[1]) for w in words if w.startswith("--out=")), None)
        if out is None and "--out" in words and words.index("--out") + 1 < len(words):
            out = Path(words[words.index("--out") + 1])
        if out is not None and out.is_dir():
            harness.remove_stale(out, merge.MERGED if any(w.startswith("--merge") for w in words) else RESULTS)
        super().error(message)


def main(argv=None):
    parser = _Parser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.argv = argv
    parser.add_argument("--source", type=Path, help="flipper's source tree (required unless --merge)")
    parser.add_argument("--out", type=Path, required=True, help="where to build each variant and write results")
    parser.add_argument("--variants", help="a TOML file of variants (default: FLIPPER_COMPARE_VARIANTS)")
    parser.add_argument("--rounds", type=int, default=Settings.rounds, help="timing rounds, at least 1; intervals "
                        f"and significance need {harness.MIN_ROUNDS} (default 31)")
    parser.add_argument("--seconds", type=float, default=Settings.seconds, help="process time each program takes a round, at "
                        "least 0.04 a pass (default 0.25)")
    parser.add_argument("--startup-runs", type=int, default=Settings.startup_runs,
                        help="rounds at count 0 for the start-up time")
    parser.add_argument("--timeout", type=float, default=Settings.timeout,
                        help="the most any one run may take before it counts as hung (default 120 s); a timed "
                             "run may take twenty times its share of --seconds, at least 5 s, at most this")
    parser.add_argument("--passes", type=int, default=Settings.passes, help="runs of each program a round, the "
                        "fastest kept; --seconds is split among them (default 5)")
    parser.add_argument("--no-pin", dest="pin", action="store_false", help="let the timed runs move between "
                        "the allowed cores (default: every one on the idlest core as the timing starts)")
    parser.add_argument("--smoke", action="store_true", help="a quick pass: 3 rounds, small counts; no figure "
                        "means anything")
    parser.add_argument("--merge", nargs="+", type=Path, metavar="JSON",
                        help="render these compare.json files of several machines as one table and chart")
    args = parser.parse_args(argv)
    out = args.out.resolve()
    if args.merge:
        return merge.merge(args.merge, out, say)

    refuse = parser.error

    if args.source is None:
        refuse("--source is required")
    if not (args.source / "CMakeLists.txt").is_file():
        refuse(f"--source {args.source}: no CMakeLists.txt there: not a source tree")
    if args.rounds < 1:
        refuse("--rounds: at least 1 round is needed for a time, "
               f"{harness.MIN_ROUNDS} for an interval or a significant difference")
    if args.startup_runs < 1:
        refuse("--startup-runs: at least 1")
    if not math.isfinite(args.timeout) or args.timeout <= 0:
        refuse("--timeout: a positive number of seconds")
    if args.passes < 1 or (not args.smoke and args.seconds / args.passes < 0.04):
        refuse("--seconds / --passes: each run must take 0.04 s or more to be timed (start-up is about 0.5 ms)")
    try:
        variants, origin = choose_variants(args.variants)
    except VariantError as e:
        refuse(str(e))
    settings = (Settings.smoke_run(args.timeout, args.passes, args.pin) if args.smoke else
                Settings(args.rounds, args.seconds, args.startup_runs, args.timeout, passes=args.passes, pin=args.pin))
    return compare(settings, variants, origin, args.source.resolve(), out)


if __name__ == "__main__":
    sys.exit(main())
