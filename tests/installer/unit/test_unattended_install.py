"""The unattended runs' signal hook: a signal may land anywhere in the code it
interrupts, even while that code holds the cancel event's lock or the output's."""
import signal
import threading
import unittest

import support
from quorvane_backend.cli import unattended_install


class SignalHookTest(unittest.TestCase):
    def test_a_signal_inside_the_events_own_lock_still_cancels_and_says_so_once(self):
        cancel = threading.Event()
        said = []
        previous = unattended_install.cancel_on_signals(
            cancel, lambda text: said.append((text, threading.current_thread())), "Stopping")
        try:
            handler = signal.getsignal(signal.SIGTERM)
        finally:
            unattended_install.restore_signals(previous)
        interrupted = []

        def interrupted_inside_a_wait():
            # As if the signal came while Event.wait held the event's lock.
            interrupted.append(threading.current_thread())
            with cancel._cond:
                handler(signal.SIGTERM, None)
                handler(signal.SIGINT, None)

        worker = threading.Thread(target=interrupted_inside_a_wait, daemon=True)
        worker.start()
        worker.join(support.EVENT)
        self.assertFalse(worker.is_alive(), "the signal hook waited for a lock it interrupted")
        self.assertTrue(cancel.wait(support.EVENT))
        self.assertEqual([text for text, _ in said], ["Stopping"])
        self.assertNotIn(said[0][1], interrupted, "the hook wrote from the interrupted code")


if __name__ == "__main__":
    unittest.main()
