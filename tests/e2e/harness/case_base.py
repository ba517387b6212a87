"""The base of every end-to-end case: a fresh launcher folder, the browser
stand-ins and the default handler reset, and the launcher ended whatever
the case's outcome."""
import os
import unittest

from wait_bounds import EVENT

from . import browsers, case_folder, session
from .launcher_run import start_launcher, stop_launcher

# What a ready backend writes; the address has no character that needs
# quoting, so it reaches the browser as it is.
ADDRESS = "http://127.0.0.1:8123/?token=Ab9_x-Y"
FAILURE_MESSAGE = (
    "Could not start the installer backend (Python 3.10+ is required).\n"
    "Install Python 3 from https://www.python.org/downloads/ and check "
    "'Add Python to PATH'.")
BROWSER_SWITCHES = (
    " --window-size=1240,760 --no-first-run --no-default-browser-check"
    " --new-window --disable-background-timer-throttling"
    " --disable-renderer-backgrounding")
RECORD_TIMEOUT = EVENT
# A stand-in backend runs until the case says "go", or this long.
GO_WAIT_MS = int(EVENT * 1000)
WAIT_FOR_GO = f"wait go {GO_WAIT_MS}"
FILE_TYPE_DISK, FILE_TYPE_PIPE = 1, 3
STARTF_USESHOWWINDOW, STARTF_USESTDHANDLES = 0x1, 0x100


def with_details(details):
    return FAILURE_MESSAGE + "\n\nDetails:\n" + details


def ready_script(address=ADDRESS, before=(), after=(), wait_ms=GO_WAIT_MS):
    """A backend that writes `before`, the ready line, `after`, and then
    runs until the case creates the file "go" (or `wait_ms` pass)."""
    return [*before, "mark ready_time", "out QRV_INSTALLER_READY " + address,
            *after, f"wait go {int(wait_ms)}", "exit 0"]


class LauncherCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.session = session.current()
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            stop_launcher(run)

    def new_case(self, name):
        """A fresh launcher folder, with no browser installed and nothing
        handled yet: each row of a table starts here."""
        browsers.remove_browsers(self.session.prefix, self.session.local_app_data)
        browsers.clear_handled_addresses(self.session.handler_addresses)
        return case_folder.make_case_folder(self.session.prefix, name,
                                            self.session.launcher_exe)

    def add_interpreter(self, folder, name, script):
        case_folder.add_interpreter(folder, name, script,
                                    self.session.interpreter_exe)

    def install_browser(self, windows_exe=browsers.EDGE, hold_ms=None, watch=None):
        """Returns the path of the record the stand-in will write."""
        return browsers.install_browser(self.session.prefix, windows_exe,
                                        self.session.browser_exe, hold_ms, watch)

    def start(self, folder, name, args=()):
        run = start_launcher(self.session, folder, name, args)
        self.runs.append(run)
        return run

    def handled_addresses(self):
        return browsers.handled_addresses(self.session.handler_addresses)

    def unix(self, windows_path):
        from .wine_prefix import unix_path
        return unix_path(self.session.prefix, windows_path)

    def profile_directory(self, temp, launcher_pid):
        return temp + "qrv-installer-ui-" + str(launcher_pid)

    def assert_exists(self, path, exists=True):
        self.assertEqual(os.path.exists(path), exists, path)

    def check_hidden_with_output_on_one_pipe(self, backend):
        """`backend`: what an interpreter stand-in or relay saw of its start."""
        flags = int(backend["startup_flags"], 16)
        self.assertEqual(flags & (STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES),
                         STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES)
        self.assertEqual(backend["show_window"], "0")
        self.assertEqual(backend["console_window"], "0")
        self.assertEqual(backend["stdout_type"], str(FILE_TYPE_PIPE))
        self.assertEqual(backend["stdout_is_stderr"], "1")
        # Wine gives a child without standard input a character device; all
        # it can show is that the launcher passed on neither a pipe nor a file.
        self.assertNotIn(backend["stdin_type"], (str(FILE_TYPE_PIPE), str(FILE_TYPE_DISK)))
