"""The one way the harness measures builds, for compare and the layout sweep alike: build each in a folder
of its own, in several link layouts; prove every program a full dispatch; count its instructions and
calibrate it; then time every proven program side by side in rounds.

A layout is the same build with a padding of code linked ahead of the project's objects, which moves
all of it (bench/padding.cpp). Two builds that run the same instructions can differ in time by where
the linker put them, by more than what the variants are run to show; one link is one draw of that. So a
row is timed in several layouts, and its ratio is over them.

Each round runs on another core of the allowed set and in another layout of every row, in turn; each
timed process gets an environment of a random size, which moves its stack. Both vary inside a run what would otherwise stay fixed for one
run and change for the next, so that a run's interval includes them.
"""

import concurrent.futures
import math
import random
from dataclasses import dataclass, field
from pathlib import Path

from . import builds, processes, running, stats
from .output import say

#: The references: flipper's run with each tick made another way (bench/reference.hpp).
REFERENCE_TARGET = "flipper_reference"
#: The paddings of compare's layouts after the program as built: beyond a page, and not a multiple of the
#: pinned layout's 64 bytes, so that what the pinned layout does not pin moves within its lines too.
COMPARE_PADDINGS = (1104, 2128)
#: Proofs run at once: each runs the program under valgrind, a core each.
PROOFS = 4


@dataclass(frozen=True)
class Layout:
    name: str  # "as built" or "+N bytes"
    padding: int = 0

    @classmethod
    def of(cls, padding):
        return cls("as built" if padding == 0 else f"+{padding} bytes", padding)


def layouts_of(paddings):
    """The program as built, then one layout a padding."""
    return [Layout.of(0)] + [Layout.of(p) for p in paddings]


def target_of(base, layout):
    """The CMake target of `base` ("flipper" or REFERENCE_TARGET) in `layout` (bench/CMakeLists.txt)."""
    if layout.padding == 0:
        return base
    return f"flipper_padded_{layout.padding}" if base == "flipper" else f"{base}_padded_{layout.padding}"


def program_path(folder, base, layout):
    target = target_of(base, layout)
    return Path(folder) / (target if target == "flipper" else f"bench/{target}")


@dataclass(eq=False)
class Program:
    """One timed program: a row's build in one layout."""
    layout: Layout
    argv: list  # up to the count
    verdict: object = None  # builds.Verdict, once proven
    startup: float = None  # process seconds at count 0, the median
    startup_wall: float = None


@dataclass(eq=False)
class Row:
    name: str
    kind: str  # "variant", "reference" or "noise"
    compiler: str
    flags: list
    expect: tuple = ("timed",)
    baseline: str = ""  # the row its ratio is to, once timed
    version: str = ""
    outcome: str = ""  # one of variants.OUTCOMES once settled
    status: str = ""  # what stopped it, in words
    dispatch: str = ""  # "yes", "no", or "" where there is no verdict
    shape: str = ""
    programs: list = field(default_factory=list)  # Program, "as built" first
    compiled_at: str = ""  # the optimization level on its compile lines, as the compiler obeys it
    layout: str = ""  # whether its tick methods sit where the pinned layout puts them
    compile_commands: list = field(default_factory=list)  # as the build ran them, paths made relative
    link_command: str = ""
    count: int = 0
    count_capped: bool = False
    calibration_seconds: float = None  # process seconds of the calibration run at `count`
    timed_seconds: list = field(default_factory=list)  # process seconds of every timed run
    per_tick_ns: float = None
    per_tick_low_ns: float = None
    per_tick_high_ns: float = None
    ratio: float = None
    ratio_low: float = None
    ratio_high: float = None
    ratio_coverage: float = None
    p_value: float = None
    significant: str = ""
    same_work: bool = None  # the same instructions a tick as its baseline, where both were counted
    instructions_per_tick: float = None
    instruction_count: int = None  # the count at which they were counted
    startup_us: float = None
    samples_ns: list = field(default_factory=list)  # a round's least time a tick, every completed round
    sample_layouts: list = field(default_factory=list)  # the layout of each sample
    sample_cores: list = field(default_factory=list)  # the core of each sample, or None unpinned

    def stop(self, outcome, status):
        self.outcome, self.status = outcome, status
        say(f"  {self.name}: {status}")

    @property
    def command(self):
        """The program as built, up to the count."""
        return self.programs[0].argv if self.programs else []


@dataclass(frozen=True)
class Settings:
    """How a run measures."""
    rounds: int = 32
    seconds: float = 0.25  # process time each program takes a round
    startup_runs: int = 21
    timeout: float = 120.0  # the most any one run may take
    smoke: bool = False
    passes: int = 5  # runs of each program a round, its least kept; `seconds` is split among them
    pin: bool = True  # every run on one core: each round on another of the allowed, in turn
    paddings: tuple = COMPARE_PADDINGS  # the layouts beyond the program as built
    build_timeout: float = builds.BUILD_TIMEOUT
    seed: int = 0  # of the pass orders and the environment pads

    @property
    def run_seconds(self):
        """The process time of one run."""
        return self.seconds / self.passes

    @classmethod
    def smoke_run(cls, timeout=120.0, passes=5, pin=True, paddings=COMPARE_PADDINGS):
        return cls(rounds=3, seconds=0.01, startup_runs=3, timeout=timeout, smoke=True, passes=passes, pin=pin,
                   paddings=paddings)


class Measurement:
    """The stages, each over rows: build, prove, calibrate, time."""

    def __init__(self, settings, source, out):
        self.settings, self.source, self.out = settings, Path(source), Path(out)
        self.layouts = layouts_of(settings.paddings)
        self._scratch = self.out / "runs"
        self.cores = running.cores_for_rounds() if settings.pin else []
        self.rng = random.Random(settings.seed)
        # Not from the seed: a program must not be able to know it.
        self.drawn_instruction_count = random.SystemRandom().choice(running.DRAWN_INSTRUCTION_COUNTS)

    @property
    def scratch(self):
        """Where every program runs: what one writes (gmon.out of a -pg build) lands here, not in the
        user's folder."""
        self._scratch.mkdir(exist_ok=True)
        return self._scratch

    # --- building -------------------------------------------------------------------------------------

    def folder(self, name):
        return self.out / builds.folder_name(name)

    def build_row(self, row, compiler, targets=("flipper",), cache=None, folder=None):
        """Builds `row` (a variant) with `compiler` in every layout in its own folder (by default named after
        the row); False, with the row stopped, where it did not build."""
        folder = folder or self.folder(row.name)
        log = Path(str(folder) + ".log")
        cache = {"FLIPPER_LAYOUT_PADDINGS": ";".join(str(p) for p in self.settings.paddings) or "0",
                 **(cache or {})}
        wanted = [target_of(t, layout) for t in targets for layout in self.layouts]
        why = builds.build(self.source, folder, compiler, row.flags, wanted, log, cache,
                           self.settings.build_timeout)
        if why:
            row.stop("build failed", why)
            return False
        row.programs = [Program(layout, [str(program_path(folder, targets[0], layout))]) for layout in self.layouts]
        return True

    def build_more(self, folder, targets, kind=None):
        """Builds `targets` (their layouts too) in the configured `folder`: the programs of each, in layout
        order, or why not."""
        wanted = [target_of(t, layout) for t in targets for layout in self.layouts]
        why = builds.build_more(folder, wanted, Path(str(folder) + ".log"), self.settings.build_timeout)
        if why:
            return why
        return {t: [Program(layout, [str(program_path(folder, t, layout)), *([kind] if kind else [])])
                    for layout in self.layouts] for t in targets}

    # --- proving --------------------------------------------------------------------------------------

    def prove(self, rows, extra=()):
        """Proves every program of `rows`, PROOFS at a time (the proof runs each under valgrind, one core
        each), the program as built with every command line, the others, the same code moved, with the
        ordinary ones; says each verdict as it comes. Returns the verdicts by program."""
        jobs = [(row, p) for row in rows for p in row.programs]
        if not jobs:
            return {}
        full = builds.proof_command(self.source, self.settings.smoke, extra)
        quick = builds.proof_command(self.source, True, extra)
        say(f"proving {len(jobs)} programs, {min(PROOFS, len(jobs))} at a time")
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=PROOFS)
        try:
            futures = {pool.submit(builds.prove, full if p.layout.padding == 0 else quick, p.argv[0],
                                   cwd=self.scratch): (row, p) for row, p in jobs}
            pending, k = set(futures), 0
            while pending:
                # Short waits: a signal's handler runs in this thread only when it runs Python again.
                done, pending = concurrent.futures.wait(pending, timeout=0.2,
                                                        return_when=concurrent.futures.FIRST_COMPLETED)
                for future in done:
                    k += 1
                    row, program = futures[future]
                    program.verdict = v = future.result()
                    say(f"  proved {k} of {len(jobs)}: {row.name}, {program.layout.name}: "
                        f"{v.shape or v.status() or 'full dispatch'}")
        except BaseException:
            # An interrupt: every proof and the programs it runs end with their groups.
            processes.end_all()
            raise
        finally:
            pool.shutdown(wait=True, cancel_futures=True)
            processes.end_strays()
        return {p: p.verdict for _, p in jobs}

    # --- calibrating ----------------------------------------------------------------------------------

    def calibrate(self, rows, instructions=True):
        """Finds the count at which each row's program as built takes a run's share of --seconds, and counts
        its instructions a tick (callgrind) at that count, or where callgrind would take long at it, at the
        run's count drawn at random; a row whose run fails is stopped."""
        ceiling = self.settings.timeout
        for row in rows:
            say(f"calibrating and counting instructions: {row.name}")
            try:
                c = running.count_for(row.command, self.settings.run_seconds, ceiling,
                                      probe=10**5 if self.settings.smoke else 10**7, cpu=self.core(0),
                                      cwd=self.scratch)
                row.count, row.count_capped, row.calibration_seconds = c.count, c.capped, c.seconds
                self.check_strays()
                if instructions:
                    counted = running.instruction_count(row.count, self.drawn_instruction_count)
                    row.instructions_per_tick = running.per_tick_instructions(row.command, counted, ceiling,
                                                                              cwd=self.scratch)
                    row.instruction_count = counted if row.instructions_per_tick is not None else None
            except running.RunFailed as e:
                row.stop("run failed", f"run failed at calibration: {e}")

    # --- timing ---------------------------------------------------------------------------------------

    def core(self, r):
        """The core of round r: another than the round before's, each core meeting each layout in turn (the
        pairs of r mod layouts and r mod cores repeat every lcm of the two; a shift of one core after each
        such cycle reaches the pairs they miss where the two numbers share a factor)."""
        if not self.cores:
            return None
        n = len(self.cores)
        return self.cores[(r + r // math.lcm(n, len(self.layouts))) % n]

    @staticmethod
    def layout_index(r, n):
        """The layout of round r, of a row's n: each in turn, so that every part of the run has each."""
        return r % n

    def check_strays(self):
        ended = processes.end_strays()
        if ended:
            raise running.RunFailed(f"left {ended} process{'es' if ended > 1 else ''} running when it ended "
                                    "(killed)")

    def run(self, program, args, r):
        process, wall = running.run_once([*program.argv, *args], self.run_timeout(), self.core(r),
                                         running.padded_environment(self.rng), self.scratch)
        self.check_strays()
        return process, wall

    def run_timeout(self):
        return running.run_timeout(self.settings.run_seconds, self.settings.timeout)

    def startup(self, rows, failed):
        """Each program's start-up: the median of --startup-runs rounds at count 0, every program of every
        row each round. Rows whose runs fail are added to `failed`; returns False on an interrupt."""
        programs = [(row, p) for row in rows for p in row.programs]
        say(f"start-up: {self.settings.startup_runs} rounds of every program at count 0")
        result = running.rounds(programs, self.settings.startup_runs, lambda c, r: self.run(c[1], ["0"], r),
                                seed=self.settings.seed)
        for (row, _), why in result.failed.items():
            failed.setdefault(row, f"at count 0: {why}")
        for (row, p), times in result.results.items():
            if times:
                p.startup = stats.median(t for t, _ in times)
                p.startup_wall = stats.median(w for _, w in times)
        if result.interrupted:
            raise result.interrupted

    def time_rows(self, rows, progress=True):
        """Times `rows` in rounds, each round one layout of each row (the same for all, in turn), on one
        core; keeps each row's least time a tick of the round. Returns running.Rounds, failures by row."""
        failed = {}
        self.startup(rows, failed)
        rows = [r for r in rows if r not in failed]

        def one(row, r):
            program = row.programs[self.layout_index(r, len(row.programs))]
            process, _ = self.run(program, [str(row.count)], r)
            row.timed_seconds.append(process)
            return running.ns_a_tick(process, program.startup, row.count)

        n = self.settings.rounds
        result = running.rounds(rows, n, one, (lambda k, total: say(f"timing round {k} of {total}")) if progress
                                else None, passes=self.settings.passes, seed=self.settings.seed + 1)
        for row, why in result.failed.items():
            failed.setdefault(row, f"at the timing count: {why}")
        for row in rows:
            if row in result.results:
                row.samples_ns = result.results[row]
                row.sample_layouts = [row.programs[self.layout_index(r, len(row.programs))].layout.name
                                      for r in range(result.completed)]
                row.sample_cores = [self.core(r) for r in range(result.completed)]
        result.failed = failed
        return result

    def time_programs(self, rows):
        """Times every program of `rows` in every round (the layout sweep: a figure for each layout).
        Returns running.Rounds keyed by (row, program), failures by (row, program)."""
        programs = [(row, p) for row in rows for p in row.programs]
        failed = {}
        start = running.rounds(programs, self.settings.startup_runs, lambda c, r: self.run(c[1], ["0"], r),
                               seed=self.settings.seed)
        if start.interrupted:
            raise start.interrupted
        for c, why in start.failed.items():
            failed[c] = f"at count 0: {why}"
        for (row, p), times in start.results.items():
            p.startup = stats.median(t for t, _ in times)
        programs = [c for c in programs if c not in failed]
        seconds = {}

        def one(c, r):
            row, program = c
            process, _ = self.run(program, [str(row.count)], r)
            seconds.setdefault(c, []).append(process)
            return running.ns_a_tick(process, program.startup, row.count)

        result = running.rounds(programs, self.settings.rounds, one,
                                lambda k, total: say(f"timing round {k} of {total}"), passes=self.settings.passes,
                                seed=self.settings.seed + 1)
        failed.update({c: f"at the timing count: {why}" for c, why in result.failed.items()})
        for c in list(result.results):
            why = self.not_its_work(c[0], seconds.get(c, []), result.results[c])
            if why:
                failed[c] = why
                del result.results[c]
        result.failed = failed
        return result

    def not_its_work(self, row, seconds, samples):
        """Why the timed runs of `row` cannot be what its calibration measured, or "": runs that took far less
        than the calibration run at the same count did not do the work they were asked for (a program that
        skips it at that count, or one whose time is not its own), and a ratio of them would mislead."""
        took = stats.median(seconds) if seconds else None
        if took is not None and row.calibration_seconds is not None and took < row.calibration_seconds / 3:
            return (f"its timed runs took {took:.4f} s, under a third of the {row.calibration_seconds:.4f} s its "
                    "calibration run took at the same count: not the work it was calibrated for")
        if any(s <= 0 for s in samples):
            return "a round's time a tick is not positive: its runs took less than its start-up"
        return ""
