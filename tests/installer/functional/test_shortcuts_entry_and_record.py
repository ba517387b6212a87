"""Shortcuts, the Apps & features entry and the per-user record, as part of the install."""

import json
import os
import subprocess
import sys
import threading
import unittest
from pathlib import Path
from unittest import mock

import support
from support import ENTRY_KEY, WORLD_PAYLOAD, World
from quorvane_backend import product
from quorvane_backend.install import install
from quorvane_backend.ownership import marker
from quorvane_backend.system import setup_steps, shortcuts


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = support.scratch(self)
        self.payload = self.tmp / "payload"
        support.write_tree(self.payload, WORLD_PAYLOAD)
        self.dest = self.tmp / "apps" / "Quorvane"

    def install(self, world, cls=install.Installer, **options):
        return cls(self.payload, str(self.dest), options=options or None,
                   setup_context=world.context).run()


class WindowsInstallTest(Case):
    """The Windows half with fake known folders and a fake registry."""

    def test_install_writes_link_entry_and_record_and_the_marker_lists_them(self):
        world = World(self.tmp / "w", windows=True)
        self.install(world, start_menu=True, desktop=True)
        self.assertEqual(world.shortcut.read_bytes()[:4], b"\x4c\0\0\0")
        self.assertEqual(world.desktop.read_bytes(), world.shortcut.read_bytes())
        self.assertEqual(world.winreg.values_of(ENTRY_KEY)["InstallLocation"], (1, str(self.dest)))
        self.assertEqual(world.winreg.values_of(ENTRY_KEY)["EstimatedSize"], (4, 2))
        setup = marker.read(self.dest)["setup"]
        self.assertEqual(sorted(s["path"] for s in setup["shortcuts"]),
                         sorted([str(world.shortcut), str(world.desktop)]))
        self.assertEqual(setup["entry"], "HKEY_CURRENT_USER\\" + ENTRY_KEY)
        self.assertEqual(setup["record"]["path"], str(world.record))
        self.assertEqual(world.journals(), [])
        self.assertEqual(setup_steps.earlier_install(world.context),
                         {"location": str(self.dest), "version": "1.0.0"})
        # The entry alone tells where it is; a folder without our marker is no install.
        world.record.unlink()
        self.assertEqual(setup_steps.earlier_install(world.context)["location"], str(self.dest))
        (self.dest / ".quorvane-install.json").unlink()
        self.assertIsNone(setup_steps.earlier_install(world.context))

    def test_failed_install_puts_the_earlier_entry_and_links_back(self):
        world = World(self.tmp / "w", windows=True)
        self.install(world, desktop=True)
        before_link = world.shortcut.read_bytes()
        # The earlier entry as some other tool left it, a binary value included.
        key = world.winreg.CreateKeyEx(world.winreg.HKEY_CURRENT_USER, ENTRY_KEY, 0,
                                       world.winreg.KEY_WRITE)
        world.winreg.SetValueEx(key, "InstallDate", 0, world.winreg.REG_SZ, "20200101")
        world.winreg.SetValueEx(key, "Blob", 0, world.winreg.REG_BINARY, b"\0\xff")
        before_entry = world.winreg.values_of(ENTRY_KEY)
        before_record = world.record.read_bytes()
        outside = world.outside()

        class Failing(install.Installer):
            def _move_into_place(self, staging, dest):
                raise OSError(28, "No space left on device")
        with self.assertRaises(install.InstallError):
            self.install(world, Failing, desktop=False)
        self.assertEqual(world.shortcut.read_bytes(), before_link)
        self.assertTrue(world.desktop.exists())
        self.assertEqual(world.winreg.values_of(ENTRY_KEY), before_entry)
        self.assertEqual(world.record.read_bytes(), before_record)
        self.assertEqual(world.outside(), outside)

    def test_registry_failure_leaves_no_link_behind(self):
        world = World(self.tmp / "w", windows=True)
        world.winreg.fail_writes = PermissionError(5, "Access is denied")
        with self.assertRaises(install.InstallError):
            self.install(world)
        self.assertFalse(world.shortcut.exists())
        self.assertIsNone(world.winreg.values_of(ENTRY_KEY))
        self.assertFalse(self.dest.exists())
        self.assertEqual(world.outside(), [])
        for made in (world.start_menu, Path(world.context.state_dir())):
            self.assertFalse(made.exists(), made)


class LinuxInstallTest(Case):
    def test_menu_entry_icon_and_record(self):
        world = World(self.tmp / "l", windows=False)
        self.install(world)
        text = world.shortcut.read_text()
        self.assertIn('Exec="%s/bin/quorvane"\n' % self.dest, text)
        self.assertIn("Icon=quorvane\n", text)
        icon = Path(world.context.folders.data_home(), "icons/hicolor/scalable/apps/quorvane.svg")
        self.assertEqual(icon.read_bytes(), b"<svg/>")
        self.assertFalse(world.desktop.exists())
        record = json.loads(world.record.read_text())
        self.assertEqual(record["location"], str(self.dest))
        self.assertEqual(record["entry"]["InstallLocation"], ["REG_SZ", str(self.dest)])

    def test_update_replaces_exactly_the_earlier_shortcuts(self):
        world = World(self.tmp / "l", windows=False)
        self.install(world, desktop=True)
        self.assertEqual(os.stat(world.desktop).st_mode & 0o111, 0o111)
        self.install(world, desktop=False)
        self.assertFalse(world.desktop.exists(), "the update's choice drops the desktop one")
        self.assertTrue(world.shortcut.exists())
        # A shortcut the user changed is theirs now: an update without it leaves it.
        self.install(world, desktop=True)
        world.desktop.write_text("[Desktop Entry]\nName=mine\n")
        self.install(world, desktop=False)
        self.assertEqual(world.desktop.read_text(), "[Desktop Entry]\nName=mine\n")

    def test_a_link_in_the_shortcuts_place_is_neither_followed_nor_replaced(self):
        world = World(self.tmp / "l", windows=False)
        victim = self.tmp / "victim.txt"
        victim.write_text("keep")
        world.start_menu.mkdir(parents=True)
        world.shortcut.symlink_to(victim)
        self.install(world)
        self.assertTrue(world.shortcut.is_symlink())
        self.assertEqual(victim.read_text(), "keep")
        self.assertNotIn(str(world.shortcut),
                         [s["path"] for s in marker.read(self.dest)["setup"]["shortcuts"]])

    def test_no_shortcuts_when_asked_and_none_to_a_missing_program(self):
        world = World(self.tmp / "l", windows=False)
        self.install(world, start_menu=False, desktop=False)
        self.assertFalse(world.shortcut.exists())
        (self.payload / "bin" / "quorvane").unlink()
        self.install(world, start_menu=True, desktop=True)
        self.assertFalse(world.shortcut.exists())
        self.assertTrue(world.record.exists())

    def test_a_shortcut_name_that_is_no_file_name_fails_the_install_cleanly(self):
        world = World(self.tmp / "w", windows=True)
        for name in ("Tools/Quorvane", "Quorvane.", "", "Q:1"):
            with self.subTest(name=name), mock.patch.object(product, "SHORTCUT_NAME", name):
                with self.assertRaisesRegex(ValueError, "SHORTCUT_NAME"):
                    self.install(world)
                self.assertEqual(world.outside(), [])
                self.assertFalse(self.dest.exists())

    def test_desktop_file_exec_quoting(self):
        # Quoted as the Exec key wants, then string-escaped: one backslash is four.
        cases = [("/opt/a b/run", '"/opt/a b/run"'),
                 ('/opt/"$x`/run', '"/opt/\\\\"\\\\$x\\\\`/run"'),
                 ("/opt/100%/run", '"/opt/100%%/run"'),
                 ("/opt/back\\slash", '"/opt/back\\\\\\\\slash"')]
        for program, shown in cases:
            with self.subTest(program=program):
                text = shortcuts.desktop_entry(program, "/opt", "q", "Q").decode()
                self.assertIn("\nExec=%s\n" % shown, text)


class PageOptionsTest(Case):
    def test_the_page_asks_for_the_desktop_shortcut(self):
        home = self.tmp / "home"
        (home / "Desktop").mkdir(parents=True)
        b = support.Backend(home=home)
        self.addCleanup(b.stop)
        b.wait_ready()
        for body in ({"destination": str(self.dest), "desktopShortcut": "yes"},
                     {"destination": str(self.dest), "shortcuts": None}):
            status, data = b.api("POST", "/api/install", body)
            self.assertEqual(status, 400, data)
        self.assertFalse(self.dest.exists())
        status, _ = b.api("POST", "/api/install", {"destination": str(self.dest),
                                                   "desktopShortcut": True})
        self.assertEqual(status, 202)
        self.assertEqual(b.wait_phase(("done", "error"))["phase"], "done")
        self.assertTrue((home / "Desktop" / "quorvane.desktop").exists())
        self.assertTrue((home / ".local/share/applications/quorvane.desktop").exists())


class UndoTest(Case):
    """What the journal puts back, and only that."""

    def test_what_someone_changed_after_the_step_is_left_as_they_made_it(self):
        for earlier in (False, True):
            with self.subTest(earlier_install=earlier):
                world = World(self.tmp / ("earlier" if earlier else "first"), windows=True)
                if earlier:
                    self.install(world)
                before_record = world.record.read_bytes() if earlier else None
                run = setup_steps.apply(self.dest, self.payload, {"desktop": True}, None,
                                        world.context)
                # After the steps, before the files are in place: the user edits the
                # Start-menu shortcut, another tool renames the entry.
                world.shortcut.write_bytes(b"the user's own shortcut")
                key = world.winreg.CreateKeyEx(world.winreg.HKEY_CURRENT_USER, ENTRY_KEY, 0,
                                               world.winreg.KEY_WRITE)
                world.winreg.SetValueEx(key, "DisplayName", 0, world.winreg.REG_SZ,
                                        "Renamed by a tool")
                run.settle()  # the files never came: undone
                self.assertEqual(world.shortcut.read_bytes(), b"the user's own shortcut")
                self.assertEqual(world.winreg.values_of(ENTRY_KEY)["DisplayName"],
                                 (world.winreg.REG_SZ, "Renamed by a tool"))
                # What nobody touched is put back as it was.
                self.assertFalse(world.desktop.exists())
                self.assertEqual(world.record.read_bytes() if world.record.exists() else None,
                                 before_record)
                self.assertEqual(world.journals(), [])

    def test_a_cancel_removes_the_folders_it_made_innermost_first(self):
        def folders(world):
            return sorted(str(p.relative_to(world.root)) for p in world.root.rglob("*"))
        for windows in (False, True):
            with self.subTest(windows=windows):
                world = World(self.tmp / ("w" if windows else "l"), windows=windows)
                before = folders(world)  # the home and its desktop, nothing else
                cancel = threading.Event()

                def stop(name):
                    if name == "record":  # every step done, the files not yet in place
                        cancel.set()
                with self.assertRaises(install.Cancelled):
                    install.Installer(self.payload, str(self.dest), cancel=cancel,
                                      options={"desktop": True}, setup_context=world.context,
                                      after_step=stop).run()
                self.assertTrue(cancel.is_set())
                self.assertEqual(folders(world), before)


# Installs with a file-backed registry and ends the process abruptly right
# after the named step, as ending the task does: no clean-up code runs.
KILLED = r"""
import json, os, sys
sys.path[:0] = [sys.argv[1], sys.argv[2]]
from fake_winreg import FakeWinreg
from quorvane_backend.install import install
from quorvane_backend.system import entry, setup_steps
step, payload, dest, environ, hive = sys.argv[3:8]
def stop(name):
    if name == step:
        os._exit(9)
context = setup_steps.Context(json.loads(environ), "win32", entry.Registry(FakeWinreg(hive)))
install.Installer(payload, dest, options={"desktop": True}, setup_context=context,
                  after_step=stop).run()
"""


class KilledStepsTest(Case):
    def test_a_kill_after_any_step_is_undone_by_the_next_start(self):
        for step in ("start-menu", "desktop", "entry", "record"):
            with self.subTest(step=step):
                root = self.tmp / step
                hive = str(root / "hive.json")
                world = World(root, windows=True, hive=hive)
                # The user's own file at the desktop shortcut's name: ours takes another.
                world.desktop.write_bytes(b"the user's own shortcut")
                self.install(world)  # an earlier install, to be put back as it was
                link, values = world.shortcut.read_bytes(), world.winreg.values_of(ENTRY_KEY)
                record, outside = world.record.read_bytes(), world.outside()
                p = subprocess.run(
                    [sys.executable, "-c", KILLED, str(support.INSTALLER),
                     str(support.TESTS), step, str(self.payload), str(self.dest),
                     json.dumps(world.environ), hive],
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=support.RUN)
                self.assertEqual(p.returncode, 9, p.stdout)
                self.assertEqual(len(world.journals()), 1)
                ours = world.desktop.parent / "Quorvane-2.lnk"
                self.assertEqual(ours.exists(), step != "start-menu")
                setup_steps.recover(context=world.context)
                self.assertEqual(world.journals(), [])
                self.assertEqual(world.shortcut.read_bytes(), link)
                self.assertEqual(world.winreg.values_of(ENTRY_KEY), values)
                self.assertEqual(world.record.read_bytes(), record)
                self.assertEqual(world.outside(), outside)
                self.assertEqual(world.desktop.read_bytes(), b"the user's own shortcut")

    def test_a_kill_once_the_files_are_in_place_keeps_the_steps(self):
        world = World(self.tmp / "w", windows=True)
        run = setup_steps.apply(self.dest, self.payload, {}, None, world.context)
        support.write_tree(self.dest, {".quorvane-install.json": marker.content(["README.txt"],
                                                                        run.marker())})
        setup_steps.recover(context=world.context)  # the run itself never settled
        self.assertEqual(world.journals(), [])
        self.assertTrue(world.shortcut.exists())
        self.assertIsNotNone(world.winreg.values_of(ENTRY_KEY))

    def test_a_journal_of_a_run_still_at_work_is_left_alone(self):
        world = World(self.tmp / "w", windows=True)
        run = setup_steps.apply(self.dest, self.payload, {}, None, world.context)
        self.dest.parent.mkdir(parents=True, exist_ok=True)
        from quorvane_backend.ownership.lock import DestinationLock
        helper = subprocess.Popen(
            [sys.executable, "-c", "import sys,time; sys.path.insert(0, sys.argv[2]);"
             "from quorvane_backend.ownership.lock import DestinationLock;"
             "DestinationLock(sys.argv[1]).acquire(); print('held', flush=True);"
             "time.sleep(30)", str(self.dest), str(support.INSTALLER)],
            stdout=subprocess.PIPE)
        self.addCleanup(helper.stdout.close)
        self.addCleanup(helper.wait)
        self.addCleanup(helper.kill)
        self.assertEqual(helper.stdout.readline().strip(), b"held")
        setup_steps.recover(context=world.context)
        self.assertTrue(world.shortcut.exists())
        self.assertEqual(len(world.journals()), 1)
        helper.kill()
        helper.wait()
        with DestinationLock(self.dest):
            pass
        setup_steps.recover(context=world.context)
        self.assertFalse(world.shortcut.exists())
        self.assertEqual(world.journals(), [])
        del run


if __name__ == "__main__":
    unittest.main()
