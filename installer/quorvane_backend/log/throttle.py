"""Keeps a kind of log line from flooding the log."""

import threading
import time


class Throttle:
    """At most `limit` lines per `period` seconds; counts the rest."""

    def __init__(self, limit=20, period=10.0, clock=time.monotonic):
        self.limit, self.period, self.clock = limit, period, clock
        self._lock = threading.Lock()
        self._start = None
        self._used = 0
        self._skipped = 0

    def check(self):
        """(may this line be logged, how many were skipped in the window that ended)."""
        now = self.clock()
        with self._lock:
            skipped = 0
            if self._start is None or now - self._start >= self.period:
                skipped, self._skipped = self._skipped, 0
                self._start, self._used = now, 0
            if self._used < self.limit:
                self._used += 1
                return True, skipped
            self._skipped += 1
            return False, skipped

    def pending(self):
        """How many were skipped and not yet reported; resets the count."""
        with self._lock:
            skipped, self._skipped = self._skipped, 0
            return skipped
