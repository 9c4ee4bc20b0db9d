"""The dispatch proof: judges, on a built program, whether each call of the named virtual methods is a full
virtual dispatch, by two judges: the static judge, which reads the program's file, and the replay of what the
machine executed.

Run it as `python3 proof PROGRAM` (the folder) or `python3 -m proof PROGRAM`. `front` is the command line for
any program (`--method`), `cli` flipper's, whose ticks, table of command lines, replayed runs and shipped checks
are one configuration of the engine (`flipper`); `engine` is what both share. `judge` holds the static judge's
rule, `dataflow` and `values` its analysis, and one module per architecture the machine's semantics
(`architecture` their type); `trace`, `executed` and `replay` are the second judge; `verdict` is what both
conclude.
"""
