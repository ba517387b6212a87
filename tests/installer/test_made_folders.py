"""The folders an install made above its own go with the uninstall, and only
those: a folder that was there before, that holds the user's files, or that
is no longer the very folder the install made, stays."""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import support


class MadeFoldersTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name)
        self.home = self.tmp / "home"
        self.home.mkdir()
        self.dest = self.tmp / "p" / "q" / "r"

    def backend(self, *args):
        p = subprocess.run([sys.executable, "-u", str(support.BACKEND), *args],
                           env=support.launcher_env(self.home), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60,
                           cwd=str(self.tmp))
        lines = p.stdout.decode().splitlines()
        self.assertEqual(p.returncode, 0, lines)
        return lines

    def install(self):
        return self.backend("--unattended", "--destination", str(self.dest))

    def uninstall(self):
        return self.backend("--uninstall", "--unattended", "--destination", str(self.dest))

    def left(self):
        return sorted(str(p.relative_to(self.tmp)) for p in self.tmp.rglob("*")
                      if not p.is_relative_to(self.home))

    def test_p_q_r_leaves_nothing_of_ours_even_after_an_update(self):
        self.install()
        self.install()  # the update makes no folder, and keeps the record of those made
        lines = self.uninstall()
        self.assertEqual(self.left(), [])
        self.assertIn("Nothing is left in %s." % self.dest, lines[-1])

    def test_what_was_there_or_is_the_users_stays(self):
        cases = [
            # p was the user's before the install: only q goes.
            ("p there before", lambda: (self.tmp / "p").mkdir(), ["p"]),
            # The user put a file into q after the install: q and p stay with it.
            ("a file of the user's", lambda: None, ["p", "p/q", "p/q/notes.txt"]),
            # q was swapped for another, empty, folder of the same name: not ours.
            ("q made anew", lambda: None, ["p", "p/q"]),
        ]
        for name, before, want in cases:
            with self.subTest(name):
                before()
                self.install()
                if name == "a file of the user's":
                    (self.tmp / "p" / "q" / "notes.txt").write_text("mine")
                if name == "q made anew":
                    os.rename(self.tmp / "p" / "q", self.tmp / "q-was")
                    (self.tmp / "p" / "q").mkdir()
                    os.rename(self.tmp / "q-was" / "r", self.dest)
                    os.rmdir(self.tmp / "q-was")
                self.uninstall()
                self.assertEqual(self.left(), want)
                for rel in reversed(want):
                    path = self.tmp / rel
                    path.unlink() if path.is_file() else path.rmdir()

    def test_a_forged_record_of_folders_removes_none_of_them(self):
        (self.tmp / "p" / "q").mkdir(parents=True)
        self.install()
        marker = self.dest / ".quorvane-install.json"
        text = marker.read_text()
        st = os.lstat(self.tmp / "p" / "q")
        for forged in ('"parents":[{"up":1,"id":[%d,%d]},{"up":2,"id":"x"},{"up":-1,"id":[1,2]}]'
                       % (st.st_dev, st.st_ino + 1), '"parents":7', '"parents":[[1,2]]'):
            with self.subTest(forged=forged):
                marker.write_text(text[:-1] + "," + forged + "}")
                self.uninstall()
                self.assertEqual(self.left(), ["p", "p/q"])
                self.install()


if __name__ == "__main__":
    unittest.main()
