"""Runs one install at a time in the background; its state is published by state.py."""

import logging
import threading
import time

from .. import messages, product
from ..install import install, payload_check, survey
from ..ownership import hidden_names
from ..system import holders
from .checks import Checks
from .details import DONE, KEPT, SKIPPED
from .state import CANCELLED, ERROR, FINISHED, HELD, PublishedState, held

log = logging.getLogger("quorvane")


class AlreadyRunning(Exception):
    """A run of this job is under way, or being checked before it starts."""


def done_message(dest, installer, earlier=None):
    if earlier is None or not installer.replaced:
        text = "%s %s was installed into %s." % (product.NAME, product.VERSION, dest)
    elif earlier["relation"] == "same":
        text = "%s %s was installed again into %s." % (product.NAME, product.VERSION, dest)
    else:
        text = "%s in %s was %s from %s to %s." % (
            product.NAME, dest, "changed" if earlier["relation"] == "older" else "updated",
            earlier["version"] or "an unknown version", product.VERSION)
    kept = installer.kept
    if kept:
        shown = ", ".join("%s as %s" % pair for pair in kept[:3])
        more = " and %d more" % (len(kept) - 3) if len(kept) > 3 else ""
        text += (" Your own files whose names the new version uses were kept under new "
                 "names: %s%s." % (shown, more))
    if installer.left:
        text += (" %d of your own files there could not be moved into the new install, "
                 "probably because a program has them open; close it and run the "
                 "installer again to bring them back." % len(installer.left))
    if installer.replaced and installer.changed:
        text += " " + messages.replaced_changed_text(installer.changed)
    return text


# What each of the files an install writes elsewhere is, in the page's words.
_WRITTEN = {"start-menu": "the Start menu shortcut", "desktop": "the desktop shortcut",
            "icon": "the menu's icon"}


def installed_details(installer):
    """What an install did beside copying the files, kept and skipped, for the details."""
    items = [(DONE, "Added the uninstaller")]
    setup = installer.setup
    written = setup.written if setup is not None else []
    for item in written:
        what = _WRITTEN.get(item["kind"])
        if what and item["kind"] == "start-menu" and not item["path"].endswith(".lnk"):
            what = "the menu shortcut"  # a desktop's menu has no Start
        if what:
            items.append((DONE, "Added %s %s" % (what, item["path"])))
    if setup is not None and setup.entry_key:
        items.append((DONE, "Added the entry in Apps & features"))
    if not (installer.options or {}).get("desktop", False):
        items.append((SKIPPED, "No desktop shortcut: not chosen"))
    elif not any(item["kind"] == "desktop" for item in written):
        items.append((SKIPPED, "No desktop shortcut: there is no desktop folder, or a "
                               "file of that name is in the way"))
    for was, now in installer.kept:
        items.append((KEPT, "Kept your file %s, now named %s" % (was, now)))
    for rel in installer.left:
        items.append((SKIPPED, "Your file %s is not brought over yet: the next run "
                               "brings it" % rel))
    return items


class Job:
    """One install at a time, in the background; the page reads self.state."""

    def __init__(self, payload_dir, file_delay=0.0, clock=time.monotonic, checks=None,
                 after_step=None):
        self.payload_dir = payload_dir
        self.file_delay = file_delay
        self.after_step = after_step  # given to each Installer; tests stop there
        # From the start, while the user reads the first steps.
        self._payload = payload_check.Background(payload_dir)
        self.state = PublishedState(clock)
        self.checks = checks or Checks()
        self._thread = None
        self._cancel = threading.Event()
        self._checking = False

    def payload(self):
        """The payload's Verdict, once its check has ended."""
        return self._payload.result()

    def start(self, destination, replace_newer=False, options=None):
        """Checks the destination now, so a refusal is answered at once.

        options: {"start_menu": bool, "desktop": bool}; shortcuts as the
        installer's defaults when None.
        """
        verdict = self.payload()
        verdict.refuse_if_damaged()
        if verdict.state == payload_check.UNCHECKED:
            log.info(messages.PAYLOAD_UNCHECKED)
        with self.state.lock:
            if self.state.running or self._checking:
                raise AlreadyRunning("An installation is already running.")
            self._checking = True
        try:
            # Outside the lock: the page's state must stay readable while we look.
            dest, seen = self.checks.timed(
                lambda: survey.for_install(destination, self.payload_dir, replace_newer),
                destination)
        finally:
            with self.state.lock:
                self._checking = False
        with self.state.lock:
            self._cancel = threading.Event()
            installer = install.Installer(
                self.payload_dir, str(dest), cancel=self._cancel,
                on_progress=self.state.progress, file_delay=self.file_delay,
                log=log.warning, options=options, verdict=verdict, after_step=self.after_step)
            self.state.begin(str(dest), total=lambda: installer.total)
            self._thread = threading.Thread(
                target=self._work, args=(installer, seen["earlier"]), name="install",
                daemon=True)
            self._thread.start()
        log.info("Installing into %s", dest)
        return dest

    def _work(self, installer, earlier=None):
        try:
            dest = self._run(installer)
        except install.Cancelled:
            log.info("Installation cancelled; nothing was changed.")
            self.state.detail(DONE, "Removed the files copied so far; nothing was changed")
            # The view's heading already says it was cancelled.
            self.state.update(phase=CANCELLED,
                         message="Nothing was changed: the files copied so far were removed.")
        except install.Held as e:
            log.warning("Not installed: %s %s", e, " ".join(holders.describe(e.holders)))
            self.state.update(**held(e))
        except install.InstallError as e:
            log.error("Installation failed: %s%s", e, " (%s)" % e.detail if e.detail else "")
            self.state.update(phase=ERROR, message=str(e), detail=e.detail or "")
        except Exception as e:  # the user still gets told, and the log has the rest
            log.exception("Installation failed")
            # The user knows the folder they chose, not our hidden names for it.
            shown = type(e).__name__ if hidden_names.mentions_internal(e) else \
                "%s: %s" % (type(e).__name__, e)
            self.state.update(phase=ERROR, detail=shown,
                              message="The installation failed unexpectedly; nothing was "
                                      "changed. Try again, or choose another folder.")
        else:
            note = " (the earlier install was replaced)" if installer.replaced else ""
            log.info("Installed into %s%s", dest, note)
            for kind, text in installed_details(installer):
                self.state.detail(kind, text)
            self.state.update(phase=FINISHED, percent=100, file="",
                         message=done_message(dest, installer, earlier))

    def _run(self, installer):
        try:
            return installer.run()
        finally:
            if installer.recovered.restored:
                self.state.note(messages.restored_message(installer.destination))

    def installed(self):
        """The folder this run installed into, or None before a successful install."""
        with self.state.lock:
            return self.state.get("destination") if self.state.phase == FINISHED else None

    def cancel(self):
        self._cancel.set()
        with self.state.lock:
            if self.state.phase != HELD:
                return
            # The user will not close those programs now: nothing was changed.
            log.info("Cancelled while programs used the folder's files.")
            self.state.update(phase=CANCELLED, holders=[],
                              message="Nothing was changed: the files there are as they were.")

    def stop(self):
        """Cancels a running install and waits for its clean-up, however long it takes."""
        self._cancel.set()
        thread = self._thread
        if thread is not None:
            thread.join()

