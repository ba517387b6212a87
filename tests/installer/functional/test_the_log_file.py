"""--log FILE: one run's whole log, timestamped, read back; the secret never in it."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from urllib.parse import quote

import support

STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [A-Z]+ ")


class LogFileTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name)
        self.home = self.tmp / "home"
        self.home.mkdir()
        self.log = self.tmp / "setup.log"
        self.dest = self.tmp / "apps" / "Quorvane"

    def run_backend(self, *args):
        p = subprocess.run([sys.executable, "-u", str(support.BACKEND), *args],
                           env=support.launcher_env(self.home), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60,
                           cwd=str(self.tmp))
        return p.returncode, p.stdout.decode().splitlines()

    def read_log(self):
        lines = self.log.read_text(encoding="utf-8").splitlines()
        # A traceback's lines follow the line that carries the stamp.
        self.assertTrue(lines and STAMP.match(lines[0]), lines[:3])
        return lines

    def test_the_page_backend_logs_the_whole_run_and_never_the_secret(self):
        b = support.Backend("--log", str(self.log), home=self.home)
        self.addCleanup(b.stop)
        b.wait_ready()
        token = b.token
        for path in ("/" + token, "/x/" + quote(token, safe="") + "?token=" + token):
            b.request("GET", path, {})
        (self.tmp / "a-file").write_text("x")
        self.assertEqual(b.api("POST", "/api/install",
                               {"destination": str(self.tmp / "a-file" / token)})[0], 400)
        self.assertEqual(b.api("POST", "/api/install",
                               {"destination": str(self.dest)})[0], 202)
        self.assertEqual(b.wait_phase(("done", "error"), timeout=30)["phase"], "done")
        b.proc.send_signal(signal.SIGTERM)
        self.assertEqual(b.wait(30), 0)
        lines = self.read_log()
        text = "\n".join(lines)
        for form in (token, quote(token, safe=""), quote(quote(token, safe=""))):
            self.assertNotIn(form, text)
        self.assertIn("[secret]", text)
        for said in ("Listening on 127.0.0.1:%d" % b.port, "Installing into %s" % self.dest,
                     "Installed into %s" % self.dest, "Installer backend ended."):
            self.assertTrue(any(said in line for line in lines), (said, lines))
        self.assertTrue(all(STAMP.match(line) for line in lines), lines)

    def test_both_unattended_modes_log_each_decision_and_the_exit_code(self):
        code, out = self.run_backend("--unattended", "--destination", str(self.dest),
                                     "--log", str(self.log))
        self.assertEqual(code, 0, out)
        code, out = self.run_backend("--uninstall", "--unattended", "--destination",
                                     str(self.dest), "--log", str(self.log))
        self.assertEqual(code, 0, out)
        lines = self.read_log()
        self.assertTrue(all(STAMP.match(line) for line in lines), lines)
        messages = [STAMP.sub("", line) for line in lines]
        # What the output said, in order, and the decisions around it.
        for said in ("Installed: Quorvane 1.0.0 into %s" % self.dest,
                     "Uninstalled: Quorvane from %s." % self.dest):
            self.assertTrue(any(m.startswith(said) for m in messages), (said, messages))
        self.assertEqual([m for m in messages if m.startswith("Exit code")],
                         ["Exit code 0: installed.", "Exit code 0: uninstalled."])
        self.assertTrue(any(m.startswith("Destination %s" % self.dest) for m in messages),
                        messages)
        self.assertTrue(any("is using files" in m or "No program is using" in m
                            for m in messages), messages)

    def test_a_log_that_cannot_be_written_refuses_the_run(self):
        for args in (["--unattended", "--destination", str(self.dest)],
                     ["--uninstall", "--unattended", "--destination", str(self.dest)], []):
            with self.subTest(args=args):
                code, out = self.run_backend(*args, "--log", str(self.tmp))
                self.assertEqual(code, 2, out)
                self.assertIn("The log file %s cannot be written." % self.tmp, out[0])
                self.assertTrue(out[-1].startswith("Details: "), out)
                self.assertEqual(sorted(os.listdir(self.tmp)), ["home"])
                self.assertFalse((self.home / ".local").exists())


if __name__ == "__main__":
    unittest.main()
