"""Messages name the packages the docs name, from the lists the build and CI read."""

import unittest

from harness import packages
from harness.testsupport import SOURCE


class Packages(unittest.TestCase):
    def test_each_compiler_by_its_group_or_its_line_of_the_matrix(self):
        cases = [("clang++", "clang libclang-rt-14-dev"), ("clang++-15", "clang-15 llvm-15"),
                 ("/usr/bin/clang++-19", "clang-19 llvm-19"), ("g++-11", "g++-11"), ("clang++-99", "clang-99"),
                 ("my-cc", "")]
        for compiler, want in cases:
            with self.subTest(compiler):
                self.assertEqual(packages.compiler_packages(SOURCE, compiler), want)
        self.assertEqual(packages.missing_compiler(SOURCE, "clang++-15"),
                         "not found: clang++-15 (Debian 12: apt-get install clang-15 llvm-15)")
        self.assertEqual(packages.missing_compiler(SOURCE, "my-cc"), "not found: my-cc")
        self.assertEqual(packages.missing_compiler(SOURCE, "/opt/gcc/bin/g++"), "not found: /opt/gcc/bin/g++")

    def test_a_tool_by_the_group_that_holds_it(self):
        self.assertEqual(packages.missing_tool(SOURCE, "gnuplot", "gnuplot-nox"),
                         "gnuplot not found (Debian 12: apt-get install gnuplot-nox)")
        self.assertEqual(packages.missing_tool(SOURCE, "frob", "no-such-package"), "frob not found")


if __name__ == "__main__":
    unittest.main()
