"""What the harness tells its user on standard output: the one `say` of every driver.

Standard output may be a pipe that closes (`| head -3`), a device that is full (`>/dev/full`) or closed
(`>&-`): the run goes on, quietly, and writes its files as ever. Text that came from outside (a file to
merge, a path that is not UTF-8, a compiler's --version) reaches the terminal, and the Markdown files,
with its control and format characters escaped, never raw: `printable` is the one place that says which.
"""

import os
import re
import sys

_silent = False
# Every control character (C0 and C1) but the newline and the tab; the format characters that reorder
# text or hide in it (bidi marks, overrides and isolates, zero-width spaces and joiners, the byte-order
# mark, the line and paragraph separators); and the lone surrogates by which Python keeps the bytes of a
# name that is not UTF-8, which no file could hold.
_CONTROL = "\x00-\x08\x0b-\x1f\x7f-\x9f\u061c\u200b-\u200f\u2028-\u202e\u2060-\u2069\ufeff\ud800-\udfff"
_ESCAPED = {True: re.compile(f"[{_CONTROL}]"), False: re.compile(f"[\t\n{_CONTROL}]")}


def _escape(c):
    n = ord(c)
    if 0xdc80 <= n <= 0xdcff:  # a byte of a name that is not UTF-8
        return f"\\x{n - 0xdc00:02x}"
    return f"\\x{n:02x}" if n < 0x100 else f"\\u{n:04x}"


def printable(text, lines=True):
    """`text` with its control and format characters written as escapes: what reaches the terminal, a
    Markdown file or a chart. With `lines` False the newline and the tab are escaped too (a table's cell,
    a chart's label)."""
    return _ESCAPED[lines].sub(lambda m: _escape(m.group()), str(text))


def say(text=""):
    """Prints a line, or nothing once standard output has failed."""
    global _silent
    if _silent:
        return
    if sys.stdout is None:  # started with standard output closed
        _go_quiet()
        return
    try:
        data = (printable(text) + "\n").encode(sys.stdout.encoding or "utf-8", "backslashreplace")
        sys.stdout.flush()
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
    except AttributeError:
        # A stream without a buffer (a test's StringIO).
        try:
            sys.stdout.write(printable(text) + "\n")
        except OSError:
            _go_quiet()
    except OSError:
        _go_quiet()


def _go_quiet():
    """Standard output cannot be written: say nothing more, and let nothing else fail on it at exit."""
    global _silent
    _silent = True
    try:
        fd = sys.stdout.fileno() if sys.stdout is not None else 1
        if sys.stdout is None:
            try:
                os.fstat(fd)
                return  # descriptor 1 is a file this process opened since: not ours to replace
            except OSError:
                pass
        # A closed descriptor 1 would be taken by the next file opened, and the children's output with it.
        devnull = os.open(os.devnull, os.O_WRONLY)
        if devnull != fd:
            os.dup2(devnull, fd)
            os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass
