"""The uninstall: only what the install put there goes, the user's files stay,
a kill at any step is finished by the next run, the folders the install made
above its own go only while they are still those very folders, and the
unattended form's exit codes."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path
from unittest import mock

import support
from quorvane_backend import messages, product
from quorvane_backend.system import entry, uninstaller
from quorvane_backend.uninstall import handover
from support import KILLED, PREPARE, STEPS, UNINSTALLER_STAYS, Home, progress, status, tree

USERS = {"notes.txt": b"mine", "docs/mine.txt": b"mine, in a folder of the product",
         "projects/a/b.txt": b"deep and mine"}

# A program holds one of our files: the rename of it fails, as on Windows.
HELD = r"""
import os, sys
from unittest import mock
sys.path.insert(0, sys.argv[1])
from quorvane_backend.cli import unattended_uninstall
held = sys.argv[3]
real = os.rename
def rename(src, dst, *args, **kwargs):
    if os.path.basename(os.fsdecode(src)) == held:
        raise PermissionError(13, "The process cannot access the file", src)
    return real(src, dst, *args, **kwargs)
with mock.patch.object(os, "rename", rename):
    sys.exit(unattended_uninstall.run(sys.argv[2]))
"""

# The uninstall as on Windows, where some of it cannot go at once: the trash
# holds the running uninstaller, or the emptied folder is some process's
# current folder. The clean-up it hands over to has to remove that.
WINDOWS_KEEPS = r"""
import os, sys
sys.path.insert(0, sys.argv[1])
from quorvane_backend.fs import door
from quorvane_backend.cli import unattended_uninstall
from quorvane_backend.uninstall import handover
dest, kept = sys.argv[2], sys.argv[3]
real_start = handover.start
def start(dest, trash, folders, records=(), state=(), state_dir=None, *args, **kwargs):
    # What lets a later start finish, should the clean-up be killed too.
    print("records there:", [os.path.exists(os.path.join(state_dir, r)) for r in records],
          flush=True)
    return real_start(dest, trash, folders, records, state, state_dir, *args, **kwargs)
handover.start = start
real_remove_tree, real_remove_folder = door.remove_tree, door.remove_folder
def remove_tree(root):
    if kept == "trash" and ".trash-" in os.path.basename(str(root.path)):
        return False
    return real_remove_tree(root)
def remove_folder(root, rel=""):
    if kept == "folder" and str(root.path) == dest and not rel:
        return False
    return real_remove_folder(root, rel)
door.remove_tree, door.remove_folder = remove_tree, remove_folder
sys.exit(unattended_uninstall.run(dest))
"""


def wait_until(check, seconds=support.EVENT):
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def immutable(case, path):
    """Makes path resist removal, as a file Windows holds does; skips where it cannot."""
    p = subprocess.run(["chattr", "+i", str(path)], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    if p.returncode != 0:
        case.skipTest("chattr +i is not available here: %s" % p.stdout.strip())
    case.addCleanup(subprocess.run, ["chattr", "-i", str(path)], stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)


class UninstallTest(unittest.TestCase):
    def setUp(self):
        self.root = support.scratch(self)
        self.user = Home(self.root)
        self.dest = self.root / "apps" / "Quorvane"
        self.outside = self.root / "outside"
        self.outside.mkdir()
        (self.outside / "precious.txt").write_bytes(b"not ours")
        (self.outside / "quorvane").write_bytes(b"not ours either")

    def install(self, users=USERS):
        p = self.user.python(PREPARE, self.dest)
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertTrue(self.user.menu.exists() and self.user.record.exists())
        for rel, data in users.items():
            (self.dest / rel).parent.mkdir(parents=True, exist_ok=True)
            (self.dest / rel).write_bytes(data)

    def uninstall(self, *args):
        return self.user.backend(self.dest / uninstaller.BACKEND_REL, "--unattended", *args)

    def assert_only_users_left(self, users=USERS, extra=()):
        expected = dict(users)
        expected.update(extra)
        if expected:
            self.assertEqual(tree(self.dest), expected)
        else:
            self.assertFalse(os.path.lexists(self.dest), "the folder itself goes when empty")
            # and so does apps/, which the install made for it
            self.assertFalse(os.path.lexists(self.dest.parent))
        if self.dest.parent.exists():
            self.assertEqual(support.leftovers(self.dest.parent), [])
        self.assertFalse(self.user.menu.exists(), "the menu entry goes")
        self.assertFalse(self.user.record.exists(), "the record goes")
        self.assertEqual((self.outside / "precious.txt").read_bytes(), b"not ours")
        self.assertEqual((self.outside / "quorvane").read_bytes(), b"not ours either")

    def test_only_ours_goes_and_the_users_files_stay(self):
        self.install()
        # Ours, changed by the user: still ours, removed, and said so.
        (self.dest / "docs" / "guide.txt").write_bytes(b"my notes in the guide")
        # Links at our names and beside them are the user's: kept as links, never followed.
        (self.dest / "README.txt").unlink()
        (self.dest / "README.txt").symlink_to(self.outside / "precious.txt")
        (self.dest / "to-outside").symlink_to(self.outside)
        code, lines = self.uninstall()
        self.assertEqual(code, 0, lines)
        self.assertTrue(lines[-1].startswith("Uninstalled: Quorvane from %s." % self.dest),
                        lines)
        self.assertIn("docs/guide.txt", "\n".join(lines), "the changed file is named")
        self.assertEqual(progress(lines)[-1], 100, lines)
        self.assert_only_users_left(extra={"README.txt": ("link", str(self.outside / "precious.txt")),
                                           "to-outside": ("link", str(self.outside))})
        self.assertFalse((self.dest / "bin").exists(), "a folder the install made, now empty")
        self.assertFalse((self.dest / "Uninstall").exists())
        self.assertFalse((self.user.state / "uninstalling").exists())

    def test_a_folder_of_ours_swapped_for_a_link_is_not_walked_into(self):
        self.install(users={})
        os.rename(self.dest / "bin", self.root / "bin-moved")
        (self.dest / "bin").symlink_to(self.outside)
        code, lines = self.uninstall()
        self.assertEqual(code, 0, lines)
        self.assert_only_users_left(users={}, extra={"bin": ("link", str(self.outside))})

    def test_nothing_of_the_users_and_the_folder_goes(self):
        self.install(users={})
        code, lines = self.uninstall()
        self.assertEqual(code, 0, lines)
        self.assertIn("Nothing is left in", lines[-1])
        self.assert_only_users_left(users={})
        self.assertFalse(self.user.state.exists(), "the installer's own folder goes too")

    def test_a_kill_at_each_step_is_finished_by_the_next_run(self):
        for point in STEPS:
            # The uninstaller again, or a new installer's start, finishes it.
            for finisher in ("uninstaller", "installer"):
                if finisher == "uninstaller" and point not in UNINSTALLER_STAYS:
                    continue
                with self.subTest(killed=point, finished_by=finisher):
                    self.install()
                    try:
                        self.killed_then_finished(point, finisher)
                    finally:
                        shutil.rmtree(self.dest, ignore_errors=True)

    def killed_then_finished(self, point, finisher):
        p = self.user.python(KILLED, point, self.dest)
        self.assertEqual(p.returncode, 9, p.stdout)
        for rel, data in USERS.items():
            self.assertEqual((self.dest / rel).read_bytes(), data)
        if point in UNINSTALLER_STAYS:
            self.assertTrue((self.dest / uninstaller.BACKEND_REL).exists())
        if finisher == "uninstaller":
            code, lines = self.uninstall()
            self.assertEqual(code, 0, lines)
        else:
            b = support.Backend(home=self.user.home)
            b.wait_ready()
            b.stop()
        self.assert_only_users_left()
        self.assertEqual(list(self.user.state.glob("uninstalling/*")), [])

    def test_each_run_that_finishes_a_cut_short_uninstall_says_so(self):
        # The page notes it on start; the unattended install says the same, into
        # any folder, since every begun uninstall is finished first.
        self.install()
        p = self.user.python(KILLED, "files", self.dest)
        self.assertEqual(p.returncode, 9, p.stdout)
        p = self.user.python(PREPARE, self.root / "elsewhere" / "Quorvane")
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertIn(messages.uninstalled_message(self.dest), p.stdout)
        self.assertFalse((self.dest / product.MARKER_FILE).exists())
        for rel, data in USERS.items():
            self.assertEqual((self.dest / rel).read_bytes(), data)

    def test_a_file_held_by_a_program_fails_and_the_next_run_finishes(self):
        self.install()
        p = self.user.python(HELD, self.dest, "quorvane")
        self.assertEqual(p.returncode, 1, p.stdout)
        last = p.stdout.splitlines()[-1]
        self.assertTrue(last.startswith("Failed: 1 files of Quorvane are in use"), last)
        self.assertTrue((self.dest / "bin" / "quorvane").exists())
        self.assertTrue((self.dest / product.MARKER_FILE).exists(), "still says what is ours")
        self.assertTrue((self.dest / uninstaller.BACKEND_REL).exists(),
                        "the uninstaller stays to finish the job")
        code, lines = self.uninstall()
        self.assertEqual(code, 0, lines)
        self.assert_only_users_left()

    def test_refusals_exit_2_and_change_nothing(self):
        self.install()
        before = tree(self.dest)
        elsewhere = self.root / "elsewhere"
        elsewhere.mkdir()
        (elsewhere / "file.txt").write_text("x")
        cases = [("not an install", elsewhere, "is not installed in"),
                 ("missing", self.root / "missing", "is not installed in"),
                 ("a link to the install", self.root / "link", "is a link")]
        (self.root / "link").symlink_to(self.dest)
        for name, where, words in cases:
            with self.subTest(name):
                code, lines = self.user.backend(support.BACKEND, "--uninstall",
                                                "--unattended", "--destination", str(where))
                self.assertEqual(code, 2, lines)
                self.assertIn(words, lines[-1])
        self.assertEqual(tree(self.dest), before)
        self.assertEqual((elsewhere / "file.txt").read_text(), "x")
        # Another installer at work on it.
        holder = subprocess.Popen(
            [sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]);"
             "from quorvane_backend.ownership.lock import DestinationLock;"
             "l = DestinationLock(sys.argv[2]).acquire(); print('held', flush=True);"
             "sys.stdin.read()", str(support.INSTALLER), str(self.dest)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline().strip(), "held")
        code, lines = self.uninstall()
        self.assertEqual(code, status(1618), lines)
        self.assertIn("Another installer is already installing", lines[-1])
        self.assertEqual(tree(self.dest), before)

    def test_the_installed_uninstaller_knows_its_install_and_the_original_finds_it(self):
        self.install()
        mode = (self.dest / uninstaller.MODE_REL).read_text()
        self.assertEqual(json.loads(mode)["mode"], "uninstall")
        self.assertEqual(list(self.dest.rglob("__pycache__")), [])
        # The original backend finds the install from the record.
        code, lines = self.user.backend(support.BACKEND, "--uninstall", "--unattended")
        self.assertEqual(code, 0, lines)
        self.assert_only_users_left()


class PageTest(unittest.TestCase):
    """The uninstall page's API, on the uninstaller an install left."""

    def test_survey_then_uninstall(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        root = Path(tmp.name)
        user = Home(root)
        dest = root / "Quorvane"
        p = user.python(PREPARE, dest)
        self.assertEqual(p.returncode, 0, p.stdout)
        (dest / "notes.txt").write_text("mine")
        (dest / "README.txt").write_text("changed")
        b = support.Backend("--port", "0", home=user.home,
                            python=[str(dest / uninstaller.BACKEND_REL)])
        self.addCleanup(b.stop)
        b.wait_ready()
        status, page = b.request("GET", "/?token=" + b.token)
        self.assertEqual(status, 200)
        self.assertIn(b"uninstall.js", page)
        _, info = b.api("GET", "/api/info")
        survey = info["survey"]
        self.assertEqual(info["mode"], "uninstall")
        self.assertEqual((survey["destination"], survey["keptCount"], survey["kept"],
                          survey["changed"]), (str(dest), 1, ["notes.txt"], ["README.txt"]))
        self.assertIn(str(user.menu), survey["shortcuts"])
        status, _ = b.api("POST", "/api/install", {"destination": str(root / "x")})
        self.assertEqual(status, 404, "the uninstaller installs nothing")
        status, _ = b.api("POST", "/api/uninstall", {})
        self.assertEqual(status, 202)
        state = b.wait_phase(("done", "error"))
        self.assertEqual(state["phase"], "done", state)
        self.assertEqual((state["kept"], state["keptCount"], state["changed"]),
                         (["notes.txt"], 1, ["README.txt"]))
        self.assertEqual(sorted(os.listdir(dest)), ["notes.txt"])


class EntryCommandsTest(unittest.TestCase):
    """The entry's two commands, and the uninstall of what a Windows install wrote."""

    def test_the_interpreter_falls_back_as_the_launcher_does(self):
        store = r"C:\Program Files\WindowsApps\PythonSoftwareFoundation.Python.3.12\python.exe"
        cases = [(sys.executable, {}, [sys.executable]),
                 (store, {"py": 1, "python": 1}, ["py", "-3"]),
                 ("", {"python": 1}, ["python"]),
                 ("/no/such/python", {"python3": 1}, ["python3"]),
                 ("", {}, ["py", "-3"])]
        for executable, found, expected in cases:
            with self.subTest(executable=executable, found=sorted(found)):
                self.assertEqual(uninstaller.interpreter(executable, "win32", found.get),
                                 expected)

    def test_the_launcher_copied_is_a_plain_exe_and_the_uninstaller_knows_its_install(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        root = Path(tmp.name)
        exe = root / "QuorvaneInstaller (1).exe"
        exe.write_bytes(b"MZ")
        (root / "link.exe").symlink_to(exe)
        (root / "folder.exe").mkdir()
        (root / "notes.txt").write_text("x")
        cases = [(str(exe), str(exe)), (str(root / "link.exe"), None),
                 (str(root / "folder.exe"), None), (str(root / "notes.txt"), None),
                 ("QuorvaneInstaller (1).exe", None), ("", None)]
        for given, expected in cases:
            with self.subTest(given=given):
                self.assertEqual(uninstaller.launcher_exe({uninstaller.LAUNCHER_VARIABLE: given}),
                                 expected)
        dest = root / "apps" / "Quorvane"
        self.assertEqual(uninstaller.own_destination(dest / "Uninstall" / "installer"), str(dest))
        # The payload may not hold the uninstaller's folder, in any case.
        from quorvane_backend.fs.copying import Entry
        for rel in ("Uninstall/x.txt", "uninstall", "UNINSTALL/a/b"):
            with self.subTest(rel=rel), self.assertRaisesRegex(Exception, "Uninstall folder"):
                uninstaller.check_payload([Entry("README.txt", 1, 0o644), Entry(rel, 1, 0o644)])
        uninstaller.check_payload([Entry("Uninstaller.txt", 1, 0o644)])

    def test_commands_are_quoted_and_the_exe_only_when_copied(self):
        dest = r"C:\Users\Ann O'Neil\AppData\Local\Programs\Quorvane"
        found = uninstaller.commands(dest, True, "win32", [r"C:\Python 3\python.exe"])
        self.assertEqual(found, {
            "UninstallString": '"%s\\Uninstall\\Uninstall.exe"' % dest,
            "QuietUninstallString": '"C:\\Python 3\\python.exe" -B "%s\\Uninstall\\installer'
                                    '\\backend.py" --uninstall --unattended' % dest})
        self.assertEqual(uninstaller.commands(dest, False, "win32", ["py", "-3"]), {
            "QuietUninstallString": 'py -3 -B "%s\\Uninstall\\installer\\backend.py" '
                                    '--uninstall --unattended' % dest})
        linux = uninstaller.commands("/home/ann/my apps/q", False, "linux", ["/usr/bin/python3"])
        self.assertEqual(linux["QuietUninstallString"],
                         "/usr/bin/python3 -B '/home/ann/my apps/q/Uninstall/installer/backend.py'"
                         " --uninstall --unattended")

    def test_windows_install_then_uninstall_with_a_fake_registry(self):
        from support import ENTRY_KEY, WORLD_PAYLOAD, World
        from quorvane_backend.install import install
        from quorvane_backend.uninstall import uninstall
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        root = Path(tmp.name)
        payload, dest = root / "payload", root / "apps" / "Quorvane"
        support.write_tree(payload, WORLD_PAYLOAD)
        world = World(root / "w", windows=True)
        exe = root / "QuorvaneInstaller (1).exe"
        exe.write_bytes(b"MZ the launcher")
        for given, copied in ((None, False), (str(exe), True)):
            with self.subTest(launcher=given), mock.patch.dict(
                    os.environ, {uninstaller.LAUNCHER_VARIABLE: given or ""}):
                install.Installer(payload, str(dest), options={"desktop": True},
                                  setup_context=world.context).run()
                values = world.winreg.values_of(ENTRY_KEY)
                self.assertEqual("UninstallString" in values, copied)
                self.assertEqual((dest / uninstaller.EXE_REL).exists(), copied)
                if copied:
                    self.assertEqual(values["UninstallString"][1],
                                     '"%s\\Uninstall\\Uninstall.exe"' % dest)
                    self.assertEqual((dest / uninstaller.EXE_REL).read_bytes(),
                                     exe.read_bytes())
                self.assertIn('-B "%s\\Uninstall\\installer\\backend.py" --uninstall '
                              '--unattended' % dest, values["QuietUninstallString"][1])
                (dest / "mine.txt").write_text("mine")
                outcome = uninstall.run(dest, context=world.context)
                self.assertEqual(os.listdir(dest), ["mine.txt"])
                self.assertEqual(outcome.kept, ["mine.txt"])
                self.assertIsNone(entry.Registry(world.winreg).read(ENTRY_KEY), "the entry goes")
                self.assertFalse(world.shortcut.exists() or world.desktop.exists())
                self.assertFalse(world.record.exists())
                (dest / "mine.txt").unlink()


class HandoverTest(unittest.TestCase):
    def test_removes_what_it_was_handed_once_it_can_and_follows_no_link(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        root = Path(tmp.name)
        trash = root / ".Quorvane.trash-0123abcd"
        (trash / "Uninstall").mkdir(parents=True)
        (trash / "Uninstall" / "Uninstall.exe").write_bytes(b"MZ")
        (trash / ".quorvane-origin.json").write_text(
            '{"product": "quorvane", "id": "0123abcd", "seq": 1}')
        outside = root / "outside"
        outside.mkdir()
        (outside / "keep.txt").write_text("not ours")
        (trash / "Uninstall" / "link").symlink_to(outside)
        dest = root / "Quorvane"
        (dest / "Uninstall").mkdir(parents=True)
        # Someone's file in a folder we were handed: it and the folder stay.
        busy = root / "busy"
        busy.mkdir()
        (busy / "theirs.txt").write_text("x")
        state = root / "state"
        (state / "in-progress").mkdir(parents=True)
        record = state / "in-progress" / "record.json"
        record.write_text("{}")
        # busy is named through a link in dest: it is never reached.
        (dest / "busy").symlink_to(busy)
        p = handover.start(dest, trash, ["Uninstall", "busy", ""], ["in-progress/record.json"],
                           ["in-progress", ""], state_dir=str(state), seconds=20, pause=0.1)
        self.assertIsNotNone(p)
        self.assertEqual(p.wait(timeout=support.RUN), 0)
        self.assertFalse(trash.exists())
        self.assertEqual(os.listdir(dest), ["busy"])  # the link stays; what it leads to too
        self.assertFalse(record.exists())
        self.assertFalse(state.exists())
        self.assertEqual((outside / "keep.txt").read_text(), "not ours")
        self.assertEqual((busy / "theirs.txt").read_text(), "x")


    def test_the_record_stays_while_the_trash_it_must_remove_stays(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        root = Path(tmp.name)
        trash = root / ".Quorvane.trash-0123abcd"
        (trash / "Uninstall").mkdir(parents=True)
        held = trash / "Uninstall" / "Uninstall.exe"
        held.write_bytes(b"MZ")
        (trash / ".quorvane-origin.json").write_text(
            '{"product": "quorvane", "id": "0123abcd", "seq": 1}')
        dest = root / "Quorvane"
        dest.mkdir()
        state = root / "state"
        (state / "in-progress").mkdir(parents=True)
        record = state / "in-progress" / "record.json"
        record.write_text("{}")
        immutable(self, held)
        handed = (["in-progress/record.json"], ["in-progress", ""])
        p = handover.start(dest, trash, [""], *handed, state_dir=str(state), seconds=1,
                           pause=0.1)
        self.assertEqual(p.wait(timeout=support.RUN), 0)
        self.assertFalse(dest.exists(), "what could go went")
        self.assertTrue(held.exists())
        # The record is what lets the next start find the trash: it outlives it.
        self.assertTrue(record.exists())
        subprocess.run(["chattr", "-i", str(held)], check=True)
        p = handover.start(dest, trash, [], *handed, state_dir=str(state), seconds=20,
                           pause=0.1)
        self.assertEqual(p.wait(timeout=support.RUN), 0)
        self.assertFalse(trash.exists())
        self.assertFalse(state.exists())

    def test_what_windows_keeps_from_the_uninstall_goes_just_after(self):
        # The trash case: the clean-up's code is the walk's, whose file is in the trash now.
        for kept in ("trash", "folder"):
            with self.subTest(kept=kept):
                tmp = tempfile.TemporaryDirectory()
                self.addCleanup(tmp.cleanup)
                root = Path(tmp.name)
                user = Home(root)
                dest = root / "apps" / "Quorvane"
                p = user.python(PREPARE, dest)
                self.assertEqual(p.returncode, 0, p.stdout)
                own = dest / uninstaller.BACKEND_REL  # the uninstaller's own copy runs
                p = subprocess.run(
                    [sys.executable, "-B", "-c", WINDOWS_KEEPS, str(own.parent), str(dest), kept],
                    env=user.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT, text=True, timeout=support.RUN, cwd="/")
                # The trash holds what a running program keeps: done, the rest later.
                self.assertEqual(p.returncode, status(3010) if kept == "trash" else 0,
                                 p.stdout)
                self.assertIn("records there: %s" % ([True] if kept == "trash" else []),
                              p.stdout)
                # apps/ too: the install made it.
                self.assertTrue(wait_until(lambda: not dest.parent.exists()),
                                os.listdir(dest.parent) if dest.parent.exists() else None)
                self.assertTrue(wait_until(lambda: not user.state.exists()),
                                sorted(str(f) for f in user.state.rglob("*")))


class MadeFoldersTest(unittest.TestCase):
    """The folders an install made above its own go with the uninstall, and only
    those: a folder that was there before, that holds the user's files, or that
    is no longer the very folder the install made, stays."""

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
