"""The benchmarks' harness: running programs, rounds, the statistics, builds, the dispatch proof, the
conditions of a run, and the writers of tables and charts. The drivers (compare.py, scaling.py,
layout_sweep.py) hold no logic of their own beyond what they measure.

Times come from the kernel's accounting of each finished child (user + system time, from wait4) and
from the wall clock around it; instruction counts from callgrind. Only Python's standard library, and
valgrind, cmake and gnuplot where they are asked for.
"""

import csv
import hashlib
import json
import math
import os
import platform
import re
import select
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

# --- Running programs -----------------------------------------------------------------------------------

#: Variables through which the environment would change a build unseen: the compilers and their flags,
#: the compilers' own search paths and overrides, and (below, by prefix) CMake's defaults (generator, build
#: type, toolchain file, launchers, flags) and the compiler caches' settings. Builds run without them.
BUILD_ENVIRONMENT_NAMES = ("CC", "CXX", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "CPATH", "C_INCLUDE_PATH",
                           "CPLUS_INCLUDE_PATH", "LIBRARY_PATH", "COMPILER_PATH", "GCC_EXEC_PREFIX",
                           "CCC_OVERRIDE_OPTIONS", "DEPENDENCIES_OUTPUT", "SUNPRO_DEPENDENCIES")
BUILD_ENVIRONMENT_PREFIXES = ("CMAKE_", "CCACHE_", "SCCACHE_", "DISTCC_", "ICECC_")
#: How many jobs a build runs changes nothing it makes.
BUILD_ENVIRONMENT_KEPT = ("CMAKE_BUILD_PARALLEL_LEVEL",)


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


# --- Statistics -----------------------------------------------------------------------------------------

LEVEL = 0.95
#: Below this many paired rounds no interval reaches 95 % coverage and no difference can be significant
#: at 5 % two-sided (the signed-rank test's smallest p-value is 2 / 2^n).
MIN_ROUNDS = 6
#: Up to this many rounds the signed-rank distribution is enumerated; above, the normal approximation.
EXACT_UP_TO = 25

median = statistics.median


def _binomial_tail(n, j):
    """P(Binomial(n, 1/2) <= j)."""
    return sum(math.comb(n, i) for i in range(j + 1)) / 2**n


def median_interval(samples, level=LEVEL):
    """The distribution-free interval of the median: order statistics x(j) and x(n+1-j), j as large as
    keeps the coverage 1 - 2 P(Binomial(n, 1/2) <= j-1) at least `level`. Returns (low, high, coverage),
    or None when even the whole range covers less."""
    xs = sorted(samples)
    n = len(xs)
    j = 0
    while j + 1 <= n // 2 and 1 - 2 * _binomial_tail(n, j) >= level:
        j += 1
    if j == 0:
        return None
    return xs[j - 1], xs[n - j], 1 - 2 * _binomial_tail(n, j - 1)


def _midranks(values):
    """Ranks of `values` (1 = smallest), tied values sharing the mean of their ranks; and the sizes of the
    groups of ties."""
    order = sorted(range(len(values)), key=lambda i: values[i])
    ranks = [0.0] * len(values)
    groups = []
    i = 0
    while i < len(order):
        j = i
        while j + 1 < len(order) and values[order[j + 1]] == values[order[i]]:
            j += 1
        for k in range(i, j + 1):
            ranks[order[k]] = (i + j) / 2 + 1
        groups.append(j - i + 1)
        i = j + 1
    return ranks, groups


def _sum_counts(weights):
    """counts[s]: how many subsets of `weights` (non-negative integers) sum to s."""
    counts = [1] + [0] * sum(weights)
    top = 0
    for w in weights:
        top += w
        for s in range(top, w - 1, -1):
            counts[s] += counts[s - w]
    return counts


def _normal_tail(z):
    """P(Z >= z) for a standard normal Z."""
    return 0.5 * math.erfc(z / math.sqrt(2))


def wilcoxon(differences):
    """Two-sided p-value of the Wilcoxon signed-rank test that the differences are centred on zero. Zero
    differences are left out. Up to EXACT_UP_TO of them: exact, by enumerating every assignment of signs
    to the (mid)ranks; above, the normal approximation with the tie correction, no continuity
    correction. None when no difference is left."""
    d = [x for x in differences if x != 0]
    n = len(d)
    if n == 0:
        return None
    ranks, groups = _midranks([abs(x) for x in d])
    plus = sum(r for r, x in zip(ranks, d) if x > 0)
    if n <= EXACT_UP_TO:
        doubled = [round(2 * r) for r in ranks]
        counts = _sum_counts(doubled)
        t = round(2 * plus)
        total = 2**n
        low = sum(counts[: t + 1]) / total
        high = sum(counts[t:]) / total
        return min(1.0, 2 * min(low, high))
    mean = n * (n + 1) / 4
    variance = n * (n + 1) * (2 * n + 1) / 24 - sum(g**3 - g for g in groups) / 48
    if variance <= 0:
        return 1.0
    return min(1.0, 2 * _normal_tail(abs(plus - mean) / math.sqrt(variance)))


def _signed_rank_cut(n, level):
    """The largest k with P(T+ <= k) <= (1 - level) / 2 for the signed-rank statistic of n untied values,
    and the coverage 1 - 2 P(T+ <= k) of the interval it gives; None when there is no such k."""
    alpha = (1 - level) / 2
    if n <= EXACT_UP_TO:
        counts = _sum_counts(list(range(1, n + 1)))
        cumulative, k = 0, -1
        while cumulative + counts[k + 1] <= alpha * 2**n:
            k += 1
            cumulative += counts[k]
        return (k, 1 - 2 * cumulative / 2**n) if k >= 0 else None
    mean = n * (n + 1) / 4
    sd = math.sqrt(n * (n + 1) * (2 * n + 1) / 24)
    k = math.floor(mean - 0.5 - sd * _normal_quantile(1 - alpha))
    coverage = 1 - 2 * (1 - _normal_tail((k + 0.5 - mean) / sd))
    return (k, coverage) if k >= 0 else None


def _normal_quantile(p):
    """z with P(Z <= z) = p, by bisection (p in (0, 1))."""
    low, high = -10.0, 10.0
    for _ in range(100):
        mid = (low + high) / 2
        if 1 - _normal_tail(mid) < p:
            low = mid
        else:
            high = mid
    return (low + high) / 2


def hodges_lehmann(differences, level=LEVEL):
    """The Hodges-Lehmann estimate of the differences' centre (the median of the Walsh averages
    (d_i + d_j) / 2, i <= j) and the signed-rank interval around it: Walsh averages k+1 and M-k, with k
    from the signed-rank distribution. Returns (estimate, interval), the interval (low, high, coverage)
    or None when n is too small for `level`."""
    d = list(differences)
    n = len(d)
    walsh = sorted((d[i] + d[j]) / 2 for i in range(n) for j in range(i, n))
    estimate = median(walsh)
    cut = _signed_rank_cut(n, level)
    if cut is None:
        return estimate, None
    k, coverage = cut
    return estimate, (walsh[k], walsh[len(walsh) - 1 - k], coverage)


@dataclass
class Paired:
    """A row against its baseline, round by round: the ratio of their times (exp of the Hodges-Lehmann
    estimate of the per-round log ratios) with its interval, and the signed-rank test's p-value."""
    ratio: float
    interval: tuple  # (low, high, coverage), or None
    p_value: float  # None when every round gave the same time to both
    rounds: int

    @property
    def significant(self):
        """True, False, or None where the rounds are too few for any difference to be significant."""
        if self.rounds < MIN_ROUNDS:
            return None
        return self.p_value is not None and self.p_value < 1 - LEVEL

    def verdict(self):
        """"yes (p = …)", "no (p = …)", or why there is no verdict."""
        if self.significant is None:
            return f"cannot tell: {MIN_ROUNDS} rounds or more needed"
        return f"{'yes' if self.significant else 'no'} (p = {self.p_value if self.p_value is not None else 1:.2g})"


def paired(samples, baseline, level=LEVEL):
    """`samples` against `baseline`, paired by round; a round where either time is not positive is left
    out."""
    logs = [math.log(x / y) for x, y in zip(samples, baseline) if x > 0 and y > 0]
    if not logs:
        return Paired(math.nan, None, None, 0)
    estimate, interval = hodges_lehmann(logs, level)
    if interval is not None:
        interval = (math.exp(interval[0]), math.exp(interval[1]), interval[2])
    return Paired(math.exp(estimate), interval, wilcoxon(logs), len(logs))


def interval_text(interval, digits=3):
    """"low–high", or "—" where there is none."""
    return "—" if interval is None else f"{interval[0]:.{digits}f}–{interval[1]:.{digits}f}"


def no_interval_note(n):
    """What the report says where n rounds give no 95 % interval, or "" where they do."""
    if n >= MIN_ROUNDS:
        return ""
    return (f"With {n} rounds no interval reaches 95 % coverage and no difference can be significant: "
            f"{MIN_ROUNDS} rounds or more are needed.")


# --- Builds ---------------------------------------------------------------------------------------------

def folder_name(name):
    """A folder name of its own for `name`: its readable part, then a hash of all of it, so that names
    that differ only in characters a folder name cannot hold (a/g++, b/g++) never share one."""
    readable = re.sub(r"[^A-Za-z0-9+._-]+", "_", name).strip("_")[:40] or "build"
    return f"{readable}-{hashlib.sha256(name.encode()).hexdigest()[:8]}"


def _reaches_builds(name):
    return name not in BUILD_ENVIRONMENT_KEPT and (name in BUILD_ENVIRONMENT_NAMES
                                                   or name.startswith(BUILD_ENVIRONMENT_PREFIXES))


def build_environment():
    """The environment builds run in: ours without the variables that would change a build unseen."""
    return {k: v for k, v in os.environ.items() if not _reaches_builds(k)}


def environment_cleared():
    """The variables set in our environment that builds run without, and their values."""
    return {k: v for k, v in sorted(os.environ.items()) if _reaches_builds(k)}


def build(source, folder, compiler, flags, targets, log, cache=None):
    """Configures the `release` preset afresh in `folder` with `compiler`, `flags` after every other flag on
    each compile and link line, and builds `targets`, writing what the tools say to `log`. Returns None when
    it built, else why not."""
    # Quoted as a shell would, since the build tool hands the flags to one: a flag may hold a space.
    defines = {"CMAKE_CXX_COMPILER": compiler, "FLIPPER_LAST_FLAGS": shlex.join(flags),
               "FLIPPER_WARNINGS_AS_ERRORS": "OFF", "FLIPPER_BUILD_TESTS": "OFF",
               "FLIPPER_BUILD_BENCHMARKS": "ON", **(cache or {})}
    configure = ["cmake", "-S", str(source), "--preset", "release", "-B", str(folder), "--fresh",
                 *(f"-D{k}={v}" for k, v in defines.items())]
    with open(log, "w") as out:
        if _step(configure, out):
            return f"configuration failed: see {log}"
    return build_more(folder, targets, log)


def build_commands(folder, target):
    """The command lines that build `target` in the configured `folder`, in order (the link last), as the
    build tool runs them; [] where it cannot say."""
    ninja = None
    try:
        for line in (Path(folder) / "CMakeCache.txt").read_text(errors="replace").splitlines():
            if line.startswith("CMAKE_MAKE_PROGRAM:"):
                ninja = line.split("=", 1)[1]
    except OSError:
        return []
    if not ninja or Path(ninja).name != "ninja":
        return []
    result = subprocess.run([ninja, "-C", str(folder), "-t", "commands", target], capture_output=True,
                            text=True, stdin=subprocess.DEVNULL, env=build_environment(), check=False)
    return result.stdout.splitlines() if result.returncode == 0 else []


def compiled_at(command):
    """The optimization level a compile line ends up at: its last -O flag ("-O0" when there is none)."""
    try:
        words = shlex.split(command)
    except ValueError:
        return ""
    levels = [w for w in words if re.fullmatch(r"-O(\d*|s|z|g|fast)", w)]
    return (levels[-1] if levels[-1] != "-O" else "-O1") if levels else "-O0"


#: The tick methods whose placement the pinned layout fixes (CMake's flipper_layout).
TICK_SYMBOLS = ("_ZN7flipper7Flipper4tickEv", "_ZN7flipper15PeriodicFlipper4tickEv")
LAYOUT_ALIGNMENT = 64


def layout(program):
    """Whether `program`'s tick methods start on the pinned layout's boundaries: "pinned", "not pinned:
    …" with the offsets, or "" where nm cannot say."""
    nm = shutil.which("nm")
    if nm is None:
        return ""
    result = subprocess.run([nm, str(program)], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                            check=False)
    addresses = {}
    for line in result.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] in TICK_SYMBOLS:
            addresses[parts[2]] = int(parts[0], 16)
    if len(addresses) < len(TICK_SYMBOLS):
        return ""
    off = {name: a % LAYOUT_ALIGNMENT for name, a in addresses.items()}
    if not any(off.values()):
        return "pinned"
    return "not pinned: tick methods at +" + ", +".join(str(off[n]) for n in TICK_SYMBOLS) + \
        f" of {LAYOUT_ALIGNMENT} bytes"


def build_more(folder, targets, log):
    """Builds `targets` in the configured `folder`, adding what the tools say to `log`. Returns None when
    they built, else why not."""
    with open(log, "a") as out:
        if _step(["cmake", "--build", str(folder), "--target", *targets], out):
            return f"build failed: see {log}"
    return None


def _step(command, out):
    """Runs one build step in the build environment; its exit status."""
    out.write("$ " + " ".join(command) + "\n")
    out.flush()
    return subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                          env=build_environment(), check=False).returncode


def compiler_version(compiler):
    """The first line of `compiler --version`, or ""."""
    try:
        out = subprocess.run([compiler, "--version"], capture_output=True, text=True, timeout=60,
                             stdin=subprocess.DEVNULL, env=build_environment(), check=False).stdout
    except (OSError, subprocess.TimeoutExpired):
        return ""
    return out.splitlines()[0].strip() if out.strip() else ""


# --- The dispatch proof ---------------------------------------------------------------------------------

@dataclass
class Verdict:
    """The dispatch proof's verdict on a program: its exit (0 full dispatch, 1 not, 2 could not be judged),
    the shape it found, and the reason where it could not judge."""
    exit: int
    shape: str = ""
    reason: str = ""

    @property
    def dispatch(self):
        return {0: "yes", 1: "no"}.get(self.exit, "")

    def status(self):
        """"" for a full dispatch, else what stops the program from being timed."""
        if self.exit == 0:
            return ""
        if self.exit == 1:
            return f"not timed: not a full dispatch ({self.shape or 'no shape given'})"
        return f"could not be judged: {self.reason or 'no reason given'}"


#: Where the dispatch proof lives in the source tree, run as `python3 PATH PROGRAM`: the first that is there
#: (it moved from tests/ to the top of the tree).
PROOF_PATHS = ("proof", "tests/dispatch_proof")


def proof_command(source, quick, extra=()):
    """The dispatch proof's command line, with the host's tools, up to the program."""
    proof = next((Path(source) / p for p in PROOF_PATHS if (Path(source) / p / "__main__.py").is_file()),
                 Path(source) / PROOF_PATHS[0])
    tools = [f"--objdump={shutil.which('objdump') or 'objdump'}", f"--nm={shutil.which('nm') or 'nm'}",
             f"--valgrind={shutil.which('valgrind') or 'valgrind'}"]
    return [sys.executable, str(proof), *tools,
            *(["--quick"] if quick else []), *extra]


def read_verdict(code, json_path, stderr):
    """The verdict from the proof's exit status `code` and the JSON it wrote; a proof that wrote none, or
    one that disagrees with its exit status, could not judge."""
    last = (stderr.strip().splitlines() or [""])[-1]
    try:
        said = json.loads(Path(json_path).read_text())
    except (OSError, ValueError):
        return Verdict(2, reason=f"the proof gave no verdict (exit {code}{': ' + last if last else ''})")
    if not isinstance(said, dict) or said.get("exit") != code or code not in (0, 1, 2):
        return Verdict(2, reason=f"the proof's verdict does not match its exit status {code}")
    if code == 2:
        return Verdict(2, shape=str(said.get("shape") or ""), reason=str(said.get("reason") or last))
    return Verdict(code, shape=str(said.get("shape") or said.get("verdict") or ""))


def prove(command, program, timeout=3600):
    """Runs the proof `command` (from proof_command) on `program`; returns its Verdict."""
    with tempfile.TemporaryDirectory() as work:
        verdict_file = Path(work) / "verdict.json"
        try:
            result = subprocess.run([*command, "--json", str(verdict_file), str(program)], capture_output=True,
                                    text=True, stdin=subprocess.DEVNULL, timeout=timeout, check=False)
        except subprocess.TimeoutExpired:
            return Verdict(2, reason=f"the proof ran past {timeout} s")
        except OSError as e:
            return Verdict(2, reason=f"the proof could not be started: {e.strerror}")
        return read_verdict(result.returncode, verdict_file, result.stderr)


# --- The conditions of a run ----------------------------------------------------------------------------

def _cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.split(":")[0].strip() in ("model name", "Model", "uarch"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def _commit(source):
    def git(*args):
        try:
            return subprocess.run(["git", "-C", str(source), *args], capture_output=True, text=True,
                                  timeout=30, check=False).stdout.strip()
        except (OSError, subprocess.TimeoutExpired):
            return ""
    head = git("rev-parse", "HEAD")
    if not head:
        return "unknown"
    return head + (" (with changes not committed)" if git("status", "--porcelain", "--untracked-files=no")
                   else "")


def conditions(source):
    """What a figure was measured under: CPU, cores, kernel, the project's commit and the date (UTC)."""
    uname = platform.uname()
    return {
        "cpu": _cpu_model(),
        "cores": os.cpu_count(),
        "cores_usable": len(os.sched_getaffinity(0)),
        "kernel": f"{uname.system} {uname.release} {uname.machine}",
        "commit": _commit(source),
        "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "environment_cleared_for_builds": environment_cleared(),
    }


def conditions_text(c):
    """The conditions in one line, for a report; what a run did not record is left out."""
    # Runs before format 2 cleared only the four flags variables, under another key.
    cleared = c.get("environment_cleared_for_builds", c.get("environment_flags_cleared_for_builds")) or {}
    flags = ("; builds ran without " + ", ".join(f"{k}={v!r}" for k, v in cleared.items())) if cleared else ""
    parts = [c.get("date"), f"commit {c['commit']}" if c.get("commit") else None, c.get("cpu"),
             f"{c['cores_usable']} of {c['cores']} cores usable" if c.get("cores_usable") and c.get("cores") else None,
             c.get("kernel"), c.get("timing")]
    return ", ".join(str(p) for p in parts if p) + f"{flags}."


# --- Writers --------------------------------------------------------------------------------------------

def fmt(value, digits=3):
    return "" if value is None else f"{value:.{digits}f}"


def markdown_table(head, rows):
    """A Markdown table of `rows` (lists of cells) under `head`."""
    def line(cells):
        return "| " + " | ".join(str(c).replace("|", "\\|") for c in cells) + " |"
    return "\n".join([line(head), "|" + "---|" * len(head), *(line(r) for r in rows)])


def write_csv(path, columns, rows):
    """Writes `rows` (dicts) to `path`, the given columns in order; None as an empty cell."""
    with open(path, "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(columns)
        for r in rows:
            writer.writerow(["" if r.get(c) is None else r[c] for c in columns])


def remove_stale(out, names):
    """Removes the files `names` in `out` that an earlier run left, so that none is taken for this run's."""
    for name in names:
        try:
            (Path(out) / name).unlink()
        except FileNotFoundError:
            pass


@dataclass
class Bars:
    """A bar chart: one group of bars per label, one bar per series, each bar a value with an interval."""
    title: str
    ylabel: str
    series: list  # names
    groups: list = field(default_factory=list)  # (label, [(value, low, high) or None per series])


def chart(bars, svg, png):
    """Draws `bars` to `svg` and `png` with gnuplot; returns False, drawing nothing, without gnuplot or
    any value."""
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None or not any(v for _, values in bars.groups for v in values):
        return False
    k = len(bars.series)
    width = 0.8 / k

    def quoted(text):
        return '"' + text.replace("\\", "/").replace('"', "'") + '"'

    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as data:
        # One block a series: the bars at their places, each with its interval.
        for i in range(k):
            for g, (_, values) in enumerate(bars.groups):
                if values[i] is not None:
                    data.write(f"{g - 0.4 + width * (i + 0.5)!r} " + " ".join(repr(x) for x in values[i]) + "\n")
            data.write("\n\n")
    xtics = ", ".join(f"{quoted(label)} {g}" for g, (label, _) in enumerate(bars.groups))
    plot = ", ".join(f'"{data.name}" index {i} using 1:2 with boxes title {quoted(s)}, '
                     f'"{data.name}" index {i} using 1:2:3:4 with yerrorbars lc rgb "black" pointtype 0 notitle'
                     for i, s in enumerate(bars.series) if any(v[i] for _, v in bars.groups))
    script = f"""
set terminal svg size 960,540 dynamic font "sans,12" background rgb "white"
set output "{svg}"
set title {quoted(bars.title)} noenhanced
set ylabel {quoted(bars.ylabel)}
set yrange [0:*]
set xrange [-0.6:{len(bars.groups) - 0.4}]
set grid ytics
set boxwidth {width!r}
set style fill solid 0.7 border -1
set xtics ({xtics}) rotate by -30 left noenhanced
set key below noenhanced
set rmargin 24
set bars 1.5
plot {plot}
set terminal pngcairo size 960,540 font "sans,10" background rgb "white"
set output "{png}"
replot
"""
    try:
        subprocess.run([gnuplot], input=script, text=True, check=True, capture_output=True)
    finally:
        os.unlink(data.name)
    return True
