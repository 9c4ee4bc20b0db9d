"""What the harness tells its user on standard output: the one `say` of every driver.

Standard output may be a pipe that closes (`| head -3`) or a device that is full (`>/dev/full`): the run
goes on, quietly, and writes its files as ever. Text that came from outside (a file to merge, a path
that is not UTF-8) reaches the terminal with its control characters escaped, never raw.
"""

import os
import re
import sys

_silent = False
# Every control character but the newline and the tab, and the format characters that reorder text.
_CONTROL = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f\u200e\u200f\u202a-\u202e\u2066-\u2069]")


def printable(text):
    """`text` with its control characters written as escapes."""
    return _CONTROL.sub(lambda m: f"\\x{ord(m.group()):02x}" if ord(m.group()) < 0x100
                        else f"\\u{ord(m.group()):04x}", str(text))


def say(text=""):
    """Prints a line, or nothing once standard output has failed."""
    global _silent
    if _silent:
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
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass
