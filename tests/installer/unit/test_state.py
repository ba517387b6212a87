"""Progress reaches the page a few times a second, the latest state winning."""

import tempfile
import threading
import unittest
from pathlib import Path

import support
from quorvane_backend.web import job, state

RATE = 1 / state.PROGRESS_INTERVAL


class ThrottleTest(unittest.TestCase):
    def setUp(self):
        self.clock = support.Clock()
        self.state = state.PublishedState(self.clock)
        self.state.update(phase=state.RUNNING)

    def published(self):
        return self.state.wait_change(None, 0)[1]

    def test_at_most_a_few_states_a_second_and_the_latest_wins(self):
        start, before = self.clock.now, self.state.version
        # 2000 files in two seconds, as a fast copy would report them.
        for i in range(2000):
            self.state.progress(i / 2000, "file%d" % i)
            self.clock.now += 0.001
        published = self.state.version - before
        self.assertLessEqual(published, (self.clock.now - start) * RATE + 1)
        self.assertGreaterEqual(published, (self.clock.now - start) * RATE - 1,
                                "progress should still move")

        # A burst, then silence: once due, the last of the burst is what is shown.
        self.clock.now += 1
        self.state.progress(0.5, "first")
        seen = self.published()["version"]
        for i in range(100):
            self.state.progress(0.5 + i / 1000, "burst%d" % i)
        self.assertEqual(self.state.wait_change(seen, 0)[0], seen, "held back")
        self.clock.now += state.PROGRESS_INTERVAL
        version, snapshot = self.state.wait_change(seen, 0)
        self.assertNotEqual(version, seen)
        self.assertEqual((snapshot["percent"], snapshot["file"]), (59, "burst99"))
        self.assertEqual(self.state.snapshot()["file"], "burst99")

    def test_the_end_of_the_run_is_never_held_back(self):
        self.state.progress(0.1, "a")
        self.state.progress(0.97, "last")  # held back: the clock has not moved
        self.state.update(phase=state.FINISHED, percent=100, file="", message="done")
        snapshot = self.published()
        self.assertEqual((snapshot["phase"], snapshot["percent"], snapshot["file"]),
                         ("done", 100, ""))


class InstallProgressTest(unittest.TestCase):
    def test_an_install_of_many_files_publishes_a_handful_of_states(self):
        # The clock stands still, so only the run's first progress and its end get out.
        with tempfile.TemporaryDirectory() as tmp:
            payload = Path(tmp, "payload")
            for i in range(600):
                f = payload / ("d%d" % (i // 100)) / ("f%d.txt" % i)
                f.parent.mkdir(parents=True, exist_ok=True)
                f.write_text("x" * i)
            j = job.Job(payload, clock=support.Clock())
            versions = []
            reading = threading.Event()

            def read():
                seen = None
                while True:
                    seen, snapshot = j.state.wait_change(seen, 0.05)
                    versions.append(seen)
                    reading.set()
                    if snapshot["phase"] not in (state.IDLE, state.RUNNING):
                        return snapshot
            result = {}
            reader = threading.Thread(target=lambda: result.update(read()))
            reader.start()
            self.assertTrue(reading.wait(support.EVENT), "the reader never began")
            j.start(str(Path(tmp, "dest")))
            j._thread.join(support.RUN)
            reader.join(support.EVENT)
            self.assertEqual((result["phase"], result["percent"]), ("done", 100), result)
            self.assertLessEqual(j.state.snapshot()["version"], 5,
                                 "states published for 600 files")
            self.assertEqual(len(list(Path(tmp, "dest").rglob("*.txt"))), 600)


if __name__ == "__main__":
    unittest.main()
