"""What is being installed. An installer author changes this file first."""

import os
import sys
from pathlib import Path, PureWindowsPath

NAME = "Quorvane"
VERSION = "1.0.0"
PUBLISHER = "The Quorvane team"
# Shown in Apps & features as the product's help page; "" leaves it out.
ABOUT_URL = "https://quorvane.example/"

# Identifies our own earlier installs, so only those may be replaced.
PRODUCT_ID = "quorvane"
MARKER_FILE = ".quorvane-install.json"
# Written first into each hidden folder beside a destination: proves it is ours.
ORIGIN_FILE = ".quorvane-origin.json"

# Shown on its own step before the folder is chosen; None leaves the step out.
# A path inside the payload.
LICENSE_FILE = "LICENSE.txt"

# What "Launch" on the Finished step and the shortcuts start: a path inside
# the payload, with /.
MAIN_PROGRAM_WINDOWS = "bin/quorvane.exe"
MAIN_PROGRAM_OTHER = "bin/quorvane"
MAIN_PROGRAM = MAIN_PROGRAM_WINDOWS if sys.platform.startswith("win") else MAIN_PROGRAM_OTHER
SHORTCUT_NAME = NAME
SHORTCUT_DESCRIPTION = "Start Quorvane"  # "" for none
SHORTCUT_ARGUMENTS = ""  # command-line arguments the shortcuts pass, as Windows quotes them
# The shortcuts' icon on Windows: a .exe or .ico inside the payload (its first icon).
# None uses the main program's own icon.
WINDOWS_ICON = None
# The menu entry's icon elsewhere: a .png or .svg inside the payload, put into
# the user's icon theme under ICON_NAME.
ICON = "share/quorvane.svg"
ICON_NAME = PRODUCT_ID

PACKAGE_DIR = Path(__file__).resolve().parent
INSTALLER_DIR = PACKAGE_DIR.parent
PAYLOAD_DIR = INSTALLER_DIR / "payload"
UI_DIR = INSTALLER_DIR / "ui"


def main_program(platform=None):
    """The main program's path inside the payload, as a relative POSIX path."""
    platform = sys.platform if platform is None else platform
    return MAIN_PROGRAM_WINDOWS if platform.startswith("win") else MAIN_PROGRAM_OTHER


def windows_icon():
    return WINDOWS_ICON or MAIN_PROGRAM_WINDOWS


def packaged_python(executable=None):
    """True for the Microsoft Store's Python, a packaged app that lives under WindowsApps."""
    executable = sys.executable if executable is None else executable
    return any(part.casefold() == "windowsapps"
               for part in PureWindowsPath(executable or "").parts)


def default_destination(environ=None, platform=None, executable=None):
    """Per-user folder: no elevation needed, nothing shared is touched."""
    environ = os.environ if environ is None else environ
    platform = sys.platform if platform is None else platform
    if platform.startswith("win"):
        if packaged_python(executable):
            # Such a Python's writes under AppData land in its private package
            # folder, hidden from the user and deleted with that Python.
            home = environ.get("USERPROFILE") or os.path.expanduser("~")
            return os.path.join(home, NAME)
        base = environ.get("LOCALAPPDATA") or os.path.join(
            os.path.expanduser("~"), "AppData", "Local")
        return os.path.join(base, "Programs", NAME)
    data = environ.get("XDG_DATA_HOME")
    if not data or not os.path.isabs(data):
        data = os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(data, PRODUCT_ID)


def state_dir(environ=None, platform=None):
    """Per-user folder for the installer's own records, outside every install."""
    environ = os.environ if environ is None else environ
    platform = sys.platform if platform is None else platform
    if platform.startswith("win"):
        base = environ.get("LOCALAPPDATA") or os.path.join(
            os.path.expanduser("~"), "AppData", "Local")
        return os.path.join(base, NAME + " Installer")
    state = environ.get("XDG_STATE_HOME")
    if not state or not os.path.isabs(state):
        state = os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(state, PRODUCT_ID + "-installer")


def destination_note(platform=None, executable=None):
    """Why the default destination is not the usual one, or "" when it is."""
    platform = sys.platform if platform is None else platform
    if platform.startswith("win") and packaged_python(executable):
        return ("The suggested folder is outside AppData because this installer runs on "
                "the Microsoft Store's Python, which would hide files put there inside "
                "its own app folder and delete them along with it.")
    return ""
