"""File-system steps that work on an entry itself, never through a link.

Whatever we remove, move, chmod or write may have been swapped for a link
by someone else: a symlink, or on Windows any reparse point (a junction
needs no privilege to make). Such an entry is handled as the link it is:
never walked into, never changed through. What goes, goes through fs/door.py.
"""

import os
import stat

REPARSE_POINT = getattr(stat, "FILE_ATTRIBUTE_REPARSE_POINT", 0x400)
NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_DIR_FLAGS = os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | NOFOLLOW


def is_link(st):
    """True for a symlink, and on Windows for every reparse point (junctions too)."""
    return stat.S_ISLNK(st.st_mode) or bool(
        getattr(st, "st_file_attributes", 0) & REPARSE_POINT)


def lstat(path):
    """os.lstat, or None when there is nothing there (or it cannot be looked at)."""
    try:
        return os.lstat(path)
    except (OSError, ValueError):
        return None


def real_dir(path):
    """A folder itself, not a link or a Windows junction to one somewhere else."""
    st = lstat(path)
    return st is not None and not is_link(st) and stat.S_ISDIR(st.st_mode)


def open_dir(path, dir_fd=None):
    """A descriptor of the folder itself; raises OSError for a link or anything else."""
    return os.open(path, _DIR_FLAGS, dir_fd=dir_fd)


def add_mode(fd, bits):
    """Adds mode bits through an open descriptor; returns the mode it had."""
    mode = stat.S_IMODE(os.fstat(fd).st_mode)
    if mode & bits != bits:
        os.chmod(fd, mode | bits)
    return mode


_READ_FLAGS = (os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | NOFOLLOW
               | getattr(os, "O_BINARY", 0))


def read_regular(path, limit):
    """The bytes of a regular file of at most limit bytes, else None.

    A FIFO, a device, a link or a bigger file in its place must not hang
    or flood the reader.
    """
    st = lstat(path)
    if st is None or is_link(st) or not stat.S_ISREG(st.st_mode) or st.st_size > limit:
        return None
    try:
        fd = os.open(path, _READ_FLAGS)
    except (OSError, ValueError):
        return None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_size > limit:
            return None
        data = bytearray()
        while len(data) <= limit:
            block = os.read(fd, max(65536, st.st_size - len(data) + 1))
            if not block:
                break
            data += block
        return bytes(data) if len(data) <= limit else None
    except OSError:
        return None
    finally:
        os.close(fd)


def create_file(path, data, mode=0o644):
    """Writes a new file; fails if anything, a link included, is at path already."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | NOFOLLOW
                 | getattr(os, "O_BINARY", 0), mode)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)
