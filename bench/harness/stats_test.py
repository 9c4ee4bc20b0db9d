"""The statistics, checked against values worked out by hand or computed once with a reference
implementation (SciPy 1.10's scipy.stats.wilcoxon and binom), stored here as numbers."""

import math
import unittest
from itertools import product

from harness import stats


class MedianInterval(unittest.TestCase):
    # (n, (j, coverage)): x(j) to x(n+1-j); coverage 1 - 2 P(Binomial(n, 1/2) <= j-1), from scipy.stats.binom.
    CASES = [(6, 1, 0.96875), (15, 4, 0.96484375), (31, 10, 0.9705506265163422), (75, 29, 0.9630450959726317)]

    def test_order_statistics_that_cover_the_median(self):
        for n, j, coverage in self.CASES:
            with self.subTest(n=n):
                low, high, got = stats.median_interval(list(range(n, 0, -1)))
                self.assertEqual((low, high), (j, n + 1 - j))
                self.assertAlmostEqual(got, coverage, places=12)

    def test_too_few_samples_give_no_interval(self):
        # n = 5: even x(1) to x(5) covers the median with only 1 - 2/32 = 93.75 %.
        self.assertIsNone(stats.median_interval([3, 1, 2, 5, 4]))
        self.assertIsNone(stats.median_interval([1.0]))


def brute_force_signed_rank(d):
    """The two-sided exact p-value by trying every sign on the midranks: the reference for ties."""
    d = [x for x in d if x != 0]
    ranks, _ = stats._midranks([abs(x) for x in d])
    plus = sum(r for r, x in zip(ranks, d) if x > 0)
    sums = [sum(r for r, s in zip(ranks, signs) if s) for signs in product((0, 1), repeat=len(d))]
    low = sum(s <= plus + 1e-9 for s in sums) / len(sums)
    high = sum(s >= plus - 1e-9 for s in sums) / len(sums)
    return min(1.0, 2 * min(low, high))


class Wilcoxon(unittest.TestCase):
    def test_against_the_reference(self):
        ties = [((i * 7) % 11 - 4) * 0.5 for i in range(1, 31)]  # ties and zeros: normal approximation
        normal = [0.6456, 1.1216, 0.6304, -1.0032, 1.2054, 0.7464, -0.237, 0.8811, 0.6646, 0.5941, 0.3284,
                  0.8467, -0.4365, 0.1371, -0.1821, 0.8988, 0.3397, 0.0075, -0.4819, 0.0428, 0.3081, 0.0244,
                  1.5941, 1.3067, -2.4112, -1.589, 0.1252, -0.1222, 0.5136, 0.5173, 2.4178, -0.812, -0.0776,
                  2.3428, 0.9467, 0.9631, -0.214, -1.3481, 0.4675, 0.409]
        cases = [
            ("exact, n = 10", [0.8, -0.3, 1.9, 2.2, -1.1, 0.5, 3.1, 1.4, -0.6, 2.7], 0.064453125),
            ("exact, n = 12", [1.5, 2.5, -0.5, 3.5, 4.5, -1.0, 2.0, 5.5, 6.5, -2.25, 7.5, 8.0], 0.01220703125),
            ("normal, ties and zeros, n = 30", ties, 0.0802910526821016),
            ("normal, n = 40", normal, 0.01799755979880926),
            # By hand: every one of 6 positive, T+ = 21 is the largest of 2^6 sums: p = 2/64.
            ("all positive, n = 6", [1, 2, 3, 4, 5, 6], 0.03125),
            ("all positive, n = 3", [1, 2, 3], 0.25),
        ]
        for what, d, p in cases:
            with self.subTest(what):
                self.assertAlmostEqual(stats.wilcoxon(d), p, delta=p * 1e-9)
                self.assertAlmostEqual(stats.wilcoxon([-x for x in d]), p, delta=p * 1e-9)

    def test_exact_with_ties_matches_every_sign_tried(self):
        for d in ([1, 1, 2, -2, 3, 3, 3, -1, 4, 0], [0.5, -0.5, 0.5, 1.5, 1.5, -2.0, 2.0, 2.0]):
            with self.subTest(d=d):
                self.assertAlmostEqual(stats.wilcoxon(d), brute_force_signed_rank(d), places=12)

    def test_no_difference_left(self):
        self.assertIsNone(stats.wilcoxon([0.0, 0.0, 0.0]))


class SignedRankInterval(unittest.TestCase):
    # n: (k, coverage), from SciPy's exact signed-rank distribution: k the largest with P(T+ <= k) <= 0.025.
    EXACT = {6: (0, 0.96875), 7: (2, 0.953125), 8: (3, 0.9609375), 9: (5, 0.9609375), 10: (8, 0.951171875),
             11: (10, 0.9580078125), 12: (13, 0.95751953125), 13: (17, 0.9521484375), 14: (21, 0.9505615234375),
             15: (25, 0.95208740234375), 16: (29, 0.9556884765625), 17: (34, 0.955230712890625),
             18: (40, 0.95172119140625), 19: (46, 0.9506340026855469), 20: (52, 0.9515590667724609),
             21: (58, 0.9540071487426758), 22: (65, 0.9538397789001465), 23: (73, 0.9515590667724609),
             24: (81, 0.9509388208389282), 25: (89, 0.9517375826835632)}

    def test_cut_of_the_exact_distribution(self):
        for n, (k, coverage) in self.EXACT.items():
            with self.subTest(n=n):
                got_k, got_coverage = stats._signed_rank_cut(n, 0.95)
                self.assertEqual(got_k, k)
                self.assertAlmostEqual(got_coverage, coverage, places=12)

    def test_normal_cut_keeps_the_coverage(self):
        # n = 30: mean 232.5, sd 48.62; floor(232 - 1.96 sd) = 136, one below the exact 137.
        self.assertEqual(stats._signed_rank_cut(30, 0.95)[0], 136)
        for n in range(26, 120):
            with self.subTest(n=n):
                self.assertGreaterEqual(stats._signed_rank_cut(n, 0.95)[1], 0.95)

    def test_five_rounds_give_no_interval(self):
        self.assertIsNone(stats._signed_rank_cut(5, 0.95))

    def test_hodges_lehmann_by_hand(self):
        # 1..10: 55 Walsh averages; the 9 smallest are 1, 1.5, 2, 2, 2.5, 2.5, 3, 3, 3, so the 9th is 3 and by
        # symmetry the 47th is 8; their median is 5.5. k = 8 (above).
        self.assertEqual(stats.hodges_lehmann(range(1, 11)), (5.5, (3.0, 8.0, 0.951171875)))
        self.assertEqual(stats.hodges_lehmann([4, 1, 6, 2, 5, 3]), (3.5, (1.0, 6.0, 0.96875)))
        self.assertEqual(stats.hodges_lehmann([1, 2, 3, 4, 5])[1], None)




class Paired(unittest.TestCase):
    def drifting(self, n=75, slower=1.01):
        """A baseline drifting by up to ±10 % from round to round, and a row `slower` in every round."""
        base = [2.0 * (1 + 0.1 * math.sin(1.7 * r)) for r in range(n)]
        row = [b * slower * (1 + 0.0005 * math.cos(0.9 * r)) for r, b in enumerate(base)]
        return row, base

    def test_a_steady_difference_under_drift_is_significant(self):
        row, base = self.drifting()
        p = stats.paired(row, base)
        # 8 batches, every one's median log ratio positive: T+ = 36 is the largest of 2^8 sums, p = 2/256.
        self.assertEqual((p.batches, p.rounds), (8, 75))
        self.assertAlmostEqual(p.p_value, 2 / 256, delta=1e-12)
        self.assertTrue(p.significant)
        self.assertAlmostEqual(p.ratio, 1.01, delta=0.001)
        low, high, coverage = p.interval
        self.assertTrue(low < 1.01 < high and low > 1.0)
        self.assertAlmostEqual(coverage, 0.9609375, places=12)
        self.assertTrue(p.verdict().startswith("yes (p = 0.0078"))

    def test_no_difference_is_said_to_be_none(self):
        row, base = self.drifting(n=32, slower=1.0)
        wobbling = [x * (1 + 0.002 * math.sin(2.3 * r)) for r, x in enumerate(base)]
        p = stats.paired(wobbling, base)
        self.assertFalse(p.significant)
        self.assertTrue(p.verdict().startswith("no (p = "))

    def test_too_few_rounds_say_so(self):
        row, base = self.drifting(n=5)
        p = stats.paired(row, base)
        self.assertIsNone(p.significant)
        self.assertIsNone(p.interval)
        self.assertIn("6 rounds or more", p.verdict())
        self.assertIn("6 rounds or more", stats.no_interval_note(5))
        self.assertEqual(stats.no_interval_note(6), "")

    def test_a_round_without_a_positive_time_is_no_ratio(self):
        # A run that took less than its start-up did no work: it is refused, never left out unseen.
        with self.assertRaises(stats.NotPositive):
            stats.paired([0.0, 2.0, 4.0], [1.0, 1.0, 2.0])

    def test_an_interval_spans_a_change_of_the_machine_within_the_run(self):
        # The machine changes halfway: the row is 10 % slower in the first 16 rounds, as fast after. A next
        # run may find either. Taken round by round, as independent draws, the 32 rounds give a narrow
        # interval around 5 % that holds neither; the batches, each a time of the run, span both.
        noise = [0.001 * math.sin(3.1 * r) for r in range(32)]
        logs = [(0.10 if r < 16 else 0.0) + noise[r] for r in range(32)]
        base = [2.0] * 32
        row = [2.0 * math.exp(x) for x in logs]
        _, roundwise = stats.hodges_lehmann(logs)
        self.assertTrue(roundwise[0] > 0.01 and roundwise[1] < 0.09, roundwise)
        p = stats.paired(row, base)
        low, high, _ = p.interval
        self.assertLess(low, math.exp(0.005))
        self.assertGreater(high, math.exp(0.095))


class Batches(unittest.TestCase):
    def test_consecutive_rounds_as_even_as_can_be(self):
        self.assertEqual([len(g) for g in stats.batched(range(32))], [4] * 8)
        self.assertEqual([len(g) for g in stats.batched(range(35))], [5, 5, 5, 4, 4, 4, 4, 4])
        self.assertEqual(stats.batched(range(3)), [[0], [1], [2]])
        self.assertEqual(stats.batched([]), [])
        self.assertEqual(sum(stats.batched(range(35)), []), list(range(35)))
        self.assertEqual(stats.batch_values([1, 9, 2, 3, 5, 4, 7, 8], 4), [5, 2.5, 4.5, 7.5])


if __name__ == "__main__":
    unittest.main()
