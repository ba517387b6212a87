"""The sample payload's main program, as shipped in the dist folder: what
"Launch" on Setup's last step starts on Windows shows its window under Wine."""
import os

from harness import dialog
from harness.case_base import LauncherCase
from harness.wine_prefix import start_program
from wait_bounds import EVENT

WINDOW_TIMEOUT = EVENT
EXIT_TIMEOUT = EVENT


class MainProgramTest(LauncherCase):
    def test_shipped_main_program_shows_its_window(self):
        self.assertIsNotNone(self.session.dist, "no dist folder: run tests/e2e/run with --dist")
        exe = os.path.join(self.session.dist, "installer", "payload", "bin", "quorvane.exe")
        artefacts = os.path.join(self.session.artefacts, "main-program")
        os.makedirs(artefacts, exist_ok=True)
        log = os.path.join(artefacts, "program.log")
        env = self.session.prefix.env
        process = start_program(self.session.prefix, exe, [], log, debug="+msgbox")
        try:
            window = dialog.wait_for_window(env, process, WINDOW_TIMEOUT, title="Quorvane")
            self.assertIsNotNone(window, "the program showed no window")
            dialog.wait_shown(env, window, WINDOW_TIMEOUT, title="Quorvane")
            dialog.screenshot(env, window, os.path.join(artefacts, "window.png"))
            dialog.dismiss(env, window)
            self.assertEqual(process.wait(timeout=EXIT_TIMEOUT), 0)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        texts = dialog.message_box_texts(log)
        self.assertEqual(len(texts), 1, texts)
        self.assertTrue(texts[0].startswith("Quorvane 1.0.0 is installed and running."), texts)
