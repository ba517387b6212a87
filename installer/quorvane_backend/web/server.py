"""The HTTP side, loopback only: the page, its files, and the API routes the app
chose (routes.py), each request checked by the guard first."""

import html
import json
import logging
import os
import select
import socket
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

from .. import product
from ..log import sink
from ..log.throttle import Throttle

log = logging.getLogger("quorvane")

MAX_BODY = 64 * 1024
# A connection that sends nothing for this long is closed, so none is held forever.
IDLE_TIMEOUT = 30.0
TYPES = {
    ".html": "text/html; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".ico": "image/x-icon",
}
CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; "
       "img-src 'self' data:; connect-src 'self'; base-uri 'none'; "
       "form-action 'none'; frame-ancestors 'none'")
# How often an open stream looks whether the page has closed it.
LEFT_CHECK = 0.1
GONE = (BrokenPipeError, ConnectionResetError, ConnectionAbortedError, TimeoutError)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # On Windows SO_REUSEADDR would let a second server share a busy port.
    allow_reuse_address = os.name != "nt"

    def __init__(self, port, app):
        self.app = app
        self.idle_timeout = IDLE_TIMEOUT
        self.refusals = Throttle()
        super().__init__(("127.0.0.1", port), Handler)

    def server_bind(self):
        if os.name == "nt" and hasattr(socket, "SO_EXCLUSIVEADDRUSE"):
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_EXCLUSIVEADDRUSE, 1)
        super().server_bind()

    def handle_error(self, request, client_address):
        if isinstance(sys.exc_info()[1], GONE):
            return  # the page went away or fell silent mid-request: nothing to report
        log.exception("Error while answering a request")


class Handler(BaseHTTPRequestHandler):
    server_version = "QuorvaneInstaller"
    sys_version = ""

    # Any method we do not serve is refused the same way as a bad request.
    def __getattr__(self, name):
        if name.startswith("do_"):
            return self._refuse_method
        raise AttributeError(name)

    def setup(self):
        self.timeout = self.server.idle_timeout
        super().setup()

    def _refuse_method(self):
        self._forbid("method " + self.command)

    def log_message(self, fmt, *args):
        pass  # the default line would print the query, and so the token

    @property
    def app(self):
        return self.server.app

    def _split(self):
        parts = urlsplit(self.path)
        return parts.path, parts.query

    def _allowed(self):
        path, query = self._split()
        why = self.app.guard.refusal(self.command, self.headers, query)
        if why:
            self._forbid(why)
            return None
        return path

    def _forbid(self, why):
        logged, skipped = self.server.refusals.check()
        if skipped:
            log.warning("%d more refused requests were not logged.", skipped)
        if logged:
            log.warning("Refused %s %s: %s", sink.shown(self.command, 20),
                        sink.shown(self._split()[0]), sink.shown(why, 40))
        self._send(403, b"Forbidden\n", "text/plain; charset=utf-8")

    def _send(self, status, body, ctype, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self._common_headers()
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _common_headers(self):
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "no-referrer")
        self.send_header("X-Frame-Options", "DENY")
        self.send_header("Content-Security-Policy", CSP)

    def send_json(self, status, data):
        self._send(status, json.dumps(data).encode("utf-8"),
                   "application/json; charset=utf-8")

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        if self._quiet_favicon():
            return
        path = self._allowed()
        if path is None:
            return
        route = self.app.routes.get.get(path)
        if route is not None:
            route(self)
        elif path in ("/", "/index.html"):
            self._page()
        else:
            self._static(path)

    def do_POST(self):
        path = self._allowed()
        if path is None:
            return
        body = self._read_json()
        if body is None:
            return
        route = self.app.routes.post.get(path)
        if route is None:
            return self.send_json(404, {"error": "No such action."})
        try:
            route(self, body)
        except (UnicodeError, ValueError):
            # Text no file system can name (a lone surrogate) that a check let by.
            log.info("Refused text that cannot be used in %s", sink.shown(path))
            self.send_json(400, {"error": "The request holds text that cannot be used "
                                          "in a file or folder name."})

    def _read_json(self):
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip()
        if ctype != "application/json":
            self.send_json(415, {"error": "Send JSON."})
            return None
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            self.send_json(400, {"error": "Bad request body."})
            return None
        try:
            data = json.loads(self.rfile.read(length) or b"{}")
        except (ValueError, RecursionError):  # RecursionError: nested too deep
            data = None
        if not isinstance(data, dict):
            self.send_json(400, {"error": "Send a JSON object."})
            return None
        return data

    def _quiet_favicon(self):
        # Browsers ask for /favicon.ico on their own, without our secret. The
        # page names its icon with the secret; the bare request gets an empty
        # answer rather than a refusal in the log.
        path, query = self._split()
        if (path != "/favicon.ico" or self.headers.get("Host") != self.app.guard.authority
                or self.app.guard.token_ok(self.headers, query)):
            return False
        self.send_response(204)
        self._common_headers()
        self.end_headers()
        return True

    def _page(self):
        text = (product.UI_DIR / self.app.routes.page).read_text(encoding="utf-8")
        text = text.replace("{{TOKEN}}", html.escape(self.app.guard.token))
        self._send(200, text.encode("utf-8"), TYPES[".html"])

    def _static(self, path):
        ui = product.UI_DIR.resolve()
        try:
            target = (ui / path.lstrip("/")).resolve()
            ctype = TYPES.get(target.suffix.lower())
            found = ui in target.parents and ctype and target.is_file()
        except (OSError, ValueError):  # a name too long, or one no file can have
            return self.send_json(400, {"error": "Bad file name."})
        if not found:
            return self.send_json(404, {"error": "Not found."})
        self._send(200, target.read_bytes(), ctype)

    def stream_state(self):
        """Newline-delimited JSON: the job's state on each change, pings between."""
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self._common_headers()
        self.end_headers()
        if self.command == "HEAD":
            return
        app = self.app
        app.presence_enter()
        try:
            seen = None
            written = 0.0
            while not app.stopping.is_set():
                # Short waits, so a closed page is noticed within one of them.
                version, state = app.job.state.wait_change(seen, LEFT_CHECK)
                now = time.monotonic()
                if version != seen or now - written >= app.heartbeat:
                    message = state if version != seen else {"ping": True}
                    seen = version
                    written = now
                    self.wfile.write(json.dumps(message).encode("utf-8") + b"\n")
                    self.wfile.flush()
                if self._client_left():
                    break
        except GONE:
            pass
        finally:
            app.presence_leave()

    def _client_left(self):
        # The page sends nothing after its request: readable means closed.
        try:
            ready, _, _ = select.select([self.connection], [], [], 0)
            return bool(ready) and not self.connection.recv(1, socket.MSG_PEEK)
        except OSError:
            return True
