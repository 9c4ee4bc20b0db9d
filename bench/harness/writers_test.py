"""Tables, results written whole or not at all, and charts that no label can turn into a command."""

import errno
import os
import shutil
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from harness import writers
from harness.testsupport import script

#: A whole chart of each kind, as gnuplot ends one.
SVG = "<svg>\n</svg>\n"
PNG = r"\211PNG\r\n\032\n\0\0\0\0IEND\256B\140\202"


class Tables(unittest.TestCase):
    def test_a_cell_never_breaks_its_table_nor_hides_its_text(self):
        cases = [("a newline and a bar", ["x\ny", "p|q"], "| x\\x0ay | p\\|q |"),
                 ("a compiler's --version with bidi and C1 controls", ["g++ \u202e21.0", "clang\x9b2J"],
                  "| g++ \\u202e21.0 | clang\\x9b2J |"),
                 ("invisible characters", ["a\u200bb", "\ufeffc"], "| a\\u200bb | \\ufeffc |")]
        for what, cells, line in cases:
            with self.subTest(what):
                self.assertEqual(writers.markdown_table(["a", "b"], [cells]).splitlines()[2], line)

    def test_csv_keeps_the_columns_asked_for(self):
        self.assertEqual(writers.csv_text(["a", "b"], [{"a": 1, "b": None, "c": 3}, {"a": "x,y"}]),
                         'a,b\r\n1,\r\n"x,y",\r\n')


class ResultSet(unittest.TestCase):
    def test_the_files_are_replaced_together_and_the_ones_not_made_removed(self):
        with tempfile.TemporaryDirectory() as work:
            out = Path(work)
            for name in ("a.md", "a.svg"):
                (out / name).write_text("earlier")
            with writers.ResultSet(out, ["a.md", "a.svg", "a.json"]) as results:
                results.write("a.md", "new")
                results.write("a.json", "{}")
                self.assertEqual((out / "a.md").read_text(), "earlier")  # nothing moves before the end
            self.assertEqual(sorted(p.name for p in out.iterdir()), ["a.json", "a.md"])
            self.assertEqual((out / "a.md").read_text(), "new")

    def test_a_run_that_cannot_write_keeps_the_earlier_runs_files(self):
        with tempfile.TemporaryDirectory() as work:
            out = Path(work)
            (out / "a.md").write_text("earlier")
            with self.assertRaises(writers.WriteFailed):
                with writers.ResultSet(out, ["a.md", "a.json"]) as results:
                    results.write("a.md", "new")
                    raise writers.WriteFailed("cannot write a.json: No space left on device")
            self.assertEqual(sorted(p.name for p in out.iterdir()), ["a.md"])
            self.assertEqual((out / "a.md").read_text(), "earlier")

    @unittest.skipUnless(Path("/dev/full").exists(), "needs /dev/full")
    def test_a_full_disk_is_a_message(self):
        with tempfile.TemporaryDirectory() as work:
            with writers.ResultSet(work, ["a.md"]) as results:
                os.symlink("/dev/full", results.path("a.md"))
                with self.assertRaises(writers.WriteFailed) as caught:
                    results.write("a.md", "x" * 100000)
                self.assertIn("No space left on device", str(caught.exception))

    def test_a_folder_that_cannot_hold_results_is_found_before_any_work(self):
        with tempfile.TemporaryDirectory() as work:
            a_file = Path(work) / "file"
            a_file.write_text("")
            cases = [(a_file, "is a file"), (a_file / "below", "cannot make the folder"),
                     (Path("/proc/self/results"), "cannot make the folder")]
            for path, said in cases:
                with self.subTest(str(path)), self.assertRaises(writers.WriteFailed) as caught:
                    writers.check_folder(path)
                self.assertIn(said, str(caught.exception))
            writers.check_folder(Path(work) / "new" / "folder")
            self.assertEqual(sorted(p.name for p in (Path(work) / "new" / "folder").iterdir()), [])


@unittest.skipUnless(shutil.which("gnuplot"), "needs gnuplot (Debian 12: gnuplot-nox)")
class Chart(unittest.TestCase):
    def test_no_label_and_no_path_becomes_a_command(self):
        with tempfile.TemporaryDirectory() as work:
            folder = Path(work) / "a `touch PWNED1` $(touch PWNED2) \"q"
            folder.mkdir()
            bars = writers.Bars("a title", "ratio", ['m `touch PWNED3`', 'n "\\` $(touch PWNED4) system("touch P")'])
            bars.groups = [('g++ `touch PWNED5`\n', [(1.0, 0.9, 1.1), (2.0, 1.9, 2.1)]),
                           ("{x}^2_y", [(1.5, 1.4, 1.6), None]), ('"quoted" \\042 é', [(1.2, 1.1, 1.3), None])]
            self.assertTrue(writers.chart(bars, folder / "c.svg", folder / "c.png"))
            svg = (folder / "c.svg").read_text()
            # Every label as given, quotes and backslashes too; a newline escaped.
            for label in ("m `touch PWNED3`", 'n "\\` $(touch PWNED4) system("touch P")', "g++ `touch PWNED5`\\x0a",
                          "{x}^2_y", '"quoted" \\042 é'):
                self.assertIn(label, svg.replace("&quot;", '"'))
            self.assertEqual(list(Path(work).rglob("PWNED*")) + list(Path.cwd().glob("PWNED*")), [])
            self.assertEqual(sorted(p.name for p in folder.iterdir()), ["c.png", "c.svg"])
        with self.assertRaises(ValueError):
            writers.chart(writers.Bars("a `title`", "ratio", ["s"], [("g", [(1.0, 1.0, 1.0)])]), "x.svg", "x.png")


class ChartWrittenWhole(unittest.TestCase):
    """A full disk cuts gnuplot's files short and leaves its exit status 0; the chart's own files may not
    be written at all."""

    def test_a_chart_cut_short_or_not_written_is_a_failure_to_write(self):
        bars = writers.Bars("a title", "ratio", ["s"], [("g", [(1.0, 0.9, 1.1)])])
        cases = [("the SVG cut short", f"printf '<svg>\\n<g>' >chart.svg; printf '{PNG}' >chart.png", "chart.svg"),
                 ("the PNG empty", f"printf '{SVG}' >chart.svg; : >chart.png", "chart.png"),
                 ("the PNG without its end", f"printf '{SVG}' >chart.svg; printf '\\211PNG\\r\\n\\032\\n' >chart.png",
                  "chart.png")]
        for what, gnuplot, cut in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as work:
                script(work, "gnuplot", gnuplot)
                with mock.patch.dict(os.environ, {"PATH": f"{work}:{os.environ['PATH']}"}):
                    with self.assertRaises(writers.WriteFailed) as caught:
                        writers.chart(bars, Path(work) / "chart.svg", Path(work) / "chart.png")
                self.assertIn(f"gnuplot wrote {cut} only in part", str(caught.exception))
                self.assertEqual(sorted(p.name for p in Path(work).iterdir()), ["gnuplot"])
        with tempfile.TemporaryDirectory() as work:
            script(work, "gnuplot", f"printf '{SVG}' >chart.svg; printf '{PNG}' >chart.png")
            with mock.patch.dict(os.environ, {"PATH": f"{work}:{os.environ['PATH']}"}):
                self.assertTrue(writers.chart(bars, Path(work) / "c.svg", Path(work) / "c.png"))

    def test_a_full_disk_under_the_charts_data_is_a_failure_to_write(self):
        bars = writers.Bars("a title", "ratio", ["s"], [("g", [(1.0, 0.9, 1.1)])])
        full = OSError(errno.ENOSPC, "No space left on device")
        with tempfile.TemporaryDirectory() as work, mock.patch("shutil.which", return_value="/bin/true"), \
                mock.patch("harness.writers.open", create=True, side_effect=full):
            with self.assertRaises(writers.WriteFailed) as caught:
                writers.chart(bars, Path(work) / "c.svg", Path(work) / "c.png")
            self.assertIn("cannot write the chart's data.tsv: No space left on device", str(caught.exception))
            self.assertEqual(list(Path(work).iterdir()), [])


if __name__ == "__main__":
    unittest.main()
