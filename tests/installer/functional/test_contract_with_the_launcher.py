"""Start-up as the launcher sees it: the ready line, ports, old Python, signals."""

import ast
import re
import shutil
import signal
import subprocess
import socket
import sys
import tempfile
import time
import unittest
from pathlib import Path

import support
from support import Backend, run_backend

URL = re.compile(rb"http://127\.0\.0\.1:(\d+)/\?token=[A-Za-z0-9_-]{32,}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ReadyLineTest(unittest.TestCase):
    def test_ready_line_from_launcher_folder_without_stdin(self):
        # The launcher's folder is the parent of installer/; use an unrelated one
        # to be sure nothing is looked up relative to the working directory.
        with tempfile.TemporaryDirectory() as elsewhere:
            tokens = []
            for _ in range(2):
                b = Backend("--port", "0", "--auto-exit", cwd=elsewhere)
                self.addCleanup(b.stop)
                b.wait_ready()
                ready = [l for l in b.lines if l.startswith(support.PREFIX)]
                self.assertEqual(len(ready), 1)
                line = ready[0]
                self.assertTrue(line.endswith(b"\n") and not line.endswith(b"\r\n"))
                address = line[len(support.PREFIX):-1]
                self.assertRegex(address, URL)
                self.assertNotRegex(address, rb"[\s'\"]")
                status, body = b.request("GET", "/?" + b.url.split("?", 1)[1])
                self.assertEqual(status, 200)
                self.assertIn(b"<html", body)
                tokens.append(b.token)
        self.assertNotEqual(tokens[0], tokens[1], "the secret must change every run")

    def test_given_port_is_used(self):
        port = free_port()
        b = Backend("--port", str(port))
        self.addCleanup(b.stop)
        b.wait_ready()
        self.assertEqual(b.port, port)


class BadStartTest(unittest.TestCase):
    def assert_fails_clearly(self, args, message):
        rc, out = run_backend(*args)
        self.assertNotEqual(rc, 0)
        self.assertNotIn(b"QRV_INSTALLER_READY", out)
        self.assertIn(message.encode(), out)
        self.assertLessEqual(len(out.splitlines()), 3, "keep it short: " + out.decode())

    def test_bad_port_values(self):
        for value in ["abc", "-1", "65536", "1.5", "", "0x50"]:
            with self.subTest(port=value):
                self.assert_fails_clearly(["--port", value], "invalid port")
        self.assert_fails_clearly(["--auto-exit-grace", "0"], "invalid time")
        self.assert_fails_clearly(["--no-such-option"], "unrecognized arguments")

    def test_port_in_use(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            self.assert_fails_clearly(["--port", str(port)],
                                      "Port %d on 127.0.0.1 is already in use." % port)


class OldPythonTest(unittest.TestCase):
    def test_entry_file_parses_on_old_python(self):
        source = support.BACKEND.read_text(encoding="utf-8")
        ast.parse(source, feature_version=(3, 4))

    def test_old_python_gets_a_clear_message(self):
        code = ("import sys, runpy; sys.version_info = (3, 7, 9, 'final', 0); "
                "sys.argv = [%r, '--port', '0']; runpy.run_path(%r, run_name='__main__')"
                % (str(support.BACKEND), str(support.BACKEND)))
        p = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=support.RUN)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout, b"Python 3.10 or newer is required (found 3.7).\n")


class DamagedPackageTest(unittest.TestCase):
    """backend.py alone, or with a broken package: plain words first, then the
    technical line, and no traceback."""
    CASES = [
        # what is done to the copy, the first line's start, the technical line
        ("package missing", None, "The installer's files are incomplete or damaged",
         "Details: ModuleNotFoundError: No module named 'quorvane_backend'"),
        ("a module cut short", "def main(:\n", "The installer's files are incomplete or damaged",
         "Details: SyntaxError: "),
        ("a module of Python's own missing", "import qrv_no_such_module\n",
         "The Python that runs this installer lacks part of its own library "
         "(the module qrv_no_such_module)",
         "Details: ModuleNotFoundError: No module named 'qrv_no_such_module'"),
    ]

    def test_plain_words_then_the_technical_line(self):
        for name, cli_text, plain, technical in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                shutil.copy(support.BACKEND, tmp)
                if cli_text is not None:
                    package = Path(tmp, "quorvane_backend")
                    (package / "cli").mkdir(parents=True)
                    (package / "__init__.py").write_text("")
                    (package / "cli" / "__init__.py").write_text("")
                    (package / "cli" / "command_line.py").write_text(cli_text)
                p = subprocess.run([sys.executable, str(Path(tmp, "backend.py"))],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, timeout=support.RUN, cwd=tmp)
                lines = p.stdout.decode().splitlines()
                self.assertEqual(p.returncode, 1)
                self.assertEqual(len(lines), 2, lines)
                self.assertTrue(lines[0].startswith(plain), lines[0])
                self.assertIn("again", lines[0])
                self.assertTrue(lines[1].startswith(technical), lines[1])


# The backend as the launcher starts it, whose install holds at the start of
# its clean-up until the file argv[2] appears, so signals surely land inside it.
HELD_CLEAN_UP = r"""
import os, sys, time
sys.path.insert(0, sys.argv[1])
from quorvane_backend.cli import command_line
gate, bound = sys.argv[2], float(sys.argv[3])
def after_step(name):
    if name == "clean-up":
        print("CLEAN-UP HELD", flush=True)
        end = time.monotonic() + bound
        while not os.path.exists(gate) and time.monotonic() < end:
            time.sleep(0.02)
sys.exit(command_line.main(sys.argv[4:], after_step=after_step))
"""


class StopTest(unittest.TestCase):
    def test_interrupt_mid_install_leaves_nothing(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name), tempfile.TemporaryDirectory() as tmp:
                b = Backend("--file-delay", "0.5")
                self.addCleanup(b.stop)
                b.wait_ready()
                dest = Path(tmp) / "Quorvane"
                status, _ = b.api("POST", "/api/install", {"destination": str(dest)})
                self.assertEqual(status, 202)
                b.wait_copying()
                self.assertNotEqual(list(Path(tmp).iterdir()), [])
                b.proc.send_signal(sig)
                self.assertEqual(b.wait(), 0)
                self.assertEqual(list(Path(tmp).iterdir()), [])
                self.assertIn("Cancelling the running installation", b.output())

    def test_more_signals_during_clean_up_are_ignored(self):
        with tempfile.TemporaryDirectory() as tmp:
            gate = Path(tmp) / "go on"
            folder = Path(tmp) / "apps"
            folder.mkdir()
            b = Backend("--file-delay", "0.5", python=[
                "-c", HELD_CLEAN_UP, str(support.INSTALLER), str(gate), str(support.EVENT)])
            self.addCleanup(b.stop)
            b.wait_ready()
            status, _ = b.api("POST", "/api/install", {"destination": str(folder / "Quorvane")})
            self.assertEqual(status, 202)
            b.wait_copying()
            b.proc.send_signal(signal.SIGTERM)
            b.wait_output("CLEAN-UP HELD")
            for sig in (signal.SIGINT, signal.SIGTERM) * 5:
                b.proc.send_signal(sig)
                time.sleep(0.05)  # one at a time, not merged into one
            # Each has landed while the clean-up is held with the copied files still there.
            self.assertIsNone(b.proc.poll(), b.output())
            self.assertNotEqual(list(folder.iterdir()), [])
            gate.touch()
            self.assertEqual(b.wait(), 0, b.output())
            self.assertNotIn("Traceback", b.output())
            self.assertIn("Installer backend ended", b.output())
            self.assertEqual(list(folder.iterdir()), [])

if __name__ == "__main__":
    unittest.main()
