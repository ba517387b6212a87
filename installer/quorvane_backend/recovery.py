"""Clearing up after an installer that was killed or lost its power.

A run that ended abnormally can leave beside its destination a staging
copy, trash, or the earlier install moved aside (`.old-*`), possibly with
the destination itself missing. Only the holder of the destination's lock
touches these, so whatever is found while holding it belongs to a run that
no longer runs.
"""

import os

from . import beside, marker, replace
from .lock import Busy, DestinationLock


class Outcome:
    def __init__(self):
        self.restored = False  # the destination was missing and the earlier install is back
        self.kept = []         # user's files carried over under another name
        self.left = []         # user's files still waiting in an earlier install's copy

    def __bool__(self):
        return self.restored or bool(self.kept) or bool(self.left)


def restored_message(dest):
    return ("An earlier install in %s had been left half-replaced by an installer that "
            "stopped; it was put back as it was." % dest)


def _newest_first(paths):
    def mtime(p):
        try:
            return os.stat(p).st_mtime
        except OSError:
            return 0
    return sorted(paths, key=mtime, reverse=True)


def recover_locked(dest, log=None):
    """Recovers dest; the caller holds its lock."""
    log = log or (lambda message: None)
    outcome = Outcome()
    found = beside.entries(dest)
    for path in found.get("staging", []) + found.get("trash", []):
        replace.remove_tree(path)
        if os.path.lexists(path):
            log("Could not remove all of %s." % path)
    for old in _newest_first(found.get("old", [])):
        if marker.read(old) is None:
            continue  # not a whole earlier install: keep it for a person to judge
        try:
            if not os.path.lexists(dest):
                os.rename(old, dest)
                outcome.restored = True
                log("Restored the earlier install into %s." % dest)
            elif marker.read(dest) is not None:
                carry = replace.finish(old, dest)
                outcome.kept += carry.kept
                outcome.left += carry.failed
        except OSError as e:
            log("Could not recover %s: %s" % (old, e))
    return outcome


def recover(dest, log=None):
    """Recovers dest unless a running installer holds it; touches nothing when all is clean."""
    if not beside.entries(dest):
        return Outcome()
    try:
        with DestinationLock(dest):
            return recover_locked(dest, log)
    except Busy:
        return Outcome()
    except OSError as e:
        if log:
            log("Could not check %s for an interrupted install: %s" % (dest, e))
        return Outcome()
