"""Finishing a replace: the user's own files come along into the new install.

Once the new install is in place, the earlier one lies aside in an `.old-*`
folder. Everything in there that its marker does not list is the user's
and is moved, entry by entry, into the new install; each move is one rename,
so a run killed half-way can simply be finished later. Only then is the
earlier install deleted.
"""

import os
import shutil
import stat
import sys
from pathlib import Path, PurePosixPath

from . import beside, marker, product

KEPT = " (your copy)"


_REPARSE_POINT = getattr(stat, "FILE_ATTRIBUTE_REPARSE_POINT", 0x400)


def _real_dir(path):
    """A folder itself, not a link or a Windows junction to one somewhere else."""
    try:
        st = os.lstat(path)
    except OSError:
        return False
    if getattr(st, "st_file_attributes", 0) & _REPARSE_POINT:
        return False  # walking into a junction would move files out of its target
    return stat.S_ISDIR(st.st_mode)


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


class CarryOver:
    """Moves what the user added to the earlier install into the new one."""

    def __init__(self, old, dest):
        self.old, self.dest = Path(old), Path(dest)
        data = marker.read(self.old) or {"files": []}
        # A damaged marker lists nothing: then all of it counts as the user's.
        self.listed = {marker.key(f) for f in data["files"]}
        self.ours_dirs = set()
        for f in data["files"]:
            for parent in PurePosixPath(f).parents:
                if parent.parts:
                    self.ours_dirs.add(marker.key(parent.as_posix()))
        self.kept = []    # (where the user had it, where it is now), both relative
        self.failed = []  # relative paths left behind in the earlier install

    def run(self):
        self._walk(self.old, self.dest, "")
        return not self.failed

    def _walk(self, src_dir, dst_dir, rel):
        """Moves the user's entries of src_dir into dst_dir; returns how many moved."""
        try:
            names = sorted(os.listdir(src_dir))
        except OSError:
            self.failed.append(rel or ".")
            return 0
        moved = 0
        for name in names:
            r = rel + "/" + name if rel else name
            k = marker.key(r)
            src = src_dir / name
            ours = k in self.listed and not _real_dir(src)
            if ours or k == marker.key(product.MARKER_FILE):
                continue  # replaced by the new install, or no longer wanted
            target = dst_dir / name
            if _real_dir(src) and (k in self.ours_dirs or _real_dir(target)):
                # A folder we share with the user: take what is theirs from inside it.
                renamed = os.path.lexists(target) and not _real_dir(target)
                if renamed:
                    target = _free_name(dst_dir, name, True)
                inside = self._walk(src, target, r)
                if renamed and inside:
                    self._note_kept(r, target)
                moved += inside
                continue
            collided = os.path.lexists(target)
            if collided:
                target = _free_name(dst_dir, name, _real_dir(src))
            try:
                dst_dir.mkdir(parents=True, exist_ok=True)
                os.rename(src, target)
            except OSError:
                self.failed.append(r)
                continue
            moved += 1
            if collided:
                self._note_kept(r, target)
        return moved

    def _note_kept(self, rel, target):
        self.kept.append((rel, target.relative_to(self.dest).as_posix()))


def remove_tree(path):
    """Deletes a folder of ours, read-only files included."""
    def retry(func, p, _):
        try:
            os.chmod(p, stat.S_IWRITE | stat.S_IREAD | stat.S_IEXEC)
            func(p)
        except OSError:
            pass
    if sys.version_info >= (3, 12):
        shutil.rmtree(path, onexc=retry)
    else:
        shutil.rmtree(path, onerror=retry)


def discard(path, dest):
    """Deletes one of our hidden folders; renamed first, so a kill mid-way leaves plain trash."""
    trash = beside.new_path(dest, "trash")
    try:
        os.rename(path, trash)
    except OSError:
        trash = path
    remove_tree(trash)
    return not os.path.lexists(trash)


def finish(old, dest):
    """Carries the user's files over from old, then deletes old if all of them came."""
    carry = CarryOver(old, dest)
    carry.removed = carry.run() and discard(old, dest)
    return carry
