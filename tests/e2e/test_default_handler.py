"""No browser that can be started: the address goes to the system's default
handler, and a profile directory exists only while a browser was meant to
use it."""
import os

from harness import case_folder, records
from harness.browsers import EDGE
from harness.case_base import ADDRESS, RECORD_TIMEOUT, LauncherCase, ready_script
from harness.launcher_run import wait_exit
from wait_bounds import EVENT

HANDLER_TIMEOUT = EVENT


class DefaultHandlerTest(LauncherCase):
    # name, what stands at the first browser candidate, whether a profile
    # directory is made for it
    CASES = [
        ("no-browser", None, False),
        # Found by its attributes, but no program to start.
        ("browser-cannot-start", "directory", True),
    ]

    def test_default_handler_gets_the_address(self):
        for name, at_candidate, profile_made in self.CASES:
            with self.subTest(name):
                folder = self.new_case("handler-" + name)
                self.add_interpreter(folder, "py", ready_script())
                if at_candidate == "directory":
                    os.makedirs(self.unix(EDGE), exist_ok=True)
                run = self.start(folder, "handler-" + name)
                try:
                    backend = records.wait_for_key(case_folder.case_file(folder, "py.record"),
                                                   "ready_time", RECORD_TIMEOUT)
                    self.assertIsNotNone(backend, "the backend did not get ready")
                    handled = self.wait_for_handled_address()
                    profile = self.unix(self.profile_directory(backend["temp"],
                                                               backend["parent_pid"]))
                    self.assert_exists(profile, profile_made)
                    self.assertIsNone(run.process.poll())
                finally:
                    case_folder.touch(folder, "go")
                    code = wait_exit(run)
                    if at_candidate == "directory":
                        os.rmdir(self.unix(EDGE))
                self.assertEqual(code, 0)
                self.assertEqual(handled, [ADDRESS])
                self.assert_exists(profile, False)

    def wait_for_handled_address(self):
        addresses = records.poll(self.handled_addresses, HANDLER_TIMEOUT)
        return addresses or []
