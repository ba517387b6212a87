"""Only what is provably ours is removed or overwritten: forged, stale and damaged records,
the user's files at our names, several installs, and the plain outcomes around them;
and nothing but the door removes, renames or replaces, read from the package's source."""

import ast
import hashlib
import json
import os
import subprocess
import sys
import time
import unittest
from pathlib import Path
from unittest import mock

import support
from quorvane_backend import product
from quorvane_backend.install import survey
from quorvane_backend.ownership import inprogress
from quorvane_backend.system import uninstaller
from support import KILLED, PREPARE, Home

START = r"""
import sys
sys.path.insert(0, sys.argv[1])
from quorvane_backend import product
from quorvane_backend.steps import recovery
from quorvane_backend.system import setup_steps
setup_steps.recover(print)
recovery.recover_all(product.default_destination(), print)
print("started")
"""


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Case(unittest.TestCase):
    def setUp(self):
        self.root = support.scratch(self)
        self.user = Home(self.root)
        self.apps = self.user.home / ".local/share/applications"
        self.icons = self.user.home / ".local/share/icons/hicolor/scalable/apps"
        self.docs = self.user.home / "Documents"
        self.docs.mkdir()
        (self.docs / "letter.txt").write_bytes(b"the user's letter")
        self.dest = self.root / "apps" / "Quorvane"

    def install(self, dest=None, code=0):
        p = self.user.python(PREPARE, dest or self.dest)
        self.assertEqual(p.returncode, 0 if code == 0 else 3, p.stdout)
        return p.stdout

    def uninstall(self, dest=None, *more):
        where = ["--destination", str(dest or self.dest)] if dest is not False else []
        return self.user.backend(support.BACKEND, "--uninstall", "--unattended", *where, *more)

    def start(self):
        p = self.user.python(START)
        self.assertEqual(p.returncode, 0, p.stdout)
        return p.stdout

    def marker(self, dest=None):
        return Path(dest or self.dest, product.MARKER_FILE)

    def edit_marker(self, change, dest=None):
        data = json.loads(self.marker(dest).read_bytes())
        change(data)
        self.marker(dest).write_text(json.dumps(data))


class ForgedRecordsTest(Case):
    def test_a_marker_naming_a_users_file_as_a_shortcut_removes_nothing_of_it(self):
        letter = self.docs / "letter.txt"
        other = self.apps / "notes.desktop"  # the user's, in our folder, its hash in the marker
        self.install()
        other.write_bytes(b"[Desktop Entry]\nName=Notes\n")
        self.edit_marker(lambda d: d["setup"]["shortcuts"].extend([
            {"kind": "start-menu", "path": str(letter), "sha256": sha(letter.read_bytes())},
            {"kind": "desktop", "path": str(self.docs / "report.txt")},
            {"kind": "start-menu", "path": str(other), "sha256": sha(other.read_bytes())}]))
        (self.docs / "report.txt").write_bytes(b"no hash kept")
        code, lines = self.uninstall()
        self.assertEqual(code, 0, lines)
        self.assertEqual(letter.read_bytes(), b"the user's letter")
        self.assertEqual((self.docs / "report.txt").read_bytes(), b"no hash kept")
        self.assertTrue(other.exists())
        self.assertFalse(self.user.menu.exists())
        self.assertTrue(any(str(letter) in line and line.startswith("Kept") for line in lines),
                        lines)

    def test_a_removal_record_acts_only_where_an_install_of_ours_is(self):
        # A record naming the home folder and a file in it, as a stale or forged one would.
        home = self.user.home
        folder = self.user.state / "uninstalling"
        folder.mkdir(parents=True)
        (folder / inprogress.file_name(home)).write_text(json.dumps(
            {"destination": str(home), "setup": None, "folders": ["Documents"],
             "uninstaller": ["Documents/letter.txt"]}))
        # And records of the wrong shape beside it: set aside, said once, the start goes on.
        (folder / ("0" * 32 + ".json")).write_text('{"destination": 5}')
        (self.user.state / "in-progress").mkdir()
        (self.user.state / "in-progress" / ("1" * 32 + ".json")).write_bytes(b"\xff[")
        out = self.start()
        self.assertEqual((self.docs / "letter.txt").read_bytes(), b"the user's letter")
        self.assertEqual(sorted(p.name for p in home.iterdir() if p.name.startswith(".")),
                         [".local"])
        self.assertEqual(out.count("Set aside"), 2, out)
        self.assertEqual(self.start().count("Set aside"), 0)
        self.assertEqual(list(folder.glob("*.json")), [])
        self.install()

    def test_journals_of_the_wrong_shape_block_no_install_and_no_recovery(self):
        state = self.user.state
        state.mkdir(parents=True)
        for name, data in (("journal-%016x.json" % 1, {"id": "a", "dest": "/x", "entries": [5],
                                                       "made": []}),
                           ("journal-%016x.json" % 2, {"id": "b", "dest": "/x",
                                                       "entries": [{}], "made": []}),
                           ("journal-%016x.json" % 3, [1, 2])):
            (state / name).write_text(json.dumps(data))
        # A killed install's staging folder beside the default destination: still cleared.
        default = self.user.home / ".local/share/quorvane"
        self.install(default)
        stray = default.parent / ".quorvane.staging-0a0b0c0d"
        stray.mkdir()
        (stray / product.ORIGIN_FILE).write_text(json.dumps(
            {"product": product.PRODUCT_ID, "id": "0a0b0c0d", "seq": 9}))
        (state / ("journal-%016x.json" % 4)).write_text('{"id": 1}')
        out = self.install(default)
        self.assertFalse(stray.exists(), out)
        self.assertEqual(sorted(p.name for p in state.glob("journal-*.json")), [])
        self.assertEqual(len(list(state.glob("journal-*.damaged-*"))), 4)

    def test_a_per_user_record_that_is_no_plain_small_file_blocks_no_install(self):
        record = self.user.record
        record.parent.mkdir(parents=True)
        for make in (lambda: record.write_bytes(b"x" * (2 << 20)), lambda: os.mkfifo(record),
                     lambda: record.mkdir()):
            with self.subTest(make):
                make()
                out = self.install()
                self.assertIn("Set aside", out)
                self.assertEqual(json.loads(record.read_bytes())["location"], str(self.dest))
                record.unlink()


class UsersFilesTest(Case):
    def test_the_users_own_menu_file_at_our_name_is_never_overwritten_nor_removed(self):
        self.apps.mkdir(parents=True)
        self.user.menu.write_bytes(b"[Desktop Entry]\nName=My own\n")
        out = self.install()
        self.assertEqual(self.user.menu.read_bytes(), b"[Desktop Entry]\nName=My own\n")
        ours = self.apps / "quorvane-2.desktop"
        self.assertIn("Exec=", ours.read_text())
        self.assertIn("made as %s" % ours, out)
        code, lines = self.uninstall()
        self.assertEqual(code, 0, lines)
        self.assertFalse(ours.exists())
        self.assertEqual(self.user.menu.read_bytes(), b"[Desktop Entry]\nName=My own\n")

    def test_a_shortcut_the_user_edited_stays_through_update_and_uninstall(self):
        self.install()
        edited = self.user.menu.read_text().replace("Name=Quorvane", "Name=My Quorvane")
        self.user.menu.write_text(edited)
        out = self.install()  # the update
        self.assertEqual(self.user.menu.read_text(), edited)
        self.assertIn("was changed since the installer wrote it", out)
        code, lines = self.uninstall()
        self.assertEqual(code, 0, lines)
        self.assertEqual(self.user.menu.read_text(), edited)
        self.assertTrue(any(line.startswith("Kept %s" % self.user.menu) for line in lines),
                        lines)
        # Unchanged, it is replaced by the update as before.
        self.user.menu.unlink()
        self.install()
        before = self.user.menu.read_bytes()
        self.install()
        self.assertEqual(self.user.menu.read_bytes(), before)
        self.assertFalse((self.apps / "quorvane-2.desktop").exists())


class SeveralInstallsTest(Case):
    def test_uninstalling_one_leaves_the_others_shortcuts_icon_and_record(self):
        d2 = self.root / "other" / "Quorvane"
        self.install()
        self.install(d2)
        second = self.apps / "quorvane-2.desktop"
        self.assertIn(str(d2), second.read_text())
        self.assertIn(str(self.dest), self.user.menu.read_text())
        icons = sorted(p.name for p in self.icons.iterdir())
        self.assertEqual(icons, ["quorvane-2.svg", "quorvane.svg"])
        self.assertIn("Icon=quorvane-2\n", second.read_text())
        code, lines = self.uninstall()
        self.assertEqual(code, 0, lines)
        self.assertFalse(self.user.menu.exists())
        self.assertTrue(second.exists())
        self.assertEqual(sorted(p.name for p in self.icons.iterdir()), ["quorvane-2.svg"])
        self.assertEqual(json.loads(self.user.record.read_bytes())["location"], str(d2))
        code, lines = self.uninstall(d2)
        self.assertEqual(code, 0, lines)
        self.assertFalse(second.exists())
        self.assertEqual(list(self.icons.iterdir()), [])
        self.assertFalse(self.user.record.exists())


class LinksAfterAKillTest(Case):
    def test_a_folder_of_ours_swapped_for_a_link_after_a_kill_removes_nothing_outside(self):
        # Killed once what the install wrote elsewhere is gone, the uninstaller not yet.
        self.install()
        p = self.user.python(KILLED, "setup", self.dest)
        self.assertEqual(p.returncode, 9, p.stdout)
        outside = self.root / "outside"
        (outside / uninstaller.BACKEND_FOLDER).mkdir(parents=True)  # empty, the user's
        moved = self.root / "moved-uninstaller"
        (self.dest / uninstaller.FOLDER).rename(moved)
        (self.dest / uninstaller.FOLDER).symlink_to(outside)
        inside = Path(uninstaller.BACKEND_REL).relative_to(uninstaller.FOLDER)
        code, lines = self.user.backend(moved / inside, "--unattended", "--uninstall",
                                        "--destination", str(self.dest))
        self.assertEqual(code, 0, lines)
        self.assertTrue((outside / uninstaller.BACKEND_FOLDER).is_dir(), lines)
        self.assertTrue((self.dest / uninstaller.FOLDER).is_symlink())

    def test_the_clean_up_child_leaves_what_has_taken_the_trash_folders_name(self):
        from quorvane_backend.uninstall import handover
        trash = self.root / ".Quorvane.trash-0a1b2c3d"
        trash.mkdir()
        (trash / product.ORIGIN_FILE).write_text(json.dumps(
            {"product": product.PRODUCT_ID, "id": "0a1b2c3d", "seq": 1}))
        stuck = trash / "held.exe"
        stuck.write_bytes(b"MZ")
        if subprocess.run(["chattr", "+i", str(stuck)], stderr=subprocess.DEVNULL).returncode:
            self.skipTest("the file system here takes no immutable flag")
        self.addCleanup(subprocess.run, ["chattr", "-i", str(self.root / "aside" / "held.exe")])
        (trash / "goes.txt").write_bytes(b"ours")
        p = handover.start(self.dest, trash, [], seconds=60, pause=0.1)
        self.addCleanup(p.wait)
        deadline = time.monotonic() + support.EVENT
        while (trash / "goes.txt").exists() and time.monotonic() < deadline:
            time.sleep(0.05)  # until its first try is done
        self.assertFalse((trash / "goes.txt").exists())
        # While it retries, the trash moves away and the user's folder takes its name.
        trash.rename(self.root / "aside")
        trash.mkdir()
        (trash / "thesis.txt").write_text("the user's")
        (trash / product.ORIGIN_FILE).write_text(json.dumps(
            {"product": product.PRODUCT_ID, "id": "ffffffff", "seq": 1}))
        self.assertEqual(p.wait(timeout=support.RUN), 0)
        self.assertEqual((trash / "thesis.txt").read_text(), "the user's")


class PlainOutcomesTest(Case):
    def test_nothing_installed_is_a_refusal(self):
        for name, where in (("its parent missing", self.root / "none" / "Quorvane"),
                            ("the default, its parent missing", False)):
            with self.subTest(name):
                code, lines = self.uninstall(where)
                self.assertEqual(code, 2, lines)
                self.assertIn("Quorvane is not installed in", lines[-1])

    def test_a_destination_through_a_linked_folder_leaves_no_record(self):
        real = self.root / "disk"
        real.mkdir()
        data = self.user.home / "data"
        data.symlink_to(real)
        dest = data / "Quorvane"
        self.install(dest)
        code, lines = self.user.backend(dest / uninstaller.BACKEND_REL, "--unattended")
        self.assertEqual(code, 0, lines)
        self.assertFalse(self.user.record.exists(), lines)
        self.assertEqual(os.listdir(real), [])

    def test_a_reserved_name_in_the_payload_is_refused_before_anything_is_written(self):
        payload = self.root / "payload"
        support.write_tree(payload, {"bin/quorvane": b"#!/bin/sh\n", product.ORIGIN_FILE: b"{}"})
        p = self.user.python("import sys; sys.path.insert(0, sys.argv[1])\n"
                             "from quorvane_backend.cli import unattended_install as unattended\n"
                             "sys.exit(unattended.run(sys.argv[2], payload_dir=sys.argv[3]))",
                             self.dest, payload)
        self.assertEqual(p.returncode, 2, p.stdout)
        self.assertIn(product.ORIGIN_FILE, p.stdout.splitlines()[-1])
        self.assertFalse(self.dest.parent.exists())

    def test_the_folder_step_makes_no_folder_of_the_users_names(self):
        made = []
        real = os.mkdir

        def mkdir(path, *args, **kwargs):
            made.append(str(path))
            return real(path, *args, **kwargs)
        with mock.patch.object(os, "mkdir", mkdir):
            answer = survey.survey(str(self.root / "new" / "deeper" / "Quorvane"))
        self.assertIsNone(answer["problem"], answer)
        self.assertEqual(made, [])
        self.assertEqual(os.listdir(self.root), ["home"])

    def test_a_users_folder_a_thousand_deep_stays_and_is_named(self):
        self.install()
        # Deeper than shutil.rmtree goes: removed as rm does.
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.dest)])
        deep = self.dest / "mine"
        fd = os.open(self.dest, os.O_RDONLY)
        try:
            os.mkdir("mine", dir_fd=fd)
            for _ in range(1000):
                inner = os.open("mine" if _ == 0 else "d", os.O_RDONLY, dir_fd=fd)
                os.close(fd)
                fd = inner
                os.mkdir("d", dir_fd=fd)
            os.close(os.open("deepest.txt", os.O_CREAT | os.O_WRONLY, dir_fd=fd))
        finally:
            os.close(fd)
        code, lines = self.uninstall()
        self.assertEqual(code, 0, lines)
        self.assertIn("Your own files stay in %s: mine/" % self.dest, lines[-1])
        self.assertEqual(sorted(os.listdir(self.dest)), ["mine"])
        self.assertTrue(deep.is_dir())


@unittest.skipUnless(sys.platform.startswith("linux") and os.geteuid() == 0,
                     "bind mounts need Linux and root")
class MountPointTest(Case):
    def test_a_destination_that_is_a_mount_point_is_uninstalled_without_the_trash(self):
        self.install()
        script = ('mount --bind "$1" "$1" && "$2" -u "$3" --uninstall --unattended '
                  '--destination "$1"')
        p = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                            "sh", str(self.dest), sys.executable, str(support.BACKEND)],
                           env=self.user.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, timeout=support.RUN)
        if "unshare failed" in p.stdout or "mount:" in p.stdout:
            self.skipTest(p.stdout)
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertIn("another file system", p.stdout)
        self.assertNotIn("in use", p.stdout)
        # Its mount point stays while mounted: empty.
        self.assertEqual(os.listdir(self.dest) if self.dest.exists() else [], [], p.stdout)
        self.assertEqual(support.leftovers(self.dest.parent), [])
        self.assertFalse(self.user.menu.exists())


# Only the door deletes, moves aside or replaces: read from the package's own source.

PACKAGE = support.INSTALLER / "quorvane_backend"
DOOR = PACKAGE / "fs" / "door.py"

# Calls that delete, rename or overwrite an entry, by the name they are called by.
_OS = {"remove", "unlink", "rmdir", "removedirs", "rename", "renames", "replace", "truncate"}
_SHUTIL = {"rmtree", "move", "copyfile", "copy", "copy2", "copytree"}
_METHODS = {"unlink", "rmdir", "rename", "rmtree"}


def _mode_writes(node):
    """True for open(..., "w"/"a"/"x"/"+"), which truncates or writes by name."""
    args = list(node.args[1:2]) + [k.value for k in node.keywords if k.arg == "mode"]
    return any(isinstance(a, ast.Constant) and isinstance(a.value, str)
               and set(a.value) & set("wa+") for a in args)


def forbidden(tree):
    """(line, what) for each call outside the door that would remove or replace."""
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.module in ("os", "shutil", "pathlib"):
            for alias in node.names:
                if alias.name in _OS | _SHUTIL:
                    found.append((node.lineno, "from %s import %s" % (node.module, alias.name)))
        if isinstance(node, ast.Attribute) and node.attr == "O_TRUNC":
            found.append((node.lineno, "O_TRUNC"))
        if not isinstance(node, ast.Call):
            continue
        f = node.func
        if isinstance(f, ast.Name) and f.id == "open" and _mode_writes(node):
            found.append((node.lineno, "open for writing"))
        if not isinstance(f, ast.Attribute):
            continue
        owner = f.value.id if isinstance(f.value, ast.Name) else None
        if owner == "door":
            continue
        if owner == "os" and f.attr in _OS:
            found.append((node.lineno, "os." + f.attr))
        elif owner == "shutil" and f.attr in _SHUTIL:
            found.append((node.lineno, "shutil." + f.attr))
        elif owner not in ("os", "shutil") and f.attr in _METHODS:
            found.append((node.lineno, "." + f.attr))
        elif owner not in ("os", "shutil") and f.attr in ("replace", "write_text",
                                                          "write_bytes", "touch"):
            # str.replace takes two arguments; Path.replace one.
            if f.attr != "replace" or len(node.args) + len(node.keywords) == 1:
                found.append((node.lineno, "." + f.attr))
    return found


def sources():
    """(name, source) of every module, and of each program the package hands a child."""
    for path in sorted(PACKAGE.rglob("*.py")):
        if path != DOOR:
            yield str(path.relative_to(PACKAGE)), path.read_text(encoding="utf-8")
    from quorvane_backend.uninstall import handover
    program = handover.program()
    door_source = DOOR.read_text(encoding="utf-8")
    # The child runs the door's own source, then its loop: the loop is held to the rule.
    yield "the clean-up child", program.replace(door_source, "", 1)


class OneDoorTest(unittest.TestCase):
    def test_nothing_but_the_door_removes_renames_or_replaces(self):
        found = []
        for name, source in sources():
            for line, what in forbidden(ast.parse(source)):
                found.append("%s:%d: %s" % (name, line, what))
        self.assertEqual(found, [], "only fs/door.py may delete, rename or replace")

    def test_the_check_sees_each_form_of_call(self):
        planted = "\n".join([
            "import os, shutil", "from os import unlink", "os.remove(p)", "os.rename(a, b)",
            "os.replace(a, b)", "shutil.rmtree(p)", "path.unlink()", "path.rename(q)",
            "path.replace(q)", "open(p, 'w')", "os.open(p, os.O_WRONLY | os.O_TRUNC)",
            "text.replace('a', 'b')", "open(p, 'rb')", "door.rename(a, 'x', b, 'y')"])
        lines = [line for line, _ in forbidden(ast.parse(planted))]
        self.assertEqual(sorted(set(lines)), list(range(2, 12)))

    def test_the_door_and_the_child_need_nothing_of_ours(self):
        tree = ast.parse(DOOR.read_text(encoding="utf-8"))
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom):
                self.assertEqual(node.level, 0, "fs/door.py imports %s" % node.module)
                self.assertNotIn("quorvane", node.module or "")
            if isinstance(node, ast.Import):
                for alias in node.names:
                    self.assertNotIn("quorvane", alias.name)


if __name__ == "__main__":
    unittest.main()
