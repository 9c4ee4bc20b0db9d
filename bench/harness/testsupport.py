"""What the harness's tests share: small programs that stand in for builds, and checks that nothing was
left running."""

import os
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent.parent
FIXTURES = HERE / "fixtures"

#: A program that burns its count in a loop, after `fault` (Python code, indented for the `if`).
BURN = """#!{python}
import sys
if len(sys.argv) > 1 and sys.argv[-1] != "0":
    {fault}
    total = 0
    for i in range(int(sys.argv[-1])):
        total += i
"""


def program(folder, name, fault="pass"):
    """A program at folder/name that burns its count; its argv up to the count."""
    path = Path(folder) / name
    path.write_text(BURN.format(python=sys.executable, fault=fault))
    path.chmod(0o755)
    return [str(path)]


def script(folder, name, text):
    """An executable shell script at folder/name."""
    path = Path(folder) / name
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(0o755)
    return str(path)


def no_children_left(test):
    with test.assertRaises(ChildProcessError):
        os.waitpid(-1, os.WNOHANG)


def alive(pid):
    """Whether `pid` runs (a zombie does not)."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def gone_within(pid, seconds=5):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and alive(pid):
        time.sleep(0.02)
    return not alive(pid)
