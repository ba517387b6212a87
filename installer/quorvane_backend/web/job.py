"""Runs one install at a time in the background and publishes its state."""

import logging
import threading
import time

from .. import messages, product
from ..install import install, payload_check, survey
from ..ownership import hidden_names
from ..steps import recovery
from .details import DONE, KEPT, SKIPPED, Details

log = logging.getLogger("quorvane")

IDLE, RUNNING, DONE, ERROR, CANCELLED = "idle", "running", "done", "error", "cancelled"


# A folder on a stuck drive must not hold the page's answer for long.
CHECK_TIME = 5.0
MAX_STUCK_CHECKS = 3
# Progress reaches the page at most this often; the latest state wins. A
# state for every file or block would swamp the stream and slow the copy.
PROGRESS_INTERVAL = 0.1


class Busy(Exception):
    pass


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
    def __init__(self, payload_dir, file_delay=0.0, clock=time.monotonic):
        self.payload_dir = payload_dir
        self.file_delay = file_delay
        # From the start, while the user reads the first steps.
        self._payload = payload_check.Background(payload_dir)
        self._clock = clock
        self._cond = threading.Condition()
        self._latest = None  # progress not yet published: (percent, file)
        self._next_progress = float("-inf")
        self._version = 0
        self._state = {"phase": IDLE, "run": 0, "percent": 0, "file": "",
                       "message": "", "destination": "", "notice": "",
                       "count": [0, 0], "details": Details().state()}
        self._new_run()
        self._thread = None
        self._cancel = threading.Event()
        self._checking = False
        self._checks = []
        self.check_time = CHECK_TIME

    def snapshot(self):
        # The version lets the page drop a snapshot older than one it has seen.
        with self._cond:
            self._publish_progress(due_only=True)
            return dict(self._state, version=self._version)

    def wait_change(self, seen, timeout):
        """Returns (version, state) once the version differs from seen, or after timeout.

        Progress held back by the interval is published here once it is due, so
        the last state reaches the page even when no further progress follows."""
        with self._cond:
            end = self._clock() + timeout
            while True:
                self._publish_progress(due_only=True)
                now = self._clock()
                if self._version != seen or now >= end:
                    break
                wait = end - now
                if self._latest is not None:
                    wait = min(wait, self._next_progress - now)
                self._cond.wait(wait)
            return self._version, dict(self._state, version=self._version)

    def _new_run(self):
        # Called holding _cond, or before the job is shared.
        self._details = Details()
        self._current = ""   # the file being worked on, done once the next one starts
        self._count = [0, 0]
        self._details_new = False
        self._total = lambda: 0

    def _publish_progress(self, due_only):
        # Called holding _cond.
        pending = self._latest is not None or self._details_new
        if not pending or (due_only and self._clock() < self._next_progress):
            return
        latest, self._latest = self._latest, None
        self._next_progress = self._clock() + PROGRESS_INTERVAL
        changed = self._take_details()
        if latest is not None and latest != (self._state["percent"], self._state["file"]):
            self._state.update(percent=latest[0], file=latest[1])
            changed = True
        if changed:
            self._version += 1
            self._cond.notify_all()

    def _take_details(self):
        # Called holding _cond: puts the details and the count into the state.
        count = [self._count[0], max(self._count[0], self._total() or 0)]
        if not self._details_new and count == self._state["count"]:
            return False
        self._details_new = False
        self._state.update(details=self._details.state(), count=count)
        return True

    def detail(self, kind, text):
        with self._cond:
            self._details.add(kind, text)
            self._details_new = True

    def _file_done(self, name):
        # Called holding _cond, once the file after it starts or the run ends.
        self._details.add(DONE, "Copied %s" % name)
        self._count[0] += 1

    def _update(self, **changes):
        with self._cond:
            if self._state["phase"] == RUNNING:
                self._publish_progress(due_only=False)
            self._latest = None
            self._take_details()
            self._state.update(changes)
            self._version += 1
            self._cond.notify_all()

    @property
    def running(self):
        with self._cond:
            return self._state["phase"] == RUNNING

    def note(self, text):
        """A line the page shows whatever its view, e.g. that something was restored."""
        self._update(notice=text)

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
        with self._cond:
            if self._state["phase"] == RUNNING or self._checking:
                raise Busy("An installation is already running.")
            self._checking = True
        try:
            # Outside the lock: the page's state must stay readable while we look.
            dest, seen = self.timed(
                lambda: survey.for_install(destination, self.payload_dir, replace_newer),
                destination)
        finally:
            with self._cond:
                self._checking = False
        with self._cond:
            self._cancel = threading.Event()
            installer = install.Installer(
                self.payload_dir, str(dest), cancel=self._cancel,
                on_progress=self._progress, file_delay=self.file_delay,
                log=log.warning, options=options, verdict=verdict)
            self._new_run()
            self._total = lambda: installer.total
            self._state.update(phase=RUNNING, run=self._state["run"] + 1,
                               percent=0, file="", message="",
                               destination=str(dest), count=[0, 0],
                               details=self._details.state())
            self._version += 1
            self._cond.notify_all()
            self._thread = threading.Thread(
                target=self._work, args=(installer, seen["earlier"]), name="install",
                daemon=True)
            self._thread.start()
        log.info("Installing into %s", dest)
        return dest

    def timed(self, work, destination):
        """work() on its own thread, for at most check_time: a stuck drive must not
        hold the page's answer. Raises what work raised."""
        self._checks = [t for t in self._checks if t.is_alive()]
        if len(self._checks) >= MAX_STUCK_CHECKS:
            raise install.InstallError(
                "Earlier checks are still waiting for a drive to answer. Choose a folder "
                "on another drive, or try again in a moment.")
        result = {}

        def check():
            try:
                result["value"] = work()
            except Exception as e:
                result["error"] = e
        t = threading.Thread(target=check, name="check", daemon=True)
        t.start()
        t.join(self.check_time)
        if t.is_alive():
            self._checks.append(t)
            raise install.InstallError(
                "The folder %s does not answer: it may be on a drive that is slow or no "
                "longer connected. Try again, or choose another folder." % (destination,))
        if "error" in result:
            raise result["error"]
        return result["value"]

    def _progress(self, fraction, name):
        # Called once a file or block: keep it cheap, and wake the page only when due.
        with self._cond:
            if name != self._current:
                if self._current:
                    self._file_done(self._current)
                    self._details_new = True
                self._current = name
            self._latest = (int(fraction * 100), name)
            if self._clock() >= self._next_progress:
                self._publish_progress(due_only=False)

    def _work(self, installer, earlier=None):
        try:
            dest = self._run(installer)
        except install.Cancelled:
            log.info("Installation cancelled; nothing was changed.")
            self.detail(DONE, "Removed the files copied so far; nothing was changed")
            # The view's heading already says it was cancelled.
            self._update(phase=CANCELLED,
                         message="Nothing was changed: the files copied so far were removed.")
        except install.InstallError as e:
            log.error("Installation failed: %s", e)
            self._update(phase=ERROR, message=str(e))
        except Exception as e:  # the user still gets told, and the log has the rest
            log.exception("Installation failed")
            # The user knows the folder they chose, not our hidden names for it.
            shown = type(e).__name__ if hidden_names.mentions_internal(e) else e
            self._update(phase=ERROR, message="Installation failed: %s" % shown)
        else:
            note = " (the earlier install was replaced)" if installer.replaced else ""
            log.info("Installed into %s%s", dest, note)
            for kind, text in installed_details(installer):
                self.detail(kind, text)
            self._update(phase=DONE, percent=100, file="",
                         message=done_message(dest, installer, earlier))

    def _run(self, installer):
        try:
            return installer.run()
        finally:
            if installer.recovered.restored:
                self.note(recovery.restored_message(installer.destination))

    def installed(self):
        """The folder this run installed into, or None before a successful install."""
        with self._cond:
            done = self._state["phase"] == DONE
            return self._state["destination"] if done else None

    def cancel(self):
        self._cancel.set()

    def stop(self):
        """Cancels a running install and waits for its clean-up, however long it takes."""
        self._cancel.set()
        thread = self._thread
        if thread is not None:
            thread.join()

