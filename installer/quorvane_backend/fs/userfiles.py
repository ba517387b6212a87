"""Small files the install writes outside its folder (shortcuts, the record).

Each is written whole or not at all (a temporary file beside it, then one
rename), never through a link, and never over a file we did not write; each
is removed only while it still holds what we wrote. Both through the door.
"""

import hashlib
import os
import stat

from . import door

MAX_SIZE = 1024 * 1024
_OPEN_FLAGS = (os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0)
               | getattr(os, "O_BINARY", 0))


class NotOurs(OSError):
    """Something that is not a plain file of ours is in the way."""


def digest(data):
    return hashlib.sha256(data).hexdigest()


def read(path):
    """The file's bytes; None when nothing is there; NotOurs for a link, folder or huge file."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    if not stat.S_ISREG(st.st_mode):
        raise NotOurs("%s is not a plain file" % path)
    fd = os.open(path, _OPEN_FLAGS)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_size > MAX_SIZE:
            raise NotOurs("%s is not a small plain file" % path)
        chunks = []
        while True:
            block = os.read(fd, 65536)
            if not block:
                return b"".join(chunks)
            chunks.append(block)
    finally:
        os.close(fd)


def missing_folders(folder):
    """folder and its parents that do not exist yet, outermost first."""
    missing = []
    while not os.path.isdir(folder):
        missing.append(folder)
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder = parent
    return missing[::-1]


def make_folders(folder, missing=None):
    """Creates folder and missing parents; returns those it made, outermost first."""
    made = []
    for f in missing_folders(folder) if missing is None else missing:
        try:
            os.mkdir(f)
        except FileExistsError:
            if not os.path.isdir(f):
                raise
            continue
        made.append(f)
    return made


def write(root, name, data, mode=0o644, replaces=None):
    """Puts data at name in root in one rename; returns its sha256.

    Something there that replaces (a door proof) does not show ours stays,
    and door.Kept says so.
    """
    return door.write_file(root, name, data, mode, replaces)


def remove_empty(folders):
    """Removes the folders we made, innermost first, those that are empty."""
    for f in reversed(folders):
        door.remove_folder(door.Root(f, door.MADE))  # not empty, or gone: it stays
