"""Builds through the `release` preset, what they ran and made, and the dispatch proof's verdict on a
built program.

A variant's flags reach the compiler and the linker as the very words its variants file gives, whatever
characters they hold: they are written to a response file that the compiler reads itself (GCC's and
Clang's `@FILE`), and the build's rules name only that file (cmake/LastFlags.cmake). No shell, no build
tool and no CMake list ever parses them.
"""

import hashlib
import json
import os
import re
import shlex
import shutil
import sys
from dataclasses import dataclass
from pathlib import Path

from . import processes

#: Variables through which the environment would change a build unseen: the compilers and their flags,
#: the compilers' own search paths and overrides, and (below, by prefix) CMake's defaults (generator, build
#: type, toolchain file, launchers, flags) and the compiler caches' settings. Builds run without them.
BUILD_ENVIRONMENT_NAMES = ("CC", "CXX", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "CPATH", "C_INCLUDE_PATH",
                           "CPLUS_INCLUDE_PATH", "LIBRARY_PATH", "COMPILER_PATH", "GCC_EXEC_PREFIX",
                           "CCC_OVERRIDE_OPTIONS", "DEPENDENCIES_OUTPUT", "SUNPRO_DEPENDENCIES")
BUILD_ENVIRONMENT_PREFIXES = ("CMAKE_", "CCACHE_", "SCCACHE_", "DISTCC_", "ICECC_")
#: How many jobs a build runs changes nothing it makes.
BUILD_ENVIRONMENT_KEPT = ("CMAKE_BUILD_PARALLEL_LEVEL",)
#: The response file in each build folder that the rules name (cmake/LastFlags.cmake).
FLAGS_FILE = "last-flags.rsp"
#: The most a configuration or a build may take before it counts as hung (a compiler that never ends).
BUILD_TIMEOUT = 1800
#: The most a tool asked a small question (a version, a symbol table, the build's commands) may take.
TOOL_TIMEOUT = 60


#: What CMake reads as more than a character of a path given to it with -D (CMAKE_CXX_COMPILER, the flags
#: file, the build folder): `;` splits a list (its first item is run as the compiler), `${` expands a
#: variable, a backslash or a double quote breaks the files CMake writes the path into.
CMAKE_SPECIAL = ';$\\"'


def cmake_special(path):
    """The first character of `path` that CMake would read as more than a character of it, or None."""
    return next((c for c in str(path) if c in CMAKE_SPECIAL), None)


def folder_name(name):
    """A folder name of its own for `name`: its readable part, then a hash of all of it, so that names
    that differ only in characters a folder name cannot hold (a/g++, b/g++) never share one."""
    readable = re.sub(r"[^A-Za-z0-9+._-]+", "_", name).strip("_")[:40] or "build"
    return f"{readable}-{hashlib.sha256(name.encode()).hexdigest()[:8]}"


def _reaches_builds(name):
    return name not in BUILD_ENVIRONMENT_KEPT and (name in BUILD_ENVIRONMENT_NAMES
                                                   or name.startswith(BUILD_ENVIRONMENT_PREFIXES))


def build_environment():
    """The environment builds run in: ours without the variables that would change a build unseen."""
    return {k: v for k, v in os.environ.items() if not _reaches_builds(k)}


def environment_cleared():
    """The variables set in our environment that builds run without, and their values."""
    return {k: v for k, v in sorted(os.environ.items()) if _reaches_builds(k)}


_PLAIN = re.compile(r"[A-Za-z0-9_=+,./:%^-]")


def response_file(flags):
    """`flags` as a response file that GCC and Clang read back as exactly these words: one a line, every
    character but the plainest escaped with a backslash, an empty word as an empty quoted string."""
    def word(flag):
        if flag == "":
            return '""'
        return "".join(c if _PLAIN.fullmatch(c) or ord(c) > 127 else "\\" + c for c in flag)
    return "".join(word(f) + "\n" for f in flags)


def build(source, folder, compiler, flags, targets, log, cache=None, timeout=BUILD_TIMEOUT):
    """Configures the `release` preset afresh in `folder` with `compiler`, `flags` after every other flag on
    each compile and link line, and builds `targets`, writing what the tools say to `log`. Returns None when
    it built, else why not."""
    flags_file = Path(str(folder) + ".flags")
    flags_file.write_text(response_file(flags), encoding="utf-8")
    defines = {"CMAKE_CXX_COMPILER": compiler, "FLIPPER_LAST_FLAGS_FILE": str(flags_file),
               "FLIPPER_WARNINGS_AS_ERRORS": "OFF", "FLIPPER_BUILD_TESTS": "OFF",
               "FLIPPER_BUILD_BENCHMARKS": "ON", **(cache or {})}
    configure = ["cmake", "-S", str(source), "--preset", "release", "-B", str(folder), "--fresh",
                 *(f"-D{k}={v}" for k, v in defines.items())]
    with open(log, "w", encoding="utf-8", errors="backslashreplace") as out:
        why = _step(configure, out, timeout)
        if why:
            return f"configuration {why}: see {log}"
    return build_more(folder, targets, log, timeout)


def build_commands(folder, target, flags=()):
    """The command lines that build `target` in the configured `folder`, in order (the link last), as the
    build tool runs them, with the response file of `flags` shown as the words it holds; [] where it
    cannot say."""
    ninja = None
    try:
        for line in (Path(folder) / "CMakeCache.txt").read_text(errors="replace").splitlines():
            if line.startswith("CMAKE_MAKE_PROGRAM:"):
                ninja = line.split("=", 1)[1]
    except OSError:
        return []
    if not ninja or Path(ninja).name != "ninja":
        return []
    try:
        code, out, _ = processes.output_of([ninja, "-C", str(folder), "-t", "commands", target], TOOL_TIMEOUT,
                                           env=build_environment())
    except processes.CommandFailed:
        return []
    if code != 0:
        return []
    shown = shlex.join(flags)
    return [line.replace(" @" + FLAGS_FILE, " " + shown if shown else "") for line in out.splitlines()]


def compiled_at(command):
    """The optimization level a compile line ends up at: its last -O flag ("-O0" when there is none)."""
    try:
        words = shlex.split(command)
    except ValueError:
        return ""
    levels = [w for w in words if re.fullmatch(r"-O(\d*|s|z|g|fast)", w)]
    return (levels[-1] if levels[-1] != "-O" else "-O1") if levels else "-O0"


#: The tick methods whose placement the pinned layout fixes (CMake's flipper_layout).
TICK_SYMBOLS = ("_ZN7flipper7Flipper4tickEv", "_ZN7flipper15PeriodicFlipper4tickEv")
LAYOUT_ALIGNMENT = 64


def layout(program):
    """Whether `program`'s tick methods start on the pinned layout's boundaries: "pinned", "not pinned:
    …" with the offsets, or "" where nm cannot say."""
    nm = shutil.which("nm")
    if nm is None:
        return ""
    try:
        code, out, _ = processes.output_of([nm, str(program)], TOOL_TIMEOUT)
    except processes.CommandFailed:
        return ""
    addresses = {}
    for line in out.splitlines() if code == 0 else []:
        parts = line.split()
        if len(parts) == 3 and parts[2] in TICK_SYMBOLS:
            addresses[parts[2]] = int(parts[0], 16)
    if len(addresses) < len(TICK_SYMBOLS):
        return ""
    off = {name: a % LAYOUT_ALIGNMENT for name, a in addresses.items()}
    if not any(off.values()):
        return "pinned"
    return "not pinned: tick methods at +" + ", +".join(str(off[n]) for n in TICK_SYMBOLS) + \
        f" of {LAYOUT_ALIGNMENT} bytes"


def build_more(folder, targets, log, timeout=BUILD_TIMEOUT):
    """Builds `targets` in the configured `folder`, adding what the tools say to `log`. Returns None when
    they built, else why not."""
    with open(log, "a", encoding="utf-8", errors="backslashreplace") as out:
        why = _step(["cmake", "--build", str(folder), "--target", *targets], out, timeout)
        if why:
            return f"build {why}: see {log}"
    return None


def _step(command, out, timeout):
    """Runs one build step in the build environment; None when it succeeded, else what went wrong."""
    out.write("$ " + shlex.join(command) + "\n")
    out.flush()
    try:
        code = processes.run(command, timeout, stdout=out, stderr=out, env=build_environment())
    except processes.CommandFailed as e:
        return f"failed ({e})"
    if code is None:
        return f"hung: killed after {timeout:g} s"
    return "failed" if code else None


def compiler_version(compiler):
    """The first line of `compiler --version`, or ""."""
    try:
        code, out, _ = processes.output_of([compiler, "--version"], TOOL_TIMEOUT, env=build_environment())
    except processes.CommandFailed:
        return ""
    return out.splitlines()[0].strip() if code == 0 and out.strip() else ""


@dataclass
class Verdict:
    """The dispatch proof's verdict on a program: its exit (0 full dispatch, 1 not, 2 could not be judged),
    the shape it found, and the reason where it could not judge."""
    exit: int
    shape: str = ""
    reason: str = ""

    @property
    def dispatch(self):
        return {0: "yes", 1: "no"}.get(self.exit, "")

    def status(self):
        """"" for a full dispatch, else what stops the program from being timed."""
        if self.exit == 0:
            return ""
        if self.exit == 1:
            return f"not timed: not a full dispatch ({self.shape or 'no shape given'})"
        return f"could not be judged: {self.reason or 'no reason given'}"


#: Where the dispatch proof lives in the source tree, run as `python3 PATH PROGRAM`.
PROOF_PATH = "proof"
#: The most one proof may take.
PROOF_TIMEOUT = 3600


def proof_command(source, quick, extra=()):
    """The dispatch proof's command line, with the host's tools, up to the program."""
    proof = Path(source) / PROOF_PATH
    tools = [f"--objdump={shutil.which('objdump') or 'objdump'}", f"--nm={shutil.which('nm') or 'nm'}",
             f"--valgrind={shutil.which('valgrind') or 'valgrind'}"]
    return [sys.executable, str(proof), *tools,
            *(["--quick"] if quick else []), *extra]


def read_verdict(code, json_path, stderr):
    """The verdict from the proof's exit status `code` and the JSON it wrote; a proof that wrote none, or
    one that disagrees with its exit status, could not judge."""
    last = (stderr.strip().splitlines() or [""])[-1]
    try:
        said = json.loads(Path(json_path).read_text())
    except (OSError, ValueError):
        return Verdict(2, reason=f"the proof gave no verdict (exit {code}{': ' + last if last else ''})")
    if not isinstance(said, dict) or said.get("exit") != code or code not in (0, 1, 2):
        return Verdict(2, reason=f"the proof's verdict does not match its exit status {code}")
    if code == 2:
        return Verdict(2, shape=str(said.get("shape") or ""), reason=str(said.get("reason") or last))
    return Verdict(code, shape=str(said.get("shape") or said.get("verdict") or ""))


def prove(command, program, timeout=PROOF_TIMEOUT, cwd=None):
    """Runs the proof `command` (from proof_command) on `program`, in the folder `cwd` (where whatever the
    program writes lands); returns its Verdict. The proof's temporary files (a replay's trace, valgrind's
    FIFOs) go to a folder of its own in `cwd`, removed as the proof ends, however it ends."""
    with processes.own_tmpdir(cwd) as env:
        work = env["TMPDIR"]
        verdict_file = Path(work) / "verdict.json"
        try:
            code, _, err = processes.output_of([*command, "--json", str(verdict_file), str(program)], timeout,
                                               cwd=cwd or work, env=env)
        except processes.CommandFailed as e:
            return Verdict(2, reason=f"the proof could not be started: {e}")
        if code is None:
            return Verdict(2, reason=f"the proof ran past {timeout} s")
        return read_verdict(code, verdict_file, err)
