"""The page's folder picker: lists folders and makes new ones.

Every path comes from the page, so it is checked before it is used: only
absolute paths, on Windows only on a drive letter (a share name could make
Windows call out to another machine), and a new folder's name is exactly one
path element, never a separator or '..'.
"""

import ntpath
import os
import posixpath
import stat

from .. import product
from ..fs import localpath, names
from ..install import install

MAX_PATH_TEXT = 4096
MAX_FOLDERS = 2000
_HIDDEN = (getattr(stat, "FILE_ATTRIBUTE_HIDDEN", 2)
           | getattr(stat, "FILE_ATTRIBUTE_SYSTEM", 4))


class FolderError(Exception):
    """A refusal whose message can be shown to the user as it is."""


def clean_path(text, platform=None):
    """The absolute, normalised folder path the page named, or FolderError."""
    windows = names.is_windows(platform)
    if not isinstance(text, str) or not text.strip():
        raise FolderError("Choose a folder.")
    if "\0" in text or len(text) > MAX_PATH_TEXT:
        raise FolderError("That is not a folder path.")
    _check_text(text, "That is not a folder path.")
    if windows:
        problem = localpath.problem(text, platform)
        if problem:
            raise FolderError(problem)
        return ntpath.normpath(text)
    if not text.startswith("/"):
        raise FolderError("Enter the full path of the folder.")
    # normpath keeps a leading '//' (POSIX leaves its meaning open): drop it.
    return "/" + posixpath.normpath(text).lstrip("/")


def _check_text(text, message):
    """Text no file system can name (a lone surrogate) is refused here, not by an OSError later."""
    try:
        os.fsencode(text)
    except (UnicodeError, ValueError) as e:
        raise FolderError(message) from e


def _windows_drives():
    if hasattr(os, "listdrives"):
        return os.listdrives()
    import ctypes  # only reached on Windows before Python 3.12
    mask = ctypes.windll.kernel32.GetLogicalDrives()
    return ["%s:\\" % chr(65 + i) for i in range(26) if mask >> i & 1]


def roots(platform=None, home=None, drives=None):
    """Where browsing starts: the home folder, then the drives or '/'."""
    home = home or os.path.expanduser("~")
    items = [{"name": "Home folder", "path": home}]
    if names.is_windows(platform):
        drives = _windows_drives() if drives is None else drives
        items += [{"name": d, "path": d} for d in sorted(drives)]
    else:
        items.append({"name": "/", "path": "/"})
    return {"path": None, "parent": None, "target": None,
            "folders": items, "truncated": False}


def _hidden(entry, windows):
    if not windows:
        return entry.name.startswith(".")
    try:
        return bool(getattr(entry.stat(follow_symlinks=False), "st_file_attributes", 0) & _HIDDEN)
    except OSError:
        return True


def _describe(err, path):
    if isinstance(err, FileNotFoundError):
        return "The folder %s does not exist." % path
    if isinstance(err, NotADirectoryError):
        return "%s is not a folder." % path
    if isinstance(err, PermissionError):
        return "You may not open the folder %s." % path
    return ("The folder %s cannot be opened. Choose another folder. Details: %s"
            % (path, err.strerror or err))


def listing(text, nearest=False, platform=None):
    """The folders in one folder, and where the install would go if it is chosen.

    With nearest, a path that does not exist yet lists its nearest existing
    parent instead, so the picker can open where the typed destination is.
    """
    windows = names.is_windows(platform)
    path = clean_path(text, platform)
    pathmod = ntpath if windows else posixpath
    if nearest:
        while not os.path.isdir(path) and pathmod.dirname(path) != path:
            path = pathmod.dirname(path)
    folders, anything, truncated = [], False, False
    try:
        with os.scandir(path) as entries:
            for entry in entries:
                anything = True
                try:
                    if not entry.is_dir() or _hidden(entry, windows):
                        continue
                except OSError:
                    continue
                if len(folders) == MAX_FOLDERS:
                    truncated = True
                    break
                folders.append({"name": entry.name,
                                "path": pathmod.join(path, entry.name)})
    except OSError as e:
        raise FolderError(_describe(e, path)) from e
    folders.sort(key=lambda f: (f["name"].casefold(), f["name"]))
    parent = pathmod.dirname(path)
    # Choosing a folder of other files means installing into a new one inside it.
    usable = not anything or install.is_earlier_install(path)
    return {"path": path, "parent": parent if parent != path else None,
            "target": path if usable else pathmod.join(path, product.NAME),
            "folders": folders, "truncated": truncated}


def create(parent_text, name, platform=None):
    """Makes one new folder directly inside parent; returns its path."""
    parent = clean_path(parent_text, platform)
    problem = names.name_problem(name, platform)
    if problem:
        raise FolderError(problem)
    if not os.path.isdir(parent):
        raise FolderError("The folder %s does not exist." % parent)
    path = (ntpath if names.is_windows(platform) else posixpath).join(parent, name)
    try:
        os.mkdir(path)
    except FileExistsError as e:
        raise FolderError("%s already holds something named %s." % (parent, name)) from e
    except PermissionError as e:
        raise FolderError("You may not create a folder in %s." % parent) from e
    except OSError as e:
        raise FolderError("The folder %s cannot be made. Choose another name or place. "
                          "Details: %s" % (path, e.strerror or e)) from e
    return path
