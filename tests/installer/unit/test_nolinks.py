"""The tree removal never follows a link: links in our folders go as links,
folders of no permission go, what cannot go keeps the origin file, a link at
the top stays."""

import os
import unittest
from unittest import mock

import support
from quorvane_backend.fs import door
from quorvane_backend.ownership import hidden_names, origin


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


if __name__ == "__main__":
    unittest.main()
