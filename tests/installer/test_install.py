"""The install itself: staging, replacement, refusal, cancel and failures."""

import errno
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path
from unittest import mock

import support
from quorvane_backend import install, product


def leftovers(parent):
    """Staging or moved-aside folders that an install must never leave behind."""
    return sorted(p.name for p in Path(parent).iterdir()
                  if ".staging-" in p.name or ".old-" in p.name)


class FailingDisk(install.Installer):
    """Raises the given error once `after` bytes have been written."""

    def __init__(self, *args, error, after=0, **kwargs):
        super().__init__(*args, **kwargs)
        self.error, self.after, self.written = error, after, 0

    def open_target(self, path):
        real = super().open_target(path)
        outer = self

        class Target:
            def __enter__(self):
                return self

            def __exit__(self, *exc):
                real.close()

            def write(self, data):
                if outer.written + len(data) > outer.after:
                    raise outer.error
                outer.written += len(data)
                return real.write(data)
        return Target()


class InstallTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = Path(tmp.name)
        self.dest = self.root / "apps" / "Quorvane"
        self.payload = support.payload_files(support.PAYLOAD)

    def installed(self, folder=None):
        files = support.payload_files(folder or self.dest)
        marker = json.loads(files.pop(product.MARKER_FILE))
        return files, marker

    def earlier_install(self, extra="old.txt"):
        install.Installer(support.PAYLOAD, str(self.dest)).run()
        (self.dest / extra).write_text("from the earlier version")

    def test_fresh_install_copies_payload_and_marks_it(self):
        progress = []
        result = install.Installer(
            support.PAYLOAD, str(self.dest),
            on_progress=lambda f, name: progress.append(f)).run()
        self.assertEqual(result, self.dest)
        files, marker = self.installed()
        self.assertEqual(files, self.payload)
        self.assertEqual(marker["product"], product.PRODUCT_ID)
        self.assertEqual(sorted(marker["files"]), sorted(self.payload))
        self.assertEqual(progress, sorted(progress), "progress went backwards")
        self.assertEqual(progress[-1], 1.0)
        self.assertLess(progress[-2], 1.0, "100 % only once the files are in place")
        self.assertTrue(os.access(self.dest / "bin" / "quorvane", os.X_OK))
        self.assertEqual(leftovers(self.dest.parent), [])

    def test_replaces_earlier_install_and_accepts_empty_folder(self):
        self.earlier_install()
        install.Installer(support.PAYLOAD, str(self.dest)).run()
        files, _ = self.installed()
        self.assertEqual(files, self.payload, "files of the earlier install remain")
        self.assertEqual(leftovers(self.dest.parent), [])

        empty = self.root / "empty"
        empty.mkdir()
        install.Installer(support.PAYLOAD, str(empty)).run()
        self.assertEqual(self.installed(empty)[0], self.payload)

    def test_refused_destinations_change_nothing(self):
        foreign = self.root / "foreign"
        foreign.mkdir()
        (foreign / "notes.txt").write_text("mine")
        a_file = self.root / "a-file"
        a_file.write_text("x")
        bad_marker = self.root / "bad-marker"
        bad_marker.mkdir()
        (bad_marker / product.MARKER_FILE).write_text('{"product": "other"}')
        link = self.root / "link"
        link.symlink_to(foreign)
        cases = [
            ("", "Choose a destination"),
            ("relative/path", "full path"),
            (str(foreign), "not empty"),
            (str(bad_marker), "not empty"),
            (str(a_file), "is a file"),
            (str(a_file / "below"), "is a file"),
            (str(link), "is a link"),
            (os.path.abspath(os.sep), "root of a drive"),
        ]
        before = sorted(str(p) for p in self.root.rglob("*"))
        for dest, message in cases:
            with self.subTest(dest=dest):
                with self.assertRaises(install.InstallError) as cm:
                    install.Installer(support.PAYLOAD, dest).run()
                self.assertIn(message, str(cm.exception))
        self.assertEqual(sorted(str(p) for p in self.root.rglob("*")), before)
        self.assertEqual((foreign / "notes.txt").read_text(), "mine")

    def test_cancel_leaves_nothing(self):
        cancel = threading.Event()

        def on_progress(fraction, name):
            if fraction > 0.3:
                cancel.set()
        for earlier in (False, True):
            with self.subTest(earlier_install=earlier):
                if earlier:
                    self.earlier_install()
                before = support.payload_files(self.root)
                cancel.clear()
                with self.assertRaises(install.Cancelled) as cm:
                    install.Installer(support.PAYLOAD, str(self.dest), cancel=cancel,
                                      on_progress=on_progress).run()
                self.assertIn("cancelled", str(cm.exception))
                self.assertEqual(support.payload_files(self.root), before)
                self.assertEqual(leftovers(self.root / "apps")
                                 if (self.root / "apps").exists() else [], [])
                # Folders made on the way are taken back too.
                self.assertEqual((self.root / "apps").exists(), earlier)

    def test_disk_errors_leave_nothing_and_say_why(self):
        cases = [
            (OSError(errno.ENOSPC, "No space left on device"), 10, "Not enough disk space"),
            (PermissionError(errno.EACCES, "Permission denied"), 0, "Permission denied"),
            (OSError(errno.EIO, "Input/output error"), 50, "Input/output error"),
        ]
        self.earlier_install()
        before = support.payload_files(self.root)
        for error, after, message in cases:
            with self.subTest(error=error.strerror):
                with self.assertRaises(install.InstallError) as cm:
                    FailingDisk(support.PAYLOAD, str(self.dest),
                                error=error, after=after).run()
                self.assertIn(message, str(cm.exception))
                self.assertEqual(support.payload_files(self.root), before,
                                 "the earlier install was touched")
                self.assertEqual(leftovers(self.dest.parent), [])

    def test_earlier_install_survives_a_failed_move_into_place(self):
        self.earlier_install()
        before = support.payload_files(self.root)
        real_rename = os.rename

        def rename(src, dst):
            if ".staging-" in str(src):
                raise PermissionError(errno.EACCES, "Permission denied", str(dst))
            return real_rename(src, dst)
        with mock.patch.object(install.os, "rename", rename):
            with self.assertRaises(install.InstallError) as cm:
                install.Installer(support.PAYLOAD, str(self.dest)).run()
        self.assertIn("Permission denied", str(cm.exception))
        self.assertEqual(support.payload_files(self.root), before)
        self.assertEqual(leftovers(self.dest.parent), [])

    def test_permission_denied_by_the_file_system(self):
        # Root may write anywhere, so as root the install runs as "nobody".
        locked = self.root / "locked"
        locked.mkdir(mode=0o555)
        self.root.chmod(0o755)
        self.addCleanup(locked.chmod, 0o755)
        # A copy of the code and payload that the other user can read,
        # wherever the checkout lies.
        readable = self.root / "readable"
        shutil.copytree(support.INSTALLER / "quorvane_backend",
                        readable / "quorvane_backend",
                        ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copytree(support.PAYLOAD, readable / "payload")
        for folder, _, _ in os.walk(readable):
            os.chmod(folder, 0o755)
        code = ("import sys; sys.path.insert(0, %r)\n"
                "from quorvane_backend import install\n"
                "try:\n"
                "    install.Installer(%r, %r).run()\n"
                "except install.InstallError as e:\n"
                "    print(e)\n" % (str(readable), str(readable / "payload"),
                                    str(locked / "Quorvane")))
        user, python = None, sys.executable
        if os.geteuid() == 0:
            # Our own interpreter may sit under /root, out of nobody's reach.
            user, python = "nobody", "/usr/bin/python3"
            if not os.access(python, os.X_OK):
                self.skipTest("no system python3 to run as nobody")
        p = subprocess.run([python, "-c", code], user=user, cwd="/",
                           env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL, timeout=20, text=True)
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertIn("Permission denied: %s." % (locked / "Quorvane"), p.stdout)
        self.assertIn("Choose a folder you can write to", p.stdout)
        self.assertEqual(list(locked.iterdir()), [])

    def test_missing_payload_is_a_clear_error(self):
        with self.assertRaises(install.InstallError) as cm:
            install.Installer(self.root / "nothing", str(self.dest)).run()
        self.assertIn("no files to install", str(cm.exception))
        self.assertFalse(self.dest.exists())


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


if __name__ == "__main__":
    unittest.main()
