"""The tests' quick child runner (support.run_python, tests/installer/zygote.py): each
run is `python -c` as far as its code can tell, and what that rests on holds."""

import os
import subprocess
import sys
import unittest
from pathlib import Path

import support

# Imports every backend module a second time, its standard modules already
# loaded, and names whatever module code reads what differs from process to
# process or from call to call: a forked run would see the fork server's.
READS_AT_IMPORT = r"""
import getpass, os, pwd, sys, time
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[2])
import zygote
zygote.import_backend(sys.argv[1])
for name in [n for n in sys.modules if n.split(".")[0] == "quorvane_backend"]:
    del sys.modules[name]
read = []

def at_import():
    frame = sys._getframe(2)
    while frame is not None:
        code = frame.f_code
        if code.co_name == "<module>" and "quorvane_backend" in code.co_filename:
            return "%s:%d" % (code.co_filename[len(sys.argv[1]) + 1:], frame.f_lineno)
        frame = frame.f_back

def watched(what, real, relative_only=False):
    def call(*args, **kwargs):
        # A path made absolute reads the working folder only when it is relative.
        where = None if relative_only and os.path.isabs(args[0]) else at_import()
        if where:
            read.append("%s %s" % (where, what))
        return real(*args, **kwargs)
    return call

class Environ(type(os.environ)):
    def __getitem__(self, key):
        where = at_import()
        if where:
            read.append("%s os.environ[%r]" % (where, key))
        return super().__getitem__(key)

    def __iter__(self):
        where = at_import()
        if where:
            read.append("%s os.environ" % where)
        return super().__iter__()

os.environ.__class__ = Environ
for module, names in ((os, "getcwd getcwdb getuid geteuid getgid getlogin getpid getppid "
                           "urandom".split()),
                      (os.path, ["expanduser"]),
                      (time, "time time_ns monotonic localtime gmtime strftime".split()),
                      (pwd, ["getpwuid", "getpwnam"]), (getpass, ["getuser"])):
    for name in names:
        setattr(module, name, watched("%s.%s" % (module.__name__, name), getattr(module, name)))
for name in ("abspath", "realpath"):
    setattr(os.path, name, watched("os.path." + name, getattr(os.path, name), True))
zygote.import_backend(sys.argv[1])
print("\n".join(read))
"""


class RunsAsPythonDashC(unittest.TestCase):
    def test_what_the_code_sees_and_how_it_ends(self):
        cases = [
            # (code, args, what the run gives back)
            ("import sys; print(sys.argv[0], sys.argv[2:], __name__)", ("a", 2),
             (0, "-c ['a', '2'] __main__\n")),
            ("import sys; print(sys.stdin.read() == '')", (), (0, "True\n")),
            ("import sys; print('out'); sys.stdout.flush(); print('err', file=sys.stderr)", (),
             (0, "out\nerr\n")),
            ("import sys; sys.exit(3)", (), (3, "")),
            ("import sys; sys.exit('it failed')", (), (1, "it failed\n")),
            ("import os; os._exit(9)", (), (9, "")),
            ("import os, signal; os.kill(os.getpid(), signal.SIGTERM)", (), (-15, "")),
            ("import threading, time\n"
             "threading.Thread(target=lambda: (time.sleep(0.2), print('joined'))).start()",
             (), (0, "joined\n")),
            ("import atexit; atexit.register(print, 'at exit')", (), (0, "at exit\n")),
        ]
        for code, args, expected in cases:
            with self.subTest(code=code):
                p = support.run_python(code, *args)
                self.assertEqual((p.returncode, p.stdout), expected)
        p = support.run_python("raise ValueError('boom')")
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.stdout.endswith("ValueError: boom\n"), p.stdout)

    def test_its_environment_and_folder_are_the_callers(self):
        folder = support.scratch(self)
        code = "import os; print(os.getcwd()); print(sorted(os.environ.items()))"
        p = support.run_python(code, env={"ONLY": "this"}, cwd=folder)
        self.assertEqual(p.stdout, "%s\n[('ONLY', 'this')]\n" % os.path.realpath(folder))
        # Without env: the test process's own, as it is now.
        os.environ["QRV_RUNNER_PROBE"] = "now"
        self.addCleanup(os.environ.pop, "QRV_RUNNER_PROBE")
        p = support.run_python("import os; print(os.environ['QRV_RUNNER_PROBE'])")
        self.assertEqual(p.stdout, "now\n")

    def test_one_run_changes_nothing_for_the_next(self):
        change = ("import sys\nfrom quorvane_backend.fs import door\nprint(door.BY_FD)\n"
                  "door.BY_FD = 'changed'\nsys.modules['quorvane_backend.fs.door'].X = 1\n")
        first, second = support.run_python(change), support.run_python(change)
        self.assertEqual(first.stdout, second.stdout)
        self.assertNotIn("changed", second.stdout)

    def test_past_its_time_it_is_killed(self):
        pid_file = support.scratch(self) / "pid"
        code = ("import os, sys, time\nopen(sys.argv[2], 'w').write(str(os.getpid()))\n"
                "print('started', flush=True)\ntime.sleep(600)")
        with self.assertRaises(subprocess.TimeoutExpired) as caught:
            support.run_python(code, pid_file, timeout=support.bound(3))
        self.assertIn("started", caught.exception.output)
        pid = int(pid_file.read_text())
        deadline = support.time.monotonic() + support.EVENT
        while Path("/proc/%d" % pid).exists() and support.time.monotonic() < deadline:
            support.time.sleep(0.05)
        self.assertFalse(Path("/proc/%d" % pid).exists(), "the run lives on")


class WhatTheRunnerRestsOn(unittest.TestCase):
    def test_no_backend_module_reads_what_differs_per_process_at_import(self):
        # A fresh interpreter: the recording must see the modules' first import.
        p = subprocess.run([sys.executable, "-c", READS_AT_IMPORT, str(support.INSTALLER),
                            str(support.TESTS)], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=support.RUN)
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertEqual(p.stdout.strip(), "", "read when imported, so a forked run would "
                         "see the fork server's:\n" + p.stdout)


if __name__ == "__main__":
    unittest.main()
