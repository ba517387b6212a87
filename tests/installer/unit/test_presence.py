"""When the page counts as gone, for --auto-exit: the first wait, the grace
time after the last page left, a reload or a second window within it."""

import unittest

import support  # noqa: F401 (puts the backend on the path)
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

if __name__ == "__main__":
    unittest.main()
