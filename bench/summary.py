#!/usr/bin/env python3
"""The last word of the bench workflow: what it measured and what it left out: `--help` says how. The
work is harness/summary.py's."""

import sys

from harness.summary import main

if __name__ == "__main__":
    sys.exit(main())
