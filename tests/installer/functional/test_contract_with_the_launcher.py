"""Start-up and end as the launcher sees them: the ready line, ports, old Python,
signals; --auto-exit once the page has gone, and Finish, both within a bound."""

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
from urllib.parse import quote

import support
from quorvane_backend.web.app import FINISH_BOUND, FINISH_GRACE
from support import Backend, open_stream, run_backend

# Time a loaded machine may add to any wait here.
SLACK = support.bound(1.5)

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

class AutoExitProcessTest(unittest.TestCase):
    def test_ends_when_no_page_ever_comes(self):
        b = support.Backend("--auto-exit", "--auto-exit-first-wait", "0.5")
        self.addCleanup(b.stop)
        b.wait_ready()
        self.assertEqual(b.wait(), 0)
        self.assertIn("no page connected", b.output())

    def test_stays_while_the_page_is_open_and_ends_after_it_left(self):
        b = support.Backend("--auto-exit", "--auto-exit-grace", "0.5",
                            "--auto-exit-first-wait", "1")
        self.addCleanup(b.stop)
        b.wait_ready()
        conn = open_stream(b)
        time.sleep(2)  # past both the first wait and the grace time
        self.assertIsNone(b.proc.poll(), "ended with the page still open")
        conn.close()
        started = time.monotonic()
        self.assertEqual(b.wait(), 0)
        self.assertLess(time.monotonic() - started, support.bound(5))
        self.assertIn("the page was closed", b.output())

    def test_no_auto_exit_without_the_flag(self):
        b = support.Backend("--auto-exit-grace", "0.2", "--auto-exit-first-wait", "0.2")
        self.addCleanup(b.stop)
        b.wait_ready()
        open_stream(b).close()
        time.sleep(1.5)
        self.assertIsNone(b.proc.poll())

    def test_page_gone_mid_install_cancels_it_cleanly(self):
        with tempfile.TemporaryDirectory() as tmp:
            b = support.Backend("--auto-exit", "--auto-exit-grace", "0.3",
                                "--file-delay", "1")
            self.addCleanup(b.stop)
            b.wait_ready()
            conn = open_stream(b)
            status, _ = b.api("POST", "/api/install",
                              {"destination": str(Path(tmp) / "Quorvane")})
            self.assertEqual(status, 202)
            conn.close()
            self.assertEqual(b.wait(), 0)
            self.assertEqual(list(Path(tmp).iterdir()), [])


class FinishTest(unittest.TestCase):
    def start(self):
        b = support.Backend()
        self.addCleanup(b.stop)
        b.wait_ready()
        return b

    def finish(self, b):
        status, _ = b.api("POST", "/api/finish", {})
        self.assertEqual(status, 200)
        return time.monotonic()

    def test_ends_a_grace_time_after_the_last_stream_closed(self):
        b = self.start()
        first, second = open_stream(b), open_stream(b)  # two windows of the page
        self.finish(b)
        first.close()
        time.sleep(FINISH_GRACE + 0.5)
        self.assertIsNone(b.proc.poll(), "ended while a window was still open")
        closed = time.monotonic()
        second.close()
        self.assertEqual(b.wait(timeout=FINISH_BOUND + SLACK), 0)
        took = time.monotonic() - closed
        self.assertGreaterEqual(took, FINISH_GRACE)
        self.assertLess(took, FINISH_GRACE + SLACK)
        self.assertIn("The page has gone", b.output())

    def test_a_page_that_never_goes_ends_it_at_the_bound(self):
        b = self.start()
        stream = open_stream(b)
        self.addCleanup(stream.close)
        pressed = self.finish(b)
        self.finish(b)  # a second press must not restart the bound
        self.assertEqual(b.wait(timeout=FINISH_BOUND + SLACK), 0)
        took = time.monotonic() - pressed
        self.assertGreaterEqual(took, FINISH_BOUND - 0.1)
        self.assertLess(took, FINISH_BOUND + SLACK)
        self.assertIn("still open", b.output())

    def test_the_log_names_the_button_that_ended_the_run(self):
        for button in ("Cancel", "Close", None):
            with self.subTest(button=button):
                b = self.start()
                # Anything else is refused, and ends nothing.
                status, answer = b.api("POST", "/api/finish", {"button": "Finish!"})
                self.assertEqual(status, 400, answer)
                status, _ = b.api("POST", "/api/finish", {"button": button} if button else {})
                self.assertEqual(status, 200)
                self.assertEqual(b.wait(timeout=FINISH_GRACE + SLACK), 0)
                self.assertIn("Closing: the %s button was pressed." % (button or "Finish"),
                              b.output())
                if button:
                    self.assertNotIn("Finish button", b.output())


class BackendLogTest(unittest.TestCase):
    def test_secret_never_appears_after_the_ready_line(self):
        b = support.Backend()
        self.addCleanup(b.stop)
        b.wait_ready()
        token = b.token
        with tempfile.TemporaryDirectory() as tmp:
            where = [
                ("GET", "/" + token, {}),
                ("GET", "/x/" + quote(token, safe="") + "?token=" + token, {}),
                ("GET", "/" + quote(quote(token)), {"X-Quorvane-Token": "no"}),
                ("GET", "/api/info", {"X-Quorvane-Token": token + "x"}),
                ("GET", "/api/info", {"Host": token}),
                (token, "/", {}),
            ]
            for method, path, headers in where:
                b.request(method, path, headers)
            b.api("POST", "/api/install", {"destination": tmp + "/" + token + "/\x1b"})
            b.api("POST", "/api/install", {"destination": str(Path(tmp, token))})
            b.wait_phase(("done", "error"))
            # Logged before the phase changed, and written out a moment later.
            out = b.wait_output("Installed into")
        ready, after = out.split("\n", 1)
        self.assertIn(token, ready)
        for form in (token, quote(token, safe=""), quote(quote(token, safe=""))):
            self.assertNotIn(form, after)
        self.assertIn("[secret]", after)
        self.assertNotIn("\x1b", after)

    def test_floods_of_refusals_stay_small(self):
        b = support.Backend()
        self.addCleanup(b.stop)
        b.wait_ready()
        for i in range(200):
            with socket.create_connection(("127.0.0.1", b.port), timeout=support.EVENT) as c:
                c.sendall(b"GET /" + b"x\x01\x1b" * 3000 + b"%d HTTP/1.0\r\nHost: 127.0.0.1:%d"
                          b"\r\n\r\n" % (i, b.port))
                self.assertIn(b" 403 ", c.recv(100))
        b.proc.send_signal(signal.SIGTERM)
        b.wait()
        refused = [l for l in b.output().splitlines() if "Refused" in l]
        self.assertLessEqual(len(refused), 25)
        self.assertRegex(b.output(), r"\d+ more refused requests were not logged")
        self.assertTrue(all(len(l) < 500 for l in refused), max(map(len, refused)))
        self.assertNotIn("\x01", b.output())

    def test_output_nobody_reads_blocks_nothing(self):
        b = support.Backend("--file-delay", "0.01", read_all=False)
        self.addCleanup(b.stop)
        b.wait_ready()
        with tempfile.TemporaryDirectory() as tmp:
            other = Path(tmp, "other")
            other.mkdir()
            (other / "x").write_text("x")
            # Each refusal below logs a long line: far more than a pipe holds.
            long_name = str(other) + "/" + "n" * 200
            Path(long_name).mkdir()
            (Path(long_name) / "x").write_text("x")
            started = time.monotonic()
            for _ in range(600):
                status, _ = b.api("POST", "/api/install", {"destination": long_name})
                self.assertEqual(status, 400)
            self.assertLess(time.monotonic() - started, support.EVENT)
            self.assertEqual(b.api("POST", "/api/install",
                                   {"destination": str(Path(tmp, "Q"))})[0], 202)
            self.assertEqual(b.wait_phase(("done", "error"))["phase"], "done")
            b.proc.send_signal(signal.SIGTERM)
            self.assertEqual(b.proc.wait(15), 0)


if __name__ == "__main__":
    unittest.main()
