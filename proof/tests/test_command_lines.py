"""The notation of the table of command lines, read by command_lines.py."""

import tempfile
import unittest
from pathlib import Path

from .. import command_lines

TABLE = Path(__file__).resolve().parents[1] / "command_lines.txt"


def rows(text):
    with tempfile.TemporaryDirectory() as work:
        table = Path(work) / "table.txt"
        table.write_text(text)
        return command_lines.load(table)


def lines(text):
    return [(line.ticks, line.args) for line in rows(text)[0].lines]


class Notation(unittest.TestCase):
    def test_arguments(self):
        cases = [
            ('A ordinary 1', [(1, [])]),
            ('A ordinary 0 ""', [(0, [b""])]),
            ('A ordinary 1 "7" "8"', [(1, [b"7", b"8"])]),
            ('A ordinary 0 "a b"', [(0, [b"a b"])]),
            (r'A hostile 0 "-\t5" "+\n5" "\"\\" "\x7f\xFF"', [(0, [b"-\t5", b"+\n5", b'"\\', b"\x7f\xff"])]),
            ('A hostile 7 3*"0"+"7"', [(7, [b"0007"])]),
            ('A hostile 7 "1"+2*"ab"+"c"', [(7, [b"1ababc"])]),
            ('A hostile 1 3*["12"] "x"', [(1, [b"12", b"12", b"12", b"x"])]),
            ('A hostile 1 2*[2*"9"+" "]', [(1, [b"99 ", b"99 "])]),
            ('A hostile 0 "+5"+2*"*"+"2*[x]"', [(0, [b"+5**2*[x]"])]),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(lines(text), expected)

    def test_each_byte_alone_counts_a_digit_as_its_value(self):
        got = lines("A hostile digit <each byte 0x2F-0x3A>")
        self.assertEqual(got, [(0, [b"/"])] + [(n, [bytes([0x30 + n])]) for n in range(10)] + [(0, [b":"])])

    def test_rows_keep_their_order_names_and_groups(self):
        got = [(row.name, row.group) for row in rows("# a comment\n\nB hostile 0\nA ordinary 1 \"1\"\n")]
        self.assertEqual(got, [("B", "hostile"), ("A", "ordinary")])

    def test_malformed_rows_are_refused(self):
        for text in ['A ordinary', 'A other 1', 'A-b ordinary 1', 'A ordinary x', 'A ordinary 1 5',
                     'A ordinary 1 "open', 'A ordinary 1 "\\q"', 'A hostile 1 <each byte 0x01-0x02>',
                     'A ordinary 1\nA ordinary 2']:
            with self.subTest(text=text), self.assertRaises(ValueError):
                rows(text)

    def test_expansion_ends_every_field_with_nul(self):
        data = command_lines.expanded(rows('A ordinary 1 "7" "8"\nB hostile digit <each byte 0x35-0x35>'))
        self.assertEqual(data, b"A\0ordinary\0001\0002\0007\0008\0B\0hostile\0005\0001\0005\0")

    def test_the_table_reads(self):
        table = command_lines.load(TABLE)
        self.assertEqual({row.group for row in table}, set(command_lines.GROUPS))
        longest = next(row for row in table if row.name == "LongestArgument").lines[0].args[0]
        self.assertEqual(len(longest), 128 * 1024 - 1)


if __name__ == "__main__":
    unittest.main()
