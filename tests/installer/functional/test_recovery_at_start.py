"""Recovery after a killed installer or uninstall, and after a kill in that
recovery too: nothing of ours is left for good, none of the user's files lost."""

import itertools
import json
import os
import shutil
import tempfile
import unittest
from pathlib import Path
from unittest import mock

import support
from support import KILLED, NEW, OURS, PREPARE, STEPS, USERS, Home, kill_install_at, tree
from quorvane_backend import product
from quorvane_backend.fs import door
from quorvane_backend.install import install
from quorvane_backend.ownership import hidden_names, inprogress, marker, origin
from quorvane_backend.steps import recovery
from quorvane_backend.system import holders


class _KilledUpdateScratch:
    """A scratch folder with the new payload, and apps/Quorvane to install it into."""

    def setUp(self):
        self.root = support.scratch(self)
        self.payload = self.root / "payload"
        support.write_tree(self.payload, NEW)
        self.parent = self.root / "apps"
        self.dest = self.parent / "Quorvane"


class KilledInstallTest(_KilledUpdateScratch, unittest.TestCase):

    def test_every_kill_point_is_recovered_without_losing_a_file(self):
        earlier = dict(OURS, **USERS)
        updated = dict(NEW, **USERS)
        # kill point, what it leaves, what recovery must end with, restored?
        cases = [
            ("locked", set(), earlier, False),           # only the lock file is there
            ("before-origin", {"staging"}, earlier, False),
            ("copying", {"staging"}, earlier, False),
            ("rename-1", {"staging"}, earlier, False),   # copy done, nothing moved yet
            ("rename-2", {"staging", "old"}, earlier, True),  # destination missing
            ("rename-3", {"old"}, updated, False),       # new one in place, user's files not
            ("rename-4", {"old"}, updated, False),       # half of the user's files moved
            ("rename-5", {"old"}, updated, False),       # all moved, earlier not deleted
            ("removing", {"trash"}, updated, False),     # killed while deleting
        ]
        for point, debris, expected, restored in cases:
            with self.subTest(killed=point):
                if self.parent.exists():
                    shutil.rmtree(self.parent)
                support.earlier_install(self.dest, OURS, USERS)
                kill_install_at(point, self.payload, self.dest)
                self.assertEqual(set(hidden_names.candidates(self.dest)), debris)
                if point == "rename-2":
                    self.assertFalse(self.dest.exists())

                outcome = recovery.recover(self.dest)
                self.assertEqual(support.contents(self.dest), expected)
                self.assertEqual(outcome.restored, restored)
                self.assertEqual(support.leftovers(self.parent), [])
                self.assertIsNotNone(marker.read(self.dest))
                # And the next install goes through as usual.
                install.Installer(self.payload, str(self.dest)).run()
                self.assertEqual(support.contents(self.dest), updated)
                self.assertEqual(support.leftovers(self.parent), [])

    def test_installing_recovers_the_chosen_destination_first(self):
        support.earlier_install(self.dest, OURS, USERS)
        kill_install_at("rename-2", self.payload, self.dest)
        installer = install.Installer(self.payload, str(self.dest))
        installer.run()
        self.assertTrue(installer.recovered.restored)
        self.assertTrue(installer.replaced, "the restored install was replaced")
        self.assertEqual(support.contents(self.dest), dict(NEW, **USERS))
        self.assertEqual(support.leftovers(self.parent), [])

    def test_an_install_clears_the_folder_a_kill_left_before_its_origin_file(self):
        support.earlier_install(self.dest, OURS, USERS)
        kill_install_at("before-origin", self.payload, self.dest)
        self.assertEqual(set(hidden_names.candidates(self.dest)), {"staging"})
        install.Installer(self.payload, str(self.dest)).run()
        self.assertEqual(support.contents(self.dest), dict(NEW, **USERS))
        self.assertEqual(support.leftovers(self.parent), [])

    def test_what_is_not_ours_or_not_whole_is_left_alone(self):
        support.earlier_install(self.dest, OURS, USERS)
        alike = [".Quorvane.staging-xyz", ".Quorvane.old-notes", "Quorvane.old-0123abcd",
                 ".Quorvane2.staging-0123abcd", ".Quorvane.old-0123abcd",
                 # Our names' form, but nothing shows we made them: the user's own.
                 ".Quorvane.staging-20240101", ".Quorvane.staging-backup01",
                 ".Quorvane.trash-89abcdef", ".Quorvane.staging-k3_x9zqa",
                 ".Quorvane.staging-0badf00d", ".Quorvane.old-20240101"]
        for name in alike:
            support.write_tree(self.parent / name, {"keep.txt": b"not debris"})
        # An origin file that names another folder; a whole install copied aside.
        (self.parent / ".Quorvane.staging-0badf00d" / origin.NAME).write_bytes(
            origin.content("12345678", 1))
        (self.parent / ".Quorvane.old-20240101" / product.MARKER_FILE).write_bytes(
            marker.content(["keep.txt"]))
        ours = [hidden_names.make(self.dest, "staging"), hidden_names.make(self.dest, "trash")]
        for path in ours:
            support.write_tree(path, {"half.txt": b"debris"})
        logged = []
        recovery.recover(self.dest, logged.append)
        self.assertEqual(sum("Left alone" in line for line in logged), 5, logged)
        self.assertEqual([p for p in ours if p.exists()], [])
        for name in alike:
            with self.subTest(name=name):
                self.assertEqual((self.parent / name / "keep.txt").read_bytes(), b"not debris")
        self.assertEqual(support.contents(self.dest), dict(OURS, **USERS))

    def test_a_malformed_origin_file_leaves_its_folder_alone_and_blocks_nothing(self):
        support.earlier_install(self.dest, OURS, USERS)
        def good(token, **changed):
            return json.dumps(dict({"product": product.PRODUCT_ID, "id": token, "seq": 1},
                                   **changed)).encode()
        malformed = {  # each as a function of the token the folder's name ends in
            "not JSON": lambda t: b"{",
            "empty": lambda t: b"",
            "a list": lambda t: b"[1]",
            "another product": lambda t: good(t, product="other"),
            "no id": lambda t: good(None),
            "id a number": lambda t: good(5),
            "seq as text": lambda t: good(t, seq="1"),
            "seq negative": lambda t: good(t, seq=-1),
            "seq true": lambda t: good(t, seq=True),
            "seq a fraction": lambda t: good(t, seq=1.5),
            "too big": lambda t: good(t, pad="x" * origin.MAX_SIZE),
            "a folder": None,
        }
        folders = []
        for i, (case, data) in enumerate(malformed.items()):
            kind = ("staging", "trash", "old")[i % 3]
            token = "%08x" % (0xabc00 + i)
            path = hidden_names.path_for(self.dest, kind, token)
            # An earlier copy that would be carried over, were it taken for ours.
            support.write_tree(path, {"keep.txt": b"not debris", product.MARKER_FILE:
                              marker.content(["keep.txt"])})
            if data is None:
                (path / origin.NAME).mkdir()
            else:
                (path / origin.NAME).write_bytes(data(token))
            folders.append((case, path))
        debris = hidden_names.make(self.dest, "trash")
        support.write_tree(debris, {"half.txt": b"debris"})
        logged = []
        recovery.recover(self.dest, logged.append)
        self.assertFalse(debris.exists(), "recovery goes on past them")
        for case, path in folders:
            with self.subTest(case=case):
                self.assertEqual((path / "keep.txt").read_bytes(), b"not debris")
                self.assertTrue(any("Left alone %s" % path in line for line in logged), logged)
        self.assertEqual(support.contents(self.dest), dict(OURS, **USERS))
        # And the next install goes ahead beside them.
        install.Installer(self.payload, str(self.dest)).run()
        self.assertEqual(support.contents(self.dest), dict(NEW, **USERS))
        for case, path in folders:
            self.assertEqual((path / "keep.txt").read_bytes(), b"not debris", case)

    def test_started_backend_restores_and_tells_the_page(self):
        home = self.root / "home"
        dest = home / ".local" / "share" / product.PRODUCT_ID
        support.earlier_install(dest, OURS, USERS)
        kill_install_at("rename-2", self.payload, dest)
        self.assertFalse(dest.exists())
        b = support.Backend(home=home)
        self.addCleanup(b.stop)
        b.wait_ready()
        self.assertEqual(support.contents(dest), dict(OURS, **USERS))
        self.assertEqual(support.leftovers(dest.parent), [])
        _, info = b.api("GET", "/api/info")
        self.assertIn("put back", info["state"]["notice"])
        self.assertIn(str(dest), info["state"]["notice"])
        self.assertTrue(b.lines[0].startswith(support.PREFIX), "the ready line comes first")


RECOVER = r"""
import sys
sys.path.insert(0, sys.argv[1])
from quorvane_backend.steps import recovery
outcome = recovery.recover(sys.argv[2], print)
print("restored" if outcome.restored else "not restored", len(outcome.left))
"""


class OrderAndRecordTest(unittest.TestCase):
    def setUp(self):
        self.root = support.scratch(self)
        self.parent = self.root / "apps"
        self.dest = self.parent / "Quorvane"

    def payload(self, version):
        folder = self.root / ("payload-" + version)
        support.write_tree(folder, {"README.txt": version.encode(), "bin/tool": version.encode()})
        return folder

    def test_recovery_never_puts_an_older_version_back(self):
        # A copy of 1.0 waits beside 2.0 for a file a program holds open; then an
        # install of 3.0 is killed between its two renames.
        support.earlier_install(self.dest, {"README.txt": b"1.0", "bin/tool": b"1.0"},
                        {"open.txt": b"held open", "mine.txt": b"mine"})
        with support.held_open("open.txt"):
            install.Installer(self.payload("2.0"), str(self.dest)).run()
        (old_one,) = hidden_names.ours(self.dest)["old"]
        # Times say nothing: this copy looks newest by them.
        os.utime(old_one, (4e9, 4e9))
        kill_install_at("into-place", self.payload("3.0"), self.dest,
                        env={"QRV_STUCK": "open.txt"})
        self.assertFalse(self.dest.exists())
        self.assertEqual(len(hidden_names.ours(self.dest)["old"]), 2)

        outcome = recovery.recover(self.dest)
        self.assertTrue(outcome.restored)
        self.assertEqual(support.contents(self.dest), {"README.txt": b"2.0", "bin/tool": b"2.0",
                                               "mine.txt": b"mine", "open.txt": b"held open"})
        self.assertEqual(support.leftovers(self.parent), [])

    def test_start_recovers_beside_every_folder_an_install_was_going_on_in(self):
        home = self.root / "home"
        support.earlier_install(self.dest, OURS, USERS)
        env = {"HOME": str(home), "XDG_STATE_HOME": ""}
        kill_install_at("rename-2", self.payload("2.0"), self.dest, env=env)
        self.assertFalse(self.dest.exists())
        b = support.Backend(home=home)
        self.addCleanup(b.stop)
        b.wait_ready()
        self.assertEqual(support.contents(self.dest), dict(OURS, **USERS))
        self.assertEqual(support.leftovers(self.parent), [])
        _, info = b.api("GET", "/api/info")
        self.assertIn(str(self.dest), info["state"]["notice"])
        # Clean now, so the record is gone: the next start looks only at the default.
        state = home / ".local" / "state" / (product.PRODUCT_ID + "-installer")
        self.assertEqual(os.listdir(state / "in-progress"), [])


    def test_the_start_says_when_files_of_the_users_still_wait(self):
        from quorvane_backend.web.app import App
        data = self.root / "data"
        dest = data / product.PRODUCT_ID
        support.earlier_install(dest, {"README.txt": b"1.0"}, {"open.txt": b"held open"})
        with mock.patch.dict(os.environ, {"XDG_DATA_HOME": str(data)}), \
                support.held_open("open.txt"):
            install.Installer(self.payload("2.0"), str(dest)).run()
            app = App("token")
            app.recover_at_start().join(10)
        notice = app.job.state.snapshot()["notice"]
        self.assertIn("1 of your own files from an earlier install of %s" % dest, notice)
        self.assertEqual(len(hidden_names.ours(dest)["old"]), 1)

    def test_one_record_for_every_spelling_of_the_folder(self):
        dest = self.root / "apps" / "Quorvane"
        for spelling in (str(dest), str(dest) + os.sep, str(dest.parent / "." / "Quorvane")):
            inprogress.record(spelling)
        self.assertEqual(len([d for d in inprogress.recorded()
                              if os.path.normpath(d) == str(dest)]), 1)
        inprogress.forget(dest)
        self.assertEqual([d for d in inprogress.recorded() if os.path.normpath(d) == str(dest)],
                         [])

    def test_the_record_is_written_whole_and_never_through_a_link(self):
        state = self.root / "state"
        with mock.patch.dict(os.environ, {"XDG_STATE_HOME": str(state)}):
            inprogress.record(self.dest, [".Quorvane.staging-0123abcd"])
            self.assertEqual(inprogress.recorded(), [str(self.dest)])
            self.assertEqual(inprogress.planned_names(self.dest), [".Quorvane.staging-0123abcd"])
            folder = Path(product.state_dir(), inprogress.FOLDER)
            (final,) = folder.iterdir()
            victim = self.root / "victim"
            victim.write_text("the user's")
            final.unlink()
            final.symlink_to(victim)
            inprogress.record(self.dest)
            self.assertEqual(victim.read_text(), "the user's")
            self.assertFalse(final.is_symlink())
            self.assertEqual(inprogress.planned_names(self.dest), [])
            inprogress.forget(self.dest)
            # The link was set aside under a name of its own, as it was.
            (aside,) = folder.iterdir()
            self.assertIn(".damaged-", aside.name)
            self.assertEqual(os.readlink(aside), str(victim))
            aside.unlink()
            # A link in place of the state folder: nothing is made or written through it.
            elsewhere = self.root / "elsewhere"
            elsewhere.mkdir()
            folder.rmdir()
            folder.parent.rmdir()
            folder.parent.symlink_to(elsewhere)
            with self.assertRaises(OSError):
                inprogress.record(self.dest)
            self.assertEqual(os.listdir(elsewhere), [])


class LargePayloadKillTest(unittest.TestCase):
    """Kills during an upgrade from a small install to one of 20,000 files."""

    FILES = 20000

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        cls.payload = Path(cls._tmp.name) / "payload"
        for i in range(cls.FILES):
            folder = cls.payload / ("part%02d" % (i % 40))
            folder.mkdir(parents=True, exist_ok=True)
            (folder / ("file%05d.txt" % i)).write_bytes(b"v2")
        for folder, _, _ in os.walk(cls._tmp.name):
            os.chmod(folder, 0o755)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def setUp(self):
        self.root = support.scratch(self)
        self.users = {"mine/note%03d.txt" % i: b"mine" for i in range(300)}
        self.users["part01/my-own.txt"] = b"mine, in a folder the new version brings"

    def killed_upgrade(self, point, user=None):
        work = self.root / (point + ("-as-" + user.user if user and user.user else ""))
        dest = work / "Quorvane"
        support.earlier_install(dest, OURS, self.users)
        if user:
            user.own(work)
        kill_install_at(point, self.payload, dest, user=user)
        return dest

    def test_every_user_file_survives(self):
        new = support.payload_files(self.payload)
        cases = [("rename-2", dict(OURS, **self.users), True),     # destination missing
                 ("rename-3", dict(new, **self.users), False)]     # user's files not moved
        for point, expected, restored in cases:
            with self.subTest(killed=point):
                dest = self.killed_upgrade(point)
                self.assertEqual(recovery.recover(dest).restored, restored)
                self.assertEqual(support.contents(dest), expected)
                self.assertEqual(support.leftovers(dest.parent), [])
        # And a payload this large installs again over itself.
        installer = install.Installer(self.payload, str(dest))
        installer.run()
        self.assertTrue(installer.replaced)
        self.assertEqual(support.contents(dest), dict(new, **self.users))
        self.assertEqual(support.leftovers(dest.parent), [])

    def test_as_a_user_without_privileges(self):
        self.root.chmod(0o755)
        user = support.Unprivileged(self, self.root / "other")
        dest = self.killed_upgrade("rename-3", user)
        p = user.run(RECOVER, dest)
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertIn("not restored 0", p.stdout)
        self.assertEqual(support.contents(dest), dict(support.payload_files(self.payload),
                                              **self.users))
        self.assertEqual(support.leftovers(dest.parent), [])


class EarlierCopiesTest(unittest.TestCase):
    def setUp(self):
        self.parent = support.scratch(self)
        self.dest = self.parent / "Quorvane"

    def earlier_copy(self, token, seq, ours, users):
        """An earlier install moved aside, as an install leaves it, made seq-th."""
        path = hidden_names.path_for(self.dest, "old", token)
        support.earlier_install(path, ours, users)
        origin.write(path, token, seq)
        return path

    def test_the_newest_of_two_earlier_copies_comes_back(self):
        # Both orders of name, so neither the name nor the listing decides.
        for older, newer in (("0000000a", "ffffffff"), ("ffffffff", "0000000a")):
            with self.subTest(older=older):
                for p in list(self.parent.iterdir()):
                    shutil.rmtree(p)
                self.earlier_copy(older, 1, {"README.txt": b"older"}, {})
                self.earlier_copy(newer, 2, {"README.txt": b"newer"}, {"my-notes.txt": b"mine"})
                self.assertTrue(recovery.recover(self.dest).restored)
                self.assertEqual(support.contents(self.dest),
                                 {"README.txt": b"newer", "my-notes.txt": b"mine"})

    def test_a_complete_copy_beside_a_folder_without_our_marker_stays(self):
        # The destination is someone else's folder now: nothing of the copy goes there.
        support.write_tree(self.dest, {"theirs.txt": b"not an install of ours"})
        old = self.earlier_copy("0123abcd", 1, OURS, USERS)
        before = support.contents(old)
        outcome = recovery.recover(self.dest)
        self.assertFalse(outcome)
        self.assertEqual(support.contents(self.dest), {"theirs.txt": b"not an install of ours"})
        self.assertEqual(support.contents(old), before)
        self.assertIsNotNone(marker.read(old))

    def test_a_copy_of_ours_without_its_marker_is_left_for_a_person(self):
        # Ours by its origin file, but nothing tells its files from the user's.
        support.earlier_install(self.dest, OURS, {})
        installed = support.contents(self.dest)
        old = self.earlier_copy("0123abcd", 1, OURS, USERS)
        (old / product.MARKER_FILE).unlink()
        before = support.contents(old)
        for dest_there in (True, False):
            with self.subTest(destination=dest_there):
                if not dest_there:
                    shutil.rmtree(self.dest)
                recovery.recover(self.dest)
                self.assertEqual(support.contents(old), before)
                self.assertEqual(self.dest.exists(), dest_there)
                if dest_there:
                    self.assertEqual(support.contents(self.dest), installed)


class LinksAtStartTest(unittest.TestCase):
    def setUp(self):
        self.root = support.scratch(self)
        self.elsewhere = self.root / "elsewhere"
        support.write_tree(self.elsewhere, {"folder/thesis.txt": b"the user's thesis",
                                            "file.txt": b"the user's file"})
        (self.elsewhere / "folder").chmod(0o755)
        (self.elsewhere / "file.txt").chmod(0o644)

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
        before = {p: support.snapshot(p) for p in (self.elsewhere, other)}
        modes = {p: support.mode(p) for p in (self.elsewhere / "folder", self.elsewhere / "file.txt")}
        b = support.Backend(home=home)
        self.addCleanup(b.stop)
        b.wait_ready()
        self.assertEqual({p: support.snapshot(p) for p in before}, before)
        self.assertEqual({p: support.mode(p) for p in modes}, modes)
        self.assertEqual(support.contents(dest), {"README.txt": b"v1", "mine.txt": b"mine"})
        for name in (".quorvane.staging-20240101", ".quorvane.staging-backup01"):
            self.assertEqual((dest.parent / name / "keep.txt").read_bytes(), b"the user's")
        for suffix in targets:
            self.assertTrue((dest.parent / (".%s.%s" % (dest.name, suffix))).is_symlink())
        b.wait_output("a link with a name the installer uses")
        b.stop()


# Kill-safe twice: a kill during the recovery of an earlier kill leaves nothing
# of ours for good. After the next complete run only the install is there:
# nothing of ours beside the destination, no origin file inside it, no record
# left waiting.

# Runs a recovery (or an uninstall) in the door mode given and ends the
# process just before its n-th change to the file system (0: never), as a
# kill at that instant would. Prints each change's kind, so the caller knows
# what there is to hit. The os functions are wrapped after the imports and
# the mode is set by hand: the door's check of them at import sees the real ones.
KILL_AT_CHANGE = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
from quorvane_backend.fs import door
from quorvane_backend.steps import recovery
from quorvane_backend.uninstall import uninstall
what, mode, n, dest = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
door.BY_FD = {"by descriptor": door.BY_FD, "by name": False}[mode]
""" + support.NOBODY_HOLDS + r"""
done = []

def seam(kind, real):
    def change(*args, **kwargs):
        done.append(kind)
        if len(done) == n:
            os._exit(9)
        return real(*args, **kwargs)
    return change

for kind in ("rename", "replace", "unlink", "rmdir", "mkdir", "link"):
    setattr(os, kind, seam(kind, getattr(os, kind)))
real_open = os.open
create = seam("create", real_open)
os.open = lambda path, flags, *a, **k: (create if flags & os.O_CREAT else real_open)(
    path, flags, *a, **k)
if what == "recover":
    recovery.recover(dest)
else:
    uninstall.run(dest)
sys.stdout.write(json.dumps(done))
"""

FIRST_KILLS = ("before-origin", "copying", "rename-1", "rename-2", "rename-3", "rename-4",
               "rename-5", "removing")


def sample(kinds, most=7):
    """The changes to kill at: the first of each kind, the last, and evenly between."""
    picked = {len(kinds)}
    for i, kind in enumerate(kinds):
        if kind not in kinds[:i]:
            picked.add(i + 1)
    step = max(1, len(kinds) // most)
    picked.update(range(1, len(kinds) + 1, step))
    return sorted(picked)


def run_killed_at(what, mode, n, dest, env=None):
    return support.run_python(KILL_AT_CHANGE, what, mode, n, dest, env=env)


def nothing_of_ours_inside(test, dest):
    test.assertFalse(os.path.lexists(os.path.join(dest, product.ORIGIN_FILE)),
                     "an origin file inside the destination")


class KilledRecoveryTest(_KilledUpdateScratch, unittest.TestCase):
    def test_a_kill_in_the_recovery_after_a_killed_update_leaves_nothing_for_good(self):
        updated = dict(NEW, **USERS)
        tried = 0
        for mode, first in itertools.product(support.DOOR_MODES, FIRST_KILLS):
            self.fresh(first, mode)
            p = run_killed_at("recover", mode, 0, self.dest)
            self.assertEqual(p.returncode, 0, p.stdout)
            points = sample(json.loads(p.stdout))
            for n in points:
                with self.subTest(door=mode, first=first, second=n):
                    self.fresh(first, mode)
                    p = run_killed_at("recover", mode, n, self.dest)
                    self.assertEqual(p.returncode, 9, (n, p.stdout))
                    tried += 1
                    # The next complete run: an install, which recovers first.
                    with mock.patch.object(door, "BY_FD", mode == "by descriptor"), \
                            mock.patch.object(holders, "find", lambda *args, **kwargs: []):
                        install.Installer(self.payload, str(self.dest)).run()
                    self.assertEqual(support.contents(self.dest), updated)
                    self.assertEqual(support.leftovers(self.parent), [])
                    nothing_of_ours_inside(self, self.dest)
                    self.assertEqual(hidden_names.ours(self.dest), {})
        self.assertGreater(tried, len(FIRST_KILLS) * len(support.DOOR_MODES))

    def fresh(self, first, mode):
        if self.parent.exists():
            shutil.rmtree(self.parent)
        support.earlier_install(self.dest, OURS, USERS)
        kill_install_at(first, self.payload, self.dest, door_mode=mode)


class KilledUninstallTwiceTest(unittest.TestCase):
    def test_a_kill_in_the_finishing_run_after_a_killed_uninstall_leaves_nothing(self):
        users = {"notes.txt": b"mine"}

        def fresh(first, mode):
            """A home and an install of their own, its uninstall killed at step `first`."""
            root = support.scratch(self)
            user, dest = Home(root), root / "apps" / "Quorvane"
            p = user.python(PREPARE, dest)
            self.assertEqual(p.returncode, 0, p.stdout)
            support.write_tree(dest, users)
            p = user.python(KILLED, first, dest, mode)
            self.assertEqual(p.returncode, 9, p.stdout)
            return user, dest

        # Killed at every second step of the removal; the run that finishes it
        # killed again; the last run the backend's unattended uninstall. All in one door mode.
        for mode, first in itertools.product(support.DOOR_MODES, STEPS[1::2]):
            user, dest = fresh(first, mode)
            p = run_killed_at("uninstall", mode, 0, dest, user.env)
            self.assertEqual(p.returncode, 0, p.stdout)
            for n in sample(json.loads(p.stdout), most=4):
                with self.subTest(door=mode, first=first, second=n):
                    user, dest = fresh(first, mode)
                    p = run_killed_at("uninstall", mode, n, dest, user.env)
                    self.assertEqual(p.returncode, 9, (n, p.stdout))
                    code, lines = user.forked_backend("--uninstall", "--unattended",
                                                      "--destination", str(dest),
                                                      door_mode=mode)
                    self.assertIn(code, (0, 2), lines)  # 2: nothing was left to do
                    self.assertEqual(tree(dest), users)
                    self.assertEqual(support.leftovers(dest.parent), [])
                    nothing_of_ours_inside(self, dest)
                    self.assertFalse(user.menu.exists())
                    self.assertFalse(user.record.exists())
                    self.assertEqual(list(user.state.glob("uninstalling/*")), [])


# Installs with shortcuts and ends the process just before its n-th putting of a
# written file in place (a link or a replace), as a kill at that instant would.
KILL_AT_PUT = r"""
import os, sys
sys.path.insert(0, sys.argv[1])
from quorvane_backend.cli import unattended_install
n, dest = int(sys.argv[2]), sys.argv[3]
done = []

def seam(real):
    def put(*args, **kwargs):
        done.append(1)
        if len(done) == n:
            os._exit(9)
        return real(*args, **kwargs)
    return put

os.link, os.replace = seam(os.link), seam(os.replace)
code = unattended_install.run(dest, start_menu=True, desktop=True)
sys.stdout.write("puts %d\n" % len(done))
sys.exit(code)
"""


class KilledWritesTest(unittest.TestCase):
    def test_a_write_cut_short_leaves_no_temporary_file_for_good(self):
        def fresh():
            tmp = tempfile.TemporaryDirectory()
            self.addCleanup(tmp.cleanup)
            root = Path(tmp.name)
            user = Home(root)
            (user.home / "Desktop").mkdir()
            return root, user, root / "apps" / "Quorvane"
        root, user, dest = fresh()
        p = user.python(KILL_AT_PUT, 0, dest)
        self.assertEqual(p.returncode, 0, p.stdout)
        puts = int(p.stdout.split("puts ")[-1])
        self.assertGreater(puts, 4)
        for n in range(1, puts + 1):
            with self.subTest(killed_at_put=n):
                root, user, dest = fresh()
                p = user.python(KILL_AT_PUT, n, dest)
                self.assertEqual(p.returncode, 9, p.stdout)
                p = user.python(PREPARE, dest)  # the next complete run
                self.assertEqual(p.returncode, 0, p.stdout)
                temps = [str(t.relative_to(root)) for t in root.rglob("*.tmp")]
                self.assertEqual(temps, [])
                self.assertEqual(support.leftovers(dest.parent), [])
                self.assertTrue(user.menu.exists())


if __name__ == "__main__":
    unittest.main()
