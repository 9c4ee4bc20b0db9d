"""Reading a file that a user or another machine names: only a regular file, of a bounded size, is read."""

import os
import stat


class NotReadable(ValueError):
    """The file is not one to read; the message says why."""


def regular_bytes(path, limit, what):
    """The bytes of `path`, a regular file of at most `limit` bytes (`what` it should be, for the message).
    It is looked at before it is opened, opened without waiting (a FIFO put in its place in between would
    block for ever) and looked at again."""
    too_large = NotReadable(f"{path}: larger than {limit // 2**20} MiB: not {what}")

    def refuse_unless_regular(st):
        if not stat.S_ISREG(st.st_mode):
            raise NotReadable(f"{path}: not a regular file (a FIFO, a device or a folder is never read)")
        if st.st_size > limit:
            raise too_large
    try:
        refuse_unless_regular(os.stat(path))
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
        with os.fdopen(fd, "rb") as f:
            refuse_unless_regular(os.fstat(fd))
            data = f.read(limit + 1)
    except OSError as e:
        raise NotReadable(f"{path}: cannot be read: {e.strerror or e}") from e
    if len(data) > limit:  # grew since it was looked at
        raise too_large
    return data
