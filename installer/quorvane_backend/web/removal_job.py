"""Runs the uninstall in the background for the page and publishes its state."""

import logging
import threading
import time

from .. import messages, product
from ..ownership import hidden_names
from ..uninstall import uninstall
from ..errors import InstallError
from .job import DONE, ERROR, RUNNING, Busy, Job

log = logging.getLogger("quorvane")


def done_message(outcome):
    # The page lists the user's files that stay below this.
    text = "%s was uninstalled from %s." % (product.NAME, outcome.dest)
    if outcome.dest_gone:
        text += " Nothing was left there, so the folder went too."
    changed = messages.changed_text(outcome)
    return text + (" " + changed if changed else "")


class RemovalJob(Job):
    """The uninstall of one destination; once begun it runs to its end (no Cancel)."""

    def __init__(self, destination, context=None, file_delay=0.0):
        super().__init__(None, file_delay=file_delay)
        self.destination = str(destination)
        self.context = context
        self.outcome = None

    def start(self, destination=None):
        with self._cond:
            if self._state["phase"] in (RUNNING, DONE):
                raise Busy("The uninstall is already under way.")
            self._state.update(phase=RUNNING, run=self._state["run"] + 1, percent=0,
                               file="", message="", destination=self.destination)
            self._version += 1
            self._cond.notify_all()
            self._thread = threading.Thread(target=self._work, name="uninstall",
                                            daemon=True)
            self._thread.start()
        log.info("Uninstalling from %s", self.destination)
        return self.destination

    def _work(self):
        try:
            outcome = uninstall.run(self.destination, log=log.warning,
                                    on_progress=self._slowed, context=self.context)
        except InstallError as e:
            log.error("Uninstall failed: %s", e)
            self._update(phase=ERROR, message=str(e))
            return
        except Exception as e:
            log.exception("Uninstall failed")
            shown = type(e).__name__ if hidden_names.mentions_internal(e) else e
            self._update(phase=ERROR, message="The uninstall failed: %s" % shown)
            return
        self.outcome = outcome
        if outcome.held:
            self._update(phase=ERROR, message=messages.held_text(outcome),
                         kept=outcome.kept[:messages.SHOWN], keptCount=len(outcome.kept))
            return
        self._update(phase=DONE, percent=100, file="", message=done_message(outcome),
                     kept=outcome.kept[:messages.SHOWN], keptCount=len(outcome.kept),
                     changed=outcome.changed[:messages.SHOWN],
                     changedCount=len(outcome.changed), gone=outcome.dest_gone)

    def _slowed(self, fraction, name):
        self._progress(fraction, name)
        if self.file_delay and name:
            time.sleep(self.file_delay)  # --file-delay: so the progress can be seen

    def installed(self):
        return None  # nothing to launch or open once it is gone

    def cancel(self):
        pass  # once begun it is finished: half an uninstall helps no one

    def stop(self):
        thread = self._thread
        if thread is not None:
            thread.join()
