"""Starting the launcher in a case folder and seeing it through to its exit,
dismissing its message box when it shows one."""
import os
import subprocess
import threading
import time

from wait_bounds import EVENT

from . import dialog
from .wine_prefix import start_program

EXIT_TIMEOUT = EVENT
DIALOG_TIMEOUT = EVENT


class LauncherRun:
    def __init__(self, process, log_path, artefacts):
        self.process = process
        self.log_path = log_path
        self.artefacts = artefacts
        self.exit_time = None  # time.monotonic() when it was seen to end
        threading.Thread(target=self._stamp_exit, daemon=True).start()

    def _stamp_exit(self):
        self.process.wait()
        self.exit_time = time.monotonic()


class DialogResult:
    def __init__(self, texts, exit_code, screenshot):
        self.texts = texts          # every message box text, in order
        self.exit_code = exit_code  # None when the launcher did not end
        self.screenshot = screenshot


def start_launcher(session, case, name, args=()):
    """Runs the case's launcher with +msgbox, so its log holds the text of
    any message box it shows."""
    artefacts = os.path.join(session.artefacts, name)
    os.makedirs(artefacts, exist_ok=True)
    log_path = os.path.join(artefacts, "launcher.log")
    process = start_program(session.prefix, case.launcher_windows, list(args),
                            log_path, debug="+msgbox",
                            extra_env=session.broker.relay_environment())
    return LauncherRun(process, log_path, artefacts)


def wait_exit(run, timeout=EXIT_TIMEOUT):
    """The exit code, or None when the launcher is still running after
    `timeout` seconds; then it is ended, so the next case starts clean."""
    try:
        return run.process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        stop_launcher(run)
        return None


def stop_launcher(run):
    if run.process.poll() is None:
        run.process.kill()
        run.process.wait()


def expect_dialog(session, run, before_dismiss=None, timeout=DIALOG_TIMEOUT,
                  trace_texts=True):
    """Waits for the message box, keeps a screenshot, calls `before_dismiss`
    while it is shown, presses Return and waits for the exit. A launcher
    that shows no box gives a result without texts; so does one asked for
    no `trace_texts`, whose text is too long for the trace."""
    def texts():
        return dialog.message_box_texts(run.log_path) if trace_texts else None
    env = session.prefix.env
    code = None
    try:
        window = dialog.wait_for_window(env, run.process, timeout)
        if window is None:
            code = wait_exit(run)
            return DialogResult(texts(), code, None)
        shot = os.path.join(run.artefacts, "dialog.png")
        dialog.wait_shown(env, window, timeout)
        dialog.screenshot(env, window, shot)
        if before_dismiss is not None:
            before_dismiss()
        deadline = time.monotonic() + timeout
        while code is None and time.monotonic() < deadline:
            if dialog.find_windows(env):
                dialog.dismiss(env, window)
            try:
                code = run.process.wait(timeout=2)
            except subprocess.TimeoutExpired:
                pass
        return DialogResult(texts(), code, shot)
    finally:
        if code is None:
            stop_launcher(run)
