"""Builds through the `release` preset, what they ran and made, and the dispatch proof's verdict on a
built program."""

import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path


#: Variables through which the environment would change a build unseen: the compilers and their flags,
#: the compilers' own search paths and overrides, and (below, by prefix) CMake's defaults (generator, build
#: type, toolchain file, launchers, flags) and the compiler caches' settings. Builds run without them.
BUILD_ENVIRONMENT_NAMES = ("CC", "CXX", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "CPATH", "C_INCLUDE_PATH",
                           "CPLUS_INCLUDE_PATH", "LIBRARY_PATH", "COMPILER_PATH", "GCC_EXEC_PREFIX",
                           "CCC_OVERRIDE_OPTIONS", "DEPENDENCIES_OUTPUT", "SUNPRO_DEPENDENCIES")
BUILD_ENVIRONMENT_PREFIXES = ("CMAKE_", "CCACHE_", "SCCACHE_", "DISTCC_", "ICECC_")
#: How many jobs a build runs changes nothing it makes.
BUILD_ENVIRONMENT_KEPT = ("CMAKE_BUILD_PARALLEL_LEVEL",)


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


def build(source, folder, compiler, flags, targets, log, cache=None):
    """Configures the `release` preset afresh in `folder` with `compiler`, `flags` after every other flag on
    each compile and link line, and builds `targets`, writing what the tools say to `log`. Returns None when
    it built, else why not."""
    # Quoted as a shell would, since the build tool hands the flags to one: a flag may hold a space.
    defines = {"CMAKE_CXX_COMPILER": compiler, "FLIPPER_LAST_FLAGS": shlex.join(flags),
               "FLIPPER_WARNINGS_AS_ERRORS": "OFF", "FLIPPER_BUILD_TESTS": "OFF",
               "FLIPPER_BUILD_BENCHMARKS": "ON", **(cache or {})}
    configure = ["cmake", "-S", str(source), "--preset", "release", "-B", str(folder), "--fresh",
                 *(f"-D{k}={v}" for k, v in defines.items())]
    with open(log, "w") as out:
        if _step(configure, out):
            return f"configuration failed: see {log}"
    return build_more(folder, targets, log)


def build_commands(folder, target):
    """The command lines that build `target` in the configured `folder`, in order (the link last), as the
    build tool runs them; [] where it cannot say."""
    ninja = None
    try:
        for line in (Path(folder) / "CMakeCache.txt").read_text(errors="replace").splitlines():
            if line.startswith("CMAKE_MAKE_PROGRAM:"):
                ninja = line.split("=", 1)[1]
    except OSError:
        return []
    if not ninja or Path(ninja).name != "ninja":
        return []
    result = subprocess.run([ninja, "-C", str(folder), "-t", "commands", target], capture_output=True,
                            text=True, stdin=subprocess.DEVNULL, env=build_environment(), check=False)
    return result.stdout.splitlines() if result.returncode == 0 else []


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
    result = subprocess.run([nm, str(program)], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                            check=False)
    addresses = {}
    for line in result.stdout.splitlines():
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


def build_more(folder, targets, log):
    """Builds `targets` in the configured `folder`, adding what the tools say to `log`. Returns None when
    they built, else why not."""
    with open(log, "a") as out:
        if _step(["cmake", "--build", str(folder), "--target", *targets], out):
            return f"build failed: see {log}"
    return None


def _step(command, out):
    """Runs one build step in the build environment; its exit status."""
    out.write("$ " + " ".join(command) + "\n")
    out.flush()
    return subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                          env=build_environment(), check=False).returncode


def compiler_version(compiler):
    """The first line of `compiler --version`, or ""."""
    try:
        out = subprocess.run([compiler, "--version"], capture_output=True, text=True, timeout=60,
                             stdin=subprocess.DEVNULL, env=build_environment(), check=False).stdout
    except (OSError, subprocess.TimeoutExpired):
        return ""
    return out.splitlines()[0].strip() if out.strip() else ""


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


def prove(command, program, timeout=3600):
    """Runs the proof `command` (from proof_command) on `program`; returns its Verdict."""
    with tempfile.TemporaryDirectory() as work:
        verdict_file = Path(work) / "verdict.json"
        try:
            result = subprocess.run([*command, "--json", str(verdict_file), str(program)], capture_output=True,
                                    text=True, stdin=subprocess.DEVNULL, timeout=timeout, check=False)
        except subprocess.TimeoutExpired:
            return Verdict(2, reason=f"the proof ran past {timeout} s")
        except OSError as e:
            return Verdict(2, reason=f"the proof could not be started: {e.strerror}")
        return read_verdict(result.returncode, verdict_file, result.stderr)
