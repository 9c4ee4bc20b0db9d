#!/usr/bin/env python3
"""How far the time of a tick moves with where the linker places the code: `--help` says how. The work
is harness/sweep.py's."""

import sys

from harness.sweep import main

if __name__ == "__main__":
    sys.exit(main())
