"""The install without a page, for administrators and scripts.

Same checks, lock, record and recovery as the page. A line now and then
says how far it is; the last line is the outcome. Exit codes: 0 installed,
1 failed (nothing left behind), 2 refused before anything was written.
"""

import signal
import sys
import threading
import time

from .. import product
from .. import messages
from ..install import install, payload_check, survey
from ..steps import recovery
from ..system import setup_steps

INSTALLED, FAILED, REFUSED = 0, 1, 2
# A line at most this often, and at every tenth of the way.
PROGRESS_EVERY = 2.0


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
    out = out or sys.stdout

    def say(text):
        out.write(text + "\n")
        out.flush()

    payload_dir = payload_dir or product.PAYLOAD_DIR
    # Before anything is written, recovery's clean-up included.
    verdict = payload_check.check(payload_dir)
    if verdict.state == payload_check.DAMAGED:
        say("Refused: %s" % verdict.problem)
        return REFUSED
    setup_steps.recover(say)
    if destination is None:
        earlier = setup_steps.earlier_install()
        destination = earlier["location"] if earlier else product.default_destination()
    try:
        # The folder step's checks: the folder, the lock, the space, a newer version there.
        dest, _ = survey.for_install(destination, payload_dir)
    except install.InstallError as e:
        say("Refused: %s" % e)
        return REFUSED
    for where, outcome in recovery.recover_all(dest, say):
        for note in messages.recovery_notes(where, outcome):
            say(note)
    cancel = threading.Event()
    installer = install.Installer(
        payload_dir, str(dest), cancel=cancel, on_progress=_Progress(say),
        file_delay=file_delay, log=say, options={"start_menu": start_menu, "desktop": desktop},
        verdict=verdict)
    previous = _cancel_on_signals(cancel, say)
    say("Installing %s %s into %s" % (product.NAME, product.VERSION, dest))
    if verdict.state == payload_check.UNCHECKED:
        say(messages.PAYLOAD_UNCHECKED)
    try:
        installer.run()
    except install.Refused as e:
        say("Refused: %s" % e)
        return REFUSED
    except install.InstallError as e:
        say("Failed: %s" % e)
        return FAILED
    except Exception as e:  # still the outcome as the last line
        say("Failed: %s: %s" % (type(e).__name__, e))
        return FAILED
    finally:
        _restore(previous)
    say("Installed: %s %s into %s" % (product.NAME, product.VERSION, dest))
    return INSTALLED


def _cancel_on_signals(cancel, say):
    def stop(signum, frame):
        if not cancel.is_set():
            say("Stopping: the install is being undone.")
        cancel.set()
    previous = {}
    for name in ("SIGINT", "SIGTERM", "SIGBREAK"):
        if hasattr(signal, name):
            try:
                previous[name] = signal.signal(getattr(signal, name), stop)
            except (OSError, ValueError):
                pass
    return previous


def _restore(previous):
    for name, handler in previous.items():
        try:
            signal.signal(getattr(signal, name), handler)
        except (OSError, ValueError):
            pass
