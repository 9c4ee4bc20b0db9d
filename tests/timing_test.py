#!/usr/bin/env python3
"""The benchmarks' harness tests, which live beside the harness in bench/harness_test.py: this runs them
where CTest has always looked for them."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
from harness_test import *  # noqa: E402,F401,F403

if __name__ == "__main__":
    unittest.main()
