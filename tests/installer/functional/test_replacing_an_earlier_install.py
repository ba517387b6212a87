"""Reinstalling: only what the earlier install put there is replaced."""

import os
import shutil
import stat
import unittest
from pathlib import Path
from unittest import mock

import support
from quorvane_backend import product
from quorvane_backend.install import install
from quorvane_backend.ownership import marker
from quorvane_backend.steps import carry_over, recovery
from quorvane_backend.web import job


# Installs, adds a read-only folder of the user's, then reinstalls twice.
READ_ONLY_FOLDER = r"""
import os, sys
sys.path.insert(0, sys.argv[1])
from quorvane_backend.install import install
from quorvane_backend.web import job
payload, dest = sys.argv[1] + "/payload", sys.argv[2]
install.Installer(payload, dest).run()
archive = os.path.join(dest, "archive")
os.mkdir(archive)
with open(os.path.join(archive, "old.txt"), "w") as f:
    f.write("kept")
os.chmod(archive, 0o555)
for _ in range(2):
    installer = install.Installer(payload, dest)
    installer.run()
    print(job.done_message(dest, installer))
"""


class ReplaceTest(unittest.TestCase):
    def setUp(self):
        self.root = support.scratch(self)
        self.payload = self.root / "payload"
        self.new = {"README.txt": b"v2", "bin/tool": b"v2", "bin/extra": b"v2",
                    "docs/guide.txt": b"v2", "manual": b"v2 is one file",
                    "plugins/std.dll": b"v2"}
        support.write_tree(self.payload, self.new)
        self.dest = self.root / "Quorvane"

    def install(self):
        installer = install.Installer(self.payload, str(self.dest))
        installer.run()
        files = support.payload_files(self.dest)
        listed = [rel for rel in marker.read(self.dest)["files"]
                  if not rel.startswith(support.UNINSTALLER_PREFIX)]
        del files[product.MARKER_FILE]
        return installer, files, listed

    def test_only_listed_files_are_replaced_and_the_users_come_along(self):
        ours = {"README.txt": b"v1", "bin/tool": b"v1", "obsolete.txt": b"v1",
                "old-dir/a.dll": b"v1", "docs/guide.txt": b"v1",
                "manual/index.html": b"v1", "guide.pdf": b"v1", "LICENSE": b"v1"}
        users = {
            "my-notes.txt": b"mine",
            "docs/mine.txt": b"mine, in a folder we share",
            "old-dir/mine.cfg": b"mine, in a folder the new version dropped",
            "data/deep/x.bin": b"a folder of mine",
            "bin/extra": b"mine, where the new version puts a file",
            "manual/my-bookmarks.txt": b"mine, where the new version has a file",
            "plugins/mine.dll": b"mine, in a folder the new version brings",
            "plugins/std.dll": b"mine, named as a new file",
            # Listed files that the user turned into folders are theirs now.
            "guide.pdf/notes.txt": b"mine, where the old version had a file",
            "README.txt/draft.txt": b"mine, where both versions have a file",
        }
        turned_into_folders = ("guide.pdf", "README.txt")
        support.earlier_install(self.dest, ours, {rel: data for rel, data in users.items()
                                          if rel.split("/")[0] not in turned_into_folders})
        for turned in turned_into_folders:
            (self.dest / turned).unlink()
        support.write_tree(self.dest, users)
        (self.dest / "shortcut").symlink_to("/nowhere/at/all")
        (self.dest / "empty-of-mine").mkdir()

        installer, files, listed = self.install()
        kept = {"bin/extra": "bin/extra (your copy)",
                "README.txt": "README.txt (your copy)",
                "manual": "manual (your copy)",
                "plugins/std.dll": "plugins/std (your copy).dll"}
        expected = dict(self.new)
        for rel, data in users.items():
            for was, now in kept.items():
                if rel == was or rel.startswith(was + "/"):
                    rel = now + rel[len(was):]
            expected[rel] = data
        self.assertEqual(files, expected)
        self.assertEqual(sorted(listed), sorted(self.new), "the marker lists only ours")
        self.assertEqual(os.readlink(self.dest / "shortcut"), "/nowhere/at/all")
        self.assertTrue((self.dest / "empty-of-mine").is_dir())
        self.assertEqual(sorted(installer.kept), sorted(kept.items()))
        self.assertEqual(installer.left, [])
        self.assertTrue(installer.replaced)
        self.assertEqual(support.leftovers(self.root), [])
        message = job.done_message(self.dest, installer)
        self.assertIn("bin/extra as bin/extra (your copy)", message)

        # The next reinstall finds the same files again and renames nothing more.
        (self.dest / "bin" / "tool").write_bytes(b"changed by the user")
        installer, again, _ = self.install()
        self.assertEqual(again, expected)
        self.assertEqual(installer.kept, [])

    def test_a_file_in_use_waits_in_the_earlier_copy_for_the_next_run(self):
        support.earlier_install(self.dest, {"README.txt": b"v1"},
                        {"open.txt": b"held open", "free.txt": b"mine"})
        for run in range(3):
            # Every run while the file is held says so, and keeps the copy it is in.
            with self.subTest(run=run), support.held_open("open.txt"):
                installer, files, _ = self.install()
                self.assertEqual(installer.left, ["open.txt"])
                self.assertEqual(files, dict(self.new, **{"free.txt": b"mine"}))
                self.assertIn("1 of your own files there could not be moved",
                              job.done_message(self.dest, installer))
                self.assertEqual([n.split("-")[0] for n in support.leftovers(self.root)],
                                 [".Quorvane.old"], "the earlier copy must stay")
        # Once the file is free, the next run brings it over.
        recovery.recover(self.dest)
        self.assertEqual(support.contents(self.dest),
                         dict(self.new, **{"free.txt": b"mine", "open.txt": b"held open"}))
        self.assertEqual(support.leftovers(self.root), [])

    def test_a_read_only_folder_of_the_users_comes_over(self):
        # Root may move any folder: the fault shows only for an ordinary user.
        self.root.chmod(0o755)
        user = support.Unprivileged(self, self.root / "other")
        work = user.workspace()
        dest = work / "Quorvane"
        p = user.run(READ_ONLY_FOLDER, dest)
        self.assertEqual(p.returncode, 0, p.stdout)
        for message in p.stdout.splitlines():
            self.assertNotIn("could not be moved", message)
        self.assertEqual(stat.S_IMODE(os.lstat(dest / "archive").st_mode), 0o555)
        self.assertEqual((dest / "archive" / "old.txt").read_text(), "kept")
        self.assertEqual(support.leftovers(work), [])

    def test_a_folder_that_cannot_be_read_keeps_the_earlier_copy(self):
        # docs/ is shared with the new version, so the user's files in it are
        # looked for one by one; if that folder cannot be listed they may be there.
        support.earlier_install(self.dest, {"README.txt": b"v1", "docs/guide.txt": b"v1"},
                        {"docs/mine.txt": b"mine", "free.txt": b"mine too"})
        real_listdir = os.listdir

        def listdir(path):
            if Path(path).name == "docs" and ".old-" in Path(path).parent.name:
                raise PermissionError(13, "Access is denied", str(path))
            return real_listdir(path)
        with mock.patch.object(carry_over.os, "listdir", listdir):
            installer, files, _ = self.install()
        self.assertEqual(installer.left, ["docs"])
        self.assertEqual(files, dict(self.new, **{"free.txt": b"mine too"}))
        self.assertEqual([n.split("-")[0] for n in support.leftovers(self.root)],
                         [".Quorvane.old"], "the earlier copy must stay")
        recovery.recover(self.dest)
        self.assertEqual(support.contents(self.dest)["docs/mine.txt"], b"mine")
        self.assertEqual(support.leftovers(self.root), [])

    def test_a_taken_kept_name_is_followed_by_a_numbered_one(self):
        # The name is taken by a file of the new version, or by a link of the
        # user's that leads nowhere (it sorts first, so it has moved over already).
        taken = "notes (your copy).txt"
        for taken_by in ("new version", "dangling link"):
            with self.subTest(taken_by=taken_by):
                for folder in (self.payload, self.dest):
                    if folder.exists():
                        shutil.rmtree(folder)
                support.write_tree(self.payload, dict(self.new, **{"notes.txt": b"v2"}))
                support.earlier_install(self.dest, {"README.txt": b"v1"}, {"notes.txt": b"mine"})
                if taken_by == "new version":
                    (self.payload / taken).write_bytes(b"v2")
                else:
                    (self.dest / taken).symlink_to("/nowhere/at/all")
                installer, files, _ = self.install()
                self.assertEqual(files["notes (your copy 2).txt"], b"mine")
                self.assertEqual(installer.kept, [("notes.txt", "notes (your copy 2).txt")])
                if taken_by == "dangling link":
                    self.assertEqual(os.readlink(self.dest / taken), "/nowhere/at/all")

    def test_a_junction_moves_as_one_entry(self):
        # Windows junctions look like folders to lstat; their target must stay put.
        target = self.root / "elsewhere"
        support.write_tree(target, {"big.dat": b"the user's data, not in the install"})
        support.earlier_install(self.dest, {"README.txt": b"v1", "plugins/a.dll": b"v1"}, {})
        (self.dest / "plugins" / "a.dll").unlink()
        (self.dest / "plugins").rmdir()
        (self.dest / "plugins").symlink_to(target, target_is_directory=True)
        real_lstat = os.lstat

        class AsJunction:
            def __init__(self, st):
                self._st = st
                self.st_mode = stat.S_IFDIR | 0o755
                self.st_file_attributes = 0x400

            def __getattr__(self, name):
                return getattr(self._st, name)

        def lstat(path, *args, **kwargs):
            st = real_lstat(path, *args, **kwargs)
            return AsJunction(st) if Path(path).name == "plugins" and stat.S_ISLNK(
                st.st_mode) else st
        with mock.patch.object(carry_over.os, "lstat", lstat):
            self.install()
        self.assertEqual(os.listdir(target), ["big.dat"])
        self.assertEqual(os.readlink(self.dest / "plugins (your copy)"), str(target))

    def test_files_not_listed_by_a_marker_entry_are_the_users(self):
        # Entries that are not plain relative paths must not make us delete anything.
        support.earlier_install(self.dest, {"README.txt": b"v1"}, {"notes.txt": b"mine"})
        data = (self.dest / product.MARKER_FILE).read_text()
        (self.dest / product.MARKER_FILE).write_text(data.replace(
            '"README.txt"', '"README.txt", "../outside.txt", "/abs", "./notes.txt", '
                            '"notes.txt/", 7, "a//b"'))
        (self.root / "outside.txt").write_text("not ours at all")
        _, files, _ = self.install()
        self.assertEqual(files, dict(self.new, **{"notes.txt": b"mine"}))
        self.assertEqual((self.root / "outside.txt").read_text(), "not ours at all")


if __name__ == "__main__":
    unittest.main()
