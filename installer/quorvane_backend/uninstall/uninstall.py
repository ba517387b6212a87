"""One uninstall, from the page or unattended: the survey first, then the removal.

The removal itself is steps/removal.py's; this holds the destination's lock,
clears up after killed runs first, and at the end hands what a running
launcher still holds to handover.py.
"""

import os
from pathlib import Path

from .. import messages, product
from ..errors import Busy, Cancelled, Held, InstallError, Refused
from ..fs import localpath, nolinks
from ..fs.names import fold
from ..ownership import hidden_names, inprogress, marker
from ..steps import recovery, removal, removal_plan, removal_record
from ..system import holders, setup_removal, uninstaller
from . import handover
from ..messages import SHOWN, not_installed_message
from ..ownership.lock import HeldByOther, DestinationLock, InTheWay

def destination(given=None, context=None):
    """The folder to uninstall: as given, this uninstaller's own, or the one on record."""
    if given is not None:
        path, why = localpath.full_path(given)  # the install's own rule
        if why:
            raise Refused(why)
        return str(path)
    if uninstaller.uninstall_mode():
        return uninstaller.own_destination()
    found = setup_removal.recorded_location(context)
    return found or product.default_destination()


def survey(dest, context=None):
    """What the page shows before Uninstall; raises Refused when there is nothing of ours."""
    dest = str(dest)
    pending = removal_record.pending(dest) is not None
    plan = removal_plan.make_plan(dest)
    if plan is None and not pending:
        raise Refused(not_installed_message(dest))
    kept = plan.kept if plan else []
    changed = plan.changed if plan else []
    setup = (plan.setup if plan else None) or (removal_record.pending(dest) or {}).get("setup") or {}
    return {
        "destination": dest,
        "version": plan.version if plan else "",
        "files": len(plan.files) if plan else 0,
        "changed": changed[:SHOWN], "changedCount": len(changed),
        "kept": kept[:SHOWN], "keptCount": len(kept),
        "shortcuts": setup_removal.shortcut_paths(setup),
        "entry": setup_removal.entry_name(setup, context),
        "resumed": pending,
    }


class UninstallOutcome:
    def __init__(self, dest):
        self.dest = dest
        self.kept = []       # the user's entries still in the destination
        self.changed = []    # ours, changed since the install, removed all the same
        self.held = []       # ours, held by a program: the next run removes them
        self.dest_gone = False
        self.handed_over = False
        self.later = False   # the clean-up removes what a running program still holds


def own_mode():
    return uninstaller.uninstall_mode()


def run(dest, log=None, on_progress=None, context=None, after_step=None, cancel=None):
    """Uninstalls dest; raises Refused before anything changes, InstallError if it fails.

    after_step(name) is called after each step of the removal (tests stop there,
    as a kill would); cancel (an Event) stops it with Cancelled only up to the
    start of the removal."""
    log = log or (lambda message: None)
    dest = Path(os.path.abspath(str(dest)))
    st = nolinks.lstat(dest)
    if st is not None and nolinks.is_link(st):
        raise Refused("%s is a link, not an install of %s. Name the folder the link leads "
                      "to instead." % (dest, product.NAME))
    if st is None and not os.path.isdir(dest.parent) and removal_record.pending(str(dest)) is None:
        raise Refused(not_installed_message(dest))  # nothing there, not even a lock's place
    _leave(dest)
    outcome = UninstallOutcome(str(dest))
    record = None
    try:
        with DestinationLock(dest):
            was_pending = removal_record.pending(str(dest)) is not None
            # Carries on an uninstall of dest that a kill cut short, among the rest.
            recovery.recover_locked(dest, log, context=context)
            plan = removal_plan.make_plan(dest)
            if plan is None and not was_pending:
                raise Refused(not_installed_message(dest))
            if plan is not None:
                outcome.changed = plan.changed
                # Before anything goes: a program using the files is named, not failed on.
                found = holders.find(str(dest), plan.files, skip=[uninstaller.FOLDER])
                for line in holders.describe(found) or [
                        "No program is using files in %s." % dest]:
                    log(line)
                if found:
                    raise Held(messages.held_message(dest, "uninstalled"), found)
                if cancel is not None and cancel.is_set():
                    raise Cancelled("The uninstall was cancelled. Nothing was changed.")
                removal.begin(plan, after_step)
                record = removal_record.pending(str(dest))
                done = removal.carry_on(
                    dest, record,
                    lambda setup: setup_removal.remove(setup, dest, context, log),
                    log, on_progress, after_step)
                outcome.held = done.held
            outcome.dest_gone = nolinks.lstat(dest) is None
            outcome.kept = [] if outcome.dest_gone else removal_plan.left_in(dest)
            if not hidden_names.ours(dest) and not outcome.held:
                inprogress.forget(dest)
                removal_record.tidy_state()
    except HeldByOther:
        raise Busy(messages.busy_message(dest)) from None
    except InTheWay as e:
        raise InstallError(messages.lock_in_the_way_message(dest, e)) from None
    except OSError as e:
        raise messages.os_failure(e, dest) from e
    if not outcome.held:
        # What a running program holds (in the trash) goes later; an empty folder
        # left behind, such as a mount point, is no such thing.
        held_in_trash = bool(hidden_names.ours(dest).get("trash"))
        outcome.handed_over = _hand_over(dest, record)
        outcome.later = outcome.handed_over and held_in_trash
        # Only now: the trash and the lock file beside dest are in those folders.
        if not outcome.handed_over and outcome.dest_gone and record:
            removal.remove_parents(dest, record["parents"])
    return outcome


def _leave(dest):
    """Windows keeps a process's current folder from being deleted: go beside dest."""
    try:
        here = os.path.abspath(os.getcwd())
    except OSError:
        here = None
    inside = here is not None and (fold(here) == fold(str(dest)) or fold(
        here).startswith(fold(str(dest).rstrip(os.sep) + os.sep)))
    if inside:
        try:
            os.chdir(dest.parent)
        except OSError:
            pass


def _hand_over(dest, record):
    """Leaves what is still held (our exe, a folder someone is in) to the detached clean-up."""
    trash = hidden_names.ours(dest).get("trash", [])
    folders = [rel for rel in (record or {}).get("folders", []) if isinstance(rel, str)]
    folders = [rel for rel in folders if _empty(os.path.join(str(dest), *rel.split("/")))]
    if _empty(str(dest)):
        folders.append("")
    if not trash and not folders:
        return False
    # Then the folders the install made above dest, each while it is the same one.
    made = [[marker.ancestor(dest, up), dev, ino] for up, dev, ino
            in marker.parents_still_ours(dest, (record or {}).get("parents", []))]
    records = [inprogress.FOLDER + "/" + inprogress.file_name(dest)] if trash else []
    # The begun removal's folder too: its record went with the removal's end.
    state = [inprogress.FOLDER, removal_record.FOLDER, ""] if records else []
    return handover.start(dest, trash[-1] if trash else None, folders, records, state,
                          state_dir=product.state_dir(), cwd=str(_outside(dest, made)),
                          made=made) is not None


def _outside(dest, made):
    """A folder for the clean-up to be in that it does not remove."""
    here = dest.parent
    while str(here) in {path for path, _, _ in made}:
        here = here.parent
    return here


def _empty(path):
    try:
        return nolinks.real_dir(path) and not os.listdir(path)
    except OSError:
        return False
