"""The uninstall without a page, for administrators and scripts.

Same lock, recovery and removal as the page. The last line is the outcome
(then the system's words as a "Details:" line, if any). Exit codes in
exit_codes.py: 0 uninstalled, 3010 uninstalled with the rest removed once
the running uninstaller has ended, 1 failed (what is left is finished by
the next run), 2 refused before anything was changed, 1602 stopped by a
signal before the removal began, 1618 another installer at work.
"""

import sys
import threading

from .. import messages, product
from ..errors import Busy, Cancelled, Held, InstallError, Refused
from ..system import setup_steps
from ..uninstall import uninstall
from .exit_codes import BUSY, CANCELLED, DONE, DONE_LATER, FAILED, REFUSED
from .unattended_install import cancel_on_signals, end_with, log, restore_signals, sayer


def run(destination=None, out=None, context=None):
    say = sayer(out or sys.stdout)
    setup_steps.recover(say, context)
    try:
        dest = uninstall.destination(destination, context)
    except Refused as e:
        return end_with(say, REFUSED, "Refused", e)
    log.info("Destination %s (%s)", dest, "as given" if destination is not None
             else "this uninstaller's own" if uninstall.own_mode() else "on record")
    say("Uninstalling %s from %s" % (product.NAME, dest))
    last = [-1]

    def progress(fraction, name):
        percent = int(fraction * 100)
        if percent // 25 > last[0] // 25:
            last[0] = percent
            say("%3d%%" % percent)
    cancel = threading.Event()
    # Stops the uninstall only before its removal begins; after that it is
    # finished (it takes a moment), never left half done.
    previous = cancel_on_signals(
        cancel, say, "Stopping: the uninstall stops unless its removal has begun.")
    try:
        result = uninstall.run(dest, log=say, on_progress=progress, context=context,
                               cancel=cancel)
    except Cancelled as e:
        return end_with(say, CANCELLED, "Cancelled", e)
    except Busy as e:
        return end_with(say, BUSY, "Busy", e)
    except Refused as e:
        return end_with(say, REFUSED, "Refused", e)
    except (Held, InstallError) as e:
        return end_with(say, FAILED, "Failed", e)
    except Exception as e:  # still the outcome as the last line
        if log.handlers:
            log.exception("The uninstall failed")
        return end_with(say, FAILED, "Failed", InstallError(
            "The uninstall failed unexpectedly. Run it again to finish, and keep the log "
            "(--log FILE) for a support request if it fails again.",
            "%s: %s" % (type(e).__name__, e)))
    finally:
        restore_signals(previous)
    for text in (messages.changed_text(result),):
        if text:
            say(text)
    if result.held:
        say("Failed: " + messages.held_text(result))
        return FAILED
    if result.later:
        say("Uninstalled: %s from %s. %s What the uninstaller itself still holds is "
            "removed as soon as it has ended." % (product.NAME, dest, messages.kept_text(result)))
        return DONE_LATER
    say("Uninstalled: %s from %s. %s" % (product.NAME, dest, messages.kept_text(result)))
    return DONE
