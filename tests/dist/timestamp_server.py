"""An RFC 3161 timestamp server on loopback for signing tests: each request
is answered by `openssl ts -reply` as the throw-away timestamp authority."""
import http.server
import os
import subprocess
import tempfile
import threading


class _Answer(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "query"), "wb") as f:
                f.write(query)
            made = subprocess.run(["openssl", "ts", "-reply", "-config", self.server.config,
                                   "-queryfile", os.path.join(folder, "query"),
                                   "-out", os.path.join(folder, "reply")],
                                  capture_output=True)
            if made.returncode != 0:
                self.send_error(500, made.stderr.decode(errors="replace")[-200:])
                return
            with open(os.path.join(folder, "reply"), "rb") as f:
                reply = f.read()
        self.server.requests += 1
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


class TimestampServer:
    """Serves until stop(); url is where, requests how many it answered."""

    def __init__(self, config):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Answer)
        self.server.config = config
        self.server.requests = 0
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def requests(self):
        return self.server.requests

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()
