"""Usage: missing_tool.py CMAKE SOURCE_DIR SCRATCH_DIR [CASE]

What a new user meets on a machine without a tool: every configure preset of CMakePresets.json that a
workflow starts with, configured in a scratch build folder with one of the tools that it checks before
project() hidden (its compiler, for a matrix preset each compiler of cmake/matrix-compilers.txt in CXX;
the LLVM archiver of clang++'s LTO; clang-tidy; a cross build's compilers, and its qemu-user). The
configuration must stop with one error, which names the hidden tool and packages that the documentation
gives every workflow that starts with the preset (docs_check.check_stops).

With CASE (the start of one case's name, as the run without it prints them: `tidy: clang-tidy`), that
stop alone; then the same command in the same folder once the tool is back, which must go on to the end of
the configuration.

A tool is hidden by CMake told to look in no directory of PATH or of the system (CMAKE_IGNORE_PATH) and a
PATH of one directory that links every program of those, but the hidden ones. An LLVM archiver is hidden
with every program of its LLVM's own directory, and an unversioned one of another LLVM stays in sight:
what a machine with Debian's llvm but not llvm-N has.
"""

import collections
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import docs_check

# Where CMake looks for programs beyond PATH: the bin and sbin folders of its system prefixes.
SYSTEM_DIRS = [f"{prefix}/{bin}" for prefix in ("/usr/local", "/usr", "", "/opt", "/usr/X11R6", "/usr/pkg")
               for bin in ("bin", "sbin")]

# `preset` configured, with CXX set to `cxx` (or unset), the programs `hidden` and every program of the
# folders `unseen` out of sight; the message names each of `named`; `compiler`: a matrix compiler's stop.
Case = collections.namedtuple("Case", "preset cxx hidden unseen named compiler")


def case_name(case):
    return f"{case.preset}{f' CXX={case.cxx}' if case.cxx else ''}: {' '.join(case.named)}"


def search_dirs():
    """The folders, in the order of the search, where the configuration would find a program."""
    dirs = [d for d in os.environ.get("PATH", "").split(os.pathsep) if d]
    return list(dict.fromkeys([*dirs, *SYSTEM_DIRS]))


def archiver_case(preset, cxx):
    """The case of clang++ `cxx`'s LLVM archiver missing, or None when `cxx` is no clang++ here."""
    found = shutil.which(cxx)
    if found is None:
        return None
    version = subprocess.run([found, "--version"], capture_output=True, text=True).stdout
    match = re.search(r"clang version (\d+)\.(\d+)", version)
    if not match:
        return None
    major, minor = match.groups()
    own = Path(found).resolve().parent
    hidden = [f"llvm-{tool}{suffix}" for tool in ("ar", "ranlib") for suffix in (f"-{major}", f"-{major}.{minor}")]
    for tool in ("llvm-ar", "llvm-ranlib"):
        plain = shutil.which(tool)
        if plain and Path(plain).resolve().parent == own:
            hidden.append(tool)
    return Case(preset, cxx, tuple(hidden), (str(own),), (f"llvm-ar-{major}",), cxx)


def cases(source):
    """Every stop before project() that hiding a tool gives a configure preset that a workflow starts with."""
    presets = json.loads((source / "CMakePresets.json").read_text())
    compilers = [c for c, _ in docs_check.matrix_compilers(source / "cmake" / "matrix-compilers.txt")]
    for preset in dict.fromkeys(docs_check.workflow_configures(presets).values()):
        values = docs_check.configure_values(presets, preset)
        if "toolchainFile" in values:
            triple = Path(values["toolchainFile"]).stem
            yield Case(preset, None, (f"{triple}-gcc", f"{triple}-g++"), (), (f"{triple}-g++",), None)
            emulator = f"qemu-{triple.split('-')[0]}"
            yield Case(preset, None, (emulator,), (), (emulator,), None)
        else:
            matrix = "FLIPPER_MATRIX_COMPILER" in values
            for cxx in compilers if matrix else [values[k] for k in ["CMAKE_CXX_COMPILER"] if k in values]:
                yield Case(preset, cxx if matrix else None, (cxx,), (), (cxx,), cxx if matrix else None)
                archiver = archiver_case(preset, cxx) if values.get("FLIPPER_LTO") == "ON" else None
                if archiver:
                    yield archiver
        if values.get("CMAKE_CXX_CLANG_TIDY"):
            tidy = values["CMAKE_CXX_CLANG_TIDY"].split(";")[0]
            yield Case(preset, None, (tidy,), (), (tidy,), None)


def program_dir(folder, hidden):
    """Fills `folder` with a link to every program of the search folders but those `hidden`, first found
    first; returns {hidden name: where it is}."""
    folder.mkdir(parents=True)
    seen, away = set(), {}
    for directory in search_dirs():
        try:
            entries = sorted(os.scandir(directory), key=lambda e: e.name)
        except OSError:
            continue
        for entry in entries:
            if entry.name in seen or not entry.is_file() or not os.access(entry.path, os.X_OK):
                continue
            seen.add(entry.name)
            if entry.name in hidden:
                away[entry.name] = entry.path
            else:
                (folder / entry.name).symlink_to(entry.path)
    return away


def configure(cmake, source, work, case):
    """Runs the case's configuration in work/build, with the programs of work/bin; (status, output)."""
    env = {k: v for k, v in os.environ.items() if k != "CXX"}
    env["PATH"] = str(work / "bin")
    if case.cxx:
        env["CXX"] = case.cxx
    unseen = ";".join([*search_dirs(), *case.unseen])
    run = subprocess.run([cmake, "--preset", case.preset, "-B", str(work / "build"), f"-DCMAKE_IGNORE_PATH={unseen}"],
                         cwd=source, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return run.returncode, run.stdout


def errors(output):
    """The text of each `CMake Error` of the output."""
    found = []
    for block in re.split(r"(?m)^(?=CMake Error)", output)[1:]:
        lines = block.splitlines()
        text = [lines[0].partition("):")[2] if lines[0].endswith("(message):") else lines[0]]
        for line in lines[1:]:
            if not line.startswith("  "):
                break
            text.append(line)
        found.append(" ".join(" ".join(text).split()))
    return found


def check_stop(cmake, source, work, case, workflows):
    """Configures the case; the failures of its stop, and the tools that were hidden, where they are."""
    shutil.rmtree(work, ignore_errors=True)
    away = program_dir(work / "bin", set(case.hidden))
    status, output = configure(cmake, source, work, case)
    name = case_name(case)
    found = errors(output)
    if status == 0 or len(found) != 1:
        return [f"{name}: the configuration {'went on' if status == 0 else 'failed'} with {len(found)} errors, "
                f"not one stop:\n{output}"], away
    print(f"{name}: {found[0]}")
    failures = [f"{name}: the message does not name {tool}: {found[0]}" for tool in case.named if tool not in found[0]]
    stop = docs_check.Stop(f"`cmake --preset {case.preset}` without {' '.join(case.named)}", workflows, found[0],
                           case.compiler)
    return failures + docs_check.check_stops(source, [stop]), away


def main():
    cmake, source, scratch = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3])
    only = sys.argv[4] if len(sys.argv) > 4 else None
    presets = json.loads((source / "CMakePresets.json").read_text())
    starts = docs_check.workflow_configures(presets)
    chosen = [c for c in cases(source) if only is None or case_name(c).startswith(only)]
    if not chosen or only is not None and len(chosen) > 1:
        print(f"{len(chosen)} cases begin with {only!r}; the cases: {', '.join(case_name(c) for c in cases(source))}",
              file=sys.stderr)
        return 2
    failures = []
    for number, case in enumerate(chosen):
        work = scratch / str(number)
        workflows = tuple(w for w, configure in starts.items() if configure == case.preset)
        stopped, away = check_stop(cmake, source, work, case, workflows)
        failures += stopped
        if only is None or stopped:
            continue
        # The tool installed: where the system has it, in the folder of programs again.
        for tool in case.hidden:
            if tool in away:
                (work / "bin" / tool).symlink_to(away[tool])
        if not set(case.named) <= away.keys():
            failures.append(f"{case_name(case)}: {' '.join(sorted(set(case.named) - away.keys()))} is not installed "
                            f"here, so the configuration cannot go on")
            continue
        status, output = configure(cmake, source, work, case)
        if status != 0 or errors(output):
            failures.append(f"{case_name(case)}: with the tool back, the same configuration in the same folder "
                            f"did not go on:\n{output}")
        else:
            print(f"{case_name(case)}: with the tool back, the configuration went on to its end")
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
