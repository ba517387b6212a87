"""Links: nothing we remove, move, chmod or write is followed through one."""

import os
import stat
import sys
import unittest
from pathlib import Path
from unittest import mock

import support
from quorvane_backend import product
from quorvane_backend.fs import localpath, nolinks
from quorvane_backend.install import install
from quorvane_backend.ownership import hidden_names, lock, origin
from quorvane_backend.steps import recovery
from quorvane_backend.web import folder_picker
from quorvane_backend.fs import door


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def snapshot(root):
    """Every entry under root with its mode, kind and bytes, links not followed."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            data = (os.readlink(path) if stat.S_ISLNK(st.st_mode) else
                    Path(path).read_bytes() if stat.S_ISREG(st.st_mode) else None)
            found[os.path.relpath(path, root)] = (st.st_mode, data)
    return found


# As that user: two staging folders whose inner folders it may not read, write
# or enter, with a link out, removed by each of the two walks.
REMOVE_LOCKED_FOLDERS = r"""
import os, sys
sys.path.insert(0, sys.argv[1])
from quorvane_backend.fs import nolinks
from quorvane_backend.ownership import hidden_names, origin
from quorvane_backend.fs import door
dest = sys.argv[2]
outside = os.path.join(os.path.dirname(dest), "outside")
os.mkdir(outside, 0o755)
open(os.path.join(outside, "keep.txt"), "w").close()
for by_fd in (True, False):
    door.BY_FD = by_fd and door.BY_FD
    staging = hidden_names.make(dest, "staging")
    for name, mode in (("ro", 0o555), ("none", 0o000), ("write-only", 0o300)):
        os.makedirs(os.path.join(staging, name, "inner"))
        open(os.path.join(staging, name, "inner", "f"), "w").close()
        os.chmod(os.path.join(staging, name, "inner"), mode)
        os.chmod(os.path.join(staging, name), mode)
    os.symlink(outside, os.path.join(staging, "out"))
    os.chmod(staging, 0o500)
    print("removed" if door.remove_tree(hidden_names.root(staging, dest)) else os.listdir(staging))
"""


class ReparsePoint:
    """What lstat shows on Windows for a junction: a folder with the reparse flag."""

    def __init__(self, st):
        self._st = st
        self.st_mode = stat.S_IFDIR | 0o755
        self.st_file_attributes = 0x400 | 0x10

    def __getattr__(self, name):
        return getattr(self._st, name)


def as_reparse_point(*names):
    """Makes os.lstat show the entries of these names as Windows junctions."""
    real = os.lstat

    def lstat(path, *args, **kwargs):
        st = real(path, *args, **kwargs)
        return ReparsePoint(st) if os.path.basename(str(path)) in names else st
    return mock.patch.object(os, "lstat", lstat)


class LinkTest(unittest.TestCase):
    def setUp(self):
        self.root = support.scratch(self)
        self.parent = self.root / "apps"
        self.dest = self.parent / "Quorvane"
        self.elsewhere = self.root / "elsewhere"
        support.write_tree(self.elsewhere, {"folder/thesis.txt": b"the user's thesis",
                                    "file.txt": b"the user's file"})
        (self.elsewhere / "folder").chmod(0o755)
        (self.elsewhere / "file.txt").chmod(0o644)
        self.parent.mkdir()

    def test_removing_our_folder_removes_links_in_it_as_links(self):
        outside = snapshot(self.elsewhere)
        for by_fd in (True, False):
            with self.subTest(by_descriptor=by_fd), \
                    mock.patch.object(door, "BY_FD", by_fd and door.BY_FD):
                staging = hidden_names.make(self.dest, "staging")
                support.write_tree(staging, {"bin/tool": b"ours", "ro/inner/x": b"ours"})
                (staging / "to-folder").symlink_to(self.elsewhere / "folder")
                (staging / "bin" / "to-file").symlink_to(self.elsewhere / "file.txt")
                os.link(self.elsewhere / "file.txt", staging / "hard")
                (staging / "ro" / "inner").chmod(0o500)
                (staging / "ro").chmod(0o000)
                self.assertTrue(door.remove_tree(hidden_names.root(staging, self.dest)))
                self.assertFalse(os.path.lexists(staging))
                self.assertEqual(snapshot(self.elsewhere), outside)

    def test_an_ordinary_user_removes_folders_of_no_permission(self):
        # Root may open any folder: only an ordinary user meets these modes.
        self.root.chmod(0o755)
        user = support.Unprivileged(self, self.root / "other")
        work = user.workspace()
        p = user.run(REMOVE_LOCKED_FOLDERS, work / "Quorvane")
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertEqual(p.stdout.split(), ["removed", "removed"])
        self.assertEqual(sorted(os.listdir(work)), ["outside"])
        self.assertEqual(mode(work / "outside"), 0o755)
        self.assertEqual(os.listdir(work / "outside"), ["keep.txt"])

    def test_what_cannot_go_keeps_the_origin_file(self):
        for by_fd in (True, False):
            with self.subTest(by_descriptor=by_fd), \
                    mock.patch.object(door, "BY_FD", by_fd and door.BY_FD):
                staging = hidden_names.make(self.dest, "staging")
                support.write_tree(staging, {"held/file": b"cannot go", "free": b"goes"})
                real_unlink = os.unlink

                def unlink(path, *args, **kwargs):
                    if os.path.basename(str(path)) == "file":
                        raise PermissionError(13, "in use", str(path))
                    return real_unlink(path, *args, **kwargs)
                with mock.patch.object(os, "unlink", unlink):
                    self.assertFalse(door.remove_tree(hidden_names.root(staging, self.dest)))
                self.assertEqual(sorted(os.listdir(staging)), [origin.NAME, "held"])
                self.assertEqual(hidden_names.ours(self.dest), {"staging": [staging]})
                self.assertTrue(door.remove_tree(hidden_names.root(staging, self.dest)))

    def test_a_link_at_the_top_is_left_alone(self):
        link = self.parent / "to-folder"
        link.symlink_to(self.elsewhere / "folder")
        with self.assertRaises(door.Kept):
            door.remove_tree(door.Root(link, door.OURS, origin.proof("0123abcd")))
        self.assertTrue(link.is_symlink())
        self.assertEqual((self.elsewhere / "folder" / "thesis.txt").read_bytes(),
                         b"the user's thesis")

    def test_links_with_our_names_are_left_alone_and_logged_at_start(self):
        home = self.root / "home"
        dest = home / ".local" / "share" / product.PRODUCT_ID
        support.earlier_install(dest, {"README.txt": b"v1"}, {"mine.txt": b"mine"})
        other = self.root / "other-install"
        support.earlier_install(other, {"README.txt": b"v1"},
                        {"thesis.txt": b"thesis", "projects/a.txt": b"a"})
        targets = {"staging-abcdef01": self.elsewhere / "folder",
                   "trash-0123abcd": self.elsewhere / "file.txt",
                   "old-12345678": other,
                   "staging-abcdefgh": self.elsewhere / "folder"}  # as earlier versions named it
        for suffix, target in targets.items():
            link = dest.parent / (".%s.%s" % (dest.name, suffix))
            link.symlink_to(target)
            if target.is_dir():
                # Even an origin that matches the name's id does not make a link ours.
                (target / origin.NAME).write_bytes(origin.content(suffix.split("-")[1], 9))
        # The user's own folders, named like ours.
        for name in (".quorvane.staging-20240101", ".quorvane.staging-backup01"):
            support.write_tree(dest.parent / name, {"keep.txt": b"the user's"})
        before = {p: snapshot(p) for p in (self.elsewhere, other)}
        modes = {p: mode(p) for p in (self.elsewhere / "folder", self.elsewhere / "file.txt")}
        b = support.Backend(home=home)
        self.addCleanup(b.stop)
        b.wait_ready()
        self.assertEqual({p: snapshot(p) for p in before}, before)
        self.assertEqual({p: mode(p) for p in modes}, modes)
        self.assertEqual(support.contents(dest), {"README.txt": b"v1", "mine.txt": b"mine"})
        for name in (".quorvane.staging-20240101", ".quorvane.staging-backup01"):
            self.assertEqual((dest.parent / name / "keep.txt").read_bytes(), b"the user's")
        for suffix in targets:
            self.assertTrue((dest.parent / (".%s.%s" % (dest.name, suffix))).is_symlink())
        b.wait_output("a link with a name the installer uses")
        b.stop()

    def test_the_lock_never_writes_into_what_stands_at_its_name(self):
        lock_path = hidden_names.lock_path(self.dest)
        thesis = self.root / "thesis.txt"
        user_file = self.root / "user-file"

        def hard_link():
            thesis.write_bytes(b"x" * 600)
            os.link(thesis, lock_path)

        def of_another_user():
            lock_path.write_bytes(b"")
            os.chown(lock_path, 65534, 65534)

        cases = [
            ("a hard link to the user's file", hard_link, "other names"),
            ("a link to a file", lambda: (user_file.write_bytes(b"mine"),
                                          lock_path.symlink_to(user_file)), "a link"),
            ("a dangling link", lambda: lock_path.symlink_to(self.root / "nowhere"), "a link"),
            ("a folder", lambda: lock_path.mkdir(), "a folder"),
            ("a FIFO", lambda: os.mkfifo(lock_path), "other than a file"),
            ("a file of the user's", lambda: lock_path.write_bytes(b"my notes\n"),
             "not the installer's"),
        ]
        if os.geteuid() == 0:
            cases.append(("a file of another user", of_another_user, "another user"))
        for what, make, why in cases:
            with self.subTest(what):
                make()
                before = snapshot(self.root)
                for attempt in (install.precheck, lambda d: install.Installer(
                        support.PAYLOAD, d).run()):
                    if attempt is install.precheck and "the installer's" in why:
                        continue  # a regular file of ours is told apart only under the lock
                    with self.assertRaises(install.InstallError) as cm:
                        attempt(str(self.dest))
                    message = str(cm.exception)
                    self.assertIn("cannot lock %s" % self.dest, message)
                    self.assertIn(why, message)
                    self.assertIn(str(lock_path), message, "the user must know what to move")
                self.assertEqual(snapshot(self.root), before)
                self.assertFalse(install.held_by_other(self.dest))
                for p in (lock_path, thesis, user_file):
                    if p.is_dir() and not p.is_symlink():
                        p.rmdir()
                    elif os.path.lexists(p):
                        p.unlink()

    def test_a_stale_lock_of_ours_is_taken_over(self):
        lock_path = hidden_names.lock_path(self.dest)
        # Left by a kill: empty (before the pid), this version's, an earlier version's.
        for left in (b"", b"\0quorvane-lock 4242\n", b"\x004242\n"):
            with self.subTest(left=left):
                lock_path.write_bytes(left)
                install.Installer(support.PAYLOAD, str(self.dest)).run()
                self.assertFalse(os.path.lexists(lock_path))
                self.assertEqual(support.leftovers(self.parent), [])

    def test_a_junction_counts_as_a_link(self):
        # Modelled: lstat shows a folder with the reparse flag, as Windows does.
        self.dest.mkdir()
        with as_reparse_point("Quorvane"), self.assertRaises(install.InstallError) as cm:
            install.check_destination(str(self.dest))
        self.assertIn("is a link", str(cm.exception))

        staging = hidden_names.make(self.dest, "staging")
        support.write_tree(staging / "junction", {"far.txt": b"in the junction's target"})
        with as_reparse_point("junction"), mock.patch.object(door, "BY_FD", False):
            door.remove_tree(hidden_names.root(staging, self.dest))
        self.assertEqual((staging / "junction" / "far.txt").read_bytes(),
                         b"in the junction's target", "walked into a junction")

        logged = []
        with as_reparse_point(staging.name):
            self.assertEqual(hidden_names.ours(self.dest, logged.append), {})
            recovery.recover(self.dest)
        self.assertTrue(staging.is_dir())
        self.assertIn("a link", logged[0])

        with as_reparse_point(hidden_names.lock_path(self.dest).name), \
                self.assertRaises(lock.InTheWay):
            hidden_names.lock_path(self.dest).write_bytes(b"")
            lock.DestinationLock(self.dest).acquire()


class SharePathTest(unittest.TestCase):
    def test_install_and_picker_refuse_shares_and_device_paths_alike(self):
        for text in [r"\\server\share\Quorvane", r"\\?\C:\Quorvane", r"\\.\C:\Quorvane",
                     "//server/share/Quorvane", r"C:relative", r"\Quorvane"]:
            with self.subTest(text=text):
                with self.assertRaises(folder_picker.FolderError) as picker:
                    folder_picker.clean_path(text, "win32")
                with mock.patch.object(sys, "platform", "win32"), \
                        self.assertRaises(install.InstallError) as installing:
                    install.check_destination(text)
                self.assertEqual(str(installing.exception), localpath.ONLY_DRIVES)
                self.assertEqual(str(picker.exception), localpath.ONLY_DRIVES)
        self.assertIsNone(localpath.problem(r"C:\Users\ana\Quorvane", "win32"))
        self.assertIsNone(localpath.problem(r"\\server\share", "linux"))


if __name__ == "__main__":
    unittest.main()
