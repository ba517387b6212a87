"""The exit codes fleet tools read from --unattended and --uninstall --unattended,
each brought about for real: a second backend holding the lock, a signal, a
program holding a file, a clean-up left to after the exit."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import support
from support import start_holder, status, stop_holder

DONE, FAILED, REFUSED = 0, 1, 2
CANCELLED, BUSY, LATER = status(1602), status(1618), status(3010)
PROGRESS = re.compile(rb"^\s*\d+%")

# Uninstalls as the unattended uninstall does, while the system will not
# delete the uninstaller's exe (as Windows will not while it runs); the
# detached clean-up, a process of its own, is not held back.
EXE_HELD = r"""
import os, sys
from unittest import mock
sys.path.insert(0, sys.argv[1])
from quorvane_backend.cli import command_line
real = {name: getattr(os, name) for name in ("unlink", "remove")}
def refusing(name):
    def delete(path, *args, **kwargs):
        if os.fsdecode(path).endswith("Uninstall.exe"):
            raise PermissionError(13, "Access is denied", path)
        return real[name](path, *args, **kwargs)
    return delete
with mock.patch.object(os, "unlink", refusing("unlink")), \
        mock.patch.object(os, "remove", refusing("remove")):
    sys.exit(command_line.main(sys.argv[2:]))
"""


class ExitCodeTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name)
        self.home = self.tmp / "home"
        self.home.mkdir()
        self.env = support.launcher_env(self.home)
        self.dest = self.tmp / "apps" / "Quorvane"

    def start(self, *args, env=None):
        return subprocess.Popen([sys.executable, "-u", str(support.BACKEND), *args],
                                env=env or self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                cwd=str(self.tmp))

    def run_backend(self, *args, env=None):
        p = self.start(*args, env=env)
        out, _ = p.communicate(timeout=60)
        return p.returncode, out.decode().splitlines()

    def install(self, env=None):
        code, lines = self.run_backend("--unattended", "--destination", str(self.dest),
                                       env=env)
        self.assertEqual(code, DONE, lines)

    def until_copying(self, p):
        """Reads p's output until its copy has begun: it holds the lock by then."""
        seen = []
        for line in p.stdout:
            seen.append(line)
            if PROGRESS.match(line):
                return seen
        raise AssertionError("the install never began copying: %r" % seen)

    def test_another_installer_at_work_is_1618_and_a_signal_undoes_all_with_1602(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name):
                # It never ends by itself while the others are told it is busy,
                # however loaded the machine: the delay waits on the cancel, so
                # the signal cuts it short at once.
                first = self.start("--unattended", "--destination", str(self.dest),
                                   "--file-delay", str(support.EVENT))
                try:
                    self.until_copying(first)
                    for args in (["--unattended"], ["--uninstall", "--unattended"]):
                        code, lines = self.run_backend(*args, "--destination",
                                                       str(self.dest))
                        self.assertEqual(code, BUSY, lines)
                        self.assertEqual(
                            lines[-1], "Busy: Another installer is already installing into "
                            "%s. Wait until it has finished, then try again." % self.dest)
                    first.send_signal(signum)
                    out, _ = first.communicate(timeout=60)
                finally:
                    if first.poll() is None:
                        first.kill()
                        first.communicate()
                lines = out.decode().splitlines()
                self.assertEqual(first.returncode, CANCELLED, lines)
                self.assertEqual(lines[-1], "Cancelled: Installation cancelled. Nothing "
                                 "was changed.")
                self.assertEqual(sorted(os.listdir(self.tmp)), ["home"])

    def test_refusals_are_2(self):
        newer = self.tmp / "newer"
        newer.mkdir()
        (newer / ".quorvane-install.json").write_text(
            '{"product": "quorvane", "version": "9.0.0", "files": []}')
        cases = [(["--unattended", "--destination", "apps/Quorvane"],
                  "Enter the full path"),
                 (["--uninstall", "--unattended", "--destination", "apps/Quorvane"],
                  "Enter the full path"),
                 (["--unattended", "--destination", str(newer)], "A newer version"),
                 (["--uninstall", "--unattended", "--destination", str(self.tmp)],
                  "is not installed in"),
                 (["--unattended", "--no-shortcuts", "--desktop-shortcut"], "do not go")]
        for args, words in cases:
            with self.subTest(args=args):
                code, lines = self.run_backend(*args)
                self.assertEqual(code, REFUSED, lines)
                self.assertIn(words, "\n".join(lines))
                self.assertEqual(sorted(os.listdir(self.tmp)), ["home", "newer"])

    def test_programs_using_the_files_fail_the_update_and_uninstall_with_1(self):
        self.install()
        before = support.payload_files(self.dest)
        holder = start_holder("open", self.dest / "README.txt")
        try:
            for args in (["--unattended"], ["--uninstall", "--unattended"]):
                with self.subTest(args=args):
                    code, lines = self.run_backend(*args, "--destination", str(self.dest))
                    self.assertEqual(code, FAILED, lines)
                    self.assertIn("%s (%d) is using files in this folder."
                                  % (Path(sys.executable).name[:15], holder.pid),
                                  "\n".join(lines))
                    self.assertTrue(lines[-1].startswith("Failed: "), lines)
                    self.assertEqual(support.payload_files(self.dest), before)
        finally:
            stop_holder(holder)
        code, lines = self.run_backend("--uninstall", "--unattended", "--destination",
                                       str(self.dest))
        self.assertEqual(code, DONE, lines)
        self.assertFalse(self.dest.exists())

    def test_a_clean_up_left_to_after_the_exit_is_3010(self):
        exe = self.tmp / "QuorvaneInstaller.exe"
        exe.write_bytes(b"MZ stands in for the launcher")
        self.install(env=dict(self.env, QRV_LAUNCHER_EXE=str(exe)))
        self.assertTrue((self.dest / "Uninstall" / "Uninstall.exe").exists())
        p = subprocess.run([sys.executable, "-c", EXE_HELD, str(support.INSTALLER),
                            "--uninstall", "--unattended", "--destination", str(self.dest)],
                           env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=60, cwd=str(self.tmp))
        lines = p.stdout.decode().splitlines()
        self.assertEqual(p.returncode, LATER, lines)
        self.assertTrue(lines[-1].startswith("Uninstalled: "), lines)
        # The clean-up removes the exe, then the folders the install made.
        deadline = time.monotonic() + support.EVENT
        while (self.tmp / "apps").exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["QuorvaneInstaller.exe", "home"])


if __name__ == "__main__":
    unittest.main()
