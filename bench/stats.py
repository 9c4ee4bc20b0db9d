"""The statistics of paired rounds: the median's interval, the Wilcoxon signed-rank test, the
Hodges-Lehmann estimate and its interval, and a row against its baseline. Only the standard library."""

import math
import statistics
from dataclasses import dataclass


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
