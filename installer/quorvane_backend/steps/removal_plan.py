"""What an uninstall of a destination removes and keeps, worked out from its
marker before anything changes: only listed regular files, never through a
link; every other entry is the user's and stays."""

import bisect
import hashlib
import os
import stat

from .. import product
from ..fs import nolinks
from ..fs.names import fold
from ..ownership import marker
from ..system import uninstaller


class Plan:
    """What an uninstall of dest removes and keeps, worked out before anything changes."""

    def __init__(self, dest, data):
        self.dest = str(dest)
        self.data = data
        self.version = data.get("version") if isinstance(data.get("version"), str) else ""
        self.setup = data.get("setup") if isinstance(data.get("setup"), dict) else None
        self.files = []      # listed files that are there, ours to remove
        self.changed = []    # of those, the ones changed since the install
        self.kept = []       # the user's entries, which stay
        self.folders = []    # folders the install made, deepest first
        self.uninstaller = []  # the uninstaller's own files, removed last
        # The folders the install made above dest, [up, dev, ino], still the same ones.
        self.parents = [list(p) for p in marker.parents_still_ours(dest, data["parents"])]


def _stamps(data):
    stamps = data.get("stamps")
    files = data["files"]
    if not isinstance(stamps, list) or len(stamps) != len(files):
        return {}
    return {fold(rel): s for rel, s in zip(files, stamps)
            if isinstance(s, list) and len(s) == 2}


def changed(path, st, stamp_then=None, sha256=None):
    """Whether the file at path (st: its lstat) differs from what was installed:
    by its SHA-256 where the marker keeps it, else by its size and time."""
    if sha256 is None:
        return stamp_then is not None and stamp_then != marker.stamp(st)
    if stamp_then is not None and stamp_then[0] != st.st_size:
        return True  # no need to read it
    return file_sha256(path) != sha256


def file_sha256(path):
    """The SHA-256 of the regular file at path, never through a link; None when
    it cannot be read as one."""
    try:
        fd = os.open(path, os.O_RDONLY | nolinks.NOFOLLOW | getattr(os, "O_NONBLOCK", 0)
                     | getattr(os, "O_BINARY", 0) | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        sha = hashlib.sha256()
        while True:
            block = os.read(fd, 1024 * 1024)
            if not block:
                return sha.hexdigest()
            sha.update(block)
    except OSError:
        return None
    finally:
        os.close(fd)


def make_plan(dest):
    """The Plan for dest, or None when it holds no install of ours."""
    dest = str(dest)
    if not nolinks.real_dir(dest):
        return None
    data = marker.read(dest)
    if data is None:
        return None
    plan = Plan(dest, data)
    stamps = _stamps(data)
    hashes = data.get("hashes") or {}
    listed = {fold(rel): rel for rel in data["files"]}
    # A folder is ours when a listed path lies below it: looked up in the
    # sorted paths, never kept as every prefix of every path (a forged path
    # 60,000 folders deep would cost the square of its length).
    folders = sorted(listed)
    made = {}
    _walk(dest, "", listed, folders, (stamps, hashes), plan, made)
    plan.folders = sorted(made.values(), key=lambda rel: (-rel.count("/"), rel))
    # The uninstaller goes last, named by the record: it is what finishes an
    # uninstall cut short, even once the marker has gone.
    plan.uninstaller = [rel for rel in plan.files if of_uninstaller(rel)]
    plan.files = [rel for rel in plan.files if not of_uninstaller(rel)]
    # The user is told of the product's files, not of the uninstaller's inside.
    plan.changed = [rel for rel in plan.changed if not of_uninstaller(rel)]
    return plan


def of_uninstaller(rel):
    return fold(rel + "/").startswith(fold(uninstaller.FOLDER + "/"))


def above_listed(folders, k):
    """True when a listed path (folders: the sorted keys) lies below the folder k."""
    below = k + "/"
    at = bisect.bisect_left(folders, below)
    return at < len(folders) and folders[at].startswith(below)


def _names(top, prefix):
    try:
        return iter(sorted(os.listdir(os.path.join(top, prefix) if prefix else top)))
    except OSError:
        return iter(())


def _walk(top, prefix, listed, folders, known, plan, made):
    """Sorts what is in top into ours and the user's, in name order; its own stack, any depth."""
    stack = [(prefix, _names(top, prefix))]
    while stack:
        prefix, names = stack[-1]
        name = next(names, None)
        if name is None:
            stack.pop()
            continue
        rel = prefix + name
        if not prefix and name == product.MARKER_FILE:
            continue
        st = nolinks.lstat(os.path.join(top, rel))
        if st is None:
            continue
        k = fold(rel)
        if nolinks.is_link(st):
            plan.kept.append(rel)  # never ours: the install makes no links
        elif stat.S_ISDIR(st.st_mode):
            if above_listed(folders, k):
                made[k] = rel
                stack.append((rel + "/", _names(top, rel + "/")))
            else:
                plan.kept.append(rel + "/")
        elif k in listed and stat.S_ISREG(st.st_mode):
            plan.files.append(rel)
            if changed(os.path.join(top, rel), st, *(found.get(k) for found in known)):
                plan.changed.append(rel)
        else:
            plan.kept.append(rel)


def left_in(dest):
    """What is still in dest, by relative path: never walks into a link; any depth."""
    found = []
    stack = [("", _names(dest, ""), 0)]  # each folder being listed, and what was found before it
    while stack:
        prefix, names, before = stack[-1]
        name = next(names, None)
        if name is None:
            stack.pop()
            if prefix and len(found) == before:
                found.append(prefix)  # an empty folder of the user's
            continue
        rel = prefix + name
        st = nolinks.lstat(os.path.join(dest, rel))
        if st is not None and stat.S_ISDIR(st.st_mode) and not nolinks.is_link(st):
            stack.append((rel + "/", _names(dest, rel + "/"), len(found)))
        elif st is not None:
            found.append(rel)
    return found
