"""Checks that cannot hang the page, and input that is malformed."""

import json
import os
import socket
import tempfile
import threading
import time
import unittest
from pathlib import Path
from unittest import mock

import support
from quorvane_backend import product
from quorvane_backend.install import install
from quorvane_backend.web import job
from quorvane_backend.web.app import App
from quorvane_backend.web.server import Server


class CheckTest(unittest.TestCase):
    def test_blocked_check_keeps_the_state_readable_and_gives_up(self):
        j = job.Job(support.PAYLOAD)
        j.checks.time = 0.5
        release = threading.Event()
        self.addCleanup(release.set)
        errors = []

        def start():
            try:
                j.start("/anywhere")
            except install.InstallError as e:
                errors.append(str(e))
        checking = threading.Event()

        def held(*args):
            checking.set()
            return release.wait(30)
        with mock.patch.object(install, "precheck", held):
            t = threading.Thread(target=start)
            t.start()
            self.assertTrue(checking.wait(support.EVENT), "the check never began")
            started = time.monotonic()
            self.assertEqual(j.state.snapshot()["phase"], "idle")
            # The check holds on for 30 s.
            self.assertLess(time.monotonic() - started, support.bound(5),
                            "the state waited for the check")
            with self.assertRaises(job.AlreadyRunning):
                j.start("/elsewhere")  # one check at a time
            t.join(5)
        self.assertFalse(t.is_alive())
        self.assertIn("/anywhere does not answer", errors[0])
        self.assertEqual(j.state.snapshot()["phase"], "idle")

    def test_marker_that_is_a_fifo_is_answered_at_once(self):
        b = support.Backend()
        self.addCleanup(b.stop)
        b.wait_ready()
        with tempfile.TemporaryDirectory() as tmp:
            dest = Path(tmp, "Quorvane")
            dest.mkdir()
            (dest / "notes.txt").write_text("mine")
            os.mkfifo(dest / product.MARKER_FILE)
            result = {}
            t = threading.Thread(target=lambda: result.update(
                answer=b.api("POST", "/api/install", {"destination": str(dest)})))
            t.start()
            t.join(8)
            self.assertFalse(t.is_alive(), "the check hung on the FIFO")
            status, data = result["answer"]
            self.assertEqual(status, 400)
            self.assertIn("not empty", data["error"])
            self.assertEqual(b.api("GET", "/api/info")[0], 200)


class MalformedInputTest(support.SharedBackend):
    def test_answered_with_400_and_a_json_error(self):
        bodies = [
            b'{"destination": 5}',
            b'{"destination": ["/tmp/x"]}',
            b'{"destination": {"a": 1}}',
            b'{"destination": "/tmp/a\\u0000b"}',
            b'{"destination": "/tmp/\\ud800"}',
            b'{"destination": ' + b"[" * 50000 + b"]" * 50000 + b"}",
            b"[" * 60000,
            b'{"destination": "\xff\xfe"}',
            b'{"destination": "/tmp/x"',
        ]
        for raw in bodies:
            with self.subTest(body=raw[:40]):
                status, data = self.b.api("POST", "/api/install", raw=raw)
                self.assertEqual(status, 400)
                self.assertIsInstance(data["error"], str)
        for path in ["/" + "a" * 5000 + ".css", "/" + "b/" * 3000 + "c.js"]:
            with self.subTest(path=path[:40]):
                status, data = self.b.api("GET", path)
                self.assertEqual(status, 400)
                self.assertIsInstance(data["error"], str)
        self.assertEqual(self.b.api("GET", "/api/info")[1]["state"]["phase"], "idle")
        self.assertNotIn("Traceback", self.b.output())


    def test_text_no_file_system_can_name_gets_an_answer(self):
        with tempfile.TemporaryDirectory() as tmp:
            there = json.dumps(tmp)[1:-1]
            cases = [
                ("/api/folders", '{"path": "%s/\\ud800"}' % there),
                ("/api/folders", '{"path": "%s/\\ud800/x", "nearest": true}' % there),
                ("/api/folders/new", '{"parent": "%s", "name": "\\ud800"}' % there),
                ("/api/folders/new", '{"parent": "%s", "name": "a\\udfffb"}' % there),
                ("/api/folders/new", '{"parent": "%s/\\udbff", "name": "x"}' % there),
                ("/api/install", '{"destination": "%s/\\ud800/Quorvane"}' % there),
            ]
            for path, raw in cases:
                with self.subTest(path=path, body=raw):
                    status, data = self.b.api("POST", path, raw=raw.encode("ascii"))
                    self.assertEqual(status, 400)
                    self.assertIsInstance(data["error"], str)
            self.assertEqual(os.listdir(tmp), [])
        self.assertNotIn("Traceback", self.b.output())


class IdleTimeoutTest(unittest.TestCase):
    def test_silent_connections_are_closed(self):
        app = App("secret-token")
        server = Server(0, app)
        app.attach(server)
        server.idle_timeout = 0.5
        t = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05})
        t.start()
        self.addCleanup(server.server_close)
        self.addCleanup(t.join)
        self.addCleanup(server.shutdown)
        port = server.server_address[1]
        for sent in [b"", b"GET /api/info HTTP/1.1\r\nHost: 127.0.0.1",
                     b"POST /api/install HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                     b"X-Quorvane-Token: secret-token\r\nOrigin: http://127.0.0.1:%d\r\n"
                     b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{"
                     % (port, port)]:
            with self.subTest(sent=sent[:30]):
                with socket.create_connection(("127.0.0.1", port), timeout=support.EVENT) as c:
                    c.sendall(sent)
                    started = time.monotonic()
                    try:
                        while c.recv(1000):
                            pass
                    except socket.timeout:
                        self.fail("the connection was held open")
                    self.assertLess(time.monotonic() - started, support.bound(3))


if __name__ == "__main__":
    unittest.main()
