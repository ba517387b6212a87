"""One run of the page: install or uninstall, its job, its routes, the page watch
and Finish."""

import logging
import threading
import time

from .. import messages, product
from ..install import survey
from ..steps import recovery
from ..system import launch, setup_steps
from ..uninstall import uninstall
from . import licence, routes
from ..errors import InstallError
from .checks import Checks
from .job import Job
from .removal_job import RemovalJob
from .presence import Presence
from .guard import Guard
from .state import IDLE

log = logging.getLogger("quorvane")

# After Finish the page closes its window; the launcher removes the browser's
# profile once we have ended, so we outlive the browser. Chromium ends about
# 0.15 s after its last window lets go of the stream; Windows browsers take
# longer to let go of their profile files.
FINISH_GRACE = 2.0
# A page that never goes (a tab the browser will not let us close) must not
# keep the installer running.
FINISH_BOUND = 6.0


class App:
    def __init__(self, token, auto_exit=False, grace=10.0,
                 first_wait=120.0, file_delay=0.0, payload_dir=None, uninstall_from=None,
                 after_step=None):
        self.token = token
        self.guard = None  # set by attach() once the port is known
        # The uninstall page instead of the install's, for that folder.
        self.uninstall_from = uninstall_from
        self.payload_dir = payload_dir or product.PAYLOAD_DIR
        self.checks = Checks()
        if uninstall_from is not None:
            self.job = RemovalJob(uninstall_from, file_delay=file_delay)
            self.routes = routes.UNINSTALL
        else:
            self.job = Job(self.payload_dir, file_delay=file_delay, checks=self.checks,
                           after_step=after_step)
            self.routes = routes.INSTALL
            survey.measure_soon(self.payload_dir)
        self.stopping = threading.Event()
        # Often enough that a closed page is noticed well within the grace time.
        self.heartbeat = max(0.05, min(1.0, grace / 4))
        # Streams are counted always: Finish waits for them to go.
        self.pages = Presence(grace, first_wait, self.request_exit)
        self.presence = self.pages if auto_exit else None
        self.server = None
        self._finishing = threading.Lock()

    def attach(self, server):
        self.server = server
        self.guard = Guard(self.token, server.server_address[1])

    def info(self):
        if self.uninstall_from is not None:
            return self._uninstall_info()
        earlier = setup_steps.earlier_install()
        return {
            "product": product.NAME,
            "version": product.VERSION,
            "publisher": product.PUBLISHER,
            "licence": licence.present(self.payload_dir),
            "mainProgram": product.MAIN_PROGRAM,
            "canLaunch": launch.main_program(self.payload_dir) is not None,
            # The earlier install's folder, so an update goes where the product is.
            "defaultDestination": earlier["location"] if earlier else
            product.default_destination(),
            "installedVersion": earlier["version"] if earlier else None,
            "destinationNote": product.destination_note(),
            # Told on Welcome: damaged (nothing can be installed) or not checked.
            "payload": self.job.payload().info(),
            "state": self.job.state.snapshot(),
        }

    def _uninstall_info(self):
        info = {"mode": "uninstall", "product": product.NAME, "version": product.VERSION,
                "publisher": product.PUBLISHER, "state": self.job.state.snapshot()}
        if self.job.state.phase == IDLE:
            try:
                info["survey"] = uninstall.survey(self.uninstall_from)
            except InstallError as e:
                info["problem"] = str(e)
        return info

    def recover_at_start(self, timeout=10.0):
        """Clears up after earlier runs that were killed; waits at most timeout.

        Beside the default destination and beside every folder an install was
        going on in when it stopped.
        """
        dest = product.default_destination()

        def work():
            setup_steps.recover(log.warning)
            notes = []
            for where, outcome in recovery.recover_all(dest, log.warning):
                notes += messages.recovery_notes(where, outcome)
            if notes:
                self.job.state.note(" ".join(notes))
        t = threading.Thread(target=work, name="recovery", daemon=True)
        t.start()
        t.join(timeout)
        return t

    def presence_enter(self):
        self.pages.enter()

    def presence_leave(self):
        self.pages.leave()

    def finish(self, grace=FINISH_GRACE, bound=FINISH_BOUND, start=False, show=False,
               button="Finish"):
        """Ends the run once the page has gone, or after bound seconds at the latest;
        then starts the installed program (start) or opens its folder (show)."""
        if not self._finishing.acquire(blocking=False):
            return  # a second Finish changes nothing
        dest = self.job.installed()
        threading.Thread(target=self._finish, args=(grace, bound, dest and start,
                                                    dest and show, dest, button),
                         name="finish", daemon=True).start()

    def _finish(self, grace, bound, start, show, dest, button):
        deadline = time.monotonic() + bound
        gone = self.pages.wait_empty(bound)
        if gone:
            log.info("The page has gone; ending in %g s.", grace)
        else:
            log.info("The page is still open %g s after Finish.", bound)
        # Only once the window has closed, so the program comes up in front.
        if start and launch.launch(dest, log.warning):
            log.info("Started %s.", launch.main_program(dest))
        if show and launch.open_folder(dest, log.warning):
            log.info("Opened the folder %s.", dest)
        if gone:
            self.stopping.wait(max(0.0, min(grace, deadline - time.monotonic())))
        self.request_exit("the %s button was pressed" % button)

    def request_exit(self, reason):
        if self.stopping.is_set():
            return
        self.stopping.set()
        log.info("Closing: %s.", reason)
        # shutdown() waits for serve_forever, so never call it on a request thread.
        threading.Thread(target=self.server.shutdown, name="shutdown",
                         daemon=True).start()
