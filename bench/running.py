"""Running programs: one run with its process time, a hung or failed run told apart, the rounds that
time several programs side by side, the count a run is timed at, and one definition of a tick's time.

Times come from the kernel's accounting of each finished child (user + system time, from wait4) and from
the wall clock around it; instruction counts from callgrind.
"""

import math
import os
import re
import select
import shutil
import signal
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path


class RunFailed(Exception):
    """A program did not run to a normal end: it could not start, crashed, exited non-zero or hung."""


_QUIET = [
    (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
    (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
    (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0),
]


def exit_reason(code):
    """What an exit code from waitstatus_to_exitcode says, in words."""
    if code < 0:
        try:
            return f"crashed ({signal.Signals(-code).name})"
        except ValueError:
            return f"crashed (signal {-code})"
    return f"exited with {code}"


def _end_group(pid):
    """Kills every process of the group `pid` leads: what the program forked would go on spinning on the
    cores the next program is timed on. Called while the leader is not yet reaped, so that the group's
    number cannot have been given to another."""
    try:
        os.killpg(pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def run_once(argv, timeout, cpu=None):
    """Runs argv with no input or output, in a process group of its own, on the core `cpu` alone where it
    is given; returns (process seconds, wall
    seconds). Raises RunFailed when it cannot start, ends other than with status 0, or runs past `timeout`
    seconds (then it is killed); raises KeyboardInterrupt on SIGINT. Whenever it returns or raises, the
    program and everything it started in its group have been ended and the program reaped.

    SIGINT is held back everywhere but in the wait for the program to end, so that an interrupt finds
    the program either not started or started, known and not yet reaped; one held back is raised as the
    function returns. In its own group, the program is out of the terminal's reach: Ctrl-C goes to
    compare alone, which ends the program's group."""
    held = {signal.SIGINT}
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, held)
    # posix_spawn cannot set a child's cores; it inherits this thread's.
    allowed = os.sched_getaffinity(0) if cpu is not None else None
    try:
        if allowed is not None:
            os.sched_setaffinity(0, {cpu})
        start = time.perf_counter()
        try:
            pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=_QUIET, setpgroup=0, setsigmask=mask)
        except OSError as e:
            raise RunFailed(f"could not be started: {e.strerror}") from e
        finally:
            if allowed is not None:
                os.sched_setaffinity(0, allowed)
        try:
            pidfd = os.pidfd_open(pid)
            try:
                signal.pthread_sigmask(signal.SIG_SETMASK, mask)
                try:
                    ready = bool(select.select([pidfd], [], [], timeout)[0])
                finally:
                    signal.pthread_sigmask(signal.SIG_BLOCK, held)
            finally:
                os.close(pidfd)
        except BaseException:
            _end_group(pid)
            os.wait4(pid, 0)
            raise
        _end_group(pid)
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - start
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    if not ready:
        raise RunFailed(f"hung: killed after {timeout:g} s")
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise RunFailed(exit_reason(code))
    return usage.ru_utime + usage.ru_stime, wall


def instructions(argv, timeout):
    """Instructions the program executes, counted by callgrind; None without valgrind. Raises RunFailed
    as run_once does."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return None
    try:
        result = subprocess.run(
            [valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null", "--error-exitcode=125", *argv],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
            timeout=timeout, check=False)
    except subprocess.TimeoutExpired as e:
        raise RunFailed(f"hung under callgrind: killed after {timeout:g} s") from e
    if result.returncode != 0:
        raise RunFailed(f"under callgrind: {exit_reason(result.returncode)}")
    match = re.search(r"Collected : (\d+)", result.stderr)
    if match is None:
        raise RunFailed("callgrind gave no instruction count")
    return int(match.group(1))


def per_tick_instructions(command, count, timeout):
    """Instructions per tick of `command` + [COUNT] (two objects, `count` ticks each), start-up cancelled
    out; None without valgrind."""
    ticked = instructions([*command, str(count)], timeout)
    idle = instructions([*command, "0"], timeout)
    return None if ticked is None else (ticked - idle) / (2 * count)


INT32_MAX = 2**31 - 1
#: The count at which instructions a tick are counted, everywhere they are quoted.
INSTRUCTION_COUNT = 100_000


def count_for(command, seconds, timeout, probe=10**7, cpu=None):
    """A count at which `command` + [COUNT] takes about `seconds` of process time, within what a signed
    32-bit count can say. Raises RunFailed as run_once does."""
    elapsed = 0.0
    count = probe
    while elapsed < 0.05 and count < INT32_MAX:
        elapsed, _ = run_once([*command, str(count)], timeout, cpu)
        if elapsed < 0.05:
            count = min(count * 10, INT32_MAX)
    per_count = max(elapsed, 1e-9) / count
    return max(1000, min(INT32_MAX, int(math.ceil(seconds / per_count / 1000)) * 1000))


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
    interrupted: bool


def rounds(candidates, n, measure, progress=None, passes=1):
    """Runs `measure` on every candidate `passes` times a round for `n` rounds, a pass over every candidate
    after another, and keeps each candidate's least value of the round: interference only ever adds time,
    and the passes interleaved put the candidates' runs close together in time. The order is rotated by
    one each round so that no candidate always follows the same one. A candidate whose `measure` raises
    RunFailed is dropped from then on, with the reason; the others go on. Ctrl-C ends the rounds: the
    round it interrupts is dropped, and the rounds before it are kept."""
    results = {c: [] for c in candidates}
    failed = {}
    completed = 0
    interrupted = False
    try:
        for r in range(n):
            live = [c for c in candidates if c not in failed]
            if not live:
                break
            if progress:
                progress(r + 1, n)
            k = r % len(live)
            this_round = {}
            for _ in range(passes):
                for c in live[k:] + live[:k]:
                    if c in failed:
                        continue
                    try:
                        value = measure(c)
                    except RunFailed as e:
                        failed[c] = str(e)
                        continue
                    this_round[c] = value if c not in this_round else min(this_round[c], value)
            for c, value in this_round.items():
                if c not in failed:
                    results[c].append(value)
            completed += 1
    except KeyboardInterrupt:
        interrupted = True
    for c in candidates:
        del results[c][completed:]
    return Rounds({c: v for c, v in results.items() if c not in failed}, failed, completed, interrupted)


def ns_a_tick(process_seconds, startup_seconds, count):
    """The time of one tick: a run's process time less the start-up (the same program's at count 0), over
    its 2 × count ticks (two objects, count ticks each). Every driver quotes this."""
    return max(process_seconds - startup_seconds, 0.0) / (2 * count) * 1e9


def quietest_cpu(allowed=None, seconds=0.3):
    """The core of the allowed set that was idlest over `seconds` (from /proc/stat), to pin the timed runs
    to; the first allowed where /proc/stat cannot say."""
    allowed = sorted(allowed or os.sched_getaffinity(0))

    def idle():
        times = {}
        try:
            for line in Path("/proc/stat").read_text().splitlines():
                m = re.match(r"cpu(\d+) (.*)", line)
                if m:
                    fields = [int(x) for x in m.group(2).split()]
                    times[int(m.group(1))] = (fields[3] + fields[4], sum(fields))
        except (OSError, ValueError, IndexError):
            pass
        return times

    before = idle()
    time.sleep(seconds)
    after = idle()

    def share(c):
        if c not in before or c not in after or after[c][1] == before[c][1]:
            return 0.0
        return (after[c][0] - before[c][0]) / (after[c][1] - before[c][1])
    return max(allowed, key=share)
