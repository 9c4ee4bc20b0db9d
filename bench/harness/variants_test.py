"""compare's variants: where they come from, and the files that are refused whole."""

import os
import tempfile
import textwrap
import unittest
from pathlib import Path

from harness import variants
from harness.testsupport import SOURCE


class Variants(unittest.TestCase):
    def load(self, text):
        with tempfile.TemporaryDirectory() as work:
            path = Path(work) / "variants.toml"
            if isinstance(text, bytes):
                path.write_bytes(text)
            else:
                path.write_text(textwrap.dedent(text))
            return variants.load_variants(path), Path(work).resolve()

    def test_a_file_of_variants(self):
        variants, folder = self.load("""
            [[variant]]
            name = "plain"
            compiler = "g++"

            [[variant]]
            name = "CET"
            compiler = "/opt/my compilers/g++"
            flags = ["-fcf-protection=full", "-DNAME=a b"]
            baseline = "plain"

            [[variant]]
            name = "wrapped"
            compiler = "tools/c++"
            expect = "run failed"

            [[variant]]
            name = "optional"
            compiler = "g++-99"
            expect = ["timed", "missing"]
            """)
        self.assertEqual([(v.name, v.compiler, v.flags, v.expect, v.baseline) for v in variants], [
            ("plain", "g++", [], ("timed",), ""),
            ("CET", "/opt/my compilers/g++", ["-fcf-protection=full", "-DNAME=a b"], ("timed",), "plain"),
            ("wrapped", str(folder / "tools" / "c++"), [], ("run failed",), ""),
            ("optional", "g++-99", [], ("timed", "missing"), ""),
        ])

    def test_files_that_are_refused(self):
        cases = [
            ("no variant", "# nothing\n", "no [[variant]] tables"),
            ("unknown top-level key", 'rounds = 5\n[[variant]]\nname = "a"\ncompiler = "g++"\n', "unknown top-level keys or tables rounds"),
            ("misspelt table", '[[variants]]\nname = "a"\ncompiler = "g++"\n[[variant]]\nname = "b"\ncompiler = "g++"\n',
             "unknown top-level keys or tables variants"),
            ("not tables", "variant = [1]\n", "a variant must be a table ([[variant]]), not a number (1)"),
            ("one table", '[variant]\nname = "a"\ncompiler = "g++"\n', "`variant` must be [[variant]] tables, not a table"),
            ("name a number", '[[variant]]\nname = 3\ncompiler = "g++"\n', "`name` must be a string that is not empty, not a number (3)"),
            ("baseline a list", '[[variant]]\nname = "a"\ncompiler = "g++"\nbaseline = ["a"]\n', "`baseline` must be a string"),
            ("newline in a name", '[[variant]]\nname = "a\\nb"\ncompiler = "g++"\n', "control character '\\n'"),
            ("escape in a flag", '[[variant]]\nname = "a"\ncompiler = "g++"\nflags = ["\\u001b[31m"]\n', "control character '\\x1b'"),
            ("bidi override in a name", '[[variant]]\nname = "a\\u202eb"\ncompiler = "g++"\n', "control character '\\u202e'"),
            ("a reference row's name", '[[variant]]\nname = "g++"\ncompiler = "g++"\n'
             '[[variant]]\nname = "direct call (g++)"\ncompiler = "g++"\n', "is the name of a reference or noise row"),
            ("the noise row's name", '[[variant]]\nname = "g++"\ncompiler = "g++"\n'
             '[[variant]]\nname = "g++, timed again"\ncompiler = "g++"\n', "is the name of a reference or noise row"),
            ("names twice", '[[variant]]\nname = "a"\ncompiler = "g++"\n[[variant]]\nname = "a"\ncompiler = "c"\n',
             "given twice"),
            ("flags a string", '[[variant]]\nname = "a"\ncompiler = "g++"\nflags = "-O2"\n', "list of strings"),
            ("no compiler", '[[variant]]\nname = "a"\n', "`compiler`"),
            ("unknown key", '[[variant]]\nname = "a"\ncompiler = "g++"\nflag = []\n', "unknown keys flag"),
            ("bad expect", '[[variant]]\nname = "a"\ncompiler = "g++"\nexpect = "fast"\n', "`expect`"),
            ("bad expect list", '[[variant]]\nname = "a"\ncompiler = "g++"\nexpect = ["timed", 3]\n', "`expect`"),
            ("bad baseline", '[[variant]]\nname = "a"\ncompiler = "g++"\nbaseline = "b"\n', "names no other"),
            ("not TOML", "[[variant\n", "variants.toml"),
            ("not UTF-8", b'[[variant]]\nname = "\xff"\ncompiler = "g++"\n', "not UTF-8 text (byte 20"),
            ("an empty flag", '[[variant]]\nname = "a"\ncompiler = "g++"\nflags = ["-O2", ""]\n', "an empty string"),
            ("a blank flag", '[[variant]]\nname = "a"\ncompiler = "g++"\nflags = [" "]\n', "a blank string ' '"),
            ("a flag of spaces", '[[variant]]\nname = "a"\ncompiler = "g++"\nflags = ["-O2", "   "]\n',
             "a blank string"),
            ("a response file", '[[variant]]\nname = "a"\ncompiler = "g++"\nflags = ["@/t/o0.rsp"]\n',
             "read more flags from a file"),
            ("a linker's response file",
             '[[variant]]\nname = "a"\ncompiler = "g++"\nflags = ["-Wl,--as-needed,@ld.rsp"]\n',
             "read more flags from a file"),
            ("a semicolon in a compiler", '[[variant]]\nname = "a"\ncompiler = "/t/semi;colon/g++"\n',
             "holds ';', which CMake reads"),
            ("a variable in a compiler", '[[variant]]\nname = "a"\ncompiler = "/t/${HOME}/g++"\n', "holds '$'"),
            ("a backslash in a compiler", '[[variant]]\nname = "a"\ncompiler = "/t/back\\\\slash/g++"\n',
             "holds '\\\\'"),
            ("a quote in a compiler", '[[variant]]\nname = "a"\ncompiler = "/t/q\\"q/g++"\n', "holds '\"'"),
            ("names composed otherwise", '[[variant]]\nname = "\u00e9"\ncompiler = "g++"\n'
             '[[variant]]\nname = "e\u0301"\ncompiler = "g++"\n', "look alike"),
            ("a reference row's name composed otherwise", '[[variant]]\nname = "\u00e9"\ncompiler = "g++"\n'
             '[[variant]]\nname = "direct call (e\u0301)"\ncompiler = "g++"\n',
             "is the name of a reference or noise row"),
            ("names that differ in spaces", '[[variant]]\nname = "g++ -O3"\ncompiler = "g++"\n'
             '[[variant]]\nname = "g++  -O3"\ncompiler = "g++"\n', "look alike: they differ only in their spaces"),
            ("a trailing space", '[[variant]]\nname = "g++"\ncompiler = "g++"\n'
             '[[variant]]\nname = "g++ "\ncompiler = "g++"\n', "begins or ends with a space"),
        ]
        for what, text, said in cases:
            with self.subTest(what):
                with self.assertRaises(variants.VariantError) as caught:
                    self.load(text)
                self.assertIn(said, str(caught.exception))

    def test_only_a_regular_file_is_read(self):
        # A FIFO would block the run for ever before anything is built; a folder or a huge file is no variants file.
        with tempfile.TemporaryDirectory() as work:
            fifo, huge = Path(work) / "fifo.toml", Path(work) / "huge.toml"
            os.mkfifo(fifo)
            with huge.open("wb") as f:
                f.truncate(variants.LIMIT + 1)
            for path, said in ((fifo, "not a regular file"), (Path(work), "not a regular file"),
                               (huge, "larger than 1 MiB"), (Path(work) / "missing.toml", "cannot be read")):
                with self.subTest(path.name), self.assertRaises(variants.VariantError) as caught:
                    variants.load_variants(path)
                self.assertIn(said, str(caught.exception))

    def test_the_list_of_compilers(self):
        listed = variants.variants_from_list("g++ '/opt/my compilers/g++' clang++")
        self.assertEqual([v.compiler for v in listed], ["g++", "/opt/my compilers/g++", "clang++"])
        for listed, said in (("g++ g++", "given twice"), ("g++ '/t/semi;colon/g++'", "holds ';'")):
            with self.subTest(listed), self.assertRaises(variants.VariantError) as caught:
                variants.variants_from_list(listed)
            self.assertIn(said, str(caught.exception))

    def test_what_is_allowed_stays_allowed(self):
        # Case makes two names (each builds in a folder of its own); @ inside a flag or a path is no response
        # file; the characters CMake passes through untouched are allowed in a compiler's path.
        loaded, _ = self.load("""
            [[variant]]
            name = "GCC"
            compiler = "/opt/a#b [1] (x) 'q' &/g++"
            flags = ["-DAT=a@b", "-Wl,-rpath,/opt/x@y"]

            [[variant]]
            name = "gcc"
            compiler = "g++"
            """)
        self.assertEqual([(v.name, v.compiler, v.flags) for v in loaded],
                         [("GCC", "/opt/a#b [1] (x) 'q' &/g++", ["-DAT=a@b", "-Wl,-rpath,/opt/x@y"]),
                          ("gcc", "g++", [])])

    def test_the_shipped_files_load(self):
        here = SOURCE / "bench"
        for name in ("hardening.toml", "optimization.toml", "smoke.toml"):
            with self.subTest(name):
                self.assertTrue(variants.load_variants(here / name))
        smoke = {e for v in variants.load_variants(here / "smoke.toml") for e in v.expect}
        self.assertEqual(smoke, {"timed", "not a full dispatch", "missing", "build failed", "run failed"})


class Discover(unittest.TestCase):
    def test_each_compiler_once_by_its_plainest_name(self):
        with tempfile.TemporaryDirectory() as work:
            folder = Path(work)
            for real in ("gcc-12-real", "gcc-11-real", "clang-14-real"):
                (folder / real).write_text("#!/bin/sh\n")
                (folder / real).chmod(0o755)
            for name, real in (("g++-12", "gcc-12-real"), ("g++", "gcc-12-real"), ("g++-11", "gcc-11-real"),
                               ("clang++-14", "clang-14-real"), ("clang++", "clang-14-real")):
                (folder / name).symlink_to(folder / real)
            self.assertEqual([v.name for v in variants.discover(str(folder))], ["g++", "g++-11", "clang++"])


if __name__ == "__main__":
    unittest.main()
