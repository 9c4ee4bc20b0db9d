"""Builds: the variant's flags as the compiler receives them, the environment builds run without, the
build's own records, timeouts, and the proof's verdict."""

import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
import unittest.mock
from pathlib import Path

from harness import builds, machine
from harness.testsupport import SOURCE, gone_within, no_children_left, script

#: Flags that a shell, Ninja or a CMake list would each change: every one must arrive as it stands.
HOSTILE = ['-DR_DQ="dq"', "-DR_BS=a\\b", "-DR_SEMI=a;touch PWNED", "-DR_DOLLAR=$HOME $ORIGIN", "-DR_BQ=`touch PWNED`",
           "-DR_SP=a  b", "-DR_SQ='x'", "-DR_HASH=#x", "-DR_AMP=a&&b|c>d<e", "-DR_NL_FREE=\u00e9t\u00e9"]


class Builds(unittest.TestCase):
    def test_folder_names_are_unique(self):
        # Names a variants file may give that differ only in case, or in characters a folder name cannot
        # hold, each get a folder of their own, also where the file system folds case.
        names = ["a/g++", "b/g++", "g++", "G++", "/opt/my compilers/g++", "/opt/my_compilers/g++", "\u00e9", "\u00c9"]
        folders = [builds.folder_name(n) for n in names]
        self.assertEqual(len({f.casefold() for f in folders}), len(names))
        self.assertTrue(all(" " not in f and "/" not in f for f in folders))

    def test_builds_run_without_what_would_change_them_unseen(self):
        outside = {"CXXFLAGS": "-O0", "LDFLAGS": "-s", "CXX": "clang++", "CMAKE_CXX_COMPILER_LAUNCHER": "wrap",
                   "CMAKE_BUILD_TYPE": "Debug", "CMAKE_TOOLCHAIN_FILE": "/t.cmake", "CMAKE_GENERATOR": "Unix Makefiles",
                   "CCACHE_PREFIX": "distcc", "CPLUS_INCLUDE_PATH": "/x", "CCC_OVERRIDE_OPTIONS": "+-DX"}
        kept = {"PATH": "/bin", "CMAKE_BUILD_PARALLEL_LEVEL": "4", "HOME": "/h"}
        with unittest.mock.patch.dict(os.environ, {**outside, **kept}, clear=True):
            self.assertEqual(builds.build_environment(), kept)
            self.assertEqual(builds.environment_cleared(), dict(sorted(outside.items())))
            said = machine.conditions_text(machine.conditions("."))
            self.assertIn("builds ran without CCACHE_PREFIX='distcc', CCC_OVERRIDE_OPTIONS='+-DX'", said)

    def test_the_level_a_compile_line_ends_at(self):
        cases = [("g++ -O3 -DNDEBUG -c a.cpp -O0", "-O0"), ("g++ -O3 -c a.cpp", "-O3"), ("g++ -c a.cpp", "-O0"),
                 ("g++ -O3 -c a.cpp -O", "-O1"), ("g++ -O2 -c a.cpp -Os '-DX=a b'", "-Os"),
                 ("g++ -O3 -c a.cpp -Og -Ofast", "-Ofast")]
        for line, level in cases:
            with self.subTest(line):
                self.assertEqual(builds.compiled_at(line), level)


class LastFlags(unittest.TestCase):
    """The flags reach the compiler through a response file that it reads itself."""

    def defined(self, compiler, flags):
        """The macros `compiler` defines from the response file of `flags`, as the preprocessor holds them."""
        with tempfile.TemporaryDirectory() as work:
            rsp = Path(work) / "flags.rsp"
            rsp.write_text(builds.response_file(flags), encoding="utf-8")
            out = subprocess.run([compiler, f"@{rsp}", "-dM", "-E", "-x", "c++", "/dev/null"], capture_output=True,
                                 text=True, check=True, cwd=work)
            self.assertFalse((Path(work) / "PWNED").exists())
        return {line.split()[1]: line.split(" ", 2)[2] for line in out.stdout.splitlines() if " R_" in line}

    def test_every_character_arrives_as_the_variant_gives_it(self):
        for compiler in ("g++", "clang++"):
            if shutil.which(compiler) is None:
                continue
            with self.subTest(compiler):
                got = self.defined(compiler, HOSTILE)
                # The preprocessor keeps a macro's body with its runs of white space made one.
                want = {f.split("=", 1)[0][2:]: " ".join(f.split("=", 1)[1].split()) for f in HOSTILE}
                self.assertEqual(got, want)

    @unittest.skipUnless(shutil.which("cmake") and shutil.which("ninja") and shutil.which("c++"),
                         "needs cmake, ninja and c++")
    def test_a_build_runs_them_after_every_other_flag_and_no_shell_sees_them(self):
        # A project that adds its own -O3 and alignment, as flipper's does, built with the project's
        # FLIPPER_LAST_FLAGS_FILE: the flags end every compile and link line, in the compiler's own reading.
        with tempfile.TemporaryDirectory() as work:
            project = Path(work)
            (project / "a.cpp").write_text("int main() { return 0; }\n")
            (project / "CMakeLists.txt").write_text(textwrap.dedent(f"""\
                cmake_minimum_required(VERSION 3.25)
                project(p LANGUAGES CXX)
                set(CMAKE_CXX_FLAGS_RELEASE "-O3 -DNDEBUG")
                list(APPEND CMAKE_MODULE_PATH "{SOURCE / 'cmake'}")
                include(LastFlags)
                add_executable(a a.cpp)
                target_compile_options(a PRIVATE -falign-functions=64)
                target_compile_features(a PRIVATE cxx_std_20)
                """))
            flags = ["-O0", "-falign-functions=16", *HOSTILE]
            rsp = project / "flags.rsp"
            rsp.write_text(builds.response_file(flags))
            build = project / "build"
            configure = subprocess.run(["cmake", "-S", str(project), "-B", str(build), "-G", "Ninja",
                                        "-DCMAKE_BUILD_TYPE=Release", f"-DFLIPPER_LAST_FLAGS_FILE={rsp}"],
                                       capture_output=True, text=True, env=builds.build_environment())
            self.assertEqual(configure.returncode, 0, configure.stderr)
            made = subprocess.run(["cmake", "--build", str(build)], capture_output=True, text=True)
            self.assertEqual(made.returncode, 0, made.stdout)
            self.assertEqual(list(project.rglob("PWNED")), [])
            commands = builds.build_commands(build, "a", flags)
            compile_line = next(c for c in commands if " -c " in c)
            link_line = commands[-1]
            shown = shlex.join(flags)
            self.assertTrue(compile_line.endswith(shown), compile_line)
            self.assertIn(shown, link_line)
            self.assertLess(compile_line.index("-O3"), compile_line.index("-O0"))
            self.assertLess(compile_line.index("-falign-functions=64"), compile_line.index("-falign-functions=16"))
            self.assertLess(compile_line.index("-std="), compile_line.index("-O0"))
            self.assertEqual(builds.compiled_at(compile_line), "-O0")


class Timeouts(unittest.TestCase):
    def test_a_hung_compiler_is_ended_with_what_it_started(self):
        with tempfile.TemporaryDirectory() as work:
            pid_file = Path(work) / "pid"
            hangs = script(work, "c++", f"sleep 300 & echo $! > {pid_file}; wait\n")
            start = time.monotonic()
            with unittest.mock.patch.object(builds, "TOOL_TIMEOUT", 0.5):
                self.assertEqual(builds.compiler_version(hangs), "")
            self.assertLess(time.monotonic() - start, 10)
            self.assertTrue(gone_within(int(pid_file.read_text())))
            log = Path(work) / "log"
            with open(log, "w") as out:
                self.assertEqual(builds._step([hangs], out, 0.5), "hung: killed after 0.5 s")
        no_children_left(self)


class ProofVerdict(unittest.TestCase):
    """compare reads the proof's exit status and its JSON; fake proofs stand in for the real one."""

    def verdict(self, code, said=None, stderr=""):
        with tempfile.TemporaryDirectory() as work:
            path = Path(work) / "verdict.json"
            if said is not None:
                path.write_text(json.dumps(said))
            return builds.read_verdict(code, path, stderr)

    def test_each_exit(self):
        full = self.verdict(0, {"exit": 0, "verdict": "full dispatch", "shape": "full dispatch (CFI)"})
        self.assertEqual((full.dispatch, full.shape, full.status()), ("yes", "full dispatch (CFI)", ""))
        rejected = self.verdict(1, {"exit": 1, "verdict": "not a full dispatch", "shape": "hoisted, promoted"})
        self.assertEqual(rejected.dispatch, "no")
        self.assertEqual(rejected.status(), "not timed: not a full dispatch (hoisted, promoted)")
        unjudged = self.verdict(2, {"exit": 2, "verdict": "could not be judged", "shape": "",
                                    "reason": "valgrind not found"})
        self.assertEqual(unjudged.dispatch, "")
        self.assertEqual(unjudged.status(), "could not be judged: valgrind not found")

    def test_a_proof_that_says_nothing_or_contradicts_itself_could_not_judge(self):
        silent = self.verdict(2, None, "usage: ...\nerror: unrecognized arguments: --json")
        self.assertEqual(silent.exit, 2)
        self.assertIn("the proof gave no verdict (exit 2: error: unrecognized arguments: --json)", silent.status())
        contradicting = self.verdict(0, {"exit": 1, "shape": "direct"})
        self.assertEqual(contradicting.exit, 2)
        self.assertIn("does not match", contradicting.status())

    def test_prove_runs_the_proof_with_json(self):
        with tempfile.TemporaryDirectory() as work:
            fake = Path(work) / "proof.py"
            fake.write_text(textwrap.dedent("""\
                import json, sys
                out = sys.argv[sys.argv.index("--json") + 1]
                program = sys.argv[-1]
                code = 1 if program.endswith("hoisted") else 0
                json.dump({"program": program, "exit": code, "shape": "hoisted" if code else "full dispatch (plain)"},
                          open(out, "w"))
                sys.exit(code)
                """))
            command = [sys.executable, str(fake)]
            self.assertEqual(builds.prove(command, "/x/flipper").shape, "full dispatch (plain)")
            self.assertEqual(builds.prove(command, "/x/hoisted").status(), "not timed: not a full dispatch (hoisted)")
            self.assertIn("could not be started", builds.prove(["/no/such/proof"], "/x/flipper").status())

    def test_a_proof_leaves_no_temporary_file_however_it_ends(self):
        # What the proof and valgrind leave in TMPDIR (a replay's trace, a folder, vgdb's FIFOs), as it ends
        # with a verdict, crashes, or hangs and is killed at the timeout.
        cases = [("a verdict", "json.dump({'exit': 0, 'shape': 'full dispatch (plain)'}, open(out, 'w'))",
                  "full dispatch (plain)"),
                 ("a crash", "os.kill(os.getpid(), signal.SIGKILL)", "the proof gave no verdict"),
                 ("a hang", "time.sleep(60)", "the proof ran past 1 s")]
        for what, end, said in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as work:
                scratch = Path(work) / "runs"
                scratch.mkdir()
                fake = Path(work) / "proof.py"
                fake.write_text(textwrap.dedent(f"""\
                    import json, os, signal, sys, tempfile, time
                    out = sys.argv[sys.argv.index("--json") + 1]
                    open({str(Path(work) / "tmpdir")!r}, "w").write(tempfile.gettempdir())
                    fd, trace = tempfile.mkstemp(suffix=".trace")
                    os.write(fd, bytes(1 << 20))
                    tempfile.mkdtemp()
                    os.mkfifo(os.path.join(tempfile.gettempdir(), "vgdb-pipe-from-vgdb-to-1"))
                    {end}
                    """))
                with unittest.mock.patch.dict(os.environ, {"TMPDIR": work}):
                    verdict = builds.prove([sys.executable, str(fake)], "/x/flipper", timeout=1, cwd=scratch)
                self.assertIn(said, verdict.shape or verdict.status())
                self.assertEqual(Path((Path(work) / "tmpdir").read_text()).parent, scratch)
                self.assertEqual(list(scratch.iterdir()), [])


if __name__ == "__main__":
    unittest.main()
