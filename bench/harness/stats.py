"""The statistics of paired rounds: the median's interval, the Wilcoxon signed-rank test, the
Hodges-Lehmann estimate and its interval, and a row against its baseline. Only the standard library.

Rounds that follow one another are not independent on a shared machine: what else runs there, and how
fast the cores run, persist for minutes, and move the ratio of two programs that take it differently.
An interval that takes the rounds for independent draws is then too narrow: two runs minutes apart
disagree beyond their intervals. So a row's ratio, its interval and its test are taken over batches of
consecutive rounds (the method of batch means of simulation output analysis): each batch's value is
the median of its rounds' log ratios, and the batches, far enough apart in time, are nearer
independent."""

import math
import statistics
from dataclasses import dataclass


LEVEL = 0.95
#: The batches a run's rounds are split into, consecutive rounds each; with 8, the signed-rank interval
#: of the batch values leaves out the three lowest and highest Walsh averages (96.1 % coverage), and a
#: difference can be significant (the smallest two-sided p-value is 2 / 256).
BATCHES = 8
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


def batched(values, batches=BATCHES):
    """`values` (in the order they were measured) split into `batches` runs of consecutive ones, as equal
    in length as can be, the longer ones first; each value alone where there are fewer."""
    values = list(values)
    n = min(batches, len(values))
    if n == 0:
        return []
    size, extra = divmod(len(values), n)
    groups, start = [], 0
    for k in range(n):
        end = start + size + (1 if k < extra else 0)
        groups.append(values[start:end])
        start = end
    return groups


def batch_values(values, batches=BATCHES):
    """The median of each batch of `values`."""
    return [median(g) for g in batched(values, batches)]


@dataclass
class Paired:
    """A row against its baseline, round by round: the ratio of their times (exp of the Hodges-Lehmann
    estimate of the batches' median log ratios) with its interval, and the signed-rank test's p-value on
    those batch values."""
    ratio: float
    interval: tuple  # (low, high, coverage), or None
    p_value: float  # None when every batch gave the same time to both
    rounds: int
    batches: int = 0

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


class NotPositive(ValueError):
    """A time that is not positive: a run that did less than nothing has no ratio."""


def paired(samples, baseline, level=LEVEL, batches=BATCHES):
    """`samples` against `baseline`, paired by round, in batches of consecutive rounds. Every time must be
    positive: a round without one raises NotPositive rather than being left out unseen."""
    pairs = list(zip(samples, baseline))
    if any(not (x > 0 and y > 0) for x, y in pairs):
        raise NotPositive("a round's time is not positive")
    if not pairs:
        return Paired(math.nan, None, None, 0)
    values = batch_values([math.log(x / y) for x, y in pairs], batches)
    estimate, interval = hodges_lehmann(values, level)
    if interval is not None:
        interval = (math.exp(interval[0]), math.exp(interval[1]), interval[2])
    return Paired(math.exp(estimate), interval, wilcoxon(values), len(pairs), len(values))


def interval_text(interval, digits=3):
    """"low–high", or "—" where there is none."""
    return "—" if interval is None else f"{interval[0]:.{digits}f}–{interval[1]:.{digits}f}"


def no_interval_note(n):
    """What the report says where n rounds give no 95 % interval, or "" where they do."""
    if n >= MIN_ROUNDS:
        return ""
    return (f"With {n} rounds no interval reaches 95 % coverage and no difference can be significant: "
            f"{MIN_ROUNDS} rounds or more are needed.")
