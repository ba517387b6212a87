"""Finishing a replace: the user's own files come along into the new install.

Once the new install is in place, the earlier one lies aside in an `.old-*`
folder. Everything in there that its marker does not list is the user's
and is moved, entry by entry, into the new install; each move is one rename,
so a run killed half-way can simply be finished later. Only then is the
earlier install deleted. Nothing is walked through a link: a link of the
user's moves as the link it is.
"""

import os
import stat
from pathlib import Path

from .. import product
from ..fs import door, nolinks
from ..fs.names import fold
from ..ownership import hidden_names, marker

KEPT = " (your copy)"
_LISTED = object()  # key in a trie node: the marker lists this path itself

_real_dir = nolinks.real_dir


def _trie(files):
    """The listed paths as nested {name key: node}, so each lookup costs one step.

    Linear in the marker's size, however deep an entry: building every parent
    path of every entry instead costs the square of a deep one's length.
    """
    root = {}
    for f in files:
        node = root
        for part in fold(f).split("/"):
            node = node.setdefault(part, {})
        node[_LISTED] = True
    return root


def _free_name(folder, name, is_dir):
    """A name in folder for the user's entry that collides with one of ours."""
    stem, ext = (name, "") if is_dir else os.path.splitext(name)
    n = 1
    while True:
        suffix = KEPT if n == 1 else " (your copy %d)" % n
        candidate = folder / (stem + suffix + ext)
        if not os.path.lexists(candidate):
            return candidate
        n += 1


def _rename(move, src, is_dir):
    """One rename through the door; a read-only folder of the user's is made writable
    for it and then restored.

    Linux lets a folder move to another parent only with write permission on
    it (its '..' changes).
    """
    try:
        move()
        return
    except PermissionError as e:
        if not is_dir or os.name == "nt":
            raise
        first = e
    try:
        fd = nolinks.open_dir(src)
    except OSError:
        raise first from None
    try:
        mode = nolinks.add_mode(fd, stat.S_IWUSR)
        try:
            move()
        finally:
            os.chmod(fd, mode)  # through the descriptor: wherever the folder now is
    finally:
        os.close(fd)


class _Writable:
    """Lets entries be moved out of a read-only folder of the user's; restores its mode."""

    def __init__(self, folder):
        self.fd = self.mode = None
        if os.name == "nt" or os.access(folder, os.W_OK):
            return
        try:
            self.fd = nolinks.open_dir(folder)
            self.mode = nolinks.add_mode(self.fd, stat.S_IWUSR | stat.S_IXUSR)
        except OSError:
            self.close()

    def close(self):
        if self.fd is not None:
            try:
                if self.mode is not None:
                    os.chmod(self.fd, self.mode)
            except OSError:
                pass
            os.close(self.fd)
            self.fd = None


class CarryOver:
    """Moves what the user added to the earlier install into the new one."""

    def __init__(self, old, dest):
        self.old, self.dest = Path(old), Path(dest)
        # What moves comes out of our copy aside (proven by its origin on every
        # move) into the destination, never from or to anywhere else.
        self.source = hidden_names.root(self.old, self.dest)
        self.target = door.Root(self.dest, door.DESTINATION)
        data = marker.read(self.old) or {"files": []}
        # A damaged marker lists nothing: then all of it counts as the user's.
        self.listed = _trie(data["files"])
        self.reserved = {fold(product.MARKER_FILE), fold(product.ORIGIN_FILE)}
        self.kept = []    # (where the user had it, where it is now), both relative
        self.failed = []  # relative paths left behind in the earlier install

    def run(self):
        if not _real_dir(self.old):
            self.failed.append(".")
            return False
        self._walk(self.old, self.dest, "", self.listed)
        return not self.failed

    def _walk(self, src_dir, dst_dir, rel, node):
        """Moves the user's entries of src_dir into dst_dir; returns how many moved."""
        try:
            names = sorted(os.listdir(src_dir))
        except OSError:
            self.failed.append(rel or ".")
            return 0
        writable = _Writable(src_dir) if names else None
        try:
            return sum(self._entry(src_dir, dst_dir, rel, node, name) for name in names)
        finally:
            if writable:
                writable.close()

    def _entry(self, src_dir, dst_dir, rel, node, name):
        r = rel + "/" + name if rel else name
        k = fold(name)
        child = node.get(k) if node is not None else None
        src = src_dir / name
        is_dir = _real_dir(src)
        if (child is not None and _LISTED in child and not is_dir) or (
                not rel and k in self.reserved):
            return 0  # replaced by the new install, or no longer wanted
        target = dst_dir / name
        if is_dir and ((child is not None and len(child) > (_LISTED in child))
                       or _real_dir(target)):
            # A folder we share with the user: take what is theirs from inside it.
            renamed = os.path.lexists(target) and not _real_dir(target)
            if renamed:
                target = _free_name(dst_dir, name, True)
            try:
                inside = self._walk(src, target, r, child)
            except RecursionError:  # deeper than any path the system can name
                self.failed.append(r)
                return 0
            if renamed and inside:
                self._note_kept(r, target)
            return inside
        collided = os.path.lexists(target)
        if collided:
            target = _free_name(dst_dir, name, is_dir)
        try:
            dst_dir.mkdir(parents=True, exist_ok=True)
            there = target.relative_to(self.dest).as_posix()
            _rename(lambda: door.rename(self.source, r, self.target, there), src, is_dir)
        except (OSError, ValueError):
            self.failed.append(r)
            return 0
        if collided:
            self._note_kept(r, target)
        return 1

    def _note_kept(self, rel, target):
        self.kept.append((rel, target.relative_to(self.dest).as_posix()))


def discard(path, dest):
    """Deletes one of our hidden folders; renamed first, so a kill mid-way leaves plain trash.

    Its origin file goes last, so whatever is left still shows it is ours.
    """
    path = Path(path)
    found = hidden_names.parse(path.name, Path(dest).name)
    if found is None or not _real_dir(path):
        return False
    trash = hidden_names.path_for(dest, "trash", found[1])
    proof = hidden_names.root(path, dest).origin
    around = hidden_names.around(dest)
    try:
        if found[0] != "trash":
            door.rename(around, path.name, around, trash.name, proof)
    except OSError:
        trash = path
    try:
        return door.remove_tree(door.Root(trash, door.OURS, proof))
    except door.Kept:
        return False


def finish(old, dest):
    """Carries the user's files over from old, then deletes old if all of them came."""
    carry = CarryOver(old, dest)
    carry.removed = carry.run() and discard(old, dest)
    return carry
