"""Finished's Launch and Open the folder: what is started, where, and detached."""

import os
import subprocess
import tempfile
import unittest
from pathlib import Path
from unittest import mock

import support  # noqa: F401 (puts the backend on the path)
from quorvane_backend import product
from quorvane_backend.system import launch


class Started:
    """Stands in for Popen: notes each start instead of making it."""

    def __init__(self):
        self.calls = []

    def __call__(self, argv, **options):
        self.calls.append((argv, options))


class LaunchTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = Path(tmp.name)
        self.dest = self.root / "Quorvane"
        self.program = self.dest.joinpath(*product.MAIN_PROGRAM.split("/"))
        self.program.parent.mkdir(parents=True)
        self.logged = []

    def test_the_program_starts_in_its_folder_detached_without_our_settings(self):
        self.program.write_text("#!/bin/sh\n")
        started = Started()
        with mock.patch.dict(os.environ, {"PYTHONUTF8": "1", "PYTHONIOENCODING": "utf-8",
                                          "QRV_KEEP": "kept"}):
            self.assertTrue(launch.launch(self.dest, self.logged.append, started))
        (argv, options), = started.calls
        self.assertEqual(argv, [str(self.program)])
        self.assertEqual(options["cwd"], str(self.dest))
        self.assertNotIn("PYTHONUTF8", options["env"])
        self.assertNotIn("PYTHONIOENCODING", options["env"])
        self.assertEqual(options["env"]["QRV_KEEP"], "kept")
        self.assertIs(options["stdin"], subprocess.DEVNULL)
        # Its own session: the launcher's end, and its group's, does not end it.
        self.assertTrue(options.get("start_new_session"))

    def test_nothing_starts_that_is_not_the_installed_program(self):
        elsewhere = self.root / "elsewhere"
        elsewhere.write_text("#!/bin/sh\n")
        cases = {"missing": lambda: None,
                 "a link out of the install": lambda: self.program.symlink_to(elsewhere),
                 "a folder": lambda: self.program.mkdir()}
        for case, make in cases.items():
            with self.subTest(case=case):
                if os.path.lexists(self.program):
                    (os.rmdir if self.program.is_dir() and not self.program.is_symlink()
                     else os.unlink)(self.program)
                make()
                started = Started()
                self.assertFalse(launch.launch(self.dest, self.logged.append, started))
                self.assertEqual(started.calls, [])
                self.assertIn("There is no", self.logged[-1])

    def test_open_folder_hands_the_folder_to_the_file_manager(self):
        started = Started()
        with mock.patch("shutil.which", lambda name: "/usr/bin/" + name):
            self.assertTrue(launch.open_folder(self.dest, self.logged.append, started, "linux"))
        (argv, options), = started.calls
        self.assertEqual(argv, ["/usr/bin/xdg-open", str(self.dest)])
        self.assertTrue(options.get("start_new_session"))
        with mock.patch("shutil.which", lambda name: None):
            self.assertFalse(launch.open_folder(self.dest, self.logged.append, Started(), "linux"))
        self.assertIn("xdg-open", self.logged[-1])


class MainProgramTest(unittest.TestCase):
    def test_main_program_must_lie_in_the_folder(self):
        with tempfile.TemporaryDirectory() as tmp:
            dest = Path(tmp, "dest")
            (dest / "bin").mkdir(parents=True)
            (dest / "bin" / "run").write_text("")
            Path(tmp, "elsewhere").write_text("")
            os.symlink(Path(tmp, "elsewhere"), dest / "bin" / "away")
            self.assertEqual(launch.main_program(dest, "bin/run"), dest / "bin" / "run")
            for name in ["bin/away", "bin/none", "../elsewhere", "bin"]:
                with self.subTest(name=name):
                    self.assertIsNone(launch.main_program(dest, name))

    def test_started_detached_with_a_list_and_without_our_settings(self):
        seen = []
        with tempfile.TemporaryDirectory() as tmp:
            (Path(tmp) / "bin").mkdir()
            prog = Path(tmp, *product.MAIN_PROGRAM.split("/"))
            prog.write_text("")
            os.environ["PYTHONUTF8"] = "1"
            try:
                self.assertTrue(launch.launch(tmp, print, popen=lambda a, **k: seen.append((a, k))))
            finally:
                del os.environ["PYTHONUTF8"]
        argv, options = seen[0]
        self.assertEqual(argv, [str(prog)])
        self.assertEqual(options["cwd"], tmp)
        self.assertNotIn("PYTHONUTF8", options["env"])
        self.assertTrue(options.get("start_new_session") or options.get("creationflags"))
        self.assertNotIn("shell", options)


if __name__ == "__main__":
    unittest.main()
