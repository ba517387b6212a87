"""Wine's desktop, held up for the run: a prefix's first window starts its
desktop process, and user32 waits only so long for it. On a busy machine
that wait runs out, and the program that asked can then make no window at
all, nor can any program of that server after it: a launcher's message box
fails at once and it exits 1, with nothing traced. So a keeper program takes
that first wait, on a server started anew until the keeper has a window,
and stays attached while the cases' programs run. It is ended before
anything waits for the prefix to be idle."""
import os
import subprocess
import time

from wait_bounds import EVENT

START_TIMEOUT = EVENT
STOP_TIMEOUT = EVENT
# The keeper's exit when it could make no window.
NO_WINDOW = 3


class DesktopNotReady(RuntimeError):
    pass


class Keeper:
    def __init__(self, program, log_path):
        self.program = program      # the keeper's exe, on the host
        self.log_path = log_path
        self.process = None


def _ready_path(prefix):
    return os.path.join(prefix.drive_c, "qrv-desktop-ready")


def hold(prefix):
    """Starts the prefix's keeper unless it runs; returns once the desktop
    takes windows. Raises DesktopNotReady when it did not in time."""
    keeper = prefix.desktop_keeper
    if keeper is None or (keeper.process and keeper.process.poll() is None):
        return
    ready = _ready_path(prefix)
    deadline = time.monotonic() + START_TIMEOUT
    attempts = []
    while time.monotonic() < deadline:
        if os.path.exists(ready):
            os.remove(ready)
        with open(keeper.log_path, "ab") as log:
            # Wine's server may start with it and inherit its streams: a file.
            # Its log says why, when no window could be made.
            process = subprocess.Popen(
                ["wine", keeper.program, "C:\\" + os.path.basename(ready)],
                env=dict(prefix.env, WINEDEBUG="-all,err+all"),
                stdin=subprocess.PIPE, stdout=log, stderr=log)
        while process.poll() is None and not os.path.exists(ready) \
                and time.monotonic() < deadline:
            time.sleep(0.05)
        if os.path.exists(ready):
            keeper.process = process
            return
        _end(process)
        attempts.append(process.returncode)
        if process.returncode != NO_WINDOW:
            break
        # Once its desktop failed to start, no program of this server can
        # make a window, however long it waits: the server starts anew.
        _restart_server(prefix, keeper.log_path)
    raise DesktopNotReady(f"Wine's desktop took no window in {START_TIMEOUT:.0f} s "
                          f"(keeper exits {attempts}); see {keeper.log_path}")


def release(prefix):
    """Ends the keeper, if it runs, so that the prefix can become idle."""
    keeper = prefix.desktop_keeper
    if keeper is None or keeper.process is None:
        return
    process, keeper.process = keeper.process, None
    _end(process)


def _restart_server(prefix, log_path):
    with open(log_path, "ab") as log:
        for step in ("-k", "-w"):
            subprocess.run(["wineserver", step], env=prefix.env, stdin=subprocess.DEVNULL,
                           stdout=log, stderr=log, timeout=STOP_TIMEOUT)


def _end(process):
    if process.stdin:
        process.stdin.close()
    try:
        process.wait(timeout=STOP_TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
