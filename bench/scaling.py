#!/usr/bin/env python3
"""Whole-process figures for flipper, each beside a reference in the same run: `--help` says how. The
work is harness/scaling.py's."""

import sys

from harness.scaling import main

if __name__ == "__main__":
    sys.exit(main())
