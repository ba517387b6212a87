"""The log: bounded, escaped, rate-limited, secret-free, and never blocking."""

import logging
import re
import threading
import time
import unittest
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


if __name__ == "__main__":
    unittest.main()
