"""Finding the programs that hold a folder's files: real processes on Linux,
the Restart Manager's answers, on a model of their documented behaviour, on
Windows."""

import os
import sys
import tempfile
import unittest
from pathlib import Path

from support import start_holder, stop_holder
from fake_restart_manager import ERROR_MAX_SESSIONS_REACHED, FakeRestartManager
from quorvane_backend.system import holders, restart_manager


class LinuxTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = Path(tmp.name)
        self.dest = self.root / "Quorvane"
        (self.dest / "bin").mkdir(parents=True)
        for name in ("bin/quorvane", "bin/lib.so", "README.txt"):
            (self.dest / name).write_bytes(b"x" * 4096)
        # A neighbour whose name begins like the folder's is not inside it.
        (self.root / "Quorvane2").mkdir()
        (self.root / "Quorvane2" / "other").write_bytes(b"x" * 4096)

    def test_open_and_mapped_files_name_their_process_until_it_ends(self):
        for how, rel in (("open", "bin/quorvane"), ("map", "bin/lib.so")):
            with self.subTest(how=how):
                p = start_holder(how, self.dest / rel)
                try:
                    found = holders.find(str(self.dest))
                    self.assertEqual(found, [holders.Holder(p.pid, Path(sys.executable).name[:15])])
                    self.assertEqual(holders.describe(found),
                                     ["%s (%d) is using files in this folder."
                                      % (found[0].name, p.pid)])
                finally:
                    stop_holder(p)
                self.assertEqual(holders.find(str(self.dest)), [])

    def test_neither_a_neighbour_nor_this_process_nor_a_skipped_folder_is_named(self):
        (self.dest / "Uninstall").mkdir()
        (self.dest / "Uninstall" / "Uninstall.exe").write_bytes(b"MZ")
        others = [start_holder("open", self.root / "Quorvane2" / "other"),
                  start_holder("map", self.dest / "Uninstall" / "Uninstall.exe")]
        try:
            with open(self.dest / "README.txt", "rb"):
                self.assertEqual(holders.find(str(self.dest), skip=["Uninstall"]), [])
            self.assertEqual([h.pid for h in holders.find(str(self.dest))], [others[1].pid])
        finally:
            for p in others:
                stop_holder(p)

    def test_a_folder_reached_through_a_link_is_the_same_folder(self):
        (self.root / "via").symlink_to(self.dest)
        p = start_holder("open", self.dest / "README.txt")
        try:
            self.assertEqual([h.pid for h in holders.find(str(self.root / "via"))], [p.pid])
        finally:
            stop_holder(p)


class WindowsTest(unittest.TestCase):
    FILES = ["C:\\Q\\bin\\quorvane.exe", "C:\\Q\\bin\\q.dll", "C:\\Q\\README.txt"]

    def test_no_session_to_be_had_names_nobody_on_the_page(self):
        rm = FakeRestartManager()
        rm.sessions = {n: [] for n in range(1000, 1064)}  # others' sessions, all 64
        with self.assertRaises(restart_manager.Failed) as raised:
            restart_manager.holders(self.FILES, rm)
        self.assertEqual(raised.exception.code, ERROR_MAX_SESSIONS_REACHED)
        self.assertNotIn("RmEndSession", rm.calls)
        self.assertEqual(holders.find("C:\\Q", ["README.txt"], platform="win32", rm_calls=rm),
                         [])

    def test_find_on_windows_names_them_and_leaves_this_process_out(self):
        rm = FakeRestartManager({self.FILES[1]: [(os.getpid(), "Setup"), (42, "")],
                                 self.FILES[2]: [(1234, "Quorvane")],
                                 "C:\\Q\\Uninstall\\Uninstall.exe": [(7, "Uninstall")]})
        rels = ["bin/quorvane.exe", "bin/q.dll", "README.txt", "Uninstall/Uninstall.exe"]
        self.assertEqual(holders.find("C:\\Q", rels, ["Uninstall"], "win32", rm_calls=rm),
                         [holders.Holder(42, "A program"), holders.Holder(1234, "Quorvane")])
        self.assertEqual(restart_manager.holders([], rm), [])


if __name__ == "__main__":
    unittest.main()
