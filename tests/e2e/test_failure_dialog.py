"""No interpreter brings the backend up: one message box that says what is
needed, with what the last started attempt wrote, and exit code 1."""
from harness import case_folder
from harness.case_base import FAILURE_MESSAGE, LauncherCase, with_details
from harness.launcher_run import expect_dialog

FAILS_WITH_TRACEBACK = [
    "put Traceback (most recent call last):\\r\\n",
    "out ",
    'err   File "backend.py", line 1',
    "out ModuleNotFoundError: x",
    "exit 1",
]
TRACEBACK = ('Traceback (most recent call last):\n  File "backend.py", line 1\n'
             "ModuleNotFoundError: x")


class FailureDialogTest(LauncherCase):
    # name, script of each interpreter present (absent ones cannot start),
    # the dialog's text
    CASES = [
        ("python-fails", {"python": FAILS_WITH_TRACEBACK}, with_details(TRACEBACK)),
        ("no-interpreter", {}, FAILURE_MESSAGE),
        ("last-started-wrote-nothing",
         {"py": ["out py failed", "exit 1"], "python": ["exit 2"]}, FAILURE_MESSAGE),
        ("earlier-details-kept",
         {"py": ["err py failed", "exit 1"], "python3": ["put not ready", "exit 1"]},
         with_details("not ready")),
    ]

    def test_failure_dialog_text_and_exit_code(self):
        for name, interpreters, text in self.CASES:
            with self.subTest(name):
                folder = self.new_case("failure-" + name)
                case_folder.add_backend_script(folder, in_installer_folder=True)
                for interpreter, script in interpreters.items():
                    self.add_interpreter(folder, interpreter, script)
                browser_record = self.install_browser()
                result = expect_dialog(self.session, self.start(folder, name))
                self.assertEqual(result.texts, [text])
                self.assertEqual(result.exit_code, 1)
                for interpreter in interpreters:
                    self.assertIsNotNone(case_folder.interpreter_record(folder, interpreter),
                                         interpreter + " was not tried")
                self.assert_exists(browser_record, False)
                self.assertEqual(self.handled_addresses(), [])

    def test_non_ascii_folder_and_output_reach_the_dialog(self):
        folder = self.new_case("ü-测试")
        self.add_interpreter(folder, "py", ["err Fehler: ü 测试 in {cwd}", "exit 1"])
        result = expect_dialog(self.session, self.start(folder, "non-ascii"))
        self.assertEqual(result.texts, [with_details("Fehler: ü 测试 in C:\\e2e\\ü-测试")])
        self.assertEqual(result.exit_code, 1)
        backend = case_folder.interpreter_record(folder, "py")
        self.assertEqual(backend["command_line"],
                         'py -3 -u "C:\\e2e\\ü-测试\\backend.py" --port 0 --auto-exit')
        self.assertEqual(backend["cwd"], "C:\\e2e\\ü-测试")
