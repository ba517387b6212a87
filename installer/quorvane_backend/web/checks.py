"""The page's look at a folder, bounded in time: a stuck drive must not hold
the page's answer, nor pile up threads that wait for it."""

import threading

from ..errors import InstallError

# A folder on a stuck drive must not hold the page's answer for long.
CHECK_TIME = 5.0
MAX_STUCK_CHECKS = 3


class Checks:
    def __init__(self, time=CHECK_TIME):
        self.time = time
        self._stuck = []

    def timed(self, work, destination):
        """work() on its own thread, for at most self.time. Raises what work raised."""
        self._stuck = [t for t in self._stuck if t.is_alive()]
        if len(self._stuck) >= MAX_STUCK_CHECKS:
            raise InstallError(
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
        t.join(self.time)
        if t.is_alive():
            self._stuck.append(t)
            raise InstallError(
                "The folder %s does not answer: it may be on a drive that is slow or no "
                "longer connected. Try again, or choose another folder." % (destination,))
        if "error" in result:
            raise result["error"]
        return result["value"]
