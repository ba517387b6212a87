"""The log: bounded, escaped, rate-limited, secret-free, and never blocking."""

import logging
import re
import signal
import socket
import tempfile
import threading
import time
import unittest
from pathlib import Path
from urllib.parse import quote

import support
from quorvane_backend.log import sink
from quorvane_backend.log.throttle import Throttle
from support import Clock


class TextTest(unittest.TestCase):
    def test_client_text_is_escaped_cut_and_secret_free(self):
        old, sink._scrub.secret = sink._scrub.secret, "S3cretT0ken_-x"
        self.addCleanup(setattr, sink._scrub, "secret", old)
        every_char = "".join("%%%02X" % ord(c) for c in "S3cretT0ken_-x")
        cases = [
            ("/a\x1b[31mred\r\nfake line", "/a\\x1b[31mred\\x0d\\x0afake line"),
            ("/\u202eevil\x00", "/\\u202eevil\\x00"),
            # C1 controls (\x9b starts a terminal escape), DEL, line and paragraph
            # separators, bidi isolates: each would bend or break the line shown.
            ("/\x9b2J\x85\x7f", "/\\x9b2J\\x85\\x7f"),
            ("/a\u2028b\u2029c", "/a\\u2028b\\u2029c"),
            ("/\u2066\u2067x\u2068\u2069", "/\\u2066\\u2067x\\u2068\\u2069"),
            ("/x/S3cretT0ken_-x/y", "/x/[secret]/y"),
            ("/x/" + quote("S3cretT0ken_-x", safe=""), "/x/[secret]"),
            ("/" + "".join("%%%02X" % ord(c) for c in "S3cretT0ken_-x"), "/[secret]"),
            ("/" + quote(quote("S3cretT0ken_-x", safe="")), "/[secret]"),
            # Every character encoded, and that encoded again once and twice.
            ("/" + quote(every_char, safe=""), "/[secret]"),
            ("/" + quote(quote(every_char, safe=""), safe=""), "/[secret]"),
            ("/caf%C3%A9", "/caf\u00e9"),
        ]
        for raw, shown in cases:
            with self.subTest(raw=raw):
                self.assertEqual(sink.shown(raw), shown)
        long = sink.shown("/" + "a" * 100000)
        self.assertLess(len(long), sink.PATH_MAX + 40)
        self.assertIn("more)", long)
        # A secret cut by the limit, wherever, must not leave its first part.
        secret = "S3cretT0ken_-x"
        for kept in range(2, len(secret)):
            with self.subTest(kept=kept):
                raw = "/" + "a" * (sink.PATH_MAX - 1 - kept) + secret
                self.assertNotIn(secret[:kept], sink.shown(raw))

    def test_refusal_lines_are_rate_limited(self):
        clock = Clock()
        t = Throttle(limit=3, period=10, clock=clock)
        got = [t.check() for _ in range(5)]
        self.assertEqual(got, [(True, 0)] * 3 + [(False, 0)] * 2)
        clock.now += 9.9
        self.assertEqual(t.check(), (False, 0))
        clock.now += 0.1
        self.assertEqual(t.check(), (True, 3), "the skipped ones are counted")
        self.assertEqual(t.check(), (True, 0))


class SinkTest(unittest.TestCase):
    def test_full_queue_drops_and_counts_instead_of_blocking(self):
        gate = threading.Event()
        written = []

        def write(data):
            gate.wait()
            written.append(data.decode())
        handler = sink.Sink(write, capacity=10)
        logger = logging.getLogger("quorvane.test-sink")
        logger.propagate = False
        logger.addHandler(handler)
        self.addCleanup(logger.removeHandler, handler)
        handler.start()
        started = time.monotonic()
        for i in range(2000):
            logger.warning("line %d", i)
        self.assertLess(time.monotonic() - started, support.bound(2), "logging waited for the reader")
        gate.set()
        self.assertTrue(handler.drain(support.EVENT))
        logger.warning("after")
        self.assertTrue(handler.drain(support.EVENT))
        text = "".join(written)
        lines = re.findall(r"line (\d+)", text)
        dropped = sum(int(n) for n in re.findall(r"\((\d+) log lines were dropped", text))
        self.assertGreater(dropped, 0)
        self.assertEqual(len(lines) + dropped, 2000)
        self.assertTrue(text.rstrip().endswith("after"))

    def test_what_python_prints_itself_goes_the_same_way(self):
        written = []
        handler = sink.Sink(lambda data: written.append(data.decode()))
        handler.start()
        err = handler.stream()
        old, sink._scrub.secret = sink._scrub.secret, "S3cretT0ken_-x"
        self.addCleanup(setattr, sink._scrub, "secret", old)
        err.write("Traceback (most recent call last):\n  File")
        err.write(' "x.py", line 1\nValueError: S3cretT0ken_-x \x1b\n')
        self.assertTrue(handler.drain(support.EVENT))
        self.assertEqual(written, ["Traceback (most recent call last):\n",
                                   '  File "x.py", line 1\n',
                                   "ValueError: [secret] \\x1b\n"])

    def test_tracebacks_are_secret_free(self):
        written = []
        handler = sink.Sink(lambda data: written.append(data.decode()))
        logger = logging.getLogger("quorvane.test-traceback")
        logger.propagate = False
        logger.addHandler(handler)
        self.addCleanup(logger.removeHandler, handler)
        old, sink._scrub.secret = sink._scrub.secret, "S3cretT0ken_-x"
        self.addCleanup(setattr, sink._scrub, "secret", old)
        handler.start()
        try:
            raise OSError(2, "No such file", "/tmp/S3cretT0ken_-x/x")
        except OSError:
            logger.exception("Could not open it")
        self.assertTrue(handler.drain(support.EVENT))
        text = "".join(written)
        self.assertIn("Traceback", text)
        self.assertIn("/tmp/[secret]/x", text)
        self.assertNotIn("S3cret", text)

    def test_drain_gives_up_on_a_reader_that_never_comes(self):
        handler = sink.Sink(lambda data: threading.Event().wait())
        handler.start()
        handler.emit(logging.makeLogRecord({"msg": "stuck"}))
        started = time.monotonic()
        self.assertFalse(handler.drain(0.3))
        self.assertLess(time.monotonic() - started, support.bound(2))


class BackendLogTest(unittest.TestCase):
    def test_secret_never_appears_after_the_ready_line(self):
        b = support.Backend()
        self.addCleanup(b.stop)
        b.wait_ready()
        token = b.token
        with tempfile.TemporaryDirectory() as tmp:
            where = [
                ("GET", "/" + token, {}),
                ("GET", "/x/" + quote(token, safe="") + "?token=" + token, {}),
                ("GET", "/" + quote(quote(token)), {"X-Quorvane-Token": "no"}),
                ("GET", "/api/info", {"X-Quorvane-Token": token + "x"}),
                ("GET", "/api/info", {"Host": token}),
                (token, "/", {}),
            ]
            for method, path, headers in where:
                b.request(method, path, headers)
            b.api("POST", "/api/install", {"destination": tmp + "/" + token + "/\x1b"})
            b.api("POST", "/api/install", {"destination": str(Path(tmp, token))})
            b.wait_phase(("done", "error"))
            # Logged before the phase changed, and written out a moment later.
            out = b.wait_output("Installed into")
        ready, after = out.split("\n", 1)
        self.assertIn(token, ready)
        for form in (token, quote(token, safe=""), quote(quote(token, safe=""))):
            self.assertNotIn(form, after)
        self.assertIn("[secret]", after)
        self.assertNotIn("\x1b", after)

    def test_floods_of_refusals_stay_small(self):
        b = support.Backend()
        self.addCleanup(b.stop)
        b.wait_ready()
        for i in range(200):
            with socket.create_connection(("127.0.0.1", b.port), timeout=support.EVENT) as c:
                c.sendall(b"GET /" + b"x\x01\x1b" * 3000 + b"%d HTTP/1.0\r\nHost: 127.0.0.1:%d"
                          b"\r\n\r\n" % (i, b.port))
                self.assertIn(b" 403 ", c.recv(100))
        b.proc.send_signal(signal.SIGTERM)
        b.wait()
        refused = [l for l in b.output().splitlines() if "Refused" in l]
        self.assertLessEqual(len(refused), 25)
        self.assertRegex(b.output(), r"\d+ more refused requests were not logged")
        self.assertTrue(all(len(l) < 500 for l in refused), max(map(len, refused)))
        self.assertNotIn("\x01", b.output())

    def test_output_nobody_reads_blocks_nothing(self):
        b = support.Backend("--file-delay", "0.01", read_all=False)
        self.addCleanup(b.stop)
        b.wait_ready()
        with tempfile.TemporaryDirectory() as tmp:
            other = Path(tmp, "other")
            other.mkdir()
            (other / "x").write_text("x")
            # Each refusal below logs a long line: far more than a pipe holds.
            long_name = str(other) + "/" + "n" * 200
            Path(long_name).mkdir()
            (Path(long_name) / "x").write_text("x")
            started = time.monotonic()
            for _ in range(600):
                status, _ = b.api("POST", "/api/install", {"destination": long_name})
                self.assertEqual(status, 400)
            self.assertLess(time.monotonic() - started, support.EVENT)
            self.assertEqual(b.api("POST", "/api/install",
                                   {"destination": str(Path(tmp, "Q"))})[0], 202)
            self.assertEqual(b.wait_phase(("done", "error"))["phase"], "done")
            b.proc.send_signal(signal.SIGTERM)
            self.assertEqual(b.proc.wait(15), 0)


if __name__ == "__main__":
    unittest.main()
