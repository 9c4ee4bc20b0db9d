"""Usage: docs_check.py SOURCE_DIR VERSION

The documentation agrees with the lists it quotes: every `apt-get install` in
README.md and docs/*.md names one group of .ci/packages.txt or all of them;
every preset that a command names exists, of that kind; the compilers of the
matrix are those of cmake/matrix-compilers.txt; and wherever the version is
shown (the changelog's first entry, the man page, package file names) it is
VERSION, the one in CMakeLists.txt.
"""

import json
import re
import sys
from pathlib import Path


def package_groups(path):
    groups, current = {}, None
    for line in path.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line.startswith("["):
            current = line.strip("[]")
            groups[current] = set()
        elif line:
            groups[current].update(line.split())
    return groups


def commands(text):
    """Yields each shell command of the text: the lines of its code blocks, continued lines joined, and its
    inline code."""
    for block in re.findall(r"```(?:sh)?\n(.*?)```", text, re.S):
        yield from re.sub(r"\\\n", " ", block).splitlines()
    yield from re.findall(r"(?<!`)`([^`\n]+)`(?!`)", re.sub(r"```.*?```", "", text, flags=re.S))


def apt_installs(command):
    for part in command.split("&&"):
        words = part.split("#", 1)[0].split()
        if "apt-get" in words and "install" in words:
            yield {w for w in words[words.index("install") + 1:] if not w.startswith(("-", "./"))}


def check(source, version):
    failures = []
    docs = [source / "README.md", *sorted((source / "docs").glob("*.md"))]
    groups = package_groups(source / ".ci" / "packages.txt")
    everything = set().union(*groups.values())
    presets = json.loads((source / "CMakePresets.json").read_text())
    kinds = {
        "workflow": {p["name"] for p in presets["workflowPresets"]},
        "build": {p["name"] for p in presets["buildPresets"]},
        "test": {p["name"] for p in presets["testPresets"] if not p.get("hidden")},
        "configure": {p["name"] for p in presets["configurePresets"] if not p.get("hidden")},
    }
    compilers = [line.split("#", 1)[0].strip() for line in
                 (source / "cmake" / "matrix-compilers.txt").read_text().splitlines()]
    compilers = [c for c in compilers if c]
    matrix_lines = 0

    for doc in docs:
        text = doc.read_text()
        name = doc.relative_to(source)
        for command in commands(text):
            for packages in apt_installs(command):
                if packages and packages != everything and packages not in groups.values():
                    failures.append(f"{name}: `apt-get install` of {' '.join(sorted(packages))} is no group "
                                    f"of .ci/packages.txt, nor all of them")
            for tool, preset in re.findall(r"\b(cmake --workflow|cmake --build|ctest|cmake|cpack)"
                                           r"(?: [^\s|;&]+)*? --preset[ =]([\w.+-]+)", command):
                kind = {"cmake --workflow": "workflow", "cmake --build": "build", "ctest": "test",
                        "cmake": "configure"}.get(tool)
                if kind and preset not in kinds[kind]:
                    failures.append(f"{name}: `{command.strip()}` names no {kind} preset {preset!r}")
            for compiler in re.findall(r"\bCXX=(\S+)", command):
                if compiler not in compilers:
                    failures.append(f"{name}: CXX={compiler} is not in cmake/matrix-compilers.txt")
        for line in text.splitlines():
            if line.startswith("Matrix compilers:"):
                matrix_lines += 1
                listed = re.findall(r"`([^`]+)`", line.split(":", 1)[1].split("(", 1)[0])
                if listed != compilers:
                    failures.append(f"{name}: the matrix compilers are {', '.join(compilers)}, "
                                    f"but it says {', '.join(listed)}")
        for shown in re.findall(r"flipper_(\d+\.\d+\.\d+)_", text):
            if shown != version:
                failures.append(f"{name}: names flipper_{shown}_, but the version is {version}")
    if matrix_lines == 0:
        failures.append("no document lists the matrix compilers on a line `Matrix compilers: ...`")

    changelog = (source / "docs" / "changelog").read_text().splitlines()[0]
    if not changelog.startswith(f"flipper ({version}) "):
        failures.append(f"docs/changelog begins with {changelog!r}, not version {version}")
    th = next(line for line in (source / "docs" / "flipper.1").read_text().splitlines() if line.startswith(".TH"))
    if f'"flipper {version}"' not in th:
        failures.append(f"docs/flipper.1 shows {th!r}, not version {version}")
    return failures


def main():
    source, version = Path(sys.argv[1]), sys.argv[2]
    failures = check(source, version)
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    if not failures:
        print(f"docs: packages, presets, matrix compilers and version {version} agree")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
