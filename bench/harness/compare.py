"""What does a virtual call cost here, with each compiler and set of flags at hand?

A row is a variant: a compiler with flags. For each, builds the shipped configuration (the `release`
preset: static, -O3, the pinned layout) with the variant's compiler, its flags after every other flag on
every compile and link line, in a folder of its own, in three link layouts (as built, and with 1104 and
2128 bytes of code linked ahead of it); runs the dispatch proof on every program (four at a time); and
times every build that the proof finds a full dispatch side by side, in rounds. Every round runs every
build --passes times, each pass in an order drawn at random, and keeps each one's fastest run; each
round runs on another of the allowed cores and in another layout of every build, in turn; every timed
process gets an environment of a random size, which moves its stack. A build the proof rejects gets
its shape and no time; one the proof cannot judge says why. Beside them, timed in the same rounds and
built with the first variant the proof accepts, the same run with each tick a direct call, a call
through a C-style table of function pointers, and inlined; and the first variant timed a second time,
whose ratio to itself is the run's noise floor: differences below it are not resolved.

A row's ratio is to its baseline, paired by round: the Hodges-Lehmann estimate over 8 batches of
consecutive rounds (each batch's median log ratio), its interval from the signed-rank distribution of
the batches, its test the signed-rank test on them. Where a row runs the same instructions a tick as
its baseline and still differs in time, the table says "same work": the difference is where the code
and the data sit, not what the program does. Instructions are counted (callgrind) at the count a row is
timed at, or where that is beyond what callgrind counts quickly, at a count drawn at random for the run:
the table's note says which.

Variants: FLIPPER_COMPARE_VARIANTS (or --variants) names a TOML file of [[variant]] tables, each with
`name` (unique, also against the reference and noise rows' names, and against names that differ only
in their spaces), `compiler` (a name on PATH or a path; spaces allowed) and `flags` (a list of strings,
each one word of the compile and link lines exactly as given); `baseline` names the variant its ratio is
to (default: the first timed); `expect` (timed, missing, build failed, not a full dispatch, could not
be judged, run failed, or a list of them; default timed) says how the row may come out. Anything else in
the file, a value of the wrong type, text that is not UTF-8, a control character in a name, an empty or
blank flag, a flag that is a response file (@FILE), names that look alike (differing only in spaces or
in how their accents are composed) or a compiler path holding ; $ \\ or " (CMake would read it as
more than a path) refuses the run. Else FLIPPER_COMPARE_COMPILERS: compilers separated by spaces
(quoted as in a shell where a path holds one), no flags. Else every g++, g++-N, clang++ and clang++-N on PATH, one row a
program, named by its plainest name. The first variant is the baseline of the ratios.

A variant's flags come after every flag the preset and the project add, on every compile and link line
(CMake's FLIPPER_LAST_FLAGS_FILE, a response file the compiler reads itself: no shell sees them), so an
-O0 or -falign-functions=16 there is what the compiler obeys; each row records the command lines its
build ran, the level they compile at, and whether its tick methods still sit where the pinned layout
puts them. Builds run without what the environment would change them with unseen: CC, CXX, CFLAGS,
CPPFLAGS, CXXFLAGS, LDFLAGS, the compilers' search paths, every CMAKE_* variable (generator, build type,
toolchain file, launchers, flags; not CMAKE_BUILD_PARALLEL_LEVEL) and the compiler caches' (CCACHE_*,
SCCACHE_*, DISTCC_*, ICECC_*). The values cleared are recorded with the results.

Every process compare starts runs in a process group of its own with a timeout (builds
--build-timeout, each timed run twenty times its share of --seconds, at most --timeout), and is killed
with its group and reaped when it ends; compare is their subreaper, so that what leaves its group (a
`setsid` child) is found, killed, and reported in its row. Ctrl-C, SIGTERM and SIGHUP reach compare
alone: it ends every process it started, the proofs, valgrind and gnuplot among them, and writes what
was settled.

Writes a Markdown table to standard output, and compare.md, compare.csv, compare.json, compare.svg and
compare.png (gnuplot) to --out, all at once when the run ends: a run that cannot write them leaves the
earlier run's files as they were. A refused command line or variants file touches nothing in --out;
one run at a time may write to a folder. With --merge (and --out; any other option is refused), renders
the JSON files of runs on several machines as one table and chart, a column per machine, each headed by
what tells the machines apart.

Exit status: 0 every row came out as expected (by default: timed); 1 some row did not, no variant was
timed (each row says why, the others are reported), or the results could not be written; 2 the command
line, the variants file, the output folder or a file to merge is wrong, or another run holds the
folder; 128 + N on signal N (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP): what was settled is written,
marked partial.

Debian packages it needs: cmake ninja-build g++ clang python3 valgrind binutils, and gnuplot-nox for the
chart.
"""

import argparse
import fcntl
import math
import re
import shlex
import shutil
from dataclasses import asdict
from pathlib import Path

from . import builds, machine, merge, packages, processes, report, stats
from .output import say
from .pipeline import REFERENCE_TARGET, Measurement, Program, Row, Settings
from .running import INT32_MAX, RunFailed
from .variants import REFERENCES, VariantError, choose_variants, reference_name, twin_name
from .writers import WriteFailed, check_folder

#: Where the results go in --out.
RESULTS = report.RESULTS
LOCK = ".compare.lock"


def record(row, relative):
    """A row as the JSON keeps it, with no path of this machine: a result can be committed."""
    d = asdict(row)
    d["expect"] = list(row.expect)
    d["programs"] = [{"layout": p.layout.name, "command": [relative(c) for c in p.argv],
                      "dispatch": p.verdict.dispatch if p.verdict else "",
                      "shape": p.verdict.shape if p.verdict else "",
                      "startup_us": None if p.startup is None else p.startup * 1e6} for p in row.programs]
    del d["timed_seconds"]
    d["command"] = [relative(c) for c in row.command]
    d["compiler"], d["status"] = relative(row.compiler), relative(row.status)
    return d


def cells(row, relative):
    """A row as the CSV keeps it: one cell a field."""
    d = record(row, relative)
    d["flags"] = shlex.join(row.flags)
    d["expect"] = " or ".join(row.expect)
    return d


class Run:
    """One comparison: its settings, its rows, and how far it got."""

    def __init__(self, settings, variants, source, out):
        self.settings, self.source, self.out = settings, Path(source), Path(out)
        self.measurement = Measurement(settings, source, out)
        self.rows = [Row(v.name, "variant", v.compiler, list(v.flags), v.expect, v.baseline) for v in variants]
        self.references = []
        self.partial = ""
        self.interrupt = None  # the signal that ended the rounds, if one did
        self.rounds_done = 0
        self.baseline = None
        self.notes = []
        self.twin = None  # the noise row, once there is a variant to time
        self.machine = machine.conditions(source)
        m = self.measurement
        self.machine["timing"] = (
            f"each round on another of the allowed cores {', '.join(map(str, m.cores))}, in turn" if m.cores else
            f"timed runs free to move between the {self.machine['cores_usable']} allowed cores")
        self.machine["layouts"] = [layout.name for layout in m.layouts]

    # --- the stages -----------------------------------------------------------------------------------

    def build_all(self):
        for row in self.rows:
            compiler = shutil.which(row.compiler)
            if compiler is None:
                row.stop("missing", packages.missing_compiler(self.source, row.compiler))
                continue
            row.version = builds.compiler_version(compiler)
            folder = self.measurement.folder(row.name)
            say(f"building {row.name} ({row.version}; flags: {shlex.join(row.flags) or 'none'}) in {folder}")
            if self.measurement.build_row(row, compiler):
                self.record_build(row, folder, "flipper")

    def record_build(self, row, folder, target):
        """What the build of `row` ran and made: its command lines, the level they compile at, whether the
        layout held."""
        commands = [self.relative(c) for c in builds.build_commands(folder, target, row.flags)]
        compiles = [c for c in commands if " -c " in c]
        row.compile_commands = compiles
        row.link_command = next((c for c in reversed(commands) if " -o " in c and " -c " not in c), "")
        tick = next((c for c in compiles if "flipper.cpp" in c), compiles[-1] if compiles else "")
        row.compiled_at = builds.compiled_at(tick) if tick else ""
        row.layout = builds.layout(row.programs[0].argv[0])
        if row.layout.startswith("not pinned"):
            say(f"  {row.name}: its flags undo the pinned layout ({row.layout})")

    def relative(self, text):
        """`text` with the run's folder as `.` and the source tree as `<source>`, each where it is a whole
        path: a result holds no machine's paths."""
        for path, shown in sorted(((str(self.out), "."), (str(self.source), "<source>")), key=lambda p: -len(p[0])):
            text = _replace_path(text, path, shown)
        return text

    def prove_all(self):
        """Proves every layout of every built variant; a row is timed in the layouts the proof accepts,
        and the program as built decides the row's verdict."""
        rows = [row for row in self.rows if not row.outcome]
        self.measurement.prove(rows)
        for row in rows:
            verdict = row.programs[0].verdict
            row.dispatch, row.shape = verdict.dispatch, verdict.shape
            if verdict.exit != 0:
                row.stop("not a full dispatch" if verdict.exit == 1 else "could not be judged", verdict.status())
                continue
            dropped = [p for p in row.programs if p.verdict.exit != 0]
            if dropped:
                row.programs = [p for p in row.programs if p.verdict.exit == 0]
                self.notes.append(f"{row.name}: not timed in {', '.join(p.layout.name for p in dropped)}, which "
                                  f"the proof did not accept ({'; '.join(p.verdict.status() for p in dropped)}).")

    def build_references(self):
        """The references, built with the first variant the proof accepted, in its folder."""
        base = next((r for r in self.rows if not r.outcome), None)
        if base is None:
            return
        folder = self.measurement.folder(base.name)
        self.references = [Row(reference_name(text, base.name), "reference", base.compiler, list(base.flags),
                               baseline=base.name, version=base.version) for _, text in REFERENCES]
        say(f"building the references with {base.name}")
        for (kind, _), row in zip(REFERENCES, self.references):
            built = self.measurement.build_more(folder, [REFERENCE_TARGET], kind)
            if isinstance(built, str):
                row.stop("build failed", built)
                continue
            row.programs = built[REFERENCE_TARGET]
            self.record_build(row, folder, REFERENCE_TARGET)

    def candidates(self):
        return [r for r in self.all_rows() if not r.outcome]

    def calibrate(self):
        self.measurement.calibrate(self.candidates(), instructions=shutil.which("valgrind") is not None)
        if shutil.which("valgrind") is None:
            self.notes.append("valgrind not found: no instruction counts.")
        counted = instructions_note(self.candidates(), self.measurement.drawn_instruction_count)
        if counted:
            self.notes.append(counted)
        for row in self.candidates():
            if row.count_capped:
                self.notes.append(f"{row.name}: timed at the largest count, {INT32_MAX}, whose runs take "
                                  f"{row.calibration_seconds:.3f} s, not the {self.settings.run_seconds:g} s asked "
                                  "for.")

    def add_twin(self):
        """The first variant to be timed, timed a second time each round as a row of its own: its ratio to
        itself is how far this run's figures move with nothing changed."""
        base = next((r for r in self.candidates() if r.kind == "variant"), None)
        if base is None:
            return
        self.twin = Row(twin_name(base.name), "noise", base.compiler, list(base.flags), base.expect, base.name,
                        version=base.version, dispatch=base.dispatch, shape=base.shape,
                        programs=[Program(p.layout, list(p.argv), p.verdict) for p in base.programs],
                        compiled_at=base.compiled_at, layout=base.layout, count=base.count,
                        calibration_seconds=base.calibration_seconds, instructions_per_tick=base.instructions_per_tick,
                        instruction_count=base.instruction_count)

    def time_all(self):
        self.add_twin()
        timed = self.candidates()
        if not timed:
            return
        result = self.measurement.time_rows(timed)
        for row, why in result.failed.items():
            row.stop("run failed", f"run failed {why}")
        self.rounds_done = result.completed
        if result.interrupted:
            self.interrupt = processes.signal_of(result.interrupted)
            self.partial = f"interrupted after {result.completed} of {self.settings.rounds} rounds"
        self.summarise()

    def summarise(self):
        for r in self.candidates():
            if r.samples_ns:
                why = self.measurement.not_its_work(r, r.timed_seconds, r.samples_ns)
                if why:
                    r.stop("run failed", f"run failed: {why}")
        timed = [r for r in self.candidates() if r.samples_ns]
        by_name = {r.name: r for r in timed}
        self.baseline = next((r for r in timed if r.kind == "variant"), None)
        for r in timed:
            r.outcome = "timed"
            r.per_tick_ns = stats.median(r.samples_ns)
            startups = [p.startup for p in r.programs if p.startup is not None]
            r.startup_us = stats.median(startups) * 1e6 if startups else None
            interval = stats.median_interval(stats.batch_values(r.samples_ns))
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
            p = stats.paired(r.samples_ns, base.samples_ns)
            r.ratio, r.p_value, r.significant = p.ratio, p.p_value, p.verdict()
            if p.interval:
                r.ratio_low, r.ratio_high, r.ratio_coverage = p.interval
            if r.instructions_per_tick is not None and base.instructions_per_tick is not None:
                r.same_work = round(r.instructions_per_tick, 2) == round(base.instructions_per_tick, 2)
                if r.same_work and p.significant:
                    r.significant = (f"same work ({same_instructions(r, base)}), {p.ratio:.3f}× in time: "
                                     f"placement (p = {p.p_value:.2g})")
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

    def relative_record(self, row):
        return record(row, self.relative)

    def relative_cells(self, row):
        return cells(row, self.relative)

    def unexpected(self):
        return [r for r in self.all_rows() if r.outcome not in r.expect]


def same_instructions(row, base):
    """What "same work" rests on, as it was measured."""
    counts = sorted({row.instruction_count, base.instruction_count})
    return f"the same instructions a tick at {' and '.join(map(_ticks, counts))} ticks"


def _ticks(count):
    """A count as the notes write it, its thousands apart: 812 345."""
    return f"{count:,}".replace(",", " ")


def instructions_note(rows, drawn):
    """At which counts the instructions a tick of `rows` were counted."""
    counted = [r for r in rows if r.instruction_count is not None]
    if not counted:
        return ""
    at_drawn = [r.name for r in counted if r.instruction_count != r.count]
    how = "callgrind's count of a run less its count at 0, over the run's 2 × count ticks"
    if not at_drawn:
        return f"Instructions a tick: {how}, each row's at the very count it is timed at."
    said = "every row" if len(at_drawn) == len(counted) else ", ".join(at_drawn)
    return (f"Instructions a tick: {how}; for {said}, timed at a count callgrind would take long at, at "
            f"{_ticks(drawn)} ticks, a count drawn at random for this run, which no program can know in advance"
            + ("" if len(at_drawn) == len(counted) else "; for the others, at the count each is timed at") + ".")


def _replace_path(text, path, shown):
    """`text` with `path` written as `shown` wherever it stands as a whole path, never where it begins a
    longer name (/tmp/x in /tmp/x.2); `path` followed by a separator and shown as "." loses both."""
    # A path begins a word, or follows a quote, an equals sign or a one-letter option (-I/path).
    whole = rf"(?:^|(?<=[\s'\"=,:])|(?<=\s-[A-Za-z]))" + re.escape(path)
    if shown == ".":
        text = re.sub(whole + "/", "", text)
    return re.sub(whole + r"(?![\w.+-])", lambda m: shown, text)


def compare(settings, variants, origin, source, out):
    """Builds, proves and times `variants`; writes the results to `out`. Returns the exit status."""
    run = None
    with processes.subreaper(), processes.ending_signals() as signals:
        try:
            say(f"compare: {len(variants)} variants from {origin}: {', '.join(v.name for v in variants) or 'none'}")
            cleared = builds.environment_cleared()
            if cleared:
                say("  builds run without " + ", ".join(f"{k}={v!r}" for k, v in cleared.items()))
            run = Run(settings, variants, source, out)
            run.build_all()
            run.prove_all()
            run.build_references()
            run.calibrate()
            run.time_all()
        except KeyboardInterrupt as e:
            processes.end_all()
            if run is None:
                say("compare: interrupted before anything was built: nothing written")
                return 128 + processes.signal_of(e)
            run.interrupt = processes.signal_of(e)
            run.partial = run.partial or "interrupted before the timing rounds ended: no row was timed"
            for r in run.all_rows():
                r.samples_ns = []
        finally:
            processes.end_strays()
        return report_and_status(run, signals)


def report_and_status(run, signals):
    """Writes the results and says how the run ended. A first signal while they are written (gnuplot may
    hang) ends the writing and the chart; the results are then written again, marked partial, without a
    chart, with every later signal ignored."""
    try:
        failed = _write(run)
    except KeyboardInterrupt as e:
        signals.quiet()
        processes.end_all()
        run.interrupt = processes.signal_of(e)
        run.partial = "interrupted while the results were written: no chart"
        failed = _write(run, charts=False)
    finally:
        signals.quiet()
    return failed or _status(run)


def _write(run, charts=True):
    """Writes the results; None where they were written, else the exit status."""
    signum = run.interrupt
    if signum is not None:
        run.settle_unreached()
    say("")
    try:
        report.write_all(run, say, charts)
    except WriteFailed as e:
        say(f"compare: {e}: the results are not written, and the folder keeps the earlier run's (the table "
            "above is all there is of this run)")
        return 128 + signum if signum is not None else 1
    return None


def _status(run):
    signum = run.interrupt
    if signum is not None:
        say(f"compare: {run.partial}")
        return 128 + signum
    wrong = run.unexpected()
    for r in wrong:
        say(f"compare: {r.name}: expected {' or '.join(r.expect)}, got {r.outcome or 'nothing'} "
            f"({r.status or 'timed'})")
    if run.baseline is None:
        say("compare: no variant could be timed")
        return 1
    return 1 if wrong else 0


#: The numbers the options take, as plain ASCII decimals: float() and int() would also read 1_0 as 10 and
#: digits of other scripts, which the command line shown to a reader would not say.
_INTEGER = re.compile(r"[0-9]+")
_DECIMAL = re.compile(r"(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")


def _whole(text):
    if not _INTEGER.fullmatch(text):
        raise argparse.ArgumentTypeError(f"must be a whole number in decimal digits (0-9), not {text!r}")
    return int(text)


def _seconds(text):
    value = float(text) if _DECIMAL.fullmatch(text) else math.nan
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"must be a finite number of seconds above 0 in decimal digits (0-9), "
                                         f"not {text!r}")
    return value


def _folder(text):
    """--out: a path that names a folder of its own, and that every tool the run hands it to reads as it
    stands."""
    if not text:
        raise argparse.ArgumentTypeError("must name a folder: an empty path would be the current folder")
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise argparse.ArgumentTypeError(f"{text!r} is not UTF-8: CMake cannot build in it") from None
    return Path(text)


def parser():
    p = argparse.ArgumentParser(prog="compare.py", description=__doc__, allow_abbrev=False,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--source", type=Path, help="flipper's source tree (required unless --merge)")
    p.add_argument("--out", type=_folder, required=True, help="where to build each variant and write results")
    p.add_argument("--variants", help="a TOML file of variants (default: FLIPPER_COMPARE_VARIANTS)")
    p.add_argument("--rounds", type=_whole, default=Settings.rounds, help="timing rounds, at least 1; intervals "
                   f"and significance need {stats.MIN_ROUNDS} (default {Settings.rounds}: {stats.BATCHES} batches "
                   f"of {Settings.rounds // stats.BATCHES})")
    p.add_argument("--seconds", type=_seconds, default=Settings.seconds, help="process time each program takes "
                   "a round, at least 0.04 a pass (default 0.25)")
    p.add_argument("--startup-runs", type=_whole, default=Settings.startup_runs,
                   help="rounds at count 0 for the start-up time")
    p.add_argument("--timeout", type=_seconds, default=Settings.timeout,
                   help="the most any one run may take before it counts as hung (default 120 s); a timed "
                        "run may take twenty times its share of --seconds, at least 5 s, at most this")
    p.add_argument("--build-timeout", type=_seconds, default=Settings.build_timeout,
                   help=f"the most a configuration or a build may take (default {builds.BUILD_TIMEOUT} s)")
    p.add_argument("--passes", type=_whole, default=Settings.passes, help="runs of each program a round, the "
                   "fastest kept; --seconds is split among them (default 5)")
    p.add_argument("--layouts", type=_whole, default=1 + len(Settings.paddings),
                   help=f"link layouts of each build, the program as built first (default "
                        f"{1 + len(Settings.paddings)}, at most {1 + len(Settings.paddings)})")
    p.add_argument("--no-pin", dest="pin", action="store_false", help="let the timed runs move between "
                   "the allowed cores (default: each round on another of the allowed cores, in turn)")
    p.add_argument("--smoke", action="store_true", help="a quick pass: 3 rounds, small counts; no figure "
                   "means anything")
    p.add_argument("--merge", nargs="+", type=Path, metavar="JSON",
                   help="render these compare.json files of several machines as one table and chart "
                        "(with --out alone: every other option is refused)")
    return p


def main(argv=None):
    p = parser()
    args = p.parse_args(argv)
    out = args.out.resolve()
    if args.merge:
        unused = merge.unused_options(parser(), argv)
        if unused:
            p.error(f"--merge reads only the files given and --out, not {', '.join(unused)}")
        with processes.ending_signals():
            try:
                return merge.merge(args.merge, out, say)
            except KeyboardInterrupt as e:
                # gnuplot among them, which a hung chart would otherwise leave running.
                processes.end_all()
                say("compare --merge: interrupted: the merge is not written")
                return 128 + processes.signal_of(e)
    refuse = p.error
    if args.source is None:
        refuse("--source is required")
    if not (args.source / "CMakeLists.txt").is_file():
        refuse(f"--source {args.source}: no CMakeLists.txt there: not a source tree")
    if args.rounds < 1:
        refuse("--rounds: at least 1 round is needed for a time, "
               f"{stats.MIN_ROUNDS} for an interval or a significant difference")
    if args.startup_runs < 1:
        refuse("--startup-runs: at least 1")
    if args.passes < 1 or (not args.smoke and args.seconds / args.passes < 0.04):
        refuse("--seconds / --passes: each run must take 0.04 s or more to be timed (start-up is about 0.5 ms)")
    if args.seconds / args.passes >= args.timeout / 2:
        refuse(f"--seconds / --passes: a run of {args.seconds / args.passes:g} s cannot end within --timeout "
               f"{args.timeout:g} s")
    if not 1 <= args.layouts <= 1 + len(Settings.paddings):
        refuse(f"--layouts: from 1 to {1 + len(Settings.paddings)}")
    try:
        variants, origin = choose_variants(args.variants)
    except VariantError as e:
        refuse(str(e))
    for what, path in [("--out", out), ("--source", args.source.resolve())] + [
            (f"{v.name}: its compiler", shutil.which(v.compiler)) for v in variants]:
        c = builds.cmake_special(path or "")
        if c is not None:
            refuse(f"{what} {str(path)!r} holds {c!r}, which CMake reads as more than a character of a path")
    paddings = Settings.paddings[:args.layouts - 1]
    settings = (Settings.smoke_run(args.timeout, args.passes, args.pin, paddings) if args.smoke else
                Settings(args.rounds, args.seconds, args.startup_runs, args.timeout, passes=args.passes, pin=args.pin,
                         paddings=paddings, build_timeout=args.build_timeout))
    try:
        check_folder(out)
    except WriteFailed as e:
        say(f"compare: --out: {e}")
        return 2
    try:
        lock = open(out / LOCK, "a")
    except OSError as e:
        say(f"compare: --out: cannot write in {out}: {e.strerror}")
        return 2
    with lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            say(f"compare: another compare is writing to {out}; one run at a time in a folder")
            return 2
        return compare(settings, variants, origin, args.source.resolve(), out)
