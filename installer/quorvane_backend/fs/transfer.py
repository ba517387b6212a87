"""One new file's data: created exclusively, filled the fastest way there is.

The data moves inside the kernel where the standard library offers it
(copy_file_range, else sendfile, on Linux), otherwise through a 1 MiB
buffer, as shutil does on Windows.
"""

import errno
import os
import sys

# Without a copy inside the kernel the data passes through a buffer this big.
BUFFER = 1024 * 1024

_O_BINARY = getattr(os, "O_BINARY", 0)
_O_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
_READ = os.O_RDONLY | _O_BINARY | _O_CLOEXEC
# O_EXCL alone already refuses a link at the name, dangling or not.
_CREATE = (os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0)
           | _O_BINARY | _O_CLOEXEC)
# What a fast way answers when it cannot copy between these two files.
_UNSUPPORTED = {errno.EXDEV, errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP,
                getattr(errno, "ENOTSUP", errno.EOPNOTSUPP), errno.ENOTSOCK}


def open_source(path):
    return os.open(path, _READ)


class Target:
    """A new file of the staging tree, written by handle."""

    def __init__(self, fd):
        self.fd = fd

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.fd is not None:
            fd, self.fd = self.fd, None
            os.close(fd)

    def write(self, data):
        _write_all(self.fd, data)

    def copy_from(self, src, count):
        """Copies up to count bytes from src's position; 0 at its end."""
        return _transfer(src, self.fd, count)


def create(path, dir_fd=None, mode=0o666):
    """A new file at path, never one that exists or a link's target."""
    return Target(os.open(path, _CREATE, mode, dir_fd=dir_fd))


def _in_kernel(src, dst, count):
    n = os.copy_file_range(src, dst, count)
    if not n and os.lseek(src, 0, os.SEEK_CUR) == 0 and os.fstat(src).st_size:
        # Some file systems answer 0 instead of an error: take the next way.
        raise OSError(errno.EOPNOTSUPP, "copy_file_range copied nothing")
    return n


def _send(src, dst, count):
    return os.sendfile(dst, src, None, count)


def _buffered(src, dst, count):
    data = os.read(src, min(count, BUFFER))
    _write_all(dst, data)
    return len(data)


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


_ways = ([_in_kernel] if hasattr(os, "copy_file_range") else []) + \
    ([_send] if hasattr(os, "sendfile") and sys.platform.startswith("linux") else []) + \
    [_buffered]


def _transfer(src, dst, count):
    while True:
        way = _ways[0]
        try:
            return way(src, dst, count)
        except OSError as e:
            # A failed call moved neither file's position: the next way starts clean.
            if way is _buffered or e.errno not in _UNSUPPORTED:
                raise
            if _ways[0] is way:
                _ways.pop(0)
