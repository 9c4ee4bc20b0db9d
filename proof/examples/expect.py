"""Runs the dispatch proof in report mode on an example and checks the verdicts that its source forces.

    python3 expect.py --source FILE [--source FILE ...] -- PROOF COMMAND ...

A line of a source file whose comment says `expect: SHAPE` (`// call: NAME; expect: SHAPE`) is a call whose
shape the source decides: a call through a pointer no compiler can see through is a full dispatch, a call of
a final class's method is direct. Every site that the proof places on that line (where the call is, not a
function it was inlined into) must have that shape, and there must be one: a call the proof did not see would
prove nothing.
"""

import argparse
import json
import re
import subprocess
import sys
import tempfile
from pathlib import Path

MARK = re.compile(r"//.*\bexpect:\s*(full dispatch|direct)\b")


def expectations(paths):
    """{(resolved file, line): shape} from the marks in the sources."""
    found = {}
    for path in paths:
        for number, text in enumerate(Path(path).read_text().splitlines(), 1):
            m = MARK.search(text)
            if m:
                found[(str(Path(path).resolve()), number)] = m.group(1)
    return found


def place(source):
    """(resolved file, line) where a site is, from the proof's `source`: its innermost place."""
    if not source:
        return None
    file, _, line = source.split(", inlined into ", 1)[0].rpartition(":")
    return (str(Path(file).resolve()), int(line)) if line.isdigit() else None


def check(report, expected):
    """The failures: for each expectation, the sites on its line that do not have its shape, or none there."""
    failures = []
    for (file, line), shape in sorted(expected.items()):
        here = [s for s in report["sites"] if s["address"] != "0x0" and place(s.get("source")) == (file, line)]
        if not here:
            failures.append(f"{file}:{line}: no site there entered a method (expected {shape})")
        for s in here:
            if s["shape"] != shape:
                failures.append(f"{file}:{line}: {s['address']} in {s['function']} is {s['shape']}, "
                                f"not {shape}: {s['why']}")
    return failures


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if "--" not in argv:
        print("usage: expect.py --source FILE ... -- PROOF COMMAND ...", file=sys.stderr)
        return 2
    at = argv.index("--")
    parser = argparse.ArgumentParser(prog="expect.py")
    parser.add_argument("--source", action="append", required=True)
    options = parser.parse_args(argv[:at])
    expected = expectations(options.source)
    if not expected:
        print(f"no `expect:` mark in {', '.join(options.source)}", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as work:
        out = Path(work) / "report.json"
        proof = subprocess.run(argv[at + 1:] + ["--report", "--json", str(out)], stdin=subprocess.DEVNULL,
                               check=False)
        if proof.returncode != 0 or not out.exists():
            print(f"the proof could not judge the example (exit {proof.returncode})", file=sys.stderr)
            return 1
        report = json.loads(out.read_text())
    failures = check(report, expected)
    for f in failures:
        print(f"FAIL: {f}")
    if not failures:
        print(f"every one of the {len(expected)} calls whose shape the source decides has it")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
