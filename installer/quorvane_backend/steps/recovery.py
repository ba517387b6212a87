"""Clearing up after an installer that was killed or lost its power.

A run that ended abnormally can leave beside its destination a staging
copy, trash, or the earlier install moved aside (`.old-*`), possibly with
the destination itself missing. Only the holder of the destination's lock
touches these, so whatever is found while holding it belongs to a run that
no longer runs. Only folders whose origin file shows we made them are
touched, in the order their sequence numbers give.
"""

import os

from ..fs import door, nolinks
from ..fs.names import fold
from ..ownership import hidden_names, inprogress, marker, origin
from ..system import setup_removal
from . import carry_over, removal, removal_record
from ..ownership.lock import HeldByOther, DestinationLock, InTheWay


class RecoveryOutcome:
    def __init__(self):
        self.restored = False  # the destination was missing and the earlier install is back
        self.kept = []         # user's files carried over under another name
        self.left = []         # user's files still waiting in an earlier install's copy
        self.uninstalled = False  # an uninstall cut short was finished

    def __bool__(self):
        return self.restored or bool(self.kept) or bool(self.left) or self.uninstalled


def recover_locked(dest, log=None, context=None):
    """Recovers dest; the caller holds its lock. context: where setup steps write (tests)."""
    log = log or (lambda message: None)
    outcome = RecoveryOutcome()
    for kind in (inprogress.FOLDER, removal_record.FOLDER):
        # A record's write a kill cut short: what it left beside the record.
        door.remove_temps(inprogress.state_root(), kind + "/" + inprogress.file_name(dest),
                          door.Regular())
    _remove_planned(dest, log)
    found = hidden_names.ours(dest, log)
    if marker.read(dest) is not None:
        origin.discard(dest)  # written just before a move aside that never came
    record = removal_record.pending(str(dest), log)
    # A begun uninstall's trash holds the marker that still proves what is ours:
    # the removal carried on below deletes it at its end.
    for path in found.get("staging", []) + (found.get("trash", []) if record is None else []):
        if not carry_over.discard(path, dest):
            log("Could not remove all of %s." % path)
    # Newest first: the one that was the destination last is the one to put back.
    for old in reversed(found.get("old", [])):
        if marker.read(old) is None:
            log("Left alone %s: it holds no whole earlier install." % old)
            continue
        try:
            if not os.path.lexists(dest):
                around = hidden_names.around(dest)
                door.rename(around, old.name, around, os.path.basename(str(dest)),
                            hidden_names.root(old, dest).origin)
                origin.discard(dest)
                outcome.restored = True
                log("Restored the earlier install into %s." % dest)
            elif marker.read(dest) is not None:
                carry = carry_over.finish(old, dest)
                outcome.kept += carry.kept
                outcome.left += carry.failed
                if carry.failed:
                    log("%d of the user's entries are still in %s."
                        % (len(carry.failed), old))
        except OSError as e:
            log("Could not recover %s: %s" % (old, e))
    if record is not None:
        # Once begun, an uninstall is finished, never undone.
        done = removal.carry_on(
            dest, record, lambda setup: setup_removal.remove(setup, dest, context, log), log)
        outcome.uninstalled = not done.held
        log("Finished the uninstall of %s that had been cut short." % dest)
    return outcome


def _remove_planned(dest, log):
    """Removes a folder of ours without its origin file: made and killed before it was
    written, or after it went and before the folder did. Only an empty one, only one the
    record named (by its id, whichever of our kinds it has by now)."""
    planned = inprogress.planned_tokens(dest)
    for paths in hidden_names.candidates(dest).values():
        for path in paths:
            token = hidden_names.parse(path.name, os.path.basename(str(dest)))[1]
            if token in planned and nolinks.real_dir(path) and origin.read(path) is None:
                if door.remove_folder(door.Root(path, door.MADE)):
                    log("Removed the empty %s that a stopped installer had made." % path)


def recover(dest, log=None, context=None):
    """Recovers dest unless a running installer holds it; touches nothing when all is clean."""
    if (not hidden_names.candidates(dest) and nolinks.lstat(hidden_names.lock_path(dest)) is None
            and removal_record.pending(str(dest)) is None):
        if os.path.isdir(os.path.dirname(os.path.abspath(str(dest)))):
            inprogress.forget(dest)  # looked and found nothing; a drive not there says nothing
        return RecoveryOutcome()
    try:
        # Taking the lock also clears a stale lock file of ours that a kill left.
        with DestinationLock(dest):
            outcome = recover_locked(dest, log, context)
        if not hidden_names.ours(dest) and not inprogress.planned_left(dest):
            inprogress.forget(dest)
        return outcome
    except HeldByOther:
        return RecoveryOutcome()
    except (OSError, InTheWay) as e:
        if log:
            log("Could not check %s for an interrupted install: %s" % (dest, e))
        return RecoveryOutcome()


def recover_all(default, log=None, context=None):
    """Recovers the default destination and every one an install was going on in.

    Returns [(dest, outcome)] for those where something was restored or left.
    """
    results = []
    seen = set()
    for dest in [default] + inprogress.recorded(log) + removal_record.all_pending(log):
        k = fold(os.path.normpath(str(dest)))
        if k in seen:
            continue
        seen.add(k)
        outcome = recover(dest, log, context)
        if outcome.restored or outcome.left or outcome.uninstalled:
            results.append((dest, outcome))
    return results
