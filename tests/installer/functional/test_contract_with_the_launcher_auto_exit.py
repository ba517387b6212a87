"""--auto-exit: the backend ends by itself once its page has gone."""

import tempfile
import time
import unittest
from pathlib import Path

import support
from support import open_stream
from quorvane_backend.web.presence import Presence
from support import Clock


class PresenceTest(unittest.TestCase):
    def test_when_the_page_counts_as_gone(self):
        # (steps, expected) where a step is a page entering (+), leaving (-)
        # or time passing (a number of seconds); grace 10 s, first wait 120 s.
        cases = [
            ([119], None),
            ([120], "no page connected"),
            (["+", 500], None),
            (["+", "-", 9.9], None),
            (["+", "-", 10], "page was closed"),
            (["+", "+", "-", 50], None),            # a second window is still open
            (["+", "-", 5, "+", 20], None),         # a reload within the grace time
            (["+", "-", 5, "+", "-", 9], None),     # grace counts from the last leave
            (["+", "-", 5, "+", "-", 10], "page was closed"),
        ]
        for steps, expected in cases:
            with self.subTest(steps=steps):
                clock = Clock()
                p = Presence(10, 120, on_gone=None, clock=clock)
                for step in steps:
                    if step == "+":
                        p.enter()
                    elif step == "-":
                        p.leave()
                    else:
                        clock.now += step
                reason = p.gone()
                if expected is None:
                    self.assertIsNone(reason)
                else:
                    self.assertIn(expected, reason)


class AutoExitProcessTest(unittest.TestCase):
    def test_ends_when_no_page_ever_comes(self):
        b = support.Backend("--auto-exit", "--auto-exit-first-wait", "0.5")
        self.addCleanup(b.stop)
        b.wait_ready()
        self.assertEqual(b.wait(), 0)
        self.assertIn("no page connected", b.output())

    def test_stays_while_the_page_is_open_and_ends_after_it_left(self):
        b = support.Backend("--auto-exit", "--auto-exit-grace", "0.5",
                            "--auto-exit-first-wait", "1")
        self.addCleanup(b.stop)
        b.wait_ready()
        conn = open_stream(b)
        time.sleep(2)  # past both the first wait and the grace time
        self.assertIsNone(b.proc.poll(), "ended with the page still open")
        conn.close()
        started = time.monotonic()
        self.assertEqual(b.wait(), 0)
        self.assertLess(time.monotonic() - started, support.bound(5))
        self.assertIn("the page was closed", b.output())

    def test_no_auto_exit_without_the_flag(self):
        b = support.Backend("--auto-exit-grace", "0.2", "--auto-exit-first-wait", "0.2")
        self.addCleanup(b.stop)
        b.wait_ready()
        open_stream(b).close()
        time.sleep(1.5)
        self.assertIsNone(b.proc.poll())

    def test_page_gone_mid_install_cancels_it_cleanly(self):
        with tempfile.TemporaryDirectory() as tmp:
            b = support.Backend("--auto-exit", "--auto-exit-grace", "0.3",
                                "--file-delay", "1")
            self.addCleanup(b.stop)
            b.wait_ready()
            conn = open_stream(b)
            status, _ = b.api("POST", "/api/install",
                              {"destination": str(Path(tmp) / "Quorvane")})
            self.assertEqual(status, 202)
            conn.close()
            self.assertEqual(b.wait(), 0)
            self.assertEqual(list(Path(tmp).iterdir()), [])


if __name__ == "__main__":
    unittest.main()
