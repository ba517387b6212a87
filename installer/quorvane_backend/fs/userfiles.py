"""Small files the install writes outside its folder (shortcuts, the record).

Each is written whole or not at all (a temporary file beside it, then one
rename), never through a link, and removed only while it still holds what
we wrote.
"""

import hashlib
import os
import secrets
import stat

from . import nolinks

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


def write(path, data, mode=0o644):
    """Puts data at path in one rename; a link or folder there is refused, not followed."""
    read(path)  # raises NotOurs for anything but a plain file
    folder = os.path.dirname(path)
    temp = os.path.join(folder, ".%s.%s.tmp" % (os.path.basename(path), secrets.token_hex(4)))
    try:
        nolinks.create_file(temp, data, mode)
    except FileExistsError:
        raise  # not ours to remove
    except BaseException:
        nolinks.remove_entry(temp)  # a write cut short
        raise
    try:
        os.chmod(temp, mode)  # whatever the umask took away
        os.replace(temp, path)  # replaces the name itself, never follows a link there
    except BaseException:
        nolinks.remove_entry(temp)
        raise


def remove_if(path, expected_digest):
    """Removes path only while it holds what we wrote; True when it is gone."""
    try:
        data = read(path)
    except NotOurs:
        return False
    if data is None:
        return True
    if digest(data) != expected_digest:
        return False
    os.unlink(path)
    return True


def remove_empty(folders):
    """Removes the folders we made, innermost first, those that are empty."""
    for f in reversed(folders):
        try:
            os.rmdir(f)
        except OSError:
            pass  # not empty, or gone: its parents stay as well
