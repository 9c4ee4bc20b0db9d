"""The Debian packages that bring what a run is missing, as the docs name them: from the lists the build
and CI read (.ci/packages.txt's groups, and cmake/matrix-compilers.txt for the compilers beyond the
groups), so that a message never names another package than the docs do."""

import re
import shlex
from pathlib import Path

#: Where the lists sit in the source tree.
COMPILERS = Path("cmake/matrix-compilers.txt")
GROUPS = Path(".ci/packages.txt")
#: The compilers that a group of .ci/packages.txt brings for every path that builds with them: the docs
#: name that group, not the matrix line, for a missing one.
GROUP_OF_COMPILER = {"clang++": "clang"}


def _lines(path):
    try:
        return Path(path).read_text(encoding="utf-8").splitlines()
    except (OSError, UnicodeDecodeError):
        return []


def groups(source):
    """{group: [packages]} of .ci/packages.txt."""
    found, current = {}, None
    for line in _lines(Path(source) / GROUPS):
        text = re.sub(r"#.*", "", line).strip()
        m = re.match(r"\[([\w-]+)\]", text)
        if m:
            current = m.group(1)
            found[current] = []
        elif text and current:
            found[current] += text.split()
    return found


def compiler_packages(source, compiler):
    """The packages of `compiler` (a name or a path: its last part counts): the group that brings it where
    one does, else its line of cmake/matrix-compilers.txt; else, for a g++-N or clang++-N, the package
    Debian names after it; else ""."""
    name = Path(compiler).name
    group = groups(source).get(GROUP_OF_COMPILER.get(name, ""))
    if group:
        return " ".join(group)
    for line in _lines(Path(source) / COMPILERS):
        words = shlex.split(re.sub(r"#.*", "", line))
        if words and words[0] == name:
            return " ".join(words[1:])
    m = re.fullmatch(r"(g\+\+|clang\+\+)(-\d+)?", name)
    if m:
        return ("g++" if m.group(1) == "g++" else "clang") + (m.group(2) or "")
    return ""


def group_holding(source, package):
    """`package` where a group of .ci/packages.txt holds it; "" where none does."""
    return package if any(package in members for members in groups(source).values()) else ""


def install_hint(packages):
    """" (Debian 12: apt-get install …)", or "" where no package is known."""
    return f" (Debian 12: apt-get install {packages})" if packages else ""


def missing_compiler(source, compiler):
    """What a missing compiler's message says: a name on PATH with the packages that bring it; a path the
    user gave, as it is (no package brings a path of the user's)."""
    if "/" in compiler:
        return f"not found: {compiler}"
    return f"not found: {compiler}{install_hint(compiler_packages(source, compiler))}"


def missing_tool(source, tool, package):
    """What a missing tool's message says, with `package` where the docs' lists hold it."""
    return f"{tool} not found{install_hint(group_holding(source, package))}"
