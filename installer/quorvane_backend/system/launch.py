"""Starts the installed program, or opens its folder, once Setup is done.

Both are started detached: they must outlive the installer, and the
launcher that waits for us must not wait for them. Commands are lists,
never a shell, so a folder name is never read as a command.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from .. import product

# Windows: DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP.
_DETACHED = 0x00000008 | 0x00000200
# Set for us by the launcher; the started program should not inherit them.
_OURS = ("PYTHONUTF8", "PYTHONIOENCODING")


def main_program(dest, name=None):
    """The installed main program, or None when it is not there."""
    name = name or product.MAIN_PROGRAM
    if not name:
        return None
    path = Path(dest, *name.split("/"))
    try:
        inside = Path(os.path.realpath(path)).is_relative_to(os.path.realpath(dest))
    except (OSError, ValueError):
        return None
    return path if inside and path.is_file() else None


def _environment():
    env = dict(os.environ)
    for name in _OURS:
        env.pop(name, None)
    return env


def _start(argv, cwd, popen=subprocess.Popen):
    options = {"cwd": cwd, "env": _environment(), "stdin": subprocess.DEVNULL,
               "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL,
               "close_fds": True}
    if os.name == "nt":
        options["creationflags"] = _DETACHED
    else:
        options["start_new_session"] = True
    popen(argv, **options)


def launch(dest, log, popen=subprocess.Popen):
    """Starts the main program in its own folder; True when it started."""
    program = main_program(dest)
    if program is None:
        log("There is no %s in %s to start." % (product.MAIN_PROGRAM, dest))
        return False
    try:
        _start([str(program)], str(dest), popen)
    except OSError as e:
        log("Could not start %s: %s" % (program, e.strerror or e))
        return False
    return True


def open_folder(dest, log, popen=subprocess.Popen, platform=None):
    """Shows the folder in the file manager; True when one was started."""
    platform = platform or sys.platform
    try:
        if platform.startswith("win"):
            os.startfile(str(dest))  # the shell's own "open" of a folder
            return True
        opener = shutil.which("open" if platform == "darwin" else "xdg-open")
        if opener is None:
            log("No program to open folders is installed (xdg-open).")
            return False
        _start([opener, str(dest)], str(dest), popen)
    except OSError as e:
        log("Could not open %s: %s" % (dest, e.strerror or e))
        return False
    return True
