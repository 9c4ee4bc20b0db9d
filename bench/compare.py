#!/usr/bin/env python3
"""What a virtual call costs with each compiler and set of flags at hand: `--help` says how. The work
is harness/compare.py's."""

import sys

from harness.compare import main

if __name__ == "__main__":
    sys.exit(main())
