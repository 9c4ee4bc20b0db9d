"""Tables, results written whole or not at all, and charts that no label can turn into a command."""

import os
import shutil
import tempfile
import unittest
from pathlib import Path

from harness import writers


class Tables(unittest.TestCase):
    def test_a_cell_never_breaks_its_table(self):
        table = writers.markdown_table(["a", "b"], [["x\ny", "p|q"]]).splitlines()
        self.assertEqual(table[2], "| x\\x0ay | p\\|q |")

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
            bars = writers.Bars("a title", "ratio", ['m `touch PWNED3`', 'n "\\` $(touch PWNED4)'])
            bars.groups = [('g++ `touch PWNED5`\n', [(1.0, 0.9, 1.1), (2.0, 1.9, 2.1)]),
                           ("{x}^2_y", [(1.5, 1.4, 1.6), None])]
            self.assertTrue(writers.chart(bars, folder / "c.svg", folder / "c.png"))
            svg = (folder / "c.svg").read_text()
            self.assertIn("touch PWNED3", svg)
            self.assertIn("{x}^2_y", svg)
            self.assertEqual(list(Path(work).rglob("PWNED*")) + list(Path.cwd().glob("PWNED*")), [])
            self.assertEqual(sorted(p.name for p in folder.iterdir()), ["c.png", "c.svg"])
        with self.assertRaises(ValueError):
            writers.chart(writers.Bars("a `title`", "ratio", ["s"], [("g", [(1.0, 1.0, 1.0)])]), "x.svg", "x.png")


if __name__ == "__main__":
    unittest.main()
