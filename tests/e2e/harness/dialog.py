"""The launcher's message box on the virtual display: finding it, keeping a
screenshot, reading its text from Wine's +msgbox trace and dismissing it."""
import re
import subprocess
import time

from wait_bounds import EVENT

TITLE = "Quorvane Installer"
TRACE = re.compile(r'trace:msgbox:MSGBOX_OnInit L"((?:[^"\\]|\\.)*)"(\.\.\.)?')
ESCAPE = re.compile(r'\\([0-9a-fA-F]{4}|.)')
SIMPLE_ESCAPES = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\", '"': '"'}
COMMAND_TIMEOUT = EVENT


class TruncatedTrace(Exception):
    """Wine cuts long strings short in its traces; a test must keep the
    dialog text short enough to be read whole."""


def _x(env, *args):
    return subprocess.run(list(args), env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=COMMAND_TIMEOUT)


def find_windows(env, title=TITLE):
    result = _x(env, "xdotool", "search", "--name", "^" + re.escape(title) + "$")
    return result.stdout.split()


def wait_for_window(env, process, timeout, title=TITLE):
    """The id of the window titled `title`, or None when it does not appear
    in time or the process ends first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        windows = find_windows(env, title)
        if windows:
            return windows[0]
        if process.poll() is not None:
            return None
        time.sleep(0.1)
    return None


def wait_shown(env, window, timeout, title=TITLE):
    """True once `window` is mapped: the trace line and the window's name
    come while the box is still being made."""
    deadline = time.monotonic() + timeout
    while True:
        result = _x(env, "xdotool", "search", "--onlyvisible", "--name",
                    "^" + re.escape(title) + "$")
        if window in result.stdout.split():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)


def screenshot(env, window, path):
    _x(env, "import", "-window", window, path)


def dismiss(env, window):
    """Presses Return in the box, as a user would to take its one button."""
    _x(env, "xdotool", "windowfocus", "--sync", window)
    _x(env, "xdotool", "key", "Return")


def _unescape(text):
    def one(match):
        code = match.group(1)
        if len(code) == 4:
            return chr(int(code, 16))
        return SIMPLE_ESCAPES.get(code, code)
    return ESCAPE.sub(one, text)


def message_box_texts(log_path):
    """Every message box text the launcher's log holds, in order."""
    with open(log_path, "rb") as f:
        log = f.read().decode("utf-8", "replace")
    texts = []
    for match in TRACE.finditer(log):
        if match.group(2):
            raise TruncatedTrace(f"message box text cut short in {log_path}")
        texts.append(_unescape(match.group(1)))
    return texts
