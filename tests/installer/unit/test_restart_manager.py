"""The Restart Manager's four calls, on a model of their documented behaviour:
every list read whole, every session ended."""

import os
import tempfile
import unittest

import support  # noqa: F401  (puts the installer on the path)
from fake_restart_manager import ERROR_ACCESS_DENIED, FakeRestartManager
from quorvane_backend.system import restart_manager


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


if __name__ == "__main__":
    unittest.main()
