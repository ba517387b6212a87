"""The uninstall without a page, for administrators and scripts.

Same lock, recovery and removal as the page. The last line is the outcome.
Exit codes as for the unattended install: 0 uninstalled, 1 failed (what is
left is finished by the next run), 2 refused before anything was changed.
"""

import sys

from .. import messages, product
from ..system import setup_steps
from ..uninstall import uninstall
from ..errors import InstallError, Refused

UNINSTALLED, FAILED, REFUSED = 0, 1, 2


def run(destination=None, out=None, context=None):
    out = out or sys.stdout

    def say(text):
        out.write(text + "\n")
        out.flush()

    setup_steps.recover(say, context)
    dest = uninstall.destination(destination, context)
    say("Uninstalling %s from %s" % (product.NAME, dest))
    last = [-1]

    def progress(fraction, name):
        percent = int(fraction * 100)
        if percent // 25 > last[0] // 25:
            last[0] = percent
            say("%3d%%" % percent)
    try:
        outcome = uninstall.run(dest, log=say, on_progress=progress, context=context)
    except Refused as e:
        say("Refused: %s" % e)
        return REFUSED
    except InstallError as e:
        say("Failed: %s" % e)
        return FAILED
    except Exception as e:  # still the outcome as the last line
        say("Failed: %s: %s" % (type(e).__name__, e))
        return FAILED
    for text in (messages.changed_text(outcome),):
        if text:
            say(text)
    if outcome.held:
        say("Failed: " + messages.held_text(outcome))
        return FAILED
    say("Uninstalled: %s from %s. %s" % (product.NAME, dest, messages.kept_text(outcome)))
    return UNINSTALLED
