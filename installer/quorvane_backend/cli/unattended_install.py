"""The install without a page, for administrators and scripts.

Same checks, lock, record and recovery as the page. A line now and then
says how far it is; the last line is the outcome, followed by the system's
own words as a "Details:" line when there are any. Exit codes in
exit_codes.py: 0 installed, 1 failed (nothing left behind), 2 refused
before anything was written, 1602 cancelled, 1618 another installer at work.
"""

import logging
import signal
import sys
import threading
import time

from .. import product
from .. import messages
from ..errors import Busy, Cancelled, Held, InstallError, Refused
from ..install import install, payload_check, survey
from ..steps import recovery
from ..system import setup_steps
from .exit_codes import BUSY, CANCELLED, DONE, FAILED, REFUSED

log = logging.getLogger("quorvane")
# A line at most this often, and at every tenth of the way.
PROGRESS_EVERY = 2.0


def sayer(out):
    """say(text): one line of output, and the same line in the log."""
    def say(text):
        out.write(text + "\n")
        out.flush()
        log.info("%s", text)
    return say


def end_with(say, code, word, error):
    say("%s: %s" % (word, error))
    if getattr(error, "detail", None):
        say("Details: %s" % error.detail)
    return code


class _Progress:
    def __init__(self, say):
        self.say = say
        self.shown = -1
        self.at = 0.0

    def __call__(self, fraction, name):
        percent = int(fraction * 100)
        now = time.monotonic()
        if percent // 10 > self.shown // 10 or (percent > self.shown
                                                 and now - self.at >= PROGRESS_EVERY):
            self.shown, self.at = percent, now
            self.say("%3d%% %s" % (percent, name) if name else "%3d%%" % percent)


def run(destination=None, start_menu=True, desktop=False, out=None,
        payload_dir=None, file_delay=0.0):
    say = sayer(out or sys.stdout)
    payload_dir = payload_dir or product.PAYLOAD_DIR
    # Before anything is written, recovery's clean-up included.
    verdict = payload_check.check(payload_dir)
    if verdict.state == payload_check.DAMAGED:
        return end_with(say, REFUSED, "Refused", InstallError(verdict.problem))
    setup_steps.recover(say)
    if destination is None:
        earlier = setup_steps.earlier_install()
        why = "the earlier install's folder" if earlier else "the usual per-user folder"
        destination = earlier["location"] if earlier else product.default_destination()
    else:
        why = "as given"
    log.info("Destination %s (%s)", destination, why)
    try:
        # The folder step's checks: the folder, the lock, the space, a newer version there.
        dest, seen = survey.for_install(destination, payload_dir)
    except Busy as e:
        return end_with(say, BUSY, "Busy", e)
    except InstallError as e:
        return end_with(say, REFUSED, "Refused", e)
    log.info("Destination %s checked: %s needed, %s free%s", dest, seen["neededText"],
             seen["freeText"], "; " + seen["earlier"]["text"] if seen["earlier"] else "")
    for where, outcome in recovery.recover_all(dest, say):
        for note in messages.recovery_notes(where, outcome):
            say(note)
    cancel = threading.Event()
    installer = install.Installer(
        payload_dir, str(dest), cancel=cancel, on_progress=_Progress(say),
        file_delay=file_delay, log=say, options={"start_menu": start_menu, "desktop": desktop},
        verdict=verdict)
    previous = cancel_on_signals(cancel, say, "Stopping: the install is being undone.")
    say("Installing %s %s into %s" % (product.NAME, product.VERSION, dest))
    if verdict.state == payload_check.UNCHECKED:
        say(messages.PAYLOAD_UNCHECKED)
    try:
        installer.run()
    except Cancelled as e:
        return end_with(say, CANCELLED, "Cancelled", e)
    except Busy as e:
        return end_with(say, BUSY, "Busy", e)
    except Held as e:  # the programs were named as they were found
        return end_with(say, FAILED, "Failed", e)
    except Refused as e:
        return end_with(say, REFUSED, "Refused", e)
    except InstallError as e:
        return end_with(say, FAILED, "Failed", e)
    except Exception as e:  # still the outcome as the last line
        if log.handlers:  # the --log file gets the traceback
            log.exception("The install failed")
        return end_with(say, FAILED, "Failed", InstallError(
            "The install failed unexpectedly; nothing was changed. Try again, and keep the "
            "log (--log FILE) for a support request if it fails again.",
            "%s: %s" % (type(e).__name__, e)))
    finally:
        restore_signals(previous)
    say("Installed: %s %s into %s" % (product.NAME, product.VERSION, dest))
    return DONE


def cancel_on_signals(cancel, say, notice):
    """Ctrl+C, SIGTERM or SIGBREAK set `cancel`; the first one says `notice`."""
    first = [True]

    def stop(signum, frame):
        # The signal may land while this thread holds the event's lock (in a
        # wait) or the output's (in a write): taking either here would hang or
        # break the install, so a thread of its own says it and sets the event.
        if first[0]:
            first[0] = False
            threading.Thread(target=_stopping, args=(cancel, say, notice),
                             name="stopping", daemon=True).start()
    previous = {}
    for name in ("SIGINT", "SIGTERM", "SIGBREAK"):
        if hasattr(signal, name):
            try:
                previous[name] = signal.signal(getattr(signal, name), stop)
            except (OSError, ValueError):
                pass
    return previous


def _stopping(cancel, say, notice):
    say(notice)
    cancel.set()


def restore_signals(previous):
    for name, handler in previous.items():
        try:
            signal.signal(getattr(signal, name), handler)
        except (OSError, ValueError):
            pass
