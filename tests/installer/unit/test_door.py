"""The door: the one place that deletes, moves aside or replaces, and only what it proves ours."""

import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import threading
import unittest
from pathlib import Path
from unittest import mock

import support
from quorvane_backend.fs import door
from quorvane_backend.ownership import hidden_names, origin

ORIGIN = ".quorvane-origin.json"


def origin_bytes(token, product="quorvane"):
    return json.dumps({"product": product, "id": token, "seq": 1}).encode()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def chattr(path, flag):
    """True when the file system took the attribute (ext4 does, tmpfs may not)."""
    return subprocess.run(["chattr", flag, str(path)], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


class DoorCase(unittest.TestCase):
    def setUp(self):
        self.top = support.scratch(self)
        self.dest = self.top / "Quorvane"
        self.dest.mkdir()
        self.outside = self.top / "Documents"
        self.outside.mkdir()
        (self.outside / "letter.txt").write_bytes(b"the user's")

    def both_walks(self):
        """By descriptor, then by name as on Windows."""
        for by_fd in (True, False):
            with self.subTest(by_fd=by_fd), mock.patch.object(door, "BY_FD",
                                                             by_fd and door.BY_FD):
                yield by_fd

    def ours(self, name="trash-0a1b2c3d", token="0a1b2c3d"):
        path = self.top / (".Quorvane." + name)
        path.mkdir()
        (path / ORIGIN).write_bytes(origin_bytes(token))
        return door.Root(path, door.OURS, door.Origin(ORIGIN, "quorvane", token))


class RemoveFileTest(DoorCase):
    def test_only_a_proven_file_goes_and_everything_else_stays_with_a_reason(self):
        dest = door.Root(self.dest, door.DESTINATION)
        fifo_ok = hasattr(os, "mkfifo")
        for _ in self.both_walks():
            (self.dest / "sub").mkdir(exist_ok=True)
            (self.dest / "sub" / "ours.txt").write_bytes(b"v1")
            self.assertTrue(door.remove_file(dest, "sub/ours.txt", door.Listed()))
            self.assertFalse((self.dest / "sub" / "ours.txt").exists())
            self.assertTrue(door.remove_file(dest, "sub/ours.txt", door.Listed()))  # gone

            # A folder on the way swapped for a link: what is behind it is not ours.
            os.rmdir(self.dest / "sub")
            os.symlink(self.outside, self.dest / "sub")
            with self.assertRaises(door.Kept) as caught:
                door.remove_file(dest, "sub/letter.txt", door.Listed())
            self.assertIn("link", caught.exception.why)
            self.assertTrue((self.outside / "letter.txt").exists())
            os.unlink(self.dest / "sub")

            # A link or a FIFO at the name itself.
            os.symlink(self.outside / "letter.txt", self.dest / "link.txt")
            cases = [("link.txt", door.Listed(), "link")]
            if fifo_ok:
                os.mkfifo(self.dest / "fifo")
                cases.append(("fifo", door.Hash(sha(b"")), "plain file"))
            for rel, proof, why in cases:
                with self.assertRaises(door.Kept) as caught:
                    door.remove_file(dest, rel, proof)
                self.assertIn(why, caught.exception.why)
                self.assertTrue(os.path.lexists(self.dest / rel))
                os.unlink(self.dest / rel)
            if fifo_ok:  # listed, yet no plain file: not ours either
                os.mkfifo(self.dest / "fifo")
                with self.assertRaises(door.Kept) as caught:
                    door.remove_file(dest, "fifo", door.Listed())
                self.assertIn("plain file", caught.exception.why)
                self.assertTrue(os.path.lexists(self.dest / "fifo"))
                os.unlink(self.dest / "fifo")
            self.assertEqual((self.outside / "letter.txt").read_bytes(), b"the user's")

    def test_a_file_we_wrote_goes_only_while_it_holds_what_we_wrote(self):
        apps = self.top / "applications"
        apps.mkdir()
        root = door.Root(apps, door.SHORTCUTS)
        for _ in self.both_walks():
            (apps / "q.desktop").write_bytes(b"ours")
            (apps / "edited.desktop").write_bytes(b"edited by the user")
            self.assertTrue(door.remove_file(root, "q.desktop", door.Hash(sha(b"ours"))))
            with self.assertRaises(door.Kept) as caught:
                door.remove_file(root, "edited.desktop", door.Hash(sha(b"ours")))
            self.assertIn("changed since", str(caught.exception))
            self.assertTrue((apps / "edited.desktop").exists())
            os.unlink(apps / "edited.desktop")

    def test_a_weak_proof_is_refused_where_it_proves_nothing(self):
        for kind, proof in ((door.SHORTCUTS, door.Listed()), (door.DESTINATION, door.Regular()),
                            (door.BESIDE, door.Hash("x")), (door.MADE, door.Listed())):
            with self.subTest(kind=kind):
                with self.assertRaises(ValueError):
                    door.remove_file(door.Root(self.top, kind), "Documents/letter.txt", proof)
        for rel in ("../Documents/letter.txt", "/etc/passwd", "a//b", "./x", ""):
            with self.subTest(rel=rel), self.assertRaises(ValueError):
                door.remove_file(door.Root(self.dest, door.DESTINATION), rel, door.Listed())
        self.assertTrue((self.outside / "letter.txt").exists())

    def test_windows_names_that_reach_another_entry_are_refused(self):
        for rel in ("notes.txt.", "notes.txt ", "a:stream", "sub\\x", "CON", "nul.txt",
                    "com1.log"):
            with self.subTest(rel=rel), self.assertRaises(ValueError):
                door.parts_of(rel, windows=True)
        self.assertEqual(door.parts_of("a./b", windows=False), ["a.", "b"])

    def test_a_junction_on_the_way_is_not_passed_on_windows(self):
        (self.dest / "junction").mkdir()
        (self.dest / "junction" / "f").write_bytes(b"behind a junction")
        with mock.patch.object(door, "BY_FD", False), support.reparse_points("junction"):
            with self.assertRaises(door.Kept):
                door.remove_file(door.Root(self.dest, door.DESTINATION), "junction/f",
                                 door.Listed())
        self.assertTrue((self.dest / "junction" / "f").exists())


class RemoveFolderTest(DoorCase):
    def test_only_an_empty_folder_reached_without_a_link_goes(self):
        dest = door.Root(self.dest, door.DESTINATION)
        for _ in self.both_walks():
            (self.outside / "empty").mkdir()
            os.symlink(self.outside, self.dest / "ours")
            # The folder of ours became a link: the user's empty folder behind it stays.
            self.assertFalse(door.remove_folder(dest, "ours/empty"))
            self.assertTrue((self.outside / "empty").is_dir())
            self.assertFalse(door.remove_folder(dest, "ours"))  # the link itself too
            os.unlink(self.dest / "ours")
            (self.outside / "empty").rmdir()
            (self.dest / "ours" / "inner").mkdir(parents=True)
            self.assertFalse(door.remove_folder(dest, "ours"))  # not empty
            self.assertTrue(door.remove_folder(dest, "ours/inner"))
            self.assertTrue(door.remove_folder(dest, "ours"))
            self.assertTrue(door.remove_folder(dest, "ours"))  # gone already
        self.assertTrue(door.remove_folder(dest))  # the destination itself, now empty
        self.assertFalse(self.dest.exists())


class RemoveTreeTest(DoorCase):
    def test_a_folder_of_ours_goes_whole_and_its_links_as_links(self):
        for _ in self.both_walks():
            root = self.ours()
            (Path(root.path) / "a" / "b").mkdir(parents=True)
            (Path(root.path) / "a" / "b" / "f").write_bytes(b"x")
            os.symlink(self.outside, Path(root.path) / "a" / "out")
            os.chmod(Path(root.path) / "a" / "b", 0o000)
            self.assertTrue(door.remove_tree(root))
            self.assertFalse(os.path.lexists(root.path))
            self.assertTrue(door.remove_tree(root))  # nothing there: done
        self.assertEqual((self.outside / "letter.txt").read_bytes(), b"the user's")

    def test_what_has_taken_the_name_is_left_alone(self):
        for _ in self.both_walks():
            root = self.ours()
            path = Path(root.path)
            (path / "f").write_bytes(b"ours")
            # Another id, another product, no origin at all, then a link in its place.
            for data in (origin_bytes("ffffffff"), origin_bytes("0a1b2c3d", "other"), None):
                if data is None:
                    (path / ORIGIN).unlink()
                else:
                    (path / ORIGIN).write_bytes(data)
                with self.assertRaises(door.Kept):
                    door.remove_tree(root)
                self.assertTrue((path / "f").exists())
            for p in path.iterdir():
                p.unlink()
            path.rmdir()
            os.symlink(self.outside, path)
            with self.assertRaises(door.Kept):
                door.remove_tree(root)
            self.assertTrue((self.outside / "letter.txt").exists())
            path.unlink()

    def test_any_depth(self):
        depth = sys.getrecursionlimit() + 500
        for _ in self.both_walks():
            root = self.ours()
            fd = os.open(root.path, os.O_RDONLY)
            try:
                for _ in range(depth):
                    os.mkdir("d", dir_fd=fd)
                    inner = os.open("d", os.O_RDONLY, dir_fd=fd)
                    os.close(fd)
                    fd = inner
            finally:
                os.close(fd)
            self.assertTrue(door.remove_tree(root))

    def test_what_cannot_go_keeps_the_origin_and_the_folder(self):
        # A file that cannot be removed, a folder that can be neither emptied nor
        # removed: the walk ends, and what stays still shows it is ours.
        for by_fd in self.both_walks():
            for rel in ("stuck.txt", "stuck/inner.txt"):
                with self.subTest(rel):
                    root = self.ours("trash-%s-%d" % (by_fd, len(rel)))
                    support.write_tree(root.path, {rel: b"x", "other/f": b"y"})
                    stuck = Path(root.path) / rel.split("/")[0]
                    if not chattr(stuck, "+i"):
                        self.skipTest("the file system here takes no immutable flag")
                    self.addCleanup(chattr, stuck, "-i")
                    self.assertFalse(self.within_a_bound(door.remove_tree, root))
                    self.assertEqual(sorted(os.listdir(root.path)), [ORIGIN, stuck.name])
                    chattr(stuck, "-i")
                    self.assertTrue(door.remove_tree(root))

    def test_what_takes_the_folders_name_while_it_is_emptied_keeps_its_origin(self):
        for _ in self.both_walks():
            root = self.ours()
            path = Path(root.path)
            (path / "f").write_bytes(b"ours")
            moved = path.with_name(path.name + "-moved")
            real = os.scandir

            def scandir(where):
                if not moved.exists():
                    os.rename(path, moved)
                    path.mkdir()
                    (path / ORIGIN).write_bytes(origin_bytes("0a1b2c3d"))
                return real(where)
            with mock.patch.object(os, "scandir", scandir):
                self.assertFalse(door.remove_tree(root))
            self.assertEqual(os.listdir(path), [ORIGIN])
            self.assertIn(ORIGIN, os.listdir(moved))
            shutil.rmtree(path)
            shutil.rmtree(moved)

    def within_a_bound(self, call, *args):
        """call's answer; a walk that never ends fails the test instead of hanging it."""
        answer = []
        walk = threading.Thread(target=lambda: answer.append(call(*args)), daemon=True)
        walk.start()
        walk.join(support.EVENT)
        if walk.is_alive():
            self.fail("%s did not end" % call.__name__)
        return answer[0]


class MoveAndRenameTest(DoorCase):
    def test_listed_files_move_into_our_trash_and_nothing_else_does(self):
        dest = door.Root(self.dest, door.DESTINATION)
        for _ in self.both_walks():
            trash = self.ours()
            (self.dest / "bin").mkdir(exist_ok=True)
            (self.dest / "bin" / "tool").write_bytes(b"v1")
            self.assertTrue(door.move_file(dest, "bin/tool", trash))
            self.assertEqual((Path(trash.path) / "bin" / "tool").read_bytes(), b"v1")
            self.assertFalse(door.move_file(dest, "bin/tool", trash))  # gone already
            os.symlink(self.outside / "letter.txt", self.dest / "bin" / "tool")
            self.assertFalse(door.move_file(dest, "bin/tool", trash))
            os.unlink(self.dest / "bin" / "tool")
            # A trash whose origin is no longer ours takes nothing in.
            (Path(trash.path) / ORIGIN).write_bytes(origin_bytes("ffffffff"))
            (self.dest / "bin" / "tool").write_bytes(b"v1")
            with self.assertRaises(door.Kept):
                door.move_file(dest, "bin/tool", trash)
            self.assertTrue((self.dest / "bin" / "tool").exists())
            (Path(trash.path) / ORIGIN).write_bytes(origin_bytes("0a1b2c3d"))
            self.assertTrue(door.remove_tree(trash))

    def test_a_folder_beside_moves_only_with_its_origin_and_never_onto_an_entry(self):
        beside = door.Root(self.top, door.BESIDE)
        for _ in self.both_walks():
            staging = self.ours("staging-0a1b2c3d")
            proof = staging.origin
            with self.assertRaises(ValueError):
                door.rename(beside, "Documents", beside, "x", None)
            with self.assertRaises(door.Kept):
                door.rename(beside, "Documents", beside, "x", proof)
            with self.assertRaises(FileExistsError):
                door.rename(beside, ".Quorvane.staging-0a1b2c3d", beside, "Documents", proof)
            self.assertTrue(door.rename(beside, ".Quorvane.staging-0a1b2c3d", beside,
                                        ".Quorvane.trash-0a1b2c3d", proof))
            trash = self.top / ".Quorvane.trash-0a1b2c3d"
            self.assertTrue((trash / ORIGIN).exists())
            self.assertTrue(door.remove_tree(door.Root(trash, door.OURS, proof)))


class WriteFileTest(DoorCase):
    def test_new_ours_replaced_and_the_users_file_or_link_left_as_it_is(self):
        apps = self.top / "applications"
        apps.mkdir()
        root = door.Root(apps, door.SHORTCUTS)
        for _ in self.both_walks():
            digest = door.write_file(root, "q.desktop", b"v1", 0o644)
            self.assertEqual((apps / "q.desktop").read_bytes(), b"v1")
            self.assertEqual(stat.S_IMODE(os.stat(apps / "q.desktop").st_mode), 0o644)
            door.write_file(root, "q.desktop", b"v2", 0o755, replaces=door.Hash(digest))
            self.assertEqual((apps / "q.desktop").read_bytes(), b"v2")
            # Edited since, the user's own, a link: each stays as it is.
            (apps / "q.desktop").write_bytes(b"edited")
            os.symlink(self.outside / "letter.txt", apps / "link.desktop")
            for rel, replaces in (("q.desktop", door.Hash(digest)), ("q.desktop", None),
                                  ("link.desktop", door.Hash(digest))):
                with self.subTest(rel=rel), self.assertRaises(door.Kept):
                    door.write_file(root, rel, b"v3", replaces=replaces)
            self.assertEqual((apps / "q.desktop").read_bytes(), b"edited")
            self.assertEqual((self.outside / "letter.txt").read_bytes(), b"the user's")
            self.assertEqual(sorted(os.listdir(apps)), ["link.desktop", "q.desktop"])
            for name in os.listdir(apps):
                os.unlink(apps / name)

    def test_a_damaged_record_is_set_aside_under_a_name_of_its_own(self):
        state = door.Root(self.top, door.STATE)
        (self.top / "journal-x.json").write_bytes(b"[1, 2")
        new = door.set_aside(state, "journal-x.json")
        self.assertTrue(new.startswith("journal-x.json.damaged-"))
        self.assertEqual((self.top / new).read_bytes(), b"[1, 2")
        self.assertFalse((self.top / "journal-x.json").exists())
        with self.assertRaises(ValueError):
            door.set_aside(door.Root(self.top, door.DESTINATION), "Documents/letter.txt")


# The tree removal never follows a link: links in our folders go as links,
# folders of no permission go, what cannot go keeps the origin file, a link at
# the top stays.

# As that user: two staging folders whose inner folders it may not read, write
# or enter, with a link out, removed by each of the two walks.
REMOVE_LOCKED_FOLDERS = r"""
import os, sys
sys.path.insert(0, sys.argv[1])
from quorvane_backend.fs import door
from quorvane_backend.ownership import hidden_names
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
        outside = support.snapshot(self.elsewhere)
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
                self.assertEqual(support.snapshot(self.elsewhere), outside)

    def test_an_ordinary_user_removes_folders_of_no_permission(self):
        # Root may open any folder: only an ordinary user meets these modes.
        self.root.chmod(0o755)
        user = support.Unprivileged(self, self.root / "other")
        work = user.workspace()
        p = user.run(REMOVE_LOCKED_FOLDERS, work / "Quorvane")
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertEqual(p.stdout.split(), ["removed", "removed"])
        self.assertEqual(sorted(os.listdir(work)), ["outside"])
        self.assertEqual(support.mode(work / "outside"), 0o755)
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


if __name__ == "__main__":
    unittest.main()
