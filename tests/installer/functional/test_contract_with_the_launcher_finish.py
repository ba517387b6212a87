"""Finish: the backend outlives the page's window, but only for a bounded time."""

import time
import unittest

import support
from quorvane_backend.web.app import FINISH_BOUND, FINISH_GRACE
from support import open_stream

# Time a loaded machine may add to any wait here.
SLACK = support.bound(1.5)


class FinishTest(unittest.TestCase):
    def start(self):
        b = support.Backend()
        self.addCleanup(b.stop)
        b.wait_ready()
        return b

    def finish(self, b):
        status, _ = b.api("POST", "/api/finish", {})
        self.assertEqual(status, 200)
        return time.monotonic()

    def test_ends_a_grace_time_after_the_last_stream_closed(self):
        b = self.start()
        first, second = open_stream(b), open_stream(b)  # two windows of the page
        self.finish(b)
        first.close()
        time.sleep(FINISH_GRACE + 0.5)
        self.assertIsNone(b.proc.poll(), "ended while a window was still open")
        closed = time.monotonic()
        second.close()
        self.assertEqual(b.wait(timeout=FINISH_BOUND + SLACK), 0)
        took = time.monotonic() - closed
        self.assertGreaterEqual(took, FINISH_GRACE)
        self.assertLess(took, FINISH_GRACE + SLACK)
        self.assertIn("The page has gone", b.output())

    def test_a_page_that_never_goes_ends_it_at_the_bound(self):
        b = self.start()
        stream = open_stream(b)
        self.addCleanup(stream.close)
        pressed = self.finish(b)
        self.finish(b)  # a second press must not restart the bound
        self.assertEqual(b.wait(timeout=FINISH_BOUND + SLACK), 0)
        took = time.monotonic() - pressed
        self.assertGreaterEqual(took, FINISH_BOUND - 0.1)
        self.assertLess(took, FINISH_BOUND + SLACK)
        self.assertIn("still open", b.output())

    def test_the_log_names_the_button_that_ended_the_run(self):
        for button in ("Cancel", "Close", None):
            with self.subTest(button=button):
                b = self.start()
                # Anything else is refused, and ends nothing.
                status, answer = b.api("POST", "/api/finish", {"button": "Finish!"})
                self.assertEqual(status, 400, answer)
                status, _ = b.api("POST", "/api/finish", {"button": button} if button else {})
                self.assertEqual(status, 200)
                self.assertEqual(b.wait(timeout=FINISH_GRACE + SLACK), 0)
                self.assertIn("Closing: the %s button was pressed." % (button or "Finish"),
                              b.output())
                if button:
                    self.assertNotIn("Finish button", b.output())


if __name__ == "__main__":
    unittest.main()
