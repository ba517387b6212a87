"""Tells when the installer page has gone.

The page holds a progress stream open while it is shown; the backend
counts those streams. `--auto-exit` ends the backend once none has been open
for a while, and Finish waits for the last one to go before it ends.
"""

import threading
import time


class Presence:
    def __init__(self, grace, first_wait, on_gone, clock=time.monotonic):
        self.grace = grace
        self.first_wait = first_wait
        self.on_gone = on_gone
        self.clock = clock
        self._lock = threading.Lock()
        self._empty = threading.Condition(self._lock)
        self._count = 0
        self._started = clock()
        self._left_at = None
        self._stop = threading.Event()

    def enter(self):
        with self._lock:
            self._count += 1
            self._left_at = None

    def leave(self):
        with self._lock:
            self._count -= 1
            if self._count == 0:
                self._left_at = self.clock()
                self._empty.notify_all()

    def wait_empty(self, timeout):
        """True once no stream is open, False if one still is after timeout."""
        with self._lock:
            return self._empty.wait_for(lambda: self._count == 0, timeout)

    def gone(self):
        """Why the page counts as gone, or None while it may still be there."""
        now = self.clock()
        with self._lock:
            if self._count:
                return None
            if self._left_at is not None:
                if now - self._left_at >= self.grace:
                    return "the page was closed"
                return None
            if now - self._started >= self.first_wait:
                return "no page connected within %g s" % self.first_wait
            return None

    def watch(self):
        interval = max(0.05, min(0.5, self.grace / 5))

        def loop():
            while not self._stop.wait(interval):
                reason = self.gone()
                if reason:
                    self.on_gone(reason)
                    return

        t = threading.Thread(target=loop, name="presence", daemon=True)
        t.start()
        return t

    def stop(self):
        self._stop.set()
