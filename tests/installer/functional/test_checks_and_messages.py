"""Checks that cannot hang the page, input that is malformed, and the per-user
default destination (another one on the Microsoft Store's Python)."""

import json
import os
import socket
import sys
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


class DefaultDestinationTest(unittest.TestCase):
    def test_per_user_folder(self):
        home = os.path.expanduser("~")
        cases = [
            ("win32", {"LOCALAPPDATA": "C:/Users/ana/AppData/Local"},
             os.path.join("C:/Users/ana/AppData/Local", "Programs", "Quorvane")),
            ("win32", {}, os.path.join(home, "AppData", "Local", "Programs", "Quorvane")),
            ("linux", {}, os.path.join(home, ".local", "share", "quorvane")),
            ("linux", {"XDG_DATA_HOME": "/data/ana"}, os.path.join("/data/ana", "quorvane")),
            ("linux", {"XDG_DATA_HOME": "relative"},
             os.path.join(home, ".local", "share", "quorvane")),
            ("darwin", {}, os.path.join(home, ".local", "share", "quorvane")),
        ]
        for platform, environ, expected in cases:
            with self.subTest(platform=platform, environ=environ):
                self.assertEqual(product.default_destination(environ, platform), expected)

    def test_store_python_installs_outside_appdata(self):
        environ = {"LOCALAPPDATA": r"C:\Users\ana\AppData\Local",
                   "USERPROFILE": r"C:\Users\ana"}
        store = [r"C:\Users\ana\AppData\Local\Microsoft\WindowsApps\python3.exe",
                 r"C:\Program Files\WindowsApps\PythonSoftwareFoundation.Python.3.12_"
                 r"3.12.2032.0_x64__qbz5n2kfra8p0\python.exe",
                 r"c:\users\ana\appdata\local\microsoft\windowsapps\py.exe"]
        usual = [r"C:\Users\ana\AppData\Local\Programs\Python\Python312\python.exe",
                 r"C:\Python312\python.exe", r"C:\Tools\NotWindowsApps\python.exe"]
        for executable in store + usual:
            with self.subTest(executable=executable):
                dest = product.default_destination(environ, "win32", executable)
                note = product.destination_note("win32", executable)
                if executable in store:
                    self.assertEqual(dest, os.path.join(r"C:\Users\ana", "Quorvane"))
                    self.assertNotIn("appdata", dest.lower())
                    self.assertIn("Microsoft Store", note)
                    self.assertEqual(note.count(". "), 0, "one sentence")
                else:
                    self.assertIn("AppData", dest)
                    self.assertEqual(note, "")
        # Elsewhere such a path means nothing.
        self.assertEqual(product.destination_note("linux", store[0]), "")

    def test_page_is_told_why_with_a_store_python(self):
        from quorvane_backend.web.app import App
        store = r"C:\Users\ana\AppData\Local\Microsoft\WindowsApps\python.exe"
        with mock.patch.object(sys, "platform", "win32"), \
                mock.patch.object(sys, "executable", store), \
                mock.patch.dict(os.environ, {"USERPROFILE": r"C:\Users\ana",
                                             "LOCALAPPDATA": r"C:\Users\ana\AppData\Local"}):
            info = App("token").info()
        self.assertNotIn("AppData", info["defaultDestination"])
        self.assertIn("Microsoft Store", info["destinationNote"])
        self.assertEqual(App("token").info()["destinationNote"], "")


if __name__ == "__main__":
    unittest.main()
