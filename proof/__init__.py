"""The dispatch proof: judges, on a built program, whether each call of the named virtual methods is a full
virtual dispatch.

Run it as `python3 proof PROGRAM` (the folder) or `python3 -m proof PROGRAM`. `front` is the command line for
any program (`--method`), `cli` flipper's, whose ticks, table of command lines and shipped checks are one
configuration of the engine (`flipper`); `judge` holds the rule, `verdict` what it concludes, `dataflow` and
`values` the analysis, and one module per architecture the machine's semantics (`architecture` their type).
"""
