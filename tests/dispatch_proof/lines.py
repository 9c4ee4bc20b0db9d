"""The command lines the proof runs, each with the count of ticks that it asks for."""

COMMAND_LINES = [
    (1, []), (5, ["5"]), (1000, ["1000"]), (0, ["0"]), (0, ["-7"]), (0, [""]), (0, ["3000000000"]),
    (1, ["4294967297"]), (12, [" +12abc"]), (1, ["7", "8"]),
]
HOSTILE_LINES = [
    # Hostile command lines, with counts small enough to count.
    (0, ["+ 5"]), (0, ["-\t5"]), (0, ["+\n5"]),
    (7, ["0" * 131070 + "7"]), (3, [" " * 131070 + "3"]), (1, ["9"] * 5000),
] + [
    # Every byte value alone as the argument.
    (byte - 0x30 if 0x30 <= byte <= 0x39 else 0, [bytes([byte])]) for byte in range(1, 256)
]
