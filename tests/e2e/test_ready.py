"""A backend that gets ready: the command line it was started with, how it
was started, the app window on its address, and the launcher's life that
follows the backend's, ending with the profile directory removed."""
import os

from harness import records
from harness.case_base import (ADDRESS, BROWSER_SWITCHES, RECORD_TIMEOUT,
                               LauncherCase, ready_script)
from harness.case_folder import add_backend_script, interpreter_record, touch
from harness.launcher_run import wait_exit

PROFILE_PAUSE = 0.4


class ReadyBackendTest(LauncherCase):
    # name, where backend.py lies, browser, launcher arguments
    CASES = [
        ("installer folder with spaces", "installer", "edge", ()),
        ("beside-launcher", "beside", "edge", ()),
        ("no-script-at-all", None, "edge", ()),
        ("per-user-chrome", "installer", "per-user-chrome", ()),
        ("launcher-arguments", "installer", "edge",
         ("--port", "9", "C:\\other\\backend.py", "a b", "/S")),
    ]

    def test_ready_backend_opens_the_app_window(self):
        for name, script_at, browser, args in self.CASES:
            with self.subTest(name):
                self.check_ready_run(name, script_at, browser, args)

    def browser_path(self, browser):
        if browser == "edge":
            return "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe"
        return self.session.local_app_data + "\\Google\\Chrome\\Application\\chrome.exe"

    def check_ready_run(self, name, script_at, browser, args):
        folder = self.new_case("ready-" + name)
        if script_at is not None:
            add_backend_script(folder, in_installer_folder=script_at == "installer")
        self.add_interpreter(folder, "py", ready_script())
        # Present but never to be tried once py is ready.
        self.add_interpreter(folder, "python", ready_script())
        self.add_interpreter(folder, "python3", ready_script())
        browser_exe = self.browser_path(browser)
        browser_record_path = self.install_browser(browser_exe)

        run = self.start(folder, name, args)
        seen = records.wait_for_key(browser_record_path, "profile_written", RECORD_TIMEOUT)
        self.assertIsNotNone(seen, "the browser stand-in was not started")
        # The backend still runs, so the launcher must too.
        self.assertIsNone(run.process.poll())
        touch(folder, "go")
        self.assertEqual(wait_exit(run), 0)

        backend = interpreter_record(folder, "py")
        script = folder.windows + ("\\installer\\backend.py" if script_at == "installer"
                                   else "\\backend.py")
        self.assertEqual(backend["command_line"],
                         f'py -3 -u "{script}" --port 0 --auto-exit')
        self.assertEqual(backend["cwd"], folder.windows)
        self.assertEqual((backend["env_PYTHONUTF8"], backend["env_PYTHONIOENCODING"]),
                         ("1", "utf-8"))
        self.check_hidden_with_output_on_one_pipe(backend)
        self.assertIsNone(interpreter_record(folder, "python"))
        self.assertIsNone(interpreter_record(folder, "python3"))

        shown = records.wait_for_key(browser_record_path, "done", RECORD_TIMEOUT)
        launcher_pid = backend["parent_pid"]
        self.assertEqual(shown["parent_pid"], launcher_pid)
        profile = self.profile_directory(shown["temp"], launcher_pid)
        self.assertEqual(
            shown["command_line"],
            f'"{browser_exe}" --app={ADDRESS} --user-data-dir="{profile}"'
            + BROWSER_SWITCHES)
        self.assertEqual(shown["profile_existed"], "1")
        self.assertEqual((shown["env_PYTHONUTF8"], shown["env_PYTHONIOENCODING"]),
                         ("1", "utf-8"))
        self.check_profile_removed_after_pause(backend, shown, profile)
        self.assertEqual(self.handled_addresses(), [])

    def check_profile_removed_after_pause(self, backend, shown, profile):
        self.assertIn("profile_removed_time", shown,
                      "the profile directory was not removed")
        pause = records.seconds_between(backend, "exit_time", shown, "profile_removed_time")
        self.assertGreaterEqual(pause, PROFILE_PAUSE - 0.02)
        self.assertLess(pause, PROFILE_PAUSE + 1.5)
        self.assert_exists(self.unix(profile), False)
