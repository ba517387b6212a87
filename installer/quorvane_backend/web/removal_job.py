"""Runs the uninstall in the background for the page and publishes its state."""

import logging
import threading
import os
import time

from .. import messages, product
from ..ownership import hidden_names
from ..steps import removal_plan
from ..system import setup_removal, uninstaller
from ..uninstall import uninstall
from ..errors import Held, InstallError
from .details import DONE, KEPT, SKIPPED
from .job import AlreadyRunning
from .state import ERROR, FINISHED, RUNNING, PublishedState, held

log = logging.getLogger("quorvane")


def done_message(outcome):
    # The page lists the user's files that stay below this.
    text = "%s was uninstalled from %s." % (product.NAME, outcome.dest)
    if outcome.dest_gone:
        text += " Nothing was left there, so the folder went too."
    changed = messages.changed_text(outcome)
    return text + (" " + changed if changed else "")


def removed(name):
    """The uninstall's words for a file done, and whether it counts: the
    uninstaller's own files come as its folder, once, and are not counted."""
    if name == uninstaller.FOLDER:
        return "Removed the uninstaller", False
    return "Removed %s" % name, True


class RemovalJob:
    """The uninstall of one destination; once begun it runs to its end (no Cancel).
    The page reads self.state."""

    def __init__(self, destination, context=None, file_delay=0.0, clock=time.monotonic):
        self.destination = str(destination)
        self.context = context
        self.file_delay = file_delay
        self.state = PublishedState(clock)
        self.outcome = None
        self._shortcuts = []
        self._thread = None

    def start(self, destination=None):
        with self.state.lock:
            if self.state.phase in (RUNNING, FINISHED):
                raise AlreadyRunning("The uninstall is already under way.")
            # The count the page confirmed: the product's files, not the uninstaller's.
            plan = removal_plan.make_plan(self.destination)
            total = len(plan.files) if plan else 0
            self._shortcuts = setup_removal.shortcut_paths(plan.setup if plan else None)
            self.state.begin(self.destination, total=lambda: total, done_words=removed)
            self._thread = threading.Thread(target=self._work, name="uninstall",
                                            daemon=True)
            self._thread.start()
        log.info("Uninstalling from %s", self.destination)
        return self.destination

    def _work(self):
        try:
            outcome = uninstall.run(self.destination, log=log.warning,
                                    on_progress=self._slowed, context=self.context)
        except Held as e:
            log.warning("Not uninstalled: %s", e)
            self.state.update(**held(e))
            return
        except InstallError as e:
            log.error("Uninstall failed: %s%s", e, " (%s)" % e.detail if e.detail else "")
            self.state.update(phase=ERROR, message=str(e), detail=e.detail or "")
            return
        except Exception as e:
            log.exception("Uninstall failed")
            shown = type(e).__name__ if hidden_names.mentions_internal(e) else \
                "%s: %s" % (type(e).__name__, e)
            self.state.update(phase=ERROR, detail=shown,
                              message="The uninstall failed unexpectedly. Run it again to "
                                      "finish.")
            return
        self.outcome = outcome
        for kind, text in self._after(outcome):
            self.state.detail(kind, text)
        if outcome.held:
            self.state.update(phase=ERROR, message=messages.held_text(outcome),
                         kept=outcome.kept[:messages.SHOWN], keptCount=len(outcome.kept))
            return
        self.state.update(phase=FINISHED, percent=100, file="", message=done_message(outcome),
                     kept=outcome.kept[:messages.SHOWN], keptCount=len(outcome.kept),
                     changed=outcome.changed[:messages.SHOWN],
                     changedCount=len(outcome.changed), gone=outcome.dest_gone)

    def _after(self, outcome):
        """Beside the files: what went elsewhere, what stayed, what could not go yet."""
        items = [(DONE, "Removed the %s %s" % (setup_removal.kind_of(path), path))
                 for path in self._shortcuts if not os.path.lexists(path)]
        items += [(SKIPPED, "Not removed yet, a program holds it: %s" % rel)
                  for rel in outcome.held]
        items += [(KEPT, "Kept your file %s" % rel) for rel in outcome.kept]
        return items

    def _slowed(self, fraction, name):
        self.state.progress(fraction, name)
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
