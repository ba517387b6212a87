"""backend.py --unattended: the install without a page, and the next run finding it."""

import os
import signal
import subprocess
import sys
import unittest

import support
from support import progress, status


class UnattendedTest(unittest.TestCase):
    def setUp(self):
        self.tmp = support.scratch(self)
        self.home = self.tmp / "home"
        self.home.mkdir()
        self.menu = self.home / ".local/share/applications/quorvane.desktop"
        self.record = self.home / ".local/state/quorvane-installer/install.json"

    def start(self, *args):
        return subprocess.Popen(
            [sys.executable, "-u", str(support.BACKEND), "--unattended", *args],
            env=support.launcher_env(self.home), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=str(self.tmp))

    def run_backend(self, *args):
        p = self.start(*args)
        out, _ = p.communicate(timeout=support.RUN)
        return p.returncode, out.decode().splitlines()

    def test_installs_then_offers_that_folder_next_time(self):
        dest = self.tmp / "apps" / "Quorvane"
        code, lines = self.run_backend("--destination", str(dest), "--desktop-shortcut")
        self.assertEqual(code, 0, lines)
        self.assertEqual(lines[-1], "Installed: Quorvane 1.0.0 into %s" % dest)
        # The bar as lines: rising, and the last one says the whole way was gone.
        self.assertEqual(progress(lines)[-1], 100, lines)
        self.assertEqual(progress(lines), sorted(set(progress(lines))), lines)
        self.assertEqual(support.payload_files(dest).keys() - {".quorvane-install.json"},
                         support.payload_files(support.PAYLOAD).keys())
        self.assertTrue(self.menu.exists())
        # The next run, with no folder given, updates the same install.
        code, lines = self.run_backend("--no-shortcuts")
        self.assertEqual((code, lines[-1]), (0, "Installed: Quorvane 1.0.0 into %s" % dest))
        self.assertFalse(self.menu.exists(), "an update without shortcuts removes ours")
        # The page is offered the same folder, and what is there.
        b = support.Backend(home=self.home)
        self.addCleanup(b.stop)
        b.wait_ready()
        _, info = b.api("GET", "/api/info")
        self.assertEqual((info["defaultDestination"], info["installedVersion"]),
                         (str(dest), "1.0.0"))

    def test_refusals_exit_2_and_write_nothing(self):
        a_file = self.tmp / "a-file"
        a_file.write_text("x")
        full = self.tmp / "full"
        full.mkdir()
        (full / "theirs.txt").write_text("x")
        newer = self.tmp / "newer"
        newer.mkdir()
        (newer / ".quorvane-install.json").write_text(
            '{"product": "quorvane", "version": "9.0.0", "files": []}')
        for args in (["--destination", "relative/path"], ["--destination", str(a_file)],
                     ["--destination", str(newer)],
                     ["--destination", str(a_file / "Quorvane")],
                     ["--destination", str(full)], ["--destination", ""]):
            with self.subTest(args=args):
                code, lines = self.run_backend(*args)
                self.assertEqual(code, 2, lines)
                self.assertTrue(lines[-1].startswith("Refused: "), lines)
                self.assertFalse(self.record.exists())
                self.assertFalse(self.menu.exists())
        self.assertEqual(sorted(p.name for p in self.tmp.iterdir()),
                         ["a-file", "full", "home", "newer"])
        self.assertEqual(os.listdir(newer), [".quorvane-install.json"])

    def test_bad_options_exit_2(self):
        for args in (["--destination", "/x"], ["--no-shortcuts"]):
            p = subprocess.run([sys.executable, str(support.BACKEND), *args],
                               capture_output=True, timeout=support.RUN)
            self.assertEqual(p.returncode, 2)
            self.assertIn(b"needs --unattended", p.stderr)

    def test_failures_exit_1_and_leave_nothing(self):
        # The menu's folder is a file: the files are copied, then the steps fail.
        dest = self.tmp / "apps" / "Quorvane"
        self.menu.parent.parent.mkdir(parents=True)
        self.menu.parent.write_text("a file where a folder is needed")
        code, lines = self.run_backend("--destination", str(dest))
        self.assertEqual(code, 1, lines)
        # Plain words and what to do, then the system's own as the last line.
        self.assertTrue(lines[-2].startswith("Failed: Part of the path "), lines)
        self.assertEqual(lines[-1], "Details: Not a directory (%s)" % self.menu)
        self.assertFalse((self.tmp / "apps").exists())
        self.assertFalse(self.record.exists())
        self.menu.parent.unlink()
        # Stopped while copying: the same clean-up as Cancel on the page.
        p = self.start("--destination", str(dest), "--file-delay", "0.5")
        self.assertIn(b"Installing", p.stdout.readline())
        # Once a file is being copied, so there is something to undo.
        seen = []
        while not progress(seen):
            line = p.stdout.readline()
            self.assertTrue(line, "no progress line came: %s" % seen)
            seen.append(line.decode().rstrip("\n"))
        p.send_signal(signal.SIGTERM)
        out, _ = p.communicate(timeout=support.RUN)
        lines = out.decode().splitlines()
        self.assertEqual(p.returncode, status(1602), lines)
        self.assertEqual(lines[-1], "Cancelled: Installation cancelled. Nothing was changed.")
        self.assertFalse((self.tmp / "apps").exists())
        self.assertFalse(self.record.exists())
        self.assertFalse(self.menu.exists())

    def test_refused_while_a_page_install_runs(self):
        dest = self.tmp / "apps" / "Quorvane"
        b = support.Backend("--file-delay", "0.5", home=self.home)
        self.addCleanup(b.stop)
        b.wait_ready()
        self.assertEqual(b.api("POST", "/api/install", {"destination": str(dest)})[0], 202)
        code, lines = self.run_backend("--destination", str(dest))
        self.assertEqual(code, status(1618), lines)
        self.assertIn("Busy: Another installer is already installing into %s" % dest,
                      lines[-1])
        self.assertEqual(b.wait_phase(("done", "error"))["phase"], "done")


if __name__ == "__main__":
    unittest.main()
