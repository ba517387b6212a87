"""A virtual X display of the run's own, on a free display number."""
import os
import select
import subprocess

from wait_bounds import EVENT

START_TIMEOUT = EVENT


class Display:
    def __init__(self, process, name):
        self.process = process
        self.name = name


def start_display(log_path):
    """Starts Xvfb and waits until it names its display."""
    read_end, write_end = os.pipe()
    with open(log_path, "wb") as log:
        process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
             "1280x1024x24", "-nolisten", "tcp"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log,
            pass_fds=[write_end])
    os.close(write_end)
    try:
        number = b""
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], START_TIMEOUT)
            chunk = os.read(read_end, 64) if ready else b""
            if not chunk:
                stop_display(Display(process, None))
                raise RuntimeError(f"Xvfb named no display; see {log_path}")
            number += chunk
    finally:
        os.close(read_end)
    return Display(process, ":" + number.decode().strip())


def stop_display(display):
    if display.process.poll() is None:
        display.process.terminate()
        try:
            display.process.wait(timeout=EVENT)
        except subprocess.TimeoutExpired:
            display.process.kill()
            display.process.wait()
