"""What a figure was measured under."""

import os
import platform
import subprocess
import time
from pathlib import Path

from builds import environment_cleared


def _cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.split(":")[0].strip() in ("model name", "Model", "uarch"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def _commit(source):
    def git(*args):
        try:
            return subprocess.run(["git", "-C", str(source), *args], capture_output=True, text=True,
                                  timeout=30, check=False).stdout.strip()
        except (OSError, subprocess.TimeoutExpired):
            return ""
    head = git("rev-parse", "HEAD")
    if not head:
        return "unknown"
    return head + (" (with changes not committed)" if git("status", "--porcelain", "--untracked-files=no")
                   else "")


def conditions(source):
    """What a figure was measured under: CPU, cores, kernel, the project's commit and the date (UTC)."""
    uname = platform.uname()
    return {
        "cpu": _cpu_model(),
        "cores": os.cpu_count(),
        "cores_usable": len(os.sched_getaffinity(0)),
        "kernel": f"{uname.system} {uname.release} {uname.machine}",
        "commit": _commit(source),
        "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "environment_cleared_for_builds": environment_cleared(),
    }


def conditions_text(c):
    """The conditions in one line, for a report; what a run did not record is left out."""
    # Runs before format 2 cleared only the four flags variables, under another key.
    cleared = c.get("environment_cleared_for_builds", c.get("environment_flags_cleared_for_builds")) or {}
    flags = ("; builds ran without " + ", ".join(f"{k}={v!r}" for k, v in cleared.items())) if cleared else ""
    parts = [c.get("date"), f"commit {c['commit']}" if c.get("commit") else None, c.get("cpu"),
             f"{c['cores_usable']} of {c['cores']} cores usable" if c.get("cores_usable") and c.get("cores") else None,
             c.get("kernel"), c.get("timing")]
    return ", ".join(str(p) for p in parts if p) + f"{flags}."
