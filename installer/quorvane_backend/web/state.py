"""The state a job publishes to the page: each change a new version.

Progress is reported once a file or block, far more often than the page can
show it: it is published at most every PROGRESS_INTERVAL, the latest
winning, and whatever is held back goes out before the next other change.
The details (what was done, kept and skipped) and the count of files done
go out with the progress.
"""

import threading
import time

from ..system import holders
from .details import DONE, Details

IDLE, RUNNING, FINISHED, ERROR, CANCELLED = "idle", "running", "done", "error", "cancelled"
# Programs use the folder's files: nothing was changed, the page offers Retry.
HELD = "held"

# A state for every file or block would swamp the stream and slow the copy.
PROGRESS_INTERVAL = 0.1


def held(error):
    """The state's changes for a Held error: the programs, each as the page says it."""
    return {"phase": HELD, "message": str(error),
            "holders": [{"pid": h.pid, "name": h.name, "text": text}
                        for h, text in zip(error.holders, holders.describe(error.holders))]}


def copied(name):
    """The install's words for a file done, and that it counts."""
    return "Copied %s" % name, True


class PublishedState:
    def __init__(self, clock=time.monotonic):
        self._clock = clock
        # Re-entrant: a job tests the phase and changes it under one hold.
        self.lock = threading.Condition(threading.RLock())
        self._latest = None  # progress not yet published: (percent, file)
        self._next_progress = float("-inf")
        self.version = 0
        self._state = {"phase": IDLE, "run": 0, "percent": 0, "file": "",
                       "message": "", "detail": "", "destination": "", "notice": "",
                       "holders": [], "count": [0, 0], "details": Details().state()}
        self._new_run()

    @property
    def phase(self):
        with self.lock:
            return self._state["phase"]

    @property
    def running(self):
        return self.phase == RUNNING

    def get(self, key):
        with self.lock:
            return self._state[key]

    def snapshot(self):
        # The version lets the page drop a snapshot older than one it has seen.
        with self.lock:
            self._publish_progress(due_only=True)
            return dict(self._state, version=self.version)

    def wait_change(self, seen, timeout):
        """Returns (version, state) once the version differs from seen, or after timeout.

        Progress held back by the interval is published here once it is due, so
        the last state reaches the page even when no further progress follows."""
        with self.lock:
            end = self._clock() + timeout
            while True:
                self._publish_progress(due_only=True)
                now = self._clock()
                if self.version != seen or now >= end:
                    break
                wait = end - now
                if self._latest is not None:
                    wait = min(wait, self._next_progress - now)
                self.lock.wait(wait)
            return self.version, dict(self._state, version=self.version)

    def _new_run(self, total=lambda: 0, done_words=copied):
        # Called holding the lock, or before the state is shared.
        self._details = Details()
        self._current = ""   # the file being worked on, done once the next one starts
        self._count = [0, 0]
        self._details_new = False
        self._total = total
        self._done_words = done_words

    def _publish_progress(self, due_only):
        # Called holding the lock.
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
            self.version += 1
            self.lock.notify_all()

    def _take_details(self):
        # Called holding the lock: puts the details and the count into the state.
        count = [self._count[0], max(self._count[0], self._total() or 0)]
        if not self._details_new and count == self._state["count"]:
            return False
        self._details_new = False
        self._state.update(details=self._details.state(), count=count)
        return True

    def detail(self, kind, text):
        with self.lock:
            self._details.add(kind, text)
            self._details_new = True

    def _file_done(self, name):
        # Called holding the lock, once the file after it starts or the run ends.
        text, counts = self._done_words(name)
        self._details.add(DONE, text)
        if counts:
            self._count[0] += 1

    def progress(self, fraction, name):
        # Called once a file or block: keep it cheap, and wake the page only when due.
        with self.lock:
            if name != self._current:
                if self._current:
                    self._file_done(self._current)
                    self._details_new = True
                self._current = name
            self._latest = (int(fraction * 100), name)
            if self._clock() >= self._next_progress:
                self._publish_progress(due_only=False)

    def update(self, **changes):
        with self.lock:
            if self._state["phase"] == RUNNING:
                self._publish_progress(due_only=False)
            self._latest = None
            self._take_details()
            self._state.update(changes)
            self.version += 1
            self.lock.notify_all()

    def begin(self, destination, total=lambda: 0, done_words=copied):
        """A new run: running, nothing done yet. total() is the count of files the
        page is told, once known; done_words(name) says a file done, and whether
        it counts."""
        with self.lock:
            self._new_run(total, done_words)
            self._state.update(phase=RUNNING, run=self._state["run"] + 1, percent=0,
                               file="", message="", detail="", holders=[],
                               destination=destination,
                               count=[0, total() or 0], details=self._details.state())
            self.version += 1
            self.lock.notify_all()

    def note(self, text):
        """A line the page shows whatever its view, e.g. that something was restored."""
        self.update(notice=text)
