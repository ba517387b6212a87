"""Ties the server, the install job and the page watch together for one run."""

import logging
import threading

from . import product
from .job import Job
from .presence import Presence
from .security import Guard

log = logging.getLogger("quorvane")


class App:
    def __init__(self, token, auto_exit=False, grace=10.0,
                 first_wait=120.0, file_delay=0.0, payload_dir=None):
        self.token = token
        self.guard = None  # set by attach() once the port is known
        self.job = Job(payload_dir or product.PAYLOAD_DIR, file_delay=file_delay)
        self.stopping = threading.Event()
        # Often enough that a closed page is noticed well within the grace time.
        self.heartbeat = max(0.05, min(1.0, grace / 4))
        self.presence = (Presence(grace, first_wait, self.request_exit)
                         if auto_exit else None)
        self.server = None

    def attach(self, server):
        self.server = server
        self.guard = Guard(self.token, server.server_address[1])

    def info(self):
        return {
            "product": product.NAME,
            "version": product.VERSION,
            "publisher": product.PUBLISHER,
            "defaultDestination": product.default_destination(),
            "state": self.job.snapshot(),
        }

    def presence_enter(self):
        if self.presence:
            self.presence.enter()

    def presence_leave(self):
        if self.presence:
            self.presence.leave()

    def request_exit(self, reason):
        if self.stopping.is_set():
            return
        self.stopping.set()
        log.info("Closing: %s.", reason)
        # shutdown() waits for serve_forever, so never call it on a request thread.
        threading.Thread(target=self.server.shutdown, name="shutdown",
                         daemon=True).start()
