"""Usage: docs_check.py SOURCE_DIR VERSION
       docs_check.py --skipped LOG SOURCE_DIR [CONDITION...]

The documentation agrees with what it quotes:

- every `apt-get install` in README.md and docs/*.md installs whole groups of
  .ci/packages.txt, or the packages of one compiler of
  cmake/matrix-compilers.txt; the [matrix] group holds those compilers'
  packages; every workflow preset needs a group, and each code block of
  README.md and docs/building.md that runs a workflow installs the groups it
  needs (or, for a matrix workflow, its compiler's packages) beyond the Quick
  start's;
- every preset that a command names exists, of that kind;
- the compilers of the matrix are those of cmake/matrix-compilers.txt;
- wherever the version is shown (the changelog's first entry, the man page,
  package file names) it is VERSION, the one in CMakeLists.txt;
- the table of tests that skip themselves in docs/building.md names known
  builds and tests;
- every package that a message of the CMake sources names in its text, or
  that cmake/TestTools.cmake gives a test's tool, is in .ci/packages.txt, and
  every group that they read from it exists.

check_stops() holds a configuration's (or a tool's) messages for a missing
tool to the documentation: each names packages of the groups that
.ci/packages.txt gives its workflows, which the code blocks that run them
install. tests/missing_tool.py feeds it every preset's stops, configured
with the tool hidden.

With --skipped, after a ctest run (CTestCustom.cmake runs it): the tests of
the run that skipped themselves for a reason of the build, not for a missing
tool, are exactly those that the table gives for the build's CONDITIONs
(cross, not-x86-64, sanitized, dynamic, unoptimised), among the tests that ran.
"""

import collections
import json
import re
import subprocess
import sys
from pathlib import Path

QUICK_START = "quick-start"
PATH_DOCS = ("README.md", "docs/building.md")
CONDITIONS = {"cross", "not-x86-64", "sanitized", "dynamic", "unoptimised"}
SKIP_TABLE = re.compile(r"^\| builds \| skipped tests \| why \|$", re.M)
PRESET_TABLE = re.compile(r"^\| workflow \| what it does \| build folder \| Debian 12 packages, beyond the Quick start's \|$",
                          re.M)
SKIP_COUNTS = "Skipped by design, by workflow:"
# Debian's Essential packages are on every system: no path installs them, and no group lists them.
ESSENTIAL = {"dpkg"}
STOP_PACKAGES = re.compile(r"Debian 12: apt-get install ([a-z0-9][a-z0-9+.-]*(?: [a-z0-9][a-z0-9+.-]*)*)")

# A message for a missing tool (`Debian 12: apt-get install P...`), and the workflow presets whose runs can
# meet it; `what` says where it came from. With `compiler`, the message is for that compiler of
# cmake/matrix-compilers.txt, whose packages are its line there.
Stop = collections.namedtuple("Stop", "what workflows message compiler", defaults=(None,))


def package_groups(path):
    """{group: (presets that need it, its packages)}."""
    groups, current = {}, None
    for line in path.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line.startswith("["):
            current, presets = re.fullmatch(r"\[([\w-]+)\]\s*(.*)", line).groups()
            groups[current] = (set(presets.split()), set())
        elif line:
            groups[current][1].update(line.split())
    return groups


def matrix_compilers(path):
    """[(compiler, {its packages})], in the file's order."""
    compilers = []
    for line in path.read_text().splitlines():
        words = line.split("#", 1)[0].split()
        if words:
            compilers.append((words[0], set(words[1:])))
    return compilers


def commands(text):
    """Yields each shell command of the text: the lines of its code blocks, continued lines joined, and its
    inline code."""
    for block in code_blocks(text):
        yield from block
    yield from re.findall(r"(?<!`)`([^`\n]+)`(?!`)", re.sub(r"```.*?```", "", text, flags=re.S))


def code_blocks(text):
    """The commands of each fenced code block, continued lines joined."""
    return [re.sub(r"\\\n", " ", block).splitlines() for block in re.findall(r"```(?:sh)?\n(.*?)```", text, re.S)]


def apt_installs(command):
    for part in command.split("&&"):
        words = part.split("#", 1)[0].split()
        if "apt-get" in words and "install" in words:
            yield {w for w in words[words.index("install") + 1:] if not w.startswith(("-", "./"))}


def skip_table(text):
    """[(conditions, tests, line)] of the table of tests that skip themselves, or None without one."""
    table = table_rows(text, SKIP_TABLE)
    if table is None:
        return None
    rows = []
    for cells in table:
        builds = re.sub(r"\([^)]*\)", "", cells[0])
        conditions = {c.strip().replace(" ", "-") for c in re.split(r",|\bor\b", builds) if c.strip()}
        rows.append((conditions, re.findall(r"`([^`]+)`", cells[1]), "| " + " | ".join(cells) + " |"))
    return rows


def table_rows(text, header):
    """The cells of each row of the table under `header`, or None without one."""
    match = header.search(text)
    if not match:
        return None
    rows = []
    for line in text[match.end():].splitlines()[2:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip("|").split("|")])
    return rows


def configure_values(presets, name):
    """The cache variables of configure preset `name`, with those it inherits, and its toolchainFile."""
    preset = next(p for p in presets["configurePresets"] if p["name"] == name)
    inherits = preset.get("inherits", [])
    merged = {}
    for parent in reversed([inherits] if isinstance(inherits, str) else inherits):
        merged.update(configure_values(presets, parent))
    merged.update(preset.get("cacheVariables", {}))
    if "toolchainFile" in preset:
        merged["toolchainFile"] = preset["toolchainFile"]
    return merged


def workflow_configures(presets):
    """{workflow preset: the configure preset of its first step}."""
    return {p["name"]: p["steps"][0]["name"] for p in presets["workflowPresets"]}


def workflow_needs(groups):
    """{workflow preset: the packages of every group of .ci/packages.txt that names it}."""
    needs = {}
    for needed_by, packages in groups.values():
        for preset in needed_by:
            needs.setdefault(preset, set()).update(packages)
    return needs


def workflow_runs(source):
    """(document, command, workflow, the CXX it sets or None, what its code block installs) for every
    `cmake --workflow --preset` in a code block of README.md and docs/building.md."""
    for doc in PATH_DOCS:
        for block in code_blocks((source / doc).read_text()):
            installed = set().union(*(p for command in block for p in apt_installs(command)))
            for command in block:
                compiler = re.search(r"\bCXX=(\S+)", command)
                for preset in re.findall(r"\bcmake --workflow --preset[ =]([\w.+-]+)", command):
                    yield doc, command.strip(), preset, compiler and compiler.group(1), installed


def preset_conditions(presets, workflow):
    """The conditions of the skip table that hold for the configure preset of `workflow`."""
    values = configure_values(presets, workflow_configures(presets)[workflow])
    conditions = set()
    if "toolchainFile" in values:
        conditions.add("cross")
        if not re.search(r"x86_64", values["toolchainFile"]):
            conditions.add("not-x86-64")
    if values.get("FLIPPER_SANITIZE"):
        conditions.add("sanitized")
    if values.get("FLIPPER_STATIC") == "OFF":
        conditions.add("dynamic")
    if values.get("CMAKE_BUILD_TYPE") == "Debug":
        conditions.add("unoptimised")
    return conditions


def check_packages(source, docs, failures):
    groups = package_groups(source / ".ci" / "packages.txt")
    all_packages = set().union(*(packages for _, packages in groups.values()))
    compilers = matrix_compilers(source / "cmake" / "matrix-compilers.txt")
    presets = json.loads((source / "CMakePresets.json").read_text())
    workflows = {p["name"] for p in presets["workflowPresets"]}

    quick = groups[QUICK_START][1]
    of_compilers = set().union(*(packages for _, packages in compilers))
    matrix = groups.get("matrix", (set(), set()))[1]
    if of_compilers - quick != matrix:
        failures.append(f".ci/packages.txt: [matrix] holds {' '.join(sorted(matrix))}, but the compilers of "
                        f"cmake/matrix-compilers.txt need {' '.join(sorted(of_compilers - quick))}")
    needs = workflow_needs(groups)
    for name, (needed_by, _) in groups.items():
        for preset in sorted(needed_by - workflows):
            failures.append(f".ci/packages.txt: [{name}] is for {preset!r}, which is no workflow preset")
    for preset in sorted(workflows - needs.keys()):
        failures.append(f".ci/packages.txt: no group says what workflow {preset!r} needs")

    for doc in docs:
        name = doc.relative_to(source)
        text = doc.read_text()
        for command in commands(text):
            for packages in apt_installs(command):
                whole = [g for g, (_, group) in groups.items() if group <= packages]
                unknown = packages - all_packages
                if unknown:
                    failures.append(f"{name}: `apt-get install` of {' '.join(sorted(unknown))}, which "
                                    f".ci/packages.txt does not list")
                elif packages and packages != set().union(*(groups[g][1] for g in whole)) and \
                        packages not in [p for _, p in compilers]:
                    failures.append(f"{name}: `apt-get install` of {' '.join(sorted(packages))} is neither whole "
                                    f"groups of .ci/packages.txt nor one matrix compiler's packages")
        for cells in table_rows(text, PRESET_TABLE) or []:
            if "matrix-compilers.txt" in cells[3]:
                continue
            listed = set(" ".join(re.findall(r"`([^`]+)`", cells[3])).split())
            for preset in re.findall(r"`([\w.+-]+)`", cells[0]):
                if listed != needs.get(preset, set()) - quick:
                    failures.append(f"{name}: the presets table says {preset!r} needs "
                                    f"{' '.join(sorted(listed)) or 'nothing'} beyond the Quick start, but "
                                    f".ci/packages.txt says {' '.join(sorted(needs.get(preset, set()) - quick))}")
    for doc, command, preset, compiler, installed in workflow_runs(source):
        wanted = needs.get(preset, set())
        if preset.startswith("matrix-") and compiler:
            wanted = dict(compilers).get(compiler, set())
        missing = wanted - quick - installed
        if missing:
            failures.append(f"{doc}: `{command}` needs {' '.join(sorted(missing))} beyond the Quick start, and its "
                            f"code block does not install them")


def stop_packages(message):
    """The packages that a message for a missing tool names, or an empty set."""
    match = STOP_PACKAGES.search(" ".join(message.split()))
    return {package.rstrip(".") for package in match.group(1).split()} if match else set()


def check_stops(source, stops):
    """The failures of `stops` (Stop): each message names packages, and for each of its workflows they are
    among those that .ci/packages.txt gives the workflow (or, for a compiler's, among those of the
    compiler's line of cmake/matrix-compilers.txt), and installed, where not the Quick start's, by every code
    block of README.md and docs/building.md that runs the workflow (for a compiler's, with it in CXX)."""
    groups = package_groups(source / ".ci" / "packages.txt")
    needs = workflow_needs(groups)
    quick = groups[QUICK_START][1]
    lines = dict(matrix_compilers(source / "cmake" / "matrix-compilers.txt"))
    runs = list(workflow_runs(source))
    failures = []
    for stop in stops:
        packages = stop_packages(stop.message)
        if not packages:
            failures.append(f"{stop.what}: the message names no package (Debian 12: apt-get install ...): "
                            f"{' '.join(stop.message.split())}")
            continue
        named = " ".join(sorted(packages))
        for workflow in stop.workflows:
            if stop.compiler is None:
                given = needs.get(workflow, set()) | quick
                where = f".ci/packages.txt gives {workflow!r}"
            else:
                given = lines.get(stop.compiler, set())
                where = f"the line of {stop.compiler} in cmake/matrix-compilers.txt gives"
            if not packages <= given:
                failures.append(f"{stop.what}: names {named}, but {' '.join(sorted(packages - given))} is not among "
                                f"the packages that {where}")
            for doc, command, preset, compiler, installed in runs:
                left = packages - quick - installed
                if preset == workflow and stop.compiler in (None, compiler) and left:
                    failures.append(f"{stop.what}: names {named}, but the code block of {doc} that runs "
                                    f"`{command}` does not install {' '.join(sorted(left))}")
    return failures


def check_cmake_messages(source, failures):
    """Every package that a message of the CMake sources names in its text, or that cmake/TestTools.cmake gives
    a test's tool, is in a group of .ci/packages.txt (or Essential); every group that they read exists."""
    groups = package_groups(source / ".ci" / "packages.txt")
    listed = set().union(*(packages for _, packages in groups.values())) | ESSENTIAL
    for path in sorted({*source.glob("CMakeLists.txt"), *source.glob("*/CMakeLists.txt"),
                        *source.glob("cmake/**/*.cmake")}):
        name = path.relative_to(source)
        # The code without its comment lines, and each message's literals, which CMake joins, joined.
        text = re.sub(r'"\s*\n\s*"', "", re.sub(r"(?m)^\s*#.*\n", "", path.read_text()))
        named = [w for words in re.findall(r"apt-get install ([^\";)]*)", text) for w in words.split()]
        pairs = re.search(r"\bset\(flipper_tool_packages\s([^)]*)\)", text)
        named += [pair.split("=", 1)[1] for pair in pairs.group(1).split()] if pairs else []
        for package in named:
            if not package.startswith(("$", "-")) and package not in listed:
                failures.append(f"{name}: names the package {package}, which .ci/packages.txt does not list")
        for group in re.findall(r"\bflipper_group_packages\(([\w-]+)", text):
            if group not in groups:
                failures.append(f"{name}: reads the group [{group}], which .ci/packages.txt does not have")


#: The workflows that run compare, and the messages of bench/harness/packages.py that they print for a missing
#: tool: (what, workflows, the call that makes the message, the matrix compiler whose line it must follow).
COMPARE_WORKFLOWS = ("compare", "compare-smoke", "compare-hardening", "compare-optimization")
BENCH_STOPS = [
    ("compare without clang++", COMPARE_WORKFLOWS, "missing_compiler(source, 'clang++')", None),
    ("compare without clang++-15", ("compare-hardening",), "missing_compiler(source, 'clang++-15')", "clang++-15"),
    ("compare without gnuplot", COMPARE_WORKFLOWS, "missing_tool(source, 'gnuplot', 'gnuplot-nox')", None),
    ("the layout sweep without clang++", ("bench", "bench-smoke"), "missing_compiler(source, 'clang++')", None),
]


def bench_stops(source):
    """compare's and the layout sweep's messages for a missing tool, as bench's own code makes them."""
    calls = "; ".join(f"print(packages.{call})" for _, _, call, _ in BENCH_STOPS)
    out = subprocess.run([sys.executable, "-c", f"from harness import packages; source = {str(source.resolve())!r}; {calls}"],
                         cwd=source / "bench", capture_output=True, text=True, check=True).stdout.splitlines()
    return [Stop(what, workflows, message, compiler)
            for (what, workflows, _, compiler), message in zip(BENCH_STOPS, out)]


def check(source, version):
    failures = []
    docs = [source / "README.md", *sorted((source / "docs").glob("*.md"))]
    check_packages(source, docs, failures)
    check_cmake_messages(source, failures)
    failures += check_stops(source, bench_stops(source))
    presets = json.loads((source / "CMakePresets.json").read_text())
    kinds = {
        "workflow": {p["name"] for p in presets["workflowPresets"]},
        "build": {p["name"] for p in presets["buildPresets"]},
        "test": {p["name"] for p in presets["testPresets"] if not p.get("hidden")},
        "configure": {p["name"] for p in presets["configurePresets"] if not p.get("hidden")},
    }
    compilers = [c for c, _ in matrix_compilers(source / "cmake" / "matrix-compilers.txt")]
    matrix_lines = 0

    for doc in docs:
        text = doc.read_text()
        name = doc.relative_to(source)
        for command in commands(text):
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

    rows = skip_table((source / "docs" / "building.md").read_text())
    if rows is None:
        failures.append("docs/building.md has no table `| builds | skipped tests | why |`")
    sources = "\n".join(p.read_text() for p in [*(source / "tests").glob("*.cpp"),
                                                  *source.glob("*/CMakeLists.txt")])
    examples = (source / "proof" / "examples" / "CMakeLists.txt").read_text()
    counted = [line for line in (source / "docs" / "building.md").read_text().splitlines()
               if line.startswith(SKIP_COUNTS)]
    if not counted:
        failures.append(f"docs/building.md has no line `{SKIP_COUNTS} ...`")
    for workflow, count in re.findall(r"`([\w.+-]+)` (\d+)", " ".join(counted)):
        if workflow not in kinds["workflow"]:
            failures.append(f"docs/building.md: {SKIP_COUNTS} names {workflow!r}, which is no workflow")
            continue
        conditions = preset_conditions(presets, workflow)
        skipping = {test for row_conditions, tests, _ in rows or [] if row_conditions & conditions for test in tests}
        if int(count) != len(skipping):
            failures.append(f"docs/building.md: {SKIP_COUNTS} gives `{workflow}` {count}, but its table gives "
                            f"{len(skipping)} for a build that is {', '.join(sorted(conditions)) or 'none of them'}")
    for conditions, tests, line in rows or []:
        for condition in sorted(conditions - CONDITIONS):
            failures.append(f"docs/building.md: no build is {condition!r}: {line}")
        for test in tests:
            suite, _, case = test.rpartition(".")
            # Each of the proof's examples is judged by a test named after it, and a program that fools the proof
            # by its method's name by one named after its own.
            example = re.fullmatch(r"dispatch_proof_example_(\w+)", test)
            by_method = re.fullmatch(r"(dispatch_proof_cheat_\w+)_by_method", test)
            known = (re.search(rf"TEST\w*\({re.escape(suite)}, {re.escape(case)}\)", sources) if suite
                     else re.search(rf"\b(?:flipper_tool_test|flipper_cheat_test|add_test)\((?:NAME )?"
                                    rf"{re.escape(test)}\b", sources)
                     or example and re.search(rf"^proof_example\({example.group(1)}\b", examples, re.M)
                     or by_method and re.search(rf"\bflipper_cheat_test\({by_method.group(1)}\b[^)\n]*\bBY_METHOD\)",
                                                sources))
            if not known:
                failures.append(f"docs/building.md: the skipped tests name {test!r}, which no test is")

    changelog = (source / "docs" / "changelog").read_text().splitlines()[0]
    if not changelog.startswith(f"flipper ({version}) "):
        failures.append(f"docs/changelog begins with {changelog!r}, not version {version}")
    th = next(line for line in (source / "docs" / "flipper.1").read_text().splitlines() if line.startswith(".TH"))
    if f'"flipper {version}"' not in th:
        failures.append(f"docs/flipper.1 shows {th!r}, not version {version}")
    return failures


def ctest_results(log):
    """{test: None when it ran to an end, else the reason it gave for skipping itself} from ctest's log."""
    results, name, lines = {}, None, []

    def close():
        if name is None:
            return
        if not any(line.startswith("Skip regular expression found in output") for line in lines):
            results[name] = None
            return
        reason = "(no reason given)"
        for i, line in enumerate(lines):
            if line.startswith("skipped: "):
                reason = line[len("skipped: "):]
                break
            if line.endswith(": Skipped") and i + 1 < len(lines):
                reason = lines[i + 1]
                break
        results[name] = reason

    for line in log.read_text(errors="replace").splitlines():
        match = re.match(r"^\d+/\d+ Test: (.+)$", line)
        if match:
            close()
            name, lines = match.group(1), []
        elif name is not None:
            lines.append(line)
    close()
    return results


def check_skipped(log, source, conditions):
    rows = skip_table((source / "docs" / "building.md").read_text()) or []
    expected = {test for row_conditions, tests, _ in rows if row_conditions & conditions for test in tests}
    build = ", ".join(sorted(conditions)) or "native, static, optimised, x86-64"
    failures = []
    for test, reason in sorted(ctest_results(log).items()):
        if reason is not None and not reason.startswith("needs ") and test not in expected:
            failures.append(f"{test} skipped itself ({reason}) in this build ({build}), but the table of "
                            f"skipped tests in docs/building.md does not say so")
        if reason is None and test in expected:
            failures.append(f"docs/building.md says that {test} skips itself in this build ({build}), but it ran")
    return failures


def main():
    if sys.argv[1] == "--skipped":
        log, source, conditions = Path(sys.argv[2]), Path(sys.argv[3]), set(sys.argv[4:])
        log = log.with_name(log.name + ".tmp") if log.with_name(log.name + ".tmp").exists() else log
        if not log.exists():
            return 0
        failures = check_skipped(log, source, conditions)
    else:
        source, version = Path(sys.argv[1]), sys.argv[2]
        failures = check(source, version)
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    if not failures and sys.argv[1] != "--skipped":
        print(f"docs: packages, presets, matrix compilers, skipped tests and version {version} agree")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
