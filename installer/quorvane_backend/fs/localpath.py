"""Which paths the page may name on Windows: those on a drive letter only.

A share (`\\\\server\\share`) would make Windows call out to another
machine, and device paths (`\\\\?\\`, `\\\\.\\`) reach past the usual path
rules; the folder picker and the install refuse them alike.
"""

import ntpath
import sys

ONLY_DRIVES = "Choose a folder on a drive of this computer, such as C:\\."


def windows(platform=None):
    return (sys.platform if platform is None else platform).startswith("win")


def problem(text, platform=None):
    """Why text names no folder on a local drive, or None; always None off Windows."""
    if not windows(platform):
        return None
    path = ntpath.normpath(text)
    drive = ntpath.splitdrive(path)[0]
    if len(drive) != 2 or drive[1] != ":" or path[2:3] != "\\":
        return ONLY_DRIVES
    return None
