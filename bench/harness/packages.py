"""The Debian packages that bring what a run is missing, as the docs name them: from the lists the build
and CI read (cmake/matrix-compilers.txt for the compilers, .ci/packages.txt for the rest), so that a
message never names another package than the docs do."""

import re
import shlex
from pathlib import Path

#: Where the lists sit in the source tree.
COMPILERS = Path("cmake/matrix-compilers.txt")
GROUPS = Path(".ci/packages.txt")


def _lines(path):
    try:
        return Path(path).read_text(encoding="utf-8").splitlines()
    except (OSError, UnicodeDecodeError):
        return []


def compiler_packages(source, compiler):
    """The packages of `compiler` (a name or a path: its last part counts), from its line of
    cmake/matrix-compilers.txt; else, for a g++-N or clang++-N, the package Debian names after it; else
    ""."""
    name = Path(compiler).name
    for line in _lines(Path(source) / COMPILERS):
        words = shlex.split(re.sub(r"#.*", "", line))
        if words and words[0] == name:
            return " ".join(words[1:])
    m = re.fullmatch(r"(g\+\+|clang\+\+)(-\d+)?", name)
    if m:
        return ("g++" if m.group(1) == "g++" else "clang") + (m.group(2) or "")
    return ""


def group_holding(source, package):
    """The packages of the first group of .ci/packages.txt that holds `package`; "" where none does."""
    groups, current = {}, None
    for line in _lines(Path(source) / GROUPS):
        text = re.sub(r"#.*", "", line).strip()
        if text.startswith("["):
            current = text
            groups[current] = []
        elif text and current:
            groups[current] += text.split()
    for members in groups.values():
        if package in members:
            return package
    return ""


def install_hint(packages):
    """" (Debian 12: apt-get install …)", or "" where no package is known."""
    return f" (Debian 12: apt-get install {packages})" if packages else ""


def missing_compiler(source, compiler):
    return f"not found: {compiler}{install_hint(compiler_packages(source, compiler))}"


def missing_tool(source, tool, package):
    """What a missing tool's message says, with `package` where the docs' lists hold it."""
    return f"{tool} not found{install_hint(group_holding(source, package))}"
