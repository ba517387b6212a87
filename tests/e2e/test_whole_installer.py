"""The whole installer: the folder `make dist` lays out, unchanged, under
Wine; the real backend on the machine's python3 and its page in Debian's
chromium, both reached through the relays; the page walked as a user would.
Each case keeps its screenshots, the page's report and the broker's logs in
its artefacts folder."""
import json
import os
import shlex
import shutil
import struct
import time

from harness import process_groups, records, whole_installer
from harness.browsers import EDGE
from harness.case_base import BROWSER_SWITCHES, LauncherCase, with_details
from harness.case_folder import CaseFolder
from harness.launcher_run import expect_dialog, wait_exit
from harness.wine_prefix import wait_idle, windows_path
from wait_bounds import EVENT, bound

START_TIMEOUT = EVENT
EXIT_TIMEOUT = EVENT
# The backend's own grace after its page has gone (its default), then the
# launcher's exit; the driver ends a moment after it closed the window.
AUTO_EXIT_GRACE = 10
DRIVER_EXIT_ALLOWANCE = 1.5
CLOSED_EXIT_TIMEOUT = EVENT
PROFILE_PAUSE = 0.4
GROUPS_TIMEOUT = bound(5)
IDLE_TIMEOUT = EVENT
MARKER = ".quorvane-install.json"
UNINSTALLER = "Uninstall"
# The window the launcher asks for, which every screenshot must be alone.
WINDOW_SIZE = (1240, 760)
# Slows the copy (the backend's hidden switch) so the progress view is seen.
FILE_DELAY = "0.4"
# After the uninstaller's exit, nothing of it may be left in the folder by then.
UNINSTALL_SETTLE = 10
# About fifty files: a few seconds of the uninstall's progress view.
UNINSTALL_FILE_DELAY = "0.05"


def _png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    return struct.unpack(">II", head[16:24])


def _files(folder):
    found = []
    for root, _, names in os.walk(folder):
        found += [os.path.relpath(os.path.join(root, n), folder) for n in names]
    return sorted(found)


class WholeInstallerTest(LauncherCase):
    # name, launcher folder, interpreter relays present, what happens
    CASES = [
        ("install-then-finish", "whole-install", ("py",), "install"),
        ("window-closed", "whole-closed", ("py",), "close"),
        ("backend-cannot-import", "whole-no-package", ("py",), "import-fails"),
        ("relay-killed", "whole-killed", ("py",), "kill-relay"),
        ("spaces-and-non-ascii", "whole folder ü 测试", ("py",), "install"),
        ("only-python", "whole-python", ("python",), "install"),
        # The last install, uninstalled as Settings starts it.
        ("uninstall-from-entry", None, ("py",), "uninstall"),
    ]

    installed = None  # where the last case installed: the next run offers it

    def test_whole_installer(self):
        self.assertIsNotNone(self.session.dist,
                             "no dist folder: run tests/e2e/run with --dist")
        for name, folder_name, interpreters, outcome in self.CASES:
            with self.subTest(name):
                self.run_case(name, folder_name, interpreters, outcome)

    def run_case(self, name, folder_name, interpreters, outcome):
        self.artefacts = os.path.join(self.session.artefacts, "whole-" + name)
        self.broker = self.session.broker
        self.broker.begin_case(os.path.join(self.artefacts, "broker"))
        self.addCleanup(self.broker.end_all)
        whole_installer.clear_profiles(self.session)
        if outcome == "uninstall":
            return self.run_uninstall(name)
        self.folder = whole_installer.make_folder(
            self.session, folder_name, interpreters,
            without_package=outcome == "import-fails")
        whole_installer.install_browser_relay(self.session)
        self.interpreter = interpreters[0]
        self.report = {"case": name}
        if outcome == "install":
            self.broker.backend_extra = ["--file-delay", FILE_DELAY]
        self.backend_extra = list(self.broker.backend_extra)
        try:
            self.run = self.start(self.folder, "whole-" + name)
            getattr(self, "check_" + outcome.replace("-", "_"))()
        finally:
            self.write_report()

    # -- the outcomes -------------------------------------------------------

    def check_install(self):
        backend, browser = self.started_backend_and_browser()
        destination = os.path.join(self.session.prefix.drive_c, "Programs",
                                   os.path.basename(self.folder.path), "Quorvane")
        shutil.rmtree(os.path.dirname(destination), ignore_errors=True)
        page = self.drive(browser, "install", destination)
        self.assertEqual([s["name"] for s in page["steps"]],
                         ["welcome", "licence", "destination", "progress", "finish"])
        for step in page["steps"]:
            # The app window alone, at its own size, not the whole display.
            self.assertEqual(_png_size(step["screenshot"]), WINDOW_SIZE, step)
        self.assertIn("Space needed:", page["folderStep"])
        self.assertIn("Free on that drive:", page["folderStep"])
        self.assertRegex(page["progressText"], r"^[1-9]\d? %$")
        self.assertTrue(page["launchChecked"], "Launch is not ticked by default")
        # The backend runs on Linux, so the page offers the Linux default, or
        # once a case has installed, the folder that install went to.
        self.assertEqual(page["defaultDestination"], WholeInstallerTest.installed or
                         os.path.join(self.broker.home, ".local", "share", "quorvane"))
        self.assertIn("installed into " + destination, page["finishMessage"])
        self.assertTrue(page["pageClosed"], "Finish did not close the window")

        self.assertEqual(self.launcher_exit(EXIT_TIMEOUT), 0)
        self.assertEqual(backend.exit_code, 0, bytes(backend.output).decode())
        self.assertGreaterEqual(self.run.exit_time - backend.released_time, PROFILE_PAUSE)
        self.check_relay_saw(backend)
        self.check_browser_started(backend, browser)
        self.check_installed(destination)
        # Launch was ticked: the backend started the main program, here the
        # payload's script, since the backend runs on Linux.
        self.assertIn(b"Started " + os.path.join(destination, "bin", "quorvane").encode(),
                      backend.output)
        WholeInstallerTest.installed = destination
        self.assert_exists(self.unix(whole_installer.profile_of(backend)), False)
        with open(self.run.log_path, "rb") as f:
            self.assertNotIn(b"wine32 is missing", f.read())
        self.check_nothing_left_running()

    def check_close(self):
        backend, browser = self.started_backend_and_browser()
        page = self.drive(browser, "close")
        closed_by = time.monotonic()
        self.assertEqual([s["name"] for s in page["steps"]], ["welcome"])
        self.assertTrue(page["pageClosed"])
        self.assertEqual(self.launcher_exit(CLOSED_EXIT_TIMEOUT), 0)
        self.assertEqual(backend.exit_code, 0)
        self.assertIn(b"the page was closed", backend.output)
        self.assertGreaterEqual(backend.exit_time - closed_by,
                                AUTO_EXIT_GRACE - DRIVER_EXIT_ALLOWANCE)
        self.assertEqual(backend.relay_gone_time, None)
        self.assert_exists(self.unix(whole_installer.profile_of(backend)), False)
        self.check_nothing_left_running()

    def check_import_fails(self):
        texts = []
        result = expect_dialog(self.session, self.run, trace_texts=False,
                               before_dismiss=lambda: texts.append(
                                   whole_installer.dialog_text(self.session,
                                                               self.artefacts)))
        self.report["launcher_exit_code"] = result.exit_code
        self.assertEqual(result.exit_code, 1)
        backends = self.broker.of_kind("interpreter")
        self.assertEqual(len(backends), 1)
        backend = backends[0]
        self.assertNotEqual(backend.exit_code, 0)
        self.assertEqual(self.broker.of_kind("browser"), [])
        # The traceback python3 gives for the same run, straight.
        straight = whole_installer.run_straight(self.broker, backend)
        self.assertIn("ModuleNotFoundError: No module named 'quorvane_backend'", straight)
        self.assertTrue(straight.startswith("The installer's files are incomplete"), straight)
        self.assertNotIn("Traceback", straight)
        self.assertEqual(bytes(backend.output).decode(), straight)
        self.assertEqual([t.replace("\r\n", "\n") for t in texts],
                         [with_details(straight.rstrip("\n"))])
        self.report["dialog"] = texts
        self.check_nothing_left_running()

    def check_kill_relay(self):
        backend, browser = self.started_backend_and_browser()
        killed = whole_installer.kill_relay(backend)
        self.assertEqual(len(killed), 1, "one Wine process holds the relay's link")
        self.report["killed_relay_pids"] = killed
        # The launcher no longer has a backend to wait for.
        self.assertEqual(self.launcher_exit(EXIT_TIMEOUT), 0)
        self.assertTrue(backend.exited.wait(process_groups.TERM_GRACE + GROUPS_TIMEOUT),
                        "the broker did not end the backend")
        self.assertIsNotNone(backend.relay_gone_time)
        self.assertLess(backend.exit_time - backend.relay_gone_time,
                        process_groups.TERM_GRACE + bound(1))
        # The browser is the launcher's guest: it stays until it is closed,
        # or until its relay goes, as when the prefix is ended.
        self.assertIsNone(browser.exit_code)
        self.assertEqual(len(whole_installer.kill_relay(browser)), 1)
        self.assertTrue(browser.exited.wait(process_groups.TERM_GRACE + GROUPS_TIMEOUT),
                        "chromium outlived its relay")
        self.assertIsNotNone(browser.relay_gone_time)
        self.check_nothing_left_running()

    def run_uninstall(self, name):
        destination = WholeInstallerTest.installed
        self.assertIsNotNone(destination, "no case installed anything")
        self.report = {"case": name}
        with open(os.path.join(destination, "my notes.txt"), "w") as f:
            f.write("the user's own")
        # The command the entry holds; the backend runs on Linux, so the
        # record holds its Unix form, which Wine's drive C maps back.
        record = os.path.join(self.broker.home, ".local", "state", "quorvane-installer",
                              "install.json")
        with open(record, encoding="utf-8") as f:
            command = json.load(f)["entry"]["UninstallString"][1]
        exe = shlex.split(command)
        self.assertEqual(len(exe), 1, command)
        self.folder = CaseFolder(self.session.prefix, os.path.dirname(exe[0]))
        self.folder.launcher = exe[0]
        self.folder.launcher_windows = windows_path(self.session.prefix, exe[0])
        # Nothing of the test may stand in the folder it empties: the
        # interpreter relay goes where Windows looks after the exe's folder.
        relay = os.path.join(self.session.prefix.drive_c, "windows", "py.exe")
        shutil.copyfile(self.session.interpreter_relay_exe, relay)
        self.addCleanup(os.remove, relay)
        whole_installer.install_browser_relay(self.session)
        self.interpreter = "py"
        self.broker.backend_extra = ["--file-delay", UNINSTALL_FILE_DELAY]
        self.backend_extra = list(self.broker.backend_extra)
        try:
            self.run = self.start(self.folder, "whole-" + name)
            self.check_uninstall(destination)
        finally:
            self.write_report()

    def check_uninstall(self, destination):
        with open(os.path.join(destination, MARKER), encoding="utf-8") as f:
            menu = _menu_of(json.load(f))
        backend, browser = self.started_backend_and_browser()
        page = self.drive(browser, "uninstall")
        self.assertEqual([s["name"] for s in page["steps"]], ["uninstall", "progress", "finish"])
        self.assertIn("my notes.txt", page["confirmText"])
        self.assertEqual(page["kept"], ["my notes.txt"])
        self.assertTrue(page["pageClosed"])
        self.assertEqual(self.launcher_exit(EXIT_TIMEOUT), 0)
        self.assertEqual(backend.exit_code, 0, bytes(backend.output).decode())
        exited = time.monotonic()
        self.assertEqual(_files(destination), ["my notes.txt"])
        self.assert_exists(menu, False)
        self.assert_exists(os.path.join(self.broker.home, ".local", "state",
                                        "quorvane-installer", "install.json"), False)
        def beside():
            return [n for n in os.listdir(os.path.dirname(destination)) if n != "Quorvane"]
        records.poll(lambda: os.listdir(destination) == ["my notes.txt"] and not beside(),
                     max(0.0, UNINSTALL_SETTLE - (time.monotonic() - exited)))
        self.assertEqual(os.listdir(destination), ["my notes.txt"],
                         "the uninstaller left something in the folder")
        self.assertEqual(beside(), [], "something of ours beside it")
        self.check_nothing_left_running()

    # -- shared steps and checks ------------------------------------------

    def started_backend_and_browser(self):
        backends = self.broker.wait_for("interpreter", START_TIMEOUT)
        self.assertEqual(len(backends), 1, "the interpreter relay was not started")
        backend = backends[0]
        browsers = self.broker.wait_for("browser", START_TIMEOUT)
        self.assertEqual(len(browsers), 1, "the browser relay was not started: "
                         + bytes(backend.output).decode(errors="replace"))
        browser = browsers[0]
        self.assertTrue(browser.cdp_ready.wait(START_TIMEOUT))
        self.assertIsNotNone(browser.cdp_port, "chromium named no debugging port")
        return backend, browser

    def drive(self, browser, mode, destination=None):
        page = whole_installer.run_driver(self.session, browser, self.artefacts,
                                          mode, destination)
        self.report["page"] = page
        self.assertNotIn("error", page, page.get("error"))
        return page

    def launcher_exit(self, timeout):
        code = wait_exit(self.run, timeout)
        self.report["launcher_exit_code"] = code
        return code

    def check_relay_saw(self, backend):
        request = backend.request
        script = self.folder.windows + "\\installer\\backend.py"
        version = ["-3"] if self.interpreter == "py" else []
        arguments = [self.interpreter, *version, "-u", script, "--port", "0", "--auto-exit"]
        self.assertEqual(request["command_line"],
                         " ".join(arguments).replace(script, f'"{script}"'))
        self.assertEqual(backend.arguments(), arguments)
        self.assertEqual(request["cwd"], self.folder.windows)
        self.assertTrue(os.path.samefile(request["unix_cwd"], self.folder.path))
        unix_script = backend.unix_arguments()[arguments.index(script)]
        self.assertTrue(os.path.samefile(unix_script, os.path.join(
            self.folder.path, "installer", "backend.py")))
        self.assertEqual(backend.argv[1:], ["-u", unix_script, "--port", "0", "--auto-exit",
                                            *self.backend_extra])
        self.assertEqual((request["env_PYTHONUTF8"], request["env_PYTHONIOENCODING"]),
                         ("1", "utf-8"))
        self.check_hidden_with_output_on_one_pipe(request)

    def check_browser_started(self, backend, browser):
        address = whole_installer.ready_address(backend.output)
        self.assertIsNotNone(address)
        profile = whole_installer.profile_of(backend)
        self.assertEqual(browser.request["command_line"],
                         f'"{EDGE}" --app={address} --user-data-dir="{profile}"'
                         + BROWSER_SWITCHES)
        self.assertEqual(browser.request["parent_pid"], backend.request["parent_pid"])
        self.assertTrue(browser.profile_existed, "the profile did not exist yet")
        self.assertEqual(os.path.realpath(browser.profile), self.unix(profile))
        switches = browser.arguments()[1:]
        mapped = [s if not s.startswith("--user-data-dir=") else
                  "--user-data-dir=" + browser.profile for s in switches]
        self.assertEqual(browser.argv[1:1 + len(switches)], mapped)
        # The window closed itself on Finish, and the browser with it.
        self.assertTrue(browser.exited.wait(GROUPS_TIMEOUT), "the browser still runs")
        self.assertEqual(browser.exit_code, 0)

    def check_installed(self, destination):
        payload = os.path.join(self.folder.path, "installer", "payload")
        listed = [f for f in _files(destination) if f != MARKER]
        installed = [f for f in listed if not f.startswith(UNINSTALLER + os.sep)]
        self.assertEqual(installed, _files(payload))
        # The uninstaller: a copy of the very launcher that ran, named to the
        # Linux backend through the relay, and the backend beside it.
        with open(os.path.join(destination, UNINSTALLER, "Uninstall.exe"), "rb") as a, \
                open(self.folder.launcher, "rb") as b:
            self.assertEqual(a.read(), b.read(), "the uninstaller is the launcher")
        self.assertTrue(os.path.isfile(os.path.join(destination, UNINSTALLER, "installer",
                                                    "uninstall-mode.json")))
        for name in installed:
            with open(os.path.join(destination, name), "rb") as a, \
                    open(os.path.join(payload, name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)
        with open(os.path.join(destination, MARKER), encoding="utf-8") as f:
            marker = json.load(f)
        self.assertEqual(marker["product"], "quorvane")
        self.assertEqual(sorted(marker["files"]), listed)
        # The menu entry on the backend's side, listed in the marker: each install has
        # its own (the first quorvane.desktop, the next quorvane-2.desktop, ...).
        menu = _menu_of(marker)
        self.assertEqual(os.path.dirname(menu), os.path.join(
            self.broker.home, ".local", "share", "applications"))
        self.assertRegex(os.path.basename(menu), r"^quorvane(-\d)?\.desktop$")
        with open(menu, encoding="utf-8") as f:
            self.assertIn('\nExec="%s/bin/quorvane"\n' % destination, f.read())
        self.assertEqual(os.listdir(os.path.dirname(destination)), ["Quorvane"],
                         "a staging folder is left")

    def check_nothing_left_running(self):
        self.assertEqual(process_groups.wait_groups_empty(self.broker.groups(),
                                                          GROUPS_TIMEOUT), [])
        started = time.monotonic()
        self.assertTrue(wait_idle(self.session.prefix, IDLE_TIMEOUT),
                        "Wine processes still run")
        self.report["wineserver_wait_seconds"] = round(time.monotonic() - started, 2)

    def write_report(self):
        """What the broker saw of each relay, beside the screenshots."""
        whole_installer.write_report(self.artefacts, self.report, self.broker)


def _menu_of(marker):
    """The menu file an install wrote, as its marker names it."""
    found = [s["path"] for s in marker["setup"]["shortcuts"] if s["kind"] == "start-menu"]
    assert len(found) == 1, marker["setup"]
    return found[0]
