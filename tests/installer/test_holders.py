"""Finding the programs that hold a folder's files: real processes on Linux,
the Restart Manager's calls on a model of their documented behaviour."""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import support  # noqa: F401  (puts the installer on the path)
from fake_restart_manager import (ERROR_ACCESS_DENIED, ERROR_MAX_SESSIONS_REACHED,
                                  FakeRestartManager)
from quorvane_backend.system import holders, restart_manager

HOLD = r"""
import mmap, os, sys, time
how, path = sys.argv[1], sys.argv[2]
f = open(path, "rb")
if how == "map":
    m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    f.close()
print("holding", flush=True)
sys.stdin.read()
"""


def start_holder(how, path):
    """A real process holding `path` (open, or only mapped) until its stdin closes."""
    p = subprocess.Popen([sys.executable, "-c", HOLD, how, str(path)], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE)
    if p.stdout.readline() != b"holding\n":
        p.kill()
        raise AssertionError("the holder did not start")
    return p


def stop_holder(p):
    p.stdin.close()
    p.wait(30)
    p.stdout.close()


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


class RestartManagerTest(unittest.TestCase):
    FILES = ["C:\\Q\\bin\\quorvane.exe", "C:\\Q\\bin\\q.dll", "C:\\Q\\README.txt"]

    def test_the_holders_come_back_sorted_and_the_session_ends(self):
        cases = [({}, []),
                 ({"C:\\Q\\bin\\quorvane.exe": [(1234, "Quorvane")],
                   "c:\\q\\BIN\\q.dll": [(1234, "Quorvane"), (99, "Notepad")]},
                  [(99, "Notepad"), (1234, "Quorvane")]),
                 ({"C:\\Elsewhere\\x.txt": [(5, "Other")]}, [])]
        for held, want in cases:
            with self.subTest(held=held):
                rm = FakeRestartManager(held)
                self.assertEqual(restart_manager.holders(self.FILES, rm), want)
                self.assertEqual(rm.sessions, {})
                self.assertEqual(rm.calls[0], "RmStartSession")
                self.assertEqual(rm.calls[-1], "RmEndSession")

    def test_a_list_that_grows_between_calls_is_asked_again(self):
        # More start between sizing and filling than the array has room for.
        rm = FakeRestartManager({self.FILES[0]: [(1, "First")]})
        rounds = iter([range(2, 8), range(8, 14)])

        def more_start():
            rm.held[self.FILES[0]].extend((pid, "Later") for pid in next(rounds, ()))
        rm.before_list = more_start
        found = restart_manager.holders(self.FILES, rm)
        self.assertEqual([pid for pid, _ in found], list(range(1, 14)))
        self.assertEqual(rm.calls.count("RmGetList"), 3)
        self.assertEqual(rm.sessions, {})

    def test_a_list_that_never_settles_fails_and_still_ends_the_session(self):
        rm = FakeRestartManager({self.FILES[0]: []})
        rm.before_list = lambda: rm.held[self.FILES[0]].extend(
            (len(rm.held[self.FILES[0]]) + i, "p") for i in range(10))
        with self.assertRaises(restart_manager.Failed) as raised:
            restart_manager.holders(self.FILES, rm)
        self.assertEqual(raised.exception.code, restart_manager.ERROR_MORE_DATA)
        self.assertEqual(rm.calls.count("RmGetList"), restart_manager.ROUNDS)
        self.assertEqual(rm.sessions, {})

    def test_many_files_are_registered_in_batches(self):
        files = ["C:\\Q\\f%05d" % i for i in range(2 * restart_manager.BATCH + 5)]
        rm = FakeRestartManager({files[-1]: [(7, "Last")]})
        self.assertEqual(restart_manager.holders(files, rm), [(7, "Last")])
        self.assertEqual(rm.calls.count("RmRegisterResources"), 3)

    def test_every_refusal_is_an_error_after_which_the_session_ends(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(os.rmdir, folder)
        cases = [("RmRegisterResources", 29, self.FILES), ("RmGetList", 121, self.FILES),
                 ("RmGetList", ERROR_ACCESS_DENIED, [folder])]
        for call, code, files in cases:
            with self.subTest(call=call, code=code):
                rm = FakeRestartManager()
                if code != ERROR_ACCESS_DENIED:
                    rm.fail[call] = code
                with self.assertRaises(restart_manager.Failed) as raised:
                    restart_manager.holders(files, rm)
                self.assertEqual((raised.exception.call, raised.exception.code), (call, code))
                self.assertEqual(rm.sessions, {})
                self.assertEqual(rm.calls[-1], "RmEndSession")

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
