"""Which paths the page may name on Windows: those on a drive letter only.

A share (`\\\\server\\share`) would make Windows call out to another
machine, and device paths (`\\\\?\\`, `\\\\.\\`) reach past the usual path
rules; the folder picker and the install refuse them alike.
"""

import ntpath
import os
import sys
from pathlib import Path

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


BAD_CHARACTERS = ("The destination holds a character that cannot be used in a folder "
                  "name. Choose another folder.")


def full_path(text):
    """(path, None), or (None, why not): the one rule of install and uninstall
    for the folder text names. A full path after ~, on Windows on a drive
    letter, with '..' worked out and no link followed."""
    if text is None:
        text = ""
    if not isinstance(text, str):
        return None, "The destination must be a folder path, given as text."
    if "\x00" in text:
        return None, BAD_CHARACTERS
    text = text.strip()
    if not text:
        return None, "Choose a destination folder."
    try:
        text = os.path.expanduser(text)
        why = problem(text)
        if why:
            return None, why
        path = Path(text)
        if not path.is_absolute():
            return None, ("%s is not a full path. Enter the full path of the folder, "
                          "beginning with %s." % (text, "a drive such as C:\\"
                                                  if windows() else "/"))
        # Normalise '..' without following links, so what is shown is what is used.
        return Path(os.path.abspath(path)), None
    except ValueError:  # e.g. text the file system cannot encode
        return None, BAD_CHARACTERS
