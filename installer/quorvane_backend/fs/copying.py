"""Copies the payload into the staging folder about as fast as the system copies.

Nothing is written through a link: every folder is made once and, where the
system allows, entered by handle without following links, and every file
is created exclusively (transfer.py moves its data). Modes are those of an
ordinary copy: the umask decides, and a program keeps its x bits.
"""

import errno
import os
import stat
from typing import NamedTuple

from .transfer import create, open_source

# One transfer call: big enough for full speed, small enough that Cancel is
# noticed within tens of milliseconds inside a large file (a second or so
# on a slow USB stick).
CHUNK = 32 * 1024 * 1024
# Empty files still take a moment to create: give each file some weight.
FILE_WEIGHT = 4096
# Keeps the bar below 100 % until the files are really in place.
COPY_SHARE = 0.98

_O_DIRECTORY = getattr(os, "O_DIRECTORY", 0)
_O_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_FOLDER = os.O_RDONLY | _O_DIRECTORY | _O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0)
_BY_HANDLE = bool(_O_DIRECTORY and _O_NOFOLLOW and os.open in os.supports_dir_fd
                  and os.mkdir in os.supports_dir_fd)
# What we meet where we made something ourselves if another program got there.
_CHANGED = {errno.EEXIST, errno.ELOOP, errno.ENOTDIR}


class Interfered(OSError):
    """Another program put something where the copy was making a folder or a file."""

    def __init__(self, shown):
        super().__init__("another program changed %s" % shown)
        self.shown = shown


class Entry(NamedTuple):
    rel: str  # relative path, parts joined by "/"
    size: int
    mode: int


def file_mode(source_mode):
    """What an ordinary copy asks for; the system then takes the umask off."""
    return 0o666 | (source_mode & 0o111)


class _Handles:
    """The staging tree's folders, entered by handle: no link on the way is followed."""

    def __init__(self, root):
        self._chain = [("", os.open(root, _FOLDER))]  # open folders from the root down
        self._made = set()

    def enter(self, rel):
        """(dir_fd, None) to create entries of the folder rel in."""
        if rel == self._chain[-1][0]:
            return self._chain[-1][1], None
        parts = rel.split("/") if rel else []
        keep = 1
        while (keep < len(self._chain) and keep <= len(parts)
               and self._chain[keep][0] == "/".join(parts[:keep])):
            keep += 1
        self._close(keep)
        for depth in range(keep, len(parts) + 1):
            path, name, parent = "/".join(parts[:depth]), parts[depth - 1], self._chain[-1][1]
            if path not in self._made:
                os.mkdir(name, 0o777, dir_fd=parent)
                self._made.add(path)
            self._chain.append((path, os.open(name, _FOLDER, dir_fd=parent)))
        return self._chain[-1][1], None

    def _close(self, keep):
        while len(self._chain) > keep:
            os.close(self._chain.pop()[1])

    def close(self):
        self._close(0)


class _Paths:
    """The same by path, where the system has no folder handles (Windows)."""

    def __init__(self, root):
        self._root = os.fspath(root)
        self._made = set()

    def enter(self, rel):
        if not rel:
            return None, self._root
        if rel not in self._made:
            parts = rel.split("/")
            for depth in range(1, len(parts) + 1):
                path = "/".join(parts[:depth])
                if path not in self._made:
                    os.mkdir(os.path.join(self._root, path), 0o777)
                    self._made.add(path)
        return None, os.path.join(self._root, rel)

    def close(self):
        pass


def copy_tree(files, source, staging, *, open_target=create, check_cancel,
              on_progress, pause=None, shown=None, confirm=None):
    """Copies files (from list_payload) from source into the empty folder staging.

    check_cancel raises to stop; on_progress(fraction, rel) is called once a
    file and once a chunk of a large one; pause runs after each file. shown is
    the folder the user chose, named in messages instead of staging.
    confirm(fd, rel) raises unless the opened source is the one that was checked.
    """
    # Plain strings all the way: per-file path objects cost more than the copy.
    staging = os.fspath(staging)
    source = os.path.join(os.fspath(source), "")
    total = sum(f.size + FILE_WEIGHT for f in files) or 1
    done = 0
    folders = (_Handles if _BY_HANDLE else _Paths)(staging)
    try:
        for f in files:
            check_cancel()
            on_progress(COPY_SHARE * done / total, f.rel)
            src = open_source(source + f.rel)
            try:
                if confirm is not None:
                    confirm(src, f.rel)
                _copy_file(f, src, folders, open_target, check_cancel, on_progress,
                           done, total)
            except OSError as e:
                _explain(e, staging, f.rel, shown)
                raise
            finally:
                os.close(src)
            done += f.size + FILE_WEIGHT
            if pause:
                pause()
    finally:
        folders.close()


def _copy_file(f, src, folders, open_target, check_cancel, on_progress, done, total):
    folder, _, name = f.rel.rpartition("/")
    dir_fd, path = folders.enter(folder)
    with open_target(name if path is None else os.path.join(path, name),
                     dir_fd=dir_fd, mode=file_mode(f.mode)) as target:
        # As listed: a payload file does not change while it is installed.
        copied, size = 0, f.size
        while copied < size:
            n = target.copy_from(src, min(CHUNK, size - copied))
            if not n:
                break
            copied += n
            if copied < size:  # a large file: between its chunks too
                on_progress(COPY_SHARE * (done + copied) / total, f.rel)
                check_cancel()


def _explain(error, staging, rel, shown):
    """Names staging entries in full, and raises Interfered when another program put
    something where we were making a folder or a file."""
    if error.filename is not None and not os.path.isabs(os.fsdecode(error.filename)):
        folder = os.path.dirname(rel)
        error.filename = os.path.join(staging, folder, os.fsdecode(error.filename))
    if error.errno in _CHANGED:
        raise Interfered(shown or staging) from error


def make_private_folder(path):
    """Makes a new folder only we may enter while we fill it; returns the mode an
    ordinary folder gets here, to give it before others see it (None on Windows)."""
    os.mkdir(path, 0o777)
    if os.name == "nt":
        return None
    fd = os.open(path, _FOLDER)
    try:
        # The system applied the umask (or a default ACL): that is the ordinary mode.
        mode = stat.S_IMODE(os.fstat(fd).st_mode)
        os.fchmod(fd, 0o700)
    finally:
        os.close(fd)
    return mode


def set_folder_mode(path, mode):
    """Gives the folder itself, never a link's target, its mode."""
    if mode is None:
        return
    fd = os.open(path, _FOLDER)
    try:
        os.fchmod(fd, mode)
    finally:
        os.close(fd)
