"""What the launcher does with the address on the ready line: a web address
reaches the browser as the one value of --app=, anything else is a failed
start that stops the backend before the dialog, without a browser, and the
dialog names the address."""
import os

from harness import case_folder, records, whole_installer
from harness.case_base import (BROWSER_SWITCHES, RECORD_TIMEOUT, LauncherCase,
                               ready_script, with_details)
from harness.browsers import EDGE
from harness.launcher_run import expect_dialog, wait_exit
from harness.wine_prefix import running
from wait_bounds import EVENT

STOPPED_TIMEOUT = EVENT
REJECTED = "The installer backend announced an address that cannot be opened: "


class RejectedAddressTest(LauncherCase):
    # The ready line's address, as the stand-in's "out" directive writes it,
    # and how the dialog names it (None: it adds no line).
    ADDRESSES = [
        ("empty", "", None),
        ("other-scheme", "ftp://127.0.0.1:8123/", "ftp://127.0.0.1:8123/"),
        ("script", "javascript:alert(1)", "javascript:alert(1)"),
        ("program", "C:\\\\windows\\\\system32\\\\notepad.exe",
         "C:\\windows\\system32\\notepad.exe"),
        ("leading-space", " http://127.0.0.1:8123/", " http://127.0.0.1:8123/"),
        ("tab", "http://127.0.0.1:8123/\\ta", "http://127.0.0.1:8123/\ufffda"),
        ("control", "http://127.0.0.1:8123/\\x01a", "http://127.0.0.1:8123/\ufffda"),
        ("delete", "http://127.0.0.1:8123/\\x7Fa", "http://127.0.0.1:8123/\ufffda"),
        # Too long for Wine's trace: read from the box itself.
        ("long", "ftp://" + "a" * 250, "ftp://" + "a" * 194 + "\u2026"),
    ]
    LONGEST_TRACED = 100

    def test_rejected_address_stops_the_backend_and_shows_the_dialog(self):
        for name, address, named in self.ADDRESSES:
            with self.subTest(name):
                folder = self.new_case("rejected-" + name)
                self.add_interpreter(folder, "py", ["err py: no module", "exit 1"])
                self.add_interpreter(folder, "python",
                                     ["mark ready_time", "out QRV_INSTALLER_READY " + address,
                                      "wait stop 20000", "exit 0"])
                self.add_interpreter(folder, "python3", ready_script())
                browser_record = self.install_browser()
                seen = {}
                gone = []
                traced = len(address) <= self.LONGEST_TRACED
                read = []
                run = self.start(folder, "rejected-" + name)

                def while_shown():
                    # A backend left running would see the file at once, note
                    # it and end: gone without that note, it was stopped.
                    case_folder.touch(folder, "stop")
                    gone.append(records.poll(lambda: not running(
                        self.session.prefix, os.path.join(folder.path, "python.exe")),
                        STOPPED_TIMEOUT))
                    seen.update(case_folder.interpreter_record(folder, "python"))
                    if not traced:
                        text = whole_installer.dialog_text(self.session, run.artefacts)
                        read.append(text and text.replace("\r\n", "\n"))

                result = expect_dialog(self.session, run, before_dismiss=while_shown,
                                       trace_texts=traced)
                details = "py: no module"
                if named is not None:
                    details += "\n" + REJECTED + named
                self.assertEqual(result.texts if traced else read, [with_details(details)])
                self.assertEqual(result.exit_code, 1)
                self.assertIn("ready_time", seen)
                self.assertEqual(gone, [True], "the backend still ran under the dialog")
                self.assertNotIn("wait_stop", seen, "the backend still ran under the dialog")
                self.assertIsNone(case_folder.interpreter_record(folder, "python3"))
                self.assert_exists(browser_record, False)
                self.assertEqual(self.handled_addresses(), [])


class AcceptedAddressTest(LauncherCase):
    # name, the address written, how it stands on the browser's command line
    ADDRESSES = [
        ("upper-case-scheme", "HTTPS://127.0.0.1:8123/?t=1", "HTTPS://127.0.0.1:8123/?t=1"),
        ("trailing-backslash", "http://127.0.0.1:8123/a\\\\", "http://127.0.0.1:8123/a\\"),
        ("space", "http://127.0.0.1:8123/a b", '"http://127.0.0.1:8123/a b"'),
        ("quote", 'http://127.0.0.1:8123/a"b', '"http://127.0.0.1:8123/a\\"b"'),
        ("space-and-trailing-backslash", "http://127.0.0.1:8123/a b\\\\",
         '"http://127.0.0.1:8123/a b\\\\"'),
        ("backslashes-before-quote", 'http://127.0.0.1:8123/a\\\\\\\\"b',
         '"http://127.0.0.1:8123/a\\\\\\\\\\"b"'),
        ("non-ascii", "http://127.0.0.1:8123/ü测试", "http://127.0.0.1:8123/ü测试"),
    ]

    def test_address_is_the_one_value_of_app(self):
        for name, written, on_command_line in self.ADDRESSES:
            with self.subTest(name):
                folder = self.new_case("accepted-" + name)
                self.add_interpreter(folder, "py", ready_script(written))
                browser_record = self.install_browser()
                run = self.start(folder, "accepted-" + name)
                shown = records.wait_for_key(browser_record, "profile_written", RECORD_TIMEOUT)
                case_folder.touch(folder, "go")
                self.assertEqual(wait_exit(run), 0)
                self.assertIsNotNone(shown, "the browser stand-in was not started")
                address = _as_written(written)
                profile = self.profile_directory(shown["temp"], shown["parent_pid"])
                self.assertEqual(shown["command_line"],
                                 f'"{EDGE}" --app={on_command_line} --user-data-dir="{profile}"'
                                 + BROWSER_SWITCHES)
                # As the browser's own start-up splits its command line.
                self.assertEqual(shown["arg1"], "--app=" + address)
                self.assertEqual(shown["argc"], "9")


def _as_written(directive_text):
    """The address the stand-in writes for the text of its "out" directive."""
    return directive_text.replace("\\\\", "\\")
