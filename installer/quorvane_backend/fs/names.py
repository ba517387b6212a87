"""Names: how two compare, and which names a new folder may have.

The folder picker refuses a bad name when asked to make the folder; the
survey names the same problem for folders an install would make.
"""

import os
import sys

MAX_NAME = 255
WINDOWS_FORBIDDEN = '<>:"|?*'
WINDOWS_DEVICES = {"CON", "PRN", "AUX", "NUL"} | {
    "%s%s" % (d, n) for d in ("COM", "LPT") for n in "123456789\u00b9\u00b2\u00b3"}


def is_windows(platform):
    return (sys.platform if platform is None else platform).startswith("win")


def encodable(text):
    """Whether a file system can name text (a lone surrogate it cannot)."""
    try:
        os.fsencode(text)
    except (UnicodeError, ValueError):
        return False
    return True


def name_problem(name, platform=None):
    """Why name cannot be a new folder's name, or None if it can."""
    if not isinstance(name, str) or not name.strip():
        return "Enter a name for the new folder."
    if name in (".", ".."):
        return "A folder cannot be named . or .."
    if "/" in name or "\\" in name:
        return "A folder name cannot contain / or \\."
    if any(ord(c) < 32 or ord(c) == 127 for c in name):
        return "A folder name cannot contain control characters."
    if not encodable(name):
        return "A folder name cannot contain that character."
    if name != name.strip():
        return "A folder name cannot begin or end with a space."
    if len(name) > MAX_NAME:
        return "That name is too long: use at most %d characters." % MAX_NAME
    if is_windows(platform):
        if any(c in WINDOWS_FORBIDDEN for c in name):
            return "A folder name cannot contain any of < > : \" | ? *"
        if name.endswith("."):
            return "A folder name cannot end with a dot."
        if name.split(".")[0].rstrip(" ").upper() in WINDOWS_DEVICES:
            return "%s is a name Windows keeps for devices." % name
    return None


# Names on Windows compare as NTFS does; elsewhere the file systems we meet
# keep every name apart.
FOLDS_CASE = os.name == "nt"


def fold(rel):
    """How a relative path is compared, here and in every other module.

    NTFS compares names through its upper-case table, one character to one
    character: "readme.TXT" is "README.txt", but "Maße" is not "Masse".
    """
    if not FOLDS_CASE:
        return rel
    return "".join(c.upper() if len(c.upper()) == 1 else c for c in rel)
