"""One installer per destination: a lock file beside it.

The lock is an operating-system lock on that file, so it goes away with the
process that held it: a lock file left by a killed installer is stale and is
simply taken over.
"""

import os

from . import beside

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

_FLAGS = os.O_RDWR | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_BINARY", 0)


class Busy(Exception):
    """Another running installer holds the destination."""


def _same_file(fd, path):
    # A holder may have deleted the file between our open and our lock.
    try:
        a, b = os.fstat(fd), os.stat(path, follow_symlinks=False)
    except OSError:
        return False
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


class DestinationLock:
    def __init__(self, dest):
        self.path = beside.lock_path(dest)
        self._fd = None

    def acquire(self):
        """Takes the lock or raises Busy; OSError when the folder cannot hold it."""
        for _ in range(20):
            fd = os.open(self.path, _FLAGS | os.O_CREAT, 0o644)
            if not _try_lock(fd):
                os.close(fd)
                raise Busy()
            if os.name == "nt" or _same_file(fd, self.path):
                self._fd = fd
                try:
                    os.ftruncate(fd, 0)
                    os.lseek(fd, 1, os.SEEK_SET)  # byte 0 is the locked one on Windows
                    os.write(fd, b"%d\n" % os.getpid())
                except OSError:
                    pass  # the pid is for people; the lock is what counts
                return self
            os.close(fd)
        raise Busy()

    def release(self):
        fd, self._fd = self._fd, None
        if fd is None:
            return
        if os.name != "nt":
            # Removed while still held, so nobody can lock the file we leave.
            _remove(self.path)
            _unlock(fd)
            os.close(fd)
        else:
            _unlock(fd)
            os.close(fd)
            _remove(self.path)  # fails harmlessly while another installer has it open

    def __enter__(self):
        return self.acquire()

    def __exit__(self, *exc):
        self.release()


def _remove(path):
    try:
        os.remove(path)
    except OSError:
        pass


def held_by_other(dest):
    """True when a running installer holds dest's lock; creates nothing."""
    path = beside.lock_path(dest)
    try:
        fd = os.open(path, _FLAGS)
    except OSError:
        return False
    try:
        if not _try_lock(fd):
            return True
        _unlock(fd)
        return False
    finally:
        os.close(fd)
