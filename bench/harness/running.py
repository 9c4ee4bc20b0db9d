"""Running the programs that are timed: one run with its process time, a hung or failed run told apart,
the rounds that time several programs side by side, the count a run is timed at, and one definition of
a tick's time.

Times come from the kernel's accounting of each finished child (user + system time, from wait4) and from
the wall clock around it; instruction counts from callgrind.

What a run cannot control is made to vary inside it, so that its intervals include it: each round on
another core of the allowed set, and each timed process with an environment of a random size, which
moves its stack (Mytkowicz et al., "Producing wrong data without doing anything obviously wrong!",
ASPLOS 2009, found both to move times by more than the differences measured).
"""

import math
import os
import random
import re
import shutil
import signal
import time
from dataclasses import dataclass

from . import processes


class RunFailed(Exception):
    """A program did not run to a normal end: it could not start, crashed, exited non-zero or hung."""


def exit_reason(code):
    """What an exit code from waitstatus_to_exitcode says, in words."""
    if code < 0:
        try:
            return f"crashed ({signal.Signals(-code).name})"
        except ValueError:
            return f"crashed (signal {-code})"
    return f"exited with {code}"


_QUIET = [
    (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
    (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
    (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0),
]

#: The variable whose random size moves a timed program's stack; the program reads no variable.
PAD_VARIABLE = "FLIPPER_ENVIRONMENT_PAD"
#: Its longest value: a page, so that the stack's offset within a page takes every value.
PAD_MOST = 4096


def padded_environment(rng, base=None):
    """The environment `base` (ours by default) with a pad of a random size from 0 to PAD_MOST bytes."""
    env = dict(os.environ if base is None else base)
    env[PAD_VARIABLE] = "x" * rng.randrange(PAD_MOST + 1)
    return env


def run_once(argv, timeout, cpu=None, env=None, cwd=None):
    """Runs argv with no input or output, in a process group of its own, on the core `cpu` alone where it
    is given, in the environment `env` (ours by default) and the folder `cwd` (ours by default); returns
    (process seconds, wall seconds). Raises RunFailed when it cannot start, ends other than with status
    0, or runs past `timeout` seconds (then it is killed); raises the interrupt of a signal that ends a
    run. Whenever it returns or raises, the program and everything it started in its group have been
    ended and the program reaped. From the main thread alone: the core and the folder are this
    process's while the program starts.

    The signals that end a run are held back everywhere but in the wait for the program to end, so that
    one finds the program either not started or started, known and not yet reaped; one held back is
    raised as the function returns. In its own group, the program is out of the terminal's reach: Ctrl-C
    goes to the harness alone, which ends the program's group."""
    with processes.held() as mask:
        # posix_spawn cannot set a child's cores or folder; it takes this process's.
        allowed = os.sched_getaffinity(0) if cpu is not None else None
        here = os.getcwd() if cwd is not None else None
        try:
            if allowed is not None:
                os.sched_setaffinity(0, {cpu})
            if here is not None:
                os.chdir(cwd)
            start = time.perf_counter()
            try:
                pid = os.posix_spawn(argv[0], argv, os.environ if env is None else env, file_actions=_QUIET,
                                     setpgroup=0, setsigmask=mask)
            except OSError as e:
                raise RunFailed(f"could not be started: {e.strerror}") from e
        finally:
            if allowed is not None:
                os.sched_setaffinity(0, allowed)
            if here is not None:
                os.chdir(here)
        ready = processes.wait_for(pid, timeout, mask)
        processes.end_group(pid)
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - start
    if not ready:
        raise RunFailed(f"hung: killed after {timeout:g} s")
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise RunFailed(exit_reason(code))
    return usage.ru_utime + usage.ru_stime, wall


def instructions(argv, timeout, cwd=None):
    """Instructions the program executes, counted by callgrind; None without valgrind. Raises RunFailed
    as run_once does, and where the program ran as more than one process (callgrind counts each) or left
    one running. valgrind's temporary files (its FIFOs among them) go to a folder of its own in `cwd`,
    removed as it ends."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return None
    left = []
    try:
        with processes.own_tmpdir(cwd) as env:
            code, _, err = processes.output_of(
                [valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null", "--error-exitcode=125", *argv],
                timeout, cwd=cwd, env=env, left=left)
    except processes.CommandFailed as e:
        raise RunFailed(str(e)) from e
    if left and left[0]:
        raise RunFailed(f"left {left[0]} process{'es' if left[0] > 1 else ''} running under callgrind when it "
                        "ended (killed): a count of one process says nothing")
    if code is None:
        raise RunFailed(f"hung under callgrind: killed after {timeout:g} s")
    if code != 0:
        raise RunFailed(f"under callgrind: {exit_reason(code)}")
    counts = re.findall(r"Collected : (\d+)", err)
    if not counts:
        raise RunFailed("callgrind gave no instruction count")
    if len(counts) > 1:
        raise RunFailed(f"ran as {len(counts)} processes under callgrind: the count of one says nothing")
    return int(counts[0])


#: The count at which the scaling benchmark counts instructions a tick.
INSTRUCTION_COUNT = 100_000
#: The most ticks at which compare counts a row's instructions at the very count it times it at: callgrind
#: counts flipper's 2 × 20 million ticks in a few seconds.
TIMED_COUNT_COUNTED_UP_TO = 20_000_000
#: Where a row is timed at more, the counts one of which is drawn at random for the run's instruction counts,
#: so that no program can tell the counted run from the timed ones by its count.
DRAWN_INSTRUCTION_COUNTS = range(100_001, 1_000_000)


def instruction_count(timed_count, drawn):
    """The count at which to count the instructions of a row timed at `timed_count`: that count itself where
    callgrind counts it quickly, else `drawn`, the run's count drawn from DRAWN_INSTRUCTION_COUNTS."""
    return timed_count if 0 < timed_count <= TIMED_COUNT_COUNTED_UP_TO else drawn


def per_tick_instructions(command, count, timeout, cwd=None):
    """Instructions per tick of `command` + [COUNT] (two objects, `count` ticks each), start-up cancelled
    out; None without valgrind."""
    ticked = instructions([*command, str(count)], timeout, cwd)
    idle = instructions([*command, "0"], timeout, cwd)
    return None if ticked is None else (ticked - idle) / (2 * count)


INT32_MAX = 2**31 - 1
#: A calibration run must take this long for its time to say what a count costs.
CALIBRATION_SECONDS = 0.05


@dataclass(frozen=True)
class Calibration:
    """The count a program is timed at, and what the run at that count took: `capped` where the largest
    count a signed 32-bit argument can say takes less than the time asked for."""
    count: int
    seconds: float  # process seconds a run at `count` took
    capped: bool


def count_for(command, seconds, timeout, probe=10**7, cpu=None, cwd=None):
    """The count at which `command` + [COUNT] takes about `seconds` of process time, within what a signed
    32-bit count can say, checked by one run at that count. Raises RunFailed as run_once does."""
    elapsed = 0.0
    count = probe
    while elapsed < CALIBRATION_SECONDS and count < INT32_MAX:
        elapsed, _ = run_once([*command, str(count)], timeout, cpu, cwd=cwd)
        if elapsed < CALIBRATION_SECONDS:
            count = min(count * 10, INT32_MAX)
    per_count = max(elapsed, 1e-9) / count
    wanted = int(math.ceil(seconds / per_count / 1000)) * 1000
    chosen = max(1000, min(INT32_MAX, wanted))
    took, _ = run_once([*command, str(chosen)], timeout, cpu, cwd=cwd)
    return Calibration(chosen, took, wanted > INT32_MAX)


def run_timeout(seconds, ceiling):
    """The time a timed run may take before it counts as hung: twenty times what it should take, at least
    5 s, at most `ceiling`."""
    return min(ceiling, max(5.0, 20 * seconds))


@dataclass
class Rounds:
    """What `rounds` measured: each candidate's result of every completed round (candidates that failed
    left out), why each failed one failed, the rounds completed, and whether an interrupt ended them."""
    results: dict
    failed: dict
    completed: int
    interrupted: BaseException = None  # the interrupt that ended them, if one did


def rounds(candidates, n, measure, progress=None, passes=1, seed=0):
    """Runs `measure(candidate, round)` on every candidate `passes` times a round for `n` rounds, a pass
    over every candidate after another, and keeps each candidate's least value of the round:
    interference only ever adds time, and the passes interleaved put the candidates' runs close together
    in time. Each pass runs the candidates in an order of its own, drawn at random (from `seed`), so that
    no candidate follows the same one, nor runs at the same place in a pass, more often than chance
    gives. A candidate whose `measure` raises RunFailed is dropped from then on, with the reason; the
    others go on. An interrupt ends the rounds: the round it interrupts is dropped, and the rounds before
    it are kept."""
    rng = random.Random(seed)
    results = {c: [] for c in candidates}
    failed = {}
    completed = 0
    interrupted = None
    try:
        for r in range(n):
            live = [c for c in candidates if c not in failed]
            if not live:
                break
            if progress:
                progress(r + 1, n)
            this_round = {}
            for _ in range(passes):
                order = list(live)
                rng.shuffle(order)
                for c in order:
                    if c in failed:
                        continue
                    try:
                        value = measure(c, r)
                    except RunFailed as e:
                        failed[c] = str(e)
                        continue
                    this_round[c] = value if c not in this_round else min(this_round[c], value)
            for c, value in this_round.items():
                if c not in failed:
                    results[c].append(value)
            completed += 1
    except KeyboardInterrupt as e:
        interrupted = e
    for c in candidates:
        del results[c][completed:]
    return Rounds({c: v for c, v in results.items() if c not in failed}, failed, completed, interrupted)


def ns_a_tick(process_seconds, startup_seconds, count):
    """The time of one tick: a run's process time less the start-up (the same program's at count 0), over
    its 2 × count ticks (two objects, count ticks each). Every driver quotes this. Not clamped: a run
    that took less than its start-up did not do the work it was asked for, and says so."""
    return (process_seconds - startup_seconds) / (2 * count) * 1e9


def cores_for_rounds(allowed=None):
    """The allowed cores in order, which the rounds turn through."""
    return sorted(allowed or os.sched_getaffinity(0))
