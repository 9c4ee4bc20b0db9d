"""The benchmarks' harness: the package that bench/compare.py, layout_sweep.py, scaling.py and summary.py
run. Only Python's standard library, and valgrind, cmake and gnuplot where they are asked for.

- processes: every child in a group of its own, with a timeout, ended with its group; the subreaper;
  the signals that end a run.
- running: the timed runs, the rounds, the count a run is timed at, a tick's time.
- stats: the median's interval, the signed-rank test, Hodges-Lehmann, batches of rounds.
- builds: builds through the `release` preset, the flags' response file, the dispatch proof's verdict.
- pipeline: build, prove, calibrate, time, in link layouts: the one way compare and the sweep measure.
- machine: what a figure was measured under, the machine exactly.
- packages: the Debian packages a message names, from the lists the build reads.
- writers, output: tables, CSV, charts, results written whole; what the user is told.
- compare, report, merge, variants: compare itself; sweep, scaling, summary: the bench workflow's.

Each module's tests sit beside it, in NAME_test.py; fixtures/ holds recorded runs.
"""
