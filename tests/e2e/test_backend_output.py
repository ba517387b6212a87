"""Output after the ready line is drained: a backend that writes a lot once
ready is never stalled by a full pipe."""
from harness import case_folder, records
from harness.case_base import RECORD_TIMEOUT, WAIT_FOR_GO, LauncherCase, ready_script
from harness.launcher_run import wait_exit
from wait_bounds import bound

FILL_KIB = 50 * 1024
FILL_TIMEOUT = bound(90)


class BackendOutputTest(LauncherCase):
    def test_output_after_ready_is_drained(self):
        folder = self.new_case("output-after-ready")
        script = ready_script()
        # Writes, then ends on its own: no "go" from the case.
        script[script.index(WAIT_FOR_GO)] = f"fill {FILL_KIB}"
        self.add_interpreter(folder, "py", script)
        browser_record = self.install_browser()
        run = self.start(folder, "output-after-ready")
        self.assertEqual(wait_exit(run, FILL_TIMEOUT), 0)
        backend = case_folder.interpreter_record(folder, "py")
        self.assertEqual(backend["fill_written"], str(FILL_KIB * 1024))
        self.assertNotIn("fill_error", backend)
        self.assertEqual(backend["exit_code"], "0")
        self.assertIsNotNone(records.wait_for_key(browser_record, "done", RECORD_TIMEOUT))
