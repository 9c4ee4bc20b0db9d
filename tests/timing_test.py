#!/usr/bin/env python3
"""The statistics that compare and the layout sweep report, against values worked out by hand."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
import timing  # noqa: E402


class MedianInterval(unittest.TestCase):
    def test_order_statistics_that_cover_the_median(self):
        # n = 15: P(Binomial(15, 1/2) <= 3) = 0.018 <= 0.025 < P(<= 4), so x(4) to x(12).
        self.assertEqual(timing.median_interval(list(range(15, 0, -1))), (4, 12))
        # n = 31: P(<= 9) = 0.015 <= 0.025 < P(<= 10), so x(10) to x(22).
        self.assertEqual(timing.median_interval(list(range(1, 32))), (10, 22))

    def test_too_few_samples_give_the_whole_range(self):
        # n = 5: even x(1) to x(5) covers the median with only 1 - 2/32 < 95%.
        self.assertEqual(timing.median_interval([3, 1, 2, 5, 4]), (1, 5))


class MannWhitney(unittest.TestCase):
    def test_separated_samples(self):
        # U = 0, mean 50, variance 175: z = 49.5 / 13.23, two-sided p = 1.83e-4.
        p = timing.mann_whitney(list(range(1, 11)), list(range(11, 21)))
        self.assertAlmostEqual(p, 1.8267e-4, delta=2e-7)
        self.assertEqual(p, timing.mann_whitney(list(range(11, 21)), list(range(1, 11))))

    def test_interleaved_samples_do_not_differ(self):
        self.assertGreater(timing.mann_whitney([1, 3, 5, 7, 9], [2, 4, 6, 8, 10]), 0.5)

    def test_all_tied(self):
        self.assertEqual(timing.mann_whitney([2.0] * 4, [2.0] * 4), 1.0)


class PairedRatios(unittest.TestCase):
    def test_round_by_round(self):
        self.assertEqual(timing.paired_ratios([2.0, 3.0, 8.0], [1.0, 3.0, 4.0]), [2.0, 1.0, 2.0])


if __name__ == "__main__":
    unittest.main()
