"""Copies the payload into place so that no half-done install is ever left.

Files go into a staging folder beside the destination, and the staging
folder is renamed into place only once it is complete. An earlier install
is moved aside just before that rename; the user's own files are then
carried over from it, and only after that is it deleted. All of this
happens while holding the destination's lock.
"""

import os
import threading
from pathlib import Path

from .. import messages, product
from ..errors import Busy, Cancelled, Held, InstallError, Refused, system_words  # noqa: F401
from ..fs import copying, door, localpath, nolinks
from ..ownership import hidden_names, inprogress, marker, origin
from ..steps import carry_over, recovery, removal_plan
from ..system import holders, setup_steps, uninstaller
from . import payload, payload_check
from ..messages import (busy_message, describe_os_error, held_message, lock_failed_message,
                        lock_in_the_way_message, not_writable_message, os_failure)
from ..ownership.lock import HeldByOther, DestinationLock, InTheWay, held_by_other
from ..ownership.lock import obstacle as lock_obstacle



def is_earlier_install(folder):
    return marker.read_again(folder) is not None


def has_entries(folder):
    """Whether folder holds anything: the first entry answers, however many there are."""
    with os.scandir(folder) as it:
        return next(it, None) is not None


def _inside(path, folder):
    real = os.path.normcase(os.path.realpath(path))
    top = os.path.normcase(os.path.realpath(folder))
    return real == top or real.startswith(top.rstrip(os.sep) + os.sep)


def _bad_characters():
    return InstallError(localpath.BAD_CHARACTERS)


def full_path(text):
    """The folder text names, by the rule the uninstall follows too; InstallError if not."""
    path, why = localpath.full_path(text)
    if why:
        raise InstallError(why)
    return path


def check_destination(text, payload_dir=None):
    """Returns the folder to install into, or raises InstallError saying why not."""
    path = full_path(text)
    try:
        return _check_path(path, payload_dir)
    except ValueError as e:  # e.g. text the file system cannot encode
        raise _bad_characters() from e


def _check_path(path, payload_dir):
    if path.parent == path:
        raise InstallError("Choose a folder, not the root of a drive.")
    if hidden_names.is_internal(path):
        raise InstallError("The destination %s is a folder the installer uses for "
                           "itself. Choose another folder." % path)
    try:
        if _inside(path, payload_dir or product.PAYLOAD_DIR):
            raise InstallError("The destination %s lies inside this installer's own "
                               "files. Choose another folder." % path)
        st = nolinks.lstat(path)
        if st is not None and nolinks.is_link(st):  # junctions too
            raise InstallError(
                "The destination %s is a link. Choose the folder itself." % path)
        if path.exists():
            if not path.is_dir():
                raise InstallError(
                    "The destination %s is a file, not a folder. Choose a folder, or the "
                    "name of a new one." % path)
            if has_entries(path) and not is_earlier_install(path):
                raise InstallError(
                    "The folder %s is not empty and holds no earlier %s install. "
                    "Choose a new or empty folder." % (path, product.NAME))
        if path.parent.is_dir() and not os.access(path.parent, os.W_OK):
            raise InstallError(not_writable_message(path))
    except OSError as e:
        raise os_failure(e, path) from e
    return path


def precheck(text, payload_dir=None):
    """check_destination, and whether another installer is at work there."""
    dest = check_destination(text, payload_dir)
    if held_by_other(dest):
        raise Busy(busy_message(dest))
    in_the_way = lock_obstacle(dest)
    if in_the_way:
        raise InstallError(lock_in_the_way_message(dest, in_the_way))
    return dest


class Installer:
    """One install of the payload into one destination.

    on_progress(fraction, relative_path) is called from the installing
    thread; cancel is a threading.Event checked between chunks.
    """

    def __init__(self, payload_dir, destination, cancel=None,
                 on_progress=None, file_delay=0.0, log=None, options=None,
                 setup_context=None, verdict=None, open_target=None, after_step=None):
        self.payload_dir = Path(payload_dir)
        self.destination = destination
        self.cancel = cancel or threading.Event()
        self.on_progress = on_progress or (lambda fraction, name: None)
        self.file_delay = file_delay
        self.log = log or (lambda message: None)
        self.options = options  # {"start_menu": bool, "desktop": bool}
        self.setup_context = setup_context
        self.verdict = verdict  # the payload's check; made in run() when None
        self.replaced = False
        self.recovered = recovery.RecoveryOutcome()
        self.kept = []  # user's files carried over under another name
        self.left = []  # user's files that could not be carried over yet
        self.changed = []  # the earlier install's files changed since it was installed
        self.total = None  # the payload's files, once listed
        self.setup = None  # what was written outside the folder, once done
        # Each new file is made by open_target(path, dir_fd=, mode=); tests pass a
        # failing disk. after_step(name) follows each setup step, and "clean-up" comes
        # as the clean-up of an install that did not finish begins; tests stop there.
        self.open_target = open_target or copying.create
        self.after_step = after_step

    def run(self):
        dest = check_destination(self.destination, self.payload_dir)
        # Proved before the first write: a damaged payload is never installed.
        verdict = self.verdict
        if verdict is None:  # the caller has told nobody yet
            verdict = payload_check.check(self.payload_dir)
            if verdict.state == payload_check.UNCHECKED:
                self.log(messages.PAYLOAD_UNCHECKED)
        verdict.refuse_if_damaged()
        # Exactly the files that were checked, each confirmed again as it is copied.
        files = verdict.files or payload.list_payload(self.payload_dir)
        uninstaller.check_payload(files)
        self.total = len(files)
        created = []
        lock = None
        staging = None
        setup = None
        finished = False
        try:
            created = _make_parents(dest.parent)
            # Before the first write beside dest, which is the lock file's.
            self._record(dest)
            lock = self._lock(dest)
            self.recovered = recovery.recover_locked(dest, self.log)
            self.left = list(self.recovered.left)
            # Recovery may have put an earlier install back: look again.
            dest = check_destination(str(dest), self.payload_dir)
            self._check_holders(dest)
            staging = self._make_staging(dest)
            copying.copy_tree(files, self.payload_dir, staging,
                              open_target=self.open_target, check_cancel=self._check_cancel,
                              on_progress=self.on_progress, pause=self._pause, shown=dest,
                              confirm=verdict.confirm)
            rels = [entry.rel for entry in files]
            rels += uninstaller.copy_into(staging, self.open_target, self._check_cancel)
            self._check_cancel()
            platform = getattr(self.setup_context, "platform", None)
            setup = setup_steps.apply(
                dest, self.payload_dir, self.options, self.log, self.setup_context,
                uninstall=uninstaller.commands(dest, uninstaller.EXE_REL in rels, platform),
                after_step=self.after_step)
            self.setup = setup
            self._write_marker(staging, rels, setup.marker(),
                               [verdict.sha256(rel) for rel in rels], _parents(dest, created))
            self._check_cancel()
            copying.set_folder_mode(staging, self._staging_mode)
            # The new version's files replace these: the user is told which.
            earlier = removal_plan.make_plan(dest)
            self.changed = earlier.changed if earlier is not None else []
            self._move_into_place(staging, dest)
            staging = None
            finished = True
        except InstallError:
            raise
        except OSError as e:
            raise os_failure(e, dest) from e
        finally:
            if not finished and self.after_step:
                self.after_step("clean-up")
            if setup is not None:
                setup.settle()
            if staging is not None:
                _discard(staging, dest, self.log)
            if lock is not None:
                if not hidden_names.ours(dest) and not inprogress.planned_left(dest):
                    inprogress.forget(dest)
                lock.release()
            if not finished:
                _remove_empty(created)
        self.on_progress(1.0, "")
        return dest

    def _record(self, dest, planned=()):
        try:
            inprogress.record(dest, planned)
        except (OSError, ValueError) as e:
            # Only a later start's look beside dest depends on it.
            self.log("Could not note the install into %s for recovery: %s" % (dest, e))

    def _lock(self, dest):
        lock = DestinationLock(dest)
        try:
            return lock.acquire()
        except HeldByOther:
            raise Busy(busy_message(dest)) from None
        except InTheWay as e:
            raise InstallError(lock_in_the_way_message(dest, e)) from None
        except PermissionError as e:
            if not os.access(dest.parent, os.W_OK):
                raise InstallError(not_writable_message(dest), system_words(e)) from e
            raise InstallError(lock_failed_message(dest), system_words(e)) from e

    def _check_holders(self, dest):
        """Before an update changes anything: the programs using the earlier install."""
        earlier = marker.read(dest)
        if earlier is None:
            return
        found = holders.find(str(dest), earlier["files"], skip=[uninstaller.FOLDER])
        for line in holders.describe(found) or ["No program is using files in %s." % dest]:
            self.log(line)
        if found:
            raise Held(held_message(dest, "updated"), found)

    def _make_staging(self, dest):
        staging = hidden_names.new_path(dest, "staging")
        self._record(dest, [staging.name])
        try:
            # Private while it is filled; set_folder_mode gives the ordinary mode back.
            self._staging_mode = copying.make_private_folder(staging)
            hidden_names.claim(staging, dest)
        except PermissionError as e:
            raise InstallError(not_writable_message(dest), system_words(e)) from e
        return staging

    def _check_cancel(self):
        if self.cancel.is_set():
            raise Cancelled("Installation cancelled. Nothing was changed.")

    def _pause(self):
        if self.file_delay and self.cancel.wait(self.file_delay):
            self._check_cancel()

    def _write_marker(self, staging, rels, setup=None, hashes=None, parents=None):
        # Size and time of each file as installed, and its SHA-256 as shipped:
        # the uninstall and --verify name those changed since.
        stamps = [marker.stamp(os.lstat(os.path.join(staging, *rel.split("/"))))
                  for rel in rels]
        with self.open_target(staging / product.MARKER_FILE) as f:
            f.write(marker.content(rels, setup, stamps, hashes, parents))

    def _move_into_place(self, staging, dest):
        # The folder may have changed while we copied: look again.
        check_destination(str(dest), self.payload_dir)
        around = hidden_names.around(dest)
        ours = hidden_names.root(staging, dest).origin
        if nolinks.lstat(dest) is not None and not any(dest.iterdir()):
            door.remove_folder(door.Root(dest, door.DESTINATION))  # only an empty one
        if not os.path.lexists(dest):
            door.rename(around, staging.name, around, dest.name, ours)
            origin.discard(dest)
            return
        # The earlier install gets its origin before it moves: ours and newest beside dest.
        # Its id goes on record first, so that whatever a kill leaves of it stays known.
        token = hidden_names.new_token()
        old = hidden_names.path_for(dest, "old", token)
        self._record(dest, [staging.name, old.name])
        hidden_names.mark_aside(dest, dest, token)
        aside = origin.proof(token)
        try:
            door.rename(around, dest.name, around, old.name, aside)
        except OSError:
            origin.discard(dest)
            raise
        try:
            door.rename(around, staging.name, around, dest.name, ours)
        except OSError:
            door.rename(around, old.name, around, dest.name, aside)
            origin.discard(dest)
            raise
        origin.discard(dest)
        self.replaced = True
        carry = carry_over.finish(old, dest)
        self.kept = carry.kept
        self.left += carry.failed
        if self.changed:
            self.log(messages.replaced_changed_text(self.changed))
        for was, now in self.kept:
            self.log("Kept the user's %s as %s." % (was, now))
        if self.left:
            self.log("%d of the user's entries are still in %s; the next run brings "
                     "them over." % (len(self.left), old))
        elif not carry.removed:
            self.log("Could not remove all of the earlier install.")


def _parents(dest, created):
    """The folders above dest that the uninstall may remove: those this install
    made, and those an earlier install there made that are still the same."""
    made = {}
    earlier = marker.read(dest)
    if earlier is not None:
        made.update((up, (up, dev, ino)) for up, dev, ino
                    in marker.parents_still_ours(dest, earlier["parents"]))
    for folder in created:
        st = os.lstat(folder)
        up = len(Path(dest).parts) - len(Path(folder).parts)
        made[up] = (up, st.st_dev, st.st_ino)
    return marker.parents_still_ours(dest, made.values())


def _make_parents(folder):
    """Creates missing parent folders, returning them so a failure can undo it."""
    missing = []
    folder = Path(folder)
    while not folder.exists():
        missing.append(folder)
        if folder.parent == folder:
            break
        folder = folder.parent
    created = []
    try:
        for f in reversed(missing):
            try:
                f.mkdir()
            except FileExistsError:
                if f.is_dir():
                    continue  # another installer made it meanwhile; it is not ours to remove
                raise
            created.append(f)
    except OSError:
        _remove_empty(created)
        raise
    return created


def _remove_empty(folders):
    for f in reversed(folders):
        if not door.remove_folder(door.Root(f, door.MADE)):
            break


def _discard(staging, dest, log):
    try:
        door.remove_tree(hidden_names.root(staging, dest))
    except door.Kept as e:
        log(str(e))
