"""One installer per destination: a lock file beside it.

The lock is an operating-system lock on that file, so it goes away with the
process that held it: a lock file left by a killed installer is stale and is
taken over. The file is made exclusively and never followed; an existing one
is reused only when it is a regular file of this user with no other names
and our content, since writing into anything else would change someone's
file. Whatever else stands at its name is "in the way", and said so.
"""

import errno
import os
import re
import stat

from ..fs import door, nolinks
from . import hidden_names

if os.name == "nt":
    import msvcrt

    def _try_lock(fd):
        os.lseek(fd, 0, os.SEEK_SET)
        try:
            msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)
        except OSError:
            return False
        return True

    def _unlock(fd):
        os.lseek(fd, 0, os.SEEK_SET)
        try:
            msvcrt.locking(fd, msvcrt.LK_UNLCK, 1)
        except OSError:
            pass
else:
    import fcntl

    def _try_lock(fd):
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        return True

    def _unlock(fd):
        fcntl.flock(fd, fcntl.LOCK_UN)

_BASE = os.O_RDWR | nolinks.NOFOLLOW | getattr(os, "O_BINARY", 0)
_CREATE = _BASE | os.O_CREAT | os.O_EXCL
_REUSE = _BASE | getattr(os, "O_NONBLOCK", 0)
_PEEK = os.O_RDONLY | nolinks.NOFOLLOW | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0)
# Byte 0 is the one locked on Windows; the pid follows for people to read.
_CONTENT = re.compile(rb"(\x00(quorvane-lock )?\d+\n)?")
_MAX_CONTENT = 64


class HeldByOther(Exception):
    """Another running installer holds the destination."""


class InTheWay(Exception):
    """Something that is not a lock file of ours stands at the lock's name."""

    def __init__(self, path, what):
        super().__init__("%s is %s" % (path, what))
        self.path, self.what = path, what


def _not_ours(st):
    """Why an entry at the lock's name cannot be a lock file of ours, or None."""
    if nolinks.is_link(st):
        return "a link"
    if stat.S_ISDIR(st.st_mode):
        return "a folder"
    if not stat.S_ISREG(st.st_mode):
        return "something other than a file"
    if st.st_nlink != 1:
        # Writing would change the file under its other names too.
        return "a file that has other names (a hard link)"
    if hasattr(os, "geteuid") and st.st_uid != os.geteuid():
        return "a file of another user"
    if st.st_size > _MAX_CONTENT:
        return "a file that is not the installer's"
    return None


def _same_file(fd, path):
    # A holder may have deleted the file between our open and our lock.
    try:
        a, b = os.fstat(fd), os.stat(path, follow_symlinks=False)
    except OSError:
        return False
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def _read_all(fd):
    os.lseek(fd, 0, os.SEEK_SET)
    return os.read(fd, _MAX_CONTENT + 1)


class DestinationLock:
    def __init__(self, dest):
        self.path = hidden_names.lock_path(dest)
        self._fd = None
        self._id = None

    def _open(self):
        """(fd, created) for the lock file, None when it vanished meanwhile."""
        try:
            return os.open(self.path, _CREATE, 0o600), True
        except FileExistsError:
            pass
        st = nolinks.lstat(self.path)
        if st is None:
            return None
        why = _not_ours(st)
        if why:
            raise InTheWay(self.path, why)
        try:
            fd = os.open(self.path, _REUSE)
        except FileNotFoundError:
            return None
        except OSError as e:
            if e.errno in (errno.ELOOP, errno.EISDIR, errno.ENXIO, errno.EMLINK):
                raise InTheWay(self.path, "not a file") from e
            raise
        now = os.fstat(fd)
        why = _not_ours(now)
        if why is None and (now.st_dev, now.st_ino) != (st.st_dev, st.st_ino):
            why = "a link"  # Windows opened what a reparse point leads to
        if why:
            os.close(fd)
            raise InTheWay(self.path, why)
        return fd, False

    def acquire(self):
        """Takes the lock or raises HeldByOther; InTheWay for something else at its name;
        OSError when the folder cannot hold it."""
        for _ in range(20):
            opened = self._open()
            if opened is None:
                continue
            fd, created = opened
            try:
                if not _try_lock(fd):
                    raise HeldByOther()
                if not _same_file(fd, self.path):
                    continue
                # Locked, so a stale file of ours can be told from a stranger's.
                if not created and not _CONTENT.fullmatch(_read_all(fd)):
                    _unlock(fd)
                    raise InTheWay(self.path, "a file that is not the installer's")
                st = os.fstat(fd)
                self._fd, self._id, fd = fd, (st.st_dev, st.st_ino), None
            finally:
                if fd is not None:
                    os.close(fd)
            try:
                os.ftruncate(self._fd, 0)
                os.lseek(self._fd, 1, os.SEEK_SET)
                os.write(self._fd, b"quorvane-lock %d\n" % os.getpid())
            except OSError:
                pass  # the pid is for people; the lock is what counts
            return self
        raise HeldByOther()

    def release(self):
        fd, self._fd = self._fd, None
        if fd is None:
            return
        if os.name != "nt":
            # Removed while still held, so nobody can lock the file we leave.
            if _same_file(fd, self.path):
                _remove(self.path, self._id)
            _unlock(fd)
            os.close(fd)
        else:
            _unlock(fd)
            os.close(fd)
            st = nolinks.lstat(self.path)
            if st is not None and (st.st_dev, st.st_ino) == self._id:
                _remove(self.path, self._id)  # fails harmlessly while another installer has it open

    def __enter__(self):
        return self.acquire()

    def __exit__(self, *exc):
        self.release()


def _remove(path, identity):
    """The lock file we hold goes: that very file, nothing that took its name."""
    try:
        door.remove_file(door.Root(os.path.dirname(str(path)), door.BESIDE),
                         os.path.basename(str(path)), door.Identity(*identity))
    except (OSError, ValueError):
        pass


def obstacle(dest):
    """InTheWay when something that cannot be our lock file stands at its name, else None."""
    path = hidden_names.lock_path(dest)
    st = nolinks.lstat(path)
    why = _not_ours(st) if st is not None else None
    return InTheWay(path, why) if why else None


def held_by_other(dest):
    """True when a running installer holds dest's lock; creates and changes nothing."""
    path = hidden_names.lock_path(dest)
    st = nolinks.lstat(path)
    if st is None or _not_ours(st):
        return False
    try:
        fd = os.open(path, _PEEK)
    except OSError:
        return False
    try:
        if not _try_lock(fd):
            return True
        _unlock(fd)
        return False
    finally:
        os.close(fd)
