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
from ..fs import door, nolinks
from ..fs.names import fold
from ..ownership import hidden_names, inprogress, marker
from ..system import uninstaller
from . import removal_record
from .removal_plan import above_listed, of_uninstaller, make_plan
def _no_stop(name):
    pass


def begin(plan, after_step=None):
    """Notes the removal; from here on it is carried on, never undone.
    after_step(name) is called after each step (tests stop there, as a kill would)."""
    removal_record.write(plan)
    (after_step or _no_stop)("begun")


class RemovalOutcome:
    def __init__(self):
        self.removed = 0
        self.held = []        # our files a program holds: still in the destination
        self.leftover = None  # the trash folder, when something in it is held
        self.dest_gone = False
        self.in_place = False  # on another file system than its parent: no trash


def _same_device(dest):
    try:
        return os.lstat(dest).st_dev == os.stat(os.path.dirname(dest)).st_dev
    except OSError:
        return True


def _proof(dest, plan, log):
    """What shows which files are ours: dest's marker, else the marker in our trash.

    None when neither is there: then the record proves nothing and nothing is
    removed by it.
    """
    if plan is not None:
        return {fold(rel) for rel in plan.data["files"]}
    for trash in reversed(hidden_names.ours(dest).get("trash", [])):
        data = marker.read(trash)
        if data is not None:
            return {fold(rel) for rel in data["files"]}
    return None


def carry_on(dest, record, remove_setup, log, on_progress=None, after_step=None):
    """Does what is left of a begun removal of dest; the caller holds dest's lock.

    The order keeps the product removable at every point: its files, then
    the marker, the folders, what the install wrote elsewhere (the entry that
    starts the uninstaller among it), and only then the uninstaller itself.
    remove_setup(setup) is run again after a kill, so it must be repeatable.
    The record only says what is left to do: each file goes only while the
    marker (in dest, or moved into our trash beside it) lists it.
    """
    after_step = after_step or _no_stop
    on_progress = on_progress or (lambda fraction, name: None)
    outcome = RemovalOutcome()
    dest = str(dest)
    root = door.Root(dest, door.DESTINATION)
    plan = make_plan(dest)
    listed = _proof(dest, plan, log)
    if listed is None:
        if nolinks.lstat(dest) is not None or hidden_names.candidates(dest):
            log("Left alone %s: nothing there shows an install of %s any more."
                % (dest, product.NAME))
        outcome.dest_gone = nolinks.lstat(dest) is None
        removal_record.end(dest)
        return outcome
    folders = sorted(listed)
    record = dict(record, folders=[r for r in record["folders"]
                                   if above_listed(folders, fold(r))],
                  uninstaller=[r for r in record["uninstaller"] if fold(r) in listed])
    trash = None
    if plan is not None and not _same_device(dest):
        _in_place(dest, outcome, log)
    elif plan is not None or hidden_names.ours(dest).get("trash"):
        trash = _trash(dest)
    # The user counts the product's files; the uninstaller's own go as one
    # step, under its folder's name.
    files = len(plan.files) if plan else 0
    total = files + 2
    if plan is not None:
        for i, rel in enumerate(plan.files):
            on_progress(i / total, rel)
            outcome.removed += _move_or_note(root, rel, trash, outcome, log)
            if i == 0:
                after_step("first-file")
        after_step("files")
        if not outcome.held and trash is not None and not outcome.in_place:
            _move_or_note(root, product.MARKER_FILE, trash, outcome, log)
            after_step("marker")
    if not outcome.held:
        own = [rel for rel in record["folders"] if of_uninstaller(rel)]
        _remove_folders(root, [rel for rel in record["folders"] if rel not in own])
        after_step("folders")
        if record.get("setup"):
            remove_setup(record["setup"])
        after_step("setup")
        own_files = record["uninstaller"]
        for j, rel in enumerate(own_files):
            on_progress((files + j / len(own_files)) / total, uninstaller.FOLDER)
            outcome.removed += _move_or_note(root, rel, trash, outcome, log)
        if not outcome.held and (trash is None or outcome.in_place):
            # Without a trash the marker goes last: until then it shows what is ours.
            _move_or_note(root, product.MARKER_FILE, None, outcome, log)
        if not outcome.held:
            _remove_folders(root, own)
            after_step("uninstaller")
            door.remove_folder(root)  # only an empty one
    outcome.dest_gone = nolinks.lstat(dest) is None
    on_progress(1.0, "")
    if trash is not None:
        try:
            if not door.remove_tree(hidden_names.root(trash, dest)):
                outcome.leftover = trash
        except door.Kept as e:
            log(str(e))
    after_step("trash")
    if not outcome.held:
        removal_record.end(dest)
    return outcome


def _move_or_note(root, rel, trash, outcome, log):
    """Moves one listed file into trash (or deletes it where it is, without one)."""
    try:
        if trash is not None and not outcome.in_place:
            try:
                return 1 if door.move_file(root, rel, hidden_names.root(trash, root.path)) else 0
            except OSError as e:
                if e.errno != errno.EXDEV:
                    raise
                _in_place(root.path, outcome, log)  # a mount point: no rename leaves it
        st = nolinks.lstat(os.path.join(root.path, *rel.split("/")))
        if st is None or nolinks.is_link(st) or not stat.S_ISREG(st.st_mode):
            return 0
        door.remove_file(root, rel, door.Listed())
        return 1
    except door.Kept as e:
        if e.path != root.show(rel):
            log(str(e))  # the trash, not the file: it is no longer ours to fill
        return 0  # not there as the file the marker lists: not ours
    except OSError as e:
        log("Could not remove %s: %s" % (os.path.join(root.path, rel), e))
        outcome.held.append(rel)
        return 0


def _in_place(dest, outcome, log):
    if not outcome.in_place:
        outcome.in_place = True
        log("%s is on another file system than the folder that holds it, so its files "
            "are deleted where they are, without being moved aside first." % dest)


def remove_parents(dest, parents):
    """The empty folders the install made above dest, nearest first, each only
    while it is the very folder made; the first that stays ends it."""
    for up, dev, ino in marker.parents_still_ours(dest, parents):
        if not door.remove_folder(door.Root(marker.ancestor(dest, up), door.MADE)):
            return


def _remove_folders(root, folders):
    for rel in folders:
        door.remove_folder(root, rel)  # stays while the user's files are in it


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
