"""The dispatch proof: judges, on a built flipper program, whether every tick is a full virtual dispatch.

Run it as `python3 proof PROGRAM` (the folder) or `python3 -m proof PROGRAM`; `cli` holds the command
line, `judge` the rule, one module per architecture the machine's semantics.
"""
