"""Removes an install's files: exactly what its marker lists, never through a link.

Once begun, a removal is finished, never undone: a record in the per-user
state folder (removal_record.py) names the destination, what the install wrote
outside its folder and the folders it made, and whoever next holds the
destination's lock (the uninstaller again, or any installer's recovery)
carries on from where a kill stopped it. Listed files are moved into a
trash folder of ours beside the destination (a rename, so even a file a
program holds with delete sharing goes at once), the uninstaller's own
last and the marker after them: while the marker is there, it still says
which of the remaining files are ours. Then the folders the install made go
if empty, the destination too if empty, and the trash is deleted.
"""

import errno
import os
import stat

from .. import product
from ..fs import nolinks
from ..ownership import hidden_names, inprogress, origin
from ..system import uninstaller
from . import removal_record
from .removal_plan import of_uninstaller, make_plan

_BY_FD = (os.name != "nt" and bool(nolinks.NOFOLLOW) and os.rename in os.supports_dir_fd
          and os.open in os.supports_dir_fd and os.stat in os.supports_dir_fd)
# Tests set this to stop the process after a named step, as a kill would.
after_step = None


def _step(name):
    if after_step:
        after_step(name)


def begin(plan):
    """Notes the removal; from here on it is carried on, never undone."""
    removal_record.write(plan)
    _step("begun")


class Outcome:
    def __init__(self):
        self.removed = 0
        self.held = []        # our files a program holds: still in the destination
        self.leftover = None  # the trash folder, when something in it is held
        self.dest_gone = False


def carry_on(dest, record, remove_setup, log, on_progress=None):
    """Does what is left of a begun removal of dest; the caller holds dest's lock.

    The order keeps the product removable at every point: its files, then
    the marker, the folders, what the install wrote elsewhere (the entry that
    starts the uninstaller among it), and only then the uninstaller itself.
    remove_setup(setup) is run again after a kill, so it must be repeatable.
    """
    on_progress = on_progress or (lambda fraction, name: None)
    outcome = Outcome()
    dest = str(dest)
    trash = _trash(dest)
    plan = make_plan(dest)
    # The user counts the product's files; the uninstaller's own go as one
    # step, under its folder's name.
    files = len(plan.files) if plan else 0
    total = files + 2
    if plan is not None:
        for i, rel in enumerate(plan.files):
            on_progress(i / total, rel)
            outcome.removed += _move_or_note(dest, rel, trash, outcome, log)
            if i == 0:
                _step("first-file")
        _step("files")
        if not outcome.held:
            _move(dest, product.MARKER_FILE, trash)
            _step("marker")
    if not outcome.held:
        own = [rel for rel in record["folders"] if of_uninstaller(rel)]
        _remove_folders(dest, [rel for rel in record["folders"] if rel not in own])
        _step("folders")
        if record.get("setup"):
            remove_setup(record["setup"])
        _step("setup")
        own_files = record["uninstaller"]
        for j, rel in enumerate(own_files):
            on_progress((files + j / len(own_files)) / total, uninstaller.FOLDER)
            outcome.removed += _move_or_note(dest, rel, trash, outcome, log)
        if not outcome.held:
            _remove_folders(dest, own)
            _step("uninstaller")
            if nolinks.real_dir(dest):
                try:
                    os.rmdir(dest)
                except OSError:
                    pass
    outcome.dest_gone = nolinks.lstat(dest) is None
    on_progress(1.0, "")
    if not nolinks.remove_tree(trash, last=origin.NAME):
        outcome.leftover = trash
    _step("trash")
    if not outcome.held:
        removal_record.end(dest)
    return outcome


def _move_or_note(dest, rel, trash, outcome, log):
    try:
        return 1 if _move(dest, rel, trash) else 0
    except OSError as e:
        log("Could not remove %s: %s" % (os.path.join(dest, rel), e))
        outcome.held.append(rel)
        return 0


def _remove_folders(dest, folders):
    for rel in folders:
        path = os.path.join(dest, *rel.split("/"))
        if nolinks.real_dir(path):
            try:
                os.rmdir(path)
            except OSError:
                pass  # the user's files are in it


def _trash(dest):
    found = hidden_names.ours(dest).get("trash", [])
    if found:
        return found[-1]
    # Named on record before it is made: a kill before its origin file leaves it known.
    path = hidden_names.new_path(dest, "trash")
    inprogress.record(dest, [path.name])
    os.mkdir(path, 0o700)
    hidden_names.claim(path, dest)
    return path


def _move(dest, rel, trash):
    """Moves one listed regular file into trash; False when it is not there as such."""
    parts = rel.split("/")
    target = os.path.join(trash, *parts[:-1])
    os.makedirs(target, 0o700, exist_ok=True)
    target = os.path.join(target, parts[-1])
    if _BY_FD:
        return _move_by_fd(dest, parts, target)
    where = dest
    for name in parts[:-1]:
        where = os.path.join(where, name)
        if not nolinks.real_dir(where):
            return False  # a folder on the way became a link: what is behind it is not ours
    path = os.path.join(where, parts[-1])
    st = nolinks.lstat(path)
    if st is None or nolinks.is_link(st) or not stat.S_ISREG(st.st_mode):
        return False
    os.rename(path, target)
    return True


def _move_by_fd(dest, parts, target):
    try:
        fd = nolinks.open_dir(dest)
    except OSError:
        return False
    try:
        for name in parts[:-1]:
            try:
                inner = nolinks.open_dir(name, fd)
            except OSError:
                return False
            os.close(fd)
            fd = inner
        try:
            st = os.stat(parts[-1], dir_fd=fd, follow_symlinks=False)
        except FileNotFoundError:
            return False
        if not stat.S_ISREG(st.st_mode):
            return False
        try:
            os.rename(parts[-1], target, src_dir_fd=fd)
        except FileNotFoundError:
            return False
        except OSError as e:
            if e.errno in (errno.ENOENT,):
                return False
            raise
        return True
    finally:
        os.close(fd)
