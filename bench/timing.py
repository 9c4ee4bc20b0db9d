"""Timing whole processes, and the statistics the benchmarks report.

Times come from the kernel's accounting of each finished child (user + system
time, from wait4) and from the wall clock around it; instruction counts from
callgrind. Only Python's standard library, and valgrind where it is asked for.
"""

import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import time


def run_once(argv):
    """Runs argv with no input or output; returns (process seconds, wall seconds)."""
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
        (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0),
    ]
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"{' '.join(argv)} exited with {code}")
    return usage.ru_utime + usage.ru_stime, wall


def instructions(argv):
    """Instructions the program executes, counted by callgrind; None without valgrind."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return None
    result = subprocess.run(
        [valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null", *argv],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    match = re.search(r"Collected : (\d+)", result.stderr)
    if match is None:
        sys.exit(f"no instruction count from callgrind for {' '.join(argv)}")
    return int(match.group(1))


def per_tick_instructions(program, count):
    """Instructions per tick (two objects, `count` ticks each), start-up cancelled out; None without valgrind."""
    ticked, idle = instructions([program, str(count)]), instructions([program, "0"])
    return None if ticked is None else (ticked - idle) / (2 * count)


def count_for(program, seconds, probe=10**7):
    """A count at which a run of `program` takes about `seconds` of process time (two objects, count ticks
    each), within what a signed 32-bit count can say."""
    elapsed = 0.0
    count = probe
    while elapsed < 0.05 and count < 2**31 - 1:
        elapsed, _ = run_once([program, str(count)])
        if elapsed < 0.05:
            count = min(count * 10, 2**31 - 1)
    per_count = max(elapsed, 1e-9) / count
    return max(1000, min(2**31 - 1, int(math.ceil(seconds / per_count / 1000)) * 1000))


def rounds(candidates, n, run, progress=None):
    """Runs every candidate once a round for `n` rounds, the order rotated by one each round, so that
    no candidate always follows the same one; returns {candidate: [result of each round]}."""
    results = {c: [] for c in candidates}
    for r in range(n):
        if progress:
            progress(r + 1, n)
        k = r % len(candidates)
        for c in candidates[k:] + candidates[:k]:
            results[c].append(run(c))
    return results


def median_interval(samples, level=0.95):
    """The distribution-free interval of the median: the order statistics x(j) and x(n+1-j) that cover it
    with probability at least `level` (binomial, p = 1/2). The whole range when n is too small."""
    xs = sorted(samples)
    n = len(xs)
    j = 0
    while j + 1 <= n // 2:
        # P(fewer than j+1 samples below the median) = P(Binomial(n, 1/2) <= j)
        tail = sum(math.comb(n, i) for i in range(j + 1)) / 2**n
        if 2 * tail > 1 - level:
            break
        j += 1
    if j == 0:
        return xs[0], xs[-1]
    return xs[j - 1], xs[n - j]


def mann_whitney(a, b):
    """Two-sided p-value of the Mann-Whitney U test that a and b come from one distribution: the normal
    approximation, corrected for ties and continuity."""
    n1, n2 = len(a), len(b)
    if n1 == 0 or n2 == 0:
        return float("nan")
    pooled = sorted([(x, 0) for x in a] + [(x, 1) for x in b])
    ranks = [0.0] * len(pooled)
    ties = 0.0
    i = 0
    while i < len(pooled):
        j = i
        while j + 1 < len(pooled) and pooled[j + 1][0] == pooled[i][0]:
            j += 1
        for k in range(i, j + 1):
            ranks[k] = (i + j) / 2 + 1
        t = j - i + 1
        ties += t**3 - t
        i = j + 1
    r1 = sum(rank for rank, (_, group) in zip(ranks, pooled) if group == 0)
    u = r1 - n1 * (n1 + 1) / 2
    mean = n1 * n2 / 2
    n = n1 + n2
    variance = n1 * n2 / 12 * ((n + 1) - ties / (n * (n - 1)))
    if variance <= 0:
        return 1.0
    z = (abs(u - mean) - 0.5) / math.sqrt(variance)
    return min(1.0, math.erfc(max(z, 0.0) / math.sqrt(2)))


def paired_ratios(samples, reference):
    """Round by round, each sample over the reference's sample of the same round."""
    return [x / y for x, y in zip(samples, reference) if y > 0]


median = statistics.median
