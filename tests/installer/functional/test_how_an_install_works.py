"""The install itself: staging, replacement, refusal, cancel and failures."""

import errno
import json
import os
import threading
import unittest
from unittest import mock

import support
from quorvane_backend import product
from quorvane_backend.fs import door, transfer
from quorvane_backend.install import install
from quorvane_backend.ownership import hidden_names, lock, marker
from quorvane_backend.steps import recovery


leftovers = support.leftovers


class FailingDisk:
    """An open_target that raises the given error once `after` bytes have been written."""

    def __init__(self, error, after=0):
        self.error, self.after, self.written = error, after, 0

    def __call__(self, path, **kwargs):
        real = transfer.create(path, **kwargs)
        outer = self

        class Target:
            def __enter__(self):
                return self

            def __exit__(self, *exc):
                real.close()

            def _written(self, count):
                if outer.written + count > outer.after:
                    raise outer.error
                outer.written += count

            def write(self, data):
                self._written(len(data))
                return real.write(data)

            def copy_from(self, src, count):
                copied = real.copy_from(src, count)
                self._written(copied)
                return copied
        return Target()


def huge_marker(path):
    """A marker past the size limit, sparse so it costs no disk."""
    with open(path, "wb") as f:
        f.write(b'{"product": "quorvane", "files": []}')
        f.truncate(marker.MAX_SIZE + 1)


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.root = support.scratch(self)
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
        listed = [rel for rel in marker["files"] if not rel.startswith("Uninstall/")]
        self.assertEqual(sorted(listed), sorted(self.payload))
        uninstaller = sorted(p.relative_to(self.dest).as_posix()
                             for p in (self.dest / "Uninstall").rglob("*") if p.is_file())
        self.assertEqual(sorted(set(marker["files"]) - set(listed)), uninstaller,
                         "the uninstaller is listed like every other file")
        self.assertEqual(len(marker["stamps"]), len(marker["files"]))
        self.assertEqual(progress, sorted(progress), "progress went backwards")
        self.assertEqual(progress[-1], 1.0)
        self.assertLess(progress[-2], 1.0, "100 % only once the files are in place")
        self.assertTrue(os.access(self.dest / "bin" / "quorvane", os.X_OK))
        self.assertEqual(leftovers(self.dest.parent), [])

    def test_replaces_earlier_install_and_accepts_empty_folder(self):
        self.earlier_install()
        (self.dest / "README.txt").write_text("changed since")
        install.Installer(support.PAYLOAD, str(self.dest)).run()
        files, _ = self.installed()
        self.assertEqual(files, dict(self.payload, **{"old.txt": b"from the earlier version"}),
                         "our files are replaced, the user's one is kept")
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
        # Markers that must not count as ours: they would let us replace the folder.
        odd_markers = {
            "no-file-list": lambda m: m.write_text('{"product": "quorvane"}'),
            "other-product": lambda m: m.write_text('{"product": "other", "files": []}'),
            "fifo": lambda m: os.mkfifo(m),
            "folder": lambda m: m.mkdir(),
            "huge": lambda m: huge_marker(m),
            "deep": lambda m: m.write_text("[" * 100000),
            "linked": lambda m: m.symlink_to(self.root / "real-marker"),
        }
        (self.root / "real-marker").write_text('{"product": "quorvane", "files": []}')
        for name, make in odd_markers.items():
            (self.root / name).mkdir()
            (self.root / name / "notes.txt").write_text("mine")
            make(self.root / name / product.MARKER_FILE)
        inside = support.PAYLOAD / "bin" / "Quorvane"
        # A way into the installer's own files that only a link reveals.
        (self.root / "to-payload").symlink_to(support.PAYLOAD / "bin")
        cases = [
            ("", "Choose a destination"),
            ("relative/path", "full path"),
            (str(foreign), "not empty"),
            (str(bad_marker), "not empty"),
            (str(a_file), "is a file"),
            (str(a_file / "below"), "is a file"),
            (str(link), "is a link"),
            (os.path.abspath(os.sep), "root of a drive"),
            (str(support.PAYLOAD), "inside this installer's own files"),
            (str(inside), "inside this installer's own files"),
            (str(self.root / "to-payload" / "Quorvane"), "inside this installer's own files"),
            (str(self.root / "apps" / ".Quorvane.old-0123abcd"), "uses for itself"),
            (str(self.root / "a\x00b"), "cannot be used"),
            (str(self.root / "a\udc00\ud800"), "cannot be used"),
            (42, "given as text"),
            (["/tmp"], "given as text"),
        ] + [(str(self.root / name), "not empty") for name in odd_markers]
        before = sorted(str(p) for p in self.root.rglob("*"))
        for dest, message in cases:
            with self.subTest(dest=dest):
                with self.assertRaises(install.InstallError) as cm:
                    install.Installer(support.PAYLOAD, dest).run()
                self.assertIn(message, str(cm.exception))
        self.assertFalse(inside.exists())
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
        # Plain words and what to do first; the system's own words apart, as the detail.
        cases = [
            (OSError(errno.ENOSPC, "No space left on device"), 10,
             "Not enough disk space to install into %s. Free some space"),
            (PermissionError(errno.EACCES, "Permission denied"), 0,
             "You may not change %s. Choose a folder you can write to."),
            (OSError(errno.EIO, "Input/output error"), 50,
             "Quorvane could not be installed into %s. Try again, or choose another"),
        ]
        self.earlier_install()
        before = support.payload_files(self.root)
        for error, after, message in cases:
            with self.subTest(error=error.strerror):
                with self.assertRaises(install.InstallError) as cm:
                    install.Installer(support.PAYLOAD, str(self.dest),
                                      open_target=FailingDisk(error, after)).run()
                self.assertIn(message % self.dest, str(cm.exception))
                self.assertNotIn(error.strerror, str(cm.exception))
                self.assertEqual(cm.exception.detail.split(" (")[0], error.strerror)
                self.assertEqual(support.payload_files(self.root), before,
                                 "the earlier install was touched")
                self.assertEqual(leftovers(self.dest.parent), [])

    def test_earlier_install_survives_a_failed_move_into_place(self):
        self.earlier_install()
        before = support.payload_files(self.root)
        real_rename = os.rename

        def rename(src, dst, **kwargs):
            if ".staging-" in str(src):
                raise PermissionError(errno.EACCES, "Permission denied", str(dst))
            return real_rename(src, dst, **kwargs)
        with mock.patch.object(install.os, "rename", rename):
            with self.assertRaises(install.InstallError) as cm:
                install.Installer(support.PAYLOAD, str(self.dest)).run()
        self.assertIn("You may not change", str(cm.exception))
        self.assertIn("Permission denied", cm.exception.detail)
        self.assertEqual(support.payload_files(self.root), before)
        self.assertEqual(leftovers(self.dest.parent), [])

    def test_permission_denied_by_the_file_system(self):
        # Root may write anywhere, so as root the install runs as "nobody".
        locked = self.root / "locked"
        locked.mkdir(mode=0o555)
        self.root.chmod(0o755)
        self.addCleanup(locked.chmod, 0o755)
        # Writable and empty, but its parent is not: the message must say which.
        locked.chmod(0o755)
        (locked / "empty").mkdir(mode=0o777)
        (locked / "empty").chmod(0o777)
        locked.chmod(0o555)
        user = support.Unprivileged(self, self.root / "other")
        code = ("import sys; sys.path.insert(0, sys.argv[1])\n"
                "from quorvane_backend.install import install\n"
                "for dest in sys.argv[2:]:\n"
                "    try:\n"
                "        install.Installer(sys.argv[1] + '/payload', dest).run()\n"
                "    except install.InstallError as e:\n"
                "        print(e)\n")
        p = user.run(code, locked / "Quorvane", locked / "empty")
        self.assertEqual(p.returncode, 0, p.stdout)
        missing, empty = p.stdout.splitlines()
        self.assertIn("You may not create the folder %s." % (locked / "Quorvane"), missing)
        self.assertIn("Choose a folder you can write to", missing)
        self.assertIn("The parent folder %s is not writable" % locked, empty)
        self.assertNotIn("Choose a folder you can write to", empty)
        self.assertEqual(os.listdir(locked), ["empty"])
        self.assertEqual(os.listdir(locked / "empty"), [])

    def test_folders_made_for_the_install_go_when_it_stops_short(self):
        real_mkdir = os.mkdir
        real_open = os.open

        def failing_mkdir(path, *args, **kwargs):
            if ".staging-" in str(path):
                raise OSError(errno.EIO, "Input/output error", str(path))
            return real_mkdir(path, *args, **kwargs)

        def failing_open(path, *args, **kwargs):
            if str(path).endswith(".lock"):
                raise OSError(errno.EIO, "Input/output error", str(path))
            return real_open(path, *args, **kwargs)
        for what, target, fake in [("staging folder", os, ("mkdir", failing_mkdir)),
                                   ("lock", os, ("open", failing_open))]:
            with self.subTest(failing=what):
                dest = self.root / "new" / "deeper" / "Quorvane"
                with mock.patch.object(target, *fake):
                    with self.assertRaises(install.InstallError) as cm:
                        install.Installer(support.PAYLOAD, str(dest)).run()
                self.assertIn("Input/output error", cm.exception.detail)
                self.assertNotIn(".staging-", str(cm.exception))
                self.assertNotIn(".lock", str(cm.exception))
                self.assertFalse((self.root / "new").exists())

    def test_missing_payload_is_a_clear_error(self):
        with self.assertRaises(install.InstallError) as cm:
            install.Installer(self.root / "nothing", str(self.dest)).run()
        self.assertIn("no files to install", str(cm.exception))
        self.assertFalse(self.dest.exists())


class JunctionTest(unittest.TestCase):
    def setUp(self):
        self.root = support.scratch(self)
        self.parent = self.root / "apps"
        self.dest = self.parent / "Quorvane"
        self.parent.mkdir()

    def test_a_junction_counts_as_a_link(self):
        # Modelled: lstat shows a folder with the reparse flag, as Windows does.
        self.dest.mkdir()
        with support.reparse_points("Quorvane"), self.assertRaises(install.InstallError) as cm:
            install.check_destination(str(self.dest))
        self.assertIn("is a link", str(cm.exception))

        staging = hidden_names.make(self.dest, "staging")
        support.write_tree(staging / "junction", {"far.txt": b"in the junction's target"})
        with support.reparse_points("junction"), mock.patch.object(door, "BY_FD", False):
            door.remove_tree(hidden_names.root(staging, self.dest))
        self.assertEqual((staging / "junction" / "far.txt").read_bytes(),
                         b"in the junction's target", "walked into a junction")

        logged = []
        with support.reparse_points(staging.name):
            self.assertEqual(hidden_names.ours(self.dest, logged.append), {})
            recovery.recover(self.dest)
        self.assertTrue(staging.is_dir())
        self.assertIn("a link", logged[0])

        with support.reparse_points(hidden_names.lock_path(self.dest).name), \
                self.assertRaises(lock.InTheWay):
            hidden_names.lock_path(self.dest).write_bytes(b"")
            lock.DestinationLock(self.dest).acquire()


if __name__ == "__main__":
    unittest.main()
