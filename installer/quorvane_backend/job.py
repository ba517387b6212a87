"""Runs one install at a time in the background and publishes its state."""

import logging
import threading

from . import install, product

log = logging.getLogger("quorvane")

IDLE, RUNNING, DONE, ERROR, CANCELLED = "idle", "running", "done", "error", "cancelled"


class Busy(Exception):
    pass


class Job:
    def __init__(self, payload_dir, file_delay=0.0):
        self.payload_dir = payload_dir
        self.file_delay = file_delay
        self._cond = threading.Condition()
        self._version = 0
        self._state = {"phase": IDLE, "run": 0, "percent": 0, "file": "",
                       "message": "", "destination": ""}
        self._thread = None
        self._cancel = threading.Event()

    def snapshot(self):
        # The version lets the page drop a snapshot older than one it has seen.
        with self._cond:
            return dict(self._state, version=self._version)

    def wait_change(self, seen, timeout):
        """Returns (version, state) once the version differs from seen, or after timeout."""
        with self._cond:
            self._cond.wait_for(lambda: self._version != seen, timeout)
            return self._version, dict(self._state, version=self._version)

    def _update(self, **changes):
        with self._cond:
            self._state.update(changes)
            self._version += 1
            self._cond.notify_all()

    @property
    def running(self):
        with self._cond:
            return self._state["phase"] == RUNNING

    def start(self, destination):
        """Checks the destination now, so a refusal is answered at once."""
        with self._cond:
            if self._state["phase"] == RUNNING:
                raise Busy("An installation is already running.")
            dest = install.check_destination(destination)
            self._cancel = threading.Event()
            installer = install.Installer(
                self.payload_dir, str(dest), cancel=self._cancel,
                on_progress=self._progress, file_delay=self.file_delay,
                log=log.warning)
            self._state.update(phase=RUNNING, run=self._state["run"] + 1,
                               percent=0, file="", message="",
                               destination=str(dest))
            self._version += 1
            self._cond.notify_all()
            self._thread = threading.Thread(
                target=self._work, args=(installer,), name="install", daemon=True)
            self._thread.start()
        log.info("Installing into %s", dest)
        return dest

    def _progress(self, fraction, name):
        percent = int(fraction * 100)
        with self._cond:
            if percent == self._state["percent"] and name == self._state["file"]:
                return
        self._update(percent=percent, file=name)

    def _work(self, installer):
        try:
            dest = installer.run()
        except install.Cancelled as e:
            log.info("Installation cancelled; nothing was changed.")
            self._update(phase=CANCELLED, message=str(e))
        except install.InstallError as e:
            log.error("Installation failed: %s", e)
            self._update(phase=ERROR, message=str(e))
        except Exception as e:  # the user still gets told, and the log has the rest
            log.exception("Installation failed")
            self._update(phase=ERROR, message="Installation failed: %s" % e)
        else:
            note = " (the earlier install was replaced)" if installer.replaced else ""
            log.info("Installed into %s%s", dest, note)
            self._update(phase=DONE, percent=100, file="",
                         message="%s was installed into %s." % (
                             product.NAME, dest))

    def cancel(self):
        self._cancel.set()

    def stop(self, timeout=30):
        """Cancels a running install and waits for its clean-up."""
        self._cancel.set()
        thread = self._thread
        if thread is not None:
            thread.join(timeout)

