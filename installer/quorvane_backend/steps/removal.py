"""Removes an install's files: exactly what its marker lists, never through a link.

Once begun, a removal is finished, never undone: a record in the per-user
state folder (`uninstalling/`) names the destination, what the install wrote
outside its folder and the folders it made, and whoever next holds the
destination's lock (the uninstaller again, or any installer's recovery)
carries on from where a kill stopped it. Listed files are moved into a
trash folder of ours beside the destination (a rename, so even a file a
program holds with delete sharing goes at once), the uninstaller's own
last and the marker after them: while the marker is there, it still says
which of the remaining files are ours. Then the folders the install made go
if empty, the destination too if empty, and the trash is deleted.
"""

import bisect
import errno
import hashlib
import json
import os
import stat

from .. import product
from ..fs import nolinks
from ..ownership import hidden_names, inprogress, marker, origin
from ..system import uninstaller

FOLDER = "uninstalling"
MAX_SIZE = 16 * 1024 * 1024
_BY_FD = (os.name != "nt" and bool(nolinks.NOFOLLOW) and os.rename in os.supports_dir_fd
          and os.open in os.supports_dir_fd and os.stat in os.supports_dir_fd)
# Tests set this to stop the process after a named step, as a kill would.
after_step = None


def _step(name):
    if after_step:
        after_step(name)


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


def _stamps(data):
    stamps = data.get("stamps")
    files = data["files"]
    if not isinstance(stamps, list) or len(stamps) != len(files):
        return {}
    return {marker.key(rel): s for rel, s in zip(files, stamps)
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
    listed = {marker.key(rel): rel for rel in data["files"]}
    # A folder is ours when a listed path lies below it: looked up in the
    # sorted paths, never kept as every prefix of every path (a forged path
    # 60,000 folders deep would cost the square of its length).
    folders = sorted(listed)
    made = {}
    _walk(dest, "", listed, folders, (stamps, hashes), plan, made)
    plan.folders = sorted(made.values(), key=lambda rel: (-rel.count("/"), rel))
    # The uninstaller goes last, named by the record: it is what finishes an
    # uninstall cut short, even once the marker has gone.
    plan.uninstaller = [rel for rel in plan.files if _of_uninstaller(rel)]
    plan.files = [rel for rel in plan.files if not _of_uninstaller(rel)]
    # The user is told of the product's files, not of the uninstaller's inside.
    plan.changed = [rel for rel in plan.changed if not _of_uninstaller(rel)]
    return plan


def _of_uninstaller(rel):
    return marker.key(rel + "/").startswith(marker.key(uninstaller.FOLDER + "/"))


def _above_listed(folders, k):
    below = k + "/"
    at = bisect.bisect_left(folders, below)
    return at < len(folders) and folders[at].startswith(below)


def _walk(top, prefix, listed, folders, known, plan, made):
    try:
        names = sorted(os.listdir(os.path.join(top, prefix) if prefix else top))
    except OSError:
        return
    for name in names:
        rel = prefix + name
        if not prefix and name == product.MARKER_FILE:
            continue
        st = nolinks.lstat(os.path.join(top, rel))
        if st is None:
            continue
        k = marker.key(rel)
        if nolinks.is_link(st):
            plan.kept.append(rel)  # never ours: the install makes no links
        elif stat.S_ISDIR(st.st_mode):
            if _above_listed(folders, k):
                made[k] = rel
                _walk(top, rel + "/", listed, folders, known, plan, made)
            else:
                plan.kept.append(rel + "/")
        elif k in listed and stat.S_ISREG(st.st_mode):
            plan.files.append(rel)
            if changed(os.path.join(top, rel), st, *(found.get(k) for found in known)):
                plan.changed.append(rel)
        else:
            plan.kept.append(rel)


def left_in(dest):
    """What is still in dest, by relative path: never walks into a link."""
    found = []

    def walk(prefix):
        try:
            names = sorted(os.listdir(os.path.join(dest, prefix) if prefix else dest))
        except OSError:
            return
        for name in names:
            rel = prefix + name
            st = nolinks.lstat(os.path.join(dest, rel))
            if st is not None and stat.S_ISDIR(st.st_mode) and not nolinks.is_link(st):
                before = len(found)
                walk(rel + "/")
                if len(found) == before:
                    found.append(rel + "/")
            elif st is not None:
                found.append(rel)
    walk("")
    return found


def _folder():
    return os.path.join(product.state_dir(), FOLDER)


def _record_path(dest):
    return os.path.join(_folder(), inprogress.file_name(dest))


def begin(plan):
    """Notes the removal; from here on it is carried on, never undone."""
    folder = inprogress.ensure_folder(_folder())
    inprogress.write_whole(folder, inprogress.file_name(plan.dest), {
        "destination": plan.dest, "setup": plan.setup, "folders": plan.folders,
        "uninstaller": plan.uninstaller})
    _step("begun")


def pending(dest):
    """The record of a removal of dest that has begun, or None."""
    raw = nolinks.read_regular(_record_path(dest), MAX_SIZE)
    try:
        data = json.loads(raw) if raw is not None else None
    except (ValueError, RecursionError):
        return None
    if not isinstance(data, dict) or data.get("destination") != str(dest):
        return None
    for name in ("folders", "uninstaller"):
        found = data.get(name)
        data[name] = [rel for rel in found if isinstance(rel, str) and _plain(rel)] \
            if isinstance(found, list) else []
    return data


def all_pending():
    """The destinations whose removal has begun and not ended."""
    folder = _folder()
    if not nolinks.real_dir(folder):
        return []
    found = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".json"):
            continue
        raw = nolinks.read_regular(os.path.join(folder, name), MAX_SIZE)
        try:
            dest = json.loads(raw).get("destination") if raw else None
        except (ValueError, RecursionError, AttributeError):
            dest = None
        if isinstance(dest, str) and os.path.isabs(dest):
            found.append(dest)
    return found


def end(dest):
    nolinks.remove_entry(_record_path(dest))


def tidy_state(folders=(FOLDER, inprogress.FOLDER)):
    """Removes the installer's per-user folders once nothing is left in them."""
    top = product.state_dir()
    for path in [os.path.join(top, name) for name in folders] + [top]:
        if nolinks.real_dir(path):
            try:
                os.rmdir(path)  # only an empty one
            except OSError:
                pass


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
        own = [rel for rel in record["folders"] if _of_uninstaller(rel)]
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
        end(dest)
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


def _plain(rel):
    return all(part not in ("", ".", "..") for part in rel.split("/")) and "\\" not in rel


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
