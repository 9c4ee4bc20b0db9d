"""Every process the harness starts ends when the harness says so.

Each child runs in a process group of its own, out of the terminal's reach, is waited for with a
timeout, and is killed with its whole group and reaped whenever its wait ends: normally, on a timeout,
or on a signal. What leaves its group (a `setsid` child) cannot be reached through the group; with the
harness a subreaper, it becomes the harness's child when its parent ends, and `end_strays` finds and
kills it.

SIGINT, SIGTERM and SIGHUP end a run alike: `ending_signals` turns the first into `Interrupted`, whose
exit status is 128 + the signal's number, and ignores the ones after it, which would only cut short the
writing of what was measured.
"""

import ctypes
import os
import select
import signal
import subprocess
import tempfile
import threading
import time
from contextlib import contextmanager
from pathlib import Path

#: The signals that end a run: Ctrl-C, a kill, a terminal that closes.
ENDING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Interrupted(KeyboardInterrupt):
    """A signal in ENDING ended the run."""

    def __init__(self, signum=signal.SIGINT):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum

    @property
    def exit_status(self):
        return 128 + self.signum


def signal_of(interrupt):
    """The signal number behind a KeyboardInterrupt: SIGINT for Python's own."""
    return getattr(interrupt, "signum", signal.SIGINT)


class ending_signals:
    """While inside, the first signal of ENDING raises Interrupted in the main thread, and the ones after it
    are ignored; so are all of them after `quiet()`, which a run calls when it starts writing what it
    measured. A signal that was ignored on entry (SIGHUP under nohup, SIGINT in a background job) stays
    ignored. Every handler is restored on leaving."""

    def __enter__(self):
        self.previous = {s: signal.getsignal(s) for s in ENDING}
        for s in ENDING:
            if self.previous[s] is not signal.SIG_IGN:
                signal.signal(s, self._first)
        return self

    def _first(self, signum, frame):
        self.quiet()
        raise Interrupted(signum)

    def quiet(self):
        for s in ENDING:
            if self.previous[s] is not signal.SIG_IGN:
                signal.signal(s, signal.SIG_IGN)

    def __exit__(self, *exc):
        for s, handler in self.previous.items():
            signal.signal(s, handler)
        return False


PR_SET_CHILD_SUBREAPER = 36


def _set_subreaper(on):
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(PR_SET_CHILD_SUBREAPER, 1 if on else 0, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False


@contextmanager
def subreaper():
    """While inside, this process inherits its descendants' orphans (where the kernel can: yields whether
    it does), which `end_strays` then finds; on leaving, every one left is ended and it no longer does."""
    on = _set_subreaper(True)
    try:
        yield on
    finally:
        end_strays()
        if on:
            _set_subreaper(False)


#: The children started and not yet reaped, each its group's leader: what an interrupt must end.
_LIVE = set()
_LIVE_LOCK = threading.Lock()


def _register(pid):
    with _LIVE_LOCK:
        _LIVE.add(pid)


def _forget(pid):
    with _LIVE_LOCK:
        _LIVE.discard(pid)


def end_group(pid):
    """Kills every process of the group `pid` leads. Called while the leader is not yet reaped, so that
    the group's number cannot have been given to another."""
    try:
        os.killpg(pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def end_all():
    """Kills the groups of every child not yet reaped (from the main thread, on an interrupt: the threads
    that wait for them then return)."""
    with _LIVE_LOCK:
        live = list(_LIVE)
    for pid in live:
        end_group(pid)


def children():
    """The pids whose parent is this process: from each thread's list of children where the kernel keeps
    one, else by reading every process's parent."""
    try:
        found = []
        for task in os.listdir("/proc/self/task"):
            found += [int(p) for p in Path(f"/proc/self/task/{task}/children").read_text().split()]
        return found
    except (OSError, ValueError):
        pass
    me = os.getpid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        # The name, in parentheses, may hold spaces and parentheses itself.
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 1 and int(fields[1]) == me:
            found.append(int(entry))
    return found


def end_strays(settle=0.05):
    """Kills and reaps every child of this process that the harness did not start and is not waiting
    for: what a program left running outside its group, which a subreaper inherits. Returns how many
    processes it ended."""
    ended = 0
    for _ in range(50):
        with _LIVE_LOCK:
            strays = [pid for pid in children() if pid not in _LIVE]
        if not strays:
            return ended
        for pid in strays:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in strays:
            try:
                os.waitpid(pid, 0)
                ended += 1
            except ChildProcessError:
                pass
        # What the killed ones had started is inherited next.
        time.sleep(settle)
    return ended


@contextmanager
def held(signals=ENDING):
    """Blocks `signals` in this thread while inside, so that a signal finds a child either not started or
    started, known and not yet reaped; one that arrives is delivered on leaving. Yields the mask to
    restore, which a child should start with."""
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, signals)
    try:
        yield mask
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def wait_for(pid, timeout, mask=None):
    """Waits up to `timeout` seconds for the child `pid` to end; True when it ended. With `mask` (the
    signal mask that `held` yields), the signals are unblocked only while waiting. On any exception, an
    interrupt above all, its group is ended and it is reaped before the exception goes on."""
    try:
        pidfd = os.pidfd_open(pid)
        try:
            if mask is not None:
                signal.pthread_sigmask(signal.SIG_SETMASK, mask)
            try:
                return bool(select.select([pidfd], [], [], timeout)[0])
            finally:
                if mask is not None:
                    signal.pthread_sigmask(signal.SIG_BLOCK, ENDING)
        finally:
            os.close(pidfd)
    except BaseException:
        end_group(pid)
        os.wait4(pid, 0)
        _forget(pid)
        raise


class CommandFailed(Exception):
    """A command could not be started."""


def group_members(pgid):
    """The pids of the processes of the group `pgid` but its leader."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != pgid:
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            fields = stat[stat.rfind(")") + 2:].split()
            if len(fields) > 2 and int(fields[2]) == pgid and fields[0] != "Z":
                found.append(int(entry))
    return found


@contextmanager
def own_tmpdir(parent=None, env=None):
    """The environment `env` (ours by default) with TMPDIR a new folder in `parent` (the system's
    temporary folder by default), which is removed with all it holds on leaving, however the block ended:
    what a child leaves there (its temporary files, valgrind's FIFOs) goes with it."""
    with tempfile.TemporaryDirectory(dir=parent, prefix=".tmp-", ignore_cleanup_errors=True) as folder:
        yield {**(os.environ if env is None else env), "TMPDIR": folder}


def run(argv, timeout, *, cwd=None, env=None, stdout=None, stderr=None, left=None):
    """Runs `argv` in a process group of its own with no input, its output to the open files `stdout` and
    `stderr` (None: thrown away; never a pipe, which a child that outlives its parent would hold open);
    waits up to `timeout` seconds, then ends its group and reaps it. Returns the exit code as
    waitstatus_to_exitcode gives it, or None where it ran past the timeout. Raises CommandFailed where
    it cannot start, and an interrupt with the group ended and reaped. From any thread: an interrupt in
    the main thread ends the groups of the others' commands (`end_all`). An interrupt between the fork
    and the registration leaves a child that only `end_strays` finds. Where `left` is a list, the number
    of processes of the group still running when the command ended is appended to it: what it forked
    and did not wait for."""
    try:
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout or subprocess.DEVNULL,
                                 stderr=stderr or subprocess.DEVNULL, cwd=cwd, env=env, process_group=0)
    except OSError as e:
        raise CommandFailed(f"{argv[0]} could not be started: {e.strerror}") from e
    pid = child.pid
    _register(pid)
    ended = wait_for(pid, timeout)
    if left is not None:
        left.append(len(group_members(pid)))
    end_group(pid)
    _, status, _ = os.wait4(pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)  # reaped here: Popen must not wait again
    _forget(pid)
    return child.returncode if ended else None


def output_of(argv, timeout, **kwargs):
    """(exit code or None on a timeout, standard output, standard error) of `argv`, run as `run` runs it,
    its output read from files."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        code = run(argv, timeout, stdout=out, stderr=err, **kwargs)
        out.seek(0)
        err.seek(0)
        return code, out.read().decode(errors="replace"), err.read().decode(errors="replace")
